/* attrs: an attribute read from C at the cost of the interpreter's own.
 *
 * The native read (connbase.cpp) and the renewal (renew.cpp) read a dozen
 * attributes of Python objects a request: slots of the connection's table
 * and of file entries, the server's own attributes in its dictionary.
 * PyObject_GetAttr costs some 200 instructions each, where the
 * interpreter's specialised attribute reads cost a few: they keep, per
 * place in the code, what the name is on the type (a slot at an offset,
 * or nothing at all, so the instance's dictionary alone), valid while the
 * type's version tag is unchanged.  An AttrCache is that, per name and
 * place here; whatever it has not learnt runs the whole lookup, which
 * stays the reference (an unset slot, a name missing from the dictionary:
 * the lookup raises as Python would). */
#include "serve.h"

#include <structmember.h>

namespace {

/* What `tp` has under `name`, now that a lookup has given the type its
 * version tag. */
void
learn(PyTypeObject *tp, PyObject *name, AttrCache *cache)
{
    cache->type = nullptr;
    unsigned int version = tp->tp_version_tag;
    Ref descr;
    descr.obj = PyObject_GetAttr(reinterpret_cast<PyObject *>(tp), name);
    cache->offset = -1;
    cache->own = false;
    if (descr.obj == nullptr) {
        PyErr_Clear(); /* none on the type: the instance's own */
        cache->own = tp->tp_getattro == PyObject_GenericGetAttr
                     && tp->tp_dictoffset != 0; /* it has a dictionary */
    }
    else if (Py_IS_TYPE(descr.obj, &PyMemberDescr_Type)) {
        PyMemberDef *member =
            reinterpret_cast<PyMemberDescrObject *>(descr.obj)->d_member;
        if (member->type == T_OBJECT_EX) {
            cache->offset = member->offset;
        }
    }
    if (version != 0 && tp->tp_version_tag == version) {
        cache->type = tp;
        cache->version = version;
        /* Held, so that no other name can come to have its address. */
        Py_XSETREF(cache->name, Py_NewRef(name));
    }
}

/* The instance's own attribute from its dictionary: a new reference, or
 * nullptr with no exception set where it has none there. */
PyObject *
own_attr(PyObject *obj, PyObject *name)
{
    Ref dict;
    dict.obj = PyObject_GenericGetDict(obj, nullptr);
    if (dict.obj == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict.obj, name);
    if (value == nullptr) {
        PyErr_Clear();
    }
    return Py_XNewRef(value);
}

}  // namespace

PyObject *
cached_attr(PyObject *obj, PyObject *name, AttrCache *cache)
{
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp == cache->type && tp->tp_version_tag == cache->version
        && name == cache->name) {
        PyObject *value = nullptr;
        if (cache->offset >= 0) {
            value = Py_XNewRef(*reinterpret_cast<PyObject **>(
                reinterpret_cast<char *>(obj) + cache->offset));
        }
        else if (cache->own) {
            value = own_attr(obj, name);
        }
        return value != nullptr ? value : PyObject_GetAttr(obj, name);
    }
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value != nullptr) {
        learn(tp, name, cache);
    }
    return value;
}
