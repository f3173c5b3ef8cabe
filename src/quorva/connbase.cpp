/* connbase: what a connection's reads between requests need, and the read
 * that a ready answer settles.
 *
 * On a busy server most reads are one simple request whose answer is ready
 * (ready.py, replay.cpp).  Around the replay itself, Python spent about as
 * much again: the read's frame, the clock's tick, the checks of the
 * connection's state and, after the answer, its books (idle again, a new
 * deadline).  `ConnectionBase` is the base of protocol.Connection.  It holds
 * the state those reads look at as members, which Python reads and writes
 * as it would slots, and its `data_received` settles such a read with no
 * Python frame.  Every other read goes, with what the scan found, to the
 * connection's `_read`, and an answer the socket did not take whole to
 * its `_replayed`: the Python side stays the reference for both.
 *
 * The members:
 *
 *   server, clock, ready, scanner   the Server, the App's Clock, the ready
 *                                   table this connection uses and its
 *                                   scanner;
 *   replay                          the callable that answers from the
 *                                   table (_serve.replay; a test may stand
 *                                   in for it);
 *   phase                           a Phase, an int: 0 is IDLE;
 *   deadline, sockfd                as protocol.py has them;
 *   closing, blocked, fresh         bools.
 *
 * What it reads of other objects (the server's `closing`, `access_log`,
 * `idle`, `stalled` and `limits.idle_timeout`; the table's `map`, `fresh`
 * and `renewal`; the clock's `second` and `status_lines`) it reads anew at
 * each read, as the Python did, so that nothing here is a copy to keep in
 * step.  The clocks are the time module's functions as they are at the
 * call (time.time, time.monotonic): what Python code would call.
 *
 * Every call here may run Python code (the replay's lookups, the clock's
 * tick, a dict's hash and compare); the connection's members are read
 * again after each, never held as borrowed references across one. */
#include "serve.h"

#include <structmember.h>

#include <cstring>

namespace {

struct ConnectionBase {
    PyObject_HEAD
    PyObject *server;
    PyObject *clock;
    PyObject *ready;
    PyObject *scanner;
    PyObject *replay;
    PyObject *phase;
    double deadline;
    int sockfd;
    char closing;
    char blocked;
    char fresh;
};

enum Name : int {
    N_CLOSING,
    N_ACCESS_LOG,
    N_IDLE,
    N_STALLED,
    N_LIMITS,
    N_IDLE_TIMEOUT,
    N_MAP,
    N_FRESH,
    N_RENEWAL,
    N_SECOND,
    N_STATUS_LINES,
    N_TICK,
    N_TIME,
    N_MONOTONIC,
    N_READ,
    N_REPLAYED,
    N_COUNT,
};

const char *const name_text[N_COUNT] = {
    "closing", "access_log",   "idle",         "stalled",
    "limits",  "idle_timeout", "map",          "fresh",
    "renewal", "second",       "status_lines", "tick",
    "time",    "monotonic",    "_read",        "_replayed",
};

/* Interned names and the time module, made once and kept for the
 * process's life. */
PyObject *names[N_COUNT];
PyObject *time_module;

bool
have_names()
{
    return intern_names(name_text, names, N_COUNT);
}

#if PY_VERSION_HEX >= 0x030D0000
/* Whether `fn` is the time module's own function of that name (a builtin
 * whose module is the time module), not one put in its place. */
bool
genuine(PyObject *fn, const char *name)
{
    return PyCFunction_Check(fn) && PyCFunction_GET_SELF(fn) == time_module
           && std::strcmp(
                  reinterpret_cast<PyCFunctionObject *>(fn)->m_ml->ml_name,
                  name)
                  == 0;
}

/* The names under which the time module's dictionary was last found to
 * hold its own time() and monotonic(), so that a read of those clocks
 * looks nothing up.  A watcher on that dictionary forgets them at any
 * change of it (a stand-in patched in, one taken out, a reload), before
 * the change can be seen: the next read looks again.  `watching` is 1
 * once the watcher is set, -1 where it could not be (then every read
 * looks). */
struct KnownClock {
    PyObject *name; /* an interned name, kept for the process's life */
    bool wall;
};
KnownClock known_clocks[2];
int watching;

/* The wall clock or the monotonic one, read and rounded to a float as the
 * time module's time() and monotonic() do (PyTime_Time or
 * PyTime_Monotonic, then PyTime_AsSecondsDouble). */
bool
read_clock(bool wall, double *out)
{
    PyTime_t t = 0;
    if ((wall ? PyTime_Time(&t) : PyTime_Monotonic(&t)) < 0) {
        return false;
    }
    *out = PyTime_AsSecondsDouble(t);
    return true;
}

int
forget_clocks(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    known_clocks[0].name = known_clocks[1].name = nullptr;
    return 0;
}

bool
watch_time_module()
{
    int id = PyDict_AddWatcher(forget_clocks);
    if (id < 0 || PyDict_Watch(id, PyModule_GetDict(time_module)) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#endif

/* The attribute cache of each name (attrs.cpp). */
AttrCache attr_cache[N_COUNT];

/* obj.<name>, a new reference, or nullptr with an exception set. */
PyObject *
attr(PyObject *obj, Name name)
{
    return cached_attr(obj, names[name], &attr_cache[name]);
}

/* A new reference to one of the connection's members, or nullptr with an
 * AttributeError where it is not set (before __init__ set it, or deleted
 * since: Python code runs between the reads of a member). */
PyObject *
own(PyObject *value, const char *name)
{
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "the connection has no %s", name);
        return nullptr;
    }
    return Py_NewRef(value);
}

/* out = obj.<name>; false with an exception set where it has none. */
bool
take(Ref *out, PyObject *obj, Name name)
{
    out->obj = attr(obj, name);
    return out->obj != nullptr;
}

bool
clock_now(Name name, double *out)
{
    return time_now(names[name], out);
}

/* The clock's tick where the second has changed (Clock.tick renders its
 * texts once a second and does nothing within one, so the call is spared
 * there). */
bool
tick(PyObject *clock)
{
    double now = 0.0;
    if (!clock_now(N_TIME, &now)) {
        return false;
    }
    Ref second;
    second.obj = attr(clock, N_SECOND);
    if (second.obj == nullptr) {
        return false;
    }
    long long was = 0;
    if (exact_int(second.obj, &was) && was == static_cast<long long>(now)) {
        return true; /* int(time.time()), as Clock.tick takes it */
    }
    Ref done;
    done.obj = PyObject_CallMethodNoArgs(clock, names[N_TICK]);
    return done.obj != nullptr;
}

/* dict.pop(key, None), the result dropped, with no KeyError made on the
 * way: a connection is seldom among the stalled when it is asked. */
bool
discard(PyObject *dict, PyObject *key)
{
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "the server's books must be dicts");
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_Pop(dict, key, nullptr) >= 0; /* one lookup, not two */
#else
    int held = PyDict_Contains(dict, key);
    return held == 0 || (held > 0 && PyDict_DelItem(dict, key) == 0);
#endif
}

/* After an answer that went whole to the socket, with no log line to
 * write: the connection is idle again as `_set_phase(IDLE)` leaves it from
 * IDLE where the reader holds nothing (it would have made the phase HEAD
 * or BODY): the newest among the idle, its idle deadline from now. */
bool
idle_again(ConnectionBase *self)
{
    self->fresh = 0;
    Ref server, idle, stalled, limits, timeout;
    server.obj = own(self->server, "server");
    if (server.obj == nullptr || !take(&idle, server.obj, N_IDLE)
        || !discard(idle.obj, (PyObject *)self)
        || !take(&stalled, server.obj, N_STALLED)
        || !discard(stalled.obj, (PyObject *)self)
        || !take(&limits, server.obj, N_LIMITS)
        || !take(&timeout, limits.obj, N_IDLE_TIMEOUT)) {
        return false;
    }
    double wait = PyFloat_AsDouble(timeout.obj);
    double now = 0.0;
    if ((wait == -1.0 && PyErr_Occurred()) || !clock_now(N_MONOTONIC, &now)) {
        return false;
    }
    self->deadline = now + wait;
    return PyDict_SetItem(idle.obj, (PyObject *)self, Py_None) == 0;
}

/* Whether the connection is between requests and the server not stopping:
 * 1, 0, or -1 with an exception set. */
int
between_requests(ConnectionBase *self)
{
    if (self->phase == nullptr || !PyLong_Check(self->phase)) {
        return 0;
    }
    int overflow = 0;
    long phase = PyLong_AsLongAndOverflow(self->phase, &overflow);
    if (phase == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (phase != 0 || overflow != 0) {
        return 0;
    }
    Ref server, closing;
    server.obj = own(self->server, "server");
    if (server.obj == nullptr || !take(&closing, server.obj, N_CLOSING)) {
        return -1;
    }
    int stopping = PyObject_IsTrue(closing.obj);
    return stopping < 0 ? -1 : !stopping;
}

/* The replay of this read: its result (None, (key, logged) or (ready,
 * logged, unsent); replay.cpp), or nullptr with an exception set. */
PyObject *
replay_read(ConnectionBase *self, PyObject *data)
{
    Ref table, replay, scanner, clock;
    table.obj = own(self->ready, "ready");
    replay.obj = own(self->replay, "replay");
    scanner.obj = own(self->scanner, "scanner");
    clock.obj = own(self->clock, "clock");
    Ref map, fresh, renewal, lines, sockfd;
    if (table.obj == nullptr || replay.obj == nullptr || scanner.obj == nullptr
        || clock.obj == nullptr || !take(&map, table.obj, N_MAP)
        || !take(&fresh, table.obj, N_FRESH)
        || !take(&renewal, table.obj, N_RENEWAL)
        || !take(&lines, clock.obj, N_STATUS_LINES)) {
        return nullptr;
    }
    /* The socket is the replay's only while the transport holds nothing. */
    sockfd.obj = PyLong_FromLong(self->blocked ? -1 : self->sockfd);
    if (sockfd.obj == nullptr) {
        return nullptr;
    }
    PyObject *args[] = {scanner.obj, map.obj,   fresh.obj,  data,
                        sockfd.obj,  lines.obj, renewal.obj};
    return PyObject_Vectorcall(replay.obj, args, 7, nullptr);
}

/* Whether the server keeps an access log: 1, 0, or -1 with an exception
 * set. */
int
logs(ConnectionBase *self)
{
    Ref server, log;
    server.obj = own(self->server, "server");
    if (server.obj == nullptr || !take(&log, server.obj, N_ACCESS_LOG)) {
        return -1;
    }
    return log.obj != Py_None;
}

/* After a ready answer of which all but `unsent` bytes went to the
 * socket: idle again where it went whole with no log line to write, else
 * `_replayed` completes it.  A new reference to None, or nullptr with an
 * exception set. */
PyObject *
settle(ConnectionBase *self, PyObject *ready, PyObject *logged,
       PyObject *unsent)
{
    long long left = -1;
    if (exact_int(unsent, &left) && left == 0) {
        int logging = logs(self);
        if (logging < 0) {
            return nullptr;
        }
        if (!logging) {
            return idle_again(self) ? Py_NewRef(Py_None) : nullptr;
        }
    }
    PyObject *args[] = {(PyObject *)self, ready, logged, unsent};
    return PyObject_VectorcallMethod(names[N_REPLAYED], args, 4, nullptr);
}

PyObject *
ConnectionBase_data_received(ConnectionBase *self, PyObject *data)
{
    if (self->closing) {
        Py_RETURN_NONE; /* after the last answer, or lingering: dropped */
    }
    if (!have_names()) {
        return nullptr;
    }
    Ref clock;
    clock.obj = own(self->clock, "clock");
    if (clock.obj == nullptr || !tick(clock.obj)) {
        return nullptr;
    }
    Ref scanned;
    int idle = between_requests(self);
    if (idle < 0) {
        return nullptr;
    }
    if (idle) {
        scanned.obj = replay_read(self, data);
        if (scanned.obj == nullptr) {
            return nullptr;
        }
        if (PyTuple_CheckExact(scanned.obj)
            && PyTuple_GET_SIZE(scanned.obj) == 3) {
            return settle(self, PyTuple_GET_ITEM(scanned.obj, 0),
                          PyTuple_GET_ITEM(scanned.obj, 1),
                          PyTuple_GET_ITEM(scanned.obj, 2));
        }
    }
    PyObject *args[] = {(PyObject *)self, data,
                        scanned.obj == nullptr ? Py_None : scanned.obj};
    return PyObject_VectorcallMethod(names[N_READ], args, 3, nullptr);
}

PyObject *
ConnectionBase_settle(ConnectionBase *self, PyObject *const *args,
                      Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "_settle() takes exactly 3 arguments");
        return nullptr;
    }
    if (!have_names()) {
        return nullptr;
    }
    return settle(self, args[0], args[1], args[2]);
}

/* The members that hold objects, for the cyclic collector: a connection
 * and its server refer to each other. */
PyObject *ConnectionBase::*const held[] = {
    &ConnectionBase::server,  &ConnectionBase::clock,  &ConnectionBase::ready,
    &ConnectionBase::scanner, &ConnectionBase::replay, &ConnectionBase::phase,
};

int
ConnectionBase_traverse(ConnectionBase *self, visitproc visit, void *arg)
{
    for (PyObject *ConnectionBase::*member : held) {
        Py_VISIT(self->*member);
    }
    return 0;
}

int
ConnectionBase_clear(ConnectionBase *self)
{
    for (PyObject *ConnectionBase::*member : held) {
        Py_CLEAR(self->*member);
    }
    return 0;
}

void
ConnectionBase_dealloc(ConnectionBase *self)
{
    PyObject_GC_UnTrack(self);
    ConnectionBase_clear(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

PyMethodDef ConnectionBase_methods[] = {
    {"data_received", (PyCFunction)ConnectionBase_data_received, METH_O,
     "data_received(data)\n\n"
     "A read: settled here where it is one simple request between requests\n"
     "whose ready answer went whole to the socket with no log line to\n"
     "write; else handed to _replayed (an answer sent in part, or logged)\n"
     "or to _read(data, scanned), with the scanner's (key, logged) or None."},
    {"_settle", (PyCFunction)(void (*)(void))ConnectionBase_settle,
     METH_FASTCALL,
     "_settle(ready, logged, unsent)\n\n"
     "After a ready answer of which all but the last unsent bytes went to\n"
     "the socket: where it went whole with no log line to write, the newest\n"
     "among the server's idle connections, its idle deadline from now\n"
     "(time.monotonic); else _replayed(ready, logged, unsent)."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
PyMemberDef ConnectionBase_members[] = {
    {"server", T_OBJECT_EX, offsetof(ConnectionBase, server), 0, nullptr},
    {"clock", T_OBJECT_EX, offsetof(ConnectionBase, clock), 0, nullptr},
    {"ready", T_OBJECT_EX, offsetof(ConnectionBase, ready), 0, nullptr},
    {"scanner", T_OBJECT_EX, offsetof(ConnectionBase, scanner), 0, nullptr},
    {"replay", T_OBJECT_EX, offsetof(ConnectionBase, replay), 0, nullptr},
    {"phase", T_OBJECT_EX, offsetof(ConnectionBase, phase), 0, nullptr},
    {"deadline", T_DOUBLE, offsetof(ConnectionBase, deadline), 0, nullptr},
    {"sockfd", T_INT, offsetof(ConnectionBase, sockfd), 0, nullptr},
    {"closing", T_BOOL, offsetof(ConnectionBase, closing), 0, nullptr},
    {"blocked", T_BOOL, offsetof(ConnectionBase, blocked), 0, nullptr},
    {"fresh", T_BOOL, offsetof(ConnectionBase, fresh), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#pragma GCC diagnostic pop

}  // namespace

bool
time_now(PyObject *name, double *out)
{
    if (time_module == nullptr) {
        time_module = PyImport_ImportModule("time");
        if (time_module == nullptr) {
            return false;
        }
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (watching == 0) {
        watching = watch_time_module() ? 1 : -1;
    }
    for (const KnownClock &known : known_clocks) {
        if (known.name == name) {
            return read_clock(known.wall, out);
        }
    }
#endif
    Ref fn, now;
    fn.obj = Py_XNewRef(
        PyDict_GetItemWithError(PyModule_GetDict(time_module), name));
    if (fn.obj == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    /* The module's own time() or monotonic(): its clock read as it reads
     * it, without the call, some 250 instructions of the three or so reads
     * a request makes. */
    bool wall = genuine(fn.obj, "time");
    if (wall || genuine(fn.obj, "monotonic")) {
        if (watching > 0 && PyUnicode_CHECK_INTERNED(name)) {
            known_clocks[wall ? 0 : 1] = KnownClock{name, wall};
        }
        return read_clock(wall, out);
    }
#endif
    now.obj = PyObject_CallNoArgs(fn.obj);
    if (now.obj == nullptr) {
        return false;
    }
    *out = PyFloat_AsDouble(now.obj);
    return !(*out == -1.0 && PyErr_Occurred());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject ConnectionBaseType = {
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorva._serve.ConnectionBase",
    // clang-format on
    .tp_basicsize = sizeof(ConnectionBase),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)ConnectionBase_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ConnectionBase()\n\n"
              "The state a connection's reads between requests look at, and\n"
              "data_received, which settles those a ready answer settles.",
    .tp_traverse = (traverseproc)ConnectionBase_traverse,
    .tp_clear = (inquiry)ConnectionBase_clear,
    .tp_methods = ConnectionBase_methods,
    .tp_members = ConnectionBase_members,
    .tp_new = PyType_GenericNew,
};
#pragma GCC diagnostic pop
