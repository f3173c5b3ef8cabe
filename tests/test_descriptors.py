"""A descriptor census: every shape of request, over HTTP and HTTPS, leaves
the server with the descriptors it had before.

A leak of one descriptor a request is invisible until a busy server runs
out of them, and then every lookup fails at once.  The census counts
/proc/self/fd around rounds of a table of requests against a server in
this process, each round after the server forgets what it learnt (as on
SIGHUP), so that each round looks every path up, describes every file and
keeps no ready answer's file open at the end.
"""

from __future__ import annotations

import asyncio
import errno
import gzip
import http.client
import os
import socket
import ssl
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
import trustme
from server_util import wait_until

import quorva.files
import quorva.resolve
from quorva.app import App
from quorva.server import Server

BIG = 16 * 1024 * 1024  # far past what the sockets buffer: abandoned mid-way
ROUNDS = 3
OLD, NEW = 1_000_000_000, 1_000_000_100  # fixed mtimes: siblings after their file


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("census")
    deep = root / "deep" / "er"
    deep.mkdir(parents=True)
    (deep / "file.txt").write_bytes(b"two folders down\n")
    (deep / "big.bin").write_bytes(os.urandom(1 << 20) * (BIG >> 20))
    text = b"a text with siblings, " * 200
    (root / "sib.txt").write_bytes(text)
    (root / "sib.txt.gz").write_bytes(gzip.compress(text, mtime=0))
    (root / "sib.txt.br").write_bytes(b"br" + text[:100])  # never decoded here
    (root / "sib.txt.zst").write_bytes(b"zst" + text[:100])
    os.utime(root / "sib.txt", (OLD, OLD))
    for suffix in (".gz", ".br", ".zst"):
        os.utime(root / ("sib.txt" + suffix), (NEW, NEW))
    (root / "locked.txt").write_bytes(b"x")
    (root / "locked.txt").chmod(0)  # 403, even for root
    return root


@dataclass
class Running:
    plain: Server
    tls: Server
    client: ssl.SSLContext
    loop: asyncio.AbstractEventLoop

    def reload(self) -> None:
        """Forgets what was learnt (SIGHUP): the ready answers' files too."""
        done = threading.Event()

        def both() -> None:
            self.plain.reload()
            self.tls.reload()
            done.set()

        self.loop.call_soon_threadsafe(both)
        assert done.wait(10)

    def settle(self) -> None:
        """Waits until the server has closed every connection, a client's
        that walked away included, and the loop has finished that turn."""
        assert wait_until(lambda: not self.plain.connections and not self.tls.connections, 10)
        for _ in range(2):
            turned = threading.Event()
            self.loop.call_soon_threadsafe(turned.set)
            assert turned.wait(10)


@pytest.fixture(params=["openat2", "walk"])
def running(
    request: pytest.FixtureRequest,
    site: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> Iterator[Running]:
    if request.param == "walk":
        monkeypatch.setattr(quorva.resolve, "_open_beneath", None)
    elif quorva.resolve._open_beneath is None:
        pytest.skip("built without openat2")
    ca = trustme.CA()
    leaf = ca.issue_cert("localhost", "127.0.0.1")
    chain, key = tmp_path / "chain.pem", tmp_path / "key.pem"
    chain.write_bytes(b"".join(pem.bytes() for pem in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    client = ssl.create_default_context()
    ca.configure_trust(client)
    app = App(site)
    plain = Server(app, "127.0.0.1", 0, access_log=None)
    tls = Server(app, "127.0.0.1", 0, access_log=None, tls_cert=chain, tls_key=key)
    loop = asyncio.new_event_loop()
    started = threading.Event()

    def run() -> None:
        async def main() -> None:
            await plain.start()
            await tls.start()
            started.set()
            await asyncio.gather(plain.serve_forever(), tls.serve_forever())

        loop.run_until_complete(main())

    thread = threading.Thread(target=run, name="census")
    thread.start()
    try:
        assert started.wait(10)
        yield Running(plain, tls, client, loop)
    finally:
        loop.call_soon_threadsafe(plain.close)
        loop.call_soon_threadsafe(tls.close)
        thread.join(10)
        loop.close()
        app.close()


def _get(run: Running, tls: bool, path: str, **headers: str) -> tuple[int, bytes]:
    if tls:
        conn: http.client.HTTPConnection = http.client.HTTPSConnection(
            "localhost", run.tls.port, context=run.client, timeout=10
        )
    else:
        conn = http.client.HTTPConnection("127.0.0.1", run.plain.port, timeout=10)
    try:
        conn.request("GET", path, headers={k.replace("_", "-"): v for k, v in headers.items()})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def _abandon(run: Running, tls: bool) -> tuple[int, bytes]:
    """A download the client walks away from after its first bytes."""
    raw = socket.socket()
    # A small receive buffer, set before connecting, holds the window down
    # (the kernel would grow it to tens of MiB on loopback, and take the
    # whole file): the download is under way when the client leaves.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", (run.tls if tls else run.plain).port))
    sock = run.client.wrap_socket(raw, server_hostname="localhost") if tls else raw
    try:
        sock.sendall(b"GET /deep/er/big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        first = sock.recv(1 << 16)
        assert first.startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        # Unread data makes the close a reset: the server's next send fails.
        sock.close()
    return 200, b""


# (what, request) -> the status it must get
SHAPES: list[tuple[str, Callable[[Running, bool], tuple[int, bytes]], int]] = [
    ("deep path", lambda r, t: _get(r, t, "/deep/er/file.txt"), 200),
    ("deep folder, missing", lambda r, t: _get(r, t, "/deep/no/where.txt"), 404),
    ("siblings, br", lambda r, t: _get(r, t, "/sib.txt", Accept_Encoding="br"), 200),
    ("siblings, gzip", lambda r, t: _get(r, t, "/sib.txt", Accept_Encoding="gzip"), 200),
    ("siblings, identity", lambda r, t: _get(r, t, "/sib.txt"), 200),
    ("a range", lambda r, t: _get(r, t, "/deep/er/big.bin", Range="bytes=100-199"), 206),
    ("ranges", lambda r, t: _get(r, t, "/deep/er/big.bin", Range="bytes=0-9,500-599"), 206),
    ("a range of siblings", lambda r, t: _get(r, t, "/sib.txt", Range="bytes=5-9"), 206),
    ("forbidden", lambda r, t: _get(r, t, "/locked.txt"), 403),
    ("abandoned download", _abandon, 200),
]


@pytest.mark.parametrize(("name", "ask", "want"), SHAPES, ids=[s[0] for s in SHAPES])
def test_each_shape_leaves_the_descriptors_as_they_were(
    running: Running, name: str, ask: Callable[[Running, bool], tuple[int, bytes]], want: int
) -> None:
    # Once over HTTP and HTTPS first: what is made once (the loop's own,
    # the TLS context's) is there before the count.  Then ROUNDS rounds,
    # the server made to forget after each.
    for tls in (False, True):
        assert ask(running, tls)[0] == want
    running.reload()
    running.settle()
    before = open_fds()
    for _ in range(ROUNDS):
        for tls in (False, True):
            assert ask(running, tls)[0] == want
        running.reload()
    running.settle()
    assert open_fds() == before


def test_a_description_that_fails_closes_its_siblings(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The siblings are opened before the file's own body is read: a read
    # that fails (EIO) must not leave them open.
    app = App(site)
    try:

        def failing(fd: int, size: int, start: int = 0) -> bytes:
            raise OSError(errno.EIO, os.strerror(errno.EIO))

        monkeypatch.setattr(quorva.files, "read_fd", failing)
        before = open_fds()
        for _ in range(ROUNDS):
            with pytest.raises(OSError):
                app.respond(b"GET", b"/sib.txt", {})
        assert open_fds() == before
    finally:
        app.close()
