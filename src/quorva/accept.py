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
"""

from __future__ import annotations

import asyncio
import errno
import socket
import ssl
from collections.abc import Callable, Sequence
from typing import Final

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
    ) -> None:
        self._loop = loop
        self.sockets = list(socks)
        self._factory = factory
        self._tls = tls
        self._handshake = handshake_timeout
        self._refused = refused
        self._serving = False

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
            self._loop.create_task(self._connect(conn))

    async def _connect(self, conn: socket.socket) -> None:
        try:
            await self._loop.connect_accepted_socket(
                self._factory,
                conn,
                ssl=self._tls,
                ssl_handshake_timeout=self._handshake if self._tls else None,
            )
        except (TimeoutError, OSError, ssl.SSLError):
            # A TLS handshake that failed or timed out, or a peer gone:
            # nothing was owed to it.
            conn.close()

    def close(self) -> None:
        """Stops accepting and closes the listening sockets."""
        if self._serving:
            for sock in self.sockets:
                self._loop.remove_reader(sock.fileno())
            self._serving = False
        for sock in self.sockets:
            sock.close()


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
