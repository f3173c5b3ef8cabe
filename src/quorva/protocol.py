"""One HTTP/1.1 connection: parsing, the order of answers, timeouts.

A connection answers its requests strictly in order.  A request whose
answer cannot be written at once (the socket is full, or a file is on its
way through the kernel) makes the connection busy: requests parsed after it
wait in a queue and reading stops until the queue is empty, so that a
client that pipelines without reading holds at most one buffer of requests.

The write buffer limits are set to zero, so the transport reports every
byte it could not send at once (pause_writing) and the moment its buffer is
empty again (resume_writing).  File bodies go out through a `FileSender`
(body.py), which is only stepped while that buffer is empty.

Every connection is in one `Phase`, and its `deadline` is the phase's:
reading a header section (header_timeout), idle between requests
(idle_timeout), or sending (send_timeout, put off whenever the client takes
a byte).  The server's sweeper calls `expire` once the deadline passes.

A server that stops gently calls `drain`: an idle kept-alive connection
closes at once, and every other one closes after its next answer (the one
going out, the one whose request is arriving, or the first of a connection
that has sent nothing yet), which says "Connection: close".
"""

from __future__ import annotations

import asyncio
import enum
import sys
import time
from collections import deque
from typing import TYPE_CHECKING, Final, NamedTuple, cast

import httptools

from quorva.app import REQUEST_HEADERS
from quorva.body import FileSender, Sent
from quorva.proxy import FORWARDED
from quorva.response import Response

if TYPE_CHECKING:
    from quorva.server import Server

__all__ = ["WANTED", "Connection", "Phase", "Request"]

# Request headers the server reads (App's, and the framing's own); the rest
# are counted and dropped.
WANTED: Final = REQUEST_HEADERS | {b"host", b"content-length", b"transfer-encoding"}
# Headers whose repeated lines join into one list (RFC 9110 §5.3); those
# read only for the access log join too, rather than refuse the request.
_LISTS: Final = frozenset(
    {b"if-match", b"if-none-match", b"accept-encoding", b"referer", b"user-agent"} | FORWARDED
)

_CLOSE: Final = b"Connection: close\r\n"
_KEEP10: Final = b"Connection: keep-alive\r\n"


def _close(transport: asyncio.BaseTransport | None) -> None:
    """Closes once: a TLS transport closes itself when the peer's
    close_notify arrives, and a second close() leaves it unusable."""
    if transport is not None and not transport.is_closing():
        transport.close()


class Phase(enum.IntEnum):
    IDLE = 0  # between requests
    HEAD = 1  # a header section is arriving
    SEND = 2  # an answer is waiting for the client to take it


class Request(NamedTuple):
    """A parsed request, or (`error` set) one that could not be parsed and
    is answered with that status before the connection closes."""

    method: bytes | None
    target: bytes
    headers: dict[bytes, bytes]
    version: str
    keep_alive: bool
    error: int = 0
    began: float = 0.0  # time.monotonic() at its first byte


class _Stop(Exception):
    """Raised from a parser callback to end parsing of the current data."""


class Connection(asyncio.Protocol):
    __slots__ = (
        "app", "bad", "began", "blocked", "client", "closing", "deadline", "file", "fresh",
        "head_bytes", "head_deadline", "headers", "heads_done", "in_head", "loop", "nheaders",
        "parser", "paused", "phase", "queue", "seen_buffer", "server", "sockfd", "transport",
        "url", "wanted",
    )  # fmt: skip

    def __init__(self, server: Server) -> None:
        self.server = server
        self.app = server.app
        self.loop = server.loop
        self.transport: asyncio.Transport | None = None
        self.sockfd = -1
        self.client = "-"
        self.wanted = WANTED
        self.began = 0.0
        self.queue: deque[Request] = deque()
        self.blocked = False
        self.file: FileSender | None = None
        self.closing = False
        self.fresh = True  # no request has begun yet
        self.paused = False
        self.in_head = False
        self.bad = 0
        self.heads_done = 0
        self.phase = Phase.IDLE
        self.seen_buffer = 0
        self.url = b""
        self.headers: dict[bytes, bytes] = {}
        self.nheaders = 0
        self.head_bytes = 0
        self.deadline = self.head_deadline = 0.0

    # -- transport events ------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # uvloop's transports are not asyncio.Transport subclasses, but
        # have its methods.
        transport = cast(asyncio.Transport, transport)
        self.transport = transport
        srv = self.server
        now = time.monotonic()
        self.deadline = self.head_deadline = now + srv.limits.header_timeout
        peer = transport.get_extra_info("peername")
        client = peer[0] if peer else "-"
        if client.startswith("::ffff:") and "." in client:
            client = client[7:]  # IPv4 on a dual-stack socket (server.tcp_socket)
        self.client = client
        trust = srv.trust
        self.wanted = srv.wanted_proxied if trust and trust.allows(client) else srv.wanted
        if len(srv.connections) >= srv.limits.max_connections or srv.closing:
            self.closing = True
            self._write_close(self.app.error(503))
            transport.close()
            return
        srv.connections.add(self)
        # The kernel may send file bodies straight to a plain socket only:
        # under TLS it would put cleartext on the wire (body.py).  A TLS
        # layer pauses at `high` bytes or more where a socket's transport
        # pauses above it; 1 means there what 0 means here, any byte unsent
        # (0 would pause it with an empty buffer, and nothing resume it).
        if transport.get_extra_info("sslcontext") is None:
            self.sockfd = transport.get_extra_info("socket").fileno()
            transport.set_write_buffer_limits(high=0, low=0)
        else:
            transport.set_write_buffer_limits(high=1, low=0)
        self.parser = httptools.HttpRequestParser(self)

    def connection_lost(self, exc: Exception | None) -> None:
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
        # Half-closed, the connection still sends its queued answers; TLS
        # has no half-close (asyncio's layer shuts down after the flush).
        return self.server.tls is None

    def pause_writing(self) -> None:
        self.blocked = True
        self._set_phase(Phase.SEND)

    def resume_writing(self) -> None:
        self.blocked = False
        if self.file is not None:
            self._file_step()
        else:
            self._drain()

    # -- parser callbacks ------------------------------------------------

    def on_message_begin(self) -> None:
        self.in_head = True
        self.fresh = False
        self.url = b""
        self.headers = {}
        self.nheaders = 0
        self.head_bytes = 0
        self.began = time.monotonic()
        self.head_deadline = self.began + self.server.limits.header_timeout
        if self.phase == Phase.IDLE:
            self.phase = Phase.HEAD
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
        if name in self.wanted:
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
        self._submit(Request(parser.get_method(), self.url, headers, version, keep, 0, self.began))
        if not keep:
            raise _Stop

    # -- answering -------------------------------------------------------

    def _busy(self) -> bool:
        """Whether an earlier answer is still on its way out."""
        return bool(self.queue) or self.blocked or self.file is not None

    def _submit(self, req: Request) -> None:
        """Answers now, or in order after the answers still going out."""
        if self._busy():
            self.queue.append(req)
            self._pause()
        else:
            self._answer(req)

    def _wire(self, resp: Response, conn: bytes, body: bytes = b"") -> bytes:
        return b"".join(
            (self.app.clock.status_lines[resp.status], resp.head.wire, conn, b"\r\n", body)
        )

    def _respond(self, req: Request) -> Response:
        if req.error:
            return self.app.error(req.error)
        assert req.method is not None
        try:
            return self.app.respond(req.method, req.target, req.headers)
        except Exception:
            # A fault of the server, not of the request: say so, keep the
            # connection's order, and leave a trace.
            self.loop.call_exception_handler(
                {
                    "message": "quorva: unexpected error answering a request",
                    "exception": sys.exc_info()[1],
                    "protocol": self,
                }
            )
            return self.app.error(500)

    def _answer(self, req: Request) -> None:
        transport = self.transport
        assert transport is not None
        resp = self._respond(req)
        keep = req.keep_alive and not self.server.closing
        if not keep:
            conn = _CLOSE
        else:
            conn = _KEEP10 if req.version == "1.0" else b""
        log = self.server.access_log
        if log is not None:
            client = self.client
            headers = req.headers
            if b"forwarded" in headers or b"x-forwarded-for" in headers:
                # Kept only from a trusted proxy (connection_made).
                assert self.server.trust is not None
                client = self.server.trust.client(client, headers)
            log.write(client, self.app.clock.log_time, req, resp.status, resp.length)
        if resp.fd >= 0:
            transport.write(self._wire(resp, conn))
            self.file = FileSender(
                self.loop,
                transport,
                self.sockfd,
                resp.detach(),
                resp.offset,
                resp.count,
                self._file_step,
            )
            if not keep:
                self.closing = True
            if not self.blocked:
                self._file_step()
            return
        transport.write(self._wire(resp, conn, resp.body))
        if not keep:
            self._close_after()
        elif not self.blocked:
            self._set_phase(Phase.IDLE)

    def _write_close(self, resp: Response) -> None:
        assert self.transport is not None
        self.transport.write(self._wire(resp, _CLOSE, resp.body))

    def _drain(self) -> None:
        while self.queue and not self.blocked and self.file is None:
            self._answer(self.queue.popleft())
            if self.transport is None:
                return
        if self.blocked or self.file is not None:
            return
        if self.closing:
            _close(self.transport)
            return
        self._set_phase(Phase.IDLE)
        if self.paused and self.transport is not None:
            self.paused = False
            self.transport.resume_reading()

    def _fail(self, status: int) -> None:
        """Answers a request that could not be parsed, then closes."""
        self.closing = True
        self._submit(Request(None, b"", {}, "1.1", False, status))

    def _stop_reading(self) -> None:
        """No more requests: close once every queued answer has gone."""
        if self.transport is None:
            return
        self.closing = True
        if self._busy():
            self._pause()
        else:
            _close(self.transport)

    def _close_after(self) -> None:
        self.closing = True
        self.queue.clear()
        if self.transport is not None and not self.blocked and self.file is None:
            _close(self.transport)

    def _pause(self) -> None:
        if not self.paused and self.transport is not None:
            self.paused = True
            self.transport.pause_reading()

    def _set_phase(self, phase: Phase) -> None:
        limits = self.server.limits
        self.phase = phase
        if phase == Phase.IDLE:
            if self.in_head:
                self.phase = Phase.HEAD
                self.deadline = self.head_deadline
            else:
                self.deadline = time.monotonic() + limits.idle_timeout
        else:
            self.seen_buffer = self.transport.get_write_buffer_size() if self.transport else 0
            self.deadline = time.monotonic() + limits.send_timeout

    # -- file bodies -----------------------------------------------------

    def _file_step(self) -> None:
        sender = self.file
        if sender is None or self.transport is None:
            return
        before = sender.count
        result = sender.step()
        if result is Sent.WAITING:
            if self.phase != Phase.SEND:
                self._set_phase(Phase.SEND)
            elif sender.count != before:
                # Only bytes taken by the client put the deadline off.
                self.deadline = time.monotonic() + self.server.limits.send_timeout
        elif result is Sent.FAILED:
            # Content-Length can no longer be kept, or the peer is gone.
            self._end_file()
            self.transport.abort()
        else:
            self._end_file()
            if self.closing:
                _close(self.transport)
            else:
                self._drain()

    def _end_file(self) -> None:
        sender, self.file = self.file, None
        if sender is not None:
            sender.close()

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
        if self.phase == Phase.SEND:
            self._end_file()
            transport.abort()
        elif self.phase == Phase.HEAD and not self.queue:
            self._write_close(self.app.error(408))
            _close(transport)
        else:
            _close(transport)

    def drain(self) -> None:
        """Closes once the answer under way (if any) has gone out."""
        if self.transport is None:
            return
        if not self.fresh and not self.in_head:
            self._stop_reading()  # now if idle, else after the answers queued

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
            _close(transport)
