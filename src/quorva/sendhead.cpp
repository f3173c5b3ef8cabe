/* send_head: a response head written to a socket so that the body sent
 * after it by sendfile(2) leaves in the same segments.
 *
 * A head written alone on a TCP_NODELAY socket goes out as a packet of its
 * own, and on loopback each packet wakes the reader: a small file sent as
 * head, then body, costs two deliveries where it could cost one.
 * MSG_MORE keeps the head in the socket until the next send, which
 * sendfile is: its last piece goes without MSG_MORE, so the head and the
 * file leave together, as TCP_CORK would arrange in two more calls.
 * MSG_DONTWAIT: the socket's transport expects never to block here;
 * MSG_NOSIGNAL: a peer gone is an error, not a SIGPIPE. */
#include "serve.h"

#include <sys/socket.h>

#include <cerrno>

PyObject *
py_send_head(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "send_head() takes exactly 2 arguments");
        return nullptr;
    }
    long fd = PyLong_AsLong(args[0]);
    if (fd == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "send_head() takes bytes");
        return nullptr;
    }
    const char *data = PyBytes_AS_STRING(args[1]);
    const Py_ssize_t len = PyBytes_GET_SIZE(args[1]);
    ssize_t sent;
    int err;
    for (;;) {
        /* Non-blocking: the interpreter lock is kept, as os.send keeps it
         * for a call that cannot wait. */
        sent = send(static_cast<int>(fd), data, static_cast<size_t>(len),
                    MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        err = errno;
        if (sent >= 0 || err != EINTR) {
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
    if (sent < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return PyLong_FromLong(0);
        }
        errno = err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromSsize_t(sent);
}
