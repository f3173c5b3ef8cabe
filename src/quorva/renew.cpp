/* renew: an entry past its time to live, found unchanged on disk, renewed.
 *
 * Once `meta_ttl` has passed, a known file's entry is looked at again before
 * an answer made from it goes out (App._still_known and Files.still): one
 * lstat of its path, the folder's index of sibling names, one lstat of each
 * sibling it serves.  On a site larger than what is asked within `meta_ttl`,
 * a good part of the requests meet that, and in Python it is most of what
 * such a request costs.  `renew_entry` makes the same looks at the same
 * objects and renews the entry as Python does (the metadata cache's set);
 * whatever it cannot judge as it stands it leaves to Python (false), which
 * stays the reference.  It never says "changed": Python looks again and
 * decides.
 *
 * The renewal is a tuple that App builds (app.py, `App.renewal`):
 *
 *   (known_get, meta_set, folders, gzip, coded, siblings)
 *
 * known_get(key) is the entry known under the key (App._known.get), which
 * must be the very entry asked about; meta_set(key, entry) renews it;
 * folders is the files' Folders (folders.py), whose names(folder) is the
 * folder's index of sibling names, or None; gzip says whether siblings are
 * served at all; coded is the endings of names that are themselves a
 * coding; siblings is, in the order of the entry's `seen`, (field, suffix,
 * other name or None).
 *
 * The callables, and folders.names, run Python code.  The caller holds the
 * entry; every object read from it is held here as a new reference across
 * them.
 *
 * Most renewals find the folder's index looked at within its time to live,
 * and Folders.names then returns it with no look at the disk; the call is
 * still a Python frame, some 4,000 instructions, a third of a renewal.
 * `folder_index` makes that first test of Folders.names here, on the same
 * objects and the same clock, and calls it for anything else.
 *
 * For the ready answers, `meta_set` is `stamp` with the time to live
 * bound (App.replay_renewal): the renewal then marks the entry itself,
 * `until` now + ttl on the monotonic clock, and the replay sends its
 * answers with no lookup until then (`stamp_of`).  The metadata cache is
 * not set again for them: a set there costs more than the looks, and a
 * request on the Python path renews the entry there itself.  The stamp
 * says no more than the cache would: every look found the entry
 * unchanged, at most its time to live ago.  Python clears it where it
 * finds a change (App._still_known), so that a path's answers never mix
 * two versions of its file. */
#include "serve.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace {

enum Name : int {
    N_UNTIL,
    N_DIRECT,
    N_IDENT,
    N_REAL,
    N_INO,
    N_SIZE,
    N_MTIME,
    N_CTIME,
    N_MODE,
    N_SEEN,
    N_INDEXES,
    N_TTL,
    N_CHECKED,
    N_NAMES,
    N_MONOTONIC,
    N_ENTRY_SIZE,
    N_COUNT,
};

const char *const name_text[N_COUNT] = {
    "until",    "direct",   "ident",     "real", "ino",     "size",
    "mtime_ns", "ctime_ns", "mode",      "seen", "indexes", "ttl",
    "checked",  "names",    "monotonic", "size",
};

/* Interned attribute names, made once and kept for the process's life. */
PyObject *names[N_COUNT];

bool
have_names()
{
    return intern_names(name_text, names, N_COUNT);
}

/* Each name's attribute cache (attrs.cpp).  Every name is read from
 * objects of one type (a file's entry, a representation, the Folders, a
 * folder's index); `size` is read from both an entry and a sibling's
 * representation, so the entry's is a name of its own (N_ENTRY_SIZE) with
 * its own cache. */
AttrCache attr_cache[N_COUNT];

/* obj.<name>, a new reference, or nullptr with an exception set. */
PyObject *
get(PyObject *obj, Name name)
{
    return cached_attr(obj, names[name], &attr_cache[name]);
}

/* An exact int attribute as a long long; false (no exception) otherwise. */
bool
attr_number(PyObject *obj, Name name, long long *out)
{
    Ref value;
    value.obj = get(obj, name);
    if (value.obj == nullptr) {
        PyErr_Clear();
        return false;
    }
    return exact_int(value.obj, out);
}

/* The monotonic clock in seconds, the clock of time.monotonic. */
double
monotonic_now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec)
           + static_cast<double>(t.tv_nsec) * 1e-9;
}

long long
nanoseconds(const struct timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

/* Whether `st` has the inode, size, mtime and ctime in `want`. */
bool
same_numbers(const struct stat &st, const long long *want)
{
    return static_cast<long long>(st.st_ino) == want[0]
           && static_cast<long long>(st.st_size) == want[1]
           && nanoseconds(st.st_mtim) == want[2]
           && nanoseconds(st.st_ctim) == want[3];
}

/* lstat of a name (a str): its UTF-8 form, or where it has none (bytes that
 * are not UTF-8, kept as surrogates) the file system's encoding of it, as
 * os.lstat would use; a name with a NUL names nothing. */
bool
stat_name(PyObject *real, struct stat *st)
{
    if (!PyUnicode_Check(real)) {
        return false;
    }
    Ref encoded;
    Py_ssize_t n = 0;
    const char *path = PyUnicode_AsUTF8AndSize(real, &n);
    if (path == nullptr) {
        PyErr_Clear();
        encoded.obj = PyUnicode_EncodeFSDefault(real);
        if (encoded.obj == nullptr) {
            PyErr_Clear();
            return false;
        }
        path = PyBytes_AS_STRING(encoded.obj);
        n = PyBytes_GET_SIZE(encoded.obj);
    }
    if (static_cast<std::size_t>(n) != std::strlen(path)) {
        return false;
    }
    return lstat(path, st) == 0;
}

/* Looks at one representation: its `real` still names, with no link
 * followed, the file of its inode, `size`, mtime and ctime (size from
 * `sized`, the entry for the file itself, as Files.still has it).  The
 * stat is kept in `looks`. */
bool
same_variant(PyObject *var, PyObject *sized, Looks *looks, struct stat *st)
{
    long long want[4];
    if (!attr_number(var, N_INO, &want[0])
        || !attr_number(sized, sized == var ? N_SIZE : N_ENTRY_SIZE, &want[1])
        || !attr_number(var, N_MTIME, &want[2])
        || !attr_number(var, N_CTIME, &want[3])) {
        return false;
    }
    Ref real;
    real.obj = get(var, N_REAL);
    if (real.obj == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (!stat_name(real.obj, st) || !same_numbers(*st, want)) {
        return false;
    }
    looks->add(real.obj, *st);
    return true;
}

/* Whether `names` (a set) holds base + suffix.  Most folders have no
 * sibling at all, and their index is empty: no name is made for it. */
int
holds(PyObject *names_set, PyObject *base, PyObject *suffix)
{
    if (PySet_GET_SIZE(names_set) == 0) {
        return 0;
    }
    Ref name;
    name.obj = PyUnicode_Concat(base, suffix);
    if (name.obj == nullptr) {
        return -1;
    }
    return PySet_Contains(names_set, name.obj);
}

/* posixpath.split of an absolute real path: its folder and its base name. */
bool
split(PyObject *real, Ref *folder, Ref *base)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(real);
    Py_ssize_t slash = PyUnicode_FindChar(real, '/', 0, n, -1);
    if (slash < 0) {
        return false; /* not a real path: Python decides */
    }
    Py_ssize_t end = slash + 1;
    /* The head loses its trailing slashes unless it is all slashes. */
    Py_ssize_t cut = end;
    while (cut > 0 && PyUnicode_READ_CHAR(real, cut - 1) == '/') {
        --cut;
    }
    folder->obj = PyUnicode_Substring(real, 0, cut > 0 ? cut : end);
    base->obj = PyUnicode_Substring(real, end, n);
    return folder->obj != nullptr && base->obj != nullptr;
}

/* The index that Folders.names would return without a look at the disk:
 * where `folders.indexes` holds the folder looked at within `folders.ttl`
 * (time.monotonic() - index.checked <= ttl, the time module's clock as
 * Folders.names reads it), that index's names.  A new reference, or
 * nullptr for anything else (an exception may be set: the caller clears
 * it). */
PyObject *
fresh_index(PyObject *folders, PyObject *folder)
{
    Ref indexes, ttl, index, checked, held;
    double now = 0.0;
    indexes.obj = get(folders, N_INDEXES);
    if (indexes.obj == nullptr || !PyDict_Check(indexes.obj)) {
        return nullptr;
    }
    ttl.obj = get(folders, N_TTL);
    index.obj = Py_XNewRef(PyDict_GetItemWithError(indexes.obj, folder));
    if (ttl.obj == nullptr || index.obj == nullptr) {
        return nullptr;
    }
    checked.obj = get(index.obj, N_CHECKED);
    if (checked.obj == nullptr || !time_now(names[N_MONOTONIC], &now)) {
        return nullptr;
    }
    double was = PyFloat_AsDouble(checked.obj);
    double life = PyFloat_AsDouble(ttl.obj);
    if (PyErr_Occurred() || now - was > life) {
        return nullptr;
    }
    held.obj = get(index.obj, N_NAMES);
    if (held.obj == nullptr || !PyFrozenSet_CheckExact(held.obj)) {
        return nullptr;
    }
    return held.release();
}

/* folders.names(folder), with its first test made here (`fresh_index`):
 * a new reference to its result, or nullptr with an exception set. */
PyObject *
folder_index(PyObject *folders, PyObject *folder)
{
    PyObject *index = fresh_index(folders, folder);
    if (index != nullptr) {
        return index;
    }
    PyErr_Clear(); /* not such an index: the call judges */
    return PyObject_CallMethodOneArg(folders, names[N_NAMES], folder);
}

/* The entry's field for the i-th sibling (its `field`, a str the renewal
 * tuple names), through an attribute cache for each place. */
PyObject *
sibling_field(PyObject *entry, PyObject *field, Py_ssize_t i)
{
    static AttrCache caches[Looks::kMax - 1];
    if (i >= Looks::kMax - 1) {
        return PyObject_GetAttr(entry, field);
    }
    return cached_attr(entry, field, &caches[i]);
}

/* Files.still's look at the siblings: the folder's index says the same of
 * each sibling name as when the entry was made, and each served sibling is
 * still its file. */
bool
same_siblings(PyObject *entry, PyObject *real, PyObject *folders,
              PyObject *siblings, Looks *looks)
{
    Ref folder, base;
    if (!split(real, &folder, &base)) {
        return false;
    }
    Ref index;
    index.obj = folder_index(folders, folder.obj);
    if (index.obj == nullptr || !PyAnySet_Check(index.obj)) {
        return false; /* None: the folder unread, or an error */
    }
    Ref seen;
    seen.obj = get(entry, N_SEEN);
    if (seen.obj == nullptr || !PyTuple_CheckExact(seen.obj)
        || PyTuple_GET_SIZE(seen.obj) != PyTuple_GET_SIZE(siblings)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(siblings); ++i) {
        PyObject *sib = PyTuple_GET_ITEM(siblings, i);
        if (!PyTuple_CheckExact(sib) || PyTuple_GET_SIZE(sib) != 3) {
            return false;
        }
        PyObject *other = PyTuple_GET_ITEM(sib, 2);
        int own = holds(index.obj, base.obj, PyTuple_GET_ITEM(sib, 1));
        int alt = other == Py_None ? 0 : holds(index.obj, base.obj, other);
        if (own < 0 || alt < 0) {
            return false;
        }
        long long was = 0;
        if (!exact_int(PyTuple_GET_ITEM(seen.obj, i), &was)
            || was != (own | (alt << 1))) {
            return false; /* made or removed since */
        }
        Ref var;
        var.obj = sibling_field(entry, PyTuple_GET_ITEM(sib, 0), i);
        if (var.obj == nullptr) {
            return false;
        }
        if (var.obj == Py_None) {
            if (own | alt) {
                return false; /* one too old to serve: it may be new now */
            }
            continue;
        }
        struct stat st;
        if (!same_variant(var.obj, var.obj, looks, &st)) {
            return false;
        }
    }
    return true;
}

bool
renew_or_leave(PyObject *renewal, PyObject *key, PyObject *entry, Looks *looks)
{
    if (!PyTuple_CheckExact(renewal) || PyTuple_GET_SIZE(renewal) != 6
        || !have_names()) {
        return false;
    }
    PyObject *known_get = PyTuple_GET_ITEM(renewal, 0);
    PyObject *meta_set = PyTuple_GET_ITEM(renewal, 1);
    PyObject *folders = PyTuple_GET_ITEM(renewal, 2);
    PyObject *gzip = PyTuple_GET_ITEM(renewal, 3);
    PyObject *coded = PyTuple_GET_ITEM(renewal, 4);
    PyObject *siblings = PyTuple_GET_ITEM(renewal, 5);
    if (!PyTuple_CheckExact(coded) || !PyTuple_CheckExact(siblings)) {
        return false;
    }
    {
        Ref known;
        known.obj = PyObject_CallOneArg(known_get, key);
        if (known.obj != entry) {
            return false; /* another entry now, or none */
        }
    }
    {
        Ref direct;
        direct.obj = get(entry, N_DIRECT);
        if (direct.obj != Py_True) {
            return false; /* a link on the way: one stat tells nothing */
        }
    }
    Ref ident, real;
    ident.obj = get(entry, N_IDENT);
    if (ident.obj == nullptr) {
        return false;
    }
    real.obj = get(ident.obj, N_REAL);
    long long mode = 0;
    struct stat st;
    if (real.obj == nullptr || !PyUnicode_Check(real.obj)
        || !attr_number(entry, N_MODE, &mode)
        || !same_variant(ident.obj, entry, looks, &st)
        || static_cast<long long>(st.st_mode) != mode) {
        return false;
    }
    if (gzip == Py_True) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(coded); ++i) {
            PyObject *ending = PyTuple_GET_ITEM(coded, i);
            if (!PyUnicode_Check(ending)) {
                return false;
            }
            Py_ssize_t is =
                PyUnicode_Tailmatch(real.obj, ending, 0, PY_SSIZE_T_MAX, 1);
            if (is < 0) {
                return false;
            }
            if (is == 1) {
                gzip = Py_False; /* a coding itself: it has no siblings */
                break;
            }
        }
        if (gzip == Py_True
            && !same_siblings(entry, real.obj, folders, siblings, looks)) {
            return false;
        }
    }
    else if (gzip != Py_False) {
        return false;
    }
    Ref done;
    PyObject *args[] = {key, entry};
    done.obj = PyObject_Vectorcall(meta_set, args, 2, nullptr);
    return done.obj != nullptr;
}

}  // namespace

bool
intern_names(const char *const *texts, PyObject **out, int count)
{
    if (count > 0 && out[count - 1] != nullptr) {
        return true; /* made in order, so all of them */
    }
    for (int i = 0; i < count; ++i) {
        if (out[i] == nullptr) {
            out[i] = PyUnicode_InternFromString(texts[i]);
            if (out[i] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

bool
exact_int(PyObject *obj, long long *out)
{
    if (!PyLong_CheckExact(obj)) {
        return false;
    }
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (*out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

namespace {

/* A stamp tuple's (inode, size, mtime_ns, ctime_ns). */
bool
stamp_numbers(PyObject *stamp, long long *want)
{
    if (!PyTuple_CheckExact(stamp) || PyTuple_GET_SIZE(stamp) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!exact_int(PyTuple_GET_ITEM(stamp, i), &want[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void
Looks::add(PyObject *real, const struct stat &st)
{
    if (count < kMax) {
        reals[count].obj = Py_NewRef(real);
        stats[count] = st;
        ++count;
    }
}

int
Looks::judge(PyObject *real, PyObject *stamp) const
{
    for (int i = 0; i < count; ++i) {
        if (reals[i].obj == real) {
            long long want[4];
            return stamp_numbers(stamp, want) && same_numbers(stats[i], want);
        }
    }
    return -1;
}

bool
same_file(long fd, PyObject *stamp)
{
    long long want[4];
    struct stat st;
    return stamp_numbers(stamp, want) && fstat(static_cast<int>(fd), &st) == 0
           && st.st_nlink > 0 && same_numbers(st, want);
}

bool
renew_entry(PyObject *renewal, PyObject *key, PyObject *entry, Looks *looks)
{
    bool renewed = renew_or_leave(renewal, key, entry, looks);
    if (!renewed) {
        PyErr_Clear(); /* Python's look meets it again and judges */
    }
    return renewed;
}

Stamp
stamp_of(PyObject *entry)
{
    if (!have_names()) {
        PyErr_Clear();
        return Stamp::NONE;
    }
    Ref until;
    until.obj = get(entry, N_UNTIL);
    if (until.obj == nullptr) {
        PyErr_Clear(); /* not a file's entry */
        return Stamp::NONE;
    }
    if (!PyFloat_CheckExact(until.obj)
        || PyFloat_AS_DOUBLE(until.obj) <= 0.0) {
        return Stamp::NONE; /* never stamped, or cleared by Python */
    }
    return PyFloat_AS_DOUBLE(until.obj) > monotonic_now() ? Stamp::LIVE
                                                          : Stamp::PAST;
}

PyObject *
py_stamp(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "stamp() takes exactly 3 arguments");
        return nullptr;
    }
    double ttl = PyFloat_AsDouble(args[0]);
    if (ttl == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!have_names()) {
        return nullptr;
    }
    Ref until;
    until.obj = PyFloat_FromDouble(monotonic_now() + ttl);
    if (until.obj == nullptr
        || PyObject_SetAttr(args[2], names[N_UNTIL], until.obj) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *
py_renew(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "renew() takes exactly 3 arguments");
        return nullptr;
    }
    Looks looks;
    return PyBool_FromLong(renew_entry(args[0], args[1], args[2], &looks));
}
