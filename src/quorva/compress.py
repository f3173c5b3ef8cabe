"""python -m quorva compress DIR: precompressed siblings for a folder.

For every file worth compressing (by its content type, and at least
`GZIP_MIN` bytes: below that a compressed body saves no packet), writes
``NAME.gz`` (the module's "fast_gzip" at level 9), ``NAME.br`` (the brotli
package, quality 11) and ``NAME.zst`` (the zstandard package, level 19)
beside it, each only where it comes out smaller than the file.  The server
sends a sibling in place of the file to clients that accept its coding, as
long as the sibling is not older than the file; so each sibling gets the
file's own modification time, and a file whose siblings are all at least
as new as it is skipped.

Siblings are written to a temporary name and renamed into place, so a
server never sees half of one.  Names beginning with a dot and symbolic
links are left alone, as the server leaves them.  The work is spread over
every CPU this process may use.

``--check`` writes nothing and exits 1 when any sibling is stale or missing
where one would be smaller: for a CI step after the build.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Final

from quorva._fastops import fast_gzip
from quorva.files import GZIP_MIN
from quorva.headers import compressible, content_type

__all__ = ["SUFFIXES", "Result", "compress_file", "encoders", "main", "plan"]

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


def plan(root: str, *, hidden: bool = False) -> Iterator[str]:
    """The files below `root` that deserve siblings."""
    for top, dirs, files in os.walk(root):
        if not hidden:
            dirs[:] = [d for d in dirs if not d.startswith(".")]
        dirs.sort()
        for name in sorted(files):
            if (not hidden and name.startswith(".")) or name.endswith(SUFFIXES):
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
    before: int = 0
    after: int = 0


def _stale(path: str, mtime_ns: int, suffixes: list[str]) -> list[str]:
    stale = []
    for suffix in suffixes:
        try:
            if os.stat(path + suffix).st_mtime_ns >= mtime_ns:
                continue
        except FileNotFoundError:
            pass
        stale.append(suffix)
    return stale


def compress_file(path: str, suffixes: list[str], check: bool = False) -> Result:
    """Brings the siblings of one file up to date (with `check`, only says
    which it would write)."""
    found, _ = encoders()
    result = Result(path)
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        todo = _stale(path, st.st_mtime_ns, [s for s in suffixes if s in found])
        if not todo:
            return result
        data = f.read()
    for suffix in todo:
        out = found[suffix](data)
        target = path + suffix
        if len(out) >= len(data):
            if os.path.lexists(target):
                result.removed.append(suffix)
                if not check:
                    os.unlink(target)
            continue
        result.written.append(suffix)
        result.before += len(data)
        result.after += len(out)
        if not check:
            _write_beside(target, out, st)
    return result


def _write_beside(target: str, data: bytes, st: os.stat_result) -> None:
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


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m quorva compress",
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
        print(f"quorva compress: not a folder: {args.directory}", file=sys.stderr)
        return 2
    found, missing = encoders()
    for line in missing:
        print(f"quorva compress: {line}", file=sys.stderr)
    suffixes = list(found)
    paths = list(plan(args.directory, hidden=args.hidden))
    jobs = args.jobs or len(os.sched_getaffinity(0))
    results: list[Result] = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(compress_file, p, suffixes, args.check) for p in paths]
        done = concurrent.futures.as_completed(futures)
        for fut in _progress(done, len(futures), args.quiet):
            results.append(fut.result())
    changed = [r for r in results if r.written or r.removed]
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
            for r in changed:
                stale = ", ".join(r.written + [f"{s} (remove)" for s in r.removed])
                print(f"stale: {r.path}: {stale}", file=sys.stderr)
    return 1 if args.check and changed else 0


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
