/* _serve: the server's own native helpers, beside _fastops and apart from
 * it.  headscan.cpp reads a request head without one Python call per
 * header; beneath.cpp opens a path below a directory in one system call. */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject HeadScannerType;

PyObject *py_open_beneath(PyObject *self, PyObject *const *args,
                          Py_ssize_t nargs);
