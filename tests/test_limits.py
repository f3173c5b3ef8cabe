"""Running short of descriptors: the cap that the descriptor limit can
hold, accepting that fails for want of descriptors, and a lookup that does.

A server whose cap does not fit its descriptor limit fails everywhere at
once when the descriptors run out; these are the answers it gives instead.
"""

from __future__ import annotations

import asyncio
import errno
import os
import socket
import time
from pathlib import Path
from typing import Any

import pytest
from fake_transport import Wire
from server_util import exchange, parse_replies, running_server

import quorva.resolve
from quorva.app import App
from quorva.files import MEMORY_MAX
from quorva.server import Server

HELLO = b"hello\n"
GET_HELLO = b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("site")
    (root / "hello.txt").write_bytes(HELLO)
    return root


def _lowered(limit: int) -> str:
    """Code run in the server's process before it starts: a hard limit."""
    return f"import resource\nresource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))\n"


@pytest.mark.parametrize(
    ("limit", "asked", "cap"),
    [
        (128, 1024, 10),  # 128 - 64 - 2 * 16 leaves 32: ten connections of three
        (160, 12, 12),  # room for the cap asked: kept, and nothing said
    ],
)
def test_the_cap_fits_the_descriptor_limit(site: Path, limit: int, asked: int, cap: int) -> None:
    args = ["--quiet", "--max-connections", str(asked), "--slow-head", "120"]
    with running_server(site, *args, plant=_lowered(limit)) as srv:
        held = []
        try:
            for _ in range(cap):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=5.0)
                held.append(s)
                # A whole request and the start of the next: once its answer
                # is here, the connection is mid-request, and holds its slot.
                s.sendall(GET_HELLO + b"GET /hello.txt HTTP/1.1\r\n")
                assert parse_replies(s.recv(4096))[0].body == HELLO
            # One more is refused at once, before its request (sent none, so
            # that no reset races the answer).
            replies = parse_replies(exchange(srv.port, b"", half_close=False))
            assert [(r.status, r.headers["Retry-After"]) for r in replies] == [(503, "1")]
        finally:
            for s in held:
                s.close()
        assert srv.stop() == 0
        said = [line for line in srv.log().splitlines() if "RLIMIT_NOFILE" in line]
        if cap < asked:
            assert said == [
                f"quorva: {limit} descriptors (RLIMIT_NOFILE) hold {cap} connections, "
                f"not {asked}: serving at most {cap}"
            ]
        else:
            assert said == []


# -- a lookup out of descriptors ---------------------------------------------

# Where a lookup is made to fail: the path asked, and the call that fails
# (a name given to os.open, or the call itself).
LOOKUPS = [
    ("/hello.txt", "open hello.txt", errno.EMFILE),
    ("/hello.txt", "open hello.txt", errno.ENFILE),
    ("/big.bin", "reopen big.bin", errno.EMFILE),  # looked up fine, then opened to send
    ("/a/b/deep.txt", "open_beneath", errno.EMFILE),
    ("/a/b/deep.txt", "walk b", errno.EMFILE),  # the walk, without openat2
    ("/", "dup", errno.EMFILE),  # the root's own descriptor, copied
    ("/a/", "scandir", errno.EMFILE),  # a listing
    ("/hello.txt", "stat hello.txt", errno.ENOMEM),
]


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    (tmp_path / "hello.txt").write_bytes(HELLO)
    (tmp_path / "big.bin").write_bytes(b"b" * (MEMORY_MAX + 1))  # sent from disk
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "b" / "deep.txt").write_bytes(HELLO)
    return tmp_path


def _fail(monkeypatch: pytest.MonkeyPatch, root: str, how: str, code: int) -> None:
    """Makes one call of the lookup fail with `code`: `how` is the call and
    the name it fails for (a name below a folder's descriptor; "reopen",
    the absolute path of a file opened again to send it)."""
    err = OSError(code, os.strerror(code))
    call, _, name = how.partition(" ")
    if call == "open_beneath":

        def beneath(dirfd: int, path: str, flags: int) -> int:
            raise err

        monkeypatch.setattr(quorva.resolve, "_open_beneath", beneath)
        return
    if call == "walk":
        monkeypatch.setattr(quorva.resolve, "_open_beneath", None)
    attr = "open" if call in ("reopen", "walk") else call
    real = getattr(os, attr)
    bad = os.path.join(root, name) if call == "reopen" else name

    def failing(*args: Any, **kwargs: Any) -> Any:
        if call in ("dup", "scandir") or args[0] == bad:
            raise err
        return real(*args, **kwargs)

    monkeypatch.setattr(os, attr, failing)


@pytest.mark.parametrize(("path", "how", "code"), LOOKUPS, ids=[f"{h}-{c}" for _, h, c in LOOKUPS])
def test_a_lookup_out_of_descriptors_is_503(
    tree: Path, monkeypatch: pytest.MonkeyPatch, path: str, how: str, code: int
) -> None:
    # Not the client's fault, nor a missing file: 503 with Retry-After, and
    # nothing remembered, so that the same path is served once there are
    # descriptors again.
    app = App(tree, listing=True)
    try:
        with monkeypatch.context() as m:
            _fail(m, app.root, how, code)
            resp = app.respond(b"GET", path.encode(), {})
            fields = dict(resp.head.fields)
            resp.close()
        assert (resp.status, fields.get(b"Retry-After")) == (503, b"1")
        again = app.respond(b"GET", path.encode(), {})
        again.close()
        assert again.status == 200
    finally:
        app.close()


# -- accepting out of descriptors --------------------------------------------


def test_an_accept_out_of_descriptors_reclaims_and_is_said_once_a_second(
    tree: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Each refused accept closes an idle connection to make room for the one
    # waiting in the queue; the error is said at most once a second, so a
    # flood of refusals cannot flood the log.
    loop = asyncio.new_event_loop()
    app = App(tree)
    server = Server(app, access_log=None)
    server._loop = loop
    said: list[str] = []
    loop.set_exception_handler(lambda _, ctx: said.append(ctx["message"]))
    idle = [Wire(server) for _ in range(3)]
    try:
        clock = [1000.0]
        monkeypatch.setattr(time, "monotonic", lambda: clock[0])
        exc = OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        for now in (1000.0, 1000.5, 1001.0, 1001.9):
            clock[0] = now
            server._accept_refused(exc)
        assert said == [f"quorva: cannot accept a connection: {os.strerror(errno.EMFILE)}"] * 2
        assert [w.transport.closed for w in idle] == [True] * 3
        assert server.connections == set()
    finally:
        for w in idle:
            w.close()
        app.close()
        loop.close()
