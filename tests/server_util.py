"""Running `python -m quorva` for tests, and talking to it over raw sockets."""

import contextlib
import fcntl
import http.client
import io
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import IO, Any, cast

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ServerProcess:
    def __init__(self, proc: subprocess.Popen[str], port: int, log: IO[str]) -> None:
        self.proc = proc
        self.port = port
        self._log = log

    def log(self) -> str:
        self._log.seek(0)
        return self._log.read()

    def connect(self, timeout: float = 5.0) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Signals the server and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def free_port() -> int:
    """A port of 127.0.0.1 free now, for a host that takes no port 0."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def appending(log: IO[Any]) -> IO[Any]:
    """`log` with O_APPEND set, so that what the processes given it write
    goes to its end whatever the test does to the offset they share:
    reading it seeks to 0, and a line written just after that seek landed
    over the start of the log (two workers' lines were lost that way)."""
    fd = log.fileno()
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
    return log


@contextlib.contextmanager
def running_server(
    root: str | os.PathLike[str] | None,
    *args: str,
    env: Mapping[str, str] | None = None,
    plant: str = "",
) -> Iterator[ServerProcess]:
    """Starts the server on an ephemeral port of 127.0.0.1; always stops it.

    With `root` None, `args` are the whole command line (they must still
    choose port 0); `env` adds to the server's environment; `plant` is
    Python run in the server's process before it starts, to plant a fault."""
    argv = [sys.executable, "-m", "quorva"]
    if plant:
        main = "import sys\nfrom quorva.__main__ import main\nsys.exit(main(sys.argv[1:]))\n"
        argv[1:] = ["-c", plant + "\n" + main]
    if root is not None:
        argv += [str(root), "--bind", "127.0.0.1", "--port", "0"]
    argv += args
    # The log outlives the process: it is closed only after the server has
    # been waited for, and is still readable while the tests run.
    with appending(tempfile.TemporaryFile(mode="w+")) as log:
        proc = subprocess.Popen(
            argv,
            stdout=subprocess.PIPE,
            stderr=log,
            text=True,
            cwd=REPO,
            env=None if env is None else {**os.environ, **env},
        )
        stdout = proc.stdout
        assert stdout is not None  # stdout=PIPE
        try:
            ready, _, _ = select.select([stdout], [], [], 20)
            line = stdout.readline() if ready else ""
            # The first address it names: the one bound (a Unix socket: port 0).
            match = re.search(r"https?://[^/\s]+:(\d+)/|unix:\S", line)
            if match is None:
                log.seek(0)
                raise RuntimeError(f"server did not start: {line!r} {log.read()}")
            yield ServerProcess(proc, int(match.group(1) or 0), log)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            stdout.close()


def exchange(port: int, data: bytes, *, timeout: float = 5.0, half_close: bool = True) -> bytes:
    """Sends raw bytes and returns everything the server sends back until it
    closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


class Reply:
    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes) -> None:
        self.status = status
        self.headers = headers
        self.body = body

    def __repr__(self) -> str:
        return f"<Reply {self.status} {dict(self.headers)} {self.body[:40]!r}>"


class _Stream(io.BytesIO):
    def close(self) -> None:
        pass


class _Sock:
    def __init__(self, stream: _Stream) -> None:
        self.stream = stream

    def makefile(self, *args: object, **kwargs: object) -> _Stream:
        return self.stream


def parse_replies(raw: bytes, methods: Sequence[str] = ()) -> list[Reply]:
    """Splits what a connection received into its responses, read by
    http.client; `methods` names the request method of each (default GET)."""
    stream = _Stream(raw)
    replies = []
    i = 0
    while stream.tell() < len(raw):
        method = methods[i] if i < len(methods) else "GET"
        # http.client reads a response only from a socket's makefile().
        resp = http.client.HTTPResponse(cast(socket.socket, _Sock(stream)), method=method)
        resp.begin()
        replies.append(Reply(resp.status, resp.headers, resp.read()))
        i += 1
    return replies


def get(
    port: int,
    path: str,
    headers: Mapping[str, str] | None = None,
    method: str = "GET",
    timeout: float = 5.0,
) -> Reply:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return Reply(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def wait_until(predicate: Callable[[], bool], timeout: float, step: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
