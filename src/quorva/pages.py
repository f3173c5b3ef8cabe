"""The server's own pages: errors, redirects, folder listings, 404.html.

Every page here is short and fixed, or made from names the file system
gives: none repeats any part of a request.  Listings escape each name for
the page and link it by a relative path no name can turn into a scheme
(resolve.py, `listing_href`); the only other links are the parent folder
("../") and the orders the page can be sorted in ("?sort=size&order=desc"),
fixed texts.

A listing is made from one read of its folder, each entry's details (size,
mtime) from one lstat.  A small folder is listed at once, on the caller's
thread, and its page lives as long as the path's entry (`meta_ttl`), as a
file's description does.  A large one (more than `INLINE_NAMES` names) is
listed by a worker thread, and its page is kept against the folder's mtime
and ctime, by order: a name added, removed or renamed changes them
(POSIX), so the next request after such a change waits for a page made
after it, while an edit of a file in place (which they do not show) shows
within `LISTING_REFRESH` seconds, the page kept meanwhile being answered
while the next is made.
"""

from __future__ import annotations

import hashlib
import html
import os
import re
import stat
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import wait as futures_wait
from dataclasses import dataclass, field
from operator import attrgetter
from typing import Final

from quorva.bodystore import BodyStore
from quorva.files import MEMORY_MAX, read_fd
from quorva.folders import SETTLE_NS
from quorva.headers import etag_matches, reason
from quorva.resolve import Listed, Refused, Resolver, listing_href, shown
from quorva.response import SERVER_FIELDS, Field, Head, Later, Response

__all__ = [
    "DEFAULT_SORT",
    "INLINE_NAMES",
    "LISTING_REFRESH",
    "ErrorBody",
    "Listing",
    "Page",
    "Pages",
    "Sort",
    "human_size",
    "listing_page",
    "listing_sort",
]

# A folder of up to this many names is listed on the caller's thread (the
# event loop, in the server).  A listing costs some 1.5 times what the bare
# one of names alone did (its lstat, its row, the sort): 5 to 7 us a name
# where that one took 0.36 to 0.5 s for 100,000, so 200 names hold the loop
# for about a millisecond, the bound gzip keeps to (files.GZIP_INLINE_MAX).
# A larger folder goes to the worker.
INLINE_NAMES: Final = 200

# A folder whose size, as the file system reports it, is beyond this holds
# more than INLINE_NAMES names on the common file systems (tmpfs counts 20
# bytes a name, ext4 some 24 to 40 in blocks of 4 KiB), and goes to the
# worker without an attempt on the loop; below it, the attempt counts the
# names and stops past INLINE_NAMES (so on file systems that report no
# size for a folder, too).
LARGE_FOLDER_BYTES: Final = 8 * 1024

# Seconds for which a large folder's page is answered as it is while the
# folder's mtime and ctime stay the same; after that it is still answered
# once more while the worker lists the folder again, so that the sizes and
# times of files edited in place catch up.  Listing 100,000 names costs the
# worker about half a second, some of it holding the interpreter lock: at
# most once in ten seconds per page, that is a few per cent of one core.
LISTING_REFRESH: Final = 10.0

# Large folders' pages remembered at most (their bodies are in the body
# store, under its budget; this bounds the records that point at them).
_LARGE_KEPT: Final = 256

# Listings waiting for the worker at most: beyond it a request for yet
# another large folder is answered 503 with Retry-After, so a crawl of many
# large folders holds a bounded queue (each costs up to half a second).
_JOBS_MAX: Final = 16

# The orders of a listing: the key ("name", "size", "time") and whether it
# is descending.
Sort = tuple[str, bool]
DEFAULT_SORT: Final[Sort] = ("name", False)
# The order a column's link asks for first: names from A, the largest and
# the newest first.
_FIRST_ORDER: Final = {"name": False, "size": True, "time": True}
_KEYS: Final = {b"name": "name", b"size": "size", b"time": "time"}

# Statuses that get a short plain-text page of their own.
_ERROR_CODES: Final = (400, 403, 404, 405, 406, 408, 412, 413, 414, 416, 431, 500, 501, 503, 505)


@dataclass(frozen=True, slots=True)
class Page:
    """A listing: its heads for 200 and 304, and its body, kept in the body
    store under `key` (or here, for a page larger than the whole budget)."""

    key: str
    body: bytes | None
    etag: str
    head200: Head
    head304: Head


@dataclass(slots=True, eq=False)
class Listing:
    """A path that names a folder to list, for `meta_ttl` seconds: the
    folder's real path and resolver, the path's segments, the folder's
    mtime and ctime (`stamp`) as found at `seen_ns` (time.time_ns), whether
    it is large, and, for a small one, its pages by order as made while
    this entry lives."""

    real: str
    parts: tuple[str, ...]
    resolver: Resolver
    stamp: tuple[int, int]
    seen_ns: int
    large: bool
    pages: dict[Sort, Page] = field(default_factory=dict)


@dataclass(frozen=True, slots=True)
class _Made:
    """A large folder's page, with what it was made from: the folder's
    mtime and ctime, the moment it was read (time.time_ns), whether that
    lay well after its last change (folders.py), and when it was made
    (monotonic)."""

    page: Page
    stamp: tuple[int, int]
    read_ns: int
    settled: bool
    made: float

    def holds_for(self, ent: Listing) -> bool:
        """Whether this page shows the folder as `ent` found it, or later."""
        if self.read_ns >= ent.seen_ns:
            return True  # read after the entry looked at the folder
        return self.settled and self.stamp == ent.stamp


@dataclass(frozen=True, slots=True)
class _Job:
    """A listing being made by the worker, asked for at `since_ns`."""

    future: Future[tuple[Page, bytes] | int]
    since_ns: int
    token: object  # which job the worker is running, once replaced


@dataclass(frozen=True, slots=True)
class ErrorBody:
    """The root's 404.html, as the body of every 404."""

    head: Head
    body: bytes


class Pages:
    """Makes the server's own pages; listings keep their bodies in the
    body store like files."""

    def __init__(
        self,
        bodies: BodyStore,
        resolver: Resolver,
        error: Callable[[int, bool], Response] | None = None,
    ) -> None:
        self.bodies = bodies
        self.resolver = resolver
        self.errors = {code: self._error_page(code) for code in _ERROR_CODES}
        # The answer for a status (App.error, with the root's 404.html).
        self.error = error or self._plain_error
        self.refresh = LISTING_REFRESH
        # Large folders' pages, by real path and order, and the listings
        # being made; the worker writes both, under the lock.
        self._made: OrderedDict[tuple[str, Sort], _Made] = OrderedDict()
        self._jobs: dict[tuple[str, Sort], _Job] = {}
        self._lock = threading.Lock()
        self._worker: ThreadPoolExecutor | None = None

    def _plain_error(self, status: int, head_only: bool) -> Response:
        hd, body = self.errors[status]
        return Response(status, hd, b"" if head_only else body)

    def close(self) -> None:
        if self._worker is not None:
            self._worker.shutdown(wait=True, cancel_futures=True)

    def wait_for_background(self) -> None:
        """Waits until every listing being made is done (tests)."""
        with self._lock:
            jobs = [job.future for job in self._jobs.values()]
        futures_wait(jobs)

    def forget(self) -> None:
        with self._lock:
            self._made.clear()

    def _error_page(self, code: int) -> tuple[Head, bytes]:
        body = f"{code} {reason(code)}\n".encode()
        extra: tuple[Field, ...] = ()
        if code == 405:
            extra = ((b"Allow", b"GET, HEAD"),)
        elif code == 503:
            extra = ((b"Retry-After", b"1"),)
        head = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
                *extra,
            )
        )
        return head, body

    def short(self, status: int, extra: tuple[Field, ...], head_only: bool) -> Response:
        body = b"%d %s\n" % (status, reason(status).encode())
        hd = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *extra,
            )
        )
        return Response(status, hd, b"" if head_only else body)

    def answer(
        self,
        ent: Page,
        head_only: bool,
        headers: Mapping[bytes, bytes],
        body: bytes | None = None,
    ) -> Response | None:
        """A listing's answer, or None if its body was dropped from the store
        since (the folder is then listed again).  `body`: the page's, where
        the caller has it."""
        inm = headers.get(b"if-none-match")
        if inm is not None and etag_matches(inm, ent.etag):
            return Response(304, ent.head304)
        if head_only:
            return Response(200, ent.head200)
        if body is None:
            body = ent.body if ent.body is not None else self.bodies.get(ent.key)
        if body is None:
            return None
        return Response(200, ent.head200, body)

    # -- listings ----------------------------------------------------------

    def folder(
        self, real: str, parts: list[str], resolver: Resolver, st: os.stat_result
    ) -> Listing:
        """The entry of a path that names a folder to list (`st`: its fstat)."""
        return Listing(
            real,
            tuple(parts),
            resolver,
            (st.st_mtime_ns, st.st_ctime_ns),
            time.time_ns(),
            st.st_size > LARGE_FOLDER_BYTES,
        )

    def list(
        self,
        ent: Listing,
        query: bytes,
        head_only: bool,
        headers: Mapping[bytes, bytes],
        later: bool,
    ) -> Response | None:
        """A folder's listing, in the order the query asks for; None where
        the folder is gone since `ent` found it.  A large folder's page not
        yet made is a `Later` where `later` is set, else waited for."""
        sort = listing_sort(query)
        if not ent.large:
            page = ent.pages.get(sort)
            if page is None:
                made = self._make(ent, sort, INLINE_NAMES)
                if made == 503:
                    return self.error(503, head_only)  # out of descriptors: not gone
                if isinstance(made, int):
                    return None
                if made is not None:
                    page = ent.pages[sort] = made[0]
                else:
                    ent.large = True  # more names than the loop should list
            if page is not None:
                return self.answer(page, head_only, headers)
        key = (ent.real, sort)
        kept = self._made.get(key)
        if kept is not None and kept.holds_for(ent):
            resp = self.answer(kept.page, head_only, headers)
            if resp is not None:
                if time.monotonic() - kept.made > self.refresh:
                    self._listed_later(ent, sort, kept.made)  # details catch up
                return resp
        job = self._listed_later(ent, sort)
        if job is None:
            return self.error(503, head_only)

        def finish() -> Response:
            made = job.result()
            if isinstance(made, int):
                return self.error(made, head_only)
            resp = self.answer(made[0], head_only, headers, made[1])
            assert resp is not None  # with its body given
            return resp

        return Later(job, finish) if later else finish()

    def _listed_later(
        self, ent: Listing, sort: Sort, stale: float | None = None
    ) -> Future[tuple[Page, bytes] | int] | None:
        """The worker's listing of a large folder, asked for now: one
        already under way if it was asked for after `ent` found the folder,
        else a new one; None where too many are waiting.  With `stale` (the
        kept page's time), only where that page has not been replaced."""
        key = (ent.real, sort)
        with self._lock:
            job = self._jobs.get(key)
            if job is not None and job.since_ns >= ent.seen_ns:
                return job.future
            if stale is not None:
                kept = self._made.get(key)
                if job is not None or kept is None or kept.made != stale:
                    return None  # under way, or replaced already
            if len(self._jobs) >= _JOBS_MAX:
                return None
            if self._worker is None:
                self._worker = ThreadPoolExecutor(1, thread_name_prefix="quorva-listing")
            token = object()
            future = self._worker.submit(self._make_large, ent, sort, token)
            self._jobs[key] = _Job(future, time.time_ns(), token)
            return future

    def _make_large(self, ent: Listing, sort: Sort, token: object) -> tuple[Page, bytes] | int:
        """On the worker: lists a large folder and keeps its page."""
        key = (ent.real, sort)
        try:
            return self._make(ent, sort, -1, key)  # type: ignore[return-value]  # no limit
        finally:
            with self._lock:
                job = self._jobs.get(key)
                if job is not None and job.token is token:
                    del self._jobs[key]

    def _make(
        self, ent: Listing, sort: Sort, limit: int, key: tuple[str, Sort] | None = None
    ) -> tuple[Page, bytes] | int | None:
        """Lists a folder: its page and body; a status where it can no
        longer be opened as a folder; None where it has more than `limit`
        names.  With `key`, a page kept in the store is remembered there."""
        resolver = ent.resolver
        try:
            opened = resolver.open(ent.real)
        except Refused as exc:
            return exc.status
        try:
            if not opened.is_dir:
                return 404
            read_ns = time.time_ns()
            try:
                entries = resolver.visible_entries(opened.fd, ent.real, limit)
            except Refused as exc:  # 503 out of descriptors, or the folder gone
                return exc.status
        finally:
            os.close(opened.fd)
        if entries is None:
            return None
        body = listing_page(entries, ent.parts, sort)
        page = self.listing(body)
        if key is not None and page.body is None:
            st = opened.st
            stamp = (st.st_mtime_ns, st.st_ctime_ns)
            settled = max(stamp) + SETTLE_NS <= read_ns
            with self._lock:
                self._made[key] = _Made(page, stamp, read_ns, settled, time.monotonic())
                self._made.move_to_end(key)
                while len(self._made) > _LARGE_KEPT:
                    self._made.popitem(last=False)
        return page, body

    def listing(self, body: bytes) -> Page:
        # A listing changes whenever a name is added or removed, or a file
        # in it is edited, and the folder's mtime is no validator for that
        # (a rename within it is seen, a file's edit is not): the tag is a
        # hash of the page itself, and "no-cache" makes every use a
        # revalidation, answered 304 while it is the same.  A hash of the
        # page keys its body too: each order is a page of its own, and
        # equal pages share a body.
        tag = '"%s"' % hashlib.blake2b(body, digest_size=12).hexdigest()
        validators = ((b"Cache-Control", b"no-cache"), (b"ETag", tag.encode()))
        head200 = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *validators,
            )
        )
        key = "page:" + tag  # a hash of the page: equal pages share a body
        kept = self.bodies.put(key, body, dear=True)
        return Page(key, None if kept else body, tag, head200, Head((*SERVER_FIELDS, *validators)))

    def not_found(self) -> ErrorBody | bool:
        """The root's 404.html, or False where there is none (or it is
        larger than a body kept in memory)."""
        try:
            _, fd, st = self.resolver.open(os.path.join(self.resolver.root, "404.html"))
        except Refused:
            return False
        try:
            if not stat.S_ISREG(st.st_mode) or st.st_size > MEMORY_MAX:
                return False
            body = read_fd(fd, st.st_size)
        finally:
            os.close(fd)
        head = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
            )
        )
        return ErrorBody(head, body)


def listing_sort(query: bytes) -> Sort:
    """The order a listing's query asks for: ``sort`` one of name, size and
    time, ``order`` asc or desc (by default the column's first order);
    anything else is the default, by name from A."""
    if not query:
        return DEFAULT_SORT
    key = order = None
    for pair in query.split(b"&"):
        name, _, value = pair.partition(b"=")
        if name == b"sort":
            key = _KEYS.get(value)
        elif name == b"order" and value in (b"asc", b"desc"):
            order = value == b"desc"
    key = key or "name"
    return key, _FIRST_ORDER[key] if order is None else order


_UNITS: Final = ("KiB", "MiB", "GiB", "TiB", "PiB")


def human_size(size: int) -> str:
    """A size for people: bytes below 1 KiB, else in binary units with one
    decimal below 10 ("1.5 KiB", "12 MiB")."""
    if size < 1024:
        return f"{size} B"
    value = float(size)
    for unit in _UNITS:
        value /= 1024.0
        if value < 1023.95 or unit == _UNITS[-1]:
            break
    return f"{value:.1f} {unit}" if value < 9.95 else f"{value:.0f} {unit}"


# The page's own look: readable on a phone (the viewport follows the
# device's width, long names wrap, the numbers never do), in the reader's
# colour scheme.  Fixed text, no script.
_STYLE: Final = (
    "<style>"
    ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"
    "body{margin:1em auto;max-width:60em;padding:0 .5em}"
    "h1{font-size:1.25em;overflow-wrap:anywhere}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{padding:.3em .5em;text-align:left;vertical-align:top}"
    "th{border-bottom:1px solid}"
    "td:first-child{overflow-wrap:anywhere}"
    "td+td,th+th{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}"
    "tr:nth-child(even) td{background:rgba(128,128,128,.1)}"
    "a{text-decoration:none}a:hover{text-decoration:underline}"
    "@media (max-width:30em){body{font-size:.9em}th,td{padding:.3em .2em}}"
    "</style>"
)

_COLUMNS: Final = (("name", "Name"), ("size", "Size"), ("time", "Modified (UTC)"))


def _header(sort: Sort) -> str:
    """The table's head: each column links to its order, the current
    column to the other way round, marked for people and screen readers."""
    cells = []
    for key, label in _COLUMNS:
        if key == sort[0]:
            desc = not sort[1]
            mark = " \u25bc" if sort[1] else " \u25b2"
            aria = ' aria-sort="%s"' % ("descending" if sort[1] else "ascending")
        else:
            desc, mark, aria = _FIRST_ORDER[key], "", ""
        order = "desc" if desc else "asc"
        cells.append(f'<th{aria}><a href="?sort={key}&amp;order={order}">{label}</a>{mark}</th>')
    return "<tr>" + "".join(cells) + "</tr>"


def _when(mtime: float) -> str:
    if mtime < 0:
        return ""
    try:
        return time.strftime("%Y-%m-%d %H:%M", time.gmtime(mtime))
    except (OverflowError, OSError, ValueError):
        return ""


def _sorted(entries: list[Listed], sort: Sort) -> list[Listed]:
    """Folders first, then files, each in the order asked for (folders,
    which show no size, by name from A where that is by size); names
    compare without case first, then exactly, so the order is total."""
    key, desc = sort
    folders = [e for e in entries if e.name[-1] == "/"]
    files = [e for e in entries if e.name[-1] != "/"]
    if key == "size":
        return _ordered(folders, "name", False) + _ordered(files, key, desc)
    return _ordered(folders, key, desc) + _ordered(files, key, desc)


def _ordered(entries: list[Listed], key: str, desc: bool) -> list[Listed]:
    """Stable sorts by one key each, the last by the first key: far
    cheaper than one sort by a tuple of them."""
    entries.sort(key=_NAME, reverse=desc)
    entries.sort(key=_folded, reverse=desc)
    if key == "size":
        entries.sort(key=_SIZE, reverse=desc)
    elif key == "time":
        entries.sort(key=_MTIME, reverse=desc)
    return entries


_NAME: Final = attrgetter("name")
_SIZE: Final = attrgetter("size")
_MTIME: Final = attrgetter("mtime")


def _folded(e: Listed) -> str:
    return e.name.casefold()


# Names whose link and text are the name itself: nothing to encode or
# escape (unreserved characters of RFC 3986 §2.3, a folder's final "/").
_PLAIN_NAME: Final = re.compile(r"[A-Za-z0-9._~-]+/?")


def listing_page(entries: list[Listed], parts: tuple[str, ...], sort: Sort = DEFAULT_SORT) -> bytes:
    """A folder's page: a parent link (below the root), then one row per
    entry with its size and modification time, in the order `sort`."""
    # Names come from the file system: each is escaped for the page, and its
    # link is a relative path that no name can turn into a scheme.  The
    # rows' end tags are left out (HTML allows it): some 20 bytes less a
    # name on a page that may list 100,000.
    # Sizes and minutes repeat across a folder: each is formatted once.
    escape = html.escape
    plain = _PLAIN_NAME.fullmatch
    title = escape(shown("/" + "".join(p + "/" for p in parts)))
    sizes: dict[int, str] = {-1: ""}
    minutes: dict[int, str] = {}
    rows = []
    if parts:
        rows.append('<tr><td><a href="../">../</a><td><td>\n')
    for name, size, mtime in _sorted(entries, sort):
        if plain(name):
            href = text = name
        else:
            href, text = escape(listing_href(name)[2:]), escape(shown(name))
        if size < 0 and name[-1] == "/":
            shown_size = "\u2014"
        else:
            shown_size = sizes.get(size) or sizes.setdefault(size, human_size(size))
        minute = int(mtime // 60) if mtime >= 0 else -1
        when = minutes.get(minute)
        if when is None:
            when = minutes[minute] = _when(mtime)
        rows.append(f'<tr><td><a href="./{href}">{text}</a><td>{shown_size}<td>{when}\n')
    body = (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>Index of {title}</title>\n{_STYLE}</head>\n"
        f"<body><h1>Index of {title}</h1>\n<table>\n<thead>{_header(sort)}</thead>\n<tbody>\n"
        f"{''.join(rows)}</tbody></table>\n</body></html>\n"
    )
    return body.encode()
