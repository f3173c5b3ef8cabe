"""The connection's state machine, bytes in and bytes out, in process.

A `Connection` is driven through a fake transport that records what is
written and whether it was closed, so that the HTTP/1.1 rules (order of
answers, keep-alive, refusals, limits) are checked without a socket.  The
end-to-end tests in test_server.py prove the same server over real ones.
"""

from __future__ import annotations

import asyncio
import email.utils
import io
import os
import re
import ssl
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from fake_transport import Wire, parse

from quorva import _fastops
from quorva.app import App
from quorva.protocol import Phase
from quorva.server import Limits, Server

OLD = 1_000_000_000  # a fixed mtime, long past


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("site")
    (root / "index.html").write_bytes(b"<p>home</p>")
    (root / "a.txt").write_bytes(b"hello")
    (root / "dir").mkdir()
    (root / "old.txt").write_bytes(b"old")
    os.utime(root / "old.txt", (OLD, OLD))
    (root / "future.txt").write_bytes(b"later")
    os.utime(root / "future.txt", (2**32, 2**32))
    (root / "big.bin").write_bytes(b"\x00" * (4 << 20))  # outgrows a socket pair's buffer
    return root


@pytest.fixture
def server(site: Path) -> Iterator[Server]:
    loop = asyncio.new_event_loop()
    app = App(site)
    srv = Server(app, limits=Limits(max_url=64, max_headers=8, max_body=64), access_log=None)
    srv._loop = loop
    yield srv
    app.close()
    loop.close()


@pytest.fixture
def wire(server: Server) -> Iterator[Wire]:
    w = Wire(server)
    yield w
    w.close()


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
    # A small body is read past and the connection kept (RFC 9112 §9.6).
    ("post with body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", [405], False),
    ("answered, then junk", GET % b"/a.txt" + b"BAD\r\n\r\n", [200, 400], True),
    # Methods: one the parser cannot read, one it reads but the server does
    # not recognise, and known ones it does not allow.
    ("unknown method", b"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", [501], True),
    ("unknown after an answer", GET % b"/a.txt" + b"BREW /pot HTTP/1.1\r\n\r\n", [200, 501], True),
    ("unrecognised method", b"PROPFIND / HTTP/1.1\r\nHost: x\r\n\r\n", [501], False),
    ("known method", b"DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" + GET % b"/", [405, 200], False),
    ("connect", b"CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n\x16\x03\x01", [405], True),
    # Versions: 1.x is read as 1.1, other majors are refused.
    ("http/1.2", b"GET /a.txt HTTP/1.2\r\nHost: x\r\n\r\n" + GET % b"/", [200, 200], False),
    ("http/1.2 without host", b"GET /a.txt HTTP/1.2\r\n\r\n", [400], True),
    ("http/3.0", b"GET / HTTP/3.0\r\nHost: x\r\n\r\n", [505], True),
    # Bodies: read past, keeping the connection, up to the bound (64 here).
    (
        "body, then get",
        b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + b"b" * 64 + GET % b"/",
        [405, 200],
        False,
    ),
    (
        "chunked, then get",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        + GET % b"/",
        [405, 200],
        False,
    ),
    (
        "get with a body",
        b"GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nzz" + GET % b"/",
        [200, 200],
        False,
    ),
    (
        "zero length spelt 00",
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n\r\n" + GET % b"/",
        [405, 200],
        False,
    ),
    ("body on 1.0", b"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nzz", [405], True),
    (
        "body too large",
        b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + GET % b"/",
        [413],
        True,
    ),
    (
        "chunked too large",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"20\r\n"
        + b"c" * 32
        + b"\r\n"
        + b"21\r\n"
        + b"c" * 33
        + b"\r\n0\r\n\r\n"
        + GET % b"/",
        [413],
        True,
    ),
    (
        "expect 100-continue",
        b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
        [405],
        True,
    ),
    (
        "two expects",
        b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\nExpect: x\r\n\r\nabc",
        [400],
        True,
    ),
    # Transfer codings other than chunked alone (RFC 9112 §6.1, §6.3).
    (
        "gzip coding",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        [400],
        True,
    ),
    (
        "gzip, chunked",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        [501],
        True,
    ),
    (
        "chunked twice",
        b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
        [400],
        True,
    ),
    (
        "chunked on 1.0",
        b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        [400],
        True,
    ),
    # Upgrade is ignored: answered over HTTP/1.1, and what follows is read.
    (
        "h2c upgrade",
        b"GET /a.txt HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n"
        + GET % b"/",
        [200, 200],
        False,
    ),
    (
        "websocket upgrade",
        b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"
        + GET % b"/a.txt"
        + GET % b"/",
        [200, 200, 200],
        False,
    ),
    (
        "upgrade with a body",
        b"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabc",
        [405],
        True,
    ),
]


@pytest.mark.parametrize(("name", "data", "statuses", "closes"), CASES, ids=[c[0] for c in CASES])
def test_requests(wire: Wire, name: str, data: bytes, statuses: list[int], closes: bool) -> None:
    answers = wire.feed(data)
    assert [a[0] for a in answers] == statuses
    assert wire.transport.closed is closes
    conn = [a[1].get("Connection") for a in answers]
    if closes:
        assert conn[-1] == "close"
    else:
        assert "close" not in conn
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
    first = Wire(server)
    first.feed(b"GET / HTTP/1.1\r\n")  # mid-request: not to be reclaimed
    second = Wire(server)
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


def _date(value: str) -> float:
    return email.utils.parsedate_to_datetime(value).timestamp()


def test_repeated_conditionals_are_ignored(wire: Wire) -> None:
    # Each conditional alone changes the answer; repeated, it is invalid
    # and the request is answered as if it were not there.
    ((_, fields, _),) = wire.feed(GET % b"/old.txt")
    since = b"If-Modified-Since: " + fields["Last-Modified"].encode() + b"\r\n"
    if_range = b"Range: bytes=0-0\r\nIf-Range: " + fields["ETag"].encode() + b"\r\n"
    cases = [
        (since, 304),
        (since * 2, 200),
        (if_range, 206),
        (if_range + if_range.partition(b"\r\n")[2], 200),
    ]
    for extra, status in cases:
        wire.transport.out.clear()
        req = b"GET /old.txt HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"
        assert [a[0] for a in wire.feed(req)] == [status], extra
    assert not wire.transport.closed


def test_last_modified_is_never_after_date(wire: Wire) -> None:
    ((_, fields, _),) = wire.feed(GET % b"/future.txt")
    assert _date(fields["Last-Modified"]) <= _date(fields["Date"])


LINGERING = [
    ("too large", b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 999\r\n\r\nxx", 413),
    ("garbage", b"\x16\x03\x01\x02\x00", 400),
    (
        "expect",
        b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
        405,
    ),
    ("connect", b"CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03", 405),
]


@pytest.mark.parametrize(("name", "data", "status"), LINGERING, ids=[c[0] for c in LINGERING])
def test_lingers_while_the_client_may_still_send(
    wire: Wire, name: str, data: bytes, status: int
) -> None:
    # The answer goes out, the write side is shut, and what the client still
    # sends is read and dropped until it closes: a close with unread input
    # would reset the connection before the client read its answer.
    wire.transport.half_close = True
    (answer,) = wire.feed(data)
    assert answer[0] == status and answer[1]["Connection"] == "close"
    assert wire.transport.eof and not wire.transport.closed
    assert wire.conn.phase == Phase.LINGER and wire.transport.reading
    wire.feed(b"y" * 5000, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert len(parse(bytes(wire.transport.out))) == 1
    wire.conn.eof_received()
    assert wire.transport.closed and not wire.transport.aborted


def test_lingering_ends_at_its_deadline(wire: Wire) -> None:
    wire.transport.half_close = True
    wire.feed(b"BAD\r\n\r\n")
    assert wire.conn.phase == Phase.LINGER
    assert wire.conn.deadline <= time.monotonic() + wire.conn.server.limits.linger_timeout
    wire.conn.expire()
    assert wire.transport.closed


def test_a_closing_request_does_not_linger(wire: Wire) -> None:
    wire.transport.half_close = True
    wire.feed(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert wire.transport.closed and not wire.transport.eof


def test_a_body_that_stalls_gets_408(wire: Wire) -> None:
    wire.feed(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    assert wire.conn.phase == Phase.BODY and wire.transport.out == b""
    wire.conn.expire()
    assert [a[0] for a in parse(bytes(wire.transport.out))] == [408]
    assert wire.transport.closed


def test_a_body_split_across_reads_keeps_the_connection(wire: Wire) -> None:
    phases = []
    for chunk in (
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + b"z" * 10,
        b"z" * 30,
    ):
        wire.feed(chunk)
        phases.append(wire.conn.phase)
    answers = wire.feed(GET % b"/a.txt")
    assert [(a[0], a[2]) for a in answers] == [(405, b"405 Method Not Allowed\n"), (200, b"hello")]
    assert phases == [Phase.BODY, Phase.IDLE] and not wire.transport.closed


def test_reclaims_the_connection_idle_longest(server: Server) -> None:
    server.limits = Limits(max_connections=3)
    wires: list[Wire] = []
    try:
        kept = Wire(server)
        silent = Wire(server)  # never sends a byte
        mid = Wire(server)
        wires += [kept, silent, mid]
        kept.feed(GET % b"/a.txt")  # the oldest, but idle only since its answer
        mid.feed(b"GET / HTTP/1.1\r\n")  # mid-request: never reclaimed
        closed = []
        for _ in range(3):
            wires.append(Wire(server))
            closed.append([w.transport.closed for w in wires[:3]])
        # The silent one goes first, then the kept-alive one; the third
        # newcomer reclaims the first newcomer, which never sent a byte.
        assert closed == [[False, True, False], [True, True, False], [True, True, False]]
        assert wires[3].transport.closed and not wires[5].transport.closed
        assert all(w.transport.out == b"" for w in wires[3:])  # no 503 to anyone
        assert len(server.connections) == 3
    finally:
        for w in wires:
            w.close()


def test_503_only_when_no_connection_is_idle(server: Server) -> None:
    server.limits = Limits(max_connections=2)
    busy = [Wire(server), Wire(server)]
    try:
        busy[0].feed(b"GET / HTTP/1.1\r\n")
        busy[1].feed(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n")
        refused = Wire(server)
        busy.append(refused)
        assert [a[0] for a in parse(bytes(refused.transport.out))] == [503]
        assert not busy[0].transport.closed and not busy[1].transport.closed
    finally:
        for w in busy:
            w.close()


@pytest.fixture
def logged(server: Server) -> Iterator[io.StringIO]:
    from quorva.accesslog import AccessLog

    out = io.StringIO()
    server.access_log = AccessLog(out)
    yield out


def _lines(server: Server, out: io.StringIO) -> list[str]:
    assert server.access_log is not None
    server.access_log.flush()
    # 'client - - [time] "request" status length' -> 'request status length'
    return [re.sub(r'^.*?"(.*)" ', r"\1 ", x) for x in out.getvalue().splitlines()]


def test_every_answer_is_logged(server: Server, logged: io.StringIO, wire: Wire) -> None:
    wire.feed(GET % b"/a.txt" + b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz")
    wire.feed(b"GET / HTTP/1.1\r\nHost:")
    wire.conn.expire()
    server.limits = Limits(max_connections=1)
    full = Wire(server)
    try:
        assert _lines(server, logged) == [
            "GET /a.txt HTTP/1.1 200 5",
            "POST / HTTP/1.1 405 23",
            "- 408 20",
            "- 503 24",
        ]
    finally:
        full.close()


def test_a_memory_answer_cut_short_logs_what_went(
    server: Server, logged: io.StringIO, wire: Wire
) -> None:
    wire.transport.stuck = 3
    wire.feed(GET % b"/a.txt")
    assert wire.conn.phase == Phase.SEND
    assert _lines(server, logged) == []  # not yet known
    wire.conn.expire()
    assert _lines(server, logged) == ["GET /a.txt HTTP/1.1 200 2"]
    assert wire.transport.aborted


def test_a_memory_answer_that_drains_logs_in_full(
    server: Server, logged: io.StringIO, wire: Wire
) -> None:
    wire.transport.stuck = 3
    wire.feed(GET % b"/a.txt")
    wire.transport.stuck = wire.transport.buffered = 0
    wire.conn.resume_writing()
    assert _lines(server, logged) == ["GET /a.txt HTTP/1.1 200 5"]


def test_a_file_cut_short_logs_what_went(server: Server, logged: io.StringIO, wire: Wire) -> None:
    size = 4 << 20
    wire.feed(GET % b"/big.bin")
    assert wire.conn.phase == Phase.SEND  # the socket pair is full
    wire.conn.expire()
    (line,) = _lines(server, logged)
    sent = int(line.rpartition(" ")[2])
    assert line.startswith("GET /big.bin HTTP/1.1 200 ") and 0 < sent < size


def _stale_clock(server: Server, monkeypatch: pytest.MonkeyPatch) -> None:
    with monkeypatch.context() as m:
        m.setattr(time, "time", lambda: float(OLD))
        server.app.clock.tick()
    assert server.app.clock.second == OLD


def test_408_and_503_carry_a_fresh_date(
    server: Server, wire: Wire, monkeypatch: pytest.MonkeyPatch
) -> None:
    wire.feed(b"GET / HTTP/1.1\r\n")
    _stale_clock(server, monkeypatch)
    wire.conn.expire()
    server.limits = Limits(max_connections=1)
    _stale_clock(server, monkeypatch)
    full = Wire(server)
    try:
        answers = parse(bytes(wire.transport.out)) + parse(bytes(full.transport.out))
        assert [a[0] for a in answers] == [408, 503]
        assert all(_date(a[1]["Date"]) > OLD + 1e6 for a in answers)
    finally:
        full.close()


@pytest.mark.parametrize("gently", [True, False])
def test_a_connection_made_while_stopping(server: Server, gently: bool) -> None:
    # Accepted just before the listener closed: a gentle stop still answers
    # it, once and with "Connection: close"; a hard one refuses it.
    server.closing, server.graceful = True, gently
    wire = Wire(server)
    try:
        answers = wire.feed(GET % b"/a.txt")
        if gently:
            assert [(a[0], a[1]["Connection"]) for a in answers] == [(200, "close")]
        else:
            assert [a[0] for a in answers] == [503]
        assert wire.transport.closed
    finally:
        wire.close()


def test_a_gentle_stop_lets_a_body_finish(server: Server, wire: Wire) -> None:
    # Stopping while a body arrives: the request is still answered, with
    # "Connection: close", and the connection closes after it.
    wire.feed(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc")
    server.closing = server.graceful = True
    wire.conn.close_after_answer()
    assert not wire.transport.closed
    answers = wire.feed(b"def" + GET % b"/a.txt")
    assert [(a[0], a[1].get("Connection")) for a in answers] == [(405, "close")]
    assert wire.transport.closed


def test_a_gentle_stop_ends_lingering_at_once(wire: Wire) -> None:
    wire.transport.half_close = True
    wire.feed(b"BAD\r\n\r\n")
    assert wire.conn.phase == Phase.LINGER
    wire.conn.close_after_answer()
    assert wire.transport.closed


def _stalled_head(server: Server) -> Wire:
    w = Wire(server)
    w.feed(b"GET /a.txt HTTP/1.1\r\nHo")
    w.conn.reader.began -= 10.0  # its first byte came long ago
    return w


def _stalled_reader(server: Server) -> Wire:
    w = Wire(server)
    w.feed(GET % b"/big.bin")  # fills the socket pair, which nobody reads
    assert w.conn.phase == Phase.SEND
    return w


@pytest.mark.parametrize(
    ("make", "cut"),
    [(_stalled_head, "408"), (_stalled_reader, "aborted")],
    ids=["head still arriving", "reader below the rate"],
)
def test_at_the_cap_the_stalled_connection_makes_room(
    server: Server, make: Callable[[Server], Wire], cut: str
) -> None:
    # A cap of two: one connection mid-request and young, one stalled.  The
    # newcomer takes the stalled one's slot instead of getting 503.  (The
    # young head stays younger than slow_head whenever it is judged.)
    slow_head = 2.0 if cut == "408" else 60.0
    server.limits = Limits(
        max_connections=2, slow_head=slow_head, min_send_rate=1000, rate_window=5.0
    )
    young = Wire(server)
    wires = [young]
    try:
        young.feed(b"GET / HTTP/1.1\r\n")
        stalled = make(server)
        wires.append(stalled)
        server.judge(time.monotonic() + 6.0 if cut == "aborted" else time.monotonic())
        newcomer = Wire(server)
        wires.append(newcomer)
        assert newcomer.transport.out == b"" and not newcomer.transport.closed
        assert stalled.transport.closed and not young.transport.closed
        if cut == "408":
            assert [a[0] for a in parse(bytes(stalled.transport.out))] == [408]
        else:
            assert stalled.transport.aborted
        assert server.connections == {young.conn, newcomer.conn}
    finally:
        for w in wires:
            w.close()


def test_503_when_every_connection_makes_progress(server: Server) -> None:
    # The same cap of two, a reader that keeps up with the rate and a head
    # younger than slow_head: nobody's slot is taken.
    server.limits = Limits(max_connections=2, slow_head=60.0, min_send_rate=1000, rate_window=5.0)
    head = Wire(server)
    reader = Wire(server)
    wires = [head, reader]
    try:
        head.feed(b"GET / HTTP/1.1\r\nHo")
        reader.feed(GET % b"/big.bin")
        conn = reader.conn
        assert conn.phase == Phase.SEND
        start = conn.mark_at
        reader.sock_b.setblocking(False)
        while conn.taken - conn.mark_taken < 1000 * 6:
            reader.sock_b.recv(1 << 20)  # the client reads: the sender goes on
            conn._file_step()
        server.judge(start + 6.0)
        assert server.stalled == {}
        refused = Wire(server)
        wires.append(refused)
        assert [a[0] for a in parse(bytes(refused.transport.out))] == [503]
        assert not head.transport.closed and not reader.transport.closed
        # Then the reader stops taking bytes: over the next window it is
        # stalled, and the next newcomer takes its slot.
        server.judge(start + 12.0)
        assert list(server.stalled) == [conn]
        wires.append(Wire(server))
        assert reader.transport.aborted and wires[-1].transport.out == b""
    finally:
        for w in wires:
            w.close()


def test_a_copy_goes_a_few_chunks_a_turn(server: Server) -> None:
    # Under TLS the layer takes every write while the socket under it may
    # be gone already: the copy stops after a few chunks each turn, so that
    # a download walked away from is cut there, not read to its end.
    wire = Wire(server, sslcontext=object())
    try:
        wire.feed(GET % b"/big.bin")
        sender = wire.conn.file
        assert sender is not None and sender.copy
        first = len(wire.transport.out)
        assert 0 < first < (4 << 20) // 2  # a part of the 4 MiB, and the rest to come
        server.loop.call_soon(server.loop.stop)
        server.loop.run_forever()  # one turn of the loop
        assert first < len(wire.transport.out) < 2 * first
        wire.conn.connection_lost(ConnectionResetError())  # the client is gone
        assert wire.conn.file is None and sender.fd == -1
        assert len(wire.transport.out) < 4 << 20
    finally:
        wire.close()
