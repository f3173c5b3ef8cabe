"""HTTPS: the context of tls.py, and the real server behind a certificate
that the test's own authority issues (trustme), verified by the clients."""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import threading
import warnings
from collections.abc import Iterator
from dataclasses import dataclass

import pytest
import trustme
from cryptography.hazmat.primitives import serialization
from server_util import ServerProcess, running_server

from quorva.app import App
from quorva.compat import run
from quorva.server import Server
from quorva.tls import PASSWORD_ENV, server_context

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


def test_old_protocols_and_plain_http_are_refused(server: ServerProcess, certs: Certs) -> None:
    old = certs.client()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
    old.set_ciphers("ALL:@SECLEVEL=0")  # the client would speak it
    conn = http.client.HTTPSConnection("localhost", server.port, context=old, timeout=10)
    with pytest.raises(ssl.SSLError):
        conn.request("GET", "/hello.txt")
    conn.close()
    plain = server.connect()
    try:
        plain.request("GET", "/hello.txt")
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            plain.getresponse().read()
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
