/* HTTP response helpers: the content type of a path, the entity tag of a
 * file, a one-shot gzip member of a body and a kernel-side file transfer.
 *
 * The four functions keep no state and never give up the interpreter lock:
 * while fast_gzip compresses or sendfile waits for its output, no other
 * Python thread runs.  Whatever a call borrows from the interpreter (the
 * input buffer of fast_gzip) or from zlib (its stream) is given back before
 * the call returns, on every path.
 */
#include "fileops.h"
#include "compat.h"
#include "owner.h"

#define ZLIB_CONST
#include <zlib.h>

#include <sys/sendfile.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

/* The argument formats "l" and the tag format "%ld" carry 64-bit values,
 * and sendfile's offset must be the 64-bit file offset. */
static_assert(sizeof(long) == 8, "long must be 64 bits wide");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide");
static_assert(sizeof(uInt) == 4, "zlib counts must be 32 bits wide");

namespace {

/* ------------------------------------------------------------------ */
/* Content types                                                       */
/* ------------------------------------------------------------------ */

struct ExtType {
    const char *ext;
    const char *type;
};

constexpr const char OCTET_STREAM[] = "application/octet-stream";

/* One group per first letter, each closed by an empty row. */
// clang-format off
constexpr ExtType TYPES_A[] = {
    {"avif", "image/avif"}, {nullptr, nullptr}};
constexpr ExtType TYPES_C[] = {
    {"css", "text/css"}, {"csv", "text/csv"}, {nullptr, nullptr}};
constexpr ExtType TYPES_G[] = {
    {"gif", "image/gif"}, {"gz", "application/gzip"}, {nullptr, nullptr}};
constexpr ExtType TYPES_H[] = {
    {"html", "text/html"}, {"htm", "text/html"}, {nullptr, nullptr}};
constexpr ExtType TYPES_J[] = {
    {"js", "application/javascript"}, {"json", "application/json"},
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {nullptr, nullptr}};
constexpr ExtType TYPES_M[] = {
    {"mp4", "video/mp4"}, {"map", "application/json"}, {nullptr, nullptr}};
constexpr ExtType TYPES_P[] = {
    {"png", "image/png"}, {"pdf", "application/pdf"}, {nullptr, nullptr}};
constexpr ExtType TYPES_S[] = {
    {"svg", "image/svg+xml"}, {nullptr, nullptr}};
constexpr ExtType TYPES_T[] = {
    {"txt", "text/plain"}, {"ts", "video/mp2t"}, {nullptr, nullptr}};
constexpr ExtType TYPES_W[] = {
    {"wasm", "application/wasm"}, {"webm", "video/webm"},
    {"webp", "image/webp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
    {nullptr, nullptr}};
constexpr ExtType TYPES_X[] = {
    {"xml", "application/xml"}, {nullptr, nullptr}};
constexpr ExtType TYPES_Z[] = {
    {"zip", "application/zip"}, {nullptr, nullptr}};
// clang-format on

/* The text after the last '.' of the whole path decides; directory names
 * are not skipped and nothing (a query string, say) is stripped.  The first
 * byte picks the group, so an extension that starts with anything but a
 * lower-case letter costs no comparison at all. */
const char *
type_of_path(const char *path)
{
    const char *dot = strrchr(path, '.');
    const char *ext = dot == nullptr ? "" : dot + 1;
    const ExtType *group = nullptr;
    switch (ext[0]) {
    case 'a': group = TYPES_A; break;
    case 'c': group = TYPES_C; break;
    case 'g': group = TYPES_G; break;
    case 'h': group = TYPES_H; break;
    case 'j': group = TYPES_J; break;
    case 'm': group = TYPES_M; break;
    case 'p': group = TYPES_P; break;
    case 's': group = TYPES_S; break;
    case 't': group = TYPES_T; break;
    case 'w': group = TYPES_W; break;
    case 'x': group = TYPES_X; break;
    case 'z': group = TYPES_Z; break;
    default: break;
    }
    for (; group != nullptr && group->ext != nullptr; group++) {
        if (strcmp(ext, group->ext) == 0)
            return group->type;
    }
    return OCTET_STREAM;
}

/* ------------------------------------------------------------------ */
/* Entity tags                                                         */
/* ------------------------------------------------------------------ */

/* 2^63 as an exact double.  Every double in [-2^63, 2^63) truncates to a
 * signed 64-bit integer; the conversion of anything else is undefined, so
 * the range is checked on the double first.  The errors are those of
 * int(float) for the same values. */
constexpr double TWO_POW_63 = 9223372036854775808.0;

bool
etag_seconds(double mtime, long *seconds)
{
    if (std::isnan(mtime)) {
        PyErr_SetString(PyExc_ValueError,
                        "cannot convert float NaN to integer");
        return false;
    }
    if (std::isinf(mtime)) {
        PyErr_SetString(PyExc_OverflowError,
                        "cannot convert float infinity to integer");
        return false;
    }
    if (mtime < -TWO_POW_63 || mtime >= TWO_POW_63) {
        PyErr_SetString(PyExc_OverflowError,
                        "mtime does not fit in a signed 64-bit integer");
        return false;
    }
    *seconds = (long)mtime;
    return true;
}

/* "-9223372036854775808--9223372036854775808" in quotes is the longest
 * tag: 43 characters and the NUL. */
constexpr size_t ETAG_BUF_SIZE = 64;

/* ------------------------------------------------------------------ */
/* Gzip                                                                */
/* ------------------------------------------------------------------ */

/* The output area: the input, one byte per KiB and 64 bytes.  With zlib's
 * reference implementation and these stream parameters (window bits 15
 * with the gzip wrapper, memory level 8) that is more than deflateBound()
 * for every length, and zlib guarantees that one deflate(Z_FINISH) over the
 * whole input into that much space completes the stream.  Anything else
 * deflate returns is reported, never retried. */
constexpr uint64_t
gzip_capacity(uint64_t len)
{
    return len + (len >> 10) + 64;
}

/* zlib counts the input and the free output space in 32-bit unsigned
 * ints; the longest input whose output area still fits one. */
constexpr Py_ssize_t GZIP_MAX_INPUT = 4290777020;
static_assert(gzip_capacity(GZIP_MAX_INPUT) == UINT32_MAX);
static_assert(gzip_capacity(GZIP_MAX_INPUT + 1) > UINT32_MAX);

/* The resources of one call, each given back once by its guard.  A call
 * declares the buffer view first, then the stream, then the output area,
 * so they go in the opposite order: output area, stream, buffer view.  Only
 * the last can run host code (the exporter's release hook), and every error
 * is raised after it, once the call holds nothing. */

/* A no-op until the parser has filled the view. */
inline void
release_view(Py_buffer &view)
{
    PyBuffer_Release(&view);
}

using BufferView = Owner<Py_buffer, release_view>;
using MemBlock = Owner<Bytef *, PyMem_Free>;

class DeflateStream {
  public:
    DeflateStream() = default;
    ~DeflateStream()
    {
        if (started_)
            deflateEnd(&s_);
    }
    DeflateStream(const DeflateStream &) = delete;
    DeflateStream &operator=(const DeflateStream &) = delete;

    /* A gzip member (window bits 15 + 16) at the given level; zlib checks
     * the level. */
    int start(int level)
    {
        int r = deflateInit2(&s_, level, Z_DEFLATED, 15 + 16, 8,
                             Z_DEFAULT_STRATEGY);
        started_ = (r == Z_OK);
        return r;
    }

    /* The one deflate call: the whole input, the whole output area. */
    int finish(const Bytef *in, size_t len, Bytef *out, uint64_t cap)
    {
        s_.next_in = in;
        s_.avail_in = (uInt)len;
        s_.next_out = out;
        s_.avail_out = (uInt)cap;
        return deflate(&s_, Z_FINISH);
    }

    uLong total_out() const { return s_.total_out; }

  private:
    /* zalloc, zfree and opaque empty: zlib uses its own allocator. */
    z_stream s_ = {};
    bool started_ = false;
};

/* Why gzip_member made no member, for py_gzip to raise once the buffer
 * view is given back too. */
struct GzipFailure {
    bool no_memory = false;     /* the output area could not be allocated */
    const char *call = nullptr; /* or "deflateInit2" or "deflate" failed */
    int code = Z_OK;            /* with this result */
};

/* One gzip member of the len bytes at data, as bytes, through a stream and
 * an output area of its own that are given back before it returns.  On
 * failure returns null: with the host's error set when the bytes could not
 * be built, otherwise with the cause in *failed. */
PyObject *
gzip_member(const Bytef *data, size_t len, int level, GzipFailure *failed)
{
    uint64_t cap = gzip_capacity(len);
    DeflateStream stream;
    MemBlock out;
    int r = stream.start(level);
    if (r != Z_OK) {
        failed->call = "deflateInit2";
        failed->code = r;
        return nullptr;
    }
    out.hold((Bytef *)PyMem_Malloc((size_t)cap));
    if (out.get() == nullptr) {
        failed->no_memory = true;
        return nullptr;
    }
    r = stream.finish(data, len, out.get(), cap);
    if (r != Z_STREAM_END) {
        failed->call = "deflate";
        failed->code = r;
        return nullptr;
    }
    return PyBytes_FromStringAndSize((const char *)out.get(),
                                     (Py_ssize_t)stream.total_out());
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Module functions                                                    */
/* ------------------------------------------------------------------ */

PyObject *
py_guess_type(PyObject *Py_UNUSED(self), PyObject *args)
{
    const char *path;
    if (!PyArg_ParseTuple(args, "s", &path))
        return nullptr;
    return PyUnicode_FromString(type_of_path(path));
}

PyObject *
py_etag(PyObject *Py_UNUSED(self), PyObject *args)
{
    double mtime;
    long size;
    long seconds;
    if (!PyArg_ParseTuple(args, "dl", &mtime, &size)
        || !etag_seconds(mtime, &seconds)) {
        return nullptr;
    }
    char buf[ETAG_BUF_SIZE];
    snprintf(buf, sizeof(buf), "\"%ld-%ld\"", seconds, size);
    return PyUnicode_FromString(buf);
}

/* Owns the input's buffer view, so the worker sees plain bytes.  The view
 * pins the exporter for the whole call (a bytearray cannot be resized while
 * it is being read) and is released before any error is raised: every
 * failure is raised below the view's scope. */
PyObject *
py_gzip(PyObject *Py_UNUSED(self), PyObject *args, PyObject *kw)
{
    static const char *const kwlist[] = {"data", "level", nullptr};
    int level = 6;
    Py_ssize_t len;
    GzipFailure failed;
    PyObject *member = nullptr;
    {
        BufferView data;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "y*|i", kwlist_arg(kwlist),
                                         &data.get(), &level)) {
            return nullptr;
        }
        len = data.get().len;
        if (len <= GZIP_MAX_INPUT) {
            member = gzip_member((const Bytef *)data.get().buf, (size_t)len,
                                 level, &failed);
        }
    }
    if (len > GZIP_MAX_INPUT) {
        return PyErr_Format(PyExc_OverflowError,
                            "fast_gzip input of %zd bytes is longer than %zd "
                            "bytes",
                            len, GZIP_MAX_INPUT);
    }
    if (failed.no_memory)
        return PyErr_NoMemory();
    if (failed.call != nullptr) {
        return PyErr_Format(PyExc_RuntimeError, "%s: %d", failed.call,
                            failed.code);
    }
    return member;
}

/* One sendfile from byte 0 of in_fd.  The offset is passed by address, so
 * the kernel neither uses nor moves in_fd's own position, and a short
 * transfer cannot be resumed here: the next call starts at 0 again.
 * count goes to the kernel unchanged; a negative one arrives as a huge
 * count and is refused with EINVAL.  EINVAL and ENOSYS mean that this pair
 * of descriptors (or this system) cannot do the transfer at all, so the
 * caller gets None and can fall back to read and write. */
PyObject *
py_sendfile(PyObject *Py_UNUSED(self), PyObject *args)
{
    int out_fd;
    int in_fd;
    long count;
    if (!PyArg_ParseTuple(args, "iil", &out_fd, &in_fd, &count))
        return nullptr;

    off_t offset = 0;
    ssize_t sent = sendfile(out_fd, in_fd, &offset, (size_t)count);
    if (sent >= 0)
        return PyLong_FromLong((long)sent);
    if (errno == EINVAL || errno == ENOSYS)
        Py_RETURN_NONE;
    return PyErr_SetFromErrno(PyExc_OSError);
}
