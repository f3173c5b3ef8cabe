"""Answers ready on the wire, by the exact bytes of the request.

Most requests to a busy file server are the same few byte strings again
and again: a browser, a CDN or a load generator asks for the same path
with the same headers.  The same bytes parse to the same request, and the
same request to the same answer for as long as the file entry it was made
from is the current one (app.py keeps an entry for `meta_ttl` seconds) and
its Date is the same second.  So the server keeps, by the bytes of a read
that held exactly one whole request, the whole answer as it went on the
wire: status line, Date, head, Connection, and a body in memory, or an
open file whose bytes follow the head.  A read that is one of these skips
the parser, the header table and `App.respond`: one lookup, one write.

What makes a kept answer still right, checked on every use:
- its second is the clock's (the Date in it), else everything goes;
- the metadata entry it was made from is still the one under its key (an
  edit on disk shows as soon as without this table);
- the name of an open file still leads to the inode, size and nanosecond
  mtime that were checked when it was opened, so a file replaced or
  rewritten in place is never sent under its old validator (one stat,
  where a fresh answer would open, fstat and close); the bytes go from
  the descriptor kept, the very file that was checked.

Only answers that depend on nothing but the request and the entry are
offered (`Response.replay`, set by app.py), only to a connection that
kept its request alive, and never while the server stops (its answers
say "Connection: close").  The table is bounded in entries, in bytes of
memory bodies and in open files; when full, the oldest entry goes.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import TYPE_CHECKING, Final, NamedTuple

from quorva.headers import Clock

if TYPE_CHECKING:
    from quorva.files import Variant
    from quorva.protocol import Request

__all__ = ["READY_FILES_MAX", "Offer", "Ready", "ReadyAnswers"]

# Distinct request byte strings kept: the hot set of a site is small, and a
# client that varies its headers on purpose only pushes out the oldest.
READY_MAX: Final = 512
# Bytes of bodies kept in answers, copies beyond the body store, for a
# second at most, as each clock tick empties the table; never more than the
# body store's own budget, so that a small --cache-mb stays small (heads
# are bounded by the count of entries).
READY_BYTES_MAX: Final = 8 * 1024 * 1024
# Open files kept (server.py leaves room for them under the fd limit).
READY_FILES_MAX: Final = 64
# A body in memory at least this large that is also a file on disk (not a
# gzip made here) is kept as the open file instead, and goes out through
# the kernel: measured on loopback, one core, a 64 KiB body so goes some
# 35 % faster than copied from memory, a 32 KiB one some 10 % slower.
READY_FILE_MIN: Final = 48 * 1024


class Offer(NamedTuple):
    """An answer as it went out, offered for the request bytes it answered:
    `wire` (the head alone where `fd`, a descriptor the offer owns, holds
    the body), what the access log says of it, and what it was made from."""

    wire: bytes
    request: Request
    status: int
    length: int
    key: str
    variant: Variant | None
    fd: int = -1

    def discard(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)


class Ready:
    """One answer as it goes out: `wire` (and, where `fd` is not -1,
    `length` bytes of that open file after it) for the request `request`."""

    __slots__ = (
        "entry", "fd", "key", "length", "real", "request", "stamp", "status", "wire",
    )  # fmt: skip

    def __init__(
        self,
        wire: bytes,
        request: Request,
        status: int,
        length: int,
        key: str,
        entry: object,
        fd: int = -1,
        real: str = "",
        stamp: tuple[int, int, int] = (0, 0, 0),
    ) -> None:
        self.wire = wire
        self.request = request
        self.status = status
        self.length = length  # body bytes, for the access log
        self.key = key
        self.entry = entry
        self.fd = fd
        self.real = real  # the open file's path below the root
        self.stamp = stamp  # and its (inode, size, mtime_ns)


class ReadyAnswers:
    """Kept answers by request bytes; `current(key)` is the metadata
    cache's lookup, which tells whether an answer's entry still holds."""

    __slots__ = (
        "_bytes", "_clock", "_current", "_files", "_map", "_max_bytes", "_reopen", "_second",
    )  # fmt: skip

    def __init__(
        self,
        clock: Clock,
        current: Callable[[str], object],
        reopen: Callable[[str, int, int, int], int],
        max_bytes: int = READY_BYTES_MAX,
    ) -> None:
        """`reopen(real, ino, size, mtime_ns)` opens a file version that was
        checked before, or gives -1 (Resolver.reopen); `max_bytes` bounds
        the answers kept in memory."""
        self._clock = clock
        self._max_bytes = max_bytes
        self._current = current
        self._reopen = reopen
        self._map: dict[bytes, Ready] = {}
        self._second = clock.second
        self._bytes = 0
        self._files = 0

    def __len__(self) -> int:
        return len(self._map)

    def get(self, data: bytes) -> Ready | None:
        """The answer kept for these request bytes, if it is still right."""
        if self._second != self._clock.second:
            self.clear()
            return None
        ready = self._map.get(data)
        if ready is None:
            return None
        if self._current(ready.key) is not ready.entry:
            self._drop(data)
            return None
        if ready.fd >= 0:
            try:
                st = os.stat(ready.real, follow_symlinks=False)
            except OSError:
                st = None
            if st is None or (st.st_ino, st.st_size, st.st_mtime_ns) != ready.stamp:
                self._drop(data)
                return None
        return ready

    def offer(self, data: bytes, offer: Offer) -> None:
        """Keeps `offer` as the answer to the request bytes `data`; the
        table owns its descriptor from here on."""
        if self._second != self._clock.second:
            self.clear()
        entry = self._current(offer.key)
        if entry is None or data in self._map:
            offer.discard()
            return
        wire, length, variant, fd = offer.wire, offer.length, offer.variant, offer.fd
        real = ""
        stamp = (0, 0, 0)
        if fd < 0 and variant is not None and not variant.made and length >= READY_FILE_MIN:
            fd = self._reopen(variant.real, variant.ino, variant.size, variant.mtime_ns)
            if fd >= 0:
                wire = wire[: len(wire) - length]
        if fd >= 0:
            if variant is None:
                os.close(fd)
                return
            while self._files >= READY_FILES_MAX:
                self._drop_oldest()
            real = variant.real
            stamp = (variant.ino, variant.size, variant.mtime_ns)
            self._files += 1
        elif length > self._max_bytes // 8:
            return  # a few such would be the whole table
        else:
            self._bytes += length
        while self._map and (len(self._map) >= READY_MAX or self._bytes > self._max_bytes):
            self._drop_oldest()
        self._map[data] = Ready(
            wire,
            offer.request,
            offer.status,
            length,
            offer.key,
            entry,
            fd,
            real,
            stamp,
        )

    def _drop_oldest(self) -> None:
        self._drop(next(iter(self._map)))

    def _drop(self, data: bytes) -> None:
        ready = self._map.pop(data)
        if ready.fd >= 0:
            os.close(ready.fd)
            self._files -= 1
        else:
            self._bytes -= ready.length

    def clear(self) -> None:
        """Forgets every answer and closes their files."""
        for ready in self._map.values():
            if ready.fd >= 0:
                os.close(ready.fd)
        self._map.clear()
        self._bytes = self._files = 0
        self._second = self._clock.second
