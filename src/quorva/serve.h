/* _serve: the server's own native helpers, beside _fastops and apart from
 * it.  headscan.cpp reads a request head without one Python call per
 * header; beneath.cpp opens a path below a directory in one system call;
 * sendhead.cpp writes a head that the file after it joins on the wire. */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyTypeObject HeadScannerType;

PyObject *py_open_beneath(PyObject *self, PyObject *const *args,
                          Py_ssize_t nargs);
PyObject *py_send_head(PyObject *self, PyObject *const *args,
                       Py_ssize_t nargs);
