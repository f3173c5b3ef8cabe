"""The standalone server: listening, limits, the sweeper, shutdown.

`Server` accepts connections on a running asyncio loop and hands each to a
`Connection` (protocol.py); `serve()` runs one until SIGINT or SIGTERM, in
this process or in each of several worker processes (workers.py).

SIGTERM stops gently: the server stops accepting, closes its idle
connections, and lets every answer under way go out for up to the grace
period before it cuts what is left.  SIGINT (or a second signal) does not
wait for answers.
"""

from __future__ import annotations

import asyncio
import dataclasses
import errno
import logging
import os
import resource
import signal
import socket
import ssl
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final, TextIO, TypedDict

from quorva.accept import Acceptor, listening
from quorva.accesslog import AccessLog
from quorva.addresses import listening_urls
from quorva.app import App
from quorva.compat import run
from quorva.options import Options
from quorva.protocol import Connection, Phase
from quorva.proxy import FORWARDED, Trust
from quorva.reader import WANTED
from quorva.ready import READY_BYTES_MAX, READY_FILES_MAX, ReadyAnswers, app_scanner
from quorva.tls import server_context

if TYPE_CHECKING:
    # typing has Unpack from 3.11 on; annotations are never evaluated here
    # (`from __future__ import annotations`), so 3.10 needs it only for the
    # type checker, whose own copy of typing_extensions has it.
    from typing_extensions import Unpack

__all__ = [
    "LOOPS",
    "PROTOCOLS",
    "UNIX",
    "Limits",
    "Server",
    "loop_factory",
    "serve",
    "tcp_socket",
    "unix_path",
    "unix_socket",
]

LOOPS: Final = ("auto", "asyncio", "uvloop")
# What `protocol` may be: HTTP/1.1, connections kept alive (the default),
# or HTTP/1.0, each closed after one answer (http.server's default).
PROTOCOLS: Final = ("HTTP/1.1", "HTTP/1.0")
# A host that names a Unix socket's path: "unix:/run/quorva.sock".
UNIX: Final = "unix:"
# The socket file's mode: its owner and group may connect (a proxy such as
# nginx is let in by the group), other users may not.
UNIX_MODE: Final = 0o660


@dataclass(frozen=True, slots=True)
class Limits:
    """What one client may cost the server.

    header_timeout: seconds from the first byte of a request to the end of
        its header section (slow senders get 408 and are closed).
    idle_timeout: seconds a kept-alive connection may wait for its next
        request.
    send_timeout: seconds the client may go without accepting a byte of a
        response.
    linger_timeout: seconds a connection reads on after its last answer
        while the client may still be sending, so that the client reads
        the answer instead of a reset: time for a client on a slow link to
        finish what it has in flight, short because a slot is held.
    max_connections: connections served at once, TLS handshakes under way
        among them.  A new one beyond them closes the connection idle
        longest (between requests, before its first byte, or lingering),
        or else the handshake that began first, or else the one stalled
        longest (`slow_head`, `min_send_rate`); only when every one is
        doing real work does it get 503 (a TLS connection is closed: a 503
        would need the handshake).
    handshake_timeout: seconds from a TLS connection's accept to the end of
        its handshake: a handshake is two round trips and some
        milliseconds of the client's arithmetic, so 5 s leaves room for
        a slow mobile link while a client that sends nothing lets its
        slot go soon.
    slow_head: seconds after its first byte that a header section still
        arriving counts as stalled.  A client sends its head whole, in a
        round trip or two; three seconds is many round trips of the
        slowest mobile link, while a client that trickles a byte at a time
        holds its slot no longer than that once the server is full.
    min_send_rate: bytes per second below which a client taking an answer
        counts as stalled, judged over each `rate_window`.  A tenth of what
        the slowest mobile data link carries (some 40 KB/s): no real
        reader falls below it, while one reading a large file a few bytes
        at a time to stay within `send_timeout` does.
    rate_window: seconds over which `min_send_rate` is judged: longer than
        the burst in which the kernel takes a socket buffer's worth of an
        answer at once, so that the burst does not hide a stalled reader
        for more than one window.
    max_header_bytes: size of the request line and headers (431 beyond).
    max_headers: number of header fields (431 beyond).
    max_url: length of the request target (414 beyond).
    max_body: bytes of a request body read past, within header_timeout,
        keeping the connection (413 and close beyond): any form post or
        small upload sent to a file server by mistake, while a larger one
        costs the server no more than this.
    """

    header_timeout: float = 10.0
    idle_timeout: float = 15.0
    send_timeout: float = 30.0
    linger_timeout: float = 5.0
    max_connections: int = 1024
    slow_head: float = 3.0
    min_send_rate: float = 4096.0
    rate_window: float = 5.0
    max_header_bytes: int = 16 * 1024
    max_headers: int = 100
    max_url: int = 8 * 1024
    max_body: int = 1024 * 1024
    handshake_timeout: float = 5.0


class Server:
    """An HTTP/1.1 server for an `App`, on a running asyncio loop."""

    # What a connection's native read looks at on every request (connbase.cpp):
    # slots, which it reads at their offsets, where an attribute in the
    # instance's dictionary costs a lookup of its name at each read.  The
    # rest stay in the dictionary.
    __slots__ = ("__dict__", "__weakref__", "access_log", "closing", "idle", "limits", "stalled")

    def __init__(
        self,
        app: App,
        host: str = "127.0.0.1",
        port: int = 8000,
        *,
        limits: Limits | None = None,
        access_log: TextIO | logging.Logger | None = sys.stderr,
        log_format: str = "common",
        forwarded_allow_ips: str | Iterable[str] = (),
        forwarded_header: str = "x-forwarded-for",
        sock: socket.socket | None = None,
        tls_cert: str | os.PathLike[str] | None = None,
        tls_key: str | os.PathLike[str] | None = None,
        tls: ssl.SSLContext | None = None,
        protocol: str = "HTTP/1.1",
    ) -> None:
        """`access_log`: a stream for the log's lines, a `logging.Logger` to
        hand them to as records, or None (off); `log_format`: "common",
        "combined" or "json" (accesslog.py).  `forwarded_allow_ips`: the
        proxies (addresses, networks, "*") whose `forwarded_header`
        ("x-forwarded-for" or "forwarded"; the other is ignored) names the
        client that the log shows (proxy.py).

        `sock`: a bound socket to listen on instead of host and port.
        A host "unix:PATH" listens on a Unix socket there instead (see
        `unix_socket`), removed again when the server closes.

        `tls_cert` (a PEM chain, leaf first) and `tls_key` (its key; None:
        the key is in `tls_cert`) turn HTTPS on with the context of tls.py;
        `tls` is a context of the caller's own instead.

        `protocol` "HTTP/1.0" closes every connection after its first
        answer, as http.server does by default; the status lines still say
        HTTP/1.1, the version the server conforms to (RFC 9110 §2.5)."""
        if protocol not in PROTOCOLS:
            raise ValueError(f"protocol must be one of {', '.join(PROTOCOLS)}, not {protocol!r}")
        self.keep_alive = protocol == "HTTP/1.1"
        self.app = app
        # A connection waits for an answer made off the loop (a large
        # listing) without holding the loop (protocol.py, `Later`).
        app.off_loop = True
        self.sock = sock
        if tls_cert is None and tls_key is not None:
            raise ValueError("tls_key needs tls_cert")
        if tls is None and tls_cert is not None:
            tls = server_context(tls_cert, tls_key)
        self.tls = tls
        self.host = host
        self.port = port
        self.unix = unix_path(host)
        self._remove: Callable[[], None] | None = None  # the socket file we made
        self.limits = limits or Limits()
        self.access_log = None if access_log is None else AccessLog(access_log, log_format)
        trust = Trust(forwarded_allow_ips, forwarded_header)
        self.trust = trust if trust else None
        # The request headers a connection keeps: the log's too, and the
        # forwarding headers from a trusted proxy alone.
        self.wanted = WANTED | (self.access_log.wants() if self.access_log else frozenset())
        self.wanted_proxied = self.wanted | (
            frozenset({trust.header}) if self.access_log else frozenset()
        )
        # Answers ready by request bytes (ready.py); a trusted proxy's
        # requests keep more of their headers, so they have a table apart.
        # Memory bodies kept by ready answers are the body store's own while
        # it keeps them, and copies beyond it once it lets go: a kept answer
        # is one of the newest offered, the store's the most recently asked.
        # The ready answers may keep the worker's whole share of --cache-mb,
        # and the store half of it (App.lend_to_replays), so that a worker's
        # bodies stay within its share and half as much again.  An answer
        # beyond the bound goes out as its open file, from the page cache
        # that the workers share, at three system calls (the file's check,
        # the head, sendfile) where a memory answer takes one.  Measured on
        # the site benchmark's mix (10,000 files, 105 MB, one worker): with
        # the ready answers bound by an eighth of the share the worker
        # answered some 20 % fewer requests than with half, and with the
        # whole share some 20 % more; four workers over the same site held
        # 27 MB less with an eighth (bench/site_memory.py).  With several
        # workers (App.shares_files) a file's bytes above READY_COPY_MAX go
        # out from the page cache while files may be kept open, and memory
        # keeps the small ones and what is in no file (a gzip made here): on
        # the same mix, four workers answered 90,067 requests a second
        # against 84,670 with their memory answers, 78,845 against 60,944
        # with gzip, br, and held 191 MB instead of 278 (medians of three
        # interleaved rounds, 2026-12-19, before small bodies stayed in
        # memory, which put them at 195 MB).
        ready_bytes = min(READY_BYTES_MAX, app.lend_to_replays())
        # The files kept open go to the table that is used: the proxied one
        # only serves a trusted proxy's connections.
        files = _ready_files(self.limits.max_connections, 2 if self.trust else 1)
        self.ready, self.ready_proxied = (
            ReadyAnswers(
                app.current,
                app.resolver.reopen,
                ready_bytes,
                max_files=kept,
                checked=lambda: app.checked,
                fresh=app.fresh,
                renewal=app.replay_renewal,
                files_first=app.shares_files,
            )
            for kept in (files, files if self.trust else 0)
        )
        logged = self.access_log.wants() if self.access_log else frozenset()
        lim = self.limits
        sizes = (lim.max_url, lim.max_headers, lim.max_header_bytes)
        self.scanner = app_scanner(app.not_plain, *sizes, logged)
        self.scanner_proxied = app_scanner(
            app.not_plain, *sizes, logged | (FORWARDED if self.access_log else frozenset())
        )
        self.connections: set[Connection] = set()
        # Stopping gently: a connection accepted just before the listener
        # closed is still answered (once, with "Connection: close").
        self.graceful = False
        # The connections that may be reclaimed, longest idle first; when
        # none is idle, the ones making the least progress, longest
        # stalled first (marked by the sweeper, `judge`).
        self.idle: dict[Connection, None] = {}
        self.stalled: dict[Connection, None] = {}
        self.closing = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: Acceptor | None = None
        self._refused_said = -1.0
        self._closed: asyncio.Event | None = None
        self._sweeper: asyncio.TimerHandle | None = None
        self._until = 0.0  # when a gentle stop cuts what is left
        limits = self.limits
        self._tick = min(
            1.0,
            limits.header_timeout / 4,
            limits.idle_timeout / 4,
            limits.send_timeout / 4,
            limits.linger_timeout / 4,
            limits.slow_head / 4,
            limits.rate_window / 4,
        )

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        """The loop the server runs on, once started."""
        if self._loop is None:
            raise RuntimeError("the server has not been started")
        return self._loop

    @property
    def url(self) -> str:
        """Where to reach the server; the loopback address for a host that
        means every address (a browser cannot go to 0.0.0.0 everywhere),
        and "unix:PATH" for a Unix socket."""
        if self.unix is not None:
            return UNIX + self.unix
        host = _LOOPBACK.get(self.host, self.host)
        host = host if ":" not in host else f"[{host}]"
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}/"

    def urls(self) -> list[tuple[str, str]]:
        """Where the started server listens, as (what, URL): each address
        bound ("bound"), and for a wildcard where this machine ("local")
        and the network ("network") reach it (addresses.py)."""
        if self.unix is not None:
            return [("bound", self.url)]
        if self._server is None:
            raise RuntimeError("the server has not been started")
        return listening_urls(self._server.sockets, "https" if self.tls else "http")

    async def start(self) -> None:
        """Binds and starts accepting; `port` is then the bound port."""
        loop = self._loop = asyncio.get_running_loop()
        if self.access_log is not None:
            self.access_log.loop = loop
        self._closed = asyncio.Event()
        if self.sock is None and self.host == "":
            sock, addr = tcp_socket(self.host, self.port)
            try:
                sock.bind(addr)
            except BaseException:
                sock.close()
                raise
            self.sock = sock
        elif self.sock is None and self.unix is not None:
            self.sock, self._remove = unix_socket(self.unix)
        if self.sock is not None:
            self.sock.listen(1024)  # again, for a socket that listens already
            socks = [self.sock]
        else:
            socks = listening(self.host, self.port, backlog=1024)
        self._server = Acceptor(
            loop,
            socks,
            lambda: Connection(self),
            tls=self.tls,
            handshake_timeout=self.limits.handshake_timeout if self.tls else None,
            refused=self._accept_refused,
            admit=self.admit,
        )
        self._server.start()
        if self.unix is None:
            self.port = self._server.sockets[0].getsockname()[1]
        self._sweeper = loop.call_later(self._tick, self._sweep)

    def _accept_refused(self, exc: OSError) -> None:
        """Accepting failed for want of descriptors or memory: the
        connection waits in the queue; an idle one makes room for it, and
        the error is said once a second at most."""
        self.reclaim()
        now = time.monotonic()
        if now - self._refused_said >= 1.0:
            self._refused_said = now
            self.loop.call_exception_handler(
                {"message": f"quorva: cannot accept a connection: {exc.strerror}", "exception": exc}
            )

    async def serve_forever(self) -> None:
        """Starts if needed and serves until `close` is called."""
        if self._server is None:
            await self.start()
        assert self._closed is not None
        await self._closed.wait()

    def close(self, grace: float = 0.0) -> None:
        """Stops accepting and closes every connection (loop thread only).

        With `grace`, answers under way may go on for that many seconds
        and each connection closes after its answer; a later call with no
        grace cuts them at once.
        """
        if self.closing:
            if grace <= 0.0 and self._until > time.monotonic():
                self._until = 0.0
                self.graceful = False
                if self._server is not None:
                    self._server.drop_handshakes()
                for conn in list(self.connections):
                    conn.shutdown()
            else:
                # A shorter bound than the one running (SIGTERM while a
                # reload lets downloads finish) wins.
                self._until = min(self._until, time.monotonic() + grace)
            return
        self.closing = True
        self.graceful = grace > 0.0
        if self._server is not None:
            self._server.close()
            if grace <= 0.0:
                self._server.drop_handshakes()
        for conn in list(self.connections):
            if grace > 0.0:
                conn.close_after_answer()
            else:
                conn.shutdown()
        # Without grace, a second for the closing handshakes.
        self._until = time.monotonic() + (grace if grace > 0.0 else 1.0)
        self.loop.create_task(self._finish())

    async def _finish(self) -> None:
        while (self.connections or self.handshakes or self.connecting) and (
            time.monotonic() < self._until
        ):
            await asyncio.sleep(0.02)
        if self._server is not None:
            self._server.drop_handshakes()
        for conn in list(self.connections):
            conn.shutdown()
            if conn.transport is not None:
                conn.transport.abort()
        await asyncio.sleep(0)
        if self._sweeper is not None:
            self._sweeper.cancel()
        self.ready.clear()
        self.ready_proxied.clear()
        if self.access_log is not None:
            self.access_log.flush()
        if self._remove is not None:
            self._remove()
        assert self._closed is not None
        self._closed.set()

    def reload(self) -> None:
        """What SIGHUP means to a server that keeps running (loop thread
        only): what was learnt of the files is forgotten, so the next
        request reads them again, and the access log's files are opened
        again (after a rotation).  Listening and connections go on."""
        self.app.forget()
        self.ready.clear()
        self.ready_proxied.clear()
        if self.access_log is not None:
            self.access_log.reopen()

    @property
    def handshakes(self) -> int:
        """TLS connections accepted whose handshake is under way."""
        return len(self._server.handshakes) if self._server is not None else 0

    @property
    def connecting(self) -> int:
        """Plain connections accepted whose transport is not made yet."""
        return len(self._server.connecting) if self._server is not None else 0

    def full(self) -> bool:
        return len(self.connections) + self.handshakes >= self.limits.max_connections

    def admit(self) -> bool:
        """Whether a new connection may be taken on, making room if need be."""
        return not self.full() or self.reclaim()

    def handshake_done(self, conn: Connection) -> None:
        """`conn`'s TLS handshake is over: its slot is a connection's now."""
        if self._server is not None:
            self._server.handshake_done(conn)

    def reclaim(self) -> bool:
        """Makes room for a new connection by closing the one idle longest,
        or else the TLS handshake that began first, or else the one
        stalled longest (a head still arriving after `slow_head`, a reader
        below `min_send_rate`); False when every connection is doing real
        work.  An idle client loses nothing it was owed, and one that never
        sends a byte (or never ends its handshake) holds its slot only
        until the next client comes, so silent connections cannot lock
        others out; nor can ones that send or read a byte at a time, once
        they have been judged."""
        for conn in self.idle:
            conn.reclaim()
            return True
        if self._server is not None and self._server.drop_oldest():
            return True
        for conn in self.stalled:
            conn.reclaim()
            return True
        return False

    def judge(self, now: float) -> None:
        """Marks the connections making the least progress as `stalled`
        (the sweeper, each tick; tests with their own `now`)."""
        for conn in self.connections:
            conn.judge(now)

    def _sweep(self) -> None:
        now = time.monotonic()
        for conn in list(self.connections):
            if conn.phase == Phase.SEND:
                conn.note_progress(now)
            conn.judge(now)
            if conn.deadline <= now:
                conn.expire()
        self._sweeper = self.loop.call_later(self._tick, self._sweep)


def serve(
    root: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | App = ".",
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    limits: Limits | None = None,
    access_log: TextIO | logging.Logger | None = sys.stderr,
    log_format: str = "common",
    forwarded_allow_ips: str | Iterable[str] = (),
    forwarded_header: str = "x-forwarded-for",
    announce: TextIO | None = sys.stdout,
    workers: int | str = 1,
    loop: str = "auto",
    graceful_timeout: float = 10.0,
    reload_timeout: float = 300.0,
    tls_cert: str | os.PathLike[str] | None = None,
    tls_key: str | os.PathLike[str] | None = None,
    tls: ssl.SSLContext | None = None,
    protocol: str = "HTTP/1.1",
    **options: Unpack[Options],
) -> None:
    """Serves `root` (a folder, or an `App`) until SIGINT or SIGTERM.

    `options` are App's (options.py), for a folder.
    Prints a start line with the URL to `announce` and one access-log line
    per request to `access_log` (None: off), in `log_format`; see `Server`
    for these, `forwarded_allow_ips` and `forwarded_header`.
    `workers`: processes serving the port (a number, or "auto": one per
    CPU this process may use); each has its own caches.  `loop`: "asyncio",
    "uvloop", or "auto" (uvloop where installed, asyncio under TLS).  `graceful_timeout`:
    seconds that answers under way get after SIGTERM.  SIGHUP reloads:
    one process forgets what it learnt of the files and reopens its log,
    and keeps serving; several are replaced one at a time, each old worker
    finishing what it sends for up to `reload_timeout` seconds.  `tls_cert` and
    `tls_key` (or `tls`) serve HTTPS, and `protocol` "HTTP/1.0" keeps no
    connection alive, as for `Server`.  SIGINT (Ctrl-C) ends with a line
    saying so to `announce`, as http.server's does.
    """
    from quorva.workers import Supervisor, count_workers, listening_sockets

    count = count_workers(workers)
    if count > 1 and threading.current_thread() is not threading.main_thread():
        # The supervisor waits for its workers' signals, which only the
        # main thread receives.
        raise RuntimeError("several workers are served from the main thread only")
    if tls is None and tls_cert is not None:
        tls = server_context(tls_cert, tls_key)
    factory = loop_factory(loop, tls=tls is not None)
    app = root if isinstance(root, App) else App(root, **options)
    limits = limits or Limits()
    _raise_fd_limit(limits.max_connections)
    limits = _fit_fd_limit(limits)
    common = _ServerOptions(
        limits=limits,
        access_log=access_log,
        log_format=log_format,
        forwarded_allow_ips=forwarded_allow_ips,
        forwarded_header=forwarded_header,
        protocol=protocol,
    )
    try:
        if count == 1:
            server = Server(app, host, port, tls=tls, **common)

            def started() -> None:
                _announce(announce, app, server.urls(), 1)

            if _run(server, factory, (graceful_timeout, reload_timeout), started, None):
                _interrupted(announce)
            return
        probe = Server(app, host, port, tls=tls, **common)  # the options' errors, here
        remove: Callable[[], None] | None = None
        if probe.unix is not None:
            # One socket that every worker accepts on: a Unix socket has
            # no SO_REUSEPORT spreading.  The parent made it, and removes it.
            sock, remove = unix_socket(probe.unix)
            sock.listen(1024)
            socks = [sock] * count
        else:
            socks = listening_sockets(host, port, count)
        if probe.unix is None:
            urls = listening_urls(socks, "https" if tls else "http")
        else:
            urls = [("bound", probe.url)]

        def work(sock: socket.socket, chan: socket.socket) -> None:
            app.share_memory(count)
            server = Server(app, host, port, sock=sock, tls=tls, **common)
            grace = (graceful_timeout, reload_timeout)
            _run(server, factory, grace, lambda: chan.send(b"r"), chan)

        supervisor = Supervisor(socks, work, graceful_timeout, sys.stderr, reload_timeout)
        try:
            supervisor.run(lambda: _announce(announce, app, urls, count))
        finally:
            if remove is not None:
                remove()
        if supervisor.interrupted:
            _interrupted(announce)
    finally:
        if not isinstance(root, App):
            app.close()


class _ServerOptions(TypedDict):
    limits: Limits | None
    access_log: TextIO | logging.Logger | None
    log_format: str
    forwarded_allow_ips: str | Iterable[str]
    forwarded_header: str
    protocol: str


# Hosts that mean every address, and where a client on this machine finds them.
_LOOPBACK: Final = {"": "127.0.0.1", "0.0.0.0": "127.0.0.1", "::": "::1"}


def tcp_socket(host: str, port: int) -> tuple[socket.socket, tuple[object, ...]]:
    """An unbound TCP socket for `host`, with SO_REUSEADDR, and the address
    to bind it to.

    The host "" is every address of both families on one port: one IPv6
    socket that also accepts IPv4 (IPV6_V6ONLY off, whatever the system's
    default; IPv4 peers then show as ::ffff:a.b.c.d), or IPv4 alone where
    the system has no IPv6.  One socket, so that port 0 gives one port, and
    worker slots still take one socket each.
    """
    if host == "" and socket.has_ipv6:
        try:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            pass
        else:
            try:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            except BaseException:
                sock.close()
                raise
            return sock, ("::", port)
    family, kind, proto, _, addr = socket.getaddrinfo(
        host or "0.0.0.0", port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )[0]
    sock = socket.socket(family, kind, proto)
    try:
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    except BaseException:
        sock.close()
        raise
    return sock, addr


def unix_path(host: str) -> str | None:
    """The path of a host that names a Unix socket ("unix:PATH"), else None."""
    return host[len(UNIX) :] if host.startswith(UNIX) else None


def unix_socket(path: str) -> tuple[socket.socket, Callable[[], None]]:
    """A Unix stream socket bound at `path`, mode `UNIX_MODE`, and what
    removes its file again.

    A socket file left by a server that is gone (nothing accepts on it) is
    replaced; one a server still listens on, or a path that is no socket,
    is refused with EADDRINUSE.  The remover, called once the socket is
    closed, removes the file only while it is still the one bound here,
    never a later server's.
    """
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        pass
    else:
        if not stat.S_ISSOCK(mode):
            raise OSError(errno.EADDRINUSE, "the path exists and is not a socket", path)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(path)
            except ConnectionRefusedError:
                os.unlink(path)  # left behind: no one listens
            else:
                raise OSError(errno.EADDRINUSE, "a server listens there", path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Bound under a umask that lets no one else in, then opened to the
    # group: no moment where the file is wider than UNIX_MODE.
    umask = os.umask(0o177)
    try:
        sock.bind(path)
    except BaseException:
        sock.close()
        raise
    finally:
        os.umask(umask)
    try:
        os.chmod(path, UNIX_MODE)
        st = os.stat(path)
    except BaseException:
        sock.close()
        raise
    ident = (st.st_dev, st.st_ino)

    def remove() -> None:
        # Called once this socket is closed.  An inode number is soon used
        # again, so a file of the same one that something accepts on is
        # another server's, made after this one's was removed by hand.
        try:
            now = os.lstat(path)
            if (now.st_dev, now.st_ino) != ident or not stat.S_ISSOCK(now.st_mode):
                return
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                probe.connect(path)
        except ConnectionRefusedError:
            try:
                os.unlink(path)
            except OSError:
                pass
        except OSError:
            pass

    return sock, remove


def loop_factory(name: str = "auto", tls: bool = False) -> Callable[[], asyncio.AbstractEventLoop]:
    """Makes the loops `name` says: "asyncio", "uvloop", or "auto" (uvloop
    where it is installed, which answers small requests some 13 % faster;
    asyncio for a server with `tls`).

    uvloop's TLS layer keeps memory that TLS handshakes left unfinished
    held, for good: 5,000 silent connections a round took a server from
    32 MB to 717 MB over four rounds, where asyncio's stays flat.  So
    "auto" serves HTTPS on asyncio; "uvloop" is still obeyed."""
    if name not in LOOPS:
        raise ValueError(f"loop must be one of {', '.join(LOOPS)}, not {name!r}")
    if name == "uvloop" or (name == "auto" and not tls):
        try:
            import uvloop
        except ImportError:
            if name == "uvloop":
                raise
        else:
            return uvloop.new_event_loop
    return asyncio.new_event_loop


_WHERE: Final = {"bound": "also on", "local": "on this machine:", "network": "on the network:"}


def _announce(stream: TextIO | None, app: App, urls: list[tuple[str, str]], count: int) -> None:
    """The start line, with the first address bound, then one line for each
    other URL that reaches the server (`Server.urls`)."""
    if stream is not None:
        workers = "" if count == 1 else f", {count} workers"
        lines = [f"Serving {app.root} on {urls[0][1]} (Ctrl-C to stop{workers})\n"]
        lines += [f"  {_WHERE[what]} {url}\n" for what, url in urls[1:]]
        stream.write("".join(lines))
        stream.flush()


def _interrupted(stream: TextIO | None) -> None:
    if stream is not None:
        try:
            # On a terminal, off the line where it echoed ^C.
            first = "\n" if stream.isatty() else ""
            stream.write(f"{first}Keyboard interrupt received, exiting.\n")
            stream.flush()
        except (OSError, ValueError):
            pass


def _waiting(what: str, grace: float, connections: int) -> str:
    """The line a process says as it stops or retires, with what it waits for."""
    s = "" if connections == 1 else "s"
    return f"{what} (pid {os.getpid()}): waiting up to {grace:g} s for {connections} connection{s}"


def _say(text: str) -> None:
    try:
        sys.stderr.write(f"quorva: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _log_error(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
    """The loop's error handler under `serve`: one line on stderr per fault,
    never a traceback, so that no request can flood the log."""
    text = str(context.get("message") or "error")
    exc = context.get("exception")
    if exc is not None:
        text += f": {type(exc).__name__}: {exc}"
    _say(" ".join(text.splitlines()))


def _run(
    server: Server,
    factory: Callable[[], asyncio.AbstractEventLoop],
    grace: tuple[float, float],
    started: Callable[[], object],
    parent: socket.socket | None,
) -> bool:
    """Runs `server` on a new loop until it is closed: SIGTERM closes it
    gently (the first of `grace`, in seconds), SIGINT at once, and SIGHUP
    reloads it in place (`Server.reload`); True where SIGINT closed it.  `parent` is a worker's line to
    its supervisor: its end closes the server gently, and a byte "q" on it
    retires the worker, which stops accepting and finishes what it sends
    for up to the second of `grace`."""
    stop_grace, retire_grace = grace

    def parent_said() -> None:
        assert parent is not None
        loop = asyncio.get_running_loop()
        try:
            data = parent.recv(64)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(parent)
            server.close(stop_grace)
        elif b"q" in data and not server.closing:
            _say(_waiting("retiring", retire_grace, len(server.connections)))
            server.close(retire_grace)

    def stop_gently() -> None:
        if not server.closing:
            _say(_waiting("stopping", stop_grace, len(server.connections)))
        server.close(stop_grace)

    interrupted = False

    def interrupt() -> None:
        nonlocal interrupted
        interrupted = True
        server.close()

    def reload() -> None:
        if not server.closing:
            _say(f"reloading (pid {os.getpid()}): files are read again, the log reopened")
            server.reload()

    async def main() -> None:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(_log_error)
        await server.start()
        if threading.current_thread() is threading.main_thread():
            loop.add_signal_handler(signal.SIGTERM, stop_gently)
            loop.add_signal_handler(signal.SIGINT, interrupt)
            loop.add_signal_handler(signal.SIGHUP, reload)
        if parent is not None:
            parent.setblocking(False)
            loop.add_reader(parent, parent_said)
        started()
        await server.serve_forever()

    run(main(), factory)
    return interrupted


def _ready_files(connections: int, tables: int) -> int:
    """Files each of `tables` ready tables may keep open: what the
    descriptor limit leaves beside `connections` (three each, as below)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return READY_FILES_MAX
    return max(0, min(READY_FILES_MAX, (soft - 3 * connections - 64) // tables))


def _fit_fd_limit(limits: Limits) -> Limits:
    """The limits with a cap of connections that the descriptor limit can
    hold, said once on stderr where it is lower than asked: past a cap
    that does not fit, accepting fails for want of descriptors and every
    file lookup with it, while a cap that fits refuses the excess with 503
    and keeps the files open.  Beside three descriptors a connection (as
    below), 64 for the interpreter, the listeners and the log, and for
    each of the two ready tables an eighth of the limit, up to its
    maximum: a working set of files that fits, and the cap the rest."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return limits
    files = min(READY_FILES_MAX, soft // 8)
    fits = max(1, (soft - 64 - 2 * files) // 3)
    if fits >= limits.max_connections:
        return limits
    _say(
        f"{soft} descriptors (RLIMIT_NOFILE) hold {fits} connections, "
        f"not {limits.max_connections}: serving at most {fits}"
    )
    return dataclasses.replace(limits, max_connections=fits)


def _raise_fd_limit(connections: int) -> None:
    """A connection sending a file holds three descriptors (the socket, the
    file and a duplicate of the socket); make room for that many, and for
    the files that ready answers keep open (two tables)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 3 * connections + 64 + 2 * READY_FILES_MAX
    if soft != resource.RLIM_INFINITY and soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        except (ValueError, OSError):
            pass
