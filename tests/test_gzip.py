"""fast_gzip against the standard library's zlib, which links the same zlib."""

from __future__ import annotations

import array
import mmap
import os
import pathlib
import random
import struct
import zlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import pytest

from quorva._fastops import fast_gzip
from quorva.compat import gzip_compress

if TYPE_CHECKING:
    from typing_extensions import Buffer  # collections.abc has it from 3.12 on

LEVELS = range(-1, 10)

# The longest input whose output area (len + len // 1024 + 64) still fits
# zlib's 32-bit counts.
MAX_INPUT = 4_290_777_020
SLOW = os.environ.get("QUORVA_SLOW_TESTS") == "1"


def capacity(n: int) -> int:
    return n + (n >> 10) + 64


def web_text(size: int) -> bytes:
    rnd = random.Random(1952)
    words = [
        "<div>",
        "</div>",
        "class=",
        '"nav"',
        "the",
        "static",
        "file",
        "server",
        "{",
        "}",
        "color:",
        "#333;",
        "function",
        "return",
        "\n",
        "  ",
        "<a href=",
        '"/index.html">',
        "</a>",
    ]
    text = "".join(rnd.choices(words, k=size // 3))
    return text.encode()[:size]


INPUTS = {
    "empty": b"",
    "few": b"quorva",
    "web": web_text(200_000),
    "page": web_text(3000),
    "random": random.Random(7).randbytes(64 * 1024),
}
BIG = random.Random(8).randbytes(3 << 20)


def gunzip_one(member: bytes) -> bytes:
    """The payload of member, which must be exactly one gzip member."""
    d = zlib.decompressobj(31)
    payload = d.decompress(member) + d.flush()
    assert d.eof
    assert d.unused_data == b""
    return payload


def stored_lengths(member: bytes) -> list[int]:
    """Block lengths of a deflate stream made of stored blocks only."""
    pos, lengths = 10, []
    while True:
        head = member[pos]
        assert (head >> 1) & 3 == 0, "not a stored block"
        n, n_inv = struct.unpack_from("<HH", member, pos + 1)
        assert n ^ n_inv == 0xFFFF
        lengths.append(n)
        pos += 5 + n
        if head & 1:
            break
    assert pos == len(member) - 8
    return lengths


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("name", INPUTS)
def test_member_matches_zlib(name: str, level: int) -> None:
    data = INPUTS[name]
    member = fast_gzip(data, level)
    assert gunzip_one(member) == data
    assert struct.unpack("<II", member[-8:]) == (zlib.crc32(data), len(data))
    assert len(member) <= capacity(len(data))
    if level == 0:
        # Stored blocks follow the output space that deflate is given, so
        # the bytes differ from zlib.compress's chunked output; check the
        # form instead.
        assert sum(stored_lengths(member)) == len(data)
        assert len(member) > len(data)
    else:
        assert member == gzip_compress(data, level)


@pytest.mark.parametrize("level", LEVELS)
def test_incompressible_mib(level: int) -> None:
    member = fast_gzip(BIG, level)
    assert len(member) <= capacity(len(BIG))
    assert gunzip_one(member) == BIG
    if level in (-1, 1, 9):
        assert member == gzip_compress(BIG, level)


@pytest.mark.parametrize("level", LEVELS)
def test_header(level: int) -> None:
    member = fast_gzip(INPUTS["page"], level)
    magic, method, flags, mtime = struct.unpack_from("<HBBI", member)
    assert (magic, method, flags, mtime) == (0x8B1F, 8, 0, 0)
    assert fast_gzip(INPUTS["page"], level) == member


def test_empty_member() -> None:
    member = fast_gzip(b"")
    assert member[-8:] == bytes(8)
    assert gunzip_one(member) == b""


def test_default_level() -> None:
    data = INPUTS["page"]
    assert fast_gzip(data) == fast_gzip(data, 6) == fast_gzip(data, -1)
    assert fast_gzip(data=data, level=1) == fast_gzip(data, 1)
    assert fast_gzip(data, level=9) == gzip_compress(data, 9)
    assert fast_gzip(data=data) == fast_gzip(data)


@pytest.mark.parametrize(
    "make",
    [
        bytearray,
        memoryview,
        lambda b: memoryview(b).cast("B", (len(b) // 4, 4)),
        lambda b: array.array("i", b[: len(b) // 4 * 4]),
        lambda b: memoryview(bytearray(b))[3:-3],
    ],
    ids=["bytearray", "memoryview", "memoryview-2d", "array", "slice"],
)
def test_buffer_inputs(make: Callable[[bytes], Buffer]) -> None:
    data = make(INPUTS["web"])
    assert fast_gzip(data) == gzip_compress(bytes(data), 6)


def test_mmap_input(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "body"
    path.write_bytes(INPUTS["web"])
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert fast_gzip(m) == gzip_compress(INPUTS["web"], 6)


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        (("text",), {}, TypeError),
        ((None,), {}, TypeError),
        ((memoryview(b"abcdef")[::2],), {}, BufferError),
        ((), {}, TypeError),
        ((), {"level": 6}, TypeError),
        ((b"x", 6, 7), {}, TypeError),
        ((b"x",), {"lvl": 6}, TypeError),
        ((b"x", 6), {"level": 6}, TypeError),
        ((b"x", 6.0), {}, TypeError),
        ((b"x", 2**31), {}, OverflowError),
        ((b"x", -(2**31) - 1), {}, OverflowError),
    ],
)
def test_argument_errors(
    args: tuple[Any, ...], kwargs: dict[str, Any], exc: type[Exception]
) -> None:
    with pytest.raises(exc):
        fast_gzip(*args, **kwargs)


@pytest.mark.parametrize("level", [10, -2, 2**31 - 1, -(2**31)])
def test_level_refused_by_zlib(level: int) -> None:
    data = bytearray(b"resizable")
    with pytest.raises(RuntimeError, match=r"^deflateInit2: -2$"):
        fast_gzip(data, level)
    data.extend(b" again")  # BufferError if the view were still held


@pytest.mark.parametrize("level", LEVELS)
def test_view_released_after_success(level: int) -> None:
    data = bytearray(INPUTS["page"])
    fast_gzip(data, level)
    data.extend(b"!")
    del data[:10]


def test_too_long_refused(tmp_path: pathlib.Path) -> None:
    with open(tmp_path / "sparse", "w+b") as f:
        f.truncate(MAX_INPUT + 1)
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        with pytest.raises(OverflowError, match="4290777021"):
            fast_gzip(m)
        m.close()  # BufferError if the view were still held


@pytest.mark.skipif(
    not SLOW,
    reason="compresses 4 GiB (about a minute, 4.5 GiB of memory); run with QUORVA_SLOW_TESTS=1",
)
def test_longest_input(tmp_path: pathlib.Path) -> None:
    with open(tmp_path / "sparse", "w+b") as f:
        f.truncate(MAX_INPUT)
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            member = fast_gzip(m, 1)
    assert struct.unpack("<II", member[-8:])[1] == MAX_INPUT
    d = zlib.decompressobj(31)
    total, rest = 0, member
    while rest:
        chunk = d.decompress(rest, 1 << 26)
        assert chunk.count(0) == len(chunk)
        total += len(chunk)
        rest = d.unconsumed_tail
    assert total == MAX_INPUT
    assert d.eof and d.unused_data == b""


NOMEMORY_CHILD = """
import _testcapi
from quorva._fastops import fast_gzip

data = bytearray(b"x" * 100_000)
expected = fast_gzip(data)
outcomes = []
for start in range(20):
    _testcapi.set_nomemory(start, start + 1)
    try:
        result = fast_gzip(data)
    except MemoryError:
        result = None
    finally:
        _testcapi.remove_mem_hooks()
    data.extend(b"x")           # the view is released on every path
    del data[-1:]
    outcomes.append("ok" if result == expected else "nomem")
    if result is not None:
        assert result == expected
print(" ".join(outcomes))
"""


def test_out_of_memory(child: Callable[..., str]) -> None:
    """Each allocation of a call, failed in turn, gives MemoryError.

    The hooks make the n-th allocation from now fail.  The call makes two,
    the output area and then the bytes object, so the first runs fail and
    the later ones succeed; a failing run must still give the view back.
    """
    outcomes = child(NOMEMORY_CHILD).split()
    first_ok = outcomes.index("ok")
    assert first_ok >= 2
    assert set(outcomes[first_ok:]) == {"ok"}
