"""What real clients see over real sockets when they send what a file
server does not expect: bodies, silent connections, faults.

The rules themselves are tested in process (test_protocol.py); these are
the cases where the socket matters: a reset that destroys an answer, a
connection cap filled by clients that never send a byte, the error log.
"""

from __future__ import annotations

import http.client
import socket
from collections.abc import Iterator
from pathlib import Path

import pytest
from server_util import ServerProcess, exchange, get, parse_replies, running_server, wait_until

HELLO = b"hello\n"
MiB = 1024 * 1024
LARGE = 16 * MiB


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("site")
    (root / "hello.txt").write_bytes(HELLO)
    (root / "large.bin").write_bytes(b"\x00" * LARGE)  # far beyond what sockets buffer
    return root


LOOPS = ["asyncio", "uvloop"]  # their transports differ in how they close


@pytest.fixture(scope="module", params=LOOPS)
def server(site: Path, request: pytest.FixtureRequest) -> Iterator[ServerProcess]:
    with running_server(site, "--loop", request.param) as srv:
        yield srv
        assert srv.stop() == 0
        assert "Traceback" not in srv.log()


def _chunks(size: int) -> Iterator[bytes]:
    piece = b"u" * 65536
    for _ in range(size // len(piece)):
        yield piece


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_a_large_body_gets_its_413(server: ServerProcess, chunked: bool) -> None:
    # The client sends all 5 MiB before it reads; the server answers, shuts
    # its write side and reads on, so the client finds the status instead
    # of a reset.  Repeated, because a reset is a race the client may win.
    for _ in range(5):
        conn = server.connect()
        try:
            if chunked:
                conn.request("PUT", "/upload", body=_chunks(5 * MiB), encode_chunked=True)
            else:
                conn.request("PUT", "/upload", body=b"u" * (5 * MiB))
            resp = conn.getresponse()
            assert (resp.status, resp.getheader("Connection")) == (413, "close")
            resp.read()
        finally:
            conn.close()


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_a_small_body_keeps_the_connection(server: ServerProcess, chunked: bool) -> None:
    conn = server.connect()
    try:
        body = b"f" * (MiB // 2)
        if chunked:
            conn.request("POST", "/hello.txt", body=iter([body]), encode_chunked=True)
        else:
            conn.request("POST", "/hello.txt", body=body)
        resp = conn.getresponse()
        assert resp.status == 405 and resp.getheader("Connection") is None
        resp.read()
        sock = conn.sock
        conn.request("GET", "/hello.txt")
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, HELLO)
        assert conn.sock is sock  # the same connection
    finally:
        conn.close()


def test_upgrade_is_answered_over_http11(server: ServerProcess) -> None:
    h2c = (
        b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\n"
        b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"
    )
    raw = exchange(server.port, h2c + b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n")
    replies = parse_replies(raw)
    assert [(r.status, r.body) for r in replies] == [(200, HELLO)] * 2
    assert b"101" not in raw.split(b"\r\n", 1)[0]


@pytest.mark.parametrize("loop", LOOPS)
def test_silent_connections_cannot_fill_the_cap(site: Path, loop: str) -> None:
    # 120 connections that never send a byte against a cap of 20: each new
    # one reclaims the one silent longest, and a real client still gets its
    # answer at once.
    with running_server(site, "--max-connections", "20", "--quiet", "--loop", loop) as srv:
        silent = []
        try:
            for _ in range(120):
                silent.append(socket.create_connection(("127.0.0.1", srv.port)))
            reply = get(srv.port, "/hello.txt", timeout=1.0)
            assert (reply.status, reply.body) == (200, HELLO)
            # The oldest were closed to make room, quietly.
            silent[0].settimeout(5)
            assert silent[0].recv(100) == b""
        finally:
            for s in silent:
                s.close()
        assert srv.stop() == 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("shape", ["head", "reader"])
def test_stalled_connections_cannot_fill_the_cap(site: Path, loop: str, shape: str) -> None:
    # A cap of 10 held by clients that trickle a head or take no more of a
    # large file, with timeouts far off: once the sweeper has judged them
    # stalled, a newcomer takes one's slot instead of getting 503.
    args = ["--max-connections", "10", "--header-timeout", "120", "--send-timeout", "120"]
    args += ["--slow-head", "0.5", "--min-send-rate", "1e12", "--quiet", "--loop", loop]
    stalled = []
    with running_server(site, *args) as srv:
        try:
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10.0)
                stalled.append(s)
                if shape == "head":
                    # A whole request and the start of the next in one read:
                    # once its answer is here, the server is in that head.
                    s.sendall(GET_HELLO + b"GET /hello.txt HTTP/1.1\r\nX-Slow: ")
                    assert parse_replies(s.recv(4096))[0].body == HELLO
                else:
                    # Once the first bytes are here, the server has filled
                    # the socket and waits for the client to take more.
                    s.sendall(b"GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n")
                    assert s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")

            def answered() -> bool:
                try:
                    return get(srv.port, "/hello.txt", timeout=2.0).status == 200
                except OSError:
                    return False

            assert wait_until(answered, 30.0)
            if shape == "head":
                heard = [_rest(s) for s in stalled]
                assert [h[:13] for h in heard if h] == [b"HTTP/1.1 408 "]
            else:
                # The reader whose slot was taken was cut short; the others
                # still get the whole file.
                assert sorted(_rest(s, LARGE) for s in stalled)[1:] == [b"full"] * 9
        finally:
            for s in stalled:
                s.close()
        assert srv.stop() == 0


GET_HELLO = b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"


def _rest(s: socket.socket, expect: int = 0) -> bytes:
    """What a connection still has for its client: b"" where nothing came
    within a moment and it is still open, its bytes up to its close
    otherwise; with `expect`, b"full" where that many more bytes came."""
    s.settimeout(0.5 if not expect else 10.0)
    data = bytearray()
    try:
        while chunk := s.recv(1 << 20):
            data += chunk
            if expect and len(data) >= expect - (1 << 20):
                return b"full"  # all but what the first read took
    except TimeoutError:
        return b"" if not expect else bytes(data[:20])
    except ConnectionResetError:
        pass
    return bytes(data)


PLANT = """
from quorva.app import App
real = App.respond
def respond(self, method, target, headers):
    if target == b"/boom":
        raise RuntimeError("planted\\nover two lines")
    return real(self, method, target, headers)
App.respond = respond
"""


@pytest.mark.parametrize("loop", LOOPS)
def test_a_fault_is_one_500_and_one_log_line(site: Path, loop: str) -> None:
    with running_server(site, "--loop", loop, plant=PLANT) as srv:
        get3 = b"".join(
            b"GET /%s HTTP/1.1\r\nHost: t\r\n\r\n" % p
            for p in (b"hello.txt", b"boom", b"hello.txt")
        )
        replies = parse_replies(exchange(srv.port, get3))
        assert [r.status for r in replies] == [200, 500, 200]
        assert srv.stop() == 0
        log = srv.log()
    errors = [x for x in log.splitlines() if x.startswith("quorva:") and " stopping (pid " not in x]
    assert errors == [
        "quorva: error answering GET /boom HTTP/1.1: RuntimeError: planted over two lines"
    ]
    assert "Traceback" not in log
    assert log.count('" 500 ') == 1 and log.count('" 200 ') == 2


def test_requests_behind_an_answered_body_are_answered(server: ServerProcess) -> None:
    data = (
        b"POST /hello.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n"
        b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"
    )
    replies = parse_replies(exchange(server.port, data))
    assert [r.status for r in replies] == [405, 200]


def test_http_client_sees_no_reset_on_refused_framing(server: ServerProcess) -> None:
    # A coding the server cannot read past: answered, then closed cleanly.
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
        s.sendall(b"x" * 200_000)
        resp = http.client.HTTPResponse(s)
        resp.begin()
        assert (resp.status, resp.getheader("Connection")) == (501, "close")
