"""The file side of the server: from a request to a `Response`.

`App` maps a request (method, target, a few headers) to a `Response`: it
asks the `Resolver` (resolve.py, the security boundary) what a path names,
has `Files` (files.py) describe the file once (its representations:
identity, gzip made on the fly, precompressed ``.gz``, ``.br`` and ``.zst``
siblings), and picks the representation and the answer (200, 206, 304,
412, 416, ...) by the rules of headers.py; the server's own pages (errors,
redirects, listings, 404.html) come from pages.py.  App knows no protocol:
the standalone server (protocol.py) and the ASGI and WSGI adapters
(asgi.py, wsgi.py) all answer through `respond`.

Everything learnt about a path is kept for a second in a `CCache`, so that
a busy file costs no system call at all while an edit on disk shows up
within a second.  Bodies answered from memory are kept apart, by file
version, under one byte budget (bodystore.py).
"""

from __future__ import annotations

import functools
import os
import re
import secrets
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Final

from quorva._fastops import CCache
from quorva._serve import renew, stamp
from quorva.bodystore import BodyStore
from quorva.cachecontrol import CachePolicy, Rules
from quorva.fields import AddHeaders, Cors, Extra
from quorva.files import MEMORY_MAX, FileEntry, Files, Variant, file_tag, read_fd
from quorva.headers import (
    KNOWN_METHODS,
    Clock,
    Types,
    accepts_html,
    choose_coding,
    if_range_holds,
    parse_accept_encoding,
    parse_ranges,
    preconditions,
)
from quorva.options import DEFAULTS
from quorva.pages import Listing, Pages
from quorva.resolve import Opened, Refused, Resolver, origin_form, redirect_path
from quorva.response import SERVER_FIELDS, SERVER_NAME, Head, Response

if TYPE_CHECKING:
    from quorva._serve import Renewal

__all__ = [
    "MEMORY_MAX",
    "MULTIPART_MAX",
    "NOT_PLAIN",
    "PLAIN_KEYS",
    "REQUEST_HEADERS",
    "SERVER_NAME",
    "App",
    "Head",
    "Response",
    "file_tag",
]


# A file's codings, in the order of preference among equal q-values: zstd
# and brotli beat gzip at the same weight, in size and decoding speed.
_CODINGS: Final = ("zstd", "br", "gzip")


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
REQUEST_HEADERS: Final = _CONDITIONALS | {
    b"range",
    b"if-range",
    b"accept-encoding",
    b"accept",
    b"origin",
}

# A request is "plain" where the only headers of REQUEST_HEADERS it carries
# are If-None-Match, Accept-Encoding and Accept: its answer from a file
# entry depends on nothing but the entry, HEAD or GET, and those two, so the
# entry keeps it for reuse (`FileEntry.answers`).  Accept only chooses
# whether a missing path is a page route, before the entry is found; the
# headers a front end keeps for itself (Host, the log's User-Agent) do not
# change an answer.
_NOT_PLAIN: Final = REQUEST_HEADERS - {b"if-none-match", b"accept-encoding", b"accept", b"origin"}
# What, of a plain request, chooses among a file entry's answers beside the
# method: the head scanner's key fields (ready.py).
PLAIN_KEYS: Final = (b"if-none-match", b"accept-encoding")
NOT_PLAIN: Final = _NOT_PLAIN
# With `cors` a list of origins, an answer names the request's Origin, so a
# request that has one is not plain either (`App.not_plain`, which the
# server's head scanner is made with too): no answer kept for one origin,
# or for none, goes to another, neither from the entry nor from ready.py's
# table.  Otherwise Origin changes no answer and is ignored as User-Agent is.
NOT_PLAIN_CORS: Final = _NOT_PLAIN | {b"origin"}
# Kept answers per entry: a client cannot grow an entry by varying its
# headers beyond this.
_ANSWERS_MAX: Final = 4
# Only answers without a body are kept whole (every 304, every HEAD): an
# entry lives as long as the working set has room for it, and a body kept
# in it would outlive its place in the body store, beyond the budget, for
# as long.  For a 200 from the store the entry keeps the variant the
# request chose instead, and its body is looked up in the store at each
# use: the coding's choice is made once, and a body the store let go of is
# read again (or made again) as without it.
_ANSWER_BODY_MAX: Final = 0


@dataclass(frozen=True, slots=True)
class _Redirect:
    location: bytes


# The failed lookups remembered for `meta_ttl`: a path that is not there,
# or not to be served, stays so until something changes on disk.  A lack of
# resources (503) and a bad request (400, refused before any lookup) are
# not worth keeping.
_REMEMBERED: Final = frozenset({403, 404})


@dataclass(frozen=True, slots=True)
class _Missing:
    """A path that names nothing that may be served, for `meta_ttl`."""

    status: int


# Keys of the metadata cache for the root's own pages: every request path
# begins with "/", so none of these can be asked for.
_SPA_KEY: Final = "spa:index.html"
_NOT_FOUND_KEY: Final = "404:404.html"


class App:
    """Serves the files below `root`: a folder, or a list of folders, each
    asked in turn until one has the path (its own resolver and rules; the
    first that has it wins).  A single-page app's index.html and the
    404.html come from the first folder.

    `listing`: answer a directory without index.html with an HTML listing.
    `hidden`: serve names that begin with a dot (.git, .env, ...).
    `follow_symlinks`: follow symbolic links wherever they lead, out of
        the folder too (resolve.py says which rules still hold); by
        default only links that stay below it are.
    `max_age`: the Cache-Control max-age in seconds of files no rule names.
    `cache_control`: (glob, Cache-Control value) pairs, the first match
        wins (cachecontrol.py): ``[("*.html", "no-cache")]``.
    `fingerprint`: names that carry their content's hash (a pattern, by
        default caching.FINGERPRINT) get a year and ``immutable``; None
        turns that off.
    `gzip`: compress text on the fly and use ``.gz``, ``.br`` and ``.zst``
        siblings.
    `spa`: a single-page app: a GET or HEAD for a missing path without an
        extension, from a client that accepts HTML, gets the root's
        index.html (history-API routing); missing assets still get 404.
    `gzip_level`: the level given to "fast_gzip".
    `meta_ttl`: seconds for which what was learnt about a path is reused
        as it is; after that a file is looked at again (one stat) before
        it is reused, and anything else is looked up anew.
    `meta_entries`: paths whose file is known at most (the working set).
    `cache_mb`: MiB of bodies kept in memory (small files, small ``.gz``
    siblings, gzip variants), least recently used out first; 0 keeps none
    (every file is sent from disk, and nothing is compressed on the fly).
    `cors`: ``"*"`` or a list of origins for Access-Control-Allow-Origin;
    `headers`: (glob, name, value) rules of fields by path; `add_headers`:
    ``add_headers(path, headers)``, called once per file version to change
    the dict of its fields (fields.py).
    `mime_types`: extension to Content-Type, asked before the built-in
    tables (headers.Types).
    `cache_paths`: exact paths below the root and their Cache-Control,
    after the rules and before the fingerprint (a build's manifest).
    """

    def __init__(
        self,
        root: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] = ".",
        *,
        listing: bool = DEFAULTS["listing"],
        hidden: bool = DEFAULTS["hidden"],
        follow_symlinks: bool = DEFAULTS["follow_symlinks"],
        max_age: int = DEFAULTS["max_age"],
        cache_control: Rules = DEFAULTS["cache_control"],
        fingerprint: re.Pattern[str] | str | None = DEFAULTS["fingerprint"],
        gzip: bool = DEFAULTS["gzip"],
        spa: bool = DEFAULTS["spa"],
        gzip_level: int = 6,
        meta_ttl: float = 1.0,
        cache_mb: int = DEFAULTS["cache_mb"],
        meta_entries: int = DEFAULTS["meta_entries"],
        cors: Cors = DEFAULTS["cors"],
        headers: Sequence[tuple[str, str, str]] = DEFAULTS["headers"],
        add_headers: AddHeaders | None = DEFAULTS["add_headers"],
        mime_types: Mapping[str, str] | Sequence[tuple[str, str]] = DEFAULTS["mime_types"],
        cache_paths: Mapping[str, str] | None = None,
    ) -> None:
        roots = [root] if isinstance(root, (str, os.PathLike)) else list(root)
        if not roots:
            raise ValueError("App: no folder to serve")
        resolvers = [Resolver(r, hidden=hidden, follow_symlinks=follow_symlinks) for r in roots]
        self.resolver = resolvers[0]
        self.root = self.resolver.root
        self.listing = listing
        self.hidden = hidden
        self.max_age = int(max_age)
        self.gzip = gzip
        self.spa = spa
        self.cache_policy = CachePolicy(
            cache_control, max_age=max_age, fingerprint=fingerprint, paths=cache_paths
        )
        self.types = Types(dict(mime_types))
        self.extra = Extra(cors, headers, add_headers)
        self.not_plain = NOT_PLAIN if self.extra.origins is None else NOT_PLAIN_CORS
        self.gzip_level = gzip_level
        self.clock = Clock()
        # Two layers: `_meta` holds what was learnt for `meta_ttl` seconds
        # and is used as it is (no system call); `_known` holds the file
        # entries of the working set for as long as there is room, each
        # reused once `Files.still` finds it unchanged (one stat), so that
        # a site larger than what one second asks for is not walked again
        # and again.  Failed lookups stay in `_meta` only (`_Missing`).
        self._meta = CCache(max_size=max(1, meta_entries), ttl=meta_ttl)
        self._known = CCache(max_size=max(1, meta_entries), ttl=float("inf"))
        # The entry under a key while `_meta` holds it, looking at no disk:
        # what the native replay checks a ready answer against (ready.py).
        self.fresh = self._meta.get

        # Every body answered from memory, keyed by file version (its tag and
        # real path) and coding: a file is read and compressed once per
        # version, however many request paths lead to it (bodystore.py).
        self.bodies = BodyStore(int(cache_mb * 1024 * 1024))
        # This process's share of `cache_mb` (share_memory), and whether a
        # front end's ready answers take part of it (lend_to_replays).
        self.memory = self.bodies.budget
        self.processes = 1  # serving the same files, this one among them
        self._lent = False
        # One `Files` per folder, sharing the body store: a body is kept by
        # its real path, so folders never mix theirs up.
        self.layers = [
            Files(
                resolver,
                self.bodies,
                self.clock,
                self.cache_policy,
                gzip=gzip,
                gzip_level=gzip_level,
                meta_ttl=meta_ttl,
                types=self.types,
                extra=self.extra,
            )
            for resolver in resolvers
        ]
        self.files = self.layers[0]
        # How an entry past `meta_ttl` that is unchanged on disk is renewed
        # natively (renew.cpp): with one folder only, as `_still_known`
        # does, and where a renewal lasts at all.  The Python path renews it
        # in `_meta`; the server's ready answers stamp the entry itself
        # instead (`FileEntry.until`), since a set in `_meta` costs more
        # than the looks and nothing on the replay's path reads it again.
        self.renewal: Renewal | None = None
        self.replay_renewal: Renewal | None = None
        if len(self.layers) == 1 and meta_ttl > 0:
            self.renewal = self.files.renewal(self._known.get, self._meta.set)
            self.replay_renewal = self.files.renewal(
                self._known.get, functools.partial(stamp, meta_ttl)
            )
        self.pages = Pages(self.bodies, self.resolver, self.error)
        # Whether `respond` may hand back a `Later` for an answer made off
        # the caller's thread (a large listing): set by a front end that
        # waits for it without blocking its loop (the server); any other
        # caller gets the whole answer, waited for.
        self.off_loop = False
        # The entry the last `current` found unchanged on disk (ready.py).
        self.checked: object = None

    def share_memory(self, processes: int) -> None:
        """Takes this process's share of the body budget where `processes`
        serve the same files: what they send from the page cache is one
        copy for all of them, what they keep in memory one copy each, so
        `cache_mb` bounds the server as a whole."""
        self.processes = max(1, processes)
        self.memory //= self.processes
        self._size_store()

    def lend_to_replays(self) -> int:
        """The bytes of bodies that a front end's ready answers may keep
        (ready.py): the whole share.  The body store keeps half of it from
        here on, so that what is in memory stays within the share and half
        as much again.  On a busy site nearly every request is a replay, and
        an answer kept in memory is one system call where an answer sent
        from its file takes three (its fstat, head, sendfile).
        Replays never ask the store: once a site has been asked for, what it
        holds is the bodies read last and the gzip variants made here, which
        it keeps before read bodies, so that an answer asked for again after
        the ready answers let go of it is not compressed again.

        Where several processes serve the files, their ready answers send
        a file's bytes from the page cache they share (`shares_files`), and
        the store keeps read bodies within an eighth of the share: they are
        then only asked for by the answers that are not replayed (a Range,
        a stale validator), and the rest of the share stays for the gzip
        variants, of which the store holds the only copy."""
        self._lent = True
        self._size_store()
        return self.memory

    @property
    def shares_files(self) -> bool:
        """Whether the files' bytes are best sent from the page cache, one
        copy for every process, rather than from a copy in each."""
        return self.processes > 1

    def _size_store(self) -> None:
        self.bodies.budget = self.memory // 2 if self._lent else self.memory
        self.bodies.read_budget = self.memory // 8 if self._lent and self.shares_files else None
        self.files.fit_budget()

    def close(self) -> None:
        self.pages.close()
        for files in self.layers:
            files.close()
            files.resolver.close()

    def forget(self) -> None:
        """Forgets what was learnt of the files and every body kept, so
        that each is read again from disk when next asked for (a reload:
        even a file rewritten with its old size and mtime shows)."""
        self._meta.clear()
        self._known.clear()
        self.bodies.clear()
        self.pages.forget()
        self.files.folders.clear()
        self.files.manifests.clear()

    def wait_for_background(self) -> None:
        """Waits until every gzip variant and listing being made in the
        background is done (tests; a server never needs to)."""
        for files in self.layers:
            files.wait_for_background()
        self.pages.wait_for_background()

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
        if ent is None:
            ent = self._still_known(key)
        elif ent.__class__ is _Missing:
            return self.error(ent.status, head)
        for _ in range(2):
            if ent is None:
                try:
                    ent = self._resolve(path, b"accept-encoding" not in headers)
                except Refused as exc:
                    if exc.status != 404 or not self._is_route(path, headers):
                        if exc.status in _REMEMBERED and not self._may_route(path):
                            self._meta.set(key, _Missing(exc.status))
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
                    if ent.__class__ is FileEntry and ent.direct:
                        self._known.set(key, ent)
            if ent.__class__ is _Redirect:
                break
            if ent.__class__ is FileEntry:
                # A route's answer also depends on whether its path is missing,
                # which is not kept: no replay for it.
                replay = key if key is not _SPA_KEY else None
                try:
                    resp = self._file_plain(ent, replay, head, headers)
                except Refused as exc:  # out of descriptors or memory (503)
                    return self.error(exc.status, head)
            else:
                resp = self.pages.list(ent, query, head, headers, self.off_loop)
            if resp is not None:
                return resp
            if ent.__class__ is FileEntry:
                ent.until = 0.0  # as in `_still_known`
            ent = None  # replaced on disk since it was looked at
            self._meta.set(key, None)
            self._known.set(key, None)
        else:
            return self.error(404, head)
        loc = ent.location + (b"?" + query if query else b"")
        return self.pages.short(301, ((b"Location", loc), (b"Cache-Control", REDIRECT_CACHE)), head)

    def current(self, key: str) -> object:
        """The entry under a key while it holds, else None: what an answer
        kept elsewhere for a request is checked against (ready.py).  An
        entry past `meta_ttl` is looked at again here, as `respond` would,
        and is then `checked`: its file and siblings were each stat'd just
        now against what the entry was made from."""
        ent = self._meta.get(key)
        if ent is None:
            ent = self.checked = self._still_known(key)
            return ent
        self.checked = None
        return ent

    def _still_known(self, key: str) -> FileEntry | None:
        """A known file entry that `Files.still` finds unchanged, renewed
        for `meta_ttl`; else None.  With several folders, always None: a
        file found in a later one stops being the answer when an earlier
        one gains the path, which no stat of the file shows."""
        if len(self.layers) > 1:
            return None
        ent: FileEntry | None = self._known.get(key)
        if ent is not None:
            if self.renewal is not None and renew(self.renewal, key, ent):
                return ent  # unchanged, by the native look (renew.cpp)
            if self.files.still(ent):
                self._meta.set(key, ent)
            else:
                ent.until = 0.0  # its ready answers stop at once (replay.cpp)
                ent = None
        return ent

    def error(self, status: int, head_only: bool = False) -> Response:
        """A short plain error page; it never repeats any part of the
        request.  A 404 has the root's 404.html as its body, if there is one."""
        if status == 404:
            page = self._meta.get(_NOT_FOUND_KEY)
            if page is None:
                page = self.pages.not_found()
                self._meta.set(_NOT_FOUND_KEY, page)
            if page:
                return Response(404, page.head, b"" if head_only else page.body)
        hd, body = self.pages.errors[status]
        return Response(status, hd, b"" if head_only else body)

    def _is_route(self, path: bytes, headers: Mapping[bytes, bytes]) -> bool:
        """Whether a missing path is one of a single-page app's routes: no
        extension in its last segment, asked for by a client taking HTML."""
        return self._may_route(path) and accepts_html(headers.get(b"accept"))

    def _may_route(self, path: bytes) -> bool:
        """Whether a missing path is a route for a client that takes HTML:
        such a path is never remembered as missing, since the answer
        depends on each request's Accept."""
        if not self.spa:
            return False
        last = path.rpartition(b"/")[2]
        return b"." not in last and b"%2e" not in last.lower()

    # -- answers ---------------------------------------------------------

    def _file_plain(
        self, ent: FileEntry, key: str | None, head_only: bool, headers: Mapping[bytes, bytes]
    ) -> Response | None:
        """`_file`, through the entry's kept answers where the request is
        plain.  A kept answer is one without a body (a 304, a HEAD), so it
        can go out any number of times, or, for a 200 from the store, the
        variant the request chose, whose body is looked up at each use; both
        die with their entry, so an edit shows as soon as without them.  A
        whole answer to a plain request is also marked as decided by the
        entry under `key` alone (`Response.replay`), for the server's table
        of ready answers; where that table takes the answers, the entry
        keeps none (below)."""
        if not headers.keys().isdisjoint(self.not_plain):
            resp = self._file(ent, head_only, headers)
            if resp is not None and b"origin" in headers and self.extra.origins is not None:
                resp = _allowed(resp, self.extra.allow(headers[b"origin"]))
            return resp
        ae = headers.get(b"accept-encoding")
        answer_key = (head_only, headers.get(b"if-none-match"), ae)
        answers = ent.answers
        if answers is not None:
            kept = answers.get(answer_key)
            if isinstance(kept, Response):
                return kept
            # A 200 from the store: the variant the request chose, while the
            # store holds a body of the length its head says (a gzip made
            # again goes under the same key).
            if kept is not None:
                var = kept
                # A file's own bytes are read again where the store let go
                # of them, as `_file` would after choosing this same variant;
                # a gzip made here is made again by `_file` alone.
                body = self.bodies.get(var.key) if var.made else self.files.body(ent, var)
                if body is not None and len(body) == var.size:
                    resp = Response(200, var.head200, body, variant=var)
                    resp.replay = key
                    return resp
        resp = self._file(ent, head_only, headers)
        if (
            resp is not None
            and resp.variant is not None
            # Until its gzip is decided (made, or none), a client that may
            # take gzip gets identity for now, not for the entry's life; a
            # sibling it prefers (zstd, br) was its answer whatever gzip
            # becomes.
            and (
                ae is None or not ent.vary or ent.gzip is not None or resp.variant is not ent.ident
            )
        ):
            resp.replay = key
            # A front end that keeps ready answers of its own (the server,
            # lend_to_replays) sends this answer again itself, and asks here
            # again only where its table has none: the entry keeps nothing
            # for it, some 300 bytes a file over a site it serves whole.
            if resp.fd < 0 and not self._lent:
                keep: Response | Variant | None = None
                if len(resp.body) <= _ANSWER_BODY_MAX:
                    keep = resp
                elif resp.status == 200:
                    keep = resp.variant
                if keep is not None:
                    if answers is None:
                        answers = ent.answers = {}
                    if len(answers) < _ANSWERS_MAX:
                        answers[answer_key] = keep
        return resp

    def _file(
        self, ent: FileEntry, head_only: bool, headers: Mapping[bytes, bytes]
    ) -> Response | None:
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
                if isinstance(gz, Variant) and gz.made:
                    body = self.bodies.get(gz.key)
                    if body is None:
                        gz = None  # dropped from the store since: made again
                if gz is None:
                    # A client that refuses identity waits for its gzip.
                    gz = self.files.make_gzip(ent, wait=qs[3] <= 0.0)
                    # None while the worker makes it, again where the store
                    # let go of it: undecided, so that the identity answered
                    # meanwhile is not kept as the choice of such a request.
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
                return Response(304, var.head304, variant=var)
            status = preconditions(headers, var.etag, ent.mtime_s, time.time())
            if status == 304:
                return Response(304, var.head304, variant=var)
            if status:
                return self.error(status, head_only)
        if rng is not None:
            return self._partial(ent, rng)
        if head_only:
            return Response(200, var.head200, variant=var)
        if var.memory:
            if body is None:
                body = self.bodies.get(var.key) or self.files.body(ent, var)
                if body is None:
                    return None
            return Response(200, var.head200, body, variant=var)
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns, var.ctime_ns)
        if fd < 0:
            return None
        return Response(200, var.head200, fd=fd, count=var.size, variant=var)

    def _partial(self, ent: FileEntry, ranges: tuple[tuple[int, int], ...]) -> Response | None:
        var = ent.ident
        if not ranges:
            hd, body = self.pages.errors[416]
            return Response(
                416, Head((*hd.fields, (b"Content-Range", b"bytes */%d" % var.size))), body
            )
        if len(ranges) > 1:
            return self._multipart(ent, ranges)
        first, last = ranges[0]
        count = last - first + 1
        hd = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", ent.ctype),
                (b"Content-Length", b"%d" % count),
                (b"Content-Range", b"bytes %d-%d/%d" % (first, last, var.size)),
                (b"ETag", var.tag),
                *ent.common,
            )
        )
        if var.memory:
            data = self.files.body(ent, var)
            if data is None:
                return None
            return Response(206, hd, data[first : last + 1])
        fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns, var.ctime_ns)
        if fd < 0:
            return None
        return Response(206, hd, fd=fd, offset=first, count=count)

    def _multipart(self, ent: FileEntry, ranges: tuple[tuple[int, int], ...]) -> Response | None:
        """Several ranges as multipart/byteranges (RFC 9110 §14.6)."""
        var = ent.ident
        if var.memory:
            data = self.files.body(ent, var)
            if data is None:
                return None
            pieces = [data[first : last + 1] for first, last in ranges]
        else:
            fd = self.resolver.reopen(var.real, var.ino, var.size, var.mtime_ns, var.ctime_ns)
            if fd < 0:
                return None
            try:
                pieces = [read_fd(fd, last - first + 1, first) for first, last in ranges]
            except OSError:
                return None
            finally:
                os.close(fd)
            if any(len(p) != b - a + 1 for p, (a, b) in zip(pieces, ranges, strict=True)):
                return None  # cut short since it was opened: looked up anew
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
                *SERVER_FIELDS,
                (b"Content-Type", b"multipart/byteranges; boundary=" + boundary),
                (b"Content-Length", b"%d" % len(body)),
                (b"ETag", var.tag),
                *ent.common,
            )
        )
        return Response(206, hd, body)

    def _range(
        self, ent: FileEntry, headers: Mapping[bytes, bytes]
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

    # -- gzip ------------------------------------------------------------

    # -- what a path names -------------------------------------------------

    def _resolve(self, raw: bytes, plain: bool = True) -> FileEntry | _Redirect | Listing:
        """What a request path names, in the first folder that has it: a
        file, a redirect to a directory's own path, or a listing; raises
        Refused otherwise (a folder's 404 passes on to the next, any other
        refusal is the answer: the path itself is bad).  `plain`: the
        request takes no coding, so a file's own bytes are read at once."""
        last = len(self.layers) - 1
        for i, files in enumerate(self.layers):
            try:
                return self._resolve_in(files, raw, plain)
            except Refused as exc:
                if exc.status != 404 or i == last:
                    raise
        raise AssertionError("unreachable")  # the last folder's refusal is raised

    def _resolve_in(self, files: Files, raw: bytes, plain: bool) -> FileEntry | _Redirect | Listing:
        """`_resolve` in one folder."""
        resolver = files.resolver
        parts, slash = resolver.parts(raw)
        asked = resolver.path(parts)
        opened = resolver.open_parts(parts)
        try:
            if opened.is_dir:
                if parts and not slash:
                    return _Redirect(redirect_path(parts))
                # With follow_symlinks the real path may lie anywhere, and
                # `open` takes paths as the request writes them.
                where = asked if resolver.follow_symlinks else opened.real
                index = self._index(where, resolver)
                if index is None:
                    if not self.listing:
                        raise Refused(404)
                    return self.pages.folder(where, parts, resolver, opened.st)
                os.close(opened.fd)
                opened = index
                asked = os.path.join(asked, "index.html")
                parts = [*parts, "index.html"]
            elif slash:
                raise Refused(404)  # "file/" names no directory
            return files.describe(asked, opened, "/" + "/".join(parts), plain=plain)
        finally:
            os.close(opened.fd)

    def _root_file(self, spa: bool) -> FileEntry | None:
        """The root's index.html, described as the answer to a single-page
        app's routes, or None where there is none."""
        try:
            index = self._index(self.root)
        except Refused:
            return None  # an index.html that may not be read is none here
        if index is None:
            return None
        try:
            return self.files.describe(
                os.path.join(self.root, "index.html"), index, "/index.html", spa
            )
        finally:
            os.close(index.fd)

    def _index(self, folder: str, resolver: Resolver | None = None) -> Opened | None:
        """The folder's index.html, opened, or None where it has none: an
        "index.html" that is not a regular file (a folder, say) is none.
        `resolver`: the one of the folder's root (default: the first)."""
        try:
            index = (resolver or self.resolver).open(os.path.join(folder, "index.html"))
        except Refused as exc:
            if exc.status != 404:
                raise
            return None
        if index.is_dir:
            os.close(index.fd)
            return None
        return index


# ---------------------------------------------------------------- helpers


def _allowed(resp: Response, origin: bytes | None) -> Response:
    """An answer with Access-Control-Allow-Origin naming `origin`, where
    one is allowed (`cors` a list); its descriptor moves to the new one."""
    if origin is None:
        return resp
    fields = (*resp.head.fields, (b"Access-Control-Allow-Origin", origin))
    out = Response(resp.status, Head(fields), resp.body, variant=resp.variant)
    out.offset, out.count = resp.offset, resp.count
    out.fd = resp.detach()
    return out
