"""Leak and descriptor checks on a release interpreter.

Each public operation, error paths included, runs a few warm-up rounds and
then several measured rounds of many calls.  A leak grows the interpreter's
allocated blocks, its open descriptors or its resident memory in every
measured round; noise (a free list filling up, a dict resizing) does not
repeat round after round.  So a check fails only when every measured round
grows a measure beyond a small fixed allowance.
"""

import ctypes
import errno
import gc
import json
import os
import sys
import tempfile
from collections.abc import Callable, Iterator
from typing import TypeAlias

import pytest

from quorva import _fastops
from quorva._fastops import CCache

# round_fn(n) makes n calls of the operation under test.
Round: TypeAlias = Callable[[int], None]

WARMUP = 2
ROUNDS = 5
CALLS = 2000

# Resident memory moves in pages and the allocator keeps slack, hence a
# whole MiB.  It watches what pymalloc does not hold: a leaked output area
# or zlib stream costs tens of KiB per call, megabytes per round.  Small
# leaks are the block count's, whose allowance covers the checker's own
# bookkeeping (at most 6 blocks in a round that calls nothing).
RSS_ALLOWANCE = 1 << 20
BLOCKS_ALLOWANCE = 16
FDS_ALLOWANCE = 0

# Under ASan (scripts/sanitize) PYTHONMALLOC=malloc leaves no pymalloc
# blocks to count, and freed memory sits in ASan's quarantine, so resident
# memory grows without a leak.  Descriptors are still counted; leaked
# memory is LeakSanitizer's job there.
SANITIZED = bool(os.environ.get("QUORVA_SANITIZE"))
PAGE = os.sysconf("SC_PAGE_SIZE")


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


# glibc keeps freed memory in its heap, where the next allocations reuse it
# without growing resident memory: after an earlier test that freed many
# megabytes, a real leak would go unseen for rounds.  malloc_trim(0) gives
# every free page back first, so resident memory counts live memory only.
try:
    _malloc_trim: Callable[[int], int] | None = ctypes.CDLL(None).malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def rss() -> int:
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def measures() -> dict[str, int]:
    gc.collect()
    m = {"fds": open_fds()}
    if not SANITIZED:
        m["blocks"] = sys.getallocatedblocks()
        m["rss"] = rss()
    return m


ALLOWANCE = {"blocks": BLOCKS_ALLOWANCE, "fds": FDS_ALLOWANCE, "rss": RSS_ALLOWANCE}


def growth(
    round_fn: Round, calls: int = CALLS, warmup: int = WARMUP, rounds: int = ROUNDS
) -> dict[str, list[int]]:
    """Runs round_fn(calls) warmup + rounds times; returns, per measure,
    the growth of each measured round."""
    for _ in range(warmup):
        round_fn(calls)
    # Allocated up front, so that the bookkeeping adds no blocks of its own.
    grown = {name: [0] * rounds for name in measures()}
    before = measures()
    for i in range(rounds):
        round_fn(calls)
        after = measures()
        for name, value in after.items():
            grown[name][i] = value - before[name]
        before = after
    return grown


def leaks(grown: dict[str, list[int]]) -> dict[str, list[int]]:
    return {
        name: deltas for name, deltas in grown.items() if all(d > ALLOWANCE[name] for d in deltas)
    }


# With QUORVA_LEAK_REPORT=FILE, each check appends its figures to FILE as
# one line of JSON (docs/reliability.md quotes them).
REPORT = os.environ.get("QUORVA_LEAK_REPORT")


def assert_no_leak(round_fn: Round, calls: int = CALLS) -> None:
    grown = growth(round_fn, calls)
    if REPORT:
        with open(REPORT, "a") as f:
            print(
                json.dumps(
                    {
                        "check": os.environ["PYTEST_CURRENT_TEST"].rsplit(" (", 1)[0],
                        "calls": calls,
                        "rounds": ROUNDS,
                        "grown": grown,
                    }
                ),
                file=f,
            )
    assert not leaks(grown), f"grows in every round: {leaks(grown)}"


def repeat(call: Callable[[int], object]) -> Round:
    def round_fn(n: int) -> None:
        for i in range(n):
            call(i)

    return round_fn


def raises(exc: type[Exception], fn: Callable[..., object], *args: object) -> Callable[[int], None]:
    def call(_: int) -> None:
        try:
            fn(*args)
        except exc:
            pass
        else:
            raise AssertionError(f"{fn!r}{args!r} did not raise {exc}")

    return call


def out_of_memory(fn: Callable[..., object], *args: object) -> Callable[[int], None]:
    """The first allocation of the call fails (the key copy of a set, the
    output area of fast_gzip, the arrays of a constructor)."""
    import _testcapi

    def call(_: int) -> None:
        _testcapi.set_nomemory(0, 1)
        try:
            fn(*args)
        except MemoryError:
            pass
        else:
            raise AssertionError(f"{fn!r}{args!r} did not fail")
        finally:
            _testcapi.remove_mem_hooks()

    return call


class Value:
    """A fresh object per call: a reference that is never released keeps
    it, and its block, alive."""


# ---------------------------------------------------------------------------
# The checker itself


class TestChecker:
    @pytest.mark.skipif(SANITIZED, reason="blocks and RSS are not measured under ASan")
    @pytest.mark.parametrize(
        "make, measure",
        [
            (Value, "blocks"),
            # Larger than pymalloc's biggest size class: only resident memory
            # sees these, as it would a leaked output area or zlib stream.
            (lambda: bytes(2048), "rss"),
        ],
    )
    def test_finds_a_memory_leak(self, make: Callable[[], object], measure: str) -> None:
        hoard: list[object] = []
        grown = growth(repeat(lambda i: hoard.append(make())))
        assert measure in leaks(grown), grown

    def test_finds_a_descriptor_leak(self) -> None:
        hoard: list[int] = []
        try:
            grown = growth(repeat(lambda i: hoard.append(os.dup(0))), calls=20)
            assert "fds" in leaks(grown), grown
        finally:
            for fd in hoard:
                os.close(fd)

    @pytest.mark.skipif(SANITIZED, reason="blocks are not measured under ASan")
    def test_finds_a_missing_decref(self) -> None:
        # What a missing Py_DECREF looks like from here: an extra reference
        # that nobody gives back.
        import ctypes

        incref = ctypes.pythonapi.Py_IncRef
        incref.argtypes = [ctypes.py_object]
        grown = growth(repeat(lambda i: incref(Value())))
        assert "blocks" in leaks(grown), grown

    def test_quiet_on_a_clean_callable(self) -> None:
        grown = growth(repeat(lambda i: [Value() for _ in range(3)]))
        assert not leaks(grown), grown


# ---------------------------------------------------------------------------
# The cache


def cache_full(cap: int, **kw: float) -> CCache:
    c = CCache(cap, **kw)
    for i in range(cap):
        c.set(f"k{i}", Value())
    return c


def round_set_new(n: int) -> None:
    c = CCache(n)
    for i in range(n):
        c.set(f"new{i}", Value())


def round_clear(n: int) -> None:
    c = CCache(8)
    for _ in range(n // 8):
        for j in range(8):
            c.set(f"k{j}", Value())
        c.clear()


def round_reinit(n: int) -> None:
    c = cache_full(8)
    for _ in range(n // 8):
        c.set("k", Value())
        c.__init__(8, 5.0)


present = cache_full(4)
single = CCache(1)
evicting = cache_full(8)
expiring = CCache(4, -1.0)


def set_then_get(c: CCache) -> Callable[[int], None]:
    def call(i: int) -> None:
        c.set("k", Value())  # the previous value must die here
        c.get("k")

    return call


CACHE_OPS = {
    "get miss": repeat(lambda i: present.get("absent")),
    # The stored value changes every call, so a reference that a hit fails
    # to release keeps the old one alive.
    "get hit": repeat(set_then_get(single)),
    "get expired": repeat(set_then_get(expiring)),
    "set new": round_set_new,
    "set present": repeat(lambda i: present.set("k1", Value())),
    "set same object": repeat(lambda i: present.set("k2", present.get("k2"))),
    "set evicting": repeat(lambda i: evicting.set(f"e{i}", Value())),
    "clear": round_clear,
    "construct and destroy": repeat(lambda i: cache_full(4)),
    "re-init": round_reinit,
    "stats": repeat(lambda i: present.stats()),
    "get: key not a str": repeat(raises(TypeError, present.get, 1)),
    "get: NUL in key": repeat(raises(ValueError, present.get, "a\0b")),
    "get: surrogate": repeat(raises(UnicodeEncodeError, present.get, "\udc80")),
    "set: key not a str": repeat(raises(TypeError, present.set, b"k", Value())),
    "set: one argument": repeat(raises(TypeError, present.set, "k")),
    "init: max_size not an int": repeat(raises(TypeError, CCache, "8")),
    "init: max_size overflow": repeat(raises(OverflowError, CCache, 2**31)),
    "init: max_size zero": repeat(raises(ValueError, CCache, 0)),
    "init: bad keyword": repeat(raises(TypeError, lambda: CCache(size=3))),  # type: ignore[call-arg]
    "re-init failing": repeat(raises(ValueError, present.__init__, -1)),
    "uninitialised": repeat(raises(RuntimeError, CCache.__new__(CCache).get, "k")),
    "set: no memory for the key": repeat(out_of_memory(present.set, "new key", Value())),
    "init: no memory": repeat(out_of_memory(CCache, 8)),
}


@pytest.mark.parametrize("op", CACHE_OPS)
def test_cache(op: str) -> None:
    assert_no_leak(CACHE_OPS[op])


# ---------------------------------------------------------------------------
# Response helpers

BODY = os.urandom(48 << 10) + bytes(16 << 10)


@pytest.fixture(scope="module")
def files() -> Iterator[dict[str, int]]:
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "f")
        with open(path, "wb") as f:
            f.write(b"x" * 4096)
        fd = os.open(path, os.O_RDONLY)
        out = os.open(os.path.join(d, "out"), os.O_WRONLY | os.O_CREAT)
        app = os.open(os.path.join(d, "app"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        r, w = os.pipe()
        try:
            yield {"file": fd, "out": out, "append": app, "pipe_r": r}
        finally:
            for x in (fd, out, app, r, w):
                os.close(x)


def sendfile_errno(out: int, inp: int, count: int, code: int) -> Callable[[int], None]:
    def call(_: int) -> None:
        try:
            _fastops.sendfile(out, inp, count)
        except OSError as e:
            assert e.errno == code
        else:
            raise AssertionError("no OSError")

    return call


def helper_ops(fds: dict[str, int]) -> dict[str, tuple[Round, int]]:
    def sendfile_ok(_: int) -> None:
        assert _fastops.sendfile(fds["out"], fds["file"], 4096) == 4096

    def sendfile_none(_: int) -> None:
        assert _fastops.sendfile(fds["append"], fds["file"], 16) is None

    def gzip_init_error(_: int) -> None:
        with pytest.raises(RuntimeError, match=r"^deflateInit2: -2$"):
            _fastops.fast_gzip(BODY[:100], 10)

    ba = bytearray(b"abc" * 100)

    def gzip_bytearray_error(_: int) -> None:
        # The view must be released on the failure path too, or the
        # bytearray can no longer be resized.
        with pytest.raises(RuntimeError):
            _fastops.fast_gzip(ba, level=-2)
        ba.append(1)
        ba.pop()

    return {
        "guess_type": (repeat(lambda i: _fastops.guess_type(f"a{i}.html")), CALLS),
        "guess_type default": (repeat(lambda i: _fastops.guess_type("a.Q")), CALLS),
        "guess_type: not a str": (repeat(raises(TypeError, _fastops.guess_type, b"a.js")), CALLS),
        "guess_type: NUL": (repeat(raises(ValueError, _fastops.guess_type, "a\0.js")), CALLS),
        "etag": (repeat(lambda i: _fastops.etag(i + 0.5, i)), CALLS),
        "etag: float size": (repeat(raises(TypeError, _fastops.etag, 1.0, 2.0)), CALLS),
        "etag: size overflow": (repeat(raises(OverflowError, _fastops.etag, 1.0, 2**63)), CALLS),
        "etag: NaN mtime": (repeat(raises(ValueError, _fastops.etag, float("nan"), 1)), CALLS),
        # A leaked output area or zlib stream is far larger than a block,
        # and both live outside pymalloc: resident memory shows them.
        "fast_gzip": (repeat(lambda i: _fastops.fast_gzip(BODY)), 100),
        "fast_gzip level 0": (repeat(lambda i: _fastops.fast_gzip(BODY, level=0)), 100),
        "fast_gzip empty": (repeat(lambda i: _fastops.fast_gzip(b"")), CALLS),
        "fast_gzip memoryview": (
            repeat(lambda i: _fastops.fast_gzip(memoryview(BODY)[:4096])),
            500,
        ),
        "fast_gzip: deflateInit2": (repeat(gzip_init_error), 500),
        "fast_gzip: deflateInit2, bytearray": (repeat(gzip_bytearray_error), 500),
        "fast_gzip: no memory": (repeat(out_of_memory(_fastops.fast_gzip, BODY)), 100),
        "fast_gzip: str": (repeat(raises(TypeError, _fastops.fast_gzip, "text")), CALLS),
        "fast_gzip: level overflow": (
            repeat(raises(OverflowError, _fastops.fast_gzip, b"x", 2**31)),
            CALLS,
        ),
        "fast_gzip: bad keyword": (
            repeat(raises(TypeError, lambda: _fastops.fast_gzip(b"x", lvl=1))),  # type: ignore[call-arg]
            CALLS,
        ),
        "sendfile": (repeat(sendfile_ok), 500),
        "sendfile EINVAL": (repeat(sendfile_none), CALLS),
        "sendfile negative count": (
            repeat(lambda i: _fastops.sendfile(fds["out"], fds["file"], -1)),
            CALLS,
        ),
        "sendfile ESPIPE": (
            repeat(sendfile_errno(fds["out"], fds["pipe_r"], 1, errno.ESPIPE)),
            CALLS,
        ),
        "sendfile EBADF": (repeat(sendfile_errno(fds["out"], 10**6, 1, errno.EBADF)), CALLS),
        "sendfile: keyword": (
            repeat(raises(TypeError, lambda: _fastops.sendfile(1, 2, count=3))),  # type: ignore[call-arg]
            CALLS,
        ),
        "sendfile: fd overflow": (
            repeat(raises(OverflowError, _fastops.sendfile, 2**31, 0, 1)),
            CALLS,
        ),
    }


HELPER_OPS = list(helper_ops({k: -1 for k in ("file", "out", "append", "pipe_r")}))


@pytest.mark.parametrize("op", HELPER_OPS)
def test_helper(op: str, files: dict[str, int]) -> None:
    round_fn, calls = helper_ops(files)[op]
    assert_no_leak(round_fn, calls)
