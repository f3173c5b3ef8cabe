/* _serve: the server's own native helpers, beside _fastops and apart from
 * it.  headscan.cpp reads a request head without one Python call per
 * header; beneath.cpp opens a path below a directory in one system call;
 * replay.cpp finds a ready answer for a read and sends it; connbase.cpp
 * settles a connection's read that such an answer settles. */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>

#include <cstddef>

extern PyTypeObject HeadScannerType;
extern PyTypeObject ConnectionBaseType;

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
PyObject *py_reread(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_renew(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_send_ready(PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs);
PyObject *py_stamp(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

/* HeadScanner.scan on a scanner object (headscan.cpp): a new reference to
 * (key, logged) or None, or nullptr with an exception set. */
PyObject *scan_head(PyObject *scanner, const char *data, std::size_t len);

/* The files an entry's renewal stat'd (renew.cpp), each name with what its
 * lstat gave just then, so that a kept file among them needs no second look.
 */
struct Looks {
    static constexpr int kMax = 4; /* the file and its three siblings */
    Ref reals[kMax];
    struct stat stats[kMax];
    int count = 0;
    void add(PyObject *real, const struct stat &st);
    /* 1 where `real` (the very object) was looked at and had `stamp`
     * (inode, size, mtime_ns, ctime_ns), 0 where it had another, -1 where
     * it was not looked at. */
    int judge(PyObject *real, PyObject *stamp) const;
};

/* What the attribute `name` is on the type last seen with it (attrs.cpp):
 * a slot at `offset`, or (`own`) nothing on the type, so the instance's
 * dictionary's alone, while the type's version tag is `version`.  `name`
 * is held; a read of another name learns again. */
struct AttrCache {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    Py_ssize_t offset = -1;
    bool own = false;
    PyObject *name = nullptr;
};

/* obj.<name> (`name` an interned str) as PyObject_GetAttr gives it, with
 * what `cache` learnt of the type: a new reference, or nullptr with an
 * exception set.  A cache is best at one place where one name and one type
 * are met. */
PyObject *cached_attr(PyObject *obj, PyObject *name, AttrCache *cache);

/* time.<name>() (`name` a str) as a double: the function as the time
 * module has it at the call, found in the module's own dictionary, so that
 * a test that stands in for time.monotonic is what the native code reads
 * too; where it is the module's own time() or monotonic(), the clock read
 * as that reads it, without the call (3.13 on).  False, with an exception
 * set, where it cannot be called. */
bool time_now(PyObject *name, double *out);

/* Interns each of the `count` texts into `out` where it is not yet: names
 * made once and kept for the process's life.  False, with an exception set,
 * where one cannot be made. */
bool intern_names(const char *const *texts, PyObject **out, int count);

/* An exact int as a long long; false, with no exception set, for anything
 * else (another type, or too large). */
bool exact_int(PyObject *obj, long long *out);

/* Whether the open file `fd` is still the file of `stamp` and still has a
 * name (a link count above 0): an edit in place shows in its size, mtime or
 * ctime, a rename over it or its removal in its link count and ctime. */
bool same_file(long fd, PyObject *stamp);

/* Renews `entry`, the answer's, past its time to live where every look
 * that Files.still makes finds it unchanged; false, with no exception set,
 * for anything else, which Python then judges (renew.cpp). */
bool renew_entry(PyObject *renewal, PyObject *key, PyObject *entry,
                 Looks *looks);

/* A renewal's stamp on `entry` (its `until`, `py_stamp`; renew.cpp): LIVE
 * while still to come on the monotonic clock, PAST once that has gone by,
 * NONE where the entry has none (never stamped, or cleared by Python where
 * it found a change).  No exception is left set. */
enum class Stamp { NONE, LIVE, PAST };
Stamp stamp_of(PyObject *entry);
