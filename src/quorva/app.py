"""The file side of the server: from a request to a `Response`.

`App` maps a request (method, target, a few headers) to a `Response`: it
asks the `Resolver` (resolve.py, the security boundary) what a path names,
describes the file once (its representations: identity, gzip made on the
fly, precompressed ``.gz``, ``.br`` and ``.zst`` siblings), and picks the
representation and the answer (200, 206, 304, 416, ...) by the rules of
headers.py; Cache-Control comes from the rules of caching.py.

Everything learnt about a path is kept for a second in a `CCache`, so that
a busy file costs no system call at all while an edit on disk shows up
within a second.  Compressed bodies are kept apart, by file version.
"""

from __future__ import annotations

import hashlib
import html
import os
import re
import secrets
import stat
import threading
import time
import zlib
from collections.abc import Iterable, Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import wait as futures_wait
from dataclasses import dataclass, field
from typing import Final

from quorva._fastops import CCache, etag, fast_gzip
from quorva.bodies import ENTRY_COST, BodyStore
from quorva.caching import CachePolicy
from quorva.headers import (
    KNOWN_METHODS,
    Clock,
    accepts_html,
    choose_coding,
    compressible,
    content_type,
    etag_matches,
    http_date,
    if_range_holds,
    parse_accept_encoding,
    parse_ranges,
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

# Files up to this size are answered from memory, while the body store has
# room: below it a copy into the socket costs less than opening the file
# and a kernel transfer.  Measured on loopback, one core: from memory a
# 100 KiB file is answered some 30 % faster than by sendfile, a 256 KiB one
# some 15 % slower.
MEMORY_MAX: Final = 128 * 1024

# Below about one TCP segment a gzip body saves no packet: the 18 bytes of
# gzip framing and the two extra headers eat what little deflate gains, and
# the compression costs more than the bytes it saves.
GZIP_MIN: Final = 1024

# Files larger than this are sent as they are unless a precompressed ".gz"
# sibling sits next to them: 1 MiB of text takes some 30 ms to compress at
# level 6, and its variant takes up to 1 MiB of the body budget.
GZIP_MAX: Final = 1024 * 1024

# Up to this size a gzip variant is made at once, on the thread that asks
# (about 2 ms of text at level 6: "fast_gzip" keeps the interpreter lock,
# so every other connection waits that long, once per file version).  A
# larger one is made by a worker thread with zlib, which lets go of the
# lock while it compresses; meanwhile the file goes out as it is.
GZIP_INLINE_MAX: Final = 64 * 1024

# Files waiting for the worker at most: beyond it a request answers
# identity and leaves the job to a later one, so a crawl of many large
# files holds a bounded queue.
GZIP_JOBS_MAX: Final = 64

# A file's codings, in the order of preference among equal q-values: zstd
# and brotli beat gzip at the same weight, in size and decoding speed.
_CODINGS: Final = ("zstd", "br", "gzip")

# The siblings a file may have, by suffix and Content-Encoding.
_SIBLINGS: Final = ((".zst", b"zstd"), (".br", b"br"), (".gz", b"gzip"))

# A redirect (from a folder's name to its own path, "/docs" to "/docs/") has
# no validator, so a cache can only keep it or ask again.  A minute spares
# a browser the round trip while one visits a site, and bounds how long a
# stale one lives where the folder is later replaced by a file (a 301 with
# no Cache-Control may be kept for ever: RFC 9111 §4.2.2).
REDIRECT_CACHE: Final = b"max-age=60"

# Several ranges of a file sent from disk are read into one body: up to
# this many bytes, a few reads from the page cache; beyond it the whole
# file goes out through the kernel, which a client must accept (RFC 9110
# §14.2).  Readers that ask for several ranges at once (PDF viewers) ask
# for small pieces.
MULTIPART_MAX: Final = 1024 * 1024

# Request headers that make a request conditional (RFC 9110 §13.1).
_CONDITIONALS: Final = frozenset(
    {b"if-match", b"if-none-match", b"if-modified-since", b"if-unmodified-since"}
)

# Every request header `App.respond` reads: what a front end must pass on
# (protocol.py, and the ASGI and WSGI adapters through embed.py).
REQUEST_HEADERS: Final = _CONDITIONALS | {b"range", b"if-range", b"accept-encoding", b"accept"}

# A request that carries no header beyond these is "plain": its answer from
# a file entry depends on nothing but the entry, HEAD or GET, If-None-Match
# and Accept-Encoding, so the entry keeps it for reuse (`_File.answers`).
# Accept only chooses whether a missing path is a page route, before the
# entry is found.
_PLAIN: Final = frozenset({b"host", b"if-none-match", b"accept-encoding", b"accept"})
# Kept answers per entry: a client cannot grow an entry by varying its
# headers beyond this.
_ANSWERS_MAX: Final = 4
# Only answers with bodies up to this size are kept (every 304, every HEAD,
# small files): a kept body may outlive its place in the body store until
# the entry expires (meta_ttl), so 1,024 entries hold at most 4 x 8 KiB
# each beyond the budget, and only for that long.  Larger bodies gain
# little, their copy into the socket is the cost.
_ANSWER_BODY_MAX: Final = 8 * 1024

# Statuses that get a short plain-text page of their own.
_ERROR_CODES: Final = (400, 403, 404, 405, 406, 408, 412, 413, 414, 416, 431, 500, 501, 503, 505)


@dataclass(frozen=True, slots=True)
class _Variant:
    """One representation of a file: identity or one content coding."""

    etag: str  # with its quotes
    size: int
    head200: Head
    head304: Head
    key: str  # of its body in the body store: one per file version and coding
    memory: bool  # answered from the body store; else sent from `real`
    made: bool  # a gzip made here, which only compressing again brings back
    real: str
    ino: int
    mtime_ns: int
    tag: bytes  # `etag` as it comes back in If-None-Match


@dataclass(slots=True)
class _File:
    """What a path that names a file leads to, for `meta_ttl` seconds."""

    ident: _Variant
    sibling: _Variant | None  # a fresh ".gz" beside the file
    zstd: _Variant | None  # a fresh ".zst" beside the file
    br: _Variant | None  # a fresh ".br" beside the file
    ctype: bytes
    mtime_s: int
    mtime_ns: int
    vary: bool  # whether Accept-Encoding chooses among representations
    common: tuple[Field, ...]  # the fields every representation shares
    gzip: _Variant | bool | None = None  # None: not made yet; False: none
    # Answers to plain requests, by (HEAD, If-None-Match, Accept-Encoding).
    answers: dict[tuple[bool, bytes | None, bytes | None], Response] = field(default_factory=dict)


@dataclass(frozen=True, slots=True)
class _Redirect:
    location: bytes


@dataclass(frozen=True, slots=True)
class _Page:
    """A listing: its heads for 200 and 304, and its body, kept in the body
    store under `key` (or here, for a page larger than the whole budget)."""

    key: str
    body: bytes | None
    etag: str
    head200: Head
    head304: Head


@dataclass(frozen=True, slots=True)
class _ErrorBody:
    """The root's 404.html, as the body of every 404."""

    head: Head
    body: bytes


# Keys of the metadata cache for the root's own pages: every request path
# begins with "/", so none of these can be asked for.
_SPA_KEY: Final = "spa:index.html"
_NOT_FOUND_KEY: Final = "404:404.html"


class App:
    """Serves the files below `root`.

    `listing`: answer a directory without index.html with an HTML listing.
    `hidden`: serve names that begin with a dot (.git, .env, ...).
    `max_age`: the Cache-Control max-age in seconds of files no rule names.
    `cache_control`: (glob, Cache-Control value) pairs, the first match
        wins (caching.py): ``[("*.html", "no-cache")]``.
    `fingerprint`: names that carry their content's hash (a pattern, by
        default caching.FINGERPRINT) get a year and ``immutable``; None
        turns that off.
    `gzip`: compress text on the fly and use ``.gz``, ``.br`` and ``.zst``
        siblings.
    `spa`: a single-page app: a GET or HEAD for a missing path without an
        extension, from a client that accepts HTML, gets the root's
        index.html (history-API routing); missing assets still get 404.
    `gzip_level`: the level given to "fast_gzip".
    `meta_ttl`: seconds for which what was learnt about a path is reused.
    `cache_mb`: MiB of bodies kept in memory (small files, small ``.gz``
    siblings, gzip variants), least recently used out first; 0 keeps none
    (every file is sent from disk, and nothing is compressed on the fly).
    """

    def __init__(
        self,
        root: str | os.PathLike[str] = ".",
        *,
        listing: bool = DEFAULTS["listing"],
        hidden: bool = DEFAULTS["hidden"],
        max_age: int = DEFAULTS["max_age"],
        cache_control: Iterable[tuple[str, str]] = DEFAULTS["cache_control"],
        fingerprint: re.Pattern[str] | str | None = DEFAULTS["fingerprint"],
        gzip: bool = DEFAULTS["gzip"],
        spa: bool = DEFAULTS["spa"],
        gzip_level: int = 6,
        meta_ttl: float = 1.0,
        cache_mb: int = DEFAULTS["cache_mb"],
    ) -> None:
        self.resolver = Resolver(root, hidden=hidden)
        self.root = self.resolver.root
        self.listing = listing
        self.hidden = hidden
        self.max_age = int(max_age)
        self.gzip = gzip
        self.spa = spa
        self.cache_policy = CachePolicy(cache_control, max_age=max_age, fingerprint=fingerprint)
        self.gzip_level = gzip_level
        self.clock = Clock()
        self._meta = CCache(max_size=1024, ttl=meta_ttl)
        # Every body answered from memory, keyed by file version (its tag and
        # real path) and coding: a file is read and compressed once per
        # version, however many request paths lead to it (bodies.py).
        self.bodies = BodyStore(int(cache_mb * 1024 * 1024))
        self._gzip_max = min(GZIP_MAX, self.bodies.budget - ENTRY_COST)
        self._jobs: dict[str, Future[None]] = {}
        self._jobs_lock = threading.Lock()
        self._worker: ThreadPoolExecutor | None = None
        self._server: tuple[Field, ...] = (
            (b"Server", SERVER_NAME.encode()),
            (b"X-Content-Type-Options", b"nosniff"),
        )
        self._errors = {code: self._error_page(code) for code in _ERROR_CODES}

    def close(self) -> None:
        if self._worker is not None:
            self._worker.shutdown(wait=True, cancel_futures=True)
        self.resolver.close()

    def drain(self) -> None:
        """Waits until every gzip variant being made in the background is
        done (tests; a server never needs to)."""
        with self._jobs_lock:
            jobs = list(self._jobs.values())
        futures_wait(jobs)

    # -- requests --------------------------------------------------------

    def respond(self, method: bytes, target: bytes, headers: Mapping[bytes, bytes]) -> Response:
        """Answers one request; `headers` maps lower-case names to values."""
        if method == b"GET":
            head = False
        elif method == b"HEAD":
            head = True
        else:
            return self.error(405 if method in KNOWN_METHODS else 501)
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
                    if exc.status != 404 or not self._is_route(path, headers):
                        return self.error(exc.status, head)
                    # Not cached under the path: whether it is a route
                    # depends on each request's Accept.  Set only when made,
                    # so that it expires (and an edit shows) like any entry.
                    key = _SPA_KEY
                    ent = self._meta.get(key)
                    if ent is None:
                        ent = self._root_file(True)
                        if ent is None:
                            return self.error(404, head)
                        self._meta.set(key, ent)
                else:
                    self._meta.set(key, ent)
            if ent.__class__ is _Redirect:
                break
            if ent.__class__ is _File:
                resp = self._file_plain(ent, head, headers)
            else:
                resp = self._page(ent, head, headers)
            if resp is not None:
                return resp
            ent = None  # replaced on disk since it was looked at
            self._meta.set(key, None)
        else:
            return self.error(404, head)
        loc = ent.location + (b"?" + query if query else b"")
        return self._short(301, ((b"Location", loc), (b"Cache-Control", REDIRECT_CACHE)), head)

    def error(self, status: int, head_only: bool = False) -> Response:
        """A short plain error page; it never repeats any part of the
        request.  A 404 has the root's 404.html as its body, if there is one."""
        if status == 404:
            page = self._meta.get(_NOT_FOUND_KEY)
            if page is None:
                page = self._not_found_page()
                self._meta.set(_NOT_FOUND_KEY, page)
            if page:
                return Response(404, page.head, b"" if head_only else page.body)
        hd, body = self._errors[status]
        return Response(status, hd, b"" if head_only else body)

    def _is_route(self, path: bytes, headers: Mapping[bytes, bytes]) -> bool:
        """Whether a missing path is one of a single-page app's routes: no
        extension in its last segment, asked for by a client taking HTML."""
        if not self.spa:
            return False
        last = path.rpartition(b"/")[2]
        return (
            b"." not in last and b"%2e" not in last.lower() and accepts_html(headers.get(b"accept"))
        )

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

    def _page(self, ent: _Page, head_only: bool, headers: Mapping[bytes, bytes]) -> Response | None:
        """A listing's answer, or None if its body was dropped from the store
        since (the folder is then listed again)."""
        inm = headers.get(b"if-none-match")
        if inm is not None and etag_matches(inm, ent.etag):
            return Response(304, ent.head304)
        if head_only:
            return Response(200, ent.head200)
        body = ent.body if ent.body is not None else self.bodies.get(ent.key)
        if body is None:
            return None
        return Response(200, ent.head200, body)

    def _listing(self, body: bytes) -> _Page:
        # Listings change whenever a name is added or removed, and the
        # folder's mtime is no validator for that (a rename within it is
        # seen, a file's edit is not, and the page shows no file's details
        # anyway): the tag is a hash of the page itself, and "no-cache"
        # makes every use a revalidation, answered 304 while it is the same.
        tag = '"%s"' % hashlib.blake2b(body, digest_size=12).hexdigest()
        validators = ((b"Cache-Control", b"no-cache"), (b"ETag", tag.encode()))
        head200 = Head(
            (
                *self._server,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *validators,
            )
        )
        key = "page:" + tag  # a hash of the page: equal pages share a body
        kept = self.bodies.put(key, body)
        return _Page(key, None if kept else body, tag, head200, Head((*self._server, *validators)))

    def _file_plain(
        self, ent: _File, head_only: bool, headers: Mapping[bytes, bytes]
    ) -> Response | None:
        """`_file`, through the entry's kept answers where the request is
        plain.  A kept answer is one in memory (no descriptor), so it can go
        out any number of times, and it dies with its entry, so an edit
        shows as soon as without them."""
        if not _PLAIN.issuperset(headers.keys()):
            return self._file(ent, head_only, headers)
        ae = headers.get(b"accept-encoding")
        key = (head_only, headers.get(b"if-none-match"), ae)
        resp = ent.answers.get(key)
        if resp is not None:
            return resp
        resp = self._file(ent, head_only, headers)
        if (
            resp is not None
            and resp.fd < 0
            and resp.status in (200, 304)
            and len(resp.body) <= _ANSWER_BODY_MAX
            and len(ent.answers) < _ANSWERS_MAX
            # Until its gzip is decided (made, or none), a client that may
            # take gzip gets identity for now, not for the entry's life.
            and (ae is None or not ent.vary or ent.gzip is not None)
        ):
            ent.answers[key] = resp
        return resp

    def _file(self, ent: _File, head_only: bool, headers: Mapping[bytes, bytes]) -> Response | None:
        var = ent.ident
        body = None  # the chosen variant's body, where already looked up
        rng = None
        if not head_only and b"range" in headers:
            rng = self._range(ent, headers)
        if rng is None and ent.vary:
            qs = parse_accept_encoding(headers.get(b"accept-encoding", b""), _CODINGS)
            zstd, br, gz = ent.zstd, ent.br, ent.gzip
            gz_q = qs[2]
            # Gzip is looked up (or made) only where it could be sent: where
            # the client takes it and no coding it prefers is there.
            if gz_q > 0.0 and (zstd is None or qs[0] < gz_q) and (br is None or qs[1] < gz_q):
                if isinstance(gz, _Variant) and gz.made:
                    body = self.bodies.get(gz.key)
                    if body is None:
                        gz = None  # dropped from the store since: made again
                if gz is None:
                    # A client that refuses identity waits for its gzip.
                    gz = self._make_gzip(ent, wait=qs[3] <= 0.0)
                    if gz is not None:
                        ent.gzip = gz
            choice = choose_coding(qs, (zstd is not None, br is not None, bool(gz)))
            if choice < 0:
                return self.error(406, head_only)
            if choice != 2:
                body = None
            var = (zstd, br, gz, var)[choice]  # type: ignore[assignment]  # the one chosen is there
        if not headers.keys().isdisjoint(_CONDITIONALS):
            # A revalidation with the current tag alone, the common case,
            # needs no parsing: If-Modified-Since gives way to If-None-Match,
            # and only If-Match or If-Unmodified-Since could come first.
            if (
                headers.get(b"if-none-match") == var.tag
                and b"if-match" not in headers
                and b"if-unmodified-since" not in headers
            ):
                return Response(304, var.head304)
            status = preconditions(headers, var.etag, ent.mtime_s, time.time())
            if status == 304:
                return Response(304, var.head304)
            if status:
                return self.error(status, head_only)
        if rng is not None:
            return self._partial(ent, rng)
        if head_only:
            return Response(200, var.head200)
        if var.memory:
            if body is None:
                body = self.bodies.get(var.key) or self._body(ent, var)
                if body is None:
                    return None
            return Response(200, var.head200, body)
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
        if fd < 0:
            return None
        return Response(200, var.head200, fd=fd, count=var.size)

    def _partial(self, ent: _File, ranges: tuple[tuple[int, int], ...]) -> Response | None:
        var = ent.ident
        if not ranges:
            hd, body = self._errors[416]
            return Response(
                416, Head((*hd.fields, (b"Content-Range", b"bytes */%d" % var.size))), body
            )
        if len(ranges) > 1:
            return self._multipart(ent, ranges)
        first, last = ranges[0]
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
        if var.memory:
            data = self._body(ent, var)
            if data is None:
                return None
            return Response(206, hd, data[first : last + 1])
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
        if fd < 0:
            return None
        return Response(206, hd, fd=fd, offset=first, count=count)

    def _body(self, ent: _File, var: _Variant) -> bytes | None:
        """The body of a variant answered from memory: from the store, or,
        dropped from it, read again from its file (the same version) or
        compressed again; None if the file is no longer that version."""
        body = self.bodies.get(var.key)
        if body is not None:
            return body
        if var.made:
            ident = ent.ident
            data = self._body(ent, ident) if ident.memory else self._read_again(ident)
            body = None if data is None else fast_gzip(data, self.gzip_level)
        else:
            body = self._read_again(var)
        if body is not None:
            self.bodies.put(var.key, body)
        return body

    def _multipart(self, ent: _File, ranges: tuple[tuple[int, int], ...]) -> Response | None:
        """Several ranges as multipart/byteranges (RFC 9110 §14.6)."""
        var = ent.ident
        if var.memory:
            data = self._body(ent, var)
            if data is None:
                return None
            pieces = [data[first : last + 1] for first, last in ranges]
        else:
            fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns)
            if fd < 0:
                return None
            try:
                pieces = [_read_fd(fd, last - first + 1, first) for first, last in ranges]
            except OSError:
                return None
            finally:
                os.close(fd)
        # A boundary must not occur in what it separates (RFC 2046 §5.1.1):
        # 96 random bits are drawn again in the unlikely case it does.
        while True:
            boundary = secrets.token_hex(12).encode()
            if not any(boundary in piece for piece in pieces):
                break
        parts = []
        for (first, last), piece in zip(ranges, pieces, strict=True):
            parts.append(
                b"--%s\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                % (boundary, ent.ctype, first, last, var.size)
            )
            parts.append(piece)
            parts.append(b"\r\n")
        parts.append(b"--%s--\r\n" % boundary)
        body = b"".join(parts)
        hd = Head(
            (
                *self._server,
                (b"Content-Type", b"multipart/byteranges; boundary=" + boundary),
                (b"Content-Length", b"%d" % len(body)),
                (b"ETag", var.etag.encode()),
                *ent.common,
            )
        )
        return Response(206, hd, body)

    def _range(
        self, ent: _File, headers: Mapping[bytes, bytes]
    ) -> tuple[tuple[int, int], ...] | None:
        """The byte ranges to send, () for 416, None for all."""
        cond = headers.get(b"if-range")
        if cond is not None and not if_range_holds(cond, ent.ident.etag, ent.mtime_s):
            return None
        ranges = parse_ranges(headers[b"range"], ent.ident.size)
        if (
            ranges is not None
            and len(ranges) > 1
            and not ent.ident.memory
            and sum(last - first + 1 for first, last in ranges) > MULTIPART_MAX
        ):
            return None
        return ranges

    def _read_again(self, var: _Variant) -> bytes | None:
        """A file variant's bytes, or None if its file changed or failed."""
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

    def _make_gzip(self, ent: _File, wait: bool) -> _Variant | bool | None:
        """The gzip variant of a file: its ``.gz`` sibling, or one made from
        the file (and kept in the store); False where there is none; None
        while a worker makes it (unless `wait`: then it is made here)."""
        if ent.sibling is not None:
            return ent.sibling
        ident = ent.ident
        if not (GZIP_MIN <= ident.size <= self._gzip_max):
            return False
        gkey = "gz:" + ident.key
        body = self.bodies.get(gkey)
        if body is None:
            if ident.size > GZIP_INLINE_MAX and not wait:
                self._compress_later(gkey, ident)
                return None
            data = self._body(ent, ident) if ident.memory else self._read_again(ident)
            if data is None:
                return False
            body = _smaller_gzip(fast_gzip(data, self.gzip_level), data)
            self.bodies.put(gkey, body)
        if not body:
            return False
        return self._variant(
            ent.ctype,
            ent.common,
            _gzip_tag(ident.etag),
            len(body),
            gkey,
            True,
            ident.real,
            ident.ino,
            ident.mtime_ns,
            coding=b"gzip",
            made=True,
        )

    def _compress_later(self, gkey: str, ident: _Variant) -> None:
        """Has the worker make the gzip of a large file, unless it already
        is or too many are waiting."""
        with self._jobs_lock:
            if gkey in self._jobs or len(self._jobs) >= GZIP_JOBS_MAX:
                return
            if self._worker is None:
                self._worker = ThreadPoolExecutor(1, thread_name_prefix="quorva-gzip")
            self._jobs[gkey] = self._worker.submit(self._compress, gkey, ident)

    def _compress(self, gkey: str, ident: _Variant) -> None:
        """On the worker: reads the file (the version described) and keeps
        its gzip.  zlib, unlike "fast_gzip", lets go of the interpreter lock
        while it compresses, and makes the same bytes (one member, mtime 0)."""
        try:
            data = self._read_again(ident)
            if data is not None:
                body = zlib.compress(data, self.gzip_level, wbits=31)
                self.bodies.put(gkey, _smaller_gzip(body, data))
        finally:
            with self._jobs_lock:
                del self._jobs[gkey]

    def _variant(
        self,
        ctype: bytes,
        common: tuple[Field, ...],
        tag: str,
        size: int,
        key: str,
        memory: bool,
        real: str,
        ino: int,
        mtime_ns: int,
        *,
        coding: bytes | None,
        made: bool = False,
    ) -> _Variant:
        enc: tuple[Field, ...] = ((b"Content-Encoding", coding),) if coding else ()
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
        return _Variant(
            tag, size, head200, head304, key, memory, made, real, ino, mtime_ns, tag.encode()
        )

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
                index = self._index(opened.real)
                if index is None:
                    if not self.listing:
                        raise Refused(404)
                    return self._listing(_listing_page(resolver.visible_entries(opened.fd), parts))
                os.close(opened.fd)
                opened = index
                asked = os.path.join(asked, "index.html")
                parts = [*parts, "index.html"]
            elif slash:
                raise Refused(404)  # "file/" names no directory
            return self._describe(asked, opened, "/" + "/".join(parts))
        finally:
            os.close(opened.fd)

    def _root_file(self, spa: bool) -> _File | None:
        """The root's index.html, described as the answer to a single-page
        app's routes, or None where there is none."""
        try:
            index = self._index(self.root)
        except Refused:
            return None  # an index.html that may not be read is none here
        if index is None:
            return None
        try:
            return self._describe(os.path.join(self.root, "index.html"), index, "/index.html", spa)
        finally:
            os.close(index.fd)

    def _not_found_page(self) -> _ErrorBody | bool:
        """The root's 404.html, or False where there is none (or it is
        larger than a body kept in memory)."""
        try:
            _, fd, st = self.resolver.open(os.path.join(self.root, "404.html"))
        except Refused:
            return False
        try:
            if not stat.S_ISREG(st.st_mode) or st.st_size > MEMORY_MAX:
                return False
            body = _read_fd(fd, st.st_size)
        finally:
            os.close(fd)
        head = Head(
            (
                *self._server,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
            )
        )
        return _ErrorBody(head, body)

    def _index(self, folder: str) -> Opened | None:
        """The folder's index.html, opened, or None where it has none: an
        "index.html" that is not a regular file (a folder, say) is none."""
        try:
            index = self.resolver.open(os.path.join(folder, "index.html"))
        except Refused as exc:
            if exc.status != 404:
                raise
            return None
        if index.is_dir:
            os.close(index.fd)
            return None
        return index

    def _describe(self, asked: str, opened: Opened, url: str, spa: bool = False) -> _File:
        """A file's representations; `url` is its path below the root, for
        the Cache-Control rules, and `spa` marks the answer to a route,
        which depends on the request's Accept too."""
        real, fd, st = opened
        name = os.path.basename(asked)
        ctype = content_type(name)
        bctype = ctype.encode()
        found: list[Opened | None] = [None, None, None]
        if self.gzip and not name.endswith((".gz", ".br", ".zst")):
            found = [self._find_sibling(asked, st, suffix) for suffix, _ in _SIBLINGS]
        vary = self.gzip and (
            any(found) or (compressible(ctype) and GZIP_MIN <= st.st_size <= self._gzip_max)
        )
        # Last-Modified is never later than the Date it goes out with (RFC
        # 9110 §8.8.2.1), which the clock gives from this second on.
        self.clock.tick()
        varies = b", ".join(
            name for name, on in ((b"Accept", spa), (b"Accept-Encoding", vary)) if on
        )
        cache_control = self.cache_policy.value(url).encode("ascii")
        common: tuple[Field, ...] = (
            (b"Last-Modified", http_date(min(st.st_mtime, self.clock.second)).encode()),
            (b"Cache-Control", cache_control),
            (b"Accept-Ranges", b"bytes"),
            *(((b"Vary", varies),) if varies else ()),
        )
        tag = file_tag(st)
        key, memory, size = self._keep(tag, real, fd, st.st_size)
        ident = self._variant(
            bctype, common, tag, size, key, memory, real, st.st_ino, st.st_mtime_ns, coding=None
        )
        coded: list[_Variant | None] = []
        for sibling, (suffix, coding) in zip(found, _SIBLINGS, strict=True):
            if sibling is None:
                coded.append(None)
                continue
            real, fd, gst = sibling
            try:
                key, memory, size = self._keep(file_tag(gst), real, fd, gst.st_size)
            finally:
                os.close(fd)
            ctag = _coding_tag(file_tag(gst), suffix)
            args = (size, key, memory, real, gst.st_ino, gst.st_mtime_ns)
            coded.append(self._variant(bctype, common, ctag, *args, coding=coding))
        zstd, br, gz = coded
        return _File(
            ident=ident,
            sibling=gz,
            zstd=zstd,
            br=br,
            ctype=bctype,
            mtime_s=int(st.st_mtime),
            mtime_ns=st.st_mtime_ns,
            vary=vary,
            common=common,
        )

    def _keep(self, tag: str, real: str, fd: int, size: int) -> tuple[str, bool, int]:
        """A file's store key, whether it is answered from memory (small,
        and the store has room), and its size: its body is read into the
        store unless already there, and a file cut short under us says so
        here."""
        key = f"{tag}:{_key_text(real)}"
        if size > MEMORY_MAX or not self.bodies.fits(size):
            return key, False, size
        body = self.bodies.get(key)
        if body is None:
            body = _read_fd(fd, size)
            self.bodies.put(key, body)
        return key, True, len(body)

    def _find_sibling(self, asked: str, st: os.stat_result, suffix: str) -> Opened | None:
        """A precompressed sibling (``NAME.gz``, ``.br`` or ``.zst``) next to
        the file, held to every check the file itself passed, and not older
        than it; open."""
        try:
            opened = self.resolver.open(asked + suffix)
        except Refused:
            return None
        gst = opened.st
        if not stat.S_ISREG(gst.st_mode) or gst.st_mtime_ns < st.st_mtime_ns:
            os.close(opened.fd)
            return None
        return opened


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


def _read_fd(fd: int, size: int, start: int = 0) -> bytes:
    """`size` bytes of a file from `start`, fewer if it ends before."""
    chunks = []
    offset = 0
    while offset < size:
        chunk = os.pread(fd, size - offset, start + offset)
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


def _smaller_gzip(body: bytes, data: bytes) -> bytes:
    """The gzip body if it is smaller than the data, else b"": the mark of
    a file that is sent as it is (random bytes, say, under a text name)."""
    return body if len(body) < len(data) else b""


def _gzip_tag(tag: str) -> str:
    """The tag of a gzip variant: the identity tag with "-gz" inside its
    quotes."""
    return _coding_tag(tag, ".gz")


def _coding_tag(tag: str, suffix: str) -> str:
    """The tag of a coded variant: a tag with the coding's suffix ("-gz",
    "-br", "-zst") inside its quotes, so that no two codings of a file
    share one (RFC 9110 §8.8.3)."""
    return tag[:-1] + "-" + suffix[1:] + '"'
