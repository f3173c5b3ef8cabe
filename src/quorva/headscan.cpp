/* HeadScanner: one read that is one simple request head, reduced to what
 * decides its answer.
 *
 * Most requests to a file server are a GET or HEAD of a path with a dozen
 * header fields, of which only a few change the answer (If-None-Match,
 * Accept-Encoding); the rest (Cookie, User-Agent, Accept-Language, ...)
 * differ from one client to the next and change nothing.  `scan` reads
 * such a head in one pass and returns a key made of the method, the target,
 * the version and the fields that decide the answer, so that the server can
 * find an answer prepared for an earlier request with the same key without
 * a Python call per header.
 *
 * The scanner only ever says "this is a simple request, and here is its
 * key" or "not for me" (None).  It never judges a request wrong: anything
 * it does not accept exactly (another method, a body, any framing field,
 * a field it is told to leave to the full parser, a repeated field that
 * matters, a line that is not strict CRLF-terminated RFC 9112 syntax, a
 * head beyond the limits, a read that holds more or less than one head)
 * goes to the full parser, which stays the reference for every answer.
 * So a key is only made for a request that the full parser reads the same
 * way: the same method, target and version, keep-alive, no body, and the
 * same values of the key fields.
 *
 * The key is text (each byte one Latin-1 character) so that it can be a
 * dict or CCache key as it is:
 *     METHOD " " TARGET " " ("0" | "1" for HTTP/1.0 | 1.1)
 *     then, for each key field present, in the order given:
 *     "\n" LETTER VALUE    (LETTER = "a" + the field's index)
 * VALUE with its surrounding whitespace removed.  Values never hold a line
 * feed, so the key reads one way only.
 *
 * `logged` fields (User-Agent, Referer, a proxy's forwarding fields) are
 * returned beside the key in a dict, for the access log; they never enter
 * the key. */
#include "serve.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* Field names the scanner matches, at most this long; a longer name is
 * none of them and is only checked for syntax.  A power of two: a name is
 * lower-cased into a buffer this long as it is read, its bytes past the end
 * wrapping around (see `scan`). */
constexpr std::size_t FIELD_NAME_MAX = 32;
static_assert((FIELD_NAME_MAX & (FIELD_NAME_MAX - 1)) == 0);
/* Fields in each of the three tuples, at most: more than a server has
 * reason to name, and a bound on the stack arrays of `scan` and on the
 * table of names. */
constexpr int FIELDS_MAX = 16;

/* What a field name is to the scan.  A name given more than one role keeps
 * the first in this order, keys before logs before bails before the
 * framing fields, and within a tuple its first place: the order in which
 * the scanner always looked for it. */
enum class Role : std::uint8_t {
    KEY,        /* enters the key: `index` is its place in `keys` */
    LOG,        /* returned for the log: `index` is its place in `logs` */
    BAIL,       /* the parser's: a bail, or framing but the three below */
    HOST,       /* Host: once only */
    LENGTH,     /* Content-Length: once only, and only "0" */
    CONNECTION, /* Connection: once only, and only "keep-alive" */
};

/* The framing fields that the scanner judges whatever it is told. */
constexpr std::pair<std::string_view, Role> FRAMING[] = {
    {"host", Role::HOST},
    {"content-length", Role::LENGTH},
    {"connection", Role::CONNECTION},
    {"transfer-encoding", Role::BAIL},
    {"expect", Role::BAIL},
    {"upgrade", Role::BAIL},
    {"proxy-connection", Role::BAIL},
    {"keep-alive", Role::BAIL},
};

/* One known name: its bytes (a tuple item's, or a literal of FRAMING) and
 * their number; a lookup compares `len` bytes, never a terminator. */
struct NameSlot {
    const char *name;
    std::uint8_t len; /* 0: a free slot (no field name is empty) */
    Role role;
    std::uint8_t index;
};

/* The open-addressed table of known names, a power of two so that a hash
 * picks a slot with a mask.  It holds at most 3 * FIELDS_MAX + 8 names;
 * at least twice as many slots keep a chain of colliding names short, and
 * leave free slots that end a lookup of an unknown name (most names of a
 * head) at its first or second slot. */
constexpr unsigned NAME_SLOT_BITS = 7;
constexpr std::size_t NAME_SLOTS = std::size_t{1} << NAME_SLOT_BITS;
static_assert(NAME_SLOTS >= 2 * (3 * FIELDS_MAX + std::size(FRAMING)));

struct HeadScanner {
    PyObject_HEAD
    /* Lower-case names as bytes objects, owned. */
    PyObject *keys;  /* tuple: fields that enter the key */
    PyObject *bails; /* tuple: fields left to the full parser */
    PyObject *logs;  /* tuple: fields returned for the log */
    Py_ssize_t max_url;
    Py_ssize_t max_headers;
    Py_ssize_t max_header_bytes;
    /* Every name of the three tuples and FRAMING, each in its first role.
     * Its names point into the tuples' bytes, so it is built anew each
     * time the tuples are set (`HeadScanner_init`), and all free until
     * then (the object is allocated zeroed). */
    NameSlot names[NAME_SLOTS];
};

/* The two classes of byte a head is made of, one table lookup each:
 * tchar of RFC 9110 §5.6.2, and field-vchar, SP and HTAB (§5.5), obs-text
 * allowed, as the full parser allows it.  And, for the names, the upper-case
 * letters, flagged by the bit that makes each one lower-case in ASCII, so
 * that the byte's class both checks it and lower-cases it. */
constexpr unsigned char TCHAR = 1;
constexpr unsigned char VALUE = 2;
constexpr unsigned char UPPER = 0x20;
static_assert(((TCHAR | VALUE) & UPPER) == 0 && ('A' | UPPER) == 'a');

constexpr std::array<unsigned char, 256>
byte_classes()
{
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')
                     || (c >= 'A' && c <= 'Z');
        for (const char *q = "!#$%&'*+-.^_`|~"; *q != 0; ++q) {
            tchar = tchar || c == static_cast<unsigned char>(*q);
        }
        bool value = c == '\t' || (c >= 0x20 && c != 0x7f);
        bool upper = c >= 'A' && c <= 'Z';
        table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(
            (tchar ? TCHAR : 0) | (value ? VALUE : 0) | (upper ? UPPER : 0));
    }
    return table;
}

constexpr std::array<unsigned char, 256> CLASSES = byte_classes();

bool
is_value_char(unsigned char c)
{
    return (CLASSES[c] & VALUE) != 0;
}

/* The end of a field value's run of value bytes from p (before `last`).
 * Values are most of a head's bytes (a User-Agent, a Cookie), so sixteen
 * or eight go at a time while none of them is a control byte (below 0x20,
 * HTAB included, or DEL): the vector and word tests below flag any such
 * byte and leave the rest to the byte loop, which is the rule itself. */
const char *
value_end(const char *p, const char *last)
{
#if defined(__SSE2__)
    /* Sixteen at a time where SSE2 is there (every x86-64): the bytes at
     * most 0x1f, by an unsigned minimum, and DEL; the first such byte ends
     * the run as the byte loop judges it. */
    const __m128i ctl_top = _mm_set1_epi8(0x1f);
    const __m128i del_byte = _mm_set1_epi8(0x7f);
    while (last - p >= 16) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl_top), v);
        const int stop =
            _mm_movemask_epi8(_mm_or_si128(ctl, _mm_cmpeq_epi8(v, del_byte)));
        if (stop != 0) {
            p += __builtin_ctz(static_cast<unsigned>(stop));
            break;
        }
        p += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (last - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
        const std::uint64_t del =
            ((word ^ (ones * 0x7f)) - ones) & ~(word ^ (ones * 0x7f)) & highs;
        if ((below_space | del) != 0) {
            break;
        }
        p += 8;
    }
    while (p < last && is_value_char(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

/* The end of a field name's run of tchar from p (before `last`), each byte
 * lower-cased into `lname` at its place in the name, wrapping around past
 * FIELD_NAME_MAX.  Most names are letters, digits and dashes: sixteen such
 * bytes go at a time where SSE2 is there, and the first other byte (the
 * colon, most often) is left to the byte loop, which is the rule itself. */
const char *
name_end(const char *p, const char *last, char *lname)
{
    const char *name = p;
#if defined(__SSE2__)
    static_assert(FIELD_NAME_MAX % 16 == 0, "whole vectors wrap around");
    /* Signed compares: bytes from 0x80 on are below every range here. */
    const auto within = [](__m128i v, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(lo - 1)),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(hi + 1)));
    };
    while (last - p >= 16) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i low = _mm_or_si128(
            v, _mm_and_si128(within(v, 'A', 'Z'), _mm_set1_epi8(0x20)));
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(
                lname
                + (static_cast<std::size_t>(p - name) & (FIELD_NAME_MAX - 1))),
            low);
        const __m128i plain = _mm_or_si128(
            _mm_or_si128(within(low, 'a', 'z'), within(low, '0', '9')),
            _mm_cmpeq_epi8(low, _mm_set1_epi8('-')));
        const unsigned run = static_cast<unsigned>(_mm_movemask_epi8(plain));
        if (run != 0xffff) {
            p += __builtin_ctz(~run);
            break;
        }
        p += 16;
    }
#endif
    while (p < last) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const unsigned char cls = CLASSES[c];
        if ((cls & TCHAR) == 0) {
            break;
        }
        lname[static_cast<std::size_t>(p - name) & (FIELD_NAME_MAX - 1)] =
            static_cast<char>(c | (cls & UPPER));
        ++p;
    }
    return p;
}

unsigned char
lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool
ieq(const char *a, std::size_t n, const char *lit)
{
    if (std::strlen(lit) != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (lower(static_cast<unsigned char>(a[i]))
            != static_cast<unsigned char>(lit[i])) {
            return false;
        }
    }
    return true;
}

/* The home slot of a name of n bytes (1 to FIELD_NAME_MAX): its length
 * and its first and last bytes, spread over the table by a multiplication
 * by 2^32 over the golden ratio, whose top bits depend on every bit of the
 * input (Fibonacci hashing).  Three bytes are enough: of all the names the
 * server gives it (Origin and the forwarding fields too) two share a home
 * slot, and of some twenty names that browsers commonly send all but two
 * find theirs free. */
std::size_t
name_home(const char *name, std::size_t n)
{
    const std::uint32_t h =
        static_cast<std::uint32_t>(n) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 8
        | static_cast<unsigned char>(name[n - 1]);
    return (h * 0x9E3779B1u) >> (32 - NAME_SLOT_BITS);
}

/* The slot of a known name of n bytes (1 to FIELD_NAME_MAX), or null at
 * the first free slot, which there always is (see enter_name). */
const NameSlot *
find_name(const HeadScanner *self, const char *name, std::size_t n)
{
    for (std::size_t i = name_home(name, n);; i = (i + 1) & (NAME_SLOTS - 1)) {
        const NameSlot &slot = self->names[i];
        if (slot.len == 0) {
            return nullptr;
        }
        if (slot.len == n && std::memcmp(slot.name, name, n) == 0) {
            return &slot;
        }
    }
}

/* Enters a name in its role unless it is already known, in an earlier one
 * (or earlier in the same tuple), which stands.  The table never fills:
 * NAME_SLOTS is at least twice the names there can be. */
void
enter_name(HeadScanner *self, const char *name, std::size_t n, Role role,
           std::size_t index)
{
    if (n == 0) {
        return; /* no field's name is empty: never looked for */
    }
    std::size_t i = name_home(name, n);
    while (self->names[i].len != 0) {
        if (self->names[i].len == n
            && std::memcmp(self->names[i].name, name, n) == 0) {
            return;
        }
        i = (i + 1) & (NAME_SLOTS - 1);
    }
    self->names[i] = NameSlot{name, static_cast<std::uint8_t>(n), role,
                              static_cast<std::uint8_t>(index)};
}

void
enter_tuple(HeadScanner *self, PyObject *tuple, Role role)
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        enter_name(self, PyBytes_AS_STRING(item),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(item)), role,
                   static_cast<std::size_t>(i));
    }
}

/* A field value without its leading and trailing whitespace. */
struct Span {
    const char *p = nullptr;
    std::size_t n = 0;
};

Span
trimmed(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) {
        --end;
    }
    return Span{p, static_cast<std::size_t>(end - p)};
}

bool
tuple_of_bytes(PyObject *obj, const char *what)
{
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) > FIELDS_MAX) {
        PyErr_Format(PyExc_TypeError, "%s must be a tuple of at most %d bytes",
                     what, FIELDS_MAX);
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
        PyObject *item = PyTuple_GET_ITEM(obj, i);
        if (!PyBytes_Check(item)
            || static_cast<std::size_t>(PyBytes_GET_SIZE(item))
                   > FIELD_NAME_MAX) {
            PyErr_Format(PyExc_TypeError,
                         "%s must hold lower-case names as bytes", what);
            return false;
        }
    }
    return true;
}

int
HeadScanner_init(HeadScanner *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {
        "keys", "bails", "logs", "max_url", "max_headers", "max_header_bytes",
        nullptr};
    PyObject *keys = nullptr;
    PyObject *bails = nullptr;
    PyObject *logs = nullptr;
    Py_ssize_t max_url = 0;
    Py_ssize_t max_headers = 0;
    Py_ssize_t max_header_bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwds, "OOOnnn", const_cast<char **>(kwlist), &keys, &bails,
            &logs, &max_url, &max_headers, &max_header_bytes)) {
        return -1;
    }
    if (!tuple_of_bytes(keys, "keys") || !tuple_of_bytes(bails, "bails")
        || !tuple_of_bytes(logs, "logs")) {
        return -1;
    }
    if (PyTuple_GET_SIZE(keys) > 26) {
        PyErr_SetString(PyExc_ValueError, "at most 26 key fields");
        return -1;
    }
    Py_INCREF(keys);
    Py_INCREF(bails);
    Py_INCREF(logs);
    Py_XSETREF(self->keys, keys);
    Py_XSETREF(self->bails, bails);
    Py_XSETREF(self->logs, logs);
    self->max_url = max_url;
    self->max_headers = max_headers;
    self->max_header_bytes = max_header_bytes;
    /* In the order of the roles (Role), so that a name's first stands. */
    std::fill(std::begin(self->names), std::end(self->names), NameSlot{});
    enter_tuple(self, keys, Role::KEY);
    enter_tuple(self, logs, Role::LOG);
    enter_tuple(self, bails, Role::BAIL);
    for (const auto &[name, role] : FRAMING) {
        enter_name(self, name.data(), name.size(), role, 0);
    }
    return 0;
}

void
HeadScanner_dealloc(HeadScanner *self)
{
    Py_XDECREF(self->keys);
    Py_XDECREF(self->bails);
    Py_XDECREF(self->logs);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

/* The scan proper.  Returns a new (key, logged) tuple, or a new reference
 * to None where the read is not one simple request head, or nullptr with
 * an exception set (memory only). */
PyObject *
scan(HeadScanner *self, const char *data, std::size_t len)
{
    const char *end = data + len;
    /* One head and nothing after it: the read ends with the empty line,
     * and that is the first empty line in it. */
    if (len < 18 || std::memcmp(end - 4, "\r\n\r\n", 4) != 0) {
        Py_RETURN_NONE;
    }
    const char *p = data;
    std::size_t mlen;
    if (std::memcmp(p, "GET ", 4) == 0) {
        mlen = 3;
    }
    else if (std::memcmp(p, "HEAD ", 5) == 0) {
        mlen = 4;
    }
    else {
        Py_RETURN_NONE;
    }
    p += mlen + 1;
    const char *target = p;
    if (*p != '/') {
        Py_RETURN_NONE;
    }
    while (p<end &&static_cast<unsigned char>(*p)> 0x20
           && static_cast<unsigned char>(*p) < 0x7f) {
        ++p;
    }
    std::size_t tlen = static_cast<std::size_t>(p - target);
    if (static_cast<Py_ssize_t>(tlen) > self->max_url || end - p < 12
        || *p != ' ') {
        Py_RETURN_NONE;
    }
    ++p;
    char version;
    if (std::memcmp(p, "HTTP/1.1\r\n", 10) == 0) {
        version = '1';
    }
    else if (std::memcmp(p, "HTTP/1.0\r\n", 10) == 0) {
        version = '0';
    }
    else {
        Py_RETURN_NONE;
    }
    p += 10;

    const Py_ssize_t nkeys = PyTuple_GET_SIZE(self->keys);
    const Py_ssize_t nlogs = PyTuple_GET_SIZE(self->logs);
    Span key_values[26];
    Span log_values[FIELDS_MAX];
    bool have_host = false, have_length = false, have_connection = false;
    bool keep_alive = version == '1';
    Py_ssize_t nheaders = 0;
    Py_ssize_t head_bytes = static_cast<Py_ssize_t>(tlen);
    std::size_t key_len = mlen + 1 + tlen + 2;

    const char *last = end - 2; /* the final CRLF */
    while (p < last) {
        /* The name lower-cased as it is checked.  A name beyond
         * FIELD_NAME_MAX wraps around in lname and is never looked up, so
         * what it leaves there matters to nothing. */
        char lname[FIELD_NAME_MAX];
        const char *name = p;
        p = name_end(p, last, lname);
        std::size_t nlen = static_cast<std::size_t>(p - name);
        if (nlen == 0 || p >= last || *p != ':') {
            Py_RETURN_NONE; /* obs-fold, space before the colon, no colon */
        }
        ++p;
        const char *value = p;
        p = value_end(p, last);
        if (p >= last || p[0] != '\r' || p[1] != '\n') {
            Py_RETURN_NONE; /* a bare CR or LF, a control character */
        }
        Span v = trimmed(value, p);
        const std::size_t raw_value = static_cast<std::size_t>(p - value);
        p += 2;
        ++nheaders;
        head_bytes += static_cast<Py_ssize_t>(nlen + raw_value + 4);
        if (nheaders > self->max_headers
            || head_bytes > self->max_header_bytes) {
            Py_RETURN_NONE;
        }
        if (nlen > FIELD_NAME_MAX) {
            continue;
        }
        const NameSlot *known = find_name(self, lname, nlen);
        if (known == nullptr) {
            continue;
        }
        switch (known->role) {
        case Role::KEY:
            if (key_values[known->index].p != nullptr) {
                Py_RETURN_NONE; /* a repeated list field: joined by the parser
                                 */
            }
            key_values[known->index] = v; /* v.p is never null: present */
            key_len += 2 + v.n;
            break;
        case Role::LOG:
            if (log_values[known->index].p != nullptr) {
                Py_RETURN_NONE;
            }
            log_values[known->index] = v;
            break;
        case Role::BAIL: Py_RETURN_NONE;
        case Role::HOST:
            if (have_host) {
                Py_RETURN_NONE;
            }
            have_host = true;
            break;
        case Role::LENGTH:
            if (have_length || v.n != 1 || v.p[0] != '0') {
                Py_RETURN_NONE;
            }
            have_length = true;
            break;
        case Role::CONNECTION:
            if (have_connection || !ieq(v.p, v.n, "keep-alive")) {
                Py_RETURN_NONE; /* close, upgrade, or a list: the parser's */
            }
            have_connection = true;
            keep_alive = true;
            break;
        }
    }
    if (p != last || !keep_alive || (version == '1' && !have_host)) {
        Py_RETURN_NONE;
    }

    Ref key;
    key.obj = PyUnicode_New(static_cast<Py_ssize_t>(key_len), 0xff);
    if (key.obj == nullptr) {
        return nullptr;
    }
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(key.obj);
    std::memcpy(out, data, mlen + 1 + tlen);
    out += mlen + 1 + tlen;
    *out++ = ' ';
    *out++ = static_cast<Py_UCS1>(version);
    for (Py_ssize_t i = 0; i < nkeys; ++i) {
        if (key_values[i].p == nullptr) {
            continue;
        }
        *out++ = '\n';
        *out++ = static_cast<Py_UCS1>('a' + i);
        std::memcpy(out, key_values[i].p, key_values[i].n);
        out += key_values[i].n;
    }
    /* The key was sized for every key field present: none is unwritten. */
    if (out != PyUnicode_1BYTE_DATA(key.obj) + key_len) {
        PyErr_SetString(PyExc_SystemError,
                        "head scanner: key length mismatch");
        return nullptr;
    }

    Ref logged;
    if (nlogs) {
        logged.obj = PyDict_New();
        if (logged.obj == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nlogs; ++i) {
            if (log_values[i].p == nullptr) {
                continue;
            }
            Ref value;
            value.obj = PyBytes_FromStringAndSize(
                log_values[i].p, static_cast<Py_ssize_t>(log_values[i].n));
            if (value.obj == nullptr
                || PyDict_SetItem(logged.obj, PyTuple_GET_ITEM(self->logs, i),
                                  value.obj)
                       < 0) {
                return nullptr;
            }
        }
    }
    else {
        logged.obj = Py_NewRef(Py_None);
    }
    PyObject *result = PyTuple_New(2);
    if (result == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, key.release());
    PyTuple_SET_ITEM(result, 1, logged.release());
    return result;
}

PyObject *
HeadScanner_scan(HeadScanner *self, PyObject *arg)
{
    if (!PyBytes_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "scan() takes bytes");
        return nullptr;
    }
    if (self->keys == nullptr) {
        PyErr_SetString(PyExc_ValueError, "HeadScanner not initialised");
        return nullptr;
    }
    return scan(self, PyBytes_AS_STRING(arg),
                static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
}

PyMethodDef HeadScanner_methods[] = {
    {"scan", (PyCFunction)HeadScanner_scan, METH_O,
     "scan(data) -> (key, logged) | None\n\n"
     "The key of a read that is exactly one simple GET or HEAD head, and the\n"
     "logged fields found in it; None for anything else."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *
scan_head(PyObject *scanner, const char *data, std::size_t len)
{
    if (!PyObject_TypeCheck(scanner, &HeadScannerType)) {
        PyErr_SetString(PyExc_TypeError, "a HeadScanner is needed");
        return nullptr;
    }
    auto *self = reinterpret_cast<HeadScanner *>(scanner);
    if (self->keys == nullptr) {
        PyErr_SetString(PyExc_ValueError, "HeadScanner not initialised");
        return nullptr;
    }
    return scan(self, data, len);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject HeadScannerType = {
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorva._serve.HeadScanner",
    // clang-format on
    .tp_basicsize = sizeof(HeadScanner),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)HeadScanner_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "HeadScanner(keys, bails, logs, max_url, max_headers, "
              "max_header_bytes)",
    .tp_methods = HeadScanner_methods,
    .tp_init = (initproc)HeadScanner_init,
    .tp_new = PyType_GenericNew,
};
#pragma GCC diagnostic pop
