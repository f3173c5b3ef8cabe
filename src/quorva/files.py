"""What a file is: its representations, made once per file version.

`Files.describe` turns an opened file into a `FileEntry`: the identity
`Variant` and, beside it, the precompressed siblings that are there and that
`siblings.may_serve` allows (not older than the file, nor recorded by
compress as made from another version of it: ``.zst``, ``.br``, ``.gz``),
each with its own tag, and its heads for 200 and 304 rendered the first
time each is sent (a site's siblings are there for the few codings each
client takes, and an entry lives as long as the working set has room for
it).  What files alike have in common is held once for all of them.  A
gzip variant made from the file itself is
added later, the first time a client that takes gzip asks (`make_gzip`):
small files at once, large ones by a worker thread with zlib, which lets go
of the interpreter lock.  Bodies answered from memory live in the body
store (bodystore.py), keyed by file version and coding; a body dropped from it
is read (or compressed) again from the same version (`body`), never from a
file that changed since it was described.
"""

from __future__ import annotations

import math
import os
import stat
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import wait as futures_wait
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Final

from quorva._fastops import etag, fast_gzip
from quorva.bodystore import ENTRY_COST, BodyStore
from quorva.cachecontrol import CachePolicy
from quorva.compat import gzip_compress
from quorva.fields import Extra
from quorva.folders import Folders
from quorva.headers import TYPES, Clock, Types, compressible, http_date
from quorva.resolve import Opened, Refused, Resolver
from quorva.response import SERVER_WIRE, Field, Head, Response
from quorva.siblings import Manifests, may_serve

if TYPE_CHECKING:
    from quorva._serve import Renewal

__all__ = [
    "GZIP_MAX",
    "GZIP_MIN",
    "MEMORY_MAX",
    "FileEntry",
    "Files",
    "Variant",
    "file_tag",
    "read_fd",
]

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
# ("fast_gzip" keeps the interpreter lock, so every other connection waits
# that long, once per file version): measured at level 6, 16 KiB of text
# takes 0.3 ms, 32 KiB 0.8 ms and 64 KiB 1.9 ms, so beyond 16 KiB a
# compression would stall the loop past a millisecond.  A larger one is
# made by a worker thread with zlib, which lets go of the lock while it
# compresses; meanwhile the file goes out as it is.
GZIP_INLINE_MAX: Final = 16 * 1024

# Files waiting for the worker at most: beyond it a request answers
# identity and leaves the job to a later one, so a crawl of many large
# files holds a bounded queue.
GZIP_JOBS_MAX: Final = 64

# The siblings a file may have, by suffix and Content-Encoding.
_SIBLINGS: Final = ((".zst", b"zstd"), (".br", b"br"), (".gz", b"gzip"))
# Other names of a sibling, asked where the first has none: ".zstd" is
# what some tools (servestatic among them) write.
_OTHER_NAMES: Final = {".zst": ".zstd"}
# Names that are a coding of another file, which has the siblings.
_CODED: Final = (".gz", ".br", ".zst", ".zstd")
# The entry's field for each sibling, in the order of _SIBLINGS (and of
# `FileEntry.seen`), with its suffix and other name: what `Files.still`
# looks at beside the file, as the native renewal (renew.cpp) reads it.
_STILL_SIBLINGS: Final = tuple(
    (field, suffix, _OTHER_NAMES.get(suffix))
    for field, (suffix, _) in zip(("zstd", "br", "sibling"), _SIBLINGS, strict=True)
)


# No sibling name in the folder: the shared `FileEntry.seen` of most files.
_NONE_SEEN: Final = (0, 0, 0)

# The Vary field of a file, by (a page route's answer, Accept-Encoding
# chooses): Accept where a route's answer depends on it.
_VARY: Final[dict[tuple[bool, bool], tuple[Field, ...]]] = {
    (False, False): (),
    (False, True): ((b"Vary", b"Accept-Encoding"),),
    (True, False): ((b"Vary", b"Accept"),),
    (True, True): ((b"Vary", b"Accept, Accept-Encoding"),),
}

# Distinct shared field sets and Last-Modified dates kept at most: a site
# has a few (one per deploy and kind of file), a tree of files all touched
# at different seconds has as many as files, and beyond this bound the
# table starts again, so that it stays a few hundred KiB.
_SHARED_MAX: Final = 4096

# A time stamp within this of the next second may be written as that
# second (an HTTP date rounds to the microsecond first): dated one by one.
_CARRIES: Final = 0.999999


def _present(names: frozenset[str], base: str, suffix: str) -> int:
    """Which names of a sibling a folder's index holds: 1 for the suffix's
    own, 2 for its other name (so an entry sees either come or go)."""
    other = _OTHER_NAMES.get(suffix)
    return (base + suffix in names) | ((other is not None and base + other in names) << 1)


class Variant:
    """One representation of a file: identity or one content coding.

    A file entry lives for as long as the working set has room for it, and
    most of its representations are seldom or never sent in that time (a
    sibling in a coding no client asked for yet, the 304 of a file never
    revalidated).  So a variant holds only what says which bytes it is,
    and makes its heads and its body's store key the first time each is
    asked for, from what it holds: always the same bytes, whenever made.
    The fields its representations share (`common`) are one bytes object
    for every file that has the same ones (`Files._common`)."""

    __slots__ = (
        "_head200", "_head304", "_key", "coding", "common", "ctime_ns", "ctype", "ino", "made",
        "memory", "mtime_ns", "real", "size", "tag",
    )  # fmt: skip

    def __init__(
        self,
        tag: bytes,
        size: int,
        memory: bool,
        real: str,
        ino: int,
        mtime_ns: int,
        ctime_ns: int,
        ctype: bytes,
        common: bytes,
        coding: bytes | None = None,
        made: bool = False,
        key: str | None = None,
    ) -> None:
        self.tag = tag  # the entity tag with its quotes, as If-None-Match has it
        self.size = size
        self.memory = memory  # answered from the body store; else sent from `real`
        self.made = made  # a gzip made here, which only compressing again brings back
        self.real = real
        self.ino = ino
        self.mtime_ns = mtime_ns
        # Every write and utime sets the ctime: a copy that keeps the size and
        # mtime (cp -p, a reproducible build) is still another version.
        self.ctime_ns = ctime_ns
        self.ctype = ctype
        self.common = common  # the shared fields, rendered
        self.coding = coding  # its Content-Encoding; None for the file as it is
        self._key = key
        self._head200: Head | None = None
        self._head304: Head | None = None

    @property
    def etag(self) -> str:
        """The entity tag, with its quotes, as text."""
        return self.tag.decode("ascii")

    @property
    def key(self) -> str:
        """Its body's key in the body store: one per file version (the tag
        holds the inode, size, mtime and ctime) and coding."""
        key = self._key
        if key is None:
            key = self._key = self.tag.decode("ascii") + ":" + _key_text(self.real)
        return key

    @property
    def head200(self) -> Head:
        head = self._head200
        if head is None:
            enc = b"Content-Encoding: %s\r\n" % self.coding if self.coding else b""
            head = self._head200 = Head.rendered(
                b"%sContent-Type: %s\r\nContent-Length: %d\r\n%sETag: %s\r\n%s"
                % (SERVER_WIRE, self.ctype, self.size, enc, self.tag, self.common)
            )
        return head

    @property
    def head304(self) -> Head:
        head = self._head304
        if head is None:
            head = self._head304 = Head.rendered(
                b"%sETag: %s\r\n%s" % (SERVER_WIRE, self.tag, self.common)
            )
        return head

    def __repr__(self) -> str:
        return f"Variant({self.tag!r}, {self.coding!r}, {self.real!r})"


# The sibling names a file's folder holds (`_present`, by _SIBLINGS), one
# tuple for each of the few combinations: most files have none, and an
# entry then holds the one shared (0, 0, 0).
_SEEN: dict[tuple[int, ...], tuple[int, ...]] = {_NONE_SEEN: _NONE_SEEN}


@dataclass(slots=True)
class FileEntry:
    """What a path that names a file leads to, for `meta_ttl` seconds."""

    ident: Variant
    sibling: Variant | None  # a fresh ".gz" beside the file
    zstd: Variant | None  # a fresh ".zst" beside the file
    br: Variant | None  # a fresh ".br" beside the file
    ctype: bytes
    mtime_s: int
    mtime_ns: int
    vary: bool  # whether Accept-Encoding chooses among representations
    common: tuple[Field, ...]  # the fields every representation shares
    # What the entry was made from, for `Files.still`: the file's inode,
    # mtime and ctime are its identity variant's, beside them its size and
    # mode as the stat gave them; and whether its path below the root names
    # it directly (no link on the way), so that one stat of that path tells
    # whether it is still the same file.
    size: int = 0
    mode: int = 0
    direct: bool = False
    # Which sibling names were in the folder (served or not: an old one is
    # not), by _SIBLINGS.
    seen: tuple[int, ...] = (0, 0, 0)
    gzip: Variant | bool | None = None  # None: not made yet; False: none
    # Answers to plain requests, by (HEAD, If-None-Match, Accept-Encoding):
    # a whole answer, or, for a 200 whose body is in the store, the variant
    # chosen (the body is looked up at each use); None until the first.
    answers: dict[tuple[bool, bytes | None, bytes | None], Response | Variant] | None = None
    # Until when (the monotonic clock) the ready answers made from the
    # entry go out with no lookup of it: set by the native replay's renewal
    # once every look found it unchanged (`_serve.stamp`), for `meta_ttl`;
    # 0.0 where never, or where Python has since found it changed.
    until: float = field(default=0.0, compare=False)


class Files:
    """Describes files and keeps their bodies: everything `App` knows of a
    file's content, apart from the rules that choose an answer."""

    def __init__(
        self,
        resolver: Resolver,
        bodies: BodyStore,
        clock: Clock,
        cache_policy: CachePolicy,
        *,
        gzip: bool,
        gzip_level: int,
        meta_ttl: float = 1.0,
        types: Types = TYPES,
        extra: Extra | None = None,
    ) -> None:
        self.types = types
        # CORS and fields by path (fields.py), among the common fields.
        self.extra = extra or Extra()
        self.resolver = resolver
        # The sibling names in each folder (folders.py).
        self.folders = Folders(meta_ttl, endings=_CODED)
        self.bodies = bodies
        self.clock = clock
        self.cache_policy = cache_policy
        self.gzip = gzip
        self.gzip_level = gzip_level
        self.fit_budget()
        # What many files share, made once for all (`_common`,
        # `_last_modified`, the Content-Type of each kind).
        self._commons: dict[tuple[Field, ...], tuple[tuple[Field, ...], bytes]] = {}
        self._dates: dict[int, bytes] = {}
        self._ctypes: dict[str, bytes] = {}
        self._jobs: dict[str, Future[None]] = {}
        self._jobs_lock = threading.Lock()
        self._worker: ThreadPoolExecutor | None = None
        # What compress recorded of each folder's siblings (siblings.py).
        self.manifests = Manifests()

    def fit_budget(self) -> None:
        """Sizes what depends on the body store's budget (after a change)."""
        self._gzip_max = min(GZIP_MAX, self.bodies.budget - ENTRY_COST)

    def close(self) -> None:
        if self._worker is not None:
            self._worker.shutdown(wait=True, cancel_futures=True)

    def wait_for_background(self) -> None:
        """Waits until every gzip variant being made in the background is
        done (tests; a server never needs to)."""
        with self._jobs_lock:
            jobs = list(self._jobs.values())
        futures_wait(jobs)

    def body(self, ent: FileEntry, var: Variant) -> bytes | None:
        """The body of a variant answered from memory: from the store, or,
        dropped from it, read again from its file (the same version) or
        compressed again; None if the file is no longer that version."""
        body = self.bodies.get(var.key)
        if body is not None:
            return body
        if var.made:
            data = self._source(ent.ident)
            body = None if data is None else fast_gzip(data, self.gzip_level)
        else:
            body = self.read_again(var)
            if body is not None and len(body) != var.size:
                body = None  # cut short since it was described: no longer that version
        if body is not None:
            self.bodies.put(var.key, body, dear=var.made)
        return body

    def _source(self, ident: Variant) -> bytes | None:
        """The identity bytes that a gzip is made from: the stored body, or
        the file read again, and then not kept: a client that takes gzip
        never asks for them, and in the store they would push out the gzip
        variants that are asked for (with every request taking gzip, the
        identity bodies of a site outweigh its gzip variants three to one)."""
        if ident.memory:
            body = self.bodies.get(ident.key)
            if body is not None:
                return body
        return self.read_again(ident)

    def read_again(self, var: Variant) -> bytes | None:
        """A file variant's bytes, or None if its file changed, failed or was
        cut short (its bytes would not fill the length the variant's head
        promises): Resolver.read_again."""
        return self.resolver.read_again(var.real, var.ino, var.size, var.mtime_ns, var.ctime_ns)

    def make_gzip(self, ent: FileEntry, wait: bool) -> Variant | bool | None:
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
            data = self._source(ident)
            if data is None:
                return False
            body = _smaller_gzip(fast_gzip(data, self.gzip_level), data)
            self.bodies.put(gkey, body, dear=True)
        if not body:
            return False
        return Variant(
            _gzip_tag(ident.tag),
            len(body),
            True,
            ident.real,
            ident.ino,
            ident.mtime_ns,
            ident.ctime_ns,
            ident.ctype,
            ident.common,
            b"gzip",
            made=True,
            key=gkey,
        )

    def _compress_later(self, gkey: str, ident: Variant) -> None:
        """Has the worker make the gzip of a large file, unless it already
        is or too many are waiting."""
        with self._jobs_lock:
            if gkey in self._jobs or len(self._jobs) >= GZIP_JOBS_MAX:
                return
            if self._worker is None:
                self._worker = ThreadPoolExecutor(1, thread_name_prefix="quorva-gzip")
            self._jobs[gkey] = self._worker.submit(self._compress, gkey, ident)

    def _compress(self, gkey: str, ident: Variant) -> None:
        """On the worker: reads the file (the version described) and keeps
        its gzip.  zlib, unlike "fast_gzip", lets go of the interpreter lock
        while it compresses, and makes the same bytes (one member, mtime 0)."""
        try:
            try:
                data = self.read_again(ident)
            except Refused:
                data = None  # out of descriptors: made on a later request
            if data is not None:
                body = gzip_compress(data, self.gzip_level)
                self.bodies.put(gkey, _smaller_gzip(body, data), dear=True)
        finally:
            with self._jobs_lock:
                del self._jobs[gkey]

    def _common(self, fields: tuple[Field, ...]) -> tuple[tuple[Field, ...], bytes]:
        """The one tuple, and its one rendering, of every file version whose
        representations share these fields: a site's files mostly have the
        same (one Last-Modified for a whole deploy, one Cache-Control by
        kind), and an entry then costs none of its own."""
        shared = self._commons.get(fields)
        if shared is None:
            if len(self._commons) >= _SHARED_MAX:
                self._commons.clear()
            shared = (fields, b"".join(b"%s: %s\r\n" % f for f in fields))
            self._commons[fields] = shared
        return shared

    def _last_modified(self, ts: float) -> bytes:
        """`http_date(ts)` as bytes, made once per second of time stamps."""
        second = math.floor(ts)
        if ts - second >= _CARRIES:
            return http_date(ts).encode()
        date = self._dates.get(second)
        if date is None:
            if len(self._dates) >= _SHARED_MAX:
                self._dates.clear()
            date = self._dates[second] = http_date(second).encode()
        return date

    def describe(
        self, asked: str, opened: Opened, url: str, spa: bool = False, plain: bool = True
    ) -> FileEntry:
        """A file's representations; `url` is its path below the root, for
        the Cache-Control rules, and `spa` marks the answer to a route,
        which depends on the request's Accept too.  `plain`: the request
        that describes it takes no coding (its bytes are read now, with the
        file open: see `_keep`)."""
        real, fd, st = opened
        name = os.path.basename(asked)
        ctype = self.types(name)
        bctype = self._ctypes.get(ctype)
        if bctype is None:
            bctype = self._ctypes[ctype] = ctype.encode()
        found: list[Opened | None] = [None, None, None]
        seen: tuple[int, ...] = _NONE_SEEN
        if self.gzip and not name.endswith(_CODED):
            # Through a link the siblings are the asked path's, not the real
            # one's: asked for each.
            names = self.folders.names(os.path.dirname(real)) if asked == real else None
            if names is not None:
                base = os.path.basename(real)
                on = tuple(_present(names, base, suffix) for suffix, _ in _SIBLINGS)
                if any(on):
                    seen = _SEEN.setdefault(on, on)
                    found = [
                        self._sibling_named(asked, st, suffix) if there else None
                        for (suffix, _), there in zip(_SIBLINGS, seen, strict=True)
                    ]
            else:
                found = [self._sibling_named(asked, st, suffix) for suffix, _ in _SIBLINGS]
        # Every sibling opened is closed on every path: by the loop below as
        # it takes each, or here where something before it fails.
        try:
            vary = self.gzip and (
                any(found) or (compressible(ctype) and GZIP_MIN <= st.st_size <= self._gzip_max)
            )
            # Last-Modified is never later than the Date it goes out with (RFC
            # 9110 §8.8.2.1), which the clock gives from this second on.
            self.clock.tick()
            cache_control = self.cache_policy.value(url).encode("ascii")
            common: tuple[Field, ...] = (
                (b"Last-Modified", self._last_modified(min(st.st_mtime, self.clock.second))),
                (b"Cache-Control", cache_control),
                (b"Accept-Ranges", b"bytes"),
                *_VARY[spa, vary],
            )
            tag = file_tag(st)
            common, wire = self._common(self.extra.common(url, real, tag, common))
            direct = asked == real  # (`real` names each sibling below)
            btag = tag.encode("ascii")
            ident = Variant(
                btag,
                st.st_size,
                False,
                real,
                st.st_ino,
                st.st_mtime_ns,
                st.st_ctime_ns,
                bctype,
                wire,
            )
            ident.memory, ident.size = self._keep(ident, fd, now=plain or not vary)
            coded: list[Variant | None] = [None, None, None]
            for i, (sibling, (suffix, coding)) in enumerate(zip(found, _SIBLINGS, strict=True)):
                if sibling is None:
                    continue
                real, fd, gst = sibling
                found[i] = None  # closed below, whatever happens
                os.close(fd)
                ctag = _coding_tag(file_tag(gst), suffix).encode("ascii")
                var = Variant(
                    ctag, gst.st_size, False, real, gst.st_ino, gst.st_mtime_ns, gst.st_ctime_ns,
                    bctype, wire, coding,
                )  # fmt: skip
                var.memory = self._fits(gst.st_size)
                coded[i] = var
        except BaseException:
            for sibling in found:
                if sibling is not None:
                    os.close(sibling.fd)
            raise
        zstd, br, gz = coded
        return FileEntry(
            ident=ident,
            sibling=gz,
            zstd=zstd,
            br=br,
            ctype=bctype,
            mtime_s=int(st.st_mtime),
            mtime_ns=st.st_mtime_ns,
            vary=vary,
            common=common,
            size=st.st_size,
            mode=st.st_mode,
            direct=direct,
            seen=seen,
        )

    def still(self, ent: FileEntry) -> bool:
        """Whether an entry made earlier is still what its path leads to:
        the same file (one stat of a path with no link on the way), the
        same siblings beside it (the folder's index), each the same file.
        False sends the caller to look the path up again, which is always
        right, only slower.  renew.cpp makes the same looks for the native
        replay (`renewal`); test_renew.py holds the two to each other."""
        if not ent.direct:
            return False
        ident = ent.ident
        try:
            st = os.stat(ident.real, follow_symlinks=False)
        except OSError:
            return False
        if (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode) != (
            ident.ino,
            ent.size,
            ident.mtime_ns,
            ident.ctime_ns,
            ent.mode,
        ):
            return False
        if not self.gzip or ident.real.endswith(_CODED):
            return True
        names = self.folders.names(os.path.dirname(ident.real))
        if names is None:
            return False
        base = os.path.basename(ident.real)
        variants = (ent.zstd, ent.br, ent.sibling)
        for var, seen, (suffix, _) in zip(variants, ent.seen, _SIBLINGS, strict=True):
            if _present(names, base, suffix) != seen:
                return False  # made or removed since
            if seen and var is None:
                return False  # one too old to serve: it may have been made anew
            if var is not None:
                try:
                    gst = os.stat(var.real, follow_symlinks=False)
                except OSError:
                    return False
                if (gst.st_ino, gst.st_size, gst.st_mtime_ns, gst.st_ctime_ns) != (
                    var.ino,
                    var.size,
                    var.mtime_ns,
                    var.ctime_ns,
                ):
                    return False
        return True

    def renewal(
        self, known: Callable[[str], object], renew: Callable[[str, object], object]
    ) -> Renewal:
        """What the native renewal needs to make the looks of `still`
        (renew.cpp): `known(key)`, the entry known under a key, and
        `renew(key, entry)`, which keeps it for another time to live."""
        return (known, renew, self.folders, self.gzip, _CODED, _STILL_SIBLINGS)

    def _fits(self, size: int) -> bool:
        """Whether a body of `size` bytes is answered from memory: small,
        and the store has room for it."""
        return size <= MEMORY_MAX and self.bodies.fits(size)

    def _keep(self, var: Variant, fd: int, now: bool) -> tuple[bool, int]:
        """Whether a file's variant is answered from memory (`_fits`), and
        its size.  With `now`, its body is read into the store unless
        already there, and a file cut short under us says so here;
        otherwise it is read when first answered (`body`).  Only the one
        representation of a file that cannot vary is read now: of a file
        that varies by Accept-Encoding, a client takes one coding of three
        or four, and bodies read for the others would push out of the
        store the ones that are asked for.  The key holds the tag, and so
        the ctime: bytes rewritten in place under the same size and mtime
        are another version."""
        size = var.size
        if not self._fits(size):
            return False, size
        if not now:
            return True, size
        body = self.bodies.get(var.key)
        if body is None:
            body = read_fd(fd, size)
            self.bodies.put(var.key, body)
        return True, len(body)

    def _sibling_named(self, asked: str, st: os.stat_result, suffix: str) -> Opened | None:
        """The sibling of a suffix, under its other name where it has one
        and the first is not there."""
        found = self._find_sibling(asked, st, suffix)
        other = _OTHER_NAMES.get(suffix)
        if found is None and other is not None:
            found = self._find_sibling(asked, st, other)
        return found

    def _find_sibling(self, asked: str, st: os.stat_result, suffix: str) -> Opened | None:
        """A precompressed sibling (``NAME.gz``, ``.br`` or ``.zst``) next to
        the file, held to every check the file itself passed, and one that
        `may_serve` allows (siblings.py: not older than the file, nor made
        from another version of it); open."""
        try:
            opened = self.resolver.open(asked + suffix)
        except Refused:
            return None
        gst = opened.st
        # The manifest is looked at only for a sibling that passes the
        # mtime rule, and at most once a second per folder.
        made = None
        if stat.S_ISREG(gst.st_mode) and gst.st_mtime_ns >= st.st_mtime_ns:
            folder, name = os.path.split(opened.real)
            if name.endswith(suffix):
                made = self.manifests.record(folder, name[: -len(suffix)])
        if not may_serve(st, gst, made, suffix):
            os.close(opened.fd)
            return None
        return opened


def _key_text(path: str) -> str:
    """A path as cache key text: its bytes one character each, since a
    path that is not UTF-8 (a link's target, say) has no UTF-8 form."""
    return path if path.isascii() else os.fsencode(path).decode("latin-1")


def read_fd(fd: int, size: int, start: int = 0) -> bytes:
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
    with, inside its quotes, the nanoseconds of the mtime, the inode and
    the ctime, in hex.  With the seconds and the size in the base, the tag
    changes whenever the nanosecond mtime, the size or the inode does: a
    same-size edit within one second, or a file replaced by another with
    the same mtime, gets a new tag.  The ctime is set by every write and
    every utime, so bytes copied over a file with its size and mtime kept
    (cp -p, a reproducible build) get a new tag too: no client keeps old
    content on a 304."""
    base = etag(st.st_mtime, st.st_size)
    return '%s-%x.%x.%x"' % (
        base[:-1],
        st.st_mtime_ns % 1_000_000_000,
        st.st_ino,
        st.st_ctime_ns,
    )


def _smaller_gzip(body: bytes, data: bytes) -> bytes:
    """The gzip body if it is smaller than the data, else b"": the mark of
    a file that is sent as it is (random bytes, say, under a text name)."""
    return body if len(body) < len(data) else b""


def _gzip_tag(tag: bytes) -> bytes:
    """The tag of a gzip variant: the identity tag with "-gz" inside its
    quotes."""
    return tag[:-1] + b'-gz"'


def _coding_tag(tag: str, suffix: str) -> str:
    """The tag of a coded variant: a tag with the coding's suffix ("-gz",
    "-br", "-zst") inside its quotes, so that no two codings of a file
    share one (RFC 9110 §8.8.3)."""
    return tag[:-1] + "-" + suffix[1:] + '"'
