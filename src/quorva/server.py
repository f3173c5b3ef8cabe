"""HTTP/1.1 over asyncio: connections, timeouts, bodies, the access log.

A connection answers its requests strictly in order.  A request whose
answer cannot be written at once (the socket is full, or a file is on its
way through the kernel) makes the connection busy: requests parsed after it
wait in a queue and reading stops until the queue is empty, so that a
client that pipelines without reading holds at most one buffer of requests.

The write buffer limits are set to zero, so the transport reports every
byte it could not send at once (pause_writing) and the moment its buffer is
empty again (resume_writing).  Large files are only handed to the kernel
while that buffer is empty and go straight to the socket: the first piece
through the module's "sendfile", which always reads from byte 0 and keeps
the interpreter lock, and is therefore called once, on the non-blocking
socket, where it sends what the socket can take and returns; the rest
through os.sendfile from the offset reached, whenever the socket is
writable again.  Writability is watched on a duplicate of the socket's
descriptor, because the loop keeps the socket's own descriptor for the
transport.
"""

from __future__ import annotations

import asyncio
import errno
import os
import re
import resource
import signal
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import TextIO

import httptools

from quorva import _fastops
from quorva.app import App, Response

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


# Request headers the server reads; the rest are counted and dropped.
_WANTED = frozenset(
    {
        b"host",
        b"if-none-match",
        b"if-modified-since",
        b"range",
        b"if-range",
        b"accept-encoding",
        b"content-length",
        b"transfer-encoding",
    }
)
_LISTS = frozenset({b"if-none-match", b"accept-encoding"})

_CLOSE = b"Connection: close\r\n"
_KEEP10 = b"Connection: keep-alive\r\n"

# Fallback copy size when the kernel cannot send the file itself.
_CHUNK = 256 * 1024

_IDLE, _HEAD, _SEND = 0, 1, 2

_UNSAFE_LOG = re.compile(r'[^\x20-\x7e]|["\\]')


def _escape_log(text: str) -> str:
    return _UNSAFE_LOG.sub(lambda m: "\\x%02x" % ord(m.group()), text)


class _Stop(Exception):
    """Raised from a parser callback to end parsing of the current data."""


class _FileSend:
    __slots__ = ("copy", "count", "fd", "module", "offset", "wfd")

    def __init__(self, resp: Response) -> None:
        self.fd = resp.fd
        self.offset = resp.offset
        self.count = resp.count
        self.module = resp.offset == 0  # the module reads from byte 0
        self.copy = False
        self.wfd = -1


class _Connection(asyncio.Protocol):
    __slots__ = (
        "app",
        "bad",
        "blocked",
        "client",
        "closing",
        "deadline",
        "file",
        "head_bytes",
        "head_deadline",
        "headers",
        "heads_done",
        "in_head",
        "loop",
        "nheaders",
        "parser",
        "paused",
        "phase",
        "queue",
        "seen_buffer",
        "server",
        "sockfd",
        "transport",
        "url",
    )

    def __init__(self, server: Server) -> None:
        self.server = server
        self.app = server.app
        self.loop = server.loop
        self.transport = None
        self.queue: deque = deque()
        self.blocked = False
        self.file: _FileSend | None = None
        self.closing = False
        self.paused = False
        self.in_head = False
        self.bad = 0
        self.heads_done = 0
        self.phase = _IDLE
        self.seen_buffer = 0

    # -- transport events ------------------------------------------------

    def connection_made(self, transport) -> None:
        self.transport = transport
        srv = self.server
        now = time.monotonic()
        self.deadline = self.head_deadline = now + srv.limits.header_timeout
        peer = transport.get_extra_info("peername")
        self.client = peer[0] if peer else "-"
        if len(srv.connections) >= srv.limits.max_connections or srv.closing:
            self.closing = True
            self._write_close(self.app.error(503))
            transport.close()
            return
        srv.connections.add(self)
        self.sockfd = transport.get_extra_info("socket").fileno()
        transport.set_write_buffer_limits(high=0, low=0)
        self.parser = httptools.HttpRequestParser(self)

    def connection_lost(self, exc) -> None:
        self.server.connections.discard(self)
        self._end_file()
        self.queue.clear()
        self.transport = None
        self.closing = True

    def data_received(self, data: bytes) -> None:
        if self.closing:
            return
        self.app.clock.tick()
        continued = self.in_head
        self.heads_done = 0
        try:
            self.parser.feed_data(data)
        except httptools.HttpParserCallbackError as exc:
            if not isinstance(exc.__context__, _Stop):
                self._fail(400)
            elif self.bad:
                self._fail(self.bad)
            else:
                self._stop_reading()  # the last request said close
            return
        except httptools.HttpParserUpgrade:
            self._stop_reading()
            return
        except httptools.HttpParserError:
            self._fail(400)
            return
        if self.in_head:
            # A header section that spans reads is charged by the read: the
            # parser keeps an unfinished field to itself until it ends.
            if continued and not self.heads_done:
                self.head_bytes += len(data)
            if self._head_too_large():
                self._fail(431)

    def _head_too_large(self) -> bool:
        limits = self.server.limits
        return self.head_bytes > limits.max_header_bytes or self.nheaders > limits.max_headers

    def eof_received(self) -> bool:
        self._stop_reading()
        return True

    def pause_writing(self) -> None:
        self.blocked = True
        self._set_phase(_SEND)

    def resume_writing(self) -> None:
        self.blocked = False
        if self.file is not None:
            self._file_step()
        else:
            self._drain()

    # -- parser callbacks ------------------------------------------------

    def on_message_begin(self) -> None:
        self.in_head = True
        self.url = b""
        self.headers = {}
        self.nheaders = 0
        self.head_bytes = 0
        self.head_deadline = time.monotonic() + self.server.limits.header_timeout
        if self.phase == _IDLE:
            self.phase = _HEAD
            self.deadline = self.head_deadline

    def on_url(self, url: bytes) -> None:
        self.url += url
        self.head_bytes += len(url)
        if len(self.url) > self.server.limits.max_url:
            self.bad = 414
            raise _Stop

    def on_header(self, name: bytes, value: bytes) -> None:
        # The size and count limits are checked once the section ends, or
        # after each read while it has not: within one read the parser
        # holds no more than the read itself.
        self.nheaders += 1
        self.head_bytes += len(name) + len(value) + 4
        name = name.lower()
        if name in _WANTED:
            old = self.headers.get(name)
            if old is None:
                self.headers[name] = value
            elif name in _LISTS:
                self.headers[name] = old + b", " + value
            else:
                # A second Host, Range or length: refuse what could be read
                # two ways.
                self.bad = 400
                raise _Stop

    def on_headers_complete(self) -> None:
        self.in_head = False
        self.heads_done += 1
        if self._head_too_large():
            self.bad = 431
            raise _Stop
        parser = self.parser
        version = parser.get_http_version()
        headers = self.headers
        if version != "1.1" and version != "1.0":
            self.bad = 505
            raise _Stop
        if version == "1.1" and b"host" not in headers:
            self.bad = 400
            raise _Stop
        keep = parser.should_keep_alive()
        # A request body is never read: the answer goes out and the
        # connection closes after it.
        if b"transfer-encoding" in headers or headers.get(b"content-length", b"0").strip() != b"0":
            keep = False
        self._submit((parser.get_method(), self.url, headers, version, keep))
        if not keep:
            raise _Stop

    # -- answering -------------------------------------------------------

    def _busy(self) -> bool:
        """Whether an earlier answer is still on its way out."""
        return bool(self.queue) or self.blocked or self.file is not None

    def _submit(self, req) -> None:
        """Answers now, or in order after the answers still going out."""
        if self._busy():
            self.queue.append(req)
            self._pause()
        else:
            self._answer(req)

    def _wire(self, resp: Response, conn: bytes, body: bytes = b"") -> bytes:
        return b"".join((self.app.clock.status_lines[resp.status], resp.head, conn, b"\r\n", body))

    def _answer(self, req) -> None:
        method, target, headers, version, keep = req
        if method is None:
            resp = self.app.error(target)
        else:
            try:
                resp = self.app.respond(method, target, headers)
            except Exception:
                # A fault of the server, not of the request: say so, keep
                # the connection's order, and leave a trace.
                self.loop.call_exception_handler(
                    {
                        "message": "quorva: unexpected error answering a request",
                        "exception": sys.exc_info()[1],
                        "protocol": self,
                    }
                )
                resp = self.app.error(500)
        if not keep:
            conn = _CLOSE
        else:
            conn = _KEEP10 if version == "1.0" else b""
        if self.server.log_stream is not None:
            self._log(method, target, version, resp)
        if resp.fd >= 0:
            self.transport.write(self._wire(resp, conn))
            self.file = _FileSend(resp)
            if not keep:
                self.closing = True
            if not self.blocked:
                self._file_step()
            return
        self.transport.write(self._wire(resp, conn, resp.body))
        if not keep:
            self._close_after()
        elif not self.blocked:
            self._set_phase(_IDLE)

    def _write_close(self, resp: Response) -> None:
        self.transport.write(self._wire(resp, _CLOSE, resp.body))

    def _drain(self) -> None:
        while self.queue and not self.blocked and self.file is None:
            self._answer(self.queue.popleft())
            if self.transport is None:
                return
        if self.blocked or self.file is not None:
            return
        if self.closing:
            if self.transport is not None:
                self.transport.close()
            return
        self._set_phase(_IDLE)
        if self.paused:
            self.paused = False
            self.transport.resume_reading()

    def _fail(self, status: int) -> None:
        """Answers a request that could not be parsed, then closes."""
        self.closing = True
        self._submit((None, status, None, "1.1", False))

    def _stop_reading(self) -> None:
        """No more requests: close once every queued answer has gone."""
        if self.transport is None:
            return
        self.closing = True
        if self._busy():
            self._pause()
        else:
            self.transport.close()

    def _close_after(self) -> None:
        self.closing = True
        self.queue.clear()
        if self.transport is not None and not self.blocked and self.file is None:
            self.transport.close()

    def _pause(self) -> None:
        if not self.paused and self.transport is not None:
            self.paused = True
            self.transport.pause_reading()

    def _set_phase(self, phase: int) -> None:
        limits = self.server.limits
        self.phase = phase
        if phase == _IDLE:
            if self.in_head:
                self.phase = _HEAD
                self.deadline = self.head_deadline
            else:
                self.deadline = time.monotonic() + limits.idle_timeout
        else:
            self.seen_buffer = self.transport.get_write_buffer_size() if self.transport else 0
            self.deadline = time.monotonic() + limits.send_timeout

    def _log(self, method, target, version, resp: Response) -> None:
        if method is None:
            line = "-"
        else:
            line = "%s %s HTTP/%s" % (method.decode("latin-1"), target.decode("latin-1"), version)
            if _UNSAFE_LOG.search(line):
                line = _escape_log(line)
        n = resp.length
        self.server.log(
            '%s - - %s "%s" %d %s\n'
            % (self.client, self.app.clock.log_time, line, resp.status, n or "-")
        )

    # -- file bodies -----------------------------------------------------

    def _file_step(self) -> None:
        f = self.file
        if f is None or self.transport is None:
            return
        before = f.count
        try:
            if f.copy:
                self._copy_step(f)
                return
            if f.module:
                f.module = False
                try:
                    n = _fastops.sendfile(self.sockfd, f.fd, f.count)
                except (BlockingIOError, InterruptedError):
                    n = 0
                if n is None:
                    f.copy = True
                    self._copy_step(f)
                    return
                f.offset += n
                f.count -= n
            while f.count > 0:
                try:
                    n = os.sendfile(self.sockfd, f.fd, f.offset, f.count)
                except OSError as exc:
                    if exc.errno in (errno.EINVAL, errno.ENOSYS) and not isinstance(
                        exc, BlockingIOError
                    ):
                        f.copy = True
                        self._copy_step(f)
                        return
                    raise
                if n == 0:
                    raise EOFError("file shrank while being sent")
                f.offset += n
                f.count -= n
        except (BlockingIOError, InterruptedError):
            if f.wfd < 0:
                f.wfd = os.dup(self.sockfd)
                self.loop.add_writer(f.wfd, self._file_step)
                self._set_phase(_SEND)
            elif f.count != before:
                # Only bytes taken by the client put the deadline off.
                self.deadline = time.monotonic() + self.server.limits.send_timeout
            return
        except (OSError, EOFError):
            # Content-Length can no longer be kept, or the peer is gone.
            self._end_file()
            self.transport.abort()
            return
        self._file_done()

    def _copy_step(self, f: _FileSend) -> None:
        """Sends a file through the transport where the kernel cannot."""
        if f.wfd >= 0:
            self.loop.remove_writer(f.wfd)
            os.close(f.wfd)
            f.wfd = -1
        while f.count > 0 and not self.blocked:
            data = os.pread(f.fd, min(f.count, _CHUNK), f.offset)
            if not data:
                self._end_file()
                self.transport.abort()
                return
            f.offset += len(data)
            f.count -= len(data)
            self.transport.write(data)
            if self.transport is None:
                return
        if f.count == 0:
            self._file_done()

    def _file_done(self) -> None:
        self._end_file()
        if self.closing:
            self.transport.close()
        else:
            self._drain()

    def _end_file(self) -> None:
        f = self.file
        if f is None:
            return
        self.file = None
        if f.wfd >= 0:
            self.loop.remove_writer(f.wfd)
            os.close(f.wfd)
        os.close(f.fd)

    # -- timeouts and shutdown -------------------------------------------

    def note_progress(self, now: float) -> None:
        """While a memory body drains: a shrinking buffer is a live client."""
        if self.file is None and self.transport is not None:
            size = self.transport.get_write_buffer_size()
            if 0 <= size < self.seen_buffer:
                self.deadline = now + self.server.limits.send_timeout
            self.seen_buffer = size

    def expire(self) -> None:
        """Called by the sweeper once `deadline` has passed."""
        transport = self.transport
        if transport is None:
            return
        self.closing = True
        if self.phase == _SEND:
            self._end_file()
            transport.abort()
        elif self.phase == _HEAD and not self.queue:
            self._write_close(self.app.error(408))
            transport.close()
        else:
            transport.close()

    def shutdown(self) -> None:
        transport = self.transport
        if transport is None:
            return
        self.closing = True
        self.queue.clear()
        if self.file is not None:
            self._end_file()
            transport.abort()
        else:
            transport.close()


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
        self.log_stream = access_log
        self.connections: set[_Connection] = set()
        self.closing = False
        self.loop: asyncio.AbstractEventLoop | None = None
        self._server: asyncio.Server | None = None
        self._lines: list[str] = []
        self._closed: asyncio.Event | None = None
        self._sweeper: asyncio.TimerHandle | None = None
        limits = self.limits
        self._tick = min(
            1.0, limits.header_timeout / 4, limits.idle_timeout / 4, limits.send_timeout / 4
        )

    @property
    def url(self) -> str:
        host = self.host if ":" not in self.host else f"[{self.host}]"
        return f"http://{host}:{self.port}/"

    async def start(self) -> None:
        """Binds and starts accepting; `port` is then the bound port."""
        self.loop = asyncio.get_running_loop()
        self._closed = asyncio.Event()
        self._server = await self.loop.create_server(
            lambda: _Connection(self), self.host, self.port, reuse_address=True, backlog=1024
        )
        self.port = self._server.sockets[0].getsockname()[1]
        self._sweeper = self.loop.call_later(self._tick, self._sweep)

    async def serve_forever(self) -> None:
        """Starts if needed and serves until `close` is called."""
        if self._server is None:
            await self.start()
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
        self._flush_log()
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
        self._closed.set()

    def _sweep(self) -> None:
        now = time.monotonic()
        for conn in list(self.connections):
            if conn.phase == _SEND:
                conn.note_progress(now)
            if conn.deadline <= now:
                conn.expire()
        self._sweeper = self.loop.call_later(self._tick, self._sweep)

    def log(self, line: str) -> None:
        if not self._lines:
            self.loop.call_soon(self._flush_log)
        self._lines.append(line)

    def _flush_log(self) -> None:
        lines, self._lines = self._lines, []
        if lines and self.log_stream is not None:
            try:
                self.log_stream.write("".join(lines))
                self.log_stream.flush()
            except (OSError, ValueError):
                pass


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
