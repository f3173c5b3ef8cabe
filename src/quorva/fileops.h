/* HTTP response helpers: four stateless module functions, each one step of
 * answering a file request.  The module frame registers them. */
#ifndef QUORVA_FILEOPS_H
#define QUORVA_FILEOPS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *py_etag(PyObject *self, PyObject *args);
PyObject *py_gzip(PyObject *self, PyObject *args, PyObject *kw);
PyObject *py_sendfile(PyObject *self, PyObject *args);
PyObject *py_guess_type(PyObject *self, PyObject *args);

#endif
