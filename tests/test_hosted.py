"""The ASGI and WSGI adapters under the servers users run them in.

Each server is a real subprocess on an ephemeral port of 127.0.0.1,
started once for this module and always stopped; the applications are in
hosted_apps.py.  One table of HTTP cases runs against every one of them,
with the files at /static/; then each server's body path (pathsend,
file_wrapper, pieces) is checked through the adapter's counts, and a
client that leaves in the middle of a large file must leave no descriptor
of it open in the server.
"""

from __future__ import annotations

import gzip
import hashlib
import http.client
import importlib.util
import json
import os
import pathlib
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import pytest
from server_util import REPO, Reply, appending, free_port, get, wait_until

from quorva import App
from quorva.headers import http_date

MTIME = 1_700_000_000  # every file's, so that tags and dates are known
HELLO = b"hello, hosted world\n"
CSS = b"body { margin: 0; padding: 0 }\n" * 200  # compressible, 6.2 KiB
JS = b"export const answer = 42;\n" * 100
# The 10 MiB file is never held whole in this process, neither made nor
# read back: freed blocks that large would stay with the allocator as
# slack, which later tests that watch resident memory (test_leaks) would
# see shrink instead of grow.
BIG_SIZE = 10 * 1024 * 1024
_BLOCK = 64 * 1024
SECRET = b"SECRET-outside-the-root"
INDEX = b"<!DOCTYPE html><title>sub</title>\n"


@dataclass(frozen=True)
class Host:
    name: str
    argv: Callable[[int], list[str]]  # the command for a port
    modules: tuple[str, ...]  # what it needs installed
    body_path: str  # the way a whole large file goes


def _py(*args: str) -> list[str]:
    return [sys.executable, "-m", *args]


HOSTS = (
    Host(
        "fastapi-uvicorn",
        lambda p: _py(
            "uvicorn", "hosted_apps:fastapi_app", "--factory", "--host", "127.0.0.1",
            "--port", str(p), "--no-access-log", "--log-level", "warning",
        ),
        ("uvicorn", "fastapi"),
        "pieces",
    ),
    Host(
        "hypercorn",
        lambda p: _py(
            "hypercorn", "hosted_apps:bare_asgi()", "--bind", f"127.0.0.1:{p}",
            "--root-path", "/static",
        ),
        ("hypercorn",),
        "pieces",
    ),
    Host(
        "granian",
        lambda p: _py(
            "granian", "--interface", "asgi", "--factory", "hosted_apps:bare_asgi",
            "--host", "127.0.0.1", "--port", str(p), "--workers", "1",
            "--url-path-prefix", "/static", "--log-level", "warning",
        ),
        ("granian",),
        "pathsend",
    ),
    Host(
        "gunicorn",
        lambda p: _py(
            "gunicorn", "hosted_apps:wsgi_middleware()", "--bind", f"127.0.0.1:{p}",
            "--workers", "1", "--log-level", "warning",
        ),
        ("gunicorn",),
        "file_wrapper",
    ),
    Host(
        "waitress",
        lambda p: _py(
            "waitress", "--host", "127.0.0.1", f"--port={p}", "--call",
            "hosted_apps:wsgi_middleware",
        ),
        ("waitress",),
        "file_wrapper",
    ),
    Host(
        "django-asgi-uvicorn",
        lambda p: _py(
            "uvicorn", "hosted_apps:django_asgi", "--factory", "--host", "127.0.0.1",
            "--port", str(p), "--no-access-log", "--lifespan", "off", "--log-level", "warning",
        ),
        ("uvicorn", "django"),
        "pieces",
    ),
    Host(
        "django-wsgi-gunicorn",
        lambda p: _py(
            "gunicorn", "hosted_apps:django_wsgi()", "--bind", f"127.0.0.1:{p}",
            "--workers", "1", "--log-level", "warning",
        ),
        ("gunicorn", "django"),
        "file_wrapper",
    ),
)  # fmt: skip


@pytest.fixture(scope="module")
def site() -> Iterator[pathlib.Path]:
    with tempfile.TemporaryDirectory() as tmp:
        top = pathlib.Path(tmp)
        (top / "secret.txt").write_bytes(SECRET)
        root = top / "site"
        (root / "sub").mkdir(parents=True)
        files = {
            "hello.txt": HELLO,
            "style.css": CSS,
            "app.js": JS,
            # A sibling made at another level than the server's own, so
            # that its bytes tell it apart from gzip made on the fly.
            "app.js.gz": gzip.compress(JS, compresslevel=1, mtime=0),
            "sub/index.html": INDEX,
            ".env": SECRET,
        }
        for name, data in files.items():
            (root / name).write_bytes(data)
            os.utime(root / name, (MTIME, MTIME))
        rng = random.Random(10)
        with open(root / "big.bin", "wb") as f:
            for _ in range(BIG_SIZE // _BLOCK):
                f.write(rng.randbytes(_BLOCK))
        os.utime(root / "big.bin", (MTIME, MTIME))
        os.symlink(top / "secret.txt", root / "link.txt")
        global BIG_FILE, BIG_SHA
        BIG_FILE = str(root / "big.bin")
        BIG_SHA = _file_sha(BIG_FILE)
        app = App(root)
        KNOWN["tag"] = dict(app.respond(b"HEAD", b"/hello.txt", {}).head.fields)[b"ETag"].decode()
        app.close()
        yield root


BIG_FILE = ""
BIG_SHA = b""


def _file_sha(path: str) -> bytes:
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(_BLOCK):
            sha.update(block)
    return sha.digest()


def big(first: int, last: int) -> bytes:
    """Bytes first..last of the large file."""
    with open(BIG_FILE, "rb") as f:
        return os.pread(f.fileno(), last - first + 1, first)


@dataclass
class Running:
    host: Host
    port: int
    proc: subprocess.Popen[bytes]

    def get(self, path: str, headers: dict[str, str] | None = None, method: str = "GET") -> Reply:
        return get(self.port, path, headers, method, timeout=10)

    def big_sha(self) -> bytes:
        """The digest of GET /static/big.bin, read in blocks."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/static/big.bin")
            resp = conn.getresponse()
            assert resp.status == 200
            assert resp.headers["Content-Length"] == str(BIG_SIZE)
            sha = hashlib.sha256()
            while block := resp.read(_BLOCK):
                sha.update(block)
            return sha.digest()
        finally:
            conn.close()

    def sent(self) -> dict[str, int]:
        counts: dict[str, int] = json.loads(self.get("/static/_sent").body)
        return counts

    def pids(self) -> list[int]:
        """The server and every process below it (workers)."""
        out = subprocess.run(
            ["ps", "-o", "pid=", "--ppid", str(self.proc.pid)], capture_output=True, text=True
        ).stdout
        return [self.proc.pid, *(int(p) for p in out.split())]


@pytest.fixture(scope="module", params=HOSTS, ids=[h.name for h in HOSTS])
def server(request: pytest.FixtureRequest, site: pathlib.Path) -> Iterator[Running]:
    host: Host = request.param
    missing = [m for m in host.modules if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")
    env = dict(os.environ, QUORVA_TEST_SITE=str(site), PYTHONPATH=os.path.join(REPO, "tests"))
    with appending(tempfile.TemporaryFile()) as log:
        port = free_port()
        proc = subprocess.Popen(host.argv(port), stdout=log, stderr=log, env=env, cwd=REPO)
        try:
            running = Running(host, port, proc)

            def up() -> bool:
                try:
                    return running.get("/static/_sent").status == 200
                except OSError:
                    return proc.poll() is None and False

            if not wait_until(lambda: up() or proc.poll() is not None, 30, 0.1) or not up():
                log.seek(0)
                pytest.fail(f"{host.name} did not start: {log.read().decode(errors='replace')}")
            yield running
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
            proc.wait()


# -- the table ----------------------------------------------------------------

# The tag App itself gives hello.txt (set by the `site` fixture): what
# comes through a host must be the same; "{tag}" in a case's headers
# stands for it.
TAG = "{tag}"
KNOWN: dict[str, str] = {}
DATE = http_date(MTIME)


def _ok(body: bytes, ctype: str | None = None) -> Callable[[Reply], None]:
    def check(r: Reply) -> None:
        assert r.status == 200, r
        assert r.body == body
        assert r.headers["Content-Length"] == str(len(body))
        assert r.headers["Content-Encoding"] is None
        if ctype is not None:
            assert r.headers["Content-Type"] == ctype
        assert r.headers["Server"] != "quorva"  # the host names itself

    return check


def _hello(r: Reply) -> None:
    _ok(HELLO, "text/plain; charset=utf-8")(r)
    assert r.headers["ETag"] == KNOWN["tag"]
    assert r.headers["Last-Modified"] == DATE
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Date"]  # the host's


def _head(r: Reply) -> None:
    assert r.status == 200 and r.body == b""
    assert r.headers["Content-Length"] == str(len(HELLO))
    assert r.headers["ETag"] == KNOWN["tag"]


def _not_modified(r: Reply) -> None:
    assert r.status == 304 and r.body == b""
    assert r.headers["ETag"] == KNOWN["tag"]


def _partial(first: int, last: int, data: bytes | None = None) -> Callable[[Reply], None]:
    """206 with bytes first..last of `data` (None: of the large file)."""

    def check(r: Reply) -> None:
        assert r.status == 206, r
        size = BIG_SIZE if data is None else len(data)
        assert r.headers["Content-Range"] == f"bytes {first}-{last}/{size}"
        assert r.body == (big(first, last) if data is None else data[first : last + 1])

    return check


def _unsatisfiable(r: Reply) -> None:
    assert r.status == 416
    assert r.headers["Content-Range"] == f"bytes */{len(HELLO)}"


def _gzipped(body: bytes, exact: bytes | None = None) -> Callable[[Reply], None]:
    def check(r: Reply) -> None:
        assert r.status == 200, r
        assert r.headers["Content-Encoding"] == "gzip"
        assert r.headers["Vary"] == "Accept-Encoding"
        assert gzip.decompress(r.body) == body
        if exact is not None:
            assert r.body == exact

    return check


def _refused(r: Reply) -> None:
    assert 400 <= r.status < 500, r
    assert SECRET not in r.body


def _status(code: int) -> Callable[[Reply], None]:
    def check(r: Reply) -> None:
        assert r.status == code, r

    return check


def _redirect(r: Reply) -> None:
    assert r.status == 301
    assert r.headers["Location"] == "/static/sub/"


CASES: list[tuple[str, str, dict[str, str], str, Callable[[Reply], None]]] = [
    ("200", "/hello.txt", {}, "GET", _hello),
    ("head", "/hello.txt", {}, "HEAD", _head),
    ("304-etag", "/hello.txt", {"If-None-Match": TAG}, "GET", _not_modified),
    ("304-date", "/hello.txt", {"If-Modified-Since": DATE}, "GET", _not_modified),
    ("etag-other", "/hello.txt", {"If-None-Match": '"x"'}, "GET", _hello),
    ("if-match", "/hello.txt", {"If-Match": TAG}, "GET", _hello),
    ("412-if-match", "/hello.txt", {"If-Match": '"x"'}, "GET", _status(412)),
    ("412-unmodified-since", "/hello.txt", {"If-Unmodified-Since": http_date(MTIME - 60)},
     "GET", _status(412)),
    ("206", "/hello.txt", {"Range": "bytes=0-4"}, "GET", _partial(0, 4, HELLO)),
    ("206-file", "/big.bin", {"Range": "bytes=1000000-1199999"}, "GET",
     _partial(1_000_000, 1_199_999)),
    ("206-suffix", "/big.bin", {"Range": "bytes=-100"}, "GET",
     _partial(BIG_SIZE - 100, BIG_SIZE - 1)),
    ("416", "/hello.txt", {"Range": "bytes=999999-"}, "GET", _unsatisfiable),
    ("gzip", "/style.css", {"Accept-Encoding": "gzip"}, "GET", _gzipped(CSS)),
    ("identity", "/style.css", {}, "GET", _ok(CSS, "text/css; charset=utf-8")),
    ("identity-q0", "/style.css", {"Accept-Encoding": "gzip;q=0"}, "GET", _ok(CSS)),
    ("gz-sibling", "/app.js", {"Accept-Encoding": "gzip"}, "GET",
     _gzipped(JS, gzip.compress(JS, compresslevel=1, mtime=0))),
    ("dotdot", "/../secret.txt", {}, "GET", _refused),
    ("dotdot-encoded", "/%2e%2e/secret.txt", {}, "GET", _refused),
    ("dotdot-slash-encoded", "/..%2fsecret.txt", {}, "GET", _refused),
    ("dotdot-deeper", "/sub/..%2f..%2fsecret.txt", {}, "GET", _refused),
    ("double-encoded", "/%252e%252e/secret.txt", {}, "GET", _refused),
    ("overlong", "/%c0%ae%c0%ae/secret.txt", {}, "GET", _refused),
    ("backslash", "/..%5csecret.txt", {}, "GET", _refused),
    ("nul", "/hello.txt%00.css", {}, "GET", _refused),
    ("hidden", "/.env", {}, "GET", _refused),
    ("link-out", "/link.txt", {}, "GET", _refused),
    ("404", "/missing.txt", {}, "GET", _status(404)),
    ("index", "/sub/", {}, "GET", _ok(INDEX, "text/html; charset=utf-8")),
    ("redirect", "/sub", {}, "GET", _redirect),
    ("405", "/hello.txt", {}, "POST", _status(405)),
]  # fmt: skip


@pytest.mark.parametrize(
    ("path", "headers", "method", "check"),
    [c[1:] for c in CASES],
    ids=[c[0] for c in CASES],
)
def test_case(
    server: Running,
    path: str,
    headers: dict[str, str],
    method: str,
    check: Callable[[Reply], None],
) -> None:
    headers = {k: v.format(tag=KNOWN["tag"]) for k, v in headers.items()}
    check(server.get("/static" + path, headers, method))


def test_large_file_arrives_byte_identical(server: Running) -> None:
    assert server.big_sha() == BIG_SHA


def test_the_host_app_keeps_its_own_paths(server: Running) -> None:
    if server.host.name in ("hypercorn", "granian"):
        pytest.skip("the adapter alone, no app beside it")
    assert server.get("/app").body == b"app"
    assert server.get("/elsewhere.txt").status == 404


def test_body_path(server: Running) -> None:
    """A whole large file goes the host's best way; a range of it, which
    pathsend cannot carry, in pieces."""
    before = server.sent()
    assert server.big_sha() == BIG_SHA
    assert server.get("/static/big.bin", {"Range": "bytes=10-19"}).body == big(10, 19)
    assert server.get("/static/hello.txt").body == HELLO
    after = server.sent()
    delta = {k: after[k] - before[k] for k in after}
    whole = server.host.body_path
    ranged = "pieces" if whole == "pathsend" else whole
    expected = {k: 0 for k in after}
    expected["memory"] += 1
    expected[whole] += 1
    expected[ranged] += 1
    assert delta == expected


def _holders(server: Running, target: str) -> list[str]:
    held = []
    for pid in server.pids():
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    held.append(f"{pid}/{fd}")
            except OSError:
                pass
    return held


@pytest.mark.parametrize("ranged", [False, True], ids=["whole", "range"])
def test_client_gone_mid_file_leaves_no_descriptor(
    server: Running, site: pathlib.Path, ranged: bool
) -> None:
    target = str(site / "big.bin")
    extra = "Range: bytes=1-\r\n" if ranged else ""
    with socket.socket() as s:
        # A small window: the server cannot hand the whole file to the
        # kernel, so it is still sending when the client leaves.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", server.port))
        s.sendall(f"GET /static/big.bin HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        assert s.recv(4096).startswith(b"HTTP/1.1 20")
        assert wait_until(lambda: bool(_holders(server, target)), 10)
        # Closed with a reset, as a client that crashes or gives up.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    assert wait_until(lambda: not _holders(server, target), 10), _holders(server, target)
    # And the server still answers.
    assert server.get("/static/hello.txt").body == HELLO
