/* open_beneath: a path below a directory, opened in one system call.
 *
 * openat2(2) with RESOLVE_BENEATH refuses any step that would leave the
 * directory ("..", an absolute link), RESOLVE_NO_SYMLINKS any symbolic link
 * on the way (the last component included), RESOLVE_NO_MAGICLINKS the
 * /proc kind.  So a path that opens names exactly the file its components
 * spell below the directory: what the component-by-component walk in
 * resolve.py checks, done by the kernel.  A path with a link fails with
 * ELOOP and the caller takes the walk, which knows the rules for links.
 * Where the kernel lacks openat2 (before Linux 5.6, or a seccomp filter
 * that refuses it) the call fails with ENOSYS (or EPERM) and the caller
 * takes the walk as well. */
#include "serve.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#if defined(__linux__) && defined(SYS_openat2)
#include <linux/openat2.h>
#define QUORVA_HAVE_OPENAT2 1
#endif

namespace {

/* A Python int that fits a C int, or a set exception. */
bool
as_int(PyObject *obj, int *out)
{
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value out of range for a C int");
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

PyObject *
py_open_beneath(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "open_beneath() takes exactly 3 arguments");
        return nullptr;
    }
    int dirfd = 0;
    int flags = 0;
    if (!as_int(args[0], &dirfd) || !as_int(args[2], &flags)) {
        return nullptr;
    }
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(args[1], &encoded)) {
        return nullptr;
    }
    const char *path = PyBytes_AS_STRING(encoded);
    long fd = -1;
    int err = ENOSYS;
#ifdef QUORVA_HAVE_OPENAT2
    struct open_how how = {};
    how.flags =
        static_cast<std::uint64_t>(static_cast<unsigned>(flags) | O_CLOEXEC);
    how.resolve =
        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    /* A file system call that blocks (a slow disk) should not hold the
     * interpreter: other threads may run meanwhile. */
    for (;;) {
        Py_BEGIN_ALLOW_THREADS fd =
            syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        err = errno;
        Py_END_ALLOW_THREADS
            /* Interrupted: retried once pending signal handlers have run, as
             * os.open does; a handler that raises ends the call. */
            if (fd >= 0 || err != EINTR || PyErr_CheckSignals() < 0)
        {
            break;
        }
    }
    if (fd < 0 && PyErr_Occurred()) {
        Py_DECREF(encoded);
        return nullptr;
    }
#else
    (void)dirfd;
    (void)path;
    (void)flags;
#endif
    if (fd < 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, args[1]);
        Py_DECREF(encoded);
        return nullptr;
    }
    Py_DECREF(encoded);
    return PyLong_FromLong(fd);
}
