"""Bodies kept in memory, under one byte budget.

Every body the server answers from memory (a small file, a small ``.gz``
sibling, a gzip variant made on the fly, a listing) lives in one
`BodyStore`, keyed by the file version it came from (a listing by a hash
of itself), and nowhere else for longer than one
answer: the descriptions of files refer to their bodies by key.  So the
budget is a true bound on what the bodies hold, however many paths, file
versions or variants there are.

When a body would take the store over its budget, the least recently used
bodies go first, those read from a file (`dear=False`) before those made
here (a gzip, a listing: `dear=True`).  A body read again costs a lookup
and a read; one made again costs its compression, a hundred times more:
with the store too small for a site's bodies, as each of several workers'
shares is, reading siblings again beat making gzips again.  Read bodies
may also be bounded apart, by `read_budget` within the budget: where
several workers send files from the page cache they share (app.py), a
body read into one worker's store is seldom asked of it again, while a
gzip made there is the only copy.  Each entry is charged its length plus
`ENTRY_COST`, the key, the bytes object and the dictionary's links, so
that even entries of no length (the mark of a file that gzip does not
shrink) are bounded in number.  A get is a hit's only bookkeeping: it
moves the entry to the most recently used end.

The store is used from the event loop and from the compression worker
(app.py), and may be from an embedder's threads.  Writers take its lock,
held only for the dictionary operations, never while a body is read or
made.  A get takes none, being on every answer's path: its two dictionary
operations are each atomic, a writer may drop the entry between them (the
get then still returns the body it found), and only writers change `used`.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from typing import Final

__all__ = ["ENTRY_COST", "BodyStore"]

# What an entry costs besides its body: a key of some hundred characters,
# the bytes object's header and the ordered dictionary's node.
ENTRY_COST: Final = 256


class BodyStore:
    """Keyed bodies whose lengths (each plus ENTRY_COST) add up to at most
    `budget` bytes, those read from files to at most `read_budget` (None:
    the whole budget); least recently used out first."""

    __slots__ = ("_dear", "_entries", "_lock", "_read", "budget", "read_budget", "used")

    def __init__(self, budget: int) -> None:
        self.budget = max(0, int(budget))
        self.read_budget: int | None = None
        self.used = 0
        self._read = 0  # what the read bodies are charged, within `used`
        self._entries: OrderedDict[str, bytes] = OrderedDict()  # read from files
        self._dear: OrderedDict[str, bytes] = OrderedDict()  # made here
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._entries) + len(self._dear)

    def fits(self, size: int) -> bool:
        """Whether a body of `size` bytes read from a file can be kept at
        all."""
        return size + ENTRY_COST <= self._read_bound()

    def _read_bound(self) -> int:
        read = self.read_budget
        return self.budget if read is None else min(self.budget, read)

    def get(self, key: str) -> bytes | None:
        """The body stored under `key` (now the most recently used), or None."""
        entries = self._entries
        body = entries.get(key)
        if body is None:
            entries = self._dear
            body = entries.get(key)
        if body is not None:
            try:
                entries.move_to_end(key)
            except KeyError:
                pass  # dropped by a writer meanwhile
        return body

    def put(self, key: str, body: bytes, dear: bool = False) -> bool:
        """Keeps `body` under `key`, making room by dropping the least
        recently used, read ones first; `dear`: made here, not read from a
        file.  False (and nothing dropped) if it cannot fit."""
        cost = len(body) + ENTRY_COST
        bound = self.budget if dear else self._read_bound()
        if cost > bound:
            return False
        with self._lock:
            old = self._entries.pop(key, None)
            if old is not None:
                self._charge(-len(old) - ENTRY_COST, read=True)
            old = self._dear.pop(key, None)
            if old is not None:
                self._charge(-len(old) - ENTRY_COST, read=False)
            if not dear:
                while self._read + cost > bound:
                    _, dropped = self._entries.popitem(last=False)
                    self._charge(-len(dropped) - ENTRY_COST, read=True)
            while self.used + cost > self.budget:
                read = bool(self._entries)
                _, dropped = (self._entries if read else self._dear).popitem(last=False)
                self._charge(-len(dropped) - ENTRY_COST, read=read)
            (self._dear if dear else self._entries)[key] = body
            self._charge(cost, read=not dear)
        return True

    def _charge(self, cost: int, read: bool) -> None:
        """Counts `cost` (an entry's length and ENTRY_COST; negative, an
        entry gone) in `used`, and in what read bodies hold where `read`.
        Under the lock."""
        self.used += cost
        if read:
            self._read += cost

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._dear.clear()
            self.used = 0
            self._read = 0
