"""Running short of descriptors: the cap that the descriptor limit can
hold, accepting that fails for want of descriptors, and a lookup that does.

A server whose cap does not fit its descriptor limit fails everywhere at
once when the descriptors run out; these are the answers it gives instead.
"""

from __future__ import annotations

import socket
from pathlib import Path

import pytest
from server_util import exchange, parse_replies, running_server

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
