"""What each precompressed sibling was made from, and whether it may be sent.

`python -m quorva compress` (compress.py) writes, in each folder it gives
siblings to, a small manifest, MANIFEST (a dot-name: never served unless
hidden names are), that records for each file what its siblings were made
from: the file's size, nanosecond mtime and SHA-256, and for each suffix
the size and mtime of the sibling it wrote (or None where a sibling would
not have been smaller).  compress judges a sibling fresh by content (the
hash, with the sibling still the one it wrote), never by mtime alone, so
an older file put back with `cp -p` or `rsync -a` is compressed again.

The server cannot hash a file per request, so it judges by what a stat
already tells (`may_serve`): a sibling is sent only if it is a regular
file no older than its file, and, where the manifest describes that very
sibling (its size and mtime as written), only while the file still has
the size and mtime it had when the sibling was made.  A sibling the
manifest does not describe (made by other tools, or copied in since) keeps
the rule of mtimes alone.  A file whose mtime changed without its content
is therefore not sent compressed until compress runs again, which only
updates the record and the siblings' mtimes.

`Manifests` keeps the parsed manifest of each folder, read again when the
manifest's inode, size or mtime changed, looked at once a second per folder
at most, and only for files that have a sibling.
"""

from __future__ import annotations

import json
import os
import stat
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Final

__all__ = ["MANIFEST", "MadeFrom", "Manifests", "may_serve", "parse", "read", "render"]

MANIFEST: Final = ".quorva-siblings.json"
_VERSION: Final = 1
# A manifest larger than this is not read (a folder of some 50,000 files).
_MANIFEST_MAX: Final = 16 * 1024 * 1024
# Folders whose manifests are kept at most; beyond, all are read again.
_FOLDERS_MAX: Final = 4096
# Seconds for which a folder's manifest is taken as it was last read.
_RECHECK: Final = 1.0


@dataclass(frozen=True, slots=True)
class MadeFrom:
    """What the siblings of one file were made from."""

    size: int
    mtime_ns: int
    sha256: str
    # By suffix: (size, mtime_ns) of the sibling written, or None where
    # none was worth writing.
    siblings: Mapping[str, tuple[int, int] | None]

    def describes(self, suffix: str, sib: os.stat_result) -> bool:
        """Whether `sib` is the very sibling this record says was written."""
        written = self.siblings.get(suffix)
        return written is not None and written == (sib.st_size, sib.st_mtime_ns)

    def of(self, st: os.stat_result) -> bool:
        """Whether a file with stat `st` still has the size and mtime that
        the siblings were made from."""
        return self.size == st.st_size and self.mtime_ns == st.st_mtime_ns


def may_serve(src: os.stat_result, sib: os.stat_result, made: MadeFrom | None, suffix: str) -> bool:
    """Whether the sibling `suffix` with stat `sib` may be sent for the file
    with stat `src`, `made` being the manifest's record of that file (None
    where there is none).  Pure: no system call."""
    if not stat.S_ISREG(sib.st_mode) or sib.st_mtime_ns < src.st_mtime_ns:
        return False
    if made is None or not made.describes(suffix, sib):
        return True
    return made.of(src)


def render(records: Mapping[str, MadeFrom]) -> bytes:
    """A manifest's bytes: ASCII JSON, names as the file system has them
    (a name that is not UTF-8 keeps its bytes as escaped surrogates)."""
    files = {
        name: {
            "size": r.size,
            "mtime_ns": r.mtime_ns,
            "sha256": r.sha256,
            "siblings": {s: None if w is None else list(w) for s, w in sorted(r.siblings.items())},
        }
        for name, r in sorted(records.items())
    }
    return json.dumps({"version": _VERSION, "files": files}, indent=1).encode("ascii") + b"\n"


def parse(data: bytes) -> dict[str, MadeFrom]:
    """The records of a manifest; those that do not parse are left out,
    and a manifest of another version has none."""
    try:
        doc = json.loads(data)
    except ValueError:
        return {}
    if not isinstance(doc, dict) or doc.get("version") != _VERSION:
        return {}
    files = doc.get("files")
    records: dict[str, MadeFrom] = {}
    if not isinstance(files, dict):
        return records
    for name, rec in files.items():
        try:
            sibs: dict[str, tuple[int, int] | None] = {}
            for suffix, w in rec["siblings"].items():
                sibs[str(suffix)] = None if w is None else (_int(w[0]), _int(w[1]))
            made = MadeFrom(_int(rec["size"]), _int(rec["mtime_ns"]), str(rec["sha256"]), sibs)
        except (KeyError, TypeError, IndexError, ValueError, AttributeError):
            continue
        records[str(name)] = made
    return records


def _int(value: object) -> int:
    if type(value) is not int:
        raise ValueError("not an integer")
    return value


def read(folder: str) -> tuple[dict[str, MadeFrom], tuple[int, int, int] | None]:
    """The records of the manifest in `folder`, and the manifest's (inode,
    size, mtime_ns); none, and None, where there is no regular manifest."""
    path = os.path.join(folder, MANIFEST)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return {}, None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > _MANIFEST_MAX:
            return {}, None
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
    except OSError:
        return {}, None
    finally:
        os.close(fd)
    return parse(b"".join(chunks)), (st.st_ino, st.st_size, st.st_mtime_ns)


class Manifests:
    """The manifest of each folder, as the server last read it."""

    def __init__(self) -> None:
        # folder -> (when looked at, the manifest's identity, its records)
        self._folders: dict[str, tuple[float, tuple[int, int, int] | None, dict[str, MadeFrom]]]
        self._folders = {}

    def record(self, folder: str, name: str) -> MadeFrom | None:
        """The record of `name` in the manifest of `folder`, if any."""
        now = time.monotonic()
        kept = self._folders.get(folder)
        if kept is not None and now - kept[0] < _RECHECK:
            return kept[2].get(name)
        try:
            st = os.stat(os.path.join(folder, MANIFEST), follow_symlinks=False)
            ident: tuple[int, int, int] | None = (st.st_ino, st.st_size, st.st_mtime_ns)
        except OSError:
            ident = None
        if kept is not None and kept[1] == ident:
            records = kept[2]
        elif ident is None:
            records = {}
        else:
            records, ident = read(folder)
        if len(self._folders) >= _FOLDERS_MAX and folder not in self._folders:
            self._folders.clear()
        self._folders[folder] = (now, ident, records)
        return records.get(name)

    def clear(self) -> None:
        self._folders.clear()
