"""A file that changes under its answer: cut short while it is being sent,
or between the look at its size and the read of its bytes.

An answer's Content-Length is promised before its body goes.  A body that
can no longer fill it must end the connection, or the client reads the
next answer as the rest of this one; a body read whole before its head is
made must have a head of the length actually read.
"""

from __future__ import annotations

import asyncio
import os
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from fake_transport import Wire

import quorva._serve
import quorva.app
import quorva.files
import quorva.resolve
from quorva.app import App
from quorva.files import MEMORY_MAX
from quorva.server import Server

BIG = bytes(range(256)) * (16 << 10)  # 4 MiB: outgrows a socket pair's buffer
DISK = bytes(range(256)) * (MEMORY_MAX // 256 + 1)  # sent from disk, not memory
GET = b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"


@pytest.fixture
def site(tmp_path: Path) -> Path:
    (tmp_path / "big.bin").write_bytes(BIG)
    (tmp_path / "disk.bin").write_bytes(DISK)
    (tmp_path / "a.txt").write_bytes(b"hello")
    return tmp_path


@pytest.fixture
def server(site: Path) -> Iterator[Server]:
    srv = Server(App(site), access_log=None)
    srv._loop = asyncio.new_event_loop()
    yield srv
    srv.ready.clear()
    srv.app.close()
    srv.loop.close()


def _drain(wire: Wire) -> bytes:
    """What the client reads, the connection stepped as the loop would,
    until it has nothing more to send or is closed."""
    got = bytearray()
    conn, transport = wire.conn, wire.transport
    wire.sock_b.setblocking(False)
    while not transport.closed:
        if conn.sockfd < 0:  # the copy path: the transport's buffer empties
            if conn.file is None:
                break
            transport.buffered = 0
            conn.resume_writing()
            continue
        try:
            got += wire.sock_b.recv(1 << 20)
        except BlockingIOError:
            if conn.file is None:
                break
            conn._file_step()
    return bytes(transport.out) + bytes(got)


# How the body goes: through the kernel from byte 0 (the module's sendfile,
# then os.sendfile), through the kernel from an offset (a range), and read
# and written through the transport (TLS).
WAYS = [
    ("kernel", b"", {}),
    ("kernel from an offset", b"Range: bytes=100-\r\n", {}),
    ("copy", b"", {"sslcontext": object()}),
]


@pytest.mark.parametrize(("fields", "extra"), [w[1:] for w in WAYS], ids=[w[0] for w in WAYS])
def test_a_file_that_shrinks_while_sent_ends_the_connection(
    server: Server, site: Path, fields: bytes, extra: dict[str, Any]
) -> None:
    wire = Wire(server, **extra)
    try:
        if extra:
            wire.transport.stuck = 1  # the client takes nothing for now
        # The next request waits behind the download: were the connection
        # kept, its answer would go out as the download's missing bytes.
        wire.feed(GET % (b"/big.bin", fields) + GET % (b"/a.txt", b""))
        assert wire.conn.file is not None  # under way, and waiting
        os.truncate(site / "big.bin", len(BIG) // 4)
        out = _drain(wire)
        assert wire.transport.aborted and wire.conn.file is None
        assert b"hello" not in out[-100:] and len(out) < len(BIG) // 4 + 1000
    finally:
        wire.close()


def _cut_once(monkeypatch: pytest.MonkeyPatch, size: int) -> list[int]:
    """Cuts the file to `size` bytes just before the first read of its
    bytes, after its size was looked at; the sizes asked for, returned.  A
    body read again from its file is looked at and read in one native call
    (Resolver.read_again), so there the cut comes just before that call,
    after the entry's own look; the native call's read that ends early is
    test_resolve's."""
    real = quorva.files.read_fd
    real_reread = quorva._serve.reread
    asked: list[int] = []

    def read_fd(fd: int, count: int, start: int = 0) -> bytes:
        if not asked:
            os.truncate(f"/proc/self/fd/{fd}", size)  # the descriptor is read-only
        asked.append(count)
        return real(fd, count, start)

    def reread(path: str, flags: int, ino: int, count: int, *times: int) -> bytes | None:
        if not asked:
            os.truncate(path, size)
        asked.append(count)
        return real_reread(path, flags, ino, count, *times)

    monkeypatch.setattr(quorva.files, "read_fd", read_fd)
    monkeypatch.setattr(quorva.app, "read_fd", read_fd)
    monkeypatch.setattr(quorva.resolve, "reread", reread)
    return asked


def _length_and_body(app: App, path: bytes, headers: dict[bytes, bytes]) -> tuple[int, bytes]:
    resp = app.respond(b"GET", path, headers)
    try:
        assert resp.fd < 0  # in memory
        return int(dict(resp.head.fields)[b"Content-Length"]), resp.body
    finally:
        resp.close()


def test_a_file_cut_before_it_is_read_into_memory(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Looked at (fstat: 5 bytes), then cut to 3 before the read: the head
    # says the 3 bytes read.
    app = App(site)
    try:
        _cut_once(monkeypatch, 3)
        assert _length_and_body(app, b"/a.txt", {}) == (3, b"hel")
    finally:
        app.close()


def test_a_file_cut_before_it_is_read_again(site: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Its body dropped from memory, the file is opened again (the same
    # version) and cut before the read: never the old length with fewer
    # bytes; the file is looked up anew.
    app = App(site)
    try:
        assert _length_and_body(app, b"/a.txt", {}) == (5, b"hello")
        app.bodies.clear()
        _cut_once(monkeypatch, 3)
        length, body = _length_and_body(app, b"/a.txt", {})
        assert (length, body) == (len(body), b"hel")
    finally:
        app.close()


def test_a_file_cut_before_its_ranges_are_read(site: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Several ranges of a file sent from disk are read into one body: a
    # piece cut short would not fill the Content-Range it is sent under.
    app = App(site)
    try:
        cut = 150
        _cut_once(monkeypatch, cut)
        resp = app.respond(b"GET", b"/disk.bin", {b"range": b"bytes=0-9,100-199"})
        body = resp.body
        resp.close()
        parts = list(re.finditer(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)\r\n\r\n", body))
        assert resp.status == 206 and len(parts) == 2
        for m in parts:
            first, last, total = map(int, m.groups())
            end = m.end() + last - first + 1
            assert total == cut and body[m.end() : end] == DISK[first : last + 1]
            assert body[end:].startswith(b"\r\n--")  # the piece fills its range
    finally:
        app.close()
