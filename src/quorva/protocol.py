"""One HTTP/1.1 connection: parsing, the order of answers, timeouts.

A connection answers its requests strictly in order; its reads are parsed
into requests by its `RequestReader` (reader.py), the read side, and ready
answers (ready.py) skip the reader for a read the head scanner keys: most
such reads are settled by `ConnectionBase.data_received` (connbase.cpp)
without a Python frame of their own, and the rest come here (`_read`).
A request whose answer cannot be written at once (the socket is full, or a
file is on its way through the kernel) makes the connection busy: requests
parsed after it wait in a queue and reading stops until the queue is
empty, so that a client that pipelines without reading holds at most one
buffer of requests.

The write buffer limits are set to zero, so the transport reports every
byte it could not send at once (pause_writing) and the moment its buffer is
empty again (resume_writing).  File bodies go out through a `FileSender`
(filesender.py), which is only stepped while that buffer is empty.

Every connection is in one `Phase`, and its `deadline` is the phase's:
reading a header section (header_timeout), reading past a request's body
(header_timeout again), idle between requests (idle_timeout), sending
(send_timeout, put off whenever the client takes a byte), or lingering
after the last answer (linger_timeout).  The server's sweeper calls
`expire` once the deadline passes.  Idle and lingering connections are the
ones the server may reclaim when it is full (`reclaim`); after them, the
stalled ones the sweeper marks (`judge`): a header section still arriving
`slow_head` after its first byte, or a client that took less than
`min_send_rate` of its answer over the last `rate_window`.

A request with a body is answered once the reader has read past it.  A connection
that closes while the client may still be sending shuts its write side and
reads on for a while before it closes (RFC 9112 §9.6), because closing a
socket with unread input resets it, and the reset can destroy the answer
before the client has read it.

Every answer gets one access-log line, written once its last byte has gone
to the kernel or the transfer was cut short, with the body bytes that went.

A server that stops gently calls `close_after_answer`: an idle kept-alive connection
closes at once, and every other one closes after its next answer (the one
going out, the one whose request is arriving, or the first of a connection
that has sent nothing yet), which says "Connection: close".
"""

from __future__ import annotations

import asyncio
import enum
import os
import sys
import time
from collections import deque
from typing import TYPE_CHECKING, Final, cast

from quorva._serve import ConnectionBase, replay, send_ready
from quorva.accesslog import request_line
from quorva.filesender import FileSender, Sent
from quorva.reader import WANTED, Request, RequestReader
from quorva.ready import Offer, Ready, ReadyAnswers
from quorva.response import Later, Response
from quorva.tls import bound_buffers

if TYPE_CHECKING:
    from quorva.server import Server

__all__ = ["WANTED", "Connection", "Phase", "Request"]

_CLOSE: Final = b"Connection: close\r\n"
_NO_FIELDS: Final[dict[bytes, bytes]] = {}
_KEEP10: Final = b"Connection: keep-alive\r\n"
# What follows a kept answer's fields, by the Connection it said (it is
# kept only where it kept the connection alive), one object for all.
_ENDS: Final = {b"": b"\r\n", _KEEP10: _KEEP10 + b"\r\n"}


# The method and version of most requests, one object each, for the
# request kept with each ready answer: one per file of a site, where the
# parser hands out new ones at every request.
_COMMON_METHODS: Final = {b"GET": b"GET", b"HEAD": b"HEAD"}
_COMMON_VERSIONS: Final = {"1.1": "1.1", "1.0": "1.0"}


def _kept_request(req: Request) -> Request:
    """What a ready answer keeps of the request it was made for, for the
    access log: no header fields, shared method and version objects."""
    method, version = req.method, req.version
    return req._replace(
        headers=_NO_FIELDS,
        method=_COMMON_METHODS.get(method, method) if method is not None else None,
        version=_COMMON_VERSIONS.get(version, version),
    )


def _close(transport: asyncio.BaseTransport | None) -> None:
    """Closes once: a TLS transport closes itself when the peer's
    close_notify arrives, and a second close() leaves it unusable."""
    if transport is not None and not transport.is_closing():
        transport.close()


class Phase(enum.IntEnum):
    IDLE = 0  # between requests, or before the first byte
    HEAD = 1  # a header section is arriving
    SEND = 2  # an answer is waiting for the client to take it
    BODY = 3  # a request body is being read past
    LINGER = 4  # the last answer is out; reading on until the client closes


class Connection(ConnectionBase, asyncio.Protocol):
    # The state a read between requests looks at is ConnectionBase's:
    # `server`, `clock`, `ready`, `scanner`, `replay`, `phase`, `deadline`,
    # `sockfd`, `closing`, `blocked` and `fresh`.
    __slots__ = (
        "app", "client", "file", "later", "linger", "loop", "mark_at", "mark_taken", "offer",
        "offered", "paused", "queue", "reader", "seen_buffer", "taken", "transport", "unlogged",
    )  # fmt: skip

    server: Server
    ready: ReadyAnswers
    phase: Phase

    def __init__(self, server: Server) -> None:
        self.server = server
        self.app = server.app
        self.clock = server.app.clock
        self.replay = replay
        self.loop = server.loop
        self.transport: asyncio.Transport | None = None
        self.sockfd = -1
        self.client = "-"
        self.queue: deque[Request] = deque()
        self.blocked = False
        self.file: FileSender | None = None
        # An answer being made off the loop (a large listing), and the
        # request it is for: the connection waits for it as for a body
        # going out, answering nothing after it meanwhile.
        self.later: tuple[Later, Request] | None = None
        self.closing = False
        self.fresh = True  # no request has begun yet
        self.paused = False
        self.phase = Phase.IDLE
        self.seen_buffer = 0
        self.deadline = 0.0
        # Bytes of answers the client has taken, and their count and time
        # when the window of `min_send_rate` began (`judge`).
        self.taken = 0
        self.mark_taken = 0
        self.mark_at = 0.0
        self.reader: RequestReader  # made with the peer known (connection_made)
        # Whether the client may still be sending when the connection closes.
        self.linger = False
        # The answer going out and not yet in the access log: its time
        # stamp, request, status and body length.
        self.unlogged: tuple[str, Request, int, int] | None = None
        # Ready answers (ready.py): the table this connection uses and the
        # scanner that keys it, the key of the read being parsed where the
        # scanner took it as one whole request, and the answer to offer for
        # it once the parser has taken all of it.
        self.ready = server.ready
        self.scanner = server.scanner
        self.offered: str | None = None
        self.offer: Offer | None = None

    # -- transport events ------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # uvloop's transports are not asyncio.Transport subclasses, but
        # have its methods.
        transport = cast(asyncio.Transport, transport)
        self.transport = transport
        srv = self.server
        now = time.monotonic()
        self.deadline = now + srv.limits.header_timeout
        peer = transport.get_extra_info("peername")
        client = peer[0] if peer else "-"
        if client.startswith("::ffff:") and "." in client:
            client = client[7:]  # IPv4 on a dual-stack socket (server.tcp_socket)
        self.client = client
        trust = srv.trust
        wanted = srv.wanted
        if trust and trust.allows(client):
            # The same bytes keep more headers here (the log's client).
            wanted = srv.wanted_proxied
            self.ready = srv.ready_proxied
            self.scanner = srv.scanner_proxied
        self.reader = RequestReader(self, wanted)
        srv.handshake_done(self)  # a TLS connection's slot was taken at accept
        if (srv.closing and not srv.graceful) or (srv.full() and not srv.reclaim()):
            # Full, and every connection is in the middle of a request or
            # an answer.  No lingering here: under a flood that would hold
            # a descriptor for each refused connection.
            self.closing = True
            self.app.clock.tick()
            self._write_close(self.app.error(503))
            transport.close()
            return
        srv.connections.add(self)
        srv.idle[self] = None  # until its first byte
        # The kernel may send file bodies straight to a plain socket only:
        # under TLS it would put cleartext on the wire (filesender.py).  A TLS
        # layer pauses at `high` bytes or more where a socket's transport
        # pauses above it; 1 means there what 0 means here, any byte unsent
        # (0 would pause it with an empty buffer, and nothing resume it).
        if transport.get_extra_info("sslcontext") is None:
            self.sockfd = transport.get_extra_info("socket").fileno()
            transport.set_write_buffer_limits(high=0, low=0)
        else:
            transport.set_write_buffer_limits(high=1, low=0)
            bound_buffers(transport)

    def connection_lost(self, exc: Exception | None) -> None:
        self.later = None
        self.server.connections.discard(self)
        self.server.idle.pop(self, None)
        self.server.stalled.pop(self, None)
        self._end_file()
        # A memory answer cut off by the peer: what it had not taken when
        # last looked at (the transport has dropped its buffer by now).
        self._log_end(self.seen_buffer if exc is not None else 0)
        self.queue.clear()
        self.reader.drop()
        self.transport = None
        self.closing = True

    def _read(self, data: bytes, scanned: tuple[str, dict[bytes, bytes] | None] | None) -> None:
        """A read that data_received (ConnectionBase, connbase.cpp) did not
        settle, the clock already ticked.  Between requests, a read that is
        one simple request is answered from the ready table where its key
        was answered before: natively where the answer is right as it
        stands (replay.cpp), else, with `scanned` its (key, logged), here
        after the table's own look; any other simple one may become one.
        The socket is the native side's only while the transport holds
        nothing (`blocked` is any byte unsent: connection_made)."""
        key = None
        if scanned is not None:
            key, logged = scanned
            ready = self.ready.get(key)
            if ready is not None:
                self._replay(ready, logged)
                return
        self.offered = key
        try:
            whole = self.reader.feed(data)
        finally:
            self.offered = None
            offer, self.offer = self.offer, None
        if offer is not None:
            if key is not None and self._admits(offer, whole):
                self.ready.offer(key, offer)
            else:
                offer.discard()

    def _admits(self, offer: Offer, whole: bool) -> bool:
        """The ready answers' admission rule, all of it: an answer is kept
        for a key where the read was keyed (one simple request, between
        requests, the server not stopping), the parser took all of it as
        exactly that one request, and the answer kept the connection alive
        and depends on nothing but the request and its entry (`offer` is
        only made for such an answer, in `_answer`)."""
        return whole and self.reader.one_whole_request

    def eof_received(self) -> bool:
        self.linger = False  # the client has sent all it will
        if self.phase == Phase.LINGER:
            _close(self.transport)
        else:
            self.stop_reading()
        # Half-closed, the connection still sends its queued answers; TLS
        # has no half-close (asyncio's layer shuts down after the flush).
        return self.server.tls is None

    # -- what the reader hands on ---------------------------------------

    def reading_changed(self) -> None:
        """The reader began or ended a header section or a body: a
        connection that is not sending follows it into HEAD, BODY or IDLE
        (`_set_phase` reads which from the reader)."""
        self.fresh = False
        if self.phase <= Phase.HEAD or self.phase == Phase.BODY:
            self._set_phase(Phase.IDLE)

    def answer_and_close(self, req: Request) -> None:
        """Answers a request after which nothing can be read (CONNECT, a
        body the client will not send unasked), then closes."""
        self.linger = True
        self.submit(req._replace(keep_alive=False))

    def pause_writing(self) -> None:
        self.blocked = True
        self._set_phase(Phase.SEND)

    def resume_writing(self) -> None:
        self.blocked = False
        if self.file is not None:
            self._file_step()
        else:
            self._log_end()
            self._answer_queued()

    # -- answering -------------------------------------------------------

    def _busy(self) -> bool:
        """Whether an earlier answer is still on its way out."""
        return bool(self.queue) or self.blocked or self.file is not None or self.later is not None

    def submit(self, req: Request) -> None:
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

    def _answer(self, req: Request, later: Later | None = None) -> None:
        """Answers a request, or, with `later`, writes the answer that was
        being made for it off the loop."""
        transport = self.transport
        assert transport is not None
        keep = req.keep_alive and self.server.keep_alive and not self.server.closing
        if not keep:
            conn = _CLOSE
        else:
            conn = _KEEP10 if req.version == "1.0" else b""
        app = self.app
        resp = None
        try:
            if later is not None:
                resp = later.result()
            elif req.error:
                resp = app.error(req.error)
            else:
                assert req.method is not None
                resp = app.respond(req.method, req.target, req.headers)
                if resp.__class__ is Later:
                    self._wait(resp, req)
                    return
            # A file's response has no body in memory: only its head here.
            wire = self._wire(resp, conn, resp.body)
        except Exception:
            # A fault of the server, not of the request: say so once, keep
            # the connection's order, and leave a line in the error log.
            if resp is not None:
                resp.close()
            self._report(req)
            resp = app.error(500)
            wire = self._wire(resp, conn, resp.body)
        if self.server.access_log is not None:
            self.unlogged = (app.clock.log_time, req, resp.status, resp.length)
        if resp.replay is not None and keep and self.offered is not None and self.offer is None:
            # The file's descriptor goes to the sender, so the offer has its
            # own copy (none where the process is out of descriptors).
            try:
                fd = os.dup(resp.fd) if resp.fd >= 0 else -1
            except OSError:
                pass
            else:
                self.offer = Offer(
                    resp.head.wire,
                    resp.body,
                    # Each replay logs its own request's fields, never these;
                    # without a log, nothing of the request is kept.
                    _kept_request(req) if self.server.access_log is not None else None,
                    resp.status,
                    resp.length,
                    resp.replay,
                    resp.variant,
                    fd,
                    _ENDS[conn],
                )
        transport.write(wire)
        if resp.fd >= 0:
            if not keep:
                self.closing = True
            self._send_file(resp.detach(), resp.offset, resp.count)
            return
        if self.unlogged is not None and not self.blocked:
            self._log_end()
        if not keep:
            self._close_after()
        elif not self.blocked:
            self._set_phase(Phase.IDLE)

    def _wait(self, later: Later, req: Request) -> None:
        """Waits for an answer made off the loop, reading nothing more
        meanwhile; the send timeout bounds the wait."""
        self.later = (later, req)
        self._set_phase(Phase.SEND)
        loop = self.loop

        def done(_: object) -> None:
            try:
                loop.call_soon_threadsafe(self._made, later)
            except RuntimeError:
                pass  # the loop has closed: nobody waits any more

        later.future.add_done_callback(done)

    def _made(self, later: Later) -> None:
        """The answer made off the loop is ready: it goes out, then the
        requests that arrived meanwhile are answered."""
        waiting = self.later
        if waiting is None or waiting[0] is not later:
            return  # the connection was lost or closed meanwhile
        self.later = None
        transport = self.transport
        if transport is None or transport.is_closing():
            return
        self.app.clock.tick()
        self._answer(waiting[1], later)
        if self.transport is not None and not self.blocked and self.file is None:
            self._answer_queued()

    def _replay(self, ready: Ready, logged: dict[bytes, bytes] | None) -> None:
        """Sends a ready answer that the table's own look found right, as
        data_received does one the native replay found."""
        unsent = send_ready(
            -1 if self.blocked else self.sockfd,
            self.app.clock.status_lines[ready.status],
            ready.head,
            ready.body,
            ready.fd,
            ready.length,
            ready.end,
        )
        self._settle(ready, logged, unsent)

    def _replayed(self, ready: Ready, logged: dict[bytes, bytes] | None, unsent: int) -> None:
        """Completes a ready answer of which all but the last `unsent`
        bytes went straight to the socket: what `_answer` sent for the same
        key, with this second's status line and Date, and logged with this
        request's own logged fields.  Most often the socket took all of it
        at once, the head in the same segments as a file's first bytes;
        the rest goes through the transport and, for a file, a sender, in
        order: the transport held nothing."""
        transport = self.transport
        assert transport is not None
        self.fresh = False
        clock = self.app.clock
        if self.server.access_log is not None:
            assert ready.request is not None  # kept wherever there is a log
            req = ready.request._replace(headers=logged or {}, began=time.monotonic())
            self.unlogged = (clock.log_time, req, ready.status, ready.length)
        status = clock.status_lines[ready.status]
        if ready.fd < 0:
            if unsent:
                transport.write(b"".join((status, ready.head, ready.end, ready.body))[-unsent:])
                if self.blocked:
                    return
        else:
            left = min(unsent, ready.length)  # of the file; the rest of the head
            if unsent > left:
                transport.write(b"".join((status, ready.head, ready.end))[left - unsent :])
            if self.blocked or left:
                self._send_file(ready.fd, ready.length - left, left, borrowed=True)
                return
        if self.unlogged is not None:
            self._log_end()
        self._set_phase(Phase.IDLE)

    def _send_file(self, fd: int, offset: int, count: int, borrowed: bool = False) -> None:
        """Sends a file's span after the head just written; a `borrowed`
        descriptor stays its owner's (filesender.py)."""
        assert self.transport is not None
        if borrowed and self.blocked:
            # The sender waits for the head to go before its first step.
            try:
                fd = os.dup(fd)
            except OSError:
                self._log_end(count)
                self.transport.abort()  # out of descriptors: no way to go on
                return
            borrowed = False
        self.file = FileSender(
            self.loop, self.transport, self.sockfd, fd, offset, count, self._file_step, borrowed
        )
        if not self.blocked:
            self._file_step()

    def _report(self, req: Request) -> None:
        self.loop.call_exception_handler(
            {
                "message": "error answering " + request_line(req.method, req.target, req.version),
                "exception": sys.exc_info()[1],
                "protocol": self,
            }
        )

    def _log_end(self, unsent: int = 0) -> None:
        """Logs the answer going out, less `unsent` bytes that never
        reached the kernel."""
        rec = self.unlogged
        if rec is None:
            return
        self.unlogged = None
        log = self.server.access_log
        if log is not None:
            when, req, status, length = rec
            client = self.client
            headers = req.headers
            if b"forwarded" in headers or b"x-forwarded-for" in headers:
                # Kept only from a trusted proxy (connection_made).
                assert self.server.trust is not None
                client = self.server.trust.client(client, headers)
            log.write(client, when, req, status, max(0, length - unsent))

    def _write_close(self, resp: Response) -> None:
        """Answers a connection that has no request to speak of (503, 408)."""
        assert self.transport is not None
        self.transport.write(self._wire(resp, _CLOSE, resp.body))
        log = self.server.access_log
        if log is not None:
            log.write(self.client, self.app.clock.log_time, None, resp.status, len(resp.body))

    def _answer_queued(self) -> None:
        while self.queue and not self.blocked and self.file is None and self.later is None:
            self._answer(self.queue.popleft())
            if self.transport is None:
                return
        if self.blocked or self.file is not None or self.later is not None:
            return
        if self.closing:
            self._close()
            return
        self._set_phase(Phase.IDLE)
        if self.paused and self.transport is not None:
            self.paused = False
            self.transport.resume_reading()

    def fail(self, status: int) -> None:
        """Answers a request that could not be parsed, then closes."""
        self.closing = True
        self.reader.drop()
        self.linger = True  # the rest of what the client sent is unread
        self.submit(Request(None, b"", {}, "1.1", False, status))

    def stop_reading(self) -> None:
        """No more requests: close once every queued answer has gone."""
        if self.transport is None:
            return
        self.closing = True
        if self._busy():
            self._pause()
        else:
            self._close()

    def _close_after(self) -> None:
        self.closing = True
        self.queue.clear()
        if self.transport is not None and not self.blocked and self.file is None:
            self._close()

    def _close(self) -> None:
        """Closes once the last answer is out.  Where the client may still
        be sending, the write side is shut first and reading goes on until
        the client closes or `linger_timeout` passes (RFC 9112 §9.6)."""
        transport = self.transport
        if transport is None or self.phase == Phase.LINGER:
            return  # closed, or closing once the client is done
        if not self.linger or not transport.can_write_eof():
            _close(transport)
            return
        self.linger = False
        transport.write_eof()
        self._set_phase(Phase.LINGER)
        if self.paused:
            self.paused = False
            transport.resume_reading()

    def _pause(self) -> None:
        if not self.paused and self.transport is not None:
            self.paused = True
            self.transport.pause_reading()

    def _set_phase(self, phase: Phase) -> None:
        """The one writer of `phase`, and of `deadline` at each change of
        phase.  IDLE means "not sending": the reader says whether a header
        section or a body is arriving, and the deadline is that one's.
        Between changes only two things move the deadline: a new
        connection's first head is due by `header_timeout`
        (`connection_made`), and in SEND every byte the client takes puts
        it off by `send_timeout` (`_file_step`, `note_progress`).  A
        replayed answer's books (connbase.cpp) leave both as
        `_set_phase(IDLE)` would from IDLE."""
        limits = self.server.limits
        idle = self.server.idle
        idle.pop(self, None)
        self.server.stalled.pop(self, None)  # judged again in its new phase
        reader = self.reader
        if phase == Phase.IDLE:
            if reader.in_head:
                phase = Phase.HEAD
            elif reader.held is not None:
                phase = Phase.BODY
        if phase == Phase.HEAD:
            self.deadline = reader.head_deadline
        elif phase == Phase.BODY:
            self.deadline = reader.body_deadline
        elif phase == Phase.IDLE:
            self.deadline = time.monotonic() + limits.idle_timeout
            idle[self] = None  # the newest idle one: reclaimed last
        elif phase == Phase.SEND:
            self.seen_buffer = self.transport.get_write_buffer_size() if self.transport else 0
            now = time.monotonic()
            self.deadline = now + limits.send_timeout
            self.mark_at, self.mark_taken = now, self.taken
        else:  # LINGER: reclaimed like an idle one
            self.deadline = time.monotonic() + limits.linger_timeout
            idle[self] = None
        self.phase = phase

    # -- file bodies -----------------------------------------------------

    def _file_step(self) -> None:
        sender = self.file
        if sender is None or self.transport is None:
            return
        before = sender.count
        result = sender.step()
        self.taken += before - sender.count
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
                self._close()
            else:
                self._answer_queued()

    def _end_file(self) -> None:
        """Closes the file being sent, if any, and logs what of it went."""
        sender, self.file = self.file, None
        if sender is not None:
            unsent = sender.count
            if unsent and self.transport is not None:
                unsent += self.transport.get_write_buffer_size()  # the copy's
            sender.close()
            self._log_end(unsent)

    # -- timeouts, reclaiming and shutdown ---------------------------------

    def note_progress(self, now: float) -> None:
        """While a memory body drains: a shrinking buffer is a live client."""
        if self.file is None and self.transport is not None:
            size = self.transport.get_write_buffer_size()
            if 0 <= size < self.seen_buffer:
                self.deadline = now + self.server.limits.send_timeout
                self.taken += self.seen_buffer - size
            self.seen_buffer = size

    def judge(self, now: float) -> None:
        """Marks the connection stalled, or not, for the server's `reclaim`:
        a header section still arriving `slow_head` after its first byte,
        or an answer of which the client took less than `min_send_rate`
        over the last whole `rate_window`.  Any change of phase unmarks
        it (`_set_phase`)."""
        limits = self.server.limits
        stalled = self.server.stalled
        if self.phase == Phase.HEAD:
            if self not in stalled and now - self.reader.began >= limits.slow_head:
                stalled[self] = None
        elif self.phase == Phase.SEND:
            span = now - self.mark_at
            if span >= limits.rate_window:
                slow = self.taken - self.mark_taken < limits.min_send_rate * span
                self.mark_at, self.mark_taken = now, self.taken
                if not slow:
                    stalled.pop(self, None)
                elif self not in stalled:
                    stalled[self] = None

    def expire(self) -> None:
        """Called by the sweeper once `deadline` has passed."""
        transport = self.transport
        if transport is None:
            return
        self.closing = True
        phase = self.phase
        if phase == Phase.SEND:
            self._end_file()
            self._log_end(transport.get_write_buffer_size())
            transport.abort()
        elif (phase == Phase.HEAD and not self.queue) or phase == Phase.BODY:
            # The request did not arrive in time: 408, with a fresh Date.
            self.reader.drop()
            self.app.clock.tick()
            self._write_close(self.app.error(408))
            self.linger = True
            self._close()
        else:
            _close(transport)

    def close_after_answer(self) -> None:
        """Closes once the answer under way (if any) has gone out."""
        transport = self.transport
        if transport is None:
            return
        if self.phase == Phase.LINGER:
            _close(transport)  # its answer is out
        elif not self.fresh and not self.reader.in_head and self.reader.held is None:
            self.stop_reading()  # now if idle, else after the answers queued

    def reclaim(self) -> None:
        """Closes an idle, lingering or stalled connection to make room for
        another; it leaves the server's count at once.  A stalled head gets
        408 (it did not arrive in the time the server could wait), a
        stalled answer is cut as at its send timeout; neither lingers, as
        the slot is wanted now."""
        srv = self.server
        srv.connections.discard(self)
        srv.idle.pop(self, None)
        srv.stalled.pop(self, None)
        self.closing = True
        transport = self.transport
        if transport is None:
            return
        if self.phase == Phase.SEND:
            self._end_file()
            self._log_end(transport.get_write_buffer_size())
            transport.abort()
            return
        if self.phase == Phase.HEAD and not self.queue:
            self.reader.drop()
            self.app.clock.tick()
            self._write_close(self.app.error(408))
        _close(transport)

    def shutdown(self) -> None:
        transport = self.transport
        if transport is None:
            return
        self.closing = True
        self.queue.clear()
        self.reader.drop()
        if self.file is not None:
            self._end_file()
            transport.abort()
        else:
            _close(transport)
