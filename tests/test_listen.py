"""Where the server listens: every address on one port, and the URL it
prints for it; a Unix socket."""

from __future__ import annotations

import errno
import ipaddress
import os
import pathlib
import socket
import stat

import pytest
from server_util import running_server, wait_until

from quorva import addresses
from quorva.__main__ import parse_args
from quorva.addresses import host_addresses, listening_urls
from quorva.app import App
from quorva.server import Server, tcp_socket, unix_socket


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


def _unix_get(path: str, target: str = "/hello.txt") -> bytes:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
        return b"".join(iter(lambda: s.recv(65536), b""))


def _left_listening(path: str) -> socket.socket:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen()
    return sock


def _left_closed(path: str) -> None:
    _left_listening(path).close()  # the file stays, no one accepts


@pytest.mark.parametrize(
    ("there", "taken"),
    [
        (None, True),
        ("stale", True),  # a server that is gone left its socket file
        ("live", False),  # another server listens there
        ("file", False),  # never removed: it is no socket
    ],
)
def test_unix_socket(tmp_path: pathlib.Path, there: str | None, taken: bool) -> None:
    path = str(tmp_path / "s.sock")
    other = None
    if there == "stale":
        _left_closed(path)
    elif there == "live":
        other = _left_listening(path)
    elif there == "file":
        (tmp_path / "s.sock").write_bytes(b"data")
    try:
        if not taken:
            with pytest.raises(OSError) as exc:
                unix_socket(path)
            assert exc.value.errno == errno.EADDRINUSE
            assert os.path.exists(path)
            return
        sock, remove = unix_socket(path)
        with sock:
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
            sock.listen()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.connect(path)
        remove()
        assert not os.path.exists(path)
    finally:
        if other is not None:
            other.close()


def test_unix_socket_removes_only_its_own_file(tmp_path: pathlib.Path) -> None:
    path = str(tmp_path / "s.sock")
    sock, remove = unix_socket(path)
    sock.close()
    os.unlink(path)  # by hand, while it ran
    with _left_listening(path):  # another server's since
        remove()
        assert os.path.exists(path)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_unix_socket(tmp_path: pathlib.Path, workers: str) -> None:
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "hello.txt").write_bytes(b"hello\n")
    path = str(tmp_path / "quorva.sock")
    args = ("-d", str(tmp_path / "site"), "--bind", "unix:" + path, "--workers", workers)
    with running_server(None, *args) as srv:
        for _ in range(4):  # over the workers, where there are two
            assert _unix_get(path).endswith(b"\r\n\r\nhello\n")
        assert wait_until(lambda: srv.log().count('"GET /hello.txt HTTP/1.1" 200') == 4, 5)
        assert all(x.startswith("- ") for x in srv.log().splitlines() if "GET" in x)
        assert os.path.exists(path)
        if workers == "2":
            # Both workers accept on the one socket bound at the path.
            children = _children(srv.proc.pid)
            assert len(children) == 2
            listening = _listening_inode(path)
            assert all(listening in _sockets(pid) for pid in children)
        assert srv.stop() == 0
    assert not os.path.exists(path)


def _children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(x) for x in f.read().split()]


def _listening_inode(path: str) -> str:
    # /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path;
    # the flag __SO_ACCEPTCON (0x10000) marks a listening socket.
    with open("/proc/net/unix") as f:
        rows = [line.split() for line in f.read().splitlines()[1:]]
    found = [r[6] for r in rows if len(r) == 8 and r[7] == path and int(r[3], 16) & 0x10000]
    assert len(found) == 1, found
    return found[0]


def _sockets(pid: int) -> set[str]:
    fds = f"/proc/{pid}/fd"
    links = (os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds))
    return {link[8:-1] for link in links if link.startswith("socket:[")}


def test_a_unix_socket_has_no_port(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit):
        parse_args(["--bind", "unix:/run/q.sock", "--port", "81"])
    assert "a Unix socket has no port" in capsys.readouterr().err


def _bindable(host: str) -> bool:
    """Whether `host` is an address of this machine (binding sends nothing)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, 0))
        except OSError:
            return False
    return True


@pytest.mark.parametrize(
    ("families", "brackets"),
    [((socket.AF_INET,), False), ((socket.AF_INET6,), True), ((), None)],
)
def test_host_addresses(families: tuple[int, ...], brackets: bool | None) -> None:
    found = host_addresses(families)
    assert len(set(found)) == len(found)
    for host in found:
        assert (":" in host) is brackets
        assert not ipaddress.ip_address(host).is_loopback
        assert _bindable(host), host


@pytest.mark.parametrize(
    ("host", "bound", "local"),
    [
        ("0.0.0.0", "0.0.0.0", ["127.0.0.1"]),
        ("::", "[::]", ["[::1]"]),
        ("", "[::]", ["127.0.0.1", "[::1]"]),  # both families, one socket
        ("127.0.0.1", "127.0.0.1", []),
    ],
)
def test_listening_urls(host: str, bound: str, local: list[str]) -> None:
    sock, addr = tcp_socket(host, 0)
    with sock:
        sock.bind(addr)
        port = sock.getsockname()[1]
        urls = listening_urls([sock, sock], "https")  # a socket twice: once
    assert urls[0] == ("bound", f"https://{bound}:{port}/")
    assert [u for w, u in urls if w == "local"] == [f"https://{h}:{port}/" for h in local]
    network = [u for w, u in urls if w == "network"]
    assert [w for w, _ in urls] == ["bound"] + ["local"] * len(local) + ["network"] * len(network)
    families = {socket.AF_INET6 if "[" in h else socket.AF_INET for h in local}
    expected = [f"https://{f'[{a}]' if ':' in a else a}:{port}/" for a in host_addresses(families)]
    assert network == expected


def test_a_wildcard_bind_prints_what_it_bound_and_where_to_go(tmp_path: pathlib.Path) -> None:
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    args = ("-d", str(tmp_path), "--bind", "0.0.0.0", "--port", "0", "-q")
    with running_server(None, *args) as srv:
        assert _get(socket.AF_INET, "127.0.0.1", srv.port).endswith(b"hello\n")
        assert srv.stop() == 0
        assert srv.proc.stdout is not None
        rest = srv.proc.stdout.read().splitlines()
    # The first line (read by running_server) named http://0.0.0.0:PORT/.
    assert rest[0] == f"  on this machine: http://127.0.0.1:{srv.port}/"
    network = [
        f"  on the network: http://{a}:{srv.port}/" for a in host_addresses([socket.AF_INET])
    ]
    assert rest[1:] == network


def test_host_addresses_once_each(monkeypatch: pytest.MonkeyPatch) -> None:
    # The host's name often resolves to an interface's address, or to a
    # loopback one (Debian's 127.0.1.1): each is said once, or not at all.
    monkeypatch.setattr(addresses, "_ipv4_interfaces", lambda: ["127.0.0.1", "192.0.2.7"])
    named = [(socket.AF_INET, "192.0.2.7"), (socket.AF_INET, "127.0.1.1")]
    named += [(socket.AF_INET6, "fe80::1%eth0"), (socket.AF_INET, "198.51.100.3")]
    monkeypatch.setattr(addresses, "_named", lambda: named)
    assert host_addresses([socket.AF_INET]) == ["192.0.2.7", "198.51.100.3"]
