"""Behind nginx on the same host: nginx proxies to quorva's Unix socket.

nginx is Debian's; where it is missing, the set-up installs it as
mk/bench-server.mk does (as root), and skips otherwise.  It runs as a
subprocess with a configuration of its own in the test's folder, on an
ephemeral port of 127.0.0.1, and is always stopped.
"""

from __future__ import annotations

import contextlib
import functools
import os
import pathlib
import random
import shutil
import socket
import subprocess
from collections.abc import Iterator

import pytest
from server_util import free_port, get, running_server, wait_until

LARGE = random.Random(7).randbytes(3 * 1024 * 1024)  # sent from the file


def _nginx_binary() -> str | None:
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None
    )


@pytest.fixture(scope="session")
def nginx_binary() -> str:
    found = _nginx_binary()
    if found is None and os.geteuid() == 0 and shutil.which("apt-get"):
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        subprocess.run(["apt-get", "update", "-q"], check=False, env=env, timeout=600)
        subprocess.run(
            ["apt-get", "install", "-y", "-q", "nginx"], check=False, env=env, timeout=600
        )
        found = _nginx_binary()
    if found is None:
        pytest.skip("nginx is not installed (apt-get install nginx)")
    return found


CONFIG = """\
daemon off;
worker_processes 1;
pid {root}/nginx.pid;
error_log {root}/error.log;
{user}
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    upstream quorva {{
        server unix:{sock};
        keepalive 4;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://quorva;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
"""


@contextlib.contextmanager
def _nginx(binary: str, root: pathlib.Path, sock: str) -> Iterator[int]:
    """nginx proxying 127.0.0.1:PORT to `sock`; yields the port.  A port
    taken between choosing and binding it is chosen again."""
    # Started as root, nginx's workers would be nobody's, whom the socket's
    # mode (660, root's) keeps out; they run as root here instead.
    user = "user root;" if os.geteuid() == 0 else ""
    root.mkdir(exist_ok=True)
    for _ in range(5):
        port = free_port()
        conf = root / "nginx.conf"
        conf.write_text(CONFIG.format(root=root, sock=sock, port=port, user=user))
        log = root / "error.log"
        cmd = [binary, "-p", str(root), "-c", str(conf), "-e", str(log)]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            up = wait_until(functools.partial(_up, proc, port), 20)
            if up and proc.poll() is None:
                yield port
                return
            if "Address already in use" not in log.read_text(errors="replace"):
                raise RuntimeError(f"nginx did not start: {log.read_text(errors='replace')}")
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    raise RuntimeError("nginx found no free port")


def _up(proc: subprocess.Popen[bytes], port: int) -> bool:
    """Whether nginx listens on `port`, or has exited."""
    return _listens(port) or proc.poll() is not None


def _listens(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:
        return False
    return True


@pytest.mark.parametrize("workers", ["1", "2"])
def test_through_nginx_to_a_unix_socket(
    tmp_path: pathlib.Path, nginx_binary: str, workers: str
) -> None:
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_bytes(b"hello\n")
    (site / "large.bin").write_bytes(LARGE)
    sock = str(tmp_path / "quorva.sock")
    # Behind a proxy on the same host, the socket's peer is the proxy: its
    # X-Forwarded-For names the client in the log.
    args: tuple[str, ...] = ("-d", str(site), "--bind", "unix:" + sock, "--workers", workers)
    args += ("--forwarded-allow-ips", "*")
    with (
        running_server(None, *args) as srv,
        _nginx(nginx_binary, tmp_path / "nginx", sock) as port,
    ):
        hello = get(port, "/hello.txt")
        assert (hello.status, hello.body) == (200, b"hello\n")
        assert hello.headers["ETag"]
        large = get(port, "/large.bin")
        assert (large.status, large.body == LARGE) == (200, True)
        again = get(port, "/hello.txt", {"If-None-Match": hello.headers["ETag"]})
        assert again.status == 304
        assert get(port, "/missing").status == 404
        assert wait_until(lambda: srv.log().count(' HTTP/1.1" ') == 4, 5), srv.log()
        assert all(x.startswith("127.0.0.1 - - ") for x in srv.log().splitlines() if "GET" in x)
        assert srv.stop() == 0
    assert not os.path.exists(sock)
