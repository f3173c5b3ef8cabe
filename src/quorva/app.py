"""The file side of the server: from a request target to a response.

`App` maps a request (method, target, a few headers) to a `Response` whose
head is ready bytes and whose body is either bytes in memory or a span of an
open file for the kernel to send.  Everything it learns about a path is kept
for a second in a `CCache`, so that a busy file costs no system call at all
while an edit on disk shows up within a second.
"""

from __future__ import annotations

import email.utils
import errno
import html
import os
import re
import stat
import time
from collections.abc import Mapping
from urllib.parse import quote, unquote_to_bytes

from quorva._fastops import CCache, etag, fast_gzip, guess_type

__all__ = ["SERVER_NAME", "App", "Response"]

SERVER_NAME = "quorva"

# Files up to this size are answered from memory: below it a copy into the
# socket costs less than opening the file and a kernel transfer, and the
# metadata cache (1024 entries) then holds at most 64 MiB of bodies.
MEMORY_MAX = 64 * 1024

# Below about one TCP segment a gzip body saves no packet: the 18 bytes of
# gzip framing and the two extra headers eat what little deflate gains, and
# the compression costs more than the bytes it saves.
GZIP_MIN = 1024

# "fast_gzip" runs in one piece on the event loop; 1 MiB of text takes some
# 10 ms at level 6, a stall paid once per file version.  Larger files are
# sent as they are unless a precompressed ".gz" sibling sits next to them.
GZIP_MAX = 1024 * 1024

_OPEN_FILE = os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY
_OPEN_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

# Extensions that the native table does not know.
_EXTRA_TYPES = {
    "mjs": "text/javascript",
    "cjs": "text/javascript",
    "ico": "image/x-icon",
    "bmp": "image/bmp",
    "apng": "image/apng",
    "tif": "image/tiff",
    "tiff": "image/tiff",
    "md": "text/markdown",
    "markdown": "text/markdown",
    "yaml": "application/yaml",
    "yml": "application/yaml",
    "toml": "application/toml",
    "ics": "text/calendar",
    "xhtml": "application/xhtml+xml",
    "rss": "application/rss+xml",
    "atom": "application/atom+xml",
    "jsonld": "application/ld+json",
    "webmanifest": "application/manifest+json",
    "otf": "font/otf",
    "ttf": "font/ttf",
    "eot": "application/vnd.ms-fontobject",
    "mp3": "audio/mpeg",
    "wav": "audio/wav",
    "ogg": "audio/ogg",
    "oga": "audio/ogg",
    "ogv": "video/ogg",
    "opus": "audio/opus",
    "flac": "audio/flac",
    "m4a": "audio/mp4",
    "aac": "audio/aac",
    "mov": "video/quicktime",
    "tar": "application/x-tar",
    "bz2": "application/x-bzip2",
    "xz": "application/x-xz",
    "7z": "application/x-7z-compressed",
    "wgsl": "text/wgsl",
}

# Types that carry text and get "; charset=utf-8".
_TEXT_TYPES = frozenset(
    {
        "application/javascript",
        "application/xml",
        "application/xhtml+xml",
        "application/rss+xml",
        "application/atom+xml",
    }
)

# Types worth compressing (besides text/*): structured text and formats
# without compression of their own.
_COMPRESSIBLE = frozenset(
    {
        "application/javascript",
        "application/json",
        "application/xml",
        "application/wasm",
        "image/svg+xml",
        "image/x-icon",
        "image/bmp",
        "application/xhtml+xml",
        "application/rss+xml",
        "application/atom+xml",
        "application/ld+json",
        "application/manifest+json",
        "application/yaml",
        "application/toml",
        "font/otf",
        "font/ttf",
        "application/vnd.ms-fontobject",
    }
)

_REASONS = {
    200: "OK",
    206: "Partial Content",
    301: "Moved Permanently",
    304: "Not Modified",
    400: "Bad Request",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    406: "Not Acceptable",
    408: "Request Timeout",
    414: "URI Too Long",
    416: "Range Not Satisfiable",
    431: "Request Header Fields Too Large",
    500: "Internal Server Error",
    501: "Not Implemented",
    503: "Service Unavailable",
    505: "HTTP Version Not Supported",
}

_BAD_PERCENT = re.compile(rb"%(?![0-9A-Fa-f]{2})")
_BAD_CHARS = re.compile(r"[\x00-\x1f\x7f\\]")
_DRIVE = re.compile(r"[A-Za-z]:")
_ETAG_ITEM = re.compile(rb'(?:W/)?("[\x21\x23-\x7e\x80-\xff]*")')
_RANGE = re.compile(rb"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", re.IGNORECASE)


def content_type(name: str) -> str:
    """The Content-Type value for a file name, with a charset for text."""
    ctype = guess_type(name)
    if ctype == "application/octet-stream":
        lower = name.lower()
        ctype = guess_type(lower)
        if ctype == "application/octet-stream":
            ctype = _EXTRA_TYPES.get(lower.rpartition(".")[2], ctype)
    if ctype.startswith("text/") or ctype in _TEXT_TYPES:
        ctype += "; charset=utf-8"
    return ctype


def _compressible(ctype: str) -> bool:
    return ctype.startswith("text/") or ctype.partition(";")[0] in _COMPRESSIBLE


def _http_date(ts: float) -> str:
    return email.utils.formatdate(ts, usegmt=True)


def _parse_http_date(value: bytes) -> int | None:
    try:
        parsed = email.utils.parsedate_to_datetime(value.decode("latin-1"))
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    if parsed.tzinfo is None:
        return None
    return int(parsed.timestamp())


# ---------------------------------------------------------------- clock


class Clock:
    """Per-second texts: the Date header and the access log's time stamp."""

    __slots__ = ("_second", "date", "log_time", "status_lines")

    def __init__(self) -> None:
        self._second = -1
        self.tick()

    def tick(self) -> None:
        now = time.time()
        second = int(now)
        if second == self._second:
            return
        self._second = second
        date = _http_date(second).encode()
        self.date = date
        self.log_time = time.strftime("[%d/%b/%Y:%H:%M:%S +0000]", time.gmtime(second))
        self.status_lines = {
            code: b"HTTP/1.1 %d %s\r\nDate: %s\r\n" % (code, reason.encode(), date)
            for code, reason in _REASONS.items()
        }


# ---------------------------------------------------------------- records


class Response:
    """One answer: the head (all but the status line, Date and Connection)
    and a body, in memory (`body`) or as `count` bytes of the open file `fd`
    from `offset` (`fd` is then owned by whoever sends the response)."""

    __slots__ = ("body", "count", "fd", "head", "offset", "status")

    def __init__(
        self,
        status: int,
        head: bytes,
        body: bytes = b"",
        fd: int = -1,
        offset: int = 0,
        count: int = 0,
    ) -> None:
        self.status = status
        self.head = head
        self.body = body
        self.fd = fd
        self.offset = offset
        self.count = count

    @property
    def length(self) -> int:
        """Body bytes that go out after the head."""
        return self.count if self.fd >= 0 else len(self.body)


class _Variant:
    """One representation of a file: identity or gzip."""

    __slots__ = ("body", "etag", "head200", "head304", "ino", "real", "size")

    def __init__(
        self,
        etag: str,
        size: int,
        head200: bytes,
        head304: bytes,
        body: bytes | None,
        real: str,
        ino: int,
    ) -> None:
        self.etag = etag  # with its quotes
        self.size = size
        self.head200 = head200
        self.head304 = head304
        self.body = body  # None: too large, sent from `real`
        self.real = real
        self.ino = ino


class _File:
    __slots__ = (
        "common",
        "ctype",
        "gzip",
        "ident",
        "last_modified",
        "mtime_ns",
        "mtime_s",
        "sibling",
        "vary",
    )

    ident: _Variant
    sibling: _Variant | None

    def __init__(self) -> None:
        self.gzip: _Variant | bool | None = None  # None: not made yet


class _Redirect:
    __slots__ = ("location",)

    def __init__(self, location: bytes) -> None:
        self.location = location


class _Page:
    __slots__ = ("body",)

    def __init__(self, body: bytes) -> None:
        self.body = body


class _Refused(Exception):
    def __init__(self, status: int) -> None:
        self.status = status


def _os_status(exc: OSError) -> int:
    """A missing or unreachable name is 404; a lack of resources is not the
    client's fault and is worth a retry."""
    if isinstance(exc, PermissionError):
        return 403
    if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOMEM):
        return 503
    return 404


# ---------------------------------------------------------------- the app


class App:
    """Serves the files below `root`.

    `listing`: answer a directory without index.html with an HTML listing.
    `hidden`: serve names that begin with a dot (.git, .env, ...).
    `max_age`: the Cache-Control max-age in seconds.
    `gzip`: compress text on the fly and use ``.gz`` siblings.
    `gzip_level`: the level given to "fast_gzip".
    `meta_ttl`: seconds for which what was learnt about a path is reused.
    """

    def __init__(
        self,
        root: str | os.PathLike[str] = ".",
        *,
        listing: bool = False,
        hidden: bool = False,
        max_age: int = 0,
        gzip: bool = True,
        gzip_level: int = 6,
        meta_ttl: float = 1.0,
    ) -> None:
        self.root = os.path.realpath(os.fspath(root), strict=True)
        if not os.path.isdir(self.root):
            raise NotADirectoryError(f"not a directory: {self.root}")
        self._root_parts = _components(self.root)
        self._root_fd = os.open(self.root, _OPEN_DIR)
        self.listing = listing
        self.hidden = hidden
        self.max_age = int(max_age)
        self.gzip = gzip
        self.gzip_level = gzip_level
        self.clock = Clock()
        self._meta = CCache(max_size=1024, ttl=meta_ttl)
        # Compressed bodies, keyed by the file's tag and nanosecond mtime and
        # its path: a file is compressed once per version, however many
        # request paths lead to it.
        self._gz = CCache(max_size=256, ttl=600.0)
        self._accept: dict[bytes, tuple[float, float]] = {}
        self._cache_control = f"Cache-Control: max-age={self.max_age}\r\n"
        self._server = b"Server: %s\r\nX-Content-Type-Options: nosniff\r\n" % SERVER_NAME.encode()
        self._errors = {code: self._error_head(code) for code in _REASONS if code >= 400}

    def close(self) -> None:
        if self._root_fd >= 0:
            os.close(self._root_fd)
            self._root_fd = -1

    # -- requests --------------------------------------------------------

    def respond(self, method: bytes, target: bytes, headers: Mapping[bytes, bytes]) -> Response:
        """Answers one request; `headers` maps lower-case names to values."""
        if method == b"GET":
            head = False
        elif method == b"HEAD":
            head = True
        else:
            return self.error(405)
        if target[:1] != b"/":
            target = _origin_form(target)
            if target is None:
                return self.error(400, head)
        path, _, query = target.partition(b"?")
        if b"#" in path:
            path = path.partition(b"#")[0]
            query = b""
        key = path.decode("latin-1")
        ent = self._meta.get(key)
        for _ in range(2):
            if ent is None:
                try:
                    ent = self._resolve(path)
                except _Refused as exc:
                    return self.error(exc.status, head)
                self._meta.set(key, ent)
            if ent.__class__ is not _File:
                break
            resp = self._file(ent, head, headers)
            if resp is not None:
                return resp
            ent = None  # replaced on disk since it was looked at
        else:
            return self.error(404, head)
        if ent.__class__ is _Redirect:
            loc = ent.location + (b"?" + query if query else b"")
            return self._short(301, b"Location: %s\r\n" % loc, head)
        return self._page(ent, head)

    def error(self, status: int, head_only: bool = False) -> Response:
        """A short plain error page; it never repeats any part of the request."""
        hd, body = self._errors[status]
        return Response(status, hd, b"" if head_only else body)

    # -- answers ---------------------------------------------------------

    def _error_head(self, code: int) -> tuple[bytes, bytes]:
        body = f"{code} {_REASONS[code]}\n".encode()
        extra = ""
        if code == 405:
            extra = "Allow: GET, HEAD\r\n"
        elif code == 503:
            extra = "Retry-After: 1\r\n"
        head = (
            f"Content-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nCache-Control: no-store\r\n{extra}"
        )
        return self._server + head.encode(), body

    def _short(self, status: int, extra: bytes, head_only: bool) -> Response:
        body = b"%d %s\n" % (status, _REASONS[status].encode())
        hd = b"%sContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n%s" % (
            self._server,
            len(body),
            extra,
        )
        return Response(status, hd, b"" if head_only else body)

    def _page(self, ent: _Page, head_only: bool) -> Response:
        hd = (
            b"%sContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\nCache-Control: no-cache\r\n"
            % (self._server, len(ent.body))
        )
        return Response(200, hd, b"" if head_only else ent.body)

    def _file(self, ent: _File, head_only: bool, headers: Mapping[bytes, bytes]) -> Response | None:
        var = ent.ident
        rng = None
        if not head_only and b"range" in headers:
            rng = self._range(ent, headers)
        if rng is None and ent.vary:
            accept = headers.get(b"accept-encoding", b"")
            choice = self._accept.get(accept)
            if choice is None:
                choice = _parse_accept_encoding(accept)
                if len(self._accept) >= 512:
                    self._accept.clear()
                self._accept[accept] = choice
            gz_q, id_q = choice
            gz = ent.gzip
            if gz_q > 0.0 and gz is None:
                gz = ent.gzip = self._make_gzip(ent)
            if gz and gz_q > 0.0 and gz_q >= id_q:
                var = gz
            elif id_q <= 0.0:
                return self.error(406, head_only)
        inm = headers.get(b"if-none-match")
        if inm is not None:
            if _etag_matches(inm, var.etag):
                return Response(304, var.head304)
        elif b"if-modified-since" in headers:
            since = _parse_http_date(headers[b"if-modified-since"])
            if since is not None and ent.mtime_s <= since <= time.time():
                return Response(304, var.head304)
        if rng is not None:
            return self._partial(ent, rng)
        if head_only:
            return Response(200, var.head200)
        if var.body is not None:
            return Response(200, var.head200, var.body)
        fd = self._open_again(var)
        if fd < 0:
            return None
        return Response(200, var.head200, fd=fd, count=var.size)

    def _partial(self, ent: _File, rng: tuple[int, int]) -> Response | None:
        var = ent.ident
        first, last = rng
        if first < 0:
            hd = b"%sContent-Range: bytes */%d\r\n" % (self._errors[416][0], var.size)
            return Response(416, hd, self._errors[416][1])
        count = last - first + 1
        hd = (
            b"%sContent-Type: %s\r\nContent-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\nETag: %s\r\n%s"
            % (self._server, ent.ctype, count, first, last, var.size, var.etag.encode(), ent.common)
        )
        if var.body is not None:
            return Response(206, hd, var.body[first : last + 1])
        fd = self._open_again(var)
        if fd < 0:
            return None
        return Response(206, hd, fd=fd, offset=first, count=count)

    def _range(self, ent: _File, headers: Mapping[bytes, bytes]) -> tuple[int, int] | None:
        """The one byte range to send, (-1, -1) for 416, None for all of it.

        A header that does not parse, or that asks for several ranges, is
        ignored and the whole file is sent: a client must accept a 200 to
        any range request, and it is the answer no client can misread.
        """
        match = _RANGE.fullmatch(headers[b"range"])
        if match is None:
            return None
        cond = headers.get(b"if-range")
        if cond is not None:
            cond = cond.strip()
            if cond[:1] == b'"':
                if cond.decode("latin-1") != ent.ident.etag:
                    return None
            elif _parse_http_date(cond) != ent.mtime_s:
                return None
        size = ent.ident.size
        a, b = match.group(1), match.group(2)
        if a:
            first = int(a)
            last = int(b) if b else size - 1
            if b and last < first:
                return None
            if first >= size:
                return (-1, -1)
            return (first, min(last, size - 1))
        if not b:
            return None
        n = int(b)
        if n == 0 or size == 0:
            return (-1, -1)
        return (max(0, size - n), size - 1)

    def _open_again(self, var: _Variant) -> int:
        """Opens a large variant's file for sending, or -1 if it is no longer
        the file that was checked (replaced, or a component swapped since)."""
        try:
            fd = os.open(var.real, _OPEN_FILE)
        except OSError:
            return -1
        try:
            st = os.fstat(fd)
        except OSError:
            st = None
        if st is None or st.st_ino != var.ino or st.st_size != var.size:
            os.close(fd)
            return -1
        return fd

    def _read_again(self, var: _Variant) -> bytes | None:
        """A large variant's bytes, or None if its file changed or failed."""
        fd = self._open_again(var)
        if fd < 0:
            return None
        try:
            return _read_fd(fd, var.size)
        except OSError:
            return None
        finally:
            os.close(fd)

    # -- gzip ------------------------------------------------------------

    def _make_gzip(self, ent: _File) -> _Variant | bool:
        if ent.sibling is not None:
            return ent.sibling
        ident = ent.ident
        if not (GZIP_MIN <= ident.size <= GZIP_MAX):
            return False
        gkey = f"{ident.etag}{ent.mtime_ns}:{ident.real}"
        body = self._gz.get(gkey)
        if body is None:
            data = ident.body
            if data is None:
                data = self._read_again(ident)
                if data is None:
                    return False
            body = fast_gzip(data, self.gzip_level)
            if len(body) >= len(data):
                body = b""
            self._gz.set(gkey, body)
        if not body:
            return False
        return self._variant(
            ent, _gzip_tag(ident.etag), len(body), body, ident.real, ident.ino, True
        )

    def _variant(
        self,
        ent: _File,
        tag: str,
        size: int,
        body: bytes | None,
        real: str,
        ino: int,
        gzipped: bool,
    ) -> _Variant:
        enc = b"Content-Encoding: gzip\r\n" if gzipped else b""
        tagline = b"ETag: %s\r\n%s" % (tag.encode(), ent.common)
        head200 = b"%sContent-Type: %s\r\nContent-Length: %d\r\n%s%s" % (
            self._server,
            ent.ctype,
            size,
            enc,
            tagline,
        )
        head304 = b"%s%s" % (self._server, tagline)
        return _Variant(tag, size, head200, head304, body, real, ino)

    # -- resolution ------------------------------------------------------

    def _resolve(self, raw: bytes) -> _File | _Redirect | _Page:
        """Turns a request path into what it names, or raises _Refused.

        The path is percent-decoded exactly once and must then be clean
        UTF-8 text: no NUL, no control character, no backslash, no ".."
        segment, no drive letter and no leading "//".  Its real path must
        lie inside the root, counted in whole components, and every
        component of it, as asked and as resolved, must be visible.
        """
        if b"%" in raw:
            if _BAD_PERCENT.search(raw):
                raise _Refused(400)
            raw = unquote_to_bytes(raw)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _Refused(400) from None
        if _BAD_CHARS.search(text) or text.startswith("//"):
            raise _Refused(400)
        parts = [p for p in text.split("/") if p and p != "."]
        if ".." in parts or (parts and _DRIVE.match(parts[0])):
            raise _Refused(400)
        if not self.hidden and any(p[0] == "." for p in parts):
            raise _Refused(404)
        asked = os.path.join(self.root, *parts)
        real, fd, st = self._open_checked(asked)
        try:
            if stat.S_ISDIR(st.st_mode):
                if parts and not text.endswith("/"):
                    loc = "/" + "/".join(quote(p, safe="!$&'()*+,;=:@~") for p in parts) + "/"
                    return _Redirect(loc.encode("ascii"))
                try:
                    ireal, ifd, ist = self._open_checked(os.path.join(real, "index.html"))
                except _Refused as exc:
                    if exc.status != 404 or not self.listing:
                        raise
                    return self._listing(fd, parts)
                os.close(fd)
                real, fd, st = ireal, ifd, ist
                asked = os.path.join(asked, "index.html")
            elif text.endswith("/"):
                raise _Refused(404)  # "file/" names no directory
            return self._describe(asked, real, fd, st)
        finally:
            os.close(fd)

    def _open_checked(self, asked: str) -> tuple[str, int, os.stat_result]:
        """Opens a directory or regular file below the root without following
        any symbolic link on the way down, so that the file opened is the one
        whose real path was checked."""
        try:
            real = os.path.realpath(asked, strict=True)
        except OSError as exc:
            raise _Refused(_os_status(exc)) from None
        parts = _components(real)
        n = len(self._root_parts)
        if parts[:n] != self._root_parts:
            raise _Refused(404)
        rel = parts[n:]
        if not self.hidden and any(p[0] == "." for p in rel):
            raise _Refused(404)
        if not rel:
            return real, os.dup(self._root_fd), os.fstat(self._root_fd)
        dirfd = self._root_fd
        try:
            for name in rel[:-1]:
                nxt = os.open(name, _OPEN_DIR, dir_fd=dirfd)
                if dirfd != self._root_fd:
                    os.close(dirfd)
                dirfd = nxt
            # Look before opening: opening a device or a FIFO can block or
            # have effects of its own.
            st = os.stat(rel[-1], dir_fd=dirfd, follow_symlinks=False)
            if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
                raise _Refused(404)
            fd = os.open(rel[-1], _OPEN_FILE, dir_fd=dirfd)
        except OSError as exc:
            raise _Refused(_os_status(exc)) from None
        finally:
            if dirfd != self._root_fd:
                os.close(dirfd)
        st = os.fstat(fd)
        if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
            os.close(fd)
            raise _Refused(404)
        # Root may read anything; a file that grants nobody the right to
        # read it is taken as not meant to be served.
        if stat.S_ISREG(st.st_mode) and not st.st_mode & 0o444:
            os.close(fd)
            raise _Refused(403)
        return real, fd, st

    def _describe(self, asked: str, real: str, fd: int, st: os.stat_result) -> _File:
        ent = _File()
        name = os.path.basename(asked)
        ctype = content_type(name)
        ent.ctype = ctype.encode()
        ent.mtime_s = int(st.st_mtime)
        ent.mtime_ns = st.st_mtime_ns
        sibling = None
        if self.gzip and not name.endswith(".gz"):
            sibling = self._find_sibling(asked, st)
        ent.vary = self.gzip and (
            sibling is not None or (_compressible(ctype) and GZIP_MIN <= st.st_size <= GZIP_MAX)
        )
        ent.last_modified = _http_date(st.st_mtime)
        ent.common = (
            "Last-Modified: %s\r\n%sAccept-Ranges: bytes\r\n%s"
            % (
                ent.last_modified,
                self._cache_control,
                "Vary: Accept-Encoding\r\n" if ent.vary else "",
            )
        ).encode()
        size = st.st_size
        body = None
        if size <= MEMORY_MAX:
            body = _read_fd(fd, size)
            size = len(body)  # a file cut short under us says so here
        ent.ident = self._variant(
            ent, etag(st.st_mtime, st.st_size), size, body, real, st.st_ino, False
        )
        ent.sibling = None if sibling is None else self._variant(ent, *sibling, True)
        return ent

    def _find_sibling(self, asked: str, st: os.stat_result):
        """A precompressed ``NAME.gz`` next to the file, held to every check
        the file itself passed, and not older than it: its tag, size, body
        (None when large), real path and inode."""
        try:
            real, fd, gst = self._open_checked(asked + ".gz")
        except _Refused:
            return None
        try:
            if not stat.S_ISREG(gst.st_mode) or gst.st_mtime_ns < st.st_mtime_ns:
                return None
            body = _read_fd(fd, gst.st_size) if gst.st_size <= MEMORY_MAX else None
        finally:
            os.close(fd)
        tag = _gzip_tag(etag(gst.st_mtime, gst.st_size))
        size = gst.st_size if body is None else len(body)
        return tag, size, body, real, gst.st_ino

    def _listing(self, fd: int, parts: list[str]) -> _Page:
        names = []
        with os.scandir(fd) as it:
            for entry in it:
                if not self.hidden and entry.name.startswith("."):
                    continue
                try:
                    if entry.is_dir():
                        names.append(entry.name + "/")
                    elif entry.is_file():
                        names.append(entry.name)
                except OSError:
                    continue
        names.sort()
        title = html.escape("/" + "".join(p + "/" for p in parts))
        items = "".join(
            f'<li><a href="{html.escape(quote(n, safe="/!$&()*+,;=:@~"))}">{html.escape(n)}</a></li>\n'
            for n in names
        )
        body = (
            f'<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
            f"<title>Index of {title}</title></head>\n<body><h1>Index of {title}</h1>\n"
            f"<ul>\n{items}</ul>\n</body></html>\n"
        )
        return _Page(body.encode())


# ---------------------------------------------------------------- helpers


def _components(path: str) -> tuple[str, ...]:
    return tuple(p for p in path.split(os.sep) if p)


def _origin_form(target: bytes) -> bytes | None:
    """The path of an absolute-form target (http://host/path), else None."""
    lower = target[:8].lower()
    if lower.startswith(b"http://"):
        rest = target[7:]
    elif lower.startswith(b"https://"):
        rest = target[8:]
    else:
        return None
    slash = rest.find(b"/")
    return b"/" if slash < 0 else rest[slash:]


def _read_fd(fd: int, size: int) -> bytes:
    chunks = []
    offset = 0
    while offset < size:
        chunk = os.pread(fd, size - offset, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
    return b"".join(chunks)


def _gzip_tag(tag: str) -> str:
    """The tag of a gzip variant: the identity tag with "-gz" inside its
    quotes."""
    return tag[:-1] + '-gz"'


def _etag_matches(header: bytes, tag: str) -> bool:
    """If-None-Match against a tag, by weak comparison."""
    if header.strip() == b"*":
        return True
    want = tag.encode()
    return any(m == want for m in _ETAG_ITEM.findall(header))


def _parse_accept_encoding(value: bytes) -> tuple[float, float]:
    """The q-values of gzip and of identity in an Accept-Encoding value."""
    gzip_q = star_q = identity_q = None
    for item in value.split(b","):
        token, _, params = item.partition(b";")
        token = token.strip().lower()
        if not token:
            continue
        q = 1.0
        for param in params.split(b";"):
            pname, _, pval = param.partition(b"=")
            if pname.strip().lower() == b"q":
                try:
                    q = min(max(float(pval.strip()), 0.0), 1.0)
                except ValueError:
                    q = 0.0
        if token == b"gzip" or token == b"x-gzip":
            gzip_q = q if gzip_q is None else max(gzip_q, q)
        elif token == b"identity":
            identity_q = q
        elif token == b"*":
            star_q = q
    if gzip_q is None:
        gzip_q = star_q if star_q is not None else 0.0
    if identity_q is None:
        # Acceptable unless excluded, but never preferred for being unlisted.
        identity_q = star_q if star_q is not None else 0.001
    return gzip_q, identity_q
