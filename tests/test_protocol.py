"""The connection's state machine, bytes in and bytes out, in process.

A `Connection` is driven through a fake transport that records what is
written and whether it was closed, so that the HTTP/1.1 rules (order of
answers, keep-alive, refusals, limits) are checked without a socket.  The
end-to-end tests in test_server.py prove the same server over real ones.
"""

from __future__ import annotations

import asyncio
import os
import re
import socket
import ssl
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from quorva import _fastops
from quorva.app import App
from quorva.protocol import Connection, Phase
from quorva.server import Limits, Server


class FakeTransport(asyncio.Transport):
    """Takes every write at once, as a socket with room to spare would."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__()
        self.out = bytearray()
        self.closed = False
        self.aborted = False
        self.reading = True
        self._sock = sock

    extra: dict[str, Any] = {"peername": ("192.0.2.1", 4000)}

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return {**self.extra, "socket": self._sock}.get(name, default)

    def set_write_buffer_limits(self, high: int | None = None, low: int | None = None) -> None:
        pass

    def get_write_buffer_size(self) -> int:
        return 0

    def write(self, data: bytes | bytearray | memoryview) -> None:
        assert not self.closed, "write after close"
        self.out += data

    def close(self) -> None:
        self.closed = True

    def abort(self) -> None:
        self.closed = self.aborted = True

    def is_closing(self) -> bool:
        return self.closed

    def pause_reading(self) -> None:
        self.reading = False

    def resume_reading(self) -> None:
        self.reading = True


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("site")
    (root / "index.html").write_bytes(b"<p>home</p>")
    (root / "a.txt").write_bytes(b"hello")
    (root / "dir").mkdir()
    return root


@pytest.fixture
def server(site: Path) -> Iterator[Server]:
    loop = asyncio.new_event_loop()
    app = App(site)
    srv = Server(app, limits=Limits(max_url=64, max_headers=8), access_log=None)
    srv._loop = loop
    yield srv
    app.close()
    loop.close()


class Wire:
    def __init__(self, server: Server, **extra: Any) -> None:
        self.sock_a, self.sock_b = socket.socketpair()
        self.transport = FakeTransport(self.sock_a)
        self.transport.extra = {**FakeTransport.extra, **extra}
        self.conn = Connection(server)
        self.conn.connection_made(self.transport)

    def feed(self, *chunks: bytes) -> list[tuple[int, dict[str, str], bytes]]:
        for chunk in chunks:
            self.conn.data_received(chunk)
        return parse(bytes(self.transport.out))

    def close(self) -> None:
        self.sock_a.close()
        self.sock_b.close()


@pytest.fixture
def wire(server: Server) -> Iterator[Wire]:
    w = Wire(server)
    yield w
    w.close()


_HEAD = re.compile(rb"HTTP/1\.1 (\d{3}) [^\r\n]*\r\n((?:[^\r\n]+\r\n)*)\r\n")


def parse(data: bytes) -> list[tuple[int, dict[str, str], bytes]]:
    """Splits a stream of answers by their Content-Length."""
    answers = []
    while data:
        m = _HEAD.match(data)
        assert m, f"not an HTTP/1.1 answer: {data[:80]!r}"
        fields = dict(
            line.split(": ", 1) for line in m.group(2).decode("latin-1").split("\r\n") if line
        )
        end = m.end() + int(fields.get("Content-Length", "0"))
        answers.append((int(m.group(1)), fields, data[m.end() : end]))
        data = data[end:]
    return answers


GET = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n"

# request bytes -> (statuses in order, whether the connection closes)
CASES = [
    ("get", GET % b"/a.txt", [200], False),
    ("pipelined", GET % b"/a.txt" + GET % b"/missing" + GET % b"/", [200, 404, 200], False),
    ("head", b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", [200], False),
    ("close asked", b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [200], True),
    ("1.0 closes", b"GET /a.txt HTTP/1.0\r\n\r\n", [200], True),
    ("1.0 keep-alive", b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [200], False),
    ("redirect", GET % b"/dir", [301], False),
    ("no host", b"GET /a.txt HTTP/1.1\r\n\r\n", [400], True),
    ("two hosts", b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", [400], True),
    (
        "two ranges",
        b"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n",
        [400],
        True,
    ),
    ("http/2.0", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", [505], True),
    ("long url", GET % (b"/" + b"a" * 80), [414], True),
    ("many headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-A: 1\r\n" * 9 + b"\r\n", [431], True),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", [400], True),
    ("post with body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", [405], True),
    ("answered, then junk", GET % b"/a.txt" + b"BAD\r\n\r\n", [200, 400], True),
]


@pytest.mark.parametrize(("name", "data", "statuses", "closes"), CASES, ids=[c[0] for c in CASES])
def test_requests(wire: Wire, name: str, data: bytes, statuses: list[int], closes: bool) -> None:
    answers = wire.feed(data)
    assert [a[0] for a in answers] == statuses
    assert wire.transport.closed is closes
    conn = [a[1].get("Connection") for a in answers]
    if closes:
        assert conn[-1] == "close"
    if name == "1.0 keep-alive":
        assert conn == ["keep-alive"]


def test_bodies_and_order(wire: Wire) -> None:
    answers = wire.feed(GET % b"/a.txt" + GET % b"/")
    assert [a[2] for a in answers] == [b"hello", b"<p>home</p>"]
    assert all(a[1]["Date"] and a[1]["Server"] == "quorva" for a in answers)
    assert b"HEAD" not in wire.transport.out
    head = wire.feed(b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")[-1]
    assert head[1]["Content-Length"] == "5" and head[2] == b""


@pytest.mark.parametrize("size", [1, 3, 17])
def test_request_split_across_reads(wire: Wire, size: int) -> None:
    data = GET % b"/a.txt" + GET % b"/"
    answers = wire.feed(*(data[i : i + size] for i in range(0, len(data), size)))
    assert [(a[0], a[2]) for a in answers] == [(200, b"hello"), (200, b"<p>home</p>")]


def test_phases_follow_the_request(wire: Wire) -> None:
    phases = [wire.conn.phase]
    wire.feed(b"GET /a.txt HTTP/1.1\r\n")
    phases.append(wire.conn.phase)
    wire.feed(b"Host: x\r\n\r\n")
    phases.append(wire.conn.phase)
    assert phases == [Phase.IDLE, Phase.HEAD, Phase.IDLE]


def test_pipelined_requests_wait_while_the_socket_is_full(wire: Wire) -> None:
    # With the socket full, later answers queue up and reading stops; once
    # it drains they go out in order and reading resumes.
    wire.conn.pause_writing()
    assert wire.feed(GET % b"/a.txt" + GET % b"/missing") == []
    assert not wire.transport.reading
    wire.conn.resume_writing()
    assert [a[0] for a in parse(bytes(wire.transport.out))] == [200, 404]
    assert wire.transport.reading


def test_header_timeout_answers_408(wire: Wire) -> None:
    wire.feed(b"GET / HTTP/1.1\r\nHost:")
    wire.conn.expire()
    assert [a[0] for a in parse(bytes(wire.transport.out))] == [408]
    assert wire.transport.closed and not wire.transport.aborted


def test_idle_timeout_closes_quietly(wire: Wire) -> None:
    wire.feed(GET % b"/a.txt")
    wire.conn.expire()
    assert [a[0] for a in parse(bytes(wire.transport.out))] == [200]
    assert wire.transport.closed


def test_a_fault_answers_500_and_keeps_order(
    server: Server, wire: Wire, monkeypatch: pytest.MonkeyPatch
) -> None:
    real = server.app.respond
    seen: list[dict[str, Any]] = []
    server.loop.set_exception_handler(lambda loop, ctx: seen.append(ctx))

    def respond(method: bytes, target: bytes, headers: Any) -> Any:
        if target == b"/boom":
            raise RuntimeError("planted")
        return real(method, target, headers)

    monkeypatch.setattr(server.app, "respond", respond)
    answers = wire.feed(GET % b"/a.txt" + GET % b"/boom" + GET % b"/a.txt")
    assert [a[0] for a in answers] == [200, 500, 200]
    assert not wire.transport.closed
    assert [str(c["exception"]) for c in seen] == ["planted"]


def test_cap_refuses_with_503(server: Server) -> None:
    server.limits = Limits(max_connections=1)
    first, second = Wire(server), Wire(server)
    try:
        assert parse(bytes(second.transport.out))[0][0] == 503
        assert second.transport.closed and not first.transport.closed
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("tls", [False, True])
@pytest.mark.parametrize("span", [None, b"bytes=5-"])
def test_file_bodies_take_the_kernel_path_only_without_tls(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, tls: bool, span: bytes | None
) -> None:
    # Under TLS the kernel would put the file's cleartext on the wire: the
    # bytes must go through the transport, which encrypts them.
    data = os.urandom(300_000)  # above the size answered from memory
    (tmp_path / "big.bin").write_bytes(data)
    calls: list[str] = []

    def spy(name: str, real: Any) -> Any:
        def call(*args: Any) -> Any:
            calls.append(name)
            return real(*args)

        return call

    monkeypatch.setattr(os, "sendfile", spy("os", os.sendfile))
    monkeypatch.setattr(_fastops, "sendfile", spy("module", _fastops.sendfile))
    loop = asyncio.new_event_loop()
    app = App(tmp_path)
    srv = Server(app, access_log=None)
    srv._loop = loop
    extra = {"sslcontext": ssl.create_default_context()} if tls else {}
    wire = Wire(srv, **extra)
    try:
        wire.sock_a.setblocking(False)  # as the loop's sockets are
        request = b"GET /big.bin HTTP/1.1\r\nHost: x\r\n"
        if span:
            request += b"Range: " + span + b"\r\n"
        wire.feed(request + b"\r\n")
        if tls:
            assert calls == []
            assert parse(bytes(wire.transport.out))[0][2] == (data[5:] if span else data)
        else:
            assert calls  # the kernel path, to the socket itself
            assert not wire.transport.out.endswith(data[-100:])
    finally:
        wire.conn.connection_lost(None)
        wire.close()
        app.close()
        loop.close()
