"""Where the server listens: every address on one port, and the URL it
prints for it."""

from __future__ import annotations

import pathlib
import socket

import pytest
from server_util import running_server, wait_until

from quorva.app import App
from quorva.server import Server, tcp_socket


@pytest.mark.parametrize(
    ("host", "family", "v6only"),
    [
        ("", socket.AF_INET6, 0),  # both families on one socket
        ("0.0.0.0", socket.AF_INET, None),
        ("127.0.0.1", socket.AF_INET, None),
        ("::", socket.AF_INET6, 1),
        ("::1", socket.AF_INET6, 1),
    ],
)
def test_tcp_socket(host: str, family: int, v6only: int | None) -> None:
    sock, addr = tcp_socket(host, 0)
    with sock:
        assert sock.family == family
        assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)
        if v6only is not None:
            assert sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY) == v6only
        sock.bind(addr)


@pytest.mark.parametrize(
    ("host", "url"),
    [
        ("", "http://127.0.0.1:8080/"),
        ("0.0.0.0", "http://127.0.0.1:8080/"),
        ("::", "http://[::1]:8080/"),
        ("::1", "http://[::1]:8080/"),
        ("192.0.2.7", "http://192.0.2.7:8080/"),
        ("example.org", "http://example.org:8080/"),
    ],
)
def test_url(tmp_path: pathlib.Path, host: str, url: str) -> None:
    app = App(tmp_path)
    try:
        assert Server(app, host, 8080, access_log=None).url == url
    finally:
        app.close()


def _get(family: int, host: str, port: int) -> bytes:
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect((host, port))
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return b"".join(iter(lambda: s.recv(65536), b""))


@pytest.mark.parametrize("workers", ["1", "2"])
def test_every_address_on_one_port(tmp_path: pathlib.Path, workers: str) -> None:
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    args = ("-d", str(tmp_path), "--bind", "", "--port", "0", "--workers", workers)
    with running_server(None, *args) as srv:  # it printed http://127.0.0.1:PORT/
        assert _get(socket.AF_INET, "127.0.0.1", srv.port).endswith(b"hello\n")
        assert _get(socket.AF_INET6, "::1", srv.port).endswith(b"hello\n")
        assert wait_until(lambda: srv.log().count('"GET /hello.txt HTTP/1.1" 200') == 2, 5)
        clients = sorted(line.split()[0] for line in srv.log().splitlines() if "GET" in line)
        assert clients == ["127.0.0.1", "::1"]  # not ::ffff:127.0.0.1
        assert srv.stop() == 0
