/* The C API's differences between the CPython versions the package builds
 * for (3.10 to 3.13), each bridged in one place so that the sources read
 * the same on all of them.  A 3.13 build compiles exactly the calls it
 * always did; an older one gets the equivalent spelling. */
#ifndef QUORVA_COMPAT_H
#define QUORVA_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Keyword lists of PyArg_ParseTupleAndKeywords.  From 3.13 on, C++ callers
 * pass `const char *const *` (PY_CXX_CONST); before, the parameter is
 * `char **`, which CPython only ever reads, so the const is cast away for
 * those versions alone. */
#if PY_VERSION_HEX >= 0x030D0000
inline const char *const *
kwlist_arg(const char *const *kwlist)
{
    return kwlist;
}
#else
inline char **
kwlist_arg(const char *const *kwlist)
{
    return const_cast<char **>(kwlist);
}
#endif

#endif
