"""Several worker processes: who answers, restarts, gentle stops, reloads.

Which worker holds a connection is read from /proc: the server side of a
connection is the socket whose addresses mirror the client's, and a worker
holds it if one of its descriptors is that socket.
"""

import hashlib
import http.client
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import pytest
from server_util import REPO, ServerProcess, running_server, wait_until

from quorva.server import loop_factory, serve

HELLO = b"hello, workers\n"
HUGE = 50 * 1024 * 1024  # far more than the socket buffers hold
LINE = re.compile(r'^127\.0\.0\.1 - - \[[^]]+\] "GET /hello\.txt\?[a-z0-9=]+ HTTP/1\.1" 200 15$')


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    root = tmp_path_factory.mktemp("workers")
    (root / "hello.txt").write_bytes(HELLO)
    # A pattern, not random bytes: cheap to make and to check by its hash.
    block = hashlib.sha256(b"quorva").digest() * (1 << 15)  # 1 MiB
    (root / "huge.bin").write_bytes(block * (HUGE // len(block)))
    return root


def _children(pid: int) -> set[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return {int(x) for x in f.read().split()}


def _sockets(pid: int) -> set[int]:
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def _server_sides() -> dict[tuple[int, int], int]:
    """{(local port, remote port): socket inode} of every TCP socket."""
    sides = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if fields[9] != "0":
                sides[local, remote] = int(fields[9])
    return sides


def _answering(srv: ServerProcess, count: int) -> list[int]:
    """The worker that answers each of `count` new connections."""
    conns = [socket.create_connection(("127.0.0.1", srv.port), timeout=5) for _ in range(count)]
    try:
        for c in conns:
            c.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n")
        for c in conns:
            assert c.recv(65536).endswith(HELLO)
        held = {pid: _sockets(pid) for pid in _children(srv.proc.pid)}
        sides = _server_sides()
        # The server's side of a connection has the client's ports mirrored.
        inodes = [sides[c.getpeername()[1], c.getsockname()[1]] for c in conns]
        return [next(p for p, mine in held.items() if inode in mine) for inode in inodes]
    finally:
        for c in conns:
            c.close()


@pytest.fixture
def two(site: pathlib.Path) -> Iterator[ServerProcess]:
    with running_server(site, "--workers", "2", "--quiet", "--graceful-timeout", "30") as srv:
        assert wait_until(lambda: len(_children(srv.proc.pid)) == 2, 20)
        yield srv
        assert srv.stop() == 0
        assert "Traceback" not in srv.log(), srv.log()


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_every_worker_answers(site: pathlib.Path, loop: str) -> None:
    with running_server(site, "--workers", "3", "--quiet", "--loop", loop) as srv:
        workers = _children(srv.proc.pid)
        assert len(workers) == 3
        # The kernel spreads connections by a hash of their addresses: 48
        # miss one of three workers with odds of about 1e-8.
        assert set(_answering(srv, 48)) == workers
        assert srv.stop() == 0


def test_a_killed_worker_is_replaced(two: ServerProcess) -> None:
    first = _children(two.proc.pid)
    victim = min(first)
    os.kill(victim, signal.SIGKILL)
    # Connections made at once are not refused: those that land on the dead
    # worker's socket wait there for its successor.
    assert _answering(two, 24)
    assert wait_until(lambda: len(_children(two.proc.pid) - first) == 1, 20)
    now = _children(two.proc.pid)
    assert victim not in now and len(now) == 2
    assert set(_answering(two, 48)) == now
    assert f"worker {victim} was killed by SIGKILL" in two.log()


def test_a_replacement_that_dies_young_is_replaced_too(two: ServerProcess) -> None:
    # A worker killed, then its successor, well within the time a worker
    # must live to count as healthy: the second death waits out a back-off,
    # and the slot is still filled again.
    first = _children(two.proc.pid)
    victim = min(first)
    os.kill(victim, signal.SIGKILL)
    assert wait_until(lambda: len(_children(two.proc.pid) - first) == 1, 20), two.log()
    (successor,) = _children(two.proc.pid) - first
    os.kill(successor, signal.SIGKILL)
    assert wait_until(lambda: len(_children(two.proc.pid) - first - {successor}) == 1, 20), (
        two.log()
    )
    now = _children(two.proc.pid)
    assert len(now) == 2 and not now & {victim, successor}
    assert set(_answering(two, 48)) == now
    log = two.log()
    assert f"worker {victim} was killed by SIGKILL; another starts in 0.0 s" in log
    assert f"worker {successor} was killed by SIGKILL; another starts in 0.1 s" in log


def _start_huge(port: int) -> tuple[socket.socket, bytes]:
    """A client that asks for the huge file and reads its head; returns the
    body bytes that came with it."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    client.connect(("127.0.0.1", port))
    client.settimeout(10)
    client.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += client.recv(1 << 16)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: %d" % HUGE in head
    return client, body


@pytest.mark.parametrize("workers", ["1", "2"])
def test_sigterm_lets_a_transfer_finish(site: pathlib.Path, workers: str) -> None:
    with running_server(site, "--workers", workers, "--quiet", "--graceful-timeout", "30") as srv:
        idle = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        idle.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n")
        assert idle.recv(65536).endswith(HELLO)
        client, first = _start_huge(srv.port)
        # The client reads nothing more until its worker has the signal.
        srv.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "stopping" in srv.log(), 20), srv.log()
        assert idle.recv(1) == b""  # idle: closed at once
        body = hashlib.sha256(first)
        size = len(first)
        while chunk := client.recv(1 << 20):
            body.update(chunk)
            size += len(chunk)
        client.close()
        idle.close()
        assert size == HUGE
        assert body.digest() == hashlib.sha256((site / "huge.bin").read_bytes()).digest()
        assert srv.proc.wait(30) == 0


def test_the_grace_period_ends(site: pathlib.Path) -> None:
    with running_server(site, "--workers", "2", "--quiet", "--graceful-timeout", "0.5") as srv:
        client, first = _start_huge(srv.port)
        srv.proc.send_signal(signal.SIGTERM)
        # The client never reads on: the transfer is cut, the server exits.
        assert srv.proc.wait(30) == 0
        got = len(first)
        try:
            while chunk := client.recv(1 << 20):
                got += len(chunk)
        except ConnectionResetError:
            pass
        client.close()
        assert got < HUGE


def test_sighup_replaces_workers_without_an_error(two: ServerProcess) -> None:
    old = _children(two.proc.pid)
    errors: list[BaseException] = []
    done = 0
    stop = threading.Event()

    def client() -> None:
        nonlocal done
        while not stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", two.port, timeout=5)
            try:
                conn.request("GET", "/hello.txt")
                resp = conn.getresponse()
                if resp.read() != HELLO or resp.status != 200:
                    errors.append(AssertionError(resp.status))
                done += 1
            except (OSError, http.client.HTTPException) as exc:
                errors.append(exc)
            finally:
                conn.close()

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: done > 50, 30)
        os.kill(two.proc.pid, signal.SIGHUP)
        assert wait_until(lambda: not (_children(two.proc.pid) & old), 60), two.log()
        assert len(_children(two.proc.pid)) == 2
        before = done
        assert wait_until(lambda: done > before + 50, 30)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert "reloading" in two.log()
    assert set(_answering(two, 48)) == _children(two.proc.pid)


# Pins the server to one CPU before it starts, so that "auto" means one.
ONE_CPU = "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
# What was learnt of a path is kept for an hour instead of a second: only
# a reload makes the server look again before then.
LONG_META = "import quorva.app\nquorva.app.App.__init__.__kwdefaults__['meta_ttl'] = 3600.0\n"


@pytest.mark.parametrize("workers", ["1", "auto"])
def test_sighup_reloads_one_process(tmp_path: pathlib.Path, workers: str) -> None:
    # One process (the default, or auto on one CPU) reloads in place: it
    # keeps listening and its connections, and forgets what it learnt of
    # the files, so an edit shows at once.
    page = tmp_path / "a.txt"
    page.write_bytes(b"one\n")
    os.utime(page, ns=(1_600_000_000 * 10**9,) * 2)
    plant = LONG_META + (ONE_CPU if workers == "auto" else "")
    with running_server(tmp_path, "--workers", workers, "--quiet", plant=plant) as srv:
        assert _children(srv.proc.pid) == set()  # one process
        conn = srv.connect()
        conn.request("GET", "/a.txt")
        assert conn.getresponse().read() == b"one\n"
        with open(page, "r+b") as f:
            f.write(b"two\n")
        os.utime(page, ns=(1_600_000_000 * 10**9,) * 2)
        srv.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: "reloading" in srv.log(), 20), srv.log()
        assert srv.proc.poll() is None
        conn.request("GET", "/a.txt")  # the same connection
        assert conn.getresponse().read() == b"two\n"
        conn.close()
        assert srv.stop() == 0
        assert "Traceback" not in srv.log()


def test_a_reload_lets_a_download_finish(site: pathlib.Path) -> None:
    # The grace period of a stop is short; a worker retired by a reload
    # has the reload timeout for what it has begun.
    args = ("--workers", "2", "--quiet", "--graceful-timeout", "0.5", "--reload-timeout", "120")
    with running_server(site, *args) as srv:
        assert wait_until(lambda: len(_children(srv.proc.pid)) == 2, 20)
        old = _children(srv.proc.pid)
        client, first = _start_huge(srv.port)
        os.kill(srv.proc.pid, signal.SIGHUP)
        # Every old worker has been told to go (a stop's grace would now run)...
        assert wait_until(lambda: srv.log().count("quorva: ") >= 3, 20), srv.log()
        assert wait_until(lambda: len(_children(srv.proc.pid) - old) == 2, 20), srv.log()
        # ...and four times that grace later, the download is still whole.
        time.sleep(2.0)
        body = hashlib.sha256(first)
        size = len(first)
        while chunk := client.recv(1 << 20):
            body.update(chunk)
            size += len(chunk)
        client.close()
        assert size == HUGE
        assert body.digest() == hashlib.sha256((site / "huge.bin").read_bytes()).digest()
        # Its worker leaves once it is done.
        assert wait_until(lambda: not (_children(srv.proc.pid) & old), 20), srv.log()
        assert "retiring" in srv.log()
        assert srv.stop() == 0


def test_sigterm_cuts_a_retiring_worker_short(site: pathlib.Path) -> None:
    # A stop during a reload: the retiring worker's long bound gives way
    # to the grace period, and it leaves by itself, before the parent
    # would have to kill it.
    args = ("--workers", "2", "--quiet", "--graceful-timeout", "0.5", "--reload-timeout", "120")
    with running_server(site, *args) as srv:
        assert wait_until(lambda: len(_children(srv.proc.pid)) == 2, 20)
        old = _children(srv.proc.pid)
        client, first = _start_huge(srv.port)
        os.kill(srv.proc.pid, signal.SIGHUP)
        assert wait_until(lambda: len(_children(srv.proc.pid) - old) == 2, 20), srv.log()
        assert wait_until(lambda: srv.log().count("retiring") == 2, 20), srv.log()
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.proc.wait(30) == 0
        got = len(first)
        try:
            while chunk := client.recv(1 << 20):
                got += len(chunk)
        except ConnectionResetError:
            pass
        client.close()
        assert got < HUGE
        assert "killed" not in srv.log(), srv.log()


def test_log_lines_stay_whole(site: pathlib.Path) -> None:
    # Both workers log to one pipe that a slow reader keeps full, in
    # batches far larger than the pipe takes in one piece (pipelined
    # requests with long targets): only whole-line writes of at most
    # PIPE_BUF bytes keep every line whole.
    argv = [sys.executable, "-m", "quorva", str(site), "--port", "0", "--workers", "2"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=REPO)
    assert proc.stdout is not None and proc.stderr is not None
    log = bytearray()

    def reader() -> None:
        assert proc.stderr is not None
        while chunk := os.read(proc.stderr.fileno(), 4096):
            log.extend(chunk)
            time.sleep(0.001)  # slow: the writers find the pipe full

    try:
        match = re.search(rb"http://127\.0\.0\.1:(\d+)/", proc.stdout.readline())
        assert match is not None
        port = int(match.group(1))
        pad = b"p=" + b"x" * 700
        burst = b"".join(
            b"GET /hello.txt?%s%d HTTP/1.1\r\nHost: t\r\n\r\n" % (pad, i) for i in range(200)
        )

        def pipelined() -> None:
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                s.sendall(
                    burst + b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                )
                while s.recv(1 << 16):
                    pass

        threads = [threading.Thread(target=pipelined) for _ in range(8)]
        threads.append(threading.Thread(target=reader))
        for t in threads:
            t.start()
        for t in threads[:-1]:
            t.join()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0
        threads[-1].join()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    lines = [x for x in log.decode().splitlines() if "/hello.txt?" in x]
    bad = [x for x in lines if not LINE.match(x)]
    assert bad == []
    assert len(lines) == 8 * 200


@pytest.mark.parametrize(
    ("name", "module"), [("asyncio", "asyncio"), ("uvloop", "uvloop"), ("auto", "uvloop")]
)
def test_loop_choice(name: str, module: str) -> None:
    loop = loop_factory(name)()
    try:
        assert type(loop).__module__.split(".")[0] == module
    finally:
        loop.close()
    with pytest.raises(ValueError):
        loop_factory("trio")


def test_workers_need_the_main_thread(site: pathlib.Path) -> None:
    raised: list[BaseException] = []

    def run() -> None:
        try:
            serve(site, port=0, workers=2, announce=None, access_log=None)
        except BaseException as exc:
            raised.append(exc)

    t = threading.Thread(target=run)
    t.start()
    t.join(10)
    assert not t.is_alive()
    assert len(raised) == 1 and isinstance(raised[0], RuntimeError), raised
