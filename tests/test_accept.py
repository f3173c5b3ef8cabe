"""Accepting: a batch of connections each turn of the loop, on both loops
(accept.py).  Turns are counted, not timed: under load each turn of the
loop lasts as long as answering every busy connection once, so the turns a
new connection waits are what its wait is made of."""

from __future__ import annotations

import asyncio
import errno
import socket
from collections.abc import Iterator
from pathlib import Path

import pytest

from quorva.accept import ACCEPT_BATCH, Acceptor, listening
from quorva.app import App
from quorva.server import Server


def new_loop(name: str) -> asyncio.AbstractEventLoop:
    if name == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop()  # type: ignore[no-any-return]
    return asyncio.new_event_loop()


@pytest.fixture(params=["asyncio", "uvloop"])
def server(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Server]:
    (tmp_path / "a.txt").write_bytes(b"hello")
    app = App(tmp_path)
    srv = Server(app, "127.0.0.1", 0, access_log=None)
    srv._loop = new_loop(request.param)
    srv.loop.run_until_complete(srv.start())
    yield srv
    srv.close()
    srv.loop.run_until_complete(asyncio.sleep(0.05))
    srv.loop.close()
    app.close()


def turns_until(srv: Server, count: int, most: int = 200) -> int:
    turns = 0
    while len(srv.connections) < count and turns < most:
        srv.loop.run_until_complete(asyncio.sleep(0))
        turns += 1
    return turns


def test_a_gentle_stop_answers_what_it_accepted_just_before(server: Server) -> None:
    # A connection taken from the listen queue is a task until its
    # transport is made, a turn or more later.  A stop in that turn must
    # wait for it as for any connection: the worker that stops exits once
    # it has none, and an accepted socket it still held went with it, its
    # request unanswered (a reload under load lost a request so).
    client = socket.create_connection(("127.0.0.1", server.port))
    try:
        client.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        client.setblocking(False)
        closed = server._closed
        assert closed is not None
        said: list[bytes] = []

        def done() -> None:  # what the client had when the server was done
            try:
                said.append(client.recv(1 << 16, socket.MSG_PEEK))
            except BlockingIOError:
                said.append(b"")
            asyncio.Event.set(closed)

        closed.set = done  # type: ignore[method-assign]
        acceptor = server._server
        assert acceptor is not None
        acceptor._accept(acceptor.sockets[0])  # the turn's accept, then the stop
        server.close(grace=5.0)
        server.loop.run_until_complete(asyncio.wait_for(closed.wait(), 10))
        assert said and said[0].startswith(b"HTTP/1.1 200 ")
        assert b"Connection: close\r\n" in said[0]
    finally:
        client.close()


@pytest.mark.parametrize("waiting", [1, 50, ACCEPT_BATCH + 10])
def test_every_waiting_connection_is_taken_within_two_turns(server: Server, waiting: int) -> None:
    # The kernel completes each handshake into the listen queue before the
    # loop turns at all; uvloop's own server took one of them a turn.
    clients = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(waiting)]
    try:
        batches = -(-waiting // ACCEPT_BATCH)  # what is left waits a turn
        assert turns_until(server, waiting) <= 1 + batches
        assert len(server.connections) == waiting
        # And each is served as any other.
        clients[-1].sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        clients[-1].settimeout(5)
        got = b""
        while b"hello" not in got:
            server.loop.run_until_complete(asyncio.sleep(0.01))
            try:
                got += clients[-1].recv(65536)
            except TimeoutError:
                break
        assert got.startswith(b"HTTP/1.1 200 ") and got.endswith(b"hello")
    finally:
        for c in clients:
            c.close()


class FailingSocket:
    """A listening socket whose accepts fail as told, then have nothing."""

    family = socket.AF_INET

    def __init__(self, errors: list[int]) -> None:
        self.errors = errors
        self.accepts = 0

    def accept(self) -> tuple[socket.socket, object]:
        self.accepts += 1
        if self.errors:
            raise OSError(self.errors.pop(0), "planted")
        raise BlockingIOError


@pytest.mark.parametrize(
    ("errors", "refused", "accepts"),
    [
        ([errno.ECONNABORTED, errno.ECONNABORTED], 0, 3),  # gone: the next one at once
        ([errno.EMFILE], 1, 1),  # out of descriptors: said, and tried next turn
        ([errno.ENFILE, errno.EMFILE], 1, 1),
    ],
)
def test_a_failed_accept(errors: list[int], refused: int, accepts: int) -> None:
    loop = asyncio.new_event_loop()
    heard: list[int] = []
    sock = FailingSocket(errors)
    try:
        acceptor = Acceptor(
            loop,
            [sock],  # type: ignore[list-item]
            asyncio.Protocol,
            tls=None,
            handshake_timeout=None,
            refused=lambda exc: heard.append(exc.errno or 0),
        )
        acceptor._accept(sock)  # type: ignore[arg-type]
        assert len(heard) == refused and sock.accepts == accepts
    finally:
        loop.close()


def test_listening_gives_one_port_for_every_address() -> None:
    socks = listening("localhost", 0, backlog=8)
    try:
        ports = {s.getsockname()[1] for s in socks}
        assert len(ports) == 1 and 0 not in ports
    finally:
        for s in socks:
            s.close()
