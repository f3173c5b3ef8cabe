"""HTTPS: the context of tls.py, and the real server behind a certificate
that the test's own authority issues (trustme), verified by the clients."""

from __future__ import annotations

import asyncio
import fcntl
import http.client
import json
import os
import pathlib
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import termios
import threading
import warnings
from collections.abc import Callable, Coroutine, Iterator
from dataclasses import dataclass
from typing import Any, cast

import pytest
import trustme
from cryptography.hazmat.primitives import serialization
from server_util import ServerProcess, running_server

from quorva.app import App
from quorva.compat import run
from quorva.filesender import COPY_STEP, FileSender, Sent
from quorva.server import Limits, Server, loop_factory
from quorva.tls import PASSWORD_ENV, PEEK, READ_AHEAD, First, first_bytes, server_context

PASSWORD = "correct horse"
BIG = os.urandom(3 * 1024 * 1024)  # far above the size answered from memory


@dataclass
class Certs:
    ca: trustme.CA
    chain: pathlib.Path  # the leaf, then the intermediates
    key: pathlib.Path
    locked: pathlib.Path  # the key, encrypted with PASSWORD

    def client(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context()
        self.ca.configure_trust(ctx)
        return ctx

    @property
    def server(self) -> ssl.SSLContext:
        return server_context(self.chain, self.key)


@pytest.fixture(scope="module")
def certs(tmp_path_factory: pytest.TempPathFactory) -> Certs:
    d = tmp_path_factory.mktemp("certs")
    ca = trustme.CA()
    leaf = ca.issue_cert("localhost", "127.0.0.1", "::1")
    chain, key, locked = d / "chain.pem", d / "key.pem", d / "locked.pem"
    chain.write_bytes(b"".join(pem.bytes() for pem in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    private = serialization.load_pem_private_key(leaf.private_key_pem.bytes(), None)
    locked.write_bytes(
        private.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(PASSWORD.encode()),
        )
    )
    ca.cert_pem.write_to_path(str(d / "ca.pem"))
    return Certs(ca, chain, key, locked)


@pytest.mark.parametrize(
    ("key", "password", "error"),
    [
        ("key", None, None),
        ("key", "unused", None),
        ("locked", PASSWORD, None),
        ("locked", None, PASSWORD_ENV),  # refused, not a prompt on the terminal
        ("locked", "wrong", "PEM"),
    ],
)
def test_context(
    certs: Certs,
    monkeypatch: pytest.MonkeyPatch,
    key: str,
    password: str | None,
    error: str | None,
) -> None:
    if password is None:
        monkeypatch.delenv(PASSWORD_ENV, raising=False)
    else:
        monkeypatch.setenv(PASSWORD_ENV, password)
    path = certs.key if key == "key" else certs.locked
    if error is not None:
        with pytest.raises(ssl.SSLError, match=error):
            server_context(certs.chain, path)
        return
    ctx = server_context(certs.chain, path)
    assert ctx.minimum_version >= ssl.TLSVersion.TLSv1_2
    assert ctx.verify_mode == ssl.CERT_NONE  # clients need no certificate


# Each loop has a TLS layer of its own.
@pytest.fixture(scope="module", params=["asyncio", "uvloop"])
def server(
    request: pytest.FixtureRequest, certs: Certs, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[ServerProcess]:
    root = tmp_path_factory.mktemp("root")
    (root / "hello.txt").write_bytes(b"hello, tls\n")
    (root / "big.bin").write_bytes(BIG)
    with running_server(
        root,
        "--tls-cert",
        str(certs.chain),
        "--tls-key",
        str(certs.locked),
        "--loop",
        request.param,
        env={PASSWORD_ENV: PASSWORD},
    ) as srv:
        yield srv
        assert srv.stop() == 0
        assert "Traceback" not in srv.log(), srv.log()


def _https(server: ServerProcess, certs: Certs) -> http.client.HTTPSConnection:
    return http.client.HTTPSConnection("localhost", server.port, context=certs.client(), timeout=10)


@pytest.mark.parametrize(
    ("path", "headers", "status", "body"),
    [
        ("/hello.txt", {}, 200, b"hello, tls\n"),
        ("/big.bin", {}, 200, BIG),  # copied through the transport, not sendfile
        ("/big.bin", {"Range": "bytes=1000-"}, 206, BIG[1000:]),
        ("/missing", {}, 404, None),
    ],
)
def test_https(
    server: ServerProcess,
    certs: Certs,
    path: str,
    headers: dict[str, str],
    status: int,
    body: bytes | None,
) -> None:
    conn = _https(server, certs)
    try:
        # Twice on one connection: the body ends where its length says.
        for _ in range(2):
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            got = resp.read()
            assert resp.status == status
            if body is not None:
                assert got == body
        sock = conn.sock
        assert isinstance(sock, ssl.SSLSocket)
        assert sock.version() in ("TLSv1.2", "TLSv1.3")
        assert sock.selected_alpn_protocol() in (None, "http/1.1")
    finally:
        conn.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1])
def test_old_protocols_and_plain_http_are_refused(
    server: ServerProcess, certs: Certs, version: ssl.TLSVersion
) -> None:
    old = certs.client()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old.minimum_version = old.maximum_version = version
    old.set_ciphers("ALL:@SECLEVEL=0")  # the client would speak it
    conn = http.client.HTTPSConnection("localhost", server.port, context=old, timeout=10)
    # Told why, in the alert (RFC 8446 §6.2), not left to guess from a close.
    with pytest.raises(ssl.SSLError) as refused:
        conn.request("GET", "/hello.txt")
    assert refused.value.reason == "TLSV1_ALERT_PROTOCOL_VERSION", refused.value
    conn.close()
    # Plain HTTP on the TLS port: a short 400 that says so, then the close.
    plain = server.connect()
    try:
        plain.request("GET", "/hello.txt")
        resp = plain.getresponse()
        body = resp.read()
        assert (resp.status, resp.getheader("Connection")) == (400, "close")
        assert resp.getheader("Content-Type", "").startswith("text/plain")
        assert b"HTTPS" in body and len(body) == int(resp.getheader("Content-Length", "-1"))
        assert resp.getheader("Date") is not None
    finally:
        plain.close()
    # The server is still well.
    conn = _https(server, certs)
    conn.request("GET", "/hello.txt")
    assert conn.getresponse().read() == b"hello, tls\n"
    conn.close()


def test_keep_alive_after_large_bodies(server: ServerProcess, certs: Certs) -> None:
    # Each large body ends with the TLS layer's buffer drained; a flow
    # control that then stays paused would stall the next answer.
    conn = http.client.HTTPSConnection("localhost", server.port, context=certs.client(), timeout=5)
    try:
        for i in range(12):
            path = "/big.bin" if i % 3 else "/hello.txt"
            conn.request("GET", path, headers={"Range": "bytes=%d-" % i} if i % 2 else {})
            resp = conn.getresponse()
            want = (BIG if i % 3 else b"hello, tls\n")[i if i % 2 else 0 :]
            assert (resp.status, resp.read()) == (206 if i % 2 else 200, want)
    finally:
        conn.close()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_verifies(server: ServerProcess, certs: Certs) -> None:
    ca = certs.chain.parent / "ca.pem"
    out = subprocess.run(
        ["curl", "-sS", "--cacert", str(ca), f"https://localhost:{server.port}/big.bin"],
        capture_output=True,
        timeout=30,
        check=True,
    )
    assert out.stdout == BIG


def test_server_keywords(certs: Certs, tmp_path: pathlib.Path) -> None:
    # Server(tls_cert=, tls_key=) on a loop of the caller's own.
    (tmp_path / "a.txt").write_bytes(b"from python\n")
    app = App(tmp_path)
    server = Server(app, "127.0.0.1", 0, access_log=None, tls_cert=certs.chain, tls_key=certs.key)
    loop = asyncio.new_event_loop()
    ready = threading.Event()

    def run() -> None:
        async def main() -> None:
            await server.start()
            ready.set()
            await server.serve_forever()

        loop.run_until_complete(main())

    thread = threading.Thread(target=run)
    thread.start()
    try:
        assert ready.wait(10)
        assert server.url.startswith("https://127.0.0.1:")
        conn = http.client.HTTPSConnection(
            "localhost", server.port, context=certs.client(), timeout=10
        )
        conn.request("GET", "/a.txt")
        assert conn.getresponse().read() == b"from python\n"
        conn.close()
    finally:
        loop.call_soon_threadsafe(server.close)
        thread.join(10)
        loop.close()
        app.close()
    with pytest.raises(ValueError, match="tls_key needs tls_cert"):
        Server(app, tls_key=certs.key)


def test_flow_control_under_tls(certs: Certs, tmp_path: pathlib.Path) -> None:
    # Client and server on one loop, so the order of events is the same on
    # every run: each large body on a kept-alive connection must leave the
    # TLS layer's flow control ready for the next answer (its pause at
    # "high or more" once stopped this at the second body, for good).
    body = BIG[: 1 << 20]
    (tmp_path / "big.bin").write_bytes(body)

    async def main() -> None:
        app = App(tmp_path)
        server = Server(
            app, "127.0.0.1", 0, access_log=None, tls_cert=certs.chain, tls_key=certs.key
        )
        await server.start()
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", server.port, ssl=certs.client(), server_hostname="localhost"
        )
        try:
            for _ in range(4):
                writer.write(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
                assert b"\r\nContent-Length: %d\r\n" % len(body) in head
                assert await asyncio.wait_for(reader.readexactly(len(body)), 5) == body
        finally:
            writer.close()
            server.close()
            await server.serve_forever()
            app.close()

    run(main(), asyncio.new_event_loop)


def test_serve_keywords(certs: Certs, tmp_path: pathlib.Path) -> None:
    # serve() with the keywords of this issue, in a process of its own.
    (tmp_path / "a.txt").write_bytes(b"from serve\n")
    code = (
        "import sys, quorva\n"
        "quorva.serve(sys.argv[1], port=0, tls_cert=sys.argv[2], tls_key=sys.argv[3],\n"
        "             log_format='json', forwarded_allow_ips='127.0.0.1')\n"
    )
    argv = [sys.executable, "-c", code, str(tmp_path), str(certs.chain), str(certs.key)]
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            assert proc.stdout is not None
            line = proc.stdout.readline()
            port = int(line.split("https://127.0.0.1:")[1].split("/")[0])
            conn = http.client.HTTPSConnection(
                "localhost", port, context=certs.client(), timeout=10
            )
            conn.request("GET", "/a.txt", headers={"X-Forwarded-For": "203.0.113.9"})
            assert conn.getresponse().read() == b"from serve\n"
            conn.close()
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=10)
    entry = json.loads(next(x for x in err.splitlines() if "a.txt" in x))
    assert (entry["client"], entry["status"]) == ("203.0.113.9", 200)


# -- files that cannot be used: the file named, and what is wrong with it --------


@pytest.fixture(scope="module")
def bad(certs: Certs) -> dict[str, pathlib.Path]:
    d = certs.chain.parent
    other = trustme.CA().issue_cert("localhost")
    files = {"other-key": d / "other-key.pem", "garbage": d / "garbage.pem"}
    files["other-key"].write_bytes(other.private_key_pem.bytes())
    files["garbage"].write_bytes(b"not a PEM file at all\n")
    return files


@pytest.mark.parametrize(
    ("cert", "key", "password", "named", "said"),
    [
        ("chain", "other-key", None, "other-key", "does not match the certificate"),
        ("chain", "locked", "wrong", "locked", "cannot decrypt"),
        ("garbage", "key", None, "garbage", "no PEM certificate"),
        ("chain", "garbage", None, "garbage", "no PEM private key"),
        ("chain", "chain", None, "chain", "no PEM private key"),  # the chain for its key
        ("chain", "missing", None, "missing", "No such file"),
        ("missing", "key", None, "missing", "No such file"),
    ],
)
def test_files_that_cannot_be_used(
    certs: Certs,
    bad: dict[str, pathlib.Path],
    tmp_path: pathlib.Path,
    cert: str,
    key: str,
    password: str | None,
    named: str,
    said: str,
) -> None:
    ours = {"chain": certs.chain, "key": certs.key, "locked": certs.locked, **bad}
    paths = [ours.get(name, tmp_path / f"{name}.pem") for name in (cert, key)]
    env = {k: v for k, v in os.environ.items() if k != PASSWORD_ENV}
    if password is not None:
        env[PASSWORD_ENV] = password
    argv = ["--tls-cert", str(paths[0]), "--tls-key", str(paths[1]), "--port", "0"]
    out = subprocess.run(
        [sys.executable, "-m", "quorva", str(tmp_path), *argv],
        capture_output=True,
        text=True,
        timeout=30,
        env=env,
    )
    # One line at start, before listening: the file, and the fault in words.
    assert out.returncode == 2 and not out.stdout, out
    assert out.stderr.count("\n") == 1 and "Traceback" not in out.stderr, out.stderr
    assert f"{named}.pem" in out.stderr and said in out.stderr, out.stderr
    # The other file is blamed for nothing (a mismatch names both).
    for other in (p for p in paths if p.name != f"{named}.pem"):
        assert (str(other) in out.stderr) == (said == "does not match the certificate"), out.stderr
    assert "PEM lib" not in out.stderr, out.stderr


# -- what a connection's first bytes are ------------------------------------------


def _client_hello(version: ssl.TLSVersion) -> bytes:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        ctx.maximum_version = version
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    out = ssl.MemoryBIO()
    obj = ctx.wrap_bio(ssl.MemoryBIO(), out, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return out.read()


@pytest.mark.parametrize(
    ("data", "kind"),
    [
        (ssl.TLSVersion.TLSv1, First.OLD),
        (ssl.TLSVersion.TLSv1_1, First.OLD),
        (ssl.TLSVersion.TLSv1_2, First.TLS),
        (ssl.TLSVersion.TLSv1_3, First.TLS),
        (b"GET / HTTP/1.1\r\n", First.PLAIN),
        (b"OPTIONS * HTTP/1.1\r\n", First.PLAIN),
        (b"\x16\x03\x01\x02\x00", First.TLS),  # too little to tell: TLS decides
        (b"\x80\x2e\x01\x03\x01", First.TLS),  # the old two-byte header: TLS decides
        (b"\x00\x01", First.TLS),
    ],
)
def test_first_bytes(data: bytes | ssl.TLSVersion, kind: First) -> None:
    first = _client_hello(data) if isinstance(data, ssl.TLSVersion) else data
    assert first_bytes(first[:PEEK]) is kind


def test_auto_serves_tls_on_asyncio() -> None:
    pytest.importorskip("uvloop")
    assert loop_factory("auto", tls=True) is asyncio.new_event_loop
    assert loop_factory("auto") is not asyncio.new_event_loop
    assert loop_factory("uvloop", tls=True) is not asyncio.new_event_loop  # asked for


# -- what a TLS connection may cost ---------------------------------------------------


def _run_on(loop: str, main: Callable[[], Coroutine[Any, Any, None]]) -> None:
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    run(main(), loop_factory(loop))


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize(
    "sent",
    [
        b"",  # nothing at all
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  # a ClientHello's start, no more
    ],
)
def test_a_handshake_that_never_ends_times_out(
    certs: Certs, tmp_path: pathlib.Path, loop: str, sent: bytes
) -> None:
    # The header timeout is long, the handshake's own is short: the
    # connection goes with the latter.
    limits = Limits(header_timeout=60, idle_timeout=60, handshake_timeout=0.2)

    async def main() -> None:
        app = App(tmp_path)
        server = Server(app, "127.0.0.1", 0, limits=limits, access_log=None, tls=certs.server)
        await server.start()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            writer.write(sent)
            try:  # closed: with a reset where what it sent is left unread
                assert await asyncio.wait_for(reader.read(), 10) == b""
            except ConnectionResetError:
                pass
            writer.close()
            assert server.handshakes == 0 and not server.connections
        finally:
            server.close()
            await server.serve_forever()
            app.close()

    _run_on(loop, main)


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_handshakes_count_against_the_cap(certs: Certs, tmp_path: pathlib.Path, loop: str) -> None:
    (tmp_path / "a.txt").write_bytes(b"in at last\n")
    limits = Limits(max_connections=2, handshake_timeout=60)

    async def main() -> None:
        app = App(tmp_path)
        server = Server(app, "127.0.0.1", 0, limits=limits, access_log=None, tls=certs.server)
        await server.start()
        silent = []
        try:
            for _ in range(2):
                silent.append(await asyncio.open_connection("127.0.0.1", server.port))
            for _ in range(100):
                if server.handshakes == 2:
                    break
                await asyncio.sleep(0.01)
            assert (server.handshakes, len(server.connections)) == (2, 0)
            # Full of handshakes: a new client takes the oldest one's slot.
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", server.port, ssl=certs.client(), server_hostname="localhost"
            )
            writer.write(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            assert head.startswith(b"HTTP/1.1 200 ")
            assert await asyncio.wait_for(silent[0][0].read(), 10) == b""
            assert (server.handshakes, len(server.connections)) == (1, 1)
            assert not silent[1][0].at_eof()
            writer.close()
        finally:
            for _, w in silent:
                w.close()
            server.close()
            await server.serve_forever()
            app.close()

    _run_on(loop, main)


def _unsent(fd: int) -> int:
    """Bytes a socket's kernel holds that its peer has not acknowledged."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0" * 4))[0]  # type: ignore[no-any-return]


def _unread(fd: int) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]  # type: ignore[no-any-return]


# What a TLS connection whose client reads nothing may hold in the server's
# memory: the socket transport's 64 KiB and two 16 KiB chunks (filesender.py),
# with room for a record's overhead; 256 KiB chunks held four times this.
HELD_MAX = 128 * 1024


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_reader_that_does_not_read(certs: Certs, tmp_path: pathlib.Path, loop: str) -> None:
    # Far more than the kernels' buffers take (their send queue grows to
    # megabytes), so that the server does wait; sparse, so it costs no disk.
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(64 << 20)
    stop = threading.Event()
    client_fd: list[int] = []

    def client(port: int) -> None:
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.connect(("127.0.0.1", port))
        with certs.client().wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            client_fd.append(tls.fileno())
            stop.wait(30)  # and reads nothing

    async def main() -> None:
        app = App(tmp_path)
        server = Server(app, "127.0.0.1", 0, access_log=None, tls=certs.server)
        await server.start()
        thread = threading.Thread(target=client, args=(server.port,))
        thread.start()
        try:
            # Until the server can go no further: the kernel's buffers on
            # both sides are full and the connection waits, reading nothing.
            seen, still = -1, 0
            for _ in range(400):
                await asyncio.sleep(0.02)
                conn = next(iter(server.connections), None)
                sender = conn.file if conn is not None else None
                if sender is None or not client_fd:
                    continue
                still = still + 1 if sender.offset == seen else 0
                seen = sender.offset
                if still >= 10 and conn is not None and conn.blocked:
                    break
            assert conn is not None and sender is not None and still >= 10
            assert conn.transport is not None
            sockfd = conn.transport.get_extra_info("socket").fileno()
            in_kernels = _unsent(sockfd) + _unread(client_fd[0])
            held = sender.offset - in_kernels
            assert held < HELD_MAX, (sender.offset, in_kernels)
        finally:
            stop.set()
            await asyncio.to_thread(thread.join, 10)
            server.close()
            await server.serve_forever()
            app.close()

    _run_on(loop, main)


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_client_that_sends_without_reading(
    certs: Certs, tmp_path: pathlib.Path, loop: str
) -> None:
    # Pipelined requests for a large file, none of whose answers is read:
    # the connection stops reading, and its TLS layer reads ahead no more
    # than its bound (the layers' own default is 256 KiB).
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(64 << 20)
    (tmp_path / "small.txt").write_bytes(b"small\n")
    requests = b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n" * 50_000  # 1.7 MB
    stop = threading.Event()

    def client(port: int) -> None:
        with certs.client().wrap_socket(
            socket.create_connection(("127.0.0.1", port)), server_hostname="localhost"
        ) as tls:
            # One answer first: the bound is set once the connection is
            # made, and records that come with the handshake's last flight
            # are read before it (one read of the layer's, up to 256 KiB).
            tls.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while not got.endswith(b"small\n"):
                got += tls.recv(4096)
            try:
                tls.sendall(requests)  # the kernels may take it all, or not
            except OSError:
                return  # the server closed
            stop.wait(30)

    async def main() -> None:
        app = App(tmp_path)
        server = Server(app, "127.0.0.1", 0, access_log=None, tls=certs.server)
        await server.start()
        thread = threading.Thread(target=client, args=(server.port,))
        thread.start()
        try:
            seen, still = -1, 0
            for _ in range(400):
                await asyncio.sleep(0.02)
                conn = next(iter(server.connections), None)
                if conn is None or conn.transport is None:
                    continue
                size = conn.transport.get_read_buffer_size()  # type: ignore[attr-defined]
                still = still + 1 if size == seen else 0
                seen = size
                if still >= 10 and conn.paused and size > 0:
                    break
            assert still >= 10 and 0 < seen <= 2 * READ_AHEAD, seen
        finally:
            stop.set()
            server.close()
            await server.serve_forever()
            await asyncio.to_thread(thread.join, 10)
            app.close()

    _run_on(loop, main)


class _Gone(asyncio.Transport):
    """A TLS layer whose peer has gone: it takes every write and drops it,
    and says so only on the loop's next turn."""

    def __init__(self) -> None:
        super().__init__()
        self.taken = 0

    def write(self, data: bytes | bytearray | memoryview) -> None:
        self.taken += len(data)

    def get_write_buffer_size(self) -> int:
        return 0

    def is_closing(self) -> bool:
        return False


def test_a_copy_step_lets_the_loop_run(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    loop = asyncio.new_event_loop()
    transport = _Gone()
    woken: list[bool] = []
    fd = os.open(path, os.O_RDONLY)
    sender = FileSender(loop, transport, -1, fd, 0, 64 << 20, lambda: woken.append(True))
    try:
        assert sender.step() is Sent.WAITING
        assert COPY_STEP <= transport.taken < COPY_STEP + (64 << 10)
        loop.run_until_complete(asyncio.sleep(0))
        assert woken == [True]  # the rest is for the next turn
    finally:
        sender.close()
        loop.close()


def test_a_hello_in_two_parts(server: ServerProcess, certs: Certs) -> None:
    # The server waits for the first record whole before TLS begins; a
    # hello that comes in two pieces is still answered.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = certs.client().wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    hello = outgoing.read()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(hello[:20])
        threading.Event().wait(0.2)  # the server peeks the first piece alone, or both
        sock.sendall(hello[20:])

        def pump(step: Callable[[], object]) -> object:
            while True:
                try:
                    return step()
                except ssl.SSLWantReadError:
                    sock.sendall(outgoing.read())
                    data = sock.recv(65536)
                    assert data, "closed"
                    incoming.write(data)
                finally:
                    sock.sendall(outgoing.read())

        pump(tls.do_handshake)
        tls.write(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while not got.endswith(b"hello, tls\n"):
            got += cast(bytes, pump(lambda: tls.read(65536)))
        assert got.startswith(b"HTTP/1.1 200 ")
