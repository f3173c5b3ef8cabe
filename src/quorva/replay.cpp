/* replay: a ready answer found and sent in one call.
 *
 * Between requests, most reads on a busy connection are one simple request
 * whose answer the server has sent before (ready.py).  In Python, answering
 * one takes some twenty calls: the scan, the table's lookup, the check of
 * the entry the answer was made from and of its open file, the join and the
 * write.  `replay` does them here, with the Python objects the table keeps,
 * and hands back to Python only what it does not judge:
 *
 *   None            the read is not one simple request (the scanner's None);
 *   (key, logged)   the scanner's result, unanswered: no answer under the
 *                   key, or one whose entry is not under its key within
 *                   its time to live and that the renewal (renew.cpp) does
 *                   not find unchanged on disk (Python looks again,
 *                   `ReadyAnswers.get`, and decides), or whose open file's
 *                   name no longer leads to the file checked;
 *   (ready, logged, unsent)
 *                   the answer was found right and all of it (its status
 *                   line, head, and body or file) but its last `unsent`
 *                   bytes went to the socket; Python sends the rest through
 *                   the transport and keeps the connection's books.
 *
 * So every check of `ReadyAnswers.get` is made before a byte goes: the
 * entry is the very object under its key (`fresh`, the metadata cache's
 * lookup that looks at no disk; past its time to live, the entry renewed
 * after the looks Python would make, where the caller passes a renewal),
 * or carries the stamp of such a renewal made here within its time to
 * live (renew.cpp, `stamp_of`), or carried one and is renewed again (with
 * no lookup: the looks decide), and a kept file is still the inode, size,
 * mtime and ctime checked, with a name left (one fstat, none where the
 * renewal has just looked at its name).  Anything else, a Python error
 * included, is left to the Python path, which stays the reference.
 *
 * The socket is written only if the caller says its transport holds
 * nothing (it passes -1 otherwise, and under TLS), so bytes never overtake
 * an earlier answer.  A memory answer is one sendmsg of four pieces (the
 * status line, the fields, their end and the body; the fields are the
 * file version's own rendering, shared by its answers); a file answer is
 * its head with MSG_MORE, then sendfile from byte 0.  A head
 * written alone on a TCP_NODELAY socket goes out as a packet of its own,
 * and on loopback each packet wakes the reader; MSG_MORE keeps it in the
 * socket until sendfile, whose last piece goes without it, so head and
 * file leave together, as TCP_CORK would arrange in two more calls.  Every
 * call is non-blocking (MSG_DONTWAIT; MSG_NOSIGNAL: a peer gone is an
 * error, not a SIGPIPE) and keeps the interpreter lock, as os.send does
 * for a call that cannot wait.  A `fresh` lookup runs Python code (a cache's
 * get), as the renewal's calls do; nothing here holds a lock or a borrowed
 * reference across them. */
#include "serve.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace {

/* Ready's fields, in the order ready.py declares them (a NamedTuple):
 * head, body, request, status, length, key, entry, fd, real, stamp, end. */
enum ReadyField : Py_ssize_t {
    R_HEAD = 0,
    R_BODY = 1,
    R_STATUS = 3,
    R_LENGTH = 4,
    R_KEY = 5,
    R_ENTRY = 6,
    R_FD = 7,
    R_REAL = 8,
    R_STAMP = 9,
    R_END = 10,
    R_FIELDS = 11,
};

/* Bytes sent of a buffer list (a short count on a full socket or on an
 * error: the transport, given the rest, meets the same error and says so).
 * -1 with an exception set only where a signal handler raised. */
Py_ssize_t
send_pieces(int sockfd, struct iovec *iov, int count, int flags)
{
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
        ssize_t n = sendmsg(sockfd, &msg, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return 0;
        }
        if (PyErr_CheckSignals() < 0) {
            return -1;
        }
    }
}

/* The file's `length` bytes from byte 0 after a head that went whole: what
 * the socket takes now. */
Py_ssize_t
send_file(int sockfd, int fd, Py_ssize_t length)
{
    off_t offset = 0;
    while (offset < length) {
        ssize_t n = sendfile(sockfd, fd, &offset,
                             static_cast<std::size_t>(length - offset));
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() < 0) {
                return -1;
            }
            continue;
        }
        break; /* full (EAGAIN), the file shorter than its length, an error */
    }
    return static_cast<Py_ssize_t>(offset);
}

void
piece(struct iovec *iov, PyObject *bytes)
{
    iov->iov_base = PyBytes_AS_STRING(bytes);
    iov->iov_len = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
}

/* Sends status line, head, its end and then the body or `length` bytes of
 * `fd`; the bytes that went, or -1 with an exception set. */
Py_ssize_t
send_answer(int sockfd, PyObject *status, PyObject *head, PyObject *end,
            PyObject *body, long fd, Py_ssize_t length)
{
    struct iovec iov[4];
    piece(&iov[0], status);
    piece(&iov[1], head);
    piece(&iov[2], end);
    const Py_ssize_t top = PyBytes_GET_SIZE(status) + PyBytes_GET_SIZE(head)
                           + PyBytes_GET_SIZE(end);
    if (fd < 0) {
        piece(&iov[3], body);
        return send_pieces(sockfd, iov, 4, 0);
    }
    Py_ssize_t sent = send_pieces(sockfd, iov, 3, MSG_MORE);
    if (sent != top) {
        return sent;
    }
    Py_ssize_t file = send_file(sockfd, static_cast<int>(fd), length);
    return file < 0 ? -1 : top + file;
}

/* The bytes of the answer left unsent after `send_answer` to `sockfd`, or
 * all of them where sockfd is -1 (nothing sent); -1 with an exception set
 * where a signal handler raised. */
Py_ssize_t
unsent_after(long sockfd, PyObject *status, PyObject *head, PyObject *end,
             PyObject *body, long fd, Py_ssize_t length)
{
    const Py_ssize_t whole = PyBytes_GET_SIZE(status) + PyBytes_GET_SIZE(head)
                             + PyBytes_GET_SIZE(end)
                             + (fd < 0 ? PyBytes_GET_SIZE(body) : length);
    if (sockfd < 0) {
        return whole;
    }
    Py_ssize_t sent = send_answer(static_cast<int>(sockfd), status, head, end,
                                  body, fd, length);
    return sent < 0 ? -1 : whole - sent;
}

PyObject *
answered(PyObject *ready, PyObject *logged, Py_ssize_t unsent)
{
    PyObject *count = PyLong_FromSsize_t(unsent);
    if (count == nullptr) {
        return nullptr;
    }
    PyObject *out = PyTuple_New(3);
    if (out == nullptr) {
        Py_DECREF(count);
        return nullptr;
    }
    PyTuple_SET_ITEM(out, 0, Py_NewRef(ready));
    PyTuple_SET_ITEM(out, 1, Py_NewRef(logged));
    PyTuple_SET_ITEM(out, 2, count);
    return out;
}

}  // namespace

PyObject *
py_replay(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 6 && nargs != 7) {
        PyErr_SetString(PyExc_TypeError, "replay() takes 6 or 7 arguments");
        return nullptr;
    }
    PyObject *table = args[1];
    PyObject *fresh = args[2];
    PyObject *data = args[3];
    PyObject *lines = args[5];
    PyObject *renewal = nargs == 7 && args[6] != Py_None ? args[6] : nullptr;
    if (!PyDict_CheckExact(table) || !PyBytes_Check(data)
        || !PyDict_CheckExact(lines)) {
        PyErr_SetString(PyExc_TypeError,
                        "replay(scanner, dict, fresh, bytes, int, dict)");
        return nullptr;
    }
    long sockfd = PyLong_AsLong(args[4]);
    if (sockfd == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    Ref scanned;
    scanned.obj = scan_head(args[0], PyBytes_AS_STRING(data),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    if (scanned.obj == nullptr || scanned.obj == Py_None) {
        return scanned.release();
    }
    PyObject *key = PyTuple_GET_ITEM(scanned.obj, 0);
    PyObject *logged = PyTuple_GET_ITEM(scanned.obj, 1);

    /* The table's own reference to the answer may go while `fresh` runs
     * (nothing in it should drop answers, but it is Python): hold one. */
    Ref ready;
    ready.obj = Py_XNewRef(PyDict_GetItemWithError(table, key));
    if (ready.obj == nullptr) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        return scanned.release();
    }
    if (!PyTuple_Check(ready.obj) || PyTuple_GET_SIZE(ready.obj) != R_FIELDS) {
        return scanned.release();
    }
    PyObject *entry_key = PyTuple_GET_ITEM(ready.obj, R_KEY);
    PyObject *made_from = PyTuple_GET_ITEM(ready.obj, R_ENTRY);
    Looks looks;
    const Stamp stamp = stamp_of(made_from);
    if (stamp == Stamp::PAST && renewal != nullptr) {
        /* Renewed here before, and the time to live since gone by: the
         * metadata cache holds it fresh only where a request on the Python
         * path renewed it there meanwhile, and the renewal's looks are
         * right either way, so they are made with no lookup first.  What
         * they cannot renew is Python's to judge. */
        if (!renew_entry(renewal, entry_key, made_from, &looks)) {
            return scanned.release();
        }
    }
    else if (stamp != Stamp::LIVE) {
        Ref entry;
        entry.obj = PyObject_CallOneArg(fresh, entry_key);
        if (entry.obj == nullptr) {
            PyErr_Clear(); /* Python's lookup will meet it again and judge */
            return scanned.release();
        }
        if (entry.obj != made_from
            && (entry.obj != Py_None || renewal == nullptr
                || !renew_entry(renewal, entry_key, made_from, &looks))) {
            return scanned.release();
        }
    }
    PyObject *head = PyTuple_GET_ITEM(ready.obj, R_HEAD);
    PyObject *end = PyTuple_GET_ITEM(ready.obj, R_END);
    PyObject *body = PyTuple_GET_ITEM(ready.obj, R_BODY);
    long fd = PyLong_AsLong(PyTuple_GET_ITEM(ready.obj, R_FD));
    long long length = -1;
    if ((fd == -1 && PyErr_Occurred())
        || !exact_int(PyTuple_GET_ITEM(ready.obj, R_LENGTH), &length)
        || length < 0 || !PyBytes_Check(head) || !PyBytes_Check(end)
        || !PyBytes_Check(body)) {
        PyErr_Clear();
        return scanned.release();
    }
    if (fd >= 0) {
        /* A kept file that the renewal has just looked at needs no second
         * look. */
        PyObject *real = PyTuple_GET_ITEM(ready.obj, R_REAL);
        PyObject *stamp = PyTuple_GET_ITEM(ready.obj, R_STAMP);
        int looked = looks.judge(real, stamp);
        if (looked == 0 || (looked < 0 && !same_file(fd, stamp))) {
            return scanned.release();
        }
    }
    PyObject *status =
        PyDict_GetItemWithError(lines, PyTuple_GET_ITEM(ready.obj, R_STATUS));
    if (status == nullptr || !PyBytes_Check(status)) {
        PyErr_Clear();
        return scanned.release();
    }
    Py_ssize_t unsent = unsent_after(sockfd, status, head, end, body, fd,
                                     static_cast<Py_ssize_t>(length));
    return unsent < 0 ? nullptr : answered(ready.obj, logged, unsent);
}

PyObject *
py_send_ready(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 6 && nargs != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "send_ready() takes 6 or 7 arguments");
        return nullptr;
    }
    long sockfd = PyLong_AsLong(args[0]);
    if (sockfd == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    /* The head's end, where it is given apart from the head. */
    Ref none;
    PyObject *end = nullptr;
    if (nargs == 7) {
        end = args[6];
    }
    else {
        end = none.obj = PyBytes_FromStringAndSize(nullptr, 0);
        if (end == nullptr) {
            return nullptr;
        }
    }
    if (!PyBytes_Check(args[1]) || !PyBytes_Check(args[2])
        || !PyBytes_Check(args[3]) || !PyBytes_Check(end)) {
        PyErr_SetString(
            PyExc_TypeError,
            "send_ready(int, bytes, bytes, bytes, int, int[, bytes])");
        return nullptr;
    }
    long fd = PyLong_AsLong(args[4]);
    if (fd == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    Py_ssize_t length = PyLong_AsSsize_t(args[5]);
    if (length == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "length must not be negative");
        return nullptr;
    }
    Py_ssize_t unsent =
        unsent_after(sockfd, args[1], args[2], end, args[3], fd, length);
    return unsent < 0 ? nullptr : PyLong_FromSsize_t(unsent);
}
