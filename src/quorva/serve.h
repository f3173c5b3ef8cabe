/* _serve: the server's own native helpers, beside _fastops and apart from
 * it.  headscan.cpp reads a request head without one Python call per
 * header; beneath.cpp opens a path below a directory in one system call;
 * replay.cpp finds a ready answer for a read and sends it. */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

extern PyTypeObject HeadScannerType;

/* Owns a new reference until released, so that a function's early returns
 * leave no object behind. */
struct Ref {
    PyObject *obj = nullptr;
    ~Ref() { Py_XDECREF(obj); }
    PyObject *release()
    {
        PyObject *out = obj;
        obj = nullptr;
        return out;
    }
};

PyObject *py_open_beneath(PyObject *self, PyObject *const *args,
                          Py_ssize_t nargs);
PyObject *py_replay(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_send_ready(PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs);

/* HeadScanner.scan on a scanner object (headscan.cpp): a new reference to
 * (key, logged) or None, or nullptr with an exception set. */
PyObject *scan_head(PyObject *scanner, const char *data, std::size_t len);
