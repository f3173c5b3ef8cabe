"""Accepting connections: a batch of them each turn of the loop.

A browser opens new connections all the time, and under load each one
waits for the server to take it from the listen queue.  uvloop's server
takes one connection per turn of its loop, and a turn under load lasts as
long as answering every busy connection once: with 64 busy connections
and 64 new ones, the last new one waited 64 turns, over two seconds, and
the listen queue filled meanwhile.  asyncio's server takes up to its
backlog per turn.  `Acceptor` takes up to `ACCEPT_BATCH` per turn on
either loop and hands each to the loop as an accepted socket, so a new
connection waits at most a turn or two, whatever the load.

The batch is bounded so that a flood of connections cannot hold the loop
for long either: what is left in the queue is taken next turn, after the
connections already served have had theirs.

A TLS connection is pending from its accept until its handshake is done
(`handshakes`, oldest first): it counts against the server's cap from the
start (`admit` is asked before it is taken on, and may make room), it has
`handshake_timeout` seconds for all of it, and it may be dropped to make
room for another (`drop_oldest`).  Until its first record has arrived
whole it costs a socket and a task alone: the first bytes are peeked at
(tls.py) before any TLS state is made, so a connection that never sends,
or sends part of a hello, holds no TLS buffers, and one that sends plain
HTTP or an old ClientHello is told so in words it reads.
"""

from __future__ import annotations

import asyncio
import errno
import socket
import ssl
from collections.abc import Callable, Sequence
from typing import Final, cast

from quorva.tls import (
    PEEK,
    First,
    first_bytes,
    first_record,
    plain_http_reply,
    protocol_version_alert,
)

__all__ = ["ACCEPT_BATCH", "Acceptor", "listening"]

# Connections taken from a listen queue per turn of the loop: enough for a
# burst of browsers (each opens six at once), few enough that the turn
# stays short (accepting one costs a few microseconds, its transport a few
# more).
ACCEPT_BATCH: Final = 128

# Accept errors that say only that one connection went away before it was
# taken (accept(2)): the next one is taken at once.
_GONE: Final = frozenset({errno.ECONNABORTED, errno.EPROTO, errno.EPERM})


class Acceptor:
    """Accepts on `socks` (listening, non-blocking) and makes a transport
    with `factory`'s protocol for each connection; `refused(exc)` hears of
    an accept that failed for want of resources (EMFILE, ENFILE, ENOBUFS,
    ENOMEM), after which the socket is tried again next turn."""

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop,
        socks: Sequence[socket.socket],
        factory: Callable[[], asyncio.Protocol],
        *,
        tls: ssl.SSLContext | None,
        handshake_timeout: float | None,
        refused: Callable[[OSError], None],
        admit: Callable[[], bool] = lambda: True,
    ) -> None:
        self._loop = loop
        self.sockets = list(socks)
        self._factory = factory
        self._tls = tls
        self._handshake = handshake_timeout
        self._refused = refused
        self._admit = admit
        self._serving = False
        # TLS connections whose handshake is not done, by their protocol
        # (made at accept, so that its connection_made can leave here).
        self.handshakes: dict[asyncio.Protocol, asyncio.Task[None]] = {}
        # Plain connections accepted whose transport is not made yet (a turn
        # or more): a server that stops gently waits for them too, since
        # each is owed the answer to its first request.
        self.connecting: set[asyncio.Task[None]] = set()

    def start(self) -> None:
        for sock in self.sockets:
            sock.setblocking(False)
            self._loop.add_reader(sock.fileno(), self._accept, sock)
        self._serving = True

    def _accept(self, sock: socket.socket) -> None:
        tcp = sock.family in (socket.AF_INET, socket.AF_INET6)
        for _ in range(ACCEPT_BATCH):
            try:
                conn, _ = sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in _GONE:
                    continue
                self._refused(exc)
                return
            conn.setblocking(False)
            if tcp:
                # Answers are written whole; none should wait for an ACK.
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._tls is None:
                task = self._loop.create_task(self._connect(conn))
                self.connecting.add(task)
                task.add_done_callback(self.connecting.discard)
            elif not self._admit():
                # Full, and nothing to make room with.  No 503: that would
                # take the very handshake the cap is there to bound.
                conn.close()
            else:
                protocol = self._factory()
                task = self._loop.create_task(self._connect_tls(conn, protocol, self._tls))
                self.handshakes[protocol] = task

    async def _connect(self, conn: socket.socket) -> None:
        try:
            await self._loop.connect_accepted_socket(self._factory, conn)
        except OSError:
            conn.close()  # the peer is gone: nothing was owed to it

    async def _connect_tls(
        self, conn: socket.socket, protocol: asyncio.Protocol, tls: ssl.SSLContext
    ) -> None:
        made: list[asyncio.Transport] = []
        try:
            # wait_for rather than asyncio.timeout: the same bound on 3.10.
            await asyncio.wait_for(self._first_words(conn, protocol, tls, made), self._handshake)
        except (asyncio.TimeoutError, OSError, ssl.SSLError, asyncio.CancelledError):
            # A handshake that failed, timed out or was dropped to make
            # room, or a peer gone: nothing was owed to it.
            for transport in made:
                transport.abort()
            conn.close()
        finally:
            self.handshakes.pop(protocol, None)

    async def _first_words(
        self,
        conn: socket.socket,
        protocol: asyncio.Protocol,
        tls: ssl.SSLContext,
        made: list[asyncio.Transport],
    ) -> None:
        """TLS for a connection that starts with a ClientHello; a short
        refusal for one that starts otherwise (its transport in `made`)."""
        first = await self._peek(conn)
        kind = first_bytes(first)
        if not first:
            conn.close()  # closed before a word
        elif kind is First.TLS:
            await self._loop.connect_accepted_socket(lambda: protocol, conn, ssl=tls)
        else:
            reply = plain_http_reply() if kind is First.PLAIN else protocol_version_alert(first)
            done = self._loop.create_future()
            transport, _ = await self._loop.connect_accepted_socket(
                lambda: _Refusal(reply, done), conn
            )
            made.append(transport)
            await done

    async def _peek(self, conn: socket.socket) -> bytes:
        """The first bytes the client sent, left in the socket for TLS; for
        a TLS record, once the whole record is there (first_record), so that
        a hello sent in part holds no TLS state while the rest is awaited."""
        await self._readable(conn)
        try:
            first = conn.recv(PEEK, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            return await self._peek(conn)  # readable, then not: wait again
        want = first_record(first)
        if want > len(first):
            # The socket is readable again only once `want` bytes are in
            # (SO_RCVLOWAT), so the wait costs no wake-ups.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, want)
            try:
                await self._readable(conn)
            finally:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1)
            first = conn.recv(PEEK, socket.MSG_PEEK)
        return first

    async def _readable(self, conn: socket.socket) -> None:
        readable = self._loop.create_future()
        fd = conn.fileno()
        self._loop.add_reader(fd, _wake, readable)
        try:
            await readable
        finally:
            self._loop.remove_reader(fd)

    def handshake_done(self, protocol: asyncio.Protocol) -> None:
        """`protocol`'s connection is made: it counts as a connection now."""
        self.handshakes.pop(protocol, None)

    def drop_oldest(self) -> bool:
        """Drops the pending handshake that began first; False if none."""
        for protocol, task in self.handshakes.items():
            del self.handshakes[protocol]
            task.cancel()
            return True
        return False

    def drop_handshakes(self) -> None:
        for task in self.handshakes.values():
            task.cancel()
        self.handshakes.clear()

    def close(self) -> None:
        """Stops accepting and closes the listening sockets."""
        if self._serving:
            for sock in self.sockets:
                self._loop.remove_reader(sock.fileno())
            self._serving = False
        for sock in self.sockets:
            sock.close()


def _wake(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


class _Refusal(asyncio.Protocol):
    """Says `reply` to a client that did not speak TLS as this port wants,
    then reads and drops what it sends until it closes: closing with its
    bytes unread would reset the connection, and the reset could reach the
    client before the reply."""

    def __init__(self, reply: bytes, done: asyncio.Future[None]) -> None:
        self._reply = reply
        self._done = done

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # uvloop's transports have asyncio's methods, not its classes.
        transport = cast(asyncio.WriteTransport, transport)
        transport.write(self._reply)
        if transport.can_write_eof():
            transport.write_eof()

    def data_received(self, data: bytes) -> None:
        pass

    def eof_received(self) -> bool:
        return False  # the transport closes

    def connection_lost(self, exc: Exception | None) -> None:
        _wake(self._done)


def listening(host: str, port: int, backlog: int) -> list[socket.socket]:
    """Listening TCP sockets for every address `host` names on `port`
    (SO_REUSEADDR, and IPV6_V6ONLY on IPv6 sockets, so that an IPv4 and an
    IPv6 address of one name can share a port), as asyncio's server makes
    them; the port of the first is used for the rest where `port` is 0."""
    infos = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    socks: list[socket.socket] = []
    seen: set[tuple[int, object]] = set()
    try:
        for family, kind, proto, _, addr in infos:
            if (family, addr) in seen:
                continue
            seen.add((family, addr))
            sock = socket.socket(family, kind, proto)
            socks.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            if port == 0 and len(socks) > 1:
                addr = (addr[0], socks[0].getsockname()[1], *addr[2:])
            sock.bind(addr)
            sock.listen(backlog)
    except BaseException:
        for sock in socks:
            sock.close()
        raise
    return socks
