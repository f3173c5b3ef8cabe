"""Fuzz targets for _fastops, each a function of one input of bytes.

Every target decodes its input into calls and checks each result against a
reference: stdlib zlib for fast_gzip, int() and an f-string for etag, a
plain table for guess_type, CacheModel for a cache driven by an operation
sequence.  A wrong result raises AssertionError, which the fuzzer reports
like a crash.

scripts/fuzz runs them coverage-guided under atheris, against a build of
the module instrumented for libFuzzer and AddressSanitizer:

    python tests/fuzz_targets.py TARGET [libFuzzer options] CORPUS...

tests/test_fuzz_regressions.py replays saved inputs through the same
functions, without atheris.
"""

import math
import struct
import sys
import zlib
from collections.abc import Callable

from quorva import _fastops


class Reader:
    """Draws values from the front of the input; an exhausted input reads
    as zeros, so every input decodes to something."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def left(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int) -> bytes:
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk

    def rest(self) -> bytes:
        return self.take(self.left())

    def uint(self, nbytes: int) -> int:
        return int.from_bytes(self.take(nbytes).ljust(nbytes, b"\0"), "little")

    def int_in(self, lo: int, hi: int) -> int:
        return lo + self.uint(2) % (hi - lo + 1)

    def int64(self) -> int:
        value: int = struct.unpack("<q", self.take(8).ljust(8, b"\0"))[0]
        return value

    def double(self) -> float:
        value: float = struct.unpack("<d", self.take(8).ljust(8, b"\0"))[0]
        return value

    def text(self, max_len: int) -> str:
        raw = self.take(self.int_in(0, max_len))
        return raw.decode("utf-8", "replace")


# ---------------------------------------------------------------------------
# guess_type

TYPES = {
    "css": "text/css",
    "csv": "text/csv",
    "gif": "image/gif",
    "gz": "application/gzip",
    "html": "text/html",
    "htm": "text/html",
    "js": "application/javascript",
    "json": "application/json",
    "jpeg": "image/jpeg",
    "jpg": "image/jpeg",
    "mp4": "video/mp4",
    "map": "application/json",
    "png": "image/png",
    "pdf": "application/pdf",
    "svg": "image/svg+xml",
    "txt": "text/plain",
    "ts": "video/mp2t",
    "wasm": "application/wasm",
    "webm": "video/webm",
    "webp": "image/webp",
    "woff": "font/woff",
    "woff2": "font/woff2",
    "xml": "application/xml",
    "zip": "application/zip",
    "avif": "image/avif",
}


def expected_type(path: str) -> str:
    if "." not in path:
        return "application/octet-stream"
    return TYPES.get(path.rpartition(".")[2], "application/octet-stream")


def fuzz_guess_type(data: bytes) -> None:
    # Any text: the input as UTF-8 (invalid sequences become U+FFFD), and
    # as Latin-1 so that every byte, NUL included, appears as a character.
    for path in (data.decode("utf-8", "replace"), data.decode("latin-1")):
        if "\0" in path:
            try:
                _fastops.guess_type(path)
            except ValueError:
                continue
            raise AssertionError(f"no ValueError for {path!r}")
        got = _fastops.guess_type(path)
        assert got == expected_type(path), (path, got)


# ---------------------------------------------------------------------------
# etag


def fuzz_etag(data: bytes) -> None:
    r = Reader(data)
    mtime, size = r.double(), r.int64()
    if r.uint(1) & 1:
        mtime = float(r.int64())  # whole numbers, the common case
    expected: type[Exception] | str
    got: type[Exception] | str
    if math.isnan(mtime):
        expected = ValueError
    elif math.isinf(mtime) or not -(2.0**63) <= mtime < 2.0**63:
        expected = OverflowError
    else:
        expected = f'"{int(mtime)}-{size}"'
    try:
        got = _fastops.etag(mtime, size)
    except (ValueError, OverflowError) as e:
        got = type(e)
    assert got == expected, (mtime, size, got, expected)
    assert isinstance(got, type) or len(got) <= 43


# ---------------------------------------------------------------------------
# fast_gzip


def fuzz_gzip(data: bytes) -> None:
    r = Reader(data)
    level = r.int_in(-3, 11)
    body = r.rest()
    if not -1 <= level <= 9:
        try:
            _fastops.fast_gzip(body, level)
        except RuntimeError as e:
            assert str(e) == "deflateInit2: -2", e
            return
        raise AssertionError(f"level {level} accepted")
    got = _fastops.fast_gzip(bytearray(body), level=level)
    d = zlib.decompressobj(wbits=31)
    assert d.decompress(got) == body
    assert d.eof and d.unused_data == b""
    assert got[4:8] == b"\0\0\0\0"  # no modification time
    assert len(got) <= len(body) + (len(body) >> 10) + 64


# ---------------------------------------------------------------------------
# CCache against its model

KEYS = ["a", "A", "ab", "", "k1", "k2", "\u00e9", "\u4e2d", "a" * 40]


def fuzz_cache(data: bytes) -> None:
    from cache_model import CacheModel

    r = Reader(data)
    expire = bool(r.uint(1) & 1)
    cap = r.int_in(1, 8)
    cache = _fastops.CCache(cap, -1.0 if expire else math.inf)
    model = CacheModel(cap, expire_on_get=expire)
    serial = 0
    while r.left():
        op = r.uint(1) % 6
        if r.uint(1) & 1:
            key = KEYS[r.uint(1) % len(KEYS)]
        else:
            key = r.text(4).replace("\0", "")
        if op <= 1:
            assert cache.get(key) is model.get(key), key
        elif op <= 3:
            serial += 1
            value: list[int] | None = [serial]
            model.set(key, value)
            cache.set(key, value)
        elif op == 4:
            # Store the very object the key holds, if any.
            value = model.entries.get(key, None)
            model.set(key, value)
            cache.set(key, value)
        elif r.uint(1) % 8 == 0:
            model.clear()
            cache.clear()
        else:
            for _ in range(r.int_in(1, 70)):
                assert cache.get(key) is model.get(key), key
        assert cache.stats() == model.stats()


TARGETS: dict[str, Callable[[bytes], None]] = {
    "guess_type": fuzz_guess_type,
    "etag": fuzz_etag,
    "fast_gzip": fuzz_gzip,
    "cache": fuzz_cache,
}


def main() -> None:
    import atheris

    target = TARGETS[sys.argv.pop(1)]
    import cache_model  # noqa: F401  (imported before the fuzzer starts)

    atheris.instrument_func(target)
    atheris.Setup(sys.argv, target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
