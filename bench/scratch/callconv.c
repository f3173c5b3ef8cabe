/* Throwaway extension for the benchmarks, never part of the package: the
 * pieces a CCache.get hit is made of, each behind its own function, so that
 * their costs per call can be told apart.  Every function takes one str key
 * (two arguments for the "sO" pair) and returns None. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "pythread.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

/* Each timed function adds one step to a near-empty call, so the difference between two timings
   gives the cost of that step: o_key less o_nothing leaves the key check, and fastcall_key against
   varargs_s compares two ways of receiving the same key. The module's init function allocates this
   lock before the module exists, so cc_thread_lock can use it without a null check. Clock and hash
   results go to volatile variables. */
static PyThread_type_lock cc_lock;
/* Static storage starts zeroed, which is the unlocked state of a PyMutex, so unlike cc_lock it
   needs no set-up at import. */
static PyMutex cc_mutex;

/* What the "s" format unit does: a str, as UTF-8 without an embedded NUL. */
static const char *
cc_key(PyObject *arg)
{
    Py_ssize_t n;
    const char *s;
    if (!PyUnicode_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "str expected");
        return NULL;
    }
    /* The bytes belong to the str object, so the result is borrowed and must not be freed or
       outlive arg. A str that UTF-8 cannot encode, such as one with a lone surrogate, gives NULL
       with the exception set. */
    s = PyUnicode_AsUTF8AndSize(arg, &n);
    /* strlen stops at the first NUL: a key of a, NUL, b has n = 3 but strlen 1, and is refused. */
    if (s != NULL && (Py_ssize_t)strlen(s) != n) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return NULL;
    }
    return s;
}

static PyObject *
cc_varargs_s(PyObject *self, PyObject *args)
{
    const char *key;
    if (!PyArg_ParseTuple(args, "s", &key))
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
cc_varargs_sO(PyObject *self, PyObject *args)
{
    const char *key;
    PyObject *value;
    /* Both results are borrowed from args, so neither is released here. */
    if (!PyArg_ParseTuple(args, "sO", &key, &value))
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
cc_o_key(PyObject *self, PyObject *arg)
{
    if (cc_key(arg) == NULL)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
cc_o_nothing(PyObject *self, PyObject *arg)
{
    Py_RETURN_NONE;
}

static PyObject *
cc_fastcall_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    /* METH_FASTCALL passes a bare array and its length, so the count must be checked before
       args[0] is read. */
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "one argument expected");
        return NULL;
    }
    if (cc_key(args[0]) == NULL)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
cc_fastcall_key_value(PyObject *self, PyObject *const *args,
                      Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "two arguments expected");
        return NULL;
    }
    /* The second argument is only counted; "O" likewise does no more than hand over a pointer. */
    if (cc_key(args[0]) == NULL)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
cc_thread_lock(PyObject *self, PyObject *arg)
{
    PyThread_acquire_lock(cc_lock, WAIT_LOCK);
    PyThread_release_lock(cc_lock);
    Py_RETURN_NONE;
}

static PyObject *
cc_pymutex(PyObject *self, PyObject *arg)
{
    PyMutex_Lock(&cc_mutex);
    PyMutex_Unlock(&cc_mutex);
    Py_RETURN_NONE;
}

/* A volatile store must be carried out, so the compiler cannot discard the conversion that leads
   to it. */
static volatile double cc_sink;

static PyObject *
cc_clock(PyObject *self, PyObject *arg)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* For example, 5 s and 250000000 ns give 5.25. */
    cc_sink = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    Py_RETURN_NONE;
}

static volatile uint32_t cc_hsink;

static PyObject *
cc_fnv1a(PyObject *self, PyObject *arg)
{
    const char *s = cc_key(arg);
    if (s == NULL)
        return NULL;
    uint32_t h = 2166136261u;
    /* Read as unsigned, a byte of 0xC3 enters the hash as 195 and not as a sign-extended negative
       number. The product wraps modulo 2^32, and an empty key leaves h at its starting value. */
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    cc_hsink = h;
    Py_RETURN_NONE;
}

static PyObject *
cc_pyhash(PyObject *self, PyObject *arg)
{
    /* A str keeps its hash once computed, so repeated calls with the same object time the stored
       value's return, not the hashing. The value -1 is reserved for errors. */
    Py_hash_t h = PyObject_Hash(arg);
    if (h == -1)
        return NULL;
    cc_hsink = (uint32_t)h;
    Py_RETURN_NONE;
}

/* Each flag must match its function's signature: the casts through void (*)(void) stop the
   compiler from checking the fastcall rows. */
static PyMethodDef cc_methods[] = {
    {"varargs_s", cc_varargs_s, METH_VARARGS, NULL},
    {"varargs_sO", cc_varargs_sO, METH_VARARGS, NULL},
    {"o_nothing", cc_o_nothing, METH_O, NULL},
    {"o_key", cc_o_key, METH_O, NULL},
    {"fastcall_key", (PyCFunction)(void (*)(void))cc_fastcall_key,
     METH_FASTCALL, NULL},
    {"fastcall_key_value", (PyCFunction)(void (*)(void))cc_fastcall_key_value,
     METH_FASTCALL, NULL},
    {"thread_lock", cc_thread_lock, METH_O, NULL},
    {"pymutex", cc_pymutex, METH_O, NULL},
    {"clock", cc_clock, METH_O, NULL},
    {"fnv1a", cc_fnv1a, METH_O, NULL},
    {"pyhash", cc_pyhash, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef cc_module = {
    PyModuleDef_HEAD_INIT, "_callconv", NULL, -1, cc_methods,
};

PyMODINIT_FUNC
PyInit__callconv(void)
{
    /* A failed lock allocation sets no Python exception, so the MemoryError is raised here. */
    cc_lock = PyThread_allocate_lock();
    if (cc_lock == NULL)
        return PyErr_NoMemory();
    return PyModule_Create(&cc_module);
}
