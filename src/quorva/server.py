"""The standalone server: listening, limits, the sweeper, shutdown.

`Server` accepts connections on a running asyncio loop and hands each to a
`Connection` (protocol.py); `serve()` runs one until SIGINT or SIGTERM.
"""

from __future__ import annotations

import asyncio
import os
import resource
import signal
import sys
import threading
import time
from dataclasses import dataclass
from typing import TextIO

from quorva.accesslog import AccessLog
from quorva.app import App
from quorva.protocol import Connection, Phase

__all__ = ["Limits", "Server", "serve"]


@dataclass(frozen=True, slots=True)
class Limits:
    """What one client may cost the server.

    header_timeout: seconds from the first byte of a request to the end of
        its header section (slow senders get 408 and are closed).
    idle_timeout: seconds a kept-alive connection may wait for its next
        request.
    send_timeout: seconds the client may go without accepting a byte of a
        response.
    max_connections: connections served at once; more get 503.
    max_header_bytes: size of the request line and headers (431 beyond).
    max_headers: number of header fields (431 beyond).
    max_url: length of the request target (414 beyond).
    """

    header_timeout: float = 10.0
    idle_timeout: float = 15.0
    send_timeout: float = 30.0
    max_connections: int = 1024
    max_header_bytes: int = 16 * 1024
    max_headers: int = 100
    max_url: int = 8 * 1024


class Server:
    """An HTTP/1.1 server for an `App`, on a running asyncio loop."""

    def __init__(
        self,
        app: App,
        host: str = "127.0.0.1",
        port: int = 8000,
        *,
        limits: Limits | None = None,
        access_log: TextIO | None = sys.stderr,
    ) -> None:
        self.app = app
        self.host = host
        self.port = port
        self.limits = limits or Limits()
        self.access_log = None if access_log is None else AccessLog(access_log)
        self.connections: set[Connection] = set()
        self.closing = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: asyncio.Server | None = None
        self._closed: asyncio.Event | None = None
        self._sweeper: asyncio.TimerHandle | None = None
        limits = self.limits
        self._tick = min(
            1.0, limits.header_timeout / 4, limits.idle_timeout / 4, limits.send_timeout / 4
        )

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        """The loop the server runs on, once started."""
        if self._loop is None:
            raise RuntimeError("the server has not been started")
        return self._loop

    @property
    def url(self) -> str:
        host = self.host if ":" not in self.host else f"[{self.host}]"
        return f"http://{host}:{self.port}/"

    async def start(self) -> None:
        """Binds and starts accepting; `port` is then the bound port."""
        loop = self._loop = asyncio.get_running_loop()
        if self.access_log is not None:
            self.access_log.loop = loop
        self._closed = asyncio.Event()
        self._server = await loop.create_server(
            lambda: Connection(self), self.host, self.port, reuse_address=True, backlog=1024
        )
        self.port = self._server.sockets[0].getsockname()[1]
        self._sweeper = loop.call_later(self._tick, self._sweep)

    async def serve_forever(self) -> None:
        """Starts if needed and serves until `close` is called."""
        if self._server is None:
            await self.start()
        assert self._closed is not None
        await self._closed.wait()

    def close(self) -> None:
        """Stops accepting and closes every connection (loop thread only)."""
        if self.closing:
            return
        self.closing = True
        if self._server is not None:
            self._server.close()
        for conn in list(self.connections):
            conn.shutdown()
        if self._sweeper is not None:
            self._sweeper.cancel()
        if self.access_log is not None:
            self.access_log.flush()
        self.loop.create_task(self._finish())

    async def _finish(self) -> None:
        for _ in range(50):
            if not self.connections:
                break
            await asyncio.sleep(0.02)
        for conn in list(self.connections):
            if conn.transport is not None:
                conn.transport.abort()
        await asyncio.sleep(0)
        assert self._closed is not None
        self._closed.set()

    def _sweep(self) -> None:
        now = time.monotonic()
        for conn in list(self.connections):
            if conn.phase == Phase.SEND:
                conn.note_progress(now)
            if conn.deadline <= now:
                conn.expire()
        self._sweeper = self.loop.call_later(self._tick, self._sweep)


def serve(
    root: str | os.PathLike[str] | App = ".",
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    listing: bool = False,
    hidden: bool = False,
    max_age: int = 0,
    gzip: bool = True,
    limits: Limits | None = None,
    access_log: TextIO | None = sys.stderr,
    announce: TextIO | None = sys.stdout,
) -> None:
    """Serves `root` (a folder, or an `App`) until SIGINT or SIGTERM.

    Prints a start line with the URL to `announce` and one access-log line
    per request, in the common log format, to `access_log` (None: off).
    """
    app = (
        root
        if isinstance(root, App)
        else App(root, listing=listing, hidden=hidden, max_age=max_age, gzip=gzip)
    )
    server = Server(app, host, port, limits=limits, access_log=access_log)
    _raise_fd_limit(server.limits.max_connections)

    async def main() -> None:
        await server.start()
        loop = asyncio.get_running_loop()
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(sig, server.close)
        if announce is not None:
            announce.write(f"Serving {app.root} on {server.url} (Ctrl-C to stop)\n")
            announce.flush()
        await server.serve_forever()

    try:
        asyncio.run(main())
    finally:
        if not isinstance(root, App):
            app.close()


def _raise_fd_limit(connections: int) -> None:
    """A connection sending a file holds three descriptors (the socket, the
    file and a duplicate of the socket); make room for that many."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 3 * connections + 64
    if soft != resource.RLIM_INFINITY and soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        except (ValueError, OSError):
            pass
