"""Answers ready on the wire, by what decides them.

Most requests to a busy file server are a GET or HEAD of a path with a
dozen header fields, of which only If-None-Match and Accept-Encoding change
the answer; the rest (Cookie, User-Agent, ...) differ from one browser to
the next.  The head scanner (headscan.cpp) reduces a read that is exactly
one such request to a key of what decides its answer: method, target,
version and those fields.  The same key leads to the same answer for as
long as the file entry it was made from is the current one (app.py).  So
the server keeps, by that key, the answer as it went out: its status, its
head and Connection, and a body in memory, or an open file whose bytes
follow the head.  A read with a known key skips the parser, the header
table and `App.respond`: one scan, one lookup, one write.  The status line
and Date are the clock's of the moment, put in front at each send.

What makes a kept answer still right, checked on every use:
- the metadata entry it was made from is still the one under its key (an
  edit on disk shows as soon as without this table);
- an open file is still the inode, size, nanosecond mtime and ctime that
  were checked when it was opened, and still has a name, so a file
  rewritten in place, replaced or removed is never sent under its old
  validator (one fstat of the descriptor kept, where a fresh answer would
  open, fstat and close); the bytes go from that descriptor, the very
  file that was checked.  Where its name leads now is the entry's to
  say, as for an answer in memory.

Only answers that depend on nothing but the request and the entry are
offered (`Response.replay`, set by app.py), only for a read the scanner
took whole, only to a connection that kept its request alive, and never
while the server stops (its answers say "Connection: close").  The table
is bounded in entries, in bytes of memory bodies and in open files; when
full, the oldest entry goes.
"""

from __future__ import annotations

import os
from collections import OrderedDict
from collections.abc import Callable
from typing import TYPE_CHECKING, Final, NamedTuple

from quorva._serve import HeadScanner
from quorva.app import NOT_PLAIN, PLAIN_KEYS
from quorva.resolve import Refused

if TYPE_CHECKING:
    from quorva._serve import Renewal
    from quorva.files import Variant
    from quorva.reader import Request

__all__ = ["READY_FILES_MAX", "Offer", "Ready", "ReadyAnswers", "app_scanner", "head_scanner"]

# Distinct keys kept: a key is a path and the few fields that choose its
# answer, so a site's working set of files fits (a few per file), and a
# client that varies those fields on purpose only pushes out the oldest.
# Each entry costs some 400 bytes beside its body.
READY_MAX: Final = 32 * 1024
# Bytes of memory bodies held by kept answers.  Most are the body store's
# own bytes objects, shared, not copies; the bound is what they may hold
# beyond the store once it lets go of them, never more than the store's
# own budget, so that a small --cache-mb stays small.
READY_BYTES_MAX: Final = 256 * 1024 * 1024
# Open files kept, at most (server.py gives each table what the descriptor
# limit leaves beside the connections): a site's working set of files
# beyond the memory bodies, as nginx's open_file_cache keeps them.  A file
# beyond it is answered by the whole Python path at each request, some
# ten times a kept file's cost: with four workers, each with a quarter of
# the memory, a site of 10,000 files needed some 8,500 kept per worker.
READY_FILES_MAX: Final = 32 * 1024
# A body in memory at least this large that is also a file on disk (not a
# gzip made here) is kept as the open file instead, and goes out through
# the kernel: measured on loopback, one core, a 64 KiB body so goes some
# 35 % faster than copied from memory, a 32 KiB one some 10 % slower.
READY_FILE_MIN: Final = 48 * 1024
# Where several workers send files from the page cache (`files_first`), a
# body up to this size is kept in memory all the same: its answer from
# memory is one system call where from its file it takes three, and a copy
# this small in each worker costs little.  Measured with four workers on
# one 1 KiB file and varied headers: some 160,000 answers a second from
# memory, some 123,000 from the file.  Over a site of 10,000 files of 1 to
# 20 KiB, four workers held 195 MB with this bound and 206 MB with 4 KiB.
READY_COPY_MAX: Final = 2 * 1024


def head_scanner(
    max_url: int, max_headers: int, max_header_bytes: int, logged: frozenset[bytes]
) -> HeadScanner:
    """The scanner whose keys this table is kept by: a plain request's key
    fields in, the fields that make a request not plain left to the parser
    (so are the framing fields: the scanner knows those itself), `logged`
    returned for the access log.  Accept is neither: it chooses only
    whether a missing path is a page route, and no such answer is kept.
    The limits are the parser's, so that a head the parser would refuse
    for its size is the parser's to refuse."""
    return app_scanner(NOT_PLAIN, max_url, max_headers, max_header_bytes, logged)


def app_scanner(
    not_plain: frozenset[bytes],
    max_url: int,
    max_headers: int,
    max_header_bytes: int,
    logged: frozenset[bytes],
) -> HeadScanner:
    """`head_scanner` for an app whose answers depend on more fields
    (`App.not_plain`: Origin too where its `cors` names origins, so that a
    read with an Origin is the parser's, never answered from the table)."""
    return HeadScanner(
        PLAIN_KEYS,
        tuple(sorted(not_plain)),
        tuple(sorted(logged)),
        max_url,
        max_headers,
        max_header_bytes,
    )


class Offer(NamedTuple):
    """An answer as it went out, offered for the key of the request it
    answered: `head` (its fields, with no status line: the response's own
    `Head.wire`, shared with it) and `end` (Connection where it is said,
    and the empty line), `body` (empty where `fd`, a descriptor the offer
    owns, holds it), what the access log says of it, and what it was made
    from."""

    head: bytes
    body: bytes
    request: Request | None  # for the access log; None without one
    status: int
    length: int
    key: str
    variant: Variant | None
    fd: int = -1
    end: bytes = b"\r\n"

    def discard(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)


class Ready(NamedTuple):
    """One answer as it goes out: the clock's status line for `status`,
    then `head`, `end` and `body` (and, where `fd` is not -1, `length`
    bytes of that open file after them) for requests like `request`.
    `head` is the file version's own rendered fields, so that a site's
    answers hold no second copy of them.

    A tuple, and its fields in this order, because replay.cpp reads them
    by position; `test_ready.py` holds the two to each other."""

    head: bytes
    body: bytes
    request: Request | None  # for the access log; None without one
    status: int
    length: int  # body bytes, for the access log
    key: str
    entry: object
    fd: int = -1
    real: str = ""  # the open file's path below the root
    stamp: tuple[int, int, int, int] = (0, 0, 0, 0)  # and its (inode, size, mtime_ns, ctime_ns)
    end: bytes = b"\r\n"  # Connection where it is said, and the empty line


class ReadyAnswers:
    """Kept answers by request key; `current(key)` is the metadata cache's
    lookup, which tells whether an answer's entry still holds."""

    __slots__ = (
        "_bytes", "_checked", "_current", "_fds", "_max", "_max_bytes", "_max_files", "_mem",
        "_reopen", "files_first", "fresh", "map", "renewal",
    )  # fmt: skip

    def __init__(
        self,
        current: Callable[[str], object],
        reopen: Callable[[str, int, int, int, int], int],
        max_bytes: int = READY_BYTES_MAX,
        max_entries: int = READY_MAX,
        max_files: int = READY_FILES_MAX,
        checked: Callable[[], object] | None = None,
        fresh: Callable[[str], object] | None = None,
        renewal: Renewal | None = None,
        files_first: bool = False,
    ) -> None:
        """`reopen(real, ino, size, mtime_ns, ctime_ns)` opens a file
        version that was checked before, or gives -1, or raises Refused
        (Resolver.reopen);
        `max_bytes` bounds the bodies of the answers kept in memory and
        `max_files` the files kept open;
        `checked()` is the entry that the last call of `current` found
        unchanged on disk, each of its files looked at just then (App.checked):
        a kept file of that entry needs no second look;
        `fresh(key)` is the entry under a key within its time to live, with
        no look at the disk (the metadata cache's get): what the native
        replay (replay.cpp) checks an answer against, leaving anything
        else to `get`.  Without it, `current` serves;
        `renewal` is how the native replay may renew an entry past its time
        to live that is unchanged on disk, as `current` would (App.renewal);
        `files_first`: a body that is a file on disk, above READY_COPY_MAX,
        is kept as its open file while `max_files` allow, where several
        processes serve the same files (App.shares_files)."""
        self._max = max_entries
        self._max_bytes = max_bytes
        self._max_files = max_files
        self._current = current
        self._checked = checked
        self._reopen = reopen
        self.fresh = current if fresh is None else fresh
        self.renewal = renewal
        self.files_first = files_first
        # By request key; read by the native replay as it is.
        self.map: dict[str, Ready] = {}
        # The keys of answers in memory and of answers with an open file,
        # each oldest first: popitem(last=False) finds the oldest in
        # constant time, where a dict's first key is found past every hole
        # that earlier drops left at its front.
        self._mem: OrderedDict[str, None] = OrderedDict()
        self._fds: OrderedDict[str, None] = OrderedDict()
        self._bytes = 0

    def __len__(self) -> int:
        return len(self.map)

    @property
    def files(self) -> int:
        """Files kept open."""
        return len(self._fds)

    def get(self, data: str) -> Ready | None:
        """The answer kept for this request key, if it is still right."""
        ready = self.map.get(data)
        if ready is None:
            return None
        entry = self._current(ready.key)
        if entry is not ready.entry:
            self._drop(data)
            return None
        if ready.fd >= 0 and (self._checked is None or self._checked() is not entry):
            # The kept file itself, not its name: what goes out is its bytes,
            # so an edit in place must stop it (size, mtime, ctime), and so
            # must a rename over it or its removal (no name left, ctime).
            # Where the name now leads is the entry's question, looked at
            # once per meta_ttl as for an answer kept in memory.  fstat walks
            # no path: the look at the name was a twelfth of four workers'
            # time on the site benchmark's mix.
            try:
                st = os.fstat(ready.fd)
            except OSError:
                st = None
            if (
                st is None
                or st.st_nlink == 0
                or (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns) != ready.stamp
            ):
                self._drop(data)
                return None
        return ready

    def offer(self, data: str, offer: Offer) -> None:
        """Keeps `offer` as the answer to the request key `data`; the table
        owns its descriptor from here on.

        A body in memory is kept as it is while the table's bytes allow;
        beyond them, or from READY_FILE_MIN up, or with `files_first` above
        READY_COPY_MAX while files may be kept, a body that is a file on
        disk (not a gzip made here) is kept as the open file instead and
        goes out through the kernel from the page cache, which every worker
        shares, rather than as one more private copy."""
        entry = self._current(offer.key)
        if entry is None or data in self.map:
            offer.discard()
            return
        body, length, variant, fd = offer.body, offer.length, offer.variant, offer.fd
        real = ""
        stamp = (0, 0, 0, 0)
        if (
            fd < 0
            and body
            and variant is not None
            and not variant.made
            and self._max_files > 0
            and (
                length >= READY_FILE_MIN
                or self._bytes + length > self._max_bytes
                or (
                    self.files_first
                    and length > READY_COPY_MAX
                    and len(self._fds) < self._max_files
                )
            )
        ):
            try:
                fd = self._reopen(
                    variant.real, variant.ino, variant.size, variant.mtime_ns, variant.ctime_ns
                )
            except Refused:
                fd = -1  # out of descriptors: kept in memory, or not at all
            if fd >= 0:
                body = b""
        if fd >= 0:
            if variant is None or self._max_files <= 0:
                os.close(fd)
                return
            while len(self._fds) >= self._max_files:
                self._drop(self._fds.popitem(last=False)[0])
            real = variant.real
            stamp = (variant.ino, variant.size, variant.mtime_ns, variant.ctime_ns)
        elif length > self._max_bytes // 8:
            return  # a few such would be the whole table
        while self._mem and self._bytes + len(body) > self._max_bytes:
            self._drop(self._mem.popitem(last=False)[0])
        while len(self.map) >= self._max:
            oldest = self._mem if self._mem else self._fds
            self._drop(oldest.popitem(last=False)[0])
        self.map[data] = Ready(
            offer.head,
            body,
            offer.request,
            offer.status,
            length,
            offer.key,
            entry,
            fd,
            real,
            stamp,
            offer.end,
        )
        if fd >= 0:
            self._fds[data] = None
        else:
            self._mem[data] = None
            self._bytes += len(body)

    def _drop(self, data: str) -> None:
        """Forgets one answer (its key may already be out of its order)."""
        ready = self.map.pop(data)
        if ready.fd >= 0:
            os.close(ready.fd)
            self._fds.pop(data, None)
        else:
            self._bytes -= len(ready.body)
            self._mem.pop(data, None)

    def clear(self) -> None:
        """Forgets every answer and closes their files."""
        for ready in self.map.values():
            if ready.fd >= 0:
                os.close(ready.fd)
        self.map.clear()
        self._mem.clear()
        self._fds.clear()
        self._bytes = 0
