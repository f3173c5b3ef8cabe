/* _serve: the module frame.  The scanner lives in headscan.cpp, the
 * confined open in beneath.cpp, the ready answer's send in replay.cpp,
 * a body read again from its file in reread.cpp,
 * an entry's renewal past its time to live in renew.cpp, a connection's
 * reads between requests in connbase.cpp; nothing here holds logic of its
 * own. */
#include "serve.h"

namespace {

// Binds native functions and two types into one importable module. A Python call goes from its row
// here straight to the function named there, which receives a borrowed array of arguments and
// their count. No row has METH_KEYWORDS, so the interpreter refuses keyword arguments, and the
// defaults shown for renewal and end mean only that these trailing positions may be left out. The
// init function readies the types first, then creates the module and adds them to it.
PyMethodDef methods[] = {
    {"open_beneath", (PyCFunction)(void (*)(void))py_open_beneath,
     METH_FASTCALL,
     "open_beneath(dirfd, path, flags) -> fd\n\n"
     "Opens path below dirfd with openat2(2), refusing any symbolic link and\n"
     "any step outside dirfd.  OSError carries the kernel's errno: ENOSYS\n"
     "where openat2 is missing, ELOOP where a component is a symbolic link."},
    {"replay", (PyCFunction)(void (*)(void))py_replay, METH_FASTCALL,
     "replay(scanner, table, fresh, data, sockfd, status_lines, "
     "renewal=None)\n\n"
     "Answers a read that is one simple request from the ready table: None\n"
     "where the scanner does not take it, its (key, logged) where no answer\n"
     "under the key is right as it stands, else (ready, logged, unsent):\n"
     "all of the answer but its last unsent bytes went to sockfd (none\n"
     "where sockfd is -1).  With a renewal, an answer whose entry is past\n"
     "its time to live is sent where renew() renews it."},
    {"reread", (PyCFunction)(void (*)(void))py_reread, METH_FASTCALL,
     "reread(path, flags, ino, size, mtime_ns, ctime_ns) -> bytes | None\n\n"
     "Opens path with flags and reads its size bytes where it is still the\n"
     "file version described (inode, size, nanosecond mtime and ctime);\n"
     "None where it is another or cannot be read whole.  OSError where it\n"
     "cannot be opened."},
    {"renew", (PyCFunction)(void (*)(void))py_renew, METH_FASTCALL,
     "renew(renewal, key, entry) -> bool\n\n"
     "Renews the entry known under key past its time to live where its file\n"
     "and siblings are found as it was made from them (App.renewal says\n"
     "how); False leaves the judgement to Python."},
    {"stamp", (PyCFunction)(void (*)(void))py_stamp, METH_FASTCALL,
     "stamp(ttl, key, entry)\n\n"
     "Sets entry.until to ttl seconds from now on the monotonic clock: what\n"
     "the ready answers' renewal does in place of the metadata cache's set\n"
     "(App.replay_renewal); until then replay() sends the entry's answers\n"
     "with no lookup."},
    {"send_ready", (PyCFunction)(void (*)(void))py_send_ready, METH_FASTCALL,
     "send_ready(sockfd, status_line, head, body, fd, length, end=b'') -> "
     "int\n\n"
     "Writes a ready answer to a non-blocking socket: the status line, head,\n"
     "end and body in one call, or, where fd is not -1, the head and end\n"
     "with MSG_MORE and then length bytes of fd from byte 0; the bytes left\n"
     "unsent (all of them where sockfd is -1)."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The module object keeps pointing at this definition and its method table, so both need static
// storage. An m_size of -1 says that the module keeps its state in globals and does not support
// being set up separately for each sub-interpreter.
PyModuleDef module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_serve",
    .m_doc = "The server's native helpers: HeadScanner, ConnectionBase, "
             "open_beneath, replay, reread, renew, stamp, send_ready",
    .m_size = -1,
    .m_methods = methods,
};
#pragma GCC diagnostic pop

}  // namespace

// The import system looks this function up by name: the part after PyInit_ must stay equal to the
// last component of the module's import name.
PyMODINIT_FUNC
PyInit__serve(void)
{
    // PyType_Ready fills in inherited slots and must succeed before a type is exposed to Python.
    // It runs before the module is created, so a failure has nothing to release and its exception
    // passes straight to the importer.
    if (PyType_Ready(&HeadScannerType) < 0
        || PyType_Ready(&ConnectionBaseType) < 0) {
        return nullptr;
    }
    PyObject *mod = PyModule_Create(&module);
    if (mod == nullptr) {
        return nullptr;
    }
    // PyModule_AddObjectRef takes a reference of its own and leaves the caller's alone whether it
    // succeeds or fails. So the static type needs no Py_INCREF beforehand and no matching release
    // on failure, unlike with PyModule_AddObject in _fastops.cpp.
    if (PyModule_AddObjectRef(mod, "HeadScanner", (PyObject *)&HeadScannerType)
        < 0) {
        // This is the only reference to the half-built module; the exception already set becomes
        // the import error.
        Py_DECREF(mod);
        return nullptr;
    }
    if (PyModule_AddObjectRef(mod, "ConnectionBase",
                              (PyObject *)&ConnectionBaseType)
        < 0) {
        // HeadScanner is already in the module by now; dropping the module also gives back the
        // reference taken for it.
        Py_DECREF(mod);
        return nullptr;
    }
    // The reference from PyModule_Create passes to the import system, so it is not released here.
    return mod;
}
