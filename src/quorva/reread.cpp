/* reread: a body that the store let go of, read again from its file.
 *
 * On a site larger than the body store, a request for a body no longer kept
 * opens the file by its real path again, checks that it is still the
 * version described (inode, size, nanosecond mtime and ctime), reads it and
 * closes it: Resolver.reopen and read_fd, four calls into the os module,
 * each of which lets go of the interpreter lock and takes it back (and
 * os.fstat builds a stat_result of 20 fields).  Here they are one call that
 * lets go of it once.  Over the site benchmark's 10,000 files of 1-20 KiB, a
 * body read again took some 16 us through the os module and 11.5 here; the
 * rest is the kernel's (the open walks the whole real path).
 *
 * The bytes object is made at the described size before the lock is let
 * go, so that the read goes straight into it; a file found to be another
 * version, or ending early, is dropped with it.  Only the open's failure is
 * an error (OSError, with the kernel's errno, for the caller's rules on
 * what it means); a version that differs, a failed fstat and a failed
 * read are all "not that version": None. */
#include "serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

long long
ns_of(const struct timespec &ts)
{
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

/* What is read of one file, with the interpreter lock let go. */
struct Reread {
    int open_errno = 0; /* the open's failure, else 0 */
    bool same = false;  /* it is the version described, read whole */
};

Reread
read_whole(const char *path, int flags, unsigned long long ino,
           Py_ssize_t size, long long mtime_ns, long long ctime_ns, char *out)
{
    Reread got;
    int fd = -1;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        got.open_errno = errno;
        return got;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == ino && st.st_size == size
        && ns_of(st.st_mtim) == mtime_ns && ns_of(st.st_ctim) == ctime_ns) {
        Py_ssize_t done = 0;
        while (done < size) {
            ssize_t n = pread(fd, out + done, static_cast<size_t>(size - done),
                              static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; /* an error, or an end before the size: not it */
            }
            done += n;
        }
        got.same = done == size;
    }
    close(fd);
    return got;
}

}  // namespace

PyObject *
py_reread(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "reread() takes exactly 6 arguments");
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "reread() path must be a str");
        return nullptr;
    }
    Ref path;
    path.obj = PyUnicode_EncodeFSDefault(args[0]);
    if (path.obj == nullptr) {
        return nullptr;
    }
    long flags = PyLong_AsLong(args[1]);
    if (flags == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    unsigned long long ino = PyLong_AsUnsignedLongLong(args[2]);
    if (ino == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    Py_ssize_t size = PyLong_AsSsize_t(args[3]);
    if (size == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must not be negative");
        return nullptr;
    }
    long long mtime_ns = PyLong_AsLongLong(args[4]);
    long long ctime_ns = PyLong_AsLongLong(args[5]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Ref body;
    body.obj = PyBytes_FromStringAndSize(nullptr, size);
    if (body.obj == nullptr) {
        return nullptr;
    }
    const char *name = PyBytes_AS_STRING(path.obj);
    char *out = PyBytes_AS_STRING(body.obj);
    /* Nothing of Python is touched until the lock is taken back. */
    PyThreadState *saved = PyEval_SaveThread();
    const Reread got = read_whole(name, static_cast<int>(flags), ino, size,
                                  mtime_ns, ctime_ns, out);
    PyEval_RestoreThread(saved);
    if (got.open_errno != 0) {
        errno = got.open_errno;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, args[0]);
    }
    if (!got.same) {
        Py_RETURN_NONE;
    }
    return body.release();
}
