"""What is in a folder, without asking for each name.

A file may have precompressed siblings (``NAME.zst``, ``.br``, ``.gz``);
most have none, and asking the file system for three names that are not
there costs three lookups every time a file is described.  A folder's
index is its set of names (of those the caller can ask about: the
siblings' endings), read with one ``scandir`` and kept while the
folder's mtime and ctime stay the same: creating, removing or renaming a
name in a folder changes them (POSIX), editing a file in it does not, and
nothing here needs more than which names exist.  The folder itself is
looked at (one ``stat``) at most once per `ttl` seconds, so a sibling
made, or removed, is seen within `ttl`, as is any edit.

A folder's timestamps come from a clock that ticks coarsely (a few
milliseconds on Linux), so two changes within one tick leave the same
mtime: an index read in the same tick as a change might miss the second
one and never learn of it.  An index is therefore trusted only once the
folder's mtime lies at least `SETTLE_NS` before the moment it was read;
until then it is read again at each look.

The index is bounded in folders; the oldest goes first.
"""

from __future__ import annotations

import os
import time
from collections import OrderedDict
from typing import Final

__all__ = ["FOLDERS_MAX", "SETTLE_NS", "Folders"]

# Folders indexed at most: a site of 100,000 files rarely has 10,000
# folders, and an index is its names, some 60 bytes each.
FOLDERS_MAX: Final = 10_000

# A folder larger than this (its size as the file system reports it: some
# 20 to 40 bytes a name on ext4 and tmpfs) is not indexed: reading 100,000
# names takes tens of milliseconds on the loop, where asking for the three
# sibling names of a file costs three lookups.
_INDEX_BYTES_MAX: Final = 64 * 1024

# How far before a read the folder's last change must lie for the read to
# be trusted: well beyond the coarse clock's tick.
SETTLE_NS: Final = 50_000_000


class _Index:
    __slots__ = ("checked", "ctime_ns", "mtime_ns", "names", "settled")

    def __init__(self, names: frozenset[str], st: os.stat_result, read_ns: int) -> None:
        self.names = names
        self.mtime_ns = st.st_mtime_ns
        self.ctime_ns = st.st_ctime_ns
        self.settled = max(st.st_mtime_ns, st.st_ctime_ns) + SETTLE_NS <= read_ns
        self.checked = time.monotonic()


class Folders:
    """The names in folders, by real path, each renewed as said above."""

    def __init__(
        self, ttl: float, max_folders: int = FOLDERS_MAX, endings: tuple[str, ...] | None = None
    ) -> None:
        self.ttl = ttl
        self._max = max_folders
        # Only the names that end so are kept, where given: the caller asks
        # for no other, and a site's other names are most of its names.
        self._endings = endings
        # By folder, oldest first.  The native renewal (renew.cpp) reads it,
        # `ttl` and an index's `checked` and `names` for the first test of
        # `names`, on the same clock: keep those four as they are.
        self.indexes: OrderedDict[str, _Index] = OrderedDict()

    def names(self, folder: str) -> frozenset[str] | None:
        """The names in `folder` (a real path; those with one of the
        `endings` where given), or None where it cannot be read: the caller
        then asks for each name itself."""
        index = self.indexes.get(folder)
        if index is not None and time.monotonic() - index.checked <= self.ttl:
            return index.names
        try:
            st = os.stat(folder)
        except OSError:
            self.indexes.pop(folder, None)
            return None
        if (
            index is not None
            and index.settled
            and (st.st_mtime_ns, st.st_ctime_ns) == (index.mtime_ns, index.ctime_ns)
        ):
            index.checked = time.monotonic()
            return index.names
        if st.st_size > _INDEX_BYTES_MAX:
            self.indexes.pop(folder, None)
            return None
        read_ns = time.time_ns()
        try:
            with os.scandir(folder) as it:
                endings = self._endings
                if endings is None:
                    names = frozenset(entry.name for entry in it)
                else:
                    names = frozenset(e.name for e in it if e.name.endswith(endings))
        except OSError:
            self.indexes.pop(folder, None)
            return None
        self.indexes[folder] = _Index(names, st, read_ns)
        self.indexes.move_to_end(folder)
        while len(self.indexes) > self._max:
            self.indexes.popitem(last=False)
        return names

    def clear(self) -> None:
        self.indexes.clear()
