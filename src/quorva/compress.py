"""python -m quorva compress DIR: precompressed siblings for a folder.

For every file worth compressing (by its content type, and at least
`GZIP_MIN` bytes: below that a compressed body saves no packet), writes
``NAME.gz`` (the module's "fast_gzip" at level 9), ``NAME.br`` (the brotli
package, quality 11) and ``NAME.zst`` (the zstandard package, level 19)
beside it, each only where it comes out smaller than the file.  The server
sends a sibling in place of the file to clients that accept its coding, as
long as the sibling is not older than the file and not made from another
version of it (siblings.py); so each sibling gets the file's own
modification time, and each folder a manifest of what its siblings were
made from (the file's size, mtime and SHA-256).

A sibling is fresh when it decodes to the file's content, whatever the
mtimes say: a file put back from an older build with its old mtime, or
the same one (``cp -p``, ``rsync -a``), gets its siblings made again.  A
fresh sibling that the server would not send (the file's mtime moved) only
has its mtime and record brought up to date; a coding that was not worth
it for this content (the record says so) is not tried again.

Siblings are written to a temporary name and renamed into place, so a
server never sees half of one.  Names beginning with a dot and symbolic
links are left alone, as the server leaves them.  The work is spread over
every CPU this process may use.  A file that cannot be read, or whose
siblings cannot be written (a read-only tree), is reported on one line and
skipped, and the run ends with the count and status 1.  Paths are printed
as a shell shows them: quoted where needed, bytes that are not UTF-8 as
``$'\\xNN'``.

``--check`` writes nothing and exits 1 when any sibling is stale or missing
where one would be smaller: for a CI step after the build.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import os
import shlex
import stat
import sys
import tempfile
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Final

from quorva._fastops import fast_gzip
from quorva.files import GZIP_MIN
from quorva.headers import compressible, content_type
from quorva.options import program
from quorva.siblings import MANIFEST, MadeFrom, may_serve, render
from quorva.siblings import read as read_manifest

__all__ = [
    "SUFFIXES",
    "Result",
    "compress_file",
    "compress_tree",
    "encoders",
    "main",
    "plan",
    "shown",
]

# Every coding the server knows a sibling for, by suffix.
SUFFIXES: Final = (".gz", ".br", ".zst")

# Highest quality that is still fast enough to run on a whole site: brotli
# 11 is its slowest and best; zstd stops at 19, because 20 to 22 ("ultra")
# need a window too large for small decoders.
BROTLI_QUALITY: Final = 11
ZSTD_LEVEL: Final = 19


def _gzip(data: bytes) -> bytes:
    return fast_gzip(data, 9)


def encoders() -> tuple[dict[str, Callable[[bytes], bytes]], list[str]]:
    """The encoders that are installed, by suffix, and a line for each
    that is not."""
    found: dict[str, Callable[[bytes], bytes]] = {".gz": _gzip}
    missing = []
    try:
        import brotli

        found[".br"] = lambda data: bytes(brotli.compress(data, quality=BROTLI_QUALITY))
    except ImportError:
        missing.append("brotli is not installed: no .br files (pip install 'quorva[brotli]')")
    try:
        import zstandard

        found[".zst"] = lambda data: zstandard.ZstdCompressor(level=ZSTD_LEVEL).compress(data)
    except ImportError:
        missing.append("zstandard is not installed: no .zst files (pip install 'quorva[zstd]')")
    return found, missing


def plan(root: str, *, hidden: bool = False, errors: list[str] | None = None) -> Iterator[str]:
    """The files below `root` that deserve siblings; a folder that cannot
    be read adds a line to `errors`."""

    def unreadable(exc: OSError) -> None:
        if errors is not None:
            errors.append(f"{shown(exc.filename)}: cannot list it: {_why(exc)}")

    for top, dirs, files in os.walk(root, onerror=unreadable):
        if not hidden:
            dirs[:] = [d for d in dirs if not d.startswith(".")]
        dirs.sort()
        for name in sorted(files):
            if (not hidden and name.startswith(".")) or name.endswith(SUFFIXES):
                continue
            if name.startswith(MANIFEST):  # the manifest, or one being written
                continue
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if (
                os.path.isfile(path)
                and not os.path.islink(path)
                and st.st_size >= GZIP_MIN
                and compressible(content_type(name))
            ):
                yield path


@dataclass
class Result:
    path: str
    written: list[str] = field(default_factory=list)  # suffixes (would be) written
    removed: list[str] = field(default_factory=list)  # stale siblings no longer worth it
    # Siblings whose content is the file's but which the server would not
    # send (older than the file, or recorded for another version of it):
    # their mtime and record (would be) brought up to date.
    refreshed: list[str] = field(default_factory=list)
    before: int = 0
    after: int = 0
    made: MadeFrom | None = None  # the record to keep; None: keep the old one
    error: str | None = None  # why the file was skipped


def _decoders() -> dict[str, Callable[[bytes, int], bytes]]:
    """Decoders by suffix, for those whose package is installed; each
    stops a little past `limit` bytes of output."""

    def gunzip(data: bytes, limit: int) -> bytes:
        d = zlib.decompressobj(wbits=31)
        out = d.decompress(data, limit + 1)
        return out if d.eof and not d.unused_data else out + b"?"

    found: dict[str, Callable[[bytes, int], bytes]] = {".gz": gunzip}
    try:
        import brotli

        found[".br"] = lambda data, limit: bytes(brotli.decompress(data))
    except ImportError:
        pass
    try:
        import zstandard

        found[".zst"] = lambda data, limit: zstandard.ZstdDecompressor().decompress(
            data, max_output_size=limit + 1
        )
    except ImportError:
        pass
    return found


def _holds(target: str, data: bytes, decode: Callable[[bytes, int], bytes]) -> bool:
    """Whether the sibling at `target` decodes to `data`."""
    try:
        with open(target, "rb") as f:
            coded = f.read()
        return decode(coded, len(data)) == data
    except Exception:  # any decoder's error: not this content
        return False


def compress_file(
    path: str, suffixes: list[str], check: bool = False, made: MadeFrom | None = None
) -> Result:
    """Brings the siblings of one file up to date (with `check`, only says
    which it would write).  A sibling is fresh when it decodes to the
    file's content, whatever its mtime; `made` is what the folder's
    manifest says of the file (siblings.py).  A file that cannot be read or
    whose siblings cannot be written gets `error`, and keeps its record."""
    found, _ = encoders()
    decoders = _decoders()
    result = Result(path)
    try:
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            data = f.read()
    except OSError as exc:
        result.error = f"cannot read it: {_why(exc)}"
        return result
    digest = hashlib.sha256(data).hexdigest()
    same = made is not None and made.sha256 == digest and made.size == len(data)
    sibs: dict[str, tuple[int, int] | None] = {}
    suffix = ""
    try:
        for suffix in [s for s in suffixes if s in found]:
            target = path + suffix
            try:
                sst: os.stat_result | None = os.lstat(target)
            except FileNotFoundError:
                sst = None
            if sst is None and same and made is not None and made.siblings.get(suffix, 0) is None:
                sibs[suffix] = None  # not worth it for this content, as before
                continue
            if (
                sst is not None
                and stat.S_ISREG(sst.st_mode)
                and _holds(target, data, decoders.get(suffix, _never))
            ):
                if may_serve(st, sst, made, suffix):
                    sibs[suffix] = (sst.st_size, sst.st_mtime_ns)
                    continue
                result.refreshed.append(suffix)
                mtime = max(sst.st_mtime_ns, st.st_mtime_ns)
                if not check:
                    os.utime(target, ns=(st.st_atime_ns, mtime), follow_symlinks=False)
                sibs[suffix] = (sst.st_size, mtime)
                continue
            out = found[suffix](data)
            if len(out) >= len(data):
                if sst is not None:
                    result.removed.append(suffix)
                    if not check:
                        os.unlink(target)
                sibs[suffix] = None
                continue
            result.written.append(suffix)
            result.before += len(data)
            result.after += len(out)
            if not check:
                sibs[suffix] = _write_beside(target, out, st)
    except OSError as exc:
        result.error = f"cannot write {os.path.basename(path)}{suffix}: {_why(exc)}"
        return result
    result.made = MadeFrom(st.st_size, st.st_mtime_ns, digest, sibs)
    return result


def _never(data: bytes, limit: int) -> bytes:
    raise ValueError("no decoder")


def _why(exc: OSError) -> str:
    return exc.strerror or str(exc)


def _write_beside(target: str, data: bytes, st: os.stat_result) -> tuple[int, int]:
    """Writes a sibling by a rename; its (size, mtime_ns): the file's mtime."""
    folder, name = os.path.split(target)
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, st.st_mode & 0o777)
        os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
    return len(data), st.st_mtime_ns


def write_manifest(folder: str, records: dict[str, MadeFrom]) -> None:
    """Puts a folder's manifest in place by a rename (none where no file
    of the folder has a record)."""
    path = os.path.join(folder, MANIFEST)
    if not records:
        if os.path.lexists(path):
            os.unlink(path)
        return
    body = render(records)
    try:
        with open(path, "rb") as f:
            if f.read() == body:
                return
    except OSError:
        pass
    fd, tmp = tempfile.mkstemp(prefix=f"{MANIFEST}.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def shown(path: str) -> str:
    """A path as a shell shows it, and takes it back: as it is where it
    needs no quotes, else quoted, and with bytes that are not printable
    UTF-8 as $'\\xNN' (bash's and ls's way)."""
    if path.isprintable() and not any(0xDC80 <= ord(c) <= 0xDCFF for c in path):
        return shlex.quote(path)
    out = []
    for c in path:
        if 0xDC80 <= ord(c) <= 0xDCFF:  # a byte that is not UTF-8
            out.append("\\x%02x" % (ord(c) - 0xDC00))
        elif not c.isprintable():
            out.extend("\\x%02x" % b for b in c.encode("utf-8"))
        elif c in "'\\":
            out.append("\\" + c)
        else:
            out.append(c)
    return "$'" + "".join(out) + "'"


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=f"{program()} compress",
        description="Write .gz, .br and .zst siblings beside every compressible file of a folder.",
    )
    p.add_argument("directory", help="folder to compress")
    p.add_argument(
        "--check",
        action="store_true",
        help="write nothing; exit 1 if any sibling is stale or missing",
    )
    p.add_argument("--hidden", action="store_true", help="also names that begin with a dot")
    p.add_argument(
        "-j",
        "--jobs",
        type=int,
        default=0,
        metavar="N",
        help="processes to use (default: every CPU this process may run on)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress and no summary")
    return p


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if not os.path.isdir(args.directory):
        print(f"quorva compress: not a folder: {shown(args.directory)}", file=sys.stderr)
        return 2
    found, missing = encoders()
    for line in missing:
        print(f"quorva compress: {line}", file=sys.stderr)
    paths, results, errors = compress_tree(
        args.directory,
        list(found),
        hidden=args.hidden,
        check=args.check,
        jobs=args.jobs,
        progress=lambda it, total: _progress(it, total, args.quiet),
    )
    changed = [r for r in results if r.written or r.removed or r.refreshed]
    for line in errors:
        print(f"quorva compress: skipped: {line}", file=sys.stderr)
    if not args.quiet:
        before = sum(r.before for r in results)
        after = sum(r.after for r in results)
        verb = "would write" if args.check else "wrote"
        print(
            f"quorva compress: {len(paths)} files looked at, {verb} "
            f"{sum(len(r.written) for r in results)} siblings "
            f"({before:,} -> {after:,} bytes)",
            file=sys.stderr,
        )
        if args.check:
            for r in sorted(changed, key=lambda r: r.path):
                marks = {s: s for s in r.written + r.refreshed}
                marks.update({s: f"{s} (remove)" for s in r.removed})
                stale = ", ".join(marks[s] for s in SUFFIXES if s in marks)
                print(f"stale: {shown(r.path)}: {stale}", file=sys.stderr)
    if errors:
        print(f"quorva compress: {len(errors)} skipped, see above", file=sys.stderr)
        return 1
    return 1 if args.check and changed else 0


def compress_tree(
    directory: str,
    suffixes: list[str],
    *,
    hidden: bool = False,
    check: bool = False,
    jobs: int = 0,
    progress: Callable[
        [Iterator[concurrent.futures.Future[Result]], int],
        Iterator[concurrent.futures.Future[Result]],
    ]
    | None = None,
) -> tuple[list[str], list[Result], list[str]]:
    """Brings the siblings of every file below `directory` up to date
    (with `check`, only says what it would do), over `jobs` processes (0:
    every CPU this process may use), and each folder's manifest: the work
    of `main`, and of quorva.django's storages at collectstatic.  Returns
    the paths looked at, their results, and a line per error."""
    errors: list[str] = []
    paths = list(plan(directory, hidden=hidden, errors=errors))
    # What each folder's manifest says, read once per folder.
    old: dict[str, dict[str, MadeFrom]] = {}
    for folder in {os.path.dirname(p) for p in paths}:
        old[folder] = read_manifest(folder)[0]
    jobs = jobs or len(os.sched_getaffinity(0))
    results: list[Result] = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = []
        for p in paths:
            folder, name = os.path.split(p)
            made = old[folder].get(name)
            futures.append(pool.submit(compress_file, p, suffixes, check, made))
        done: Iterator[concurrent.futures.Future[Result]] = concurrent.futures.as_completed(futures)
        for fut in done if progress is None else progress(done, len(futures)):
            results.append(fut.result())
    for r in sorted(results, key=lambda r: r.path):
        if r.error is not None:
            errors.append(f"{shown(r.path)}: {r.error}")
    if not check:
        errors += _keep_records(results, old)
    return paths, results, errors


def _keep_records(results: list[Result], old: dict[str, dict[str, MadeFrom]]) -> list[str]:
    """Writes each folder's manifest: the new records, and the old ones of
    files that were skipped; the errors, one line per folder."""
    folders: dict[str, dict[str, MadeFrom]] = {}
    for r in results:
        folder, name = os.path.split(r.path)
        records = folders.setdefault(folder, {})
        made = r.made if r.made is not None else old.get(folder, {}).get(name)
        if made is not None:
            records[name] = made
    errors = []
    for folder, records in sorted(folders.items()):
        try:
            write_manifest(folder, records)
        except OSError as exc:
            errors.append(f"{shown(os.path.join(folder, MANIFEST))}: cannot write it: {_why(exc)}")
    return errors


def _progress(
    it: Iterator[concurrent.futures.Future[Result]], total: int, quiet: bool
) -> Iterator[concurrent.futures.Future[Result]]:
    """A progress bar on a terminal, where tqdm is installed."""
    if quiet or not sys.stderr.isatty():
        return it
    try:
        from tqdm import tqdm
    except ImportError:
        return it
    return iter(tqdm(it, total=total, unit="file", file=sys.stderr))
