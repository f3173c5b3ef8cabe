/* _fastops: the module frame.  Entry point, module definition, the tables
 * of module functions and cache methods, and the CCache type object.  The
 * cache lives in cache.cpp and the response helpers in fileops.cpp;
 * nothing here holds logic of its own. */
#include "cache.h"
#include "fileops.h"

namespace {

PyMethodDef methods[] = {
    {"etag", py_etag, METH_VARARGS, nullptr},
    {"fast_gzip", (PyCFunction)(void (*)(void))py_gzip,
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"sendfile", py_sendfile, METH_VARARGS, nullptr},
    {"guess_type", py_guess_type, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef CCache_methods[] = {
    {"get", (PyCFunction)CCache_get, METH_VARARGS, nullptr},
    {"set", (PyCFunction)CCache_set, METH_VARARGS, nullptr},
    {"clear", (PyCFunction)CCache_clear, METH_NOARGS, nullptr},
    {"stats", (PyCFunction)CCache_stats, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* The type and module definitions name only the slots they fill; the host
 * fills or inherits the rest, which are zero on purpose. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

/* Default flags only: no subclassing, no cycle collection.  No dict and no
 * weak-reference list, so instances take no new attributes and cannot be
 * weakly referenced. */
PyTypeObject CCacheType = {
    /* The macro brings its own comma. */
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_fastops.CCache",
    // clang-format on
    .tp_basicsize = sizeof(CCache),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)CCache_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = CCache_methods,
    .tp_init = (initproc)CCache_init,
    .tp_new = PyType_GenericNew,
};

PyModuleDef module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_fastops",
    .m_doc = "C extensions: CCache, etag, gzip, sendfile, guess_type",
    .m_size = -1,
    .m_methods = methods,
};

#pragma GCC diagnostic pop

}  // namespace

PyMODINIT_FUNC
PyInit__fastops(void)
{
    if (PyType_Ready(&CCacheType) < 0)
        return nullptr;
    PyObject *m = PyModule_Create2(&module, 1013);
    if (m == nullptr)
        return nullptr;
    /* PyModule_AddObject takes this reference over only when it succeeds. */
    Py_INCREF(&CCacheType);
    if (PyModule_AddObject(m, "CCache", (PyObject *)&CCacheType) < 0) {
        Py_DECREF(&CCacheType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
