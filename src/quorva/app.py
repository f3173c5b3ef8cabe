"""The file side of the server: from a request to a `Response`.

`App` maps a request (method, target, a few headers) to a `Response`: it
asks the `Resolver` (resolve.py, the security boundary) what a path names,
describes the file once (its representations: identity, gzip made on the
fly, a precompressed ``.gz`` sibling), and picks the representation and the
answer (200, 206, 304, 416, ...) by the rules of headers.py.

Everything learnt about a path is kept for a second in a `CCache`, so that
a busy file costs no system call at all while an edit on disk shows up
within a second.  Compressed bodies are kept apart, by file version.
"""

from __future__ import annotations

import html
import os
import stat
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Final

from quorva._fastops import CCache, etag, fast_gzip
from quorva.headers import (
    UNSATISFIABLE,
    Clock,
    compressible,
    content_type,
    http_date,
    if_range_holds,
    parse_accept_encoding,
    parse_range,
    preconditions,
    reason,
)
from quorva.options import DEFAULTS
from quorva.resolve import (
    Opened,
    Refused,
    Resolver,
    listing_href,
    origin_form,
    redirect_path,
    shown,
)
from quorva.response import Field, Head, Response

__all__ = ["SERVER_NAME", "App", "Head", "Response", "file_tag"]

SERVER_NAME = "quorva"

# Files up to this size are answered from memory: below it a copy into the
# socket costs less than opening the file and a kernel transfer, and the
# metadata cache (1024 entries) then holds at most 64 MiB of bodies.
MEMORY_MAX: Final = 64 * 1024

# Below about one TCP segment a gzip body saves no packet: the 18 bytes of
# gzip framing and the two extra headers eat what little deflate gains, and
# the compression costs more than the bytes it saves.
GZIP_MIN: Final = 1024

# "fast_gzip" runs in one piece on the event loop; 1 MiB of text takes some
# 10 ms at level 6, a stall paid once per file version.  Larger files are
# sent as they are unless a precompressed ".gz" sibling sits next to them.
GZIP_MAX: Final = 1024 * 1024

# Statuses that get a short plain-text page of their own.
# Request headers that make a request conditional (RFC 9110 §13.1).
_CONDITIONALS: Final = frozenset(
    {b"if-match", b"if-none-match", b"if-modified-since", b"if-unmodified-since"}
)

# Every request header `App.respond` reads: what a front end must pass on
# (protocol.py, and the ASGI and WSGI adapters through embed.py).
REQUEST_HEADERS: Final = _CONDITIONALS | {b"range", b"if-range", b"accept-encoding"}

_ERROR_CODES: Final = (400, 403, 404, 405, 406, 408, 412, 414, 416, 431, 500, 501, 503, 505)


@dataclass(frozen=True, slots=True)
class _Variant:
    """One representation of a file: identity or gzip."""

    etag: str  # with its quotes
    size: int
    head200: Head
    head304: Head
    body: bytes | None  # None: too large, sent from `real`
    real: str
    ino: int
    mtime_ns: int


@dataclass(slots=True)
class _File:
    """What a path that names a file leads to, for `meta_ttl` seconds."""

    ident: _Variant
    sibling: _Variant | None  # a fresh ".gz" beside the file
    ctype: bytes
    mtime_s: int
    mtime_ns: int
    vary: bool  # whether Accept-Encoding chooses among representations
    common: tuple[Field, ...]  # the fields every representation shares
    gzip: _Variant | bool | None = None  # None: not made yet; False: none


@dataclass(frozen=True, slots=True)
class _Redirect:
    location: bytes


@dataclass(frozen=True, slots=True)
class _Page:
    body: bytes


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
        listing: bool = DEFAULTS["listing"],
        hidden: bool = DEFAULTS["hidden"],
        max_age: int = DEFAULTS["max_age"],
        gzip: bool = DEFAULTS["gzip"],
        gzip_level: int = 6,
        meta_ttl: float = 1.0,
    ) -> None:
        self.resolver = Resolver(root, hidden=hidden)
        self.root = self.resolver.root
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
        self._cache_control = (b"Cache-Control", b"max-age=%d" % self.max_age)
        self._server: tuple[Field, ...] = (
            (b"Server", SERVER_NAME.encode()),
            (b"X-Content-Type-Options", b"nosniff"),
        )
        self._errors = {code: self._error_page(code) for code in _ERROR_CODES}

    def close(self) -> None:
        self.resolver.close()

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
            origin = origin_form(target)
            if origin is None:
                return self.error(400, head)
            target = origin
        path, _, query = target.partition(b"?")
        if b"#" in path:
            path = path.partition(b"#")[0]
            query = b""
        if b"\0" in path:
            # No parser lets a raw NUL through, but a direct caller can; the
            # cache takes no key with one (rule 3 refuses it anyway).
            return self.error(400, head)
        key = path.decode("latin-1")
        ent = self._meta.get(key)
        for _ in range(2):
            if ent is None:
                try:
                    ent = self._resolve(path)
                except Refused as exc:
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
            return self._short(301, ((b"Location", loc),), head)
        return self._page(ent, head)

    def error(self, status: int, head_only: bool = False) -> Response:
        """A short plain error page; it never repeats any part of the request."""
        hd, body = self._errors[status]
        return Response(status, hd, b"" if head_only else body)

    # -- answers ---------------------------------------------------------

    def _error_page(self, code: int) -> tuple[Head, bytes]:
        body = f"{code} {reason(code)}\n".encode()
        extra: tuple[Field, ...] = ()
        if code == 405:
            extra = ((b"Allow", b"GET, HEAD"),)
        elif code == 503:
            extra = ((b"Retry-After", b"1"),)
        head = Head(
            (
                *self._server,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
                *extra,
            )
        )
        return head, body

    def _short(self, status: int, extra: tuple[Field, ...], head_only: bool) -> Response:
        body = b"%d %s\n" % (status, reason(status).encode())
        hd = Head(
            (
                *self._server,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *extra,
            )
        )
        return Response(status, hd, b"" if head_only else body)

    def _page(self, ent: _Page, head_only: bool) -> Response:
        hd = Head(
            (
                *self._server,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(ent.body)),
                (b"Cache-Control", b"no-cache"),
            )
        )
        return Response(200, hd, b"" if head_only else ent.body)

    def _file(self, ent: _File, head_only: bool, headers: Mapping[bytes, bytes]) -> Response | None:
        var = ent.ident
        rng = None
        if not head_only and b"range" in headers:
            rng = self._range(ent, headers)
        if rng is None and ent.vary:
            gz_q, id_q = parse_accept_encoding(headers.get(b"accept-encoding", b""))
            gz = ent.gzip
            if gz_q > 0.0 and gz is None:
                gz = ent.gzip = self._make_gzip(ent)
            if gz and gz_q > 0.0 and gz_q >= id_q:
                var = gz  # type: ignore[assignment]  # a _Variant, since truthy
            elif id_q <= 0.0:
                return self.error(406, head_only)
        if not headers.keys().isdisjoint(_CONDITIONALS):
            status = preconditions(headers, var.etag, ent.mtime_s, time.time())
            if status == 304:
                return Response(304, var.head304)
            if status:
                return self.error(status, head_only)
        if rng is not None:
            return self._partial(ent, rng)
        if head_only:
            return Response(200, var.head200)
        if var.body is not None:
            return Response(200, var.head200, var.body)
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
        if fd < 0:
            return None
        return Response(200, var.head200, fd=fd, count=var.size)

    def _partial(self, ent: _File, rng: tuple[int, int]) -> Response | None:
        var = ent.ident
        if rng == UNSATISFIABLE:
            hd, body = self._errors[416]
            return Response(
                416, Head((*hd.fields, (b"Content-Range", b"bytes */%d" % var.size))), body
            )
        first, last = rng
        count = last - first + 1
        hd = Head(
            (
                *self._server,
                (b"Content-Type", ent.ctype),
                (b"Content-Length", b"%d" % count),
                (b"Content-Range", b"bytes %d-%d/%d" % (first, last, var.size)),
                (b"ETag", var.etag.encode()),
                *ent.common,
            )
        )
        if var.body is not None:
            return Response(206, hd, var.body[first : last + 1])
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
        if fd < 0:
            return None
        return Response(206, hd, fd=fd, offset=first, count=count)

    def _range(self, ent: _File, headers: Mapping[bytes, bytes]) -> tuple[int, int] | None:
        """The byte range to send, UNSATISFIABLE for 416, None for all."""
        cond = headers.get(b"if-range")
        if cond is not None and not if_range_holds(cond, ent.ident.etag, ent.mtime_s):
            return None
        return parse_range(headers[b"range"], ent.ident.size)

    def _read_again(self, var: _Variant) -> bytes | None:
        """A large variant's bytes, or None if its file changed or failed."""
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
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
        gkey = f"{ident.etag}{ent.mtime_ns}:{_key_text(ident.real)}"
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
            ent.ctype,
            ent.common,
            _gzip_tag(ident.etag),
            len(body),
            body,
            ident.real,
            ident.ino,
            ident.mtime_ns,
            True,
        )

    def _variant(
        self,
        ctype: bytes,
        common: tuple[Field, ...],
        tag: str,
        size: int,
        body: bytes | None,
        real: str,
        ino: int,
        mtime_ns: int,
        gzipped: bool,
    ) -> _Variant:
        enc: tuple[Field, ...] = ((b"Content-Encoding", b"gzip"),) if gzipped else ()
        tagged = ((b"ETag", tag.encode()), *common)
        head200 = Head(
            (
                *self._server,
                (b"Content-Type", ctype),
                (b"Content-Length", b"%d" % size),
                *enc,
                *tagged,
            )
        )
        head304 = Head((*self._server, *tagged))
        return _Variant(tag, size, head200, head304, body, real, ino, mtime_ns)

    # -- what a path names -------------------------------------------------

    def _resolve(self, raw: bytes) -> _File | _Redirect | _Page:
        """What a request path names: a file, a redirect to a directory's
        own path, or a listing; raises Refused otherwise."""
        resolver = self.resolver
        parts, slash = resolver.parts(raw)
        asked = resolver.path(parts)
        opened = resolver.open_parts(parts)
        try:
            if opened.is_dir:
                if parts and not slash:
                    return _Redirect(redirect_path(parts))
                index = self._index(opened)
                if index is None:
                    if not self.listing:
                        raise Refused(404)
                    return _Page(_listing_page(resolver.visible_entries(opened.fd), parts))
                os.close(opened.fd)
                opened = index
                asked = os.path.join(asked, "index.html")
            elif slash:
                raise Refused(404)  # "file/" names no directory
            return self._describe(asked, opened)
        finally:
            os.close(opened.fd)

    def _index(self, folder: Opened) -> Opened | None:
        """The folder's index.html, opened, or None where it has none: an
        "index.html" that is not a regular file (a folder, say) is none."""
        try:
            index = self.resolver.open(os.path.join(folder.real, "index.html"))
        except Refused as exc:
            if exc.status != 404:
                raise
            return None
        if index.is_dir:
            os.close(index.fd)
            return None
        return index

    def _describe(self, asked: str, opened: Opened) -> _File:
        real, fd, st = opened
        name = os.path.basename(asked)
        ctype = content_type(name)
        sibling = None
        if self.gzip and not name.endswith(".gz"):
            sibling = self._find_sibling(asked, st)
        vary = self.gzip and (
            sibling is not None or (compressible(ctype) and GZIP_MIN <= st.st_size <= GZIP_MAX)
        )
        common: tuple[Field, ...] = (
            (b"Last-Modified", http_date(st.st_mtime).encode()),
            self._cache_control,
            (b"Accept-Ranges", b"bytes"),
            *(((b"Vary", b"Accept-Encoding"),) if vary else ()),
        )
        size = st.st_size
        body = None
        if size <= MEMORY_MAX:
            body = _read_fd(fd, size)
            size = len(body)  # a file cut short under us says so here
        bctype = ctype.encode()
        tag = file_tag(st)
        ident = self._variant(
            bctype, common, tag, size, body, real, st.st_ino, st.st_mtime_ns, False
        )
        return _File(
            ident=ident,
            sibling=None if sibling is None else self._variant(bctype, common, *sibling, True),
            ctype=bctype,
            mtime_s=int(st.st_mtime),
            mtime_ns=st.st_mtime_ns,
            vary=vary,
            common=common,
        )

    def _find_sibling(
        self, asked: str, st: os.stat_result
    ) -> tuple[str, int, bytes | None, str, int, int] | None:
        """A precompressed ``NAME.gz`` next to the file, held to every check
        the file itself passed, and not older than it: its tag, size, body
        (None when large), real path, inode and mtime."""
        try:
            real, fd, gst = self.resolver.open(asked + ".gz")
        except Refused:
            return None
        try:
            if not stat.S_ISREG(gst.st_mode) or gst.st_mtime_ns < st.st_mtime_ns:
                return None
            body = _read_fd(fd, gst.st_size) if gst.st_size <= MEMORY_MAX else None
        finally:
            os.close(fd)
        tag = _gzip_tag(file_tag(gst))
        size = gst.st_size if body is None else len(body)
        return tag, size, body, real, gst.st_ino, gst.st_mtime_ns


# ---------------------------------------------------------------- helpers


def _listing_page(names: list[str], parts: list[str]) -> bytes:
    # Names come from the file system: each is escaped for the page, and its
    # link is a relative path that no name can turn into a scheme.
    title = html.escape(shown("/" + "".join(p + "/" for p in parts)))
    items = "".join(
        f'<li><a href="{html.escape(listing_href(n))}">{html.escape(shown(n))}</a></li>\n'
        for n in names
    )
    body = (
        f'<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
        f"<title>Index of {title}</title></head>\n<body><h1>Index of {title}</h1>\n"
        f"<ul>\n{items}</ul>\n</body></html>\n"
    )
    return body.encode()


def _key_text(path: str) -> str:
    """A path as cache key text: its bytes one character each, since a
    path that is not UTF-8 (a link's target, say) has no UTF-8 form."""
    return path if path.isascii() else os.fsencode(path).decode("latin-1")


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


def file_tag(st: os.stat_result) -> str:
    """The entity tag of a file's content: the module's "seconds-size" tag
    with, inside its quotes, the nanoseconds of the mtime and the inode, in
    hex.  With the seconds and the size in the base, the tag changes
    whenever the nanosecond mtime, the size or the inode does: a same-size
    edit within one second, or a file replaced by another with the same
    mtime, gets a new tag, so no client keeps old content on a 304."""
    base = etag(st.st_mtime, st.st_size)
    return '%s-%x.%x"' % (base[:-1], st.st_mtime_ns % 1_000_000_000, st.st_ino)


def _gzip_tag(tag: str) -> str:
    """The tag of a gzip variant: the identity tag with "-gz" inside its
    quotes."""
    return tag[:-1] + '-gz"'
