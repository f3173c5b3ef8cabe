"""The security boundary: from a request target to an open descriptor.

Nothing outside the root is ever opened (unless `follow_symlinks` lets
the tree's own links lead there: see the end), and nothing is opened
unless every rule below holds.  This file is the whole of that promise;
the rest of the server only sees what a `Resolver` hands out.

The rules, in the order they are applied:

1. An absolute-form target (``http://host/path``) is reduced to its path;
   anything else that does not begin with "/" is refused (400).
2. The path (before "?" and "#") is percent-decoded exactly once; a "%"
   not followed by two hex digits is refused (400).  Double encoding is
   therefore never undone: "%252e" is the name "%2e".
3. The decoded bytes are read as UTF-8.  Bytes that are not UTF-8 are
   kept as the file system's bytes (each one a lone surrogate, as
   os.fsdecode keeps them), so that a file whose name is not UTF-8, as the
   listing links it, can be fetched; but a path with such bytes that names
   nothing is refused as before (400), not 404.  A lone surrogate is never
   ".", "/" or a control character, so an overlong "." (%C0%AE) is the
   two-byte name b"\xc0\xae" and rules 4 to 6 hold for it unchanged.  The
   decoded text has no NUL, no control character and no backslash (400),
   and does not begin with "//" (400: such a path could be taken for a
   network path by whatever builds a URL from it).
4. Empty and "." segments are dropped; a ".." segment is refused, never
   resolved (400), and so is a first segment that looks like a drive
   letter ("C:").
5. Unless `hidden` is set, a segment beginning with "." is not found
   (404): .git, .env and their like are never served.  The one exception
   is a first segment ".well-known" (RFC 8615), whose contents are meant
   for any client; a dot-name inside it is still refused.
6. The real path (every symbolic link followed) must lie inside the root,
   compared in whole path components, so "/srv/site-private" is not inside
   "/srv/site" (404); every component of the real path below the root
   obeys rule 5 too (so a ".well-known" that links to ".git" is refused).
   `follow_symlinks` lifts this rule alone (below).
7. The file is then opened by walking down from a descriptor of the root,
   one component at a time, with O_NOFOLLOW: a link swapped in after the
   check in 6 fails to open instead of leading elsewhere.  Where the
   kernel can (Linux's openat2), a path is first opened below the root's
   descriptor in one call that refuses every symbolic link and every step
   out of the root (`_serve.open_beneath`): a path that opens so has no
   link anywhere on it, so its real path is the path itself and rules 5
   and 6 hold as checked on its segments.  A path with a link on it, or a
   kernel without openat2, takes the walk, which knows the rules for links.
8. The last component is looked at (lstat) before it is opened: only a
   regular file or a directory is opened, so a FIFO or a device, whose
   open can block or act, never is (404).  After the open, fstat on the
   descriptor repeats that check.  A regular file that grants nobody read
   permission is taken as not meant to be served (403), even for root.
9. An OS error is 404 for a name that is missing or unreachable, 403 for a
   permission error and 503 for a lack of resources (EMFILE, ENFILE,
   ENOMEM), which is not the client's fault and is worth a retry.

With `follow_symlinks` the operator vouches for every link in the tree
(a Nix or Bazel output, node_modules linked by a package manager, a
collectstatic --link): rule 6 gives way, and a link is followed wherever
it leads, out of the root too.  Nothing else does:

- Rules 1 to 5 hold as ever on what the request writes: ".." is refused,
  and a dot-name among the URL's segments, a link's own name included, is
  not found.  Rule 5 is about those names, the ones a client chooses; the
  path a link leads to is the operator's layout and is not held to it
  (pnpm keeps packages in node_modules/.pnpm, Bazel its outputs under
  ~/.cache), so "env.txt" linked to ".env" serves it, as its maker meant.
- What `open` is handed must lie below the root as written, and obeys
  rule 5 on its own components there (the names the request wrote).
- The target, once every link is followed (a dangling link or a loop is
  404), is opened component by component with O_NOFOLLOW as in rule 7,
  from the root's descriptor where it lies inside the root and from "/"
  where it does not, and is held to rule 8 (a FIFO, a device or any other
  kind is 404; a file nobody may read is 403) and rule 9.
- A link to "/" or to ".." serves whatever lies below it: the flag trusts
  the tree's links, so a tree that takes links from others must not have it.
- A path with a link on it is never known again by one stat of its real
  path (files.py: such an entry is not `direct`), since the link may lead
  elsewhere since: once `meta_ttl` has passed it is looked up anew, so a
  link retargeted shows as soon as an edit would.

Redirects built from a path (a directory asked for without its final
slash) quote every segment, so no Location can become "//host" or
"/\\host".  A listing links each entry as "./NAME" with every byte of
the name but the unreserved ones percent-encoded, so no name can become a
scheme ("javascript:...") or leave the folder.
"""

from __future__ import annotations

import errno
import os
import re
import stat
from collections.abc import Callable, Sequence
from typing import Final, NamedTuple
from urllib.parse import quote, unquote_to_bytes

from quorva._serve import open_beneath, reread

__all__ = [
    "WELL_KNOWN",
    "Listed",
    "Opened",
    "Refused",
    "Resolver",
    "listing_href",
    "origin_form",
    "shown",
]

_OPEN_FILE: Final = os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY
_OPEN_DIR: Final = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# The folder a name is looked up in, for the kernel's one-call lookup: a
# handle that neither reads nor lists it.
_OPEN_PARENT: Final = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC

# What makes the one-call lookup step aside for the walk: a link on the way
# (ELOOP), a step out of the root (EXDEV, which only a link can take), and a
# kernel or sandbox without openat2 (ENOSYS, EPERM, EINVAL, E2BIG).
_WALK_ERRNOS: Final = frozenset(
    {errno.ELOOP, errno.EXDEV, errno.ENOSYS, errno.EPERM, errno.EINVAL, errno.E2BIG}
)

# The kernel's one-call lookup; None takes the walk for every path.
_open_beneath: Callable[[int, str, int], int] | None = open_beneath

_BAD_PERCENT: Final = re.compile(rb"%(?![0-9A-Fa-f]{2})")
_BAD_CHARS: Final = re.compile(r"[\x00-\x1f\x7f\\]")
_DRIVE: Final = re.compile(r"[A-Za-z]:")
# What os.fsdecode makes of a byte that is not UTF-8.
_UNDECODED: Final = re.compile("[\udc80-\udcff]")

# The one dot-name served without `hidden` (rule 5).
WELL_KNOWN: Final = ".well-known"

# Characters left as they are in a redirect's path segments.
_SEGMENT_SAFE: Final = "!$&'()*+,;=:@~"


class Refused(Exception):
    """The request names nothing that may be served; `status` says why."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class Listed(NamedTuple):
    """An entry of a listed folder: its name (a folder's with a final "/"),
    its size in bytes (-1 for a folder, or where not shown) and its mtime
    in seconds (-1.0 where not shown)."""

    name: str
    size: int
    mtime: float


class Opened(NamedTuple):
    """A directory or regular file below the root, open as `fd` (which the
    receiver must close), with its real path and its fstat."""

    real: str
    fd: int
    st: os.stat_result

    @property
    def is_dir(self) -> bool:
        return stat.S_ISDIR(self.st.st_mode)


def os_status(exc: OSError) -> int:
    """Rule 9: the status for an OS error met while resolving."""
    if isinstance(exc, PermissionError):
        return 403
    if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOMEM):
        return 503
    return 404


def origin_form(target: bytes) -> bytes | None:
    """Rule 1: the path of an absolute-form target (http://host/path), else
    None."""
    lower = target[:8].lower()
    if lower.startswith(b"http://"):
        rest = target[7:]
    elif lower.startswith(b"https://"):
        rest = target[8:]
    else:
        return None
    slash = rest.find(b"/")
    return b"/" if slash < 0 else rest[slash:]


def redirect_path(parts: list[str]) -> bytes:
    """The Location of a directory asked for without its final slash."""
    return (
        "/" + "".join(quote(p, safe=_SEGMENT_SAFE, errors="surrogateescape") + "/" for p in parts)
    ).encode("ascii")


def listing_href(name: str) -> str:
    """The link of a listed entry (a folder's with its final "/"): "./"
    and the name's bytes, all but the unreserved ones percent-encoded."""
    return "./" + quote(os.fsencode(name), safe="/")


def shown(text: str) -> str:
    """A name as text for people: bytes that are not UTF-8 become U+FFFD."""
    if text.isascii():
        return text
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _components(path: str) -> tuple[str, ...]:
    return tuple(p for p in path.split(os.sep) if p)


def _resolved(asked: str) -> tuple[str, tuple[str, ...]]:
    """Rule 6: the real path of `asked`, every link on it followed, and its
    components; Refused where it does not resolve (a dangling link, a loop)."""
    try:
        real = os.path.realpath(asked, strict=True)
    except OSError as exc:
        raise Refused(os_status(exc)) from None
    return real, _components(real)


def _has_dot_name(parts: Sequence[str]) -> bool:
    """Rule 5: whether a segment is a dot-name other than a leading
    ".well-known"."""
    return any(p[0] == "." and (i or p != WELL_KNOWN) for i, p in enumerate(parts))


class Resolver:
    """Applies the rules above for the files below `root`."""

    def __init__(
        self, root: str | os.PathLike[str], *, hidden: bool = False, follow_symlinks: bool = False
    ) -> None:
        self.root = os.path.realpath(os.fspath(root), strict=True)
        if not os.path.isdir(self.root):
            raise NotADirectoryError(f"not a directory: {self.root}")
        self.hidden = hidden
        self.follow_symlinks = follow_symlinks
        self._root_parts = _components(self.root)
        self._prefix = self.root.rstrip(os.sep) + os.sep
        self._root_fd = os.open(self.root, _OPEN_DIR)

    def close(self) -> None:
        if self._root_fd >= 0:
            os.close(self._root_fd)
            self._root_fd = -1

    def parts(self, raw: bytes) -> tuple[list[str], bool]:
        """Rules 2 to 5: the path's segments, and whether it ends in "/"."""
        if b"%" in raw:
            if _BAD_PERCENT.search(raw):
                raise Refused(400)
            raw = unquote_to_bytes(raw)
        text = raw.decode("utf-8", "surrogateescape")
        if _BAD_CHARS.search(text) or text.startswith("//"):
            raise Refused(400)
        parts = [p for p in text.split("/") if p and p != "."]
        if ".." in parts or (parts and _DRIVE.match(parts[0])):
            raise Refused(400)
        if not self.hidden and _has_dot_name(parts):
            raise Refused(404)
        return parts, text.endswith("/")

    def path(self, parts: list[str]) -> str:
        """The path below the root that `parts` name (not yet checked)."""
        return os.path.join(self.root, *parts)

    def open_parts(self, parts: list[str]) -> Opened:
        """Rules 3 and 6 to 9 for the segments that `parts` returned: what
        they name, opened."""
        try:
            return self.open(self.path(parts))
        except Refused as exc:
            if exc.status == 404 and any(_UNDECODED.search(p) for p in parts):
                raise Refused(400) from None
            raise

    def open(self, asked: str) -> Opened:
        """Rules 6 to 9: opens a directory or regular file below the root
        without following any symbolic link on the way down, so that the
        file opened is the one whose real path was checked."""
        if _open_beneath is not None:
            opened = self._open_direct(asked)
            if opened is not None:
                return opened
        if self.follow_symlinks:
            return self._open_followed(asked)
        return self._open_walk(asked)

    def _open_direct(self, asked: str) -> Opened | None:
        """Rule 7 in the kernel: `asked` opened below the root in one call
        that no link and no step out of the root survive, then its last
        component as the walk does.  None where the walk must decide."""
        prefix = self._prefix
        if not asked.startswith(prefix):
            return None
        rel = asked[len(prefix) :]
        parts = rel.split(os.sep)
        if not rel or "" in parts or "." in parts or ".." in parts:
            return None
        if not self.hidden and _has_dot_name(parts):
            raise Refused(404)
        assert _open_beneath is not None
        parent = os.sep.join(parts[:-1])
        dirfd = self._root_fd
        try:
            if parent:
                dirfd = _open_beneath(self._root_fd, parent, _OPEN_PARENT)
            st = os.stat(parts[-1], dir_fd=dirfd, follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                return None
            return self._open_last(dirfd, parts[-1], st, asked)
        except OSError as exc:
            if exc.errno in _WALK_ERRNOS:
                return None
            raise Refused(os_status(exc)) from None
        finally:
            if dirfd != self._root_fd:
                os.close(dirfd)

    def _open_walk(self, asked: str) -> Opened:
        """Rules 6 to 9 by the walk: the real path checked, then opened one
        component at a time from the root."""
        real, parts = _resolved(asked)
        n = len(self._root_parts)
        if parts[:n] != self._root_parts:
            raise Refused(404)
        rel = parts[n:]
        if not self.hidden and _has_dot_name(rel):
            raise Refused(404)
        return self._walk(self._root_fd, rel, real)

    def _open_followed(self, asked: str) -> Opened:
        """The walk with `follow_symlinks`: rule 5 on the names as written,
        then the real path, wherever it lies, opened as rules 7 to 9 say."""
        if asked == self.root:
            written: tuple[str, ...] = ()
        elif asked.startswith(self._prefix):
            written = _components(asked[len(self._prefix) :])
        else:
            raise Refused(404)
        if "." in written or ".." in written:
            raise Refused(404)
        if not self.hidden and _has_dot_name(written):
            raise Refused(404)
        real, parts = _resolved(asked)
        n = len(self._root_parts)
        if parts[:n] == self._root_parts:
            return self._walk(self._root_fd, parts[n:], real)
        try:
            top = os.open(os.sep, _OPEN_DIR)
        except OSError as exc:
            raise Refused(os_status(exc)) from None
        try:
            return self._walk(top, parts, real)
        finally:
            os.close(top)

    def _walk(self, base: int, rel: Sequence[str], real: str) -> Opened:
        """Rule 7: `rel` opened from the directory `base` one component at
        a time, none of them followed, so that what opens is `real`, the
        path checked (a link swapped in since fails to open)."""
        if not rel:
            try:
                return Opened(real, os.dup(base), os.fstat(base))
            except OSError as exc:
                raise Refused(os_status(exc)) from None
        dirfd = base
        try:
            for name in rel[:-1]:
                nxt = os.open(name, _OPEN_DIR, dir_fd=dirfd)
                if dirfd != base:
                    os.close(dirfd)
                dirfd = nxt
            st = os.stat(rel[-1], dir_fd=dirfd, follow_symlinks=False)
            return self._open_last(dirfd, rel[-1], st, real)
        except OSError as exc:
            raise Refused(os_status(exc)) from None
        finally:
            if dirfd != base:
                os.close(dirfd)

    @staticmethod
    def _open_last(dirfd: int, name: str, st: os.stat_result, real: str) -> Opened:
        """Rule 8: the last component, looked at (`st`, its lstat) before it
        is opened and after."""
        if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
            raise Refused(404)
        fd = os.open(name, _OPEN_FILE, dir_fd=dirfd)
        try:
            st = os.fstat(fd)
        except OSError:
            os.close(fd)
            raise
        if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
            os.close(fd)
            raise Refused(404)
        if stat.S_ISREG(st.st_mode) and not st.st_mode & 0o444:
            os.close(fd)
            raise Refused(403)
        return Opened(real, fd, st)

    def reopen(self, real: str, ino: int, size: int, mtime_ns: int, ctime_ns: int) -> int:
        """Opens a file that was checked before, for sending, or returns -1
        if it is no longer that file version (replaced, rewritten in place,
        or a component swapped): inode, size, nanosecond mtime and ctime
        must all be the ones checked.  Raises Refused(503) for a lack of
        resources (rule 9), which says nothing of the file: taken for a
        file replaced, it would be looked up again, and, failing again,
        answered 404."""
        try:
            fd = os.open(real, _OPEN_FILE)
        except OSError as exc:
            if os_status(exc) == 503:
                raise Refused(503) from None
            return -1
        try:
            st = os.fstat(fd)
        except OSError:
            st = None
        if st is None or (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns) != (
            ino,
            size,
            mtime_ns,
            ctime_ns,
        ):
            os.close(fd)
            return -1
        return fd

    def read_again(
        self, real: str, ino: int, size: int, mtime_ns: int, ctime_ns: int
    ) -> bytes | None:
        """The whole of a file that was checked before, opened as `reopen`
        opens it and read in the same native call (reread.cpp), or None if
        it is no longer that file version or cannot be read whole.  Raises
        Refused(503) as `reopen` does."""
        try:
            return reread(real, _OPEN_FILE, ino, size, mtime_ns, ctime_ns)
        except OSError as exc:
            if os_status(exc) == 503:
                raise Refused(503) from None
            return None

    def visible_entries(self, fd: int, real: str, limit: int = -1) -> list[Listed] | None:
        """The entries of an open directory (`real`, its real path) that may
        be shown (rule 5), in no order; other kinds of file are left out.
        None once there are more than `limit` (where not negative).

        An entry's size and mtime are its own (lstat), never a link's
        target's unless the target is one that `open` would serve: a link
        out of the root, or to a dot-name, shows its name alone, as it
        did before entries had details, so that the page tells nothing of
        what lies outside.  Refused for an error of the folder itself (rule
        9: listing it takes a descriptor of its own)."""
        try:
            return self._visible_entries(fd, real, limit)
        except OSError as exc:
            raise Refused(os_status(exc)) from None

    def _visible_entries(self, fd: int, real: str, limit: int) -> list[Listed] | None:
        entries: list[Listed] = []
        st = os.fstat(fd)
        root = os.fstat(self._root_fd)
        at_root = (st.st_dev, st.st_ino) == (root.st_dev, root.st_ino)
        with os.scandir(fd) as it:
            for entry in it:
                name = entry.name
                if not self.hidden and name[0] == "." and not (at_root and name == WELL_KNOWN):
                    continue
                if len(entries) == limit:
                    return None
                try:
                    est = entry.stat(follow_symlinks=False)
                    if stat.S_ISLNK(est.st_mode):
                        listed = self._listed_link(entry, os.path.join(real, name))
                        if listed is not None:
                            entries.append(listed)
                    elif stat.S_ISDIR(est.st_mode):
                        entries.append(Listed(name + "/", -1, est.st_mtime))
                    elif stat.S_ISREG(est.st_mode):
                        entries.append(Listed(name, est.st_size, est.st_mtime))
                except OSError:
                    continue
        return entries

    def _listed_link(self, entry: os.DirEntry[str], path: str) -> Listed | None:
        """A link's entry: with its target's details where `open` serves
        the target, else by the kind of its target alone (None for a
        dangling link, or one to neither a file nor a folder)."""
        try:
            opened = self.open(path)
        except Refused:
            if entry.is_dir():
                return Listed(entry.name + "/", -1, -1.0)
            return Listed(entry.name, -1, -1.0) if entry.is_file() else None
        os.close(opened.fd)
        if opened.is_dir:
            return Listed(entry.name + "/", -1, opened.st.st_mtime)
        return Listed(entry.name, opened.st.st_size, opened.st.st_mtime)
