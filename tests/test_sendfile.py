"""sendfile over real descriptors: a TCP pair on 127.0.0.1, files, a pipe.

A blocking sendfile keeps the interpreter lock, so a peer thread cannot
drain the socket while it runs.  The payloads here fit the socket buffers,
and a send timeout on the sending socket bounds any mistake: the kernel
then returns early instead of blocking for good.
"""

import errno
import os
import pathlib
import socket
import struct
import threading
import time
from collections.abc import Iterator
from typing import Any, Protocol

import pytest

from quorva._fastops import sendfile

PAYLOAD = bytes(range(256)) * 20  # 5120 bytes, every byte value


def connect(bufsize: int | None = None) -> tuple[socket.socket, socket.socket]:
    """A connected pair of blocking TCP sockets on 127.0.0.1.

    With bufsize, both ends get fixed buffers of that size instead of
    growing ones, so that a full connection stays full.
    """
    with socket.socket() as server:
        sender = socket.socket()
        if bufsize:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, bufsize)
            sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, bufsize)
        server.bind(("127.0.0.1", 0))
        server.listen()
        sender.connect(server.getsockname())
        peer, _ = server.accept()
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 10, 0))
    peer.settimeout(10)
    return sender, peer


@pytest.fixture
def tcp_pair() -> Iterator[tuple[socket.socket, socket.socket]]:
    sender, peer = connect()
    with sender, peer:
        yield sender, peer


class Reader(threading.Thread):
    """Reads the peer's end until the sender shuts down its side."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__(daemon=True)
        self.sock = sock
        self.chunks: list[bytes] = []
        self.start()

    def run(self) -> None:
        while chunk := self.sock.recv(1 << 16):
            self.chunks.append(chunk)

    def received(self, sender: socket.socket) -> bytes:
        sender.shutdown(socket.SHUT_WR)
        self.join(10)
        assert not self.is_alive()
        return b"".join(self.chunks)


class OpenFile(Protocol):
    """The open_file fixture: creates a file under tmp_path (unless it
    exists) and returns a descriptor for it, closed after the test."""

    def __call__(self, data: bytes = ..., flags: int = ..., name: str = ...) -> int: ...


@pytest.fixture
def open_file(tmp_path: pathlib.Path) -> Iterator[OpenFile]:
    fds: list[int] = []

    def open_file(data: bytes = PAYLOAD, flags: int = os.O_RDONLY, name: str = "in") -> int:
        # An absolute name opens that file as it is, a device for example.
        path = tmp_path / name
        if not path.exists():
            path.write_bytes(data)
        fds.append(os.open(path, flags))
        return fds[-1]

    yield open_file
    for fd in fds:
        os.close(fd)


@pytest.mark.parametrize(
    "size, counts, sent",
    [
        (5120, [5120], [5120]),
        (5120, [10**6], [5120]),
        (5120, [100], [100]),
        (5120, [0], [0]),
        (0, [100], [0]),
        (5120, [5120, 5120], [5120, 5120]),
        (5120, [300, 5120, 7], [300, 5120, 7]),
        (5120, [2**32], [5120]),  # the count is not cut to 32 bits
        (5120, [2**32 + 100], [5120]),
    ],
)
def test_to_socket(
    tcp_pair: tuple[socket.socket, socket.socket],
    open_file: OpenFile,
    size: int,
    counts: list[int],
    sent: list[int],
) -> None:
    sender, peer = tcp_pair
    in_fd = open_file(PAYLOAD[:size])
    os.lseek(in_fd, 100, os.SEEK_SET)
    reader = Reader(peer)
    results = [sendfile(sender.fileno(), in_fd, n) for n in counts]
    assert reader.received(sender) == b"".join(PAYLOAD[:n] for n in sent)
    assert results == sent
    # Every call reads from byte 0 and leaves the position alone.
    assert os.lseek(in_fd, 0, os.SEEK_CUR) == 100


def test_to_regular_file(tmp_path: pathlib.Path, open_file: OpenFile) -> None:
    in_fd = open_file()
    out_fd = open_file(b"0123456789", os.O_RDWR, name="out")
    os.lseek(out_fd, 4, os.SEEK_SET)
    assert sendfile(out_fd, in_fd, 1000) == 1000
    assert os.lseek(out_fd, 0, os.SEEK_CUR) == 1004
    assert (tmp_path / "out").read_bytes() == b"0123" + PAYLOAD[:1000]


def test_append_output_not_supported(tmp_path: pathlib.Path, open_file: OpenFile) -> None:
    in_fd = open_file()
    out_fd = open_file(b"0123456789", os.O_WRONLY | os.O_APPEND, name="out")
    assert sendfile(out_fd, in_fd, 1000) is None
    assert (tmp_path / "out").read_bytes() == b"0123456789"


@pytest.mark.parametrize("count", [-1, -(2**63)])
def test_negative_count(open_file: OpenFile, count: int) -> None:
    out_fd = open_file(flags=os.O_WRONLY, name=os.devnull)
    assert sendfile(out_fd, open_file(), count) is None


def test_pipe_input() -> None:
    r, w = os.pipe()
    try:
        os.write(w, b"data")
        with pytest.raises(OSError) as error:
            sendfile(w, r, 4)
        assert type(error.value) is OSError
        assert error.value.errno == errno.ESPIPE
        assert os.read(r, 10) == b"data"
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("side", ["out", "in", "in write-only"])
def test_bad_descriptor(open_file: OpenFile, side: str) -> None:
    good_out = open_file(flags=os.O_WRONLY, name=os.devnull)
    good_in = open_file()
    if side == "in write-only":
        args = (good_out, good_out)
    else:
        closed = os.dup(good_in)
        os.close(closed)
        args = (closed, good_in) if side == "out" else (good_out, closed)
    with pytest.raises(OSError) as error:
        sendfile(*args, 10)
    assert error.value.errno == errno.EBADF


def fill(sock: socket.socket) -> int:
    """Sends zeros until not one more byte fits; returns how many went."""
    filled = 0
    while True:
        try:
            filled += sock.send(bytes(1 << 16))
        except BlockingIOError:
            # Let ACKs still in flight free what they will, then make sure.
            time.sleep(0.02)
            try:
                filled += sock.send(b"\0")
            except BlockingIOError:
                return filled


def test_full_nonblocking_socket(open_file: OpenFile) -> None:
    sender, peer = connect(bufsize=1 << 16)
    with sender, peer:
        sender.setblocking(False)
        filled = fill(sender)
        with pytest.raises(BlockingIOError) as error:
            sendfile(sender.fileno(), open_file(), len(PAYLOAD))
        assert error.value.errno == errno.EAGAIN
        sender.setblocking(True)
        reader = Reader(peer)
        assert len(reader.received(sender)) == filled


def test_short_transfer(open_file: OpenFile) -> None:
    """Linux moves at most 2 GiB minus a page per call; the smaller number
    comes back, without an error."""
    out_fd = open_file(flags=os.O_WRONLY, name=os.devnull)
    zero_fd = open_file(name="/dev/zero")
    sent = sendfile(out_fd, zero_fd, 2**32)
    if sent is None:
        pytest.skip("this kernel cannot sendfile from /dev/zero")
    assert sent == (2**31 - 1) & ~(os.sysconf("SC_PAGE_SIZE") - 1)


@pytest.mark.parametrize(
    "args, exc",
    [
        ((), TypeError),
        ((1, 0), TypeError),
        ((1, 0, 10, 0), TypeError),
        ((1.0, 0, 10), TypeError),
        ((1, 0, 10.0), TypeError),
        (("1", 0, 10), TypeError),
        ((None, 0, 10), TypeError),
        ((2**31, 0, 10), OverflowError),
        ((1, 2**31, 10), OverflowError),
        ((1, -(2**31) - 1, 10), OverflowError),
        ((1, 0, 2**63), OverflowError),
    ],
)
def test_argument_errors(args: tuple[Any, ...], exc: type[Exception]) -> None:
    with pytest.raises(exc):
        sendfile(*args)
