"""Ready answers: a read that repeats a request answered before gets the
same bytes again without the parser or the app, and only while they are
still the right answer (ready.py).

Every test runs on a fixed wall clock, so that the Date second cannot turn
between two reads, and with a metadata TTL far longer than any test, so
that an entry expires only where a test makes it.
"""

from __future__ import annotations

import asyncio
import io
import os
import re
import resource
import socket
import time
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import Clock
from fake_transport import Wire, parse
from server_util import running_server

import quorva._serve
from quorva.app import NOT_PLAIN, PLAIN_KEYS, App
from quorva.protocol import Connection, Phase
from quorva.ready import (
    READY_COPY_MAX,
    READY_MAX,
    Offer,
    ReadyAnswers,
    app_scanner,
    head_scanner,
)
from quorva.server import Limits, Server

READY_FILES_MAX = 64  # the files bound of the tables made here
OLD = 1_000_000_000  # a fixed mtime, long past
BIG = bytes(range(256)) * (16 << 10)  # 4 MiB: outgrows a socket pair's buffer
MID = bytes(reversed(range(256))) * 256  # 64 KiB: from memory, kept as a file


@pytest.fixture
def site(tmp_path: Path) -> Path:
    (tmp_path / "a.txt").write_bytes(b"hello")
    (tmp_path / "big.bin").write_bytes(BIG)
    (tmp_path / "mid.bin").write_bytes(MID)
    for name in ("a.txt", "big.bin", "mid.bin"):
        os.utime(tmp_path / name, (OLD, OLD))
    return tmp_path


def make_server(
    site: Path, *, cache_mb: int = 64, meta_ttl: float = 3600.0, **options: Any
) -> Server:
    app = App(site, meta_ttl=meta_ttl, cache_mb=cache_mb)
    srv = Server(app, **{"access_log": None, **options})
    srv._loop = asyncio.new_event_loop()
    return srv


def shut(server: Server, *wires: Wire) -> None:
    """Ends a test's connections, then the server made for it."""
    for w in wires:
        w.conn.connection_lost(None)
        w.close()
    server.ready.clear()
    server.ready_proxied.clear()
    server.app.close()
    server.loop.close()


@pytest.fixture
def server(site: Path, clock: Clock) -> Iterator[Server]:
    srv = make_server(site)
    yield srv
    srv.ready.clear()
    srv.app.close()
    srv.loop.close()


@pytest.fixture
def calls(server: Server, monkeypatch: pytest.MonkeyPatch) -> list[bytes]:
    """The targets `App.respond` was asked for."""
    seen: list[bytes] = []
    real = server.app.respond

    def respond(method: bytes, target: bytes, headers: Any) -> Any:
        seen.append(target)
        return real(method, target, headers)

    monkeypatch.setattr(server.app, "respond", respond)
    return seen


@pytest.fixture
def wire(server: Server) -> Iterator[Wire]:
    w = Wire(server)
    yield w
    w.conn.connection_lost(None)
    w.close()


def req(path: bytes, extra: bytes = b"", version: bytes = b"1.1") -> bytes:
    return b"GET " + path + b" HTTP/" + version + b"\r\nHost: x\r\n" + extra + b"\r\n"


def key(server: Server, data: bytes) -> str:
    """The table's key for a read: what the head scanner makes of it."""
    scanned = server.scanner.scan(data)
    assert scanned is not None
    return scanned[0]


# read -> whether a second connection that sends it is answered from the table
SHAPES = [
    ("plain", req(b"/a.txt"), True),
    ("head", b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", True),
    ("revalidation", req(b"/a.txt", b'If-None-Match: "x"\r\n'), True),
    ("gzip asked", req(b"/a.txt", b"Accept-Encoding: gzip\r\n"), True),
    ("1.0 keep-alive", req(b"/a.txt", b"Connection: keep-alive\r\n", b"1.0"), True),
    ("memory file", req(b"/mid.bin"), True),
    ("close asked", req(b"/a.txt", b"Connection: close\r\n"), False),
    ("1.0 closes", req(b"/a.txt", version=b"1.0"), False),
    ("range", req(b"/a.txt", b"Range: bytes=0-1\r\n"), False),
    (
        "date condition",
        req(b"/a.txt", b"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
        False,
    ),
    ("missing", req(b"/nothing"), False),
    ("two in one read", req(b"/a.txt") * 2, False),
]


@pytest.mark.parametrize(("name", "data", "kept"), SHAPES, ids=[s[0] for s in SHAPES])
def test_which_reads_are_answered_again(
    server: Server, calls: list[bytes], name: str, data: bytes, kept: bool
) -> None:
    first, second = Wire(server), Wire(server)
    try:
        first.conn.data_received(data)
        asked = len(calls)
        second.conn.data_received(data)
        assert asked > 0 and len(calls) == (asked if kept else 2 * asked)
        assert len(server.ready) == (1 if kept else 0)
        # The same bytes either way (a file's body through the kernel).
        first.sock_b.setblocking(False)
        second.sock_b.setblocking(False)
        assert second.transport.out + drain(second) == first.transport.out + drain(first)
    finally:
        for w in (first, second):
            w.conn.connection_lost(None)
            w.close()


UA1 = b"User-Agent: Mozilla/5.0 (X11) build/1\r\nCookie: sid=1\r\n"
UA2 = b"User-Agent: Mozilla/5.0 (Mac) build/2\r\nCookie: sid=2; theme=3\r\n"

# (first read, second read, whether the second is answered from the table)
PAIRS = [
    ("cookie and agent differ", req(b"/a.txt", UA1), req(b"/a.txt", UA2), True),
    ("fields that change nothing", req(b"/a.txt"), req(b"/a.txt", UA2 + b"Accept: */*\r\n"), True),
    (
        "names' case and spacing",
        req(b"/a.txt", b"accept-encoding:gzip\r\n"),
        req(b"/a.txt", b"Accept-Encoding: \tgzip  \r\n"),
        True,
    ),
    ("an empty body declared", req(b"/a.txt"), req(b"/a.txt", b"Content-Length: 0\r\n"), True),
    (
        "another coding",
        req(b"/a.txt", b"Accept-Encoding: gzip\r\n"),
        req(b"/a.txt", b"Accept-Encoding: br\r\n"),
        False,
    ),
    (
        "another tag",
        req(b"/a.txt", b'If-None-Match: "x"\r\n'),
        req(b"/a.txt", b'If-None-Match: "y"\r\n'),
        False,
    ),
    ("another query", req(b"/a.txt?1"), req(b"/a.txt?2"), False),
    ("HEAD after GET", req(b"/a.txt"), b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", False),
    ("1.0 after 1.1", req(b"/a.txt"), req(b"/a.txt", b"Connection: keep-alive\r\n", b"1.0"), False),
    (
        "a repeated coding field",
        req(b"/a.txt", b"Accept-Encoding: gzip\r\n"),
        req(b"/a.txt", b"Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n"),
        False,
    ),
    ("a folded line", req(b"/a.txt", UA1), req(b"/a.txt", b"User-Agent: a\r\n b\r\n"), False),
    ("a bare line feed", req(b"/a.txt", UA1), req(b"/a.txt", b"User-Agent: a\n"), False),
    ("a space before the colon", req(b"/a.txt"), req(b"/a.txt", b"Cookie : x\r\n"), False),
    ("a body", req(b"/a.txt"), req(b"/a.txt", b"Content-Length: 2\r\n") + b"hi", False),
    ("no Host", req(b"/a.txt"), b"GET /a.txt HTTP/1.1\r\nCookie: x\r\n\r\n", False),
    ("a second Host", req(b"/a.txt"), req(b"/a.txt", b"Host: y\r\n"), False),
    ("an upgrade", req(b"/a.txt"), req(b"/a.txt", b"Upgrade: h2c\r\n"), False),
    ("the next request begun", req(b"/a.txt"), req(b"/a.txt") + b"GET /a", False),
]


@pytest.mark.parametrize(("name", "first", "second", "kept"), PAIRS, ids=[p[0] for p in PAIRS])
def test_what_decides_a_kept_answer(
    server: Server,
    site: Path,
    calls: list[bytes],
    name: str,
    first: bytes,
    second: bytes,
    kept: bool,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # The second read is answered from the table only where it differs from
    # the first in nothing that changes the answer, and either way exactly
    # as a server that never saw the first answers it.
    # Within the entry's life (meta_ttl) the native replay answers by
    # itself: the table's own look (`get`) is for what it leaves.
    hits: list[object] = []
    looks: list[str] = []
    real_replay, real_get = Connection._replay, ReadyAnswers.get

    def native(*args: Any) -> Any:
        # The native replay, as the connection calls it: an answer it
        # found is a hit, whether it went whole or in part.
        found = quorva._serve.replay(*args)
        if found is not None and len(found) == 3:
            hits.append(found[0])
        return found

    def replay(self: Connection, ready: Any, logged: Any) -> None:
        hits.append(ready)  # found by the table's own look
        real_replay(self, ready, logged)

    def get(self: ReadyAnswers, data: str) -> Any:
        looks.append(data)
        return real_get(self, data)

    monkeypatch.setattr(Connection, "_replay", replay)
    monkeypatch.setattr(ReadyAnswers, "get", get)
    one, two = Wire(server), Wire(server)
    one.conn.replay = two.conn.replay = native
    fresh = make_server(site)
    ref = Wire(fresh)
    try:
        one.conn.data_received(first)
        asked = len(calls)
        looks.clear()
        two.conn.data_received(second)
        assert asked > 0 and bool(hits) == kept
        assert not (kept and looks)
        assert (len(calls) == asked) == (kept or parse(wire_bytes(two))[0][0] != 200)
        ref.conn.data_received(second)
        assert wire_bytes(two) == wire_bytes(ref)
    finally:
        for w in (one, two, ref):
            w.conn.connection_lost(None)
            w.close()
        fresh.app.close()
        fresh.loop.close()


def test_the_scanner_keys_only_what_it_reads_whole() -> None:
    # A read is keyed only where it is one whole head, each field within
    # the parser's limits; anything else is the parser's.
    server_limits = dict(max_url=32, max_headers=3, max_header_bytes=120)
    scanner = head_scanner(**server_limits, logged=frozenset({b"user-agent"}))
    ok = b"GET /a HTTP/1.1\r\nHost: x\r\nUser-Agent: ua\r\n\r\n"
    assert scanner.scan(ok) == ("GET /a 1", {b"user-agent": b"ua"})
    for data in (
        ok[:-2],  # not yet whole
        ok + ok,  # two requests
        b"GET /" + b"a" * 32 + b" HTTP/1.1\r\nHost: x\r\n\r\n",  # past max_url
        b"GET /a HTTP/1.1\r\n" + b"X: y\r\n" * 3 + b"Host: x\r\n\r\n",  # past max_headers
        b"GET /a HTTP/1.1\r\nHost: x\r\nX: " + b"y" * 120 + b"\r\n\r\n",  # past the bytes
        b"POST /a HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET a HTTP/1.1\r\nHost: x\r\n\r\n",  # not origin-form
        b"GET /a HTTP/2.0\r\nHost: x\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\nUser-Agent: b\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: x\r\nX: \x01\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n",
        b"GET /a HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: x\r\n\r\n",
    ):
        assert scanner.scan(data) is None, data
    # The key fields, in a fixed order whatever the order on the wire.
    a = scanner.scan(
        b"GET /a HTTP/1.1\r\nAccept-Encoding: br\r\nHost: x\r\nIf-None-Match: t\r\n\r\n"
    )
    b = scanner.scan(
        b"GET /a HTTP/1.1\r\nIf-None-Match: t\r\nHost: x\r\nAccept-Encoding: br\r\n\r\n"
    )
    assert a is not None and b is not None and a[0] == b[0] == "GET /a 1\nat\nbbr"


def head(fields: bytes, version: bytes = b"1.1") -> bytes:
    return b"GET /a HTTP/" + version + b"\r\n" + fields + b"\r\n"


SCAN_LIMITS = dict(max_url=8192, max_headers=100, max_header_bytes=16384)
LOGGED = frozenset({b"user-agent", b"referer"})
LONG_NAME = b"x-" + b"l" * 30  # as long as a name the scanner matches may be
# Names in more than one role, one of them twice, and an empty one, which no
# field has: a key is a key before anything else (its letter from its first
# place), then a logged field, then a field left to the parser, then the
# framing fields the scanner knows.
OVERLAPPING = (
    (b"x-k", b"x-kl", b"x-k", b"content-length"),
    (b"x-lb", b"x-k", b"x-b", b""),
    (b"x-kl", b"x-lb", b"connection", LONG_NAME),
)


def server_made_again() -> quorva._serve.HeadScanner:
    """A scanner made with OVERLAPPING, then made again as the server's."""
    scanner = quorva._serve.HeadScanner(*OVERLAPPING, *SCAN_LIMITS.values())
    scanner.__init__(  # type: ignore[misc]
        PLAIN_KEYS, tuple(sorted(NOT_PLAIN)), tuple(sorted(LOGGED)), *SCAN_LIMITS.values()
    )
    return scanner


SCANNERS: dict[str, Callable[[], quorva._serve.HeadScanner]] = {
    "server": lambda: head_scanner(**SCAN_LIMITS, logged=LOGGED),
    "server made again": server_made_again,
    "with origin": lambda: app_scanner(NOT_PLAIN | {b"origin"}, **SCAN_LIMITS, logged=LOGGED),
    "overlapping": lambda: quorva._serve.HeadScanner(*OVERLAPPING, *SCAN_LIMITS.values()),
    "framing left": lambda: quorva._serve.HeadScanner(
        (), (b"content-length", b"user-agent"), (b"user-agent",), *SCAN_LIMITS.values()
    ),
}

H = b"Host: x\r\n"
PLAIN: tuple[str, dict[bytes, bytes]] = ("GET /a 1", {})
# (what the read is, the read, what the server's scanner makes of it)
SERVER_READS: list[tuple[str, bytes, Any]] = [
    (
        "names in any case",
        head(
            b"hOsT: x\r\nACCEPT-ENCODING: gzip\r\nIf-None-Match: t\r\nuSER-aGENT: u\r\nREFERER: r\r\n"
        ),
        ("GET /a 1\nat\nbgzip", {b"user-agent": b"u", b"referer": b"r"}),
    ),
    ("names around Host", head(b"Hosts: y\r\nHos: y\r\nHost: x\r\n"), PLAIN),
    ("Hosts is no Host", head(b"Hosts: x\r\n"), None),
    (
        "names around the key and logged ones",
        head(
            H + b"Accept-Encodings: gzip\r\nAccept-Encodin: gzip\r\nIf-None-Match-X: t\r\n"
            b"If-None-Matc: t\r\nUser-Agents: u\r\nReferer-: r\r\n"
        ),
        PLAIN,
    ),
    (
        "names around the bails and framing ones",
        head(
            H + b"Ranges: x\r\nRang: x\r\nIf-Matchx: x\r\nContent-Lengths: 5\r\n"
            b"Connections: close\r\nExpects: x\r\nUpgrad: x\r\nKeep-Alives: x\r\n"
        ),
        PLAIN,
    ),
    (
        "names of the same length and ends as known ones",
        head(
            H + b"Hxst: y\r\nRxnge: x\r\nIf-Nxne-Match: t\r\nUser-Xgent: u\r\n"
            b"Content-Lxngth: 5\r\nUpgrxde: x\r\n"
        ),
        PLAIN,
    ),
    (
        "names beyond 32 bytes are none",
        head(H + b"If-None-Match-" + b"x" * 19 + b": t\r\n" + b"X" * 32 + b"Host: y\r\n"),
        PLAIN,
    ),
    ("a key field twice", head(H + b"Accept-Encoding: gzip\r\naccept-encoding: gzip\r\n"), None),
    ("the other key field twice", head(H + b"If-None-Match: t\r\nIf-None-Match: t\r\n"), None),
    ("a logged field twice", head(H + b"Referer: r\r\nreferer: r\r\n"), None),
    ("Host twice", head(H + b"HOST: x\r\n"), None),
    ("no Host", head(b"Accept: */*\r\n"), None),
    ("1.0 needs no Host", head(b"Connection: keep-alive\r\n", b"1.0"), ("GET /a 0", {})),
    ("no body", head(H + b"Content-Length: 0\r\n"), PLAIN),
    ("a body", head(H + b"Content-Length: 1\r\n"), None),
    ("no body twice", head(H + b"content-length: 0\r\nContent-Length: 0\r\n"), None),
    ("keep-alive in any case", head(H + b"connection: Keep-Alive\r\n"), PLAIN),
    ("close", head(H + b"Connection: close\r\n"), None),
    ("keep-alive twice", head(H + b"Connection: keep-alive\r\nConnection: keep-alive\r\n"), None),
    ("chunked", head(H + b"TRANSFER-ENCODING: chunked\r\n"), None),
    ("Expect", head(H + b"Expect: 100-continue\r\n"), None),
    ("Upgrade", head(H + b"upgrade: h2c\r\n"), None),
    ("Proxy-Connection", head(H + b"Proxy-Connection: keep-alive\r\n"), None),
    ("Keep-Alive", head(H + b"Keep-Alive: timeout=5\r\n"), None),
    ("Range", head(H + b"Range: bytes=0-1\r\n"), None),
    ("If-Match", head(H + b"If-Match: t\r\n"), None),
    ("If-Range", head(H + b"If-Range: t\r\n"), None),
    ("If-Modified-Since", head(H + b"If-Modified-Since: x\r\n"), None),
    ("If-Unmodified-Since", head(H + b"if-unmodified-since: x\r\n"), None),
    ("Origin changes nothing", head(H + b"Origin: https://a.example\r\n"), PLAIN),
    (
        "another scanner's names are none",
        head(H + b"X-K: 1\r\nX-KL: 2\r\nX-LB: 3\r\nX-B: 4\r\n" + LONG_NAME + b": 5\r\n"),
        PLAIN,
    ),
]
# (scanner, what the read is, the read, what the scanner makes of it)
SCANS: list[tuple[str, str, bytes, Any]] = [
    *((scanner, *read) for scanner in ("server", "server made again") for read in SERVER_READS),
    ("with origin", "Origin", head(H + b"oRiGiN: https://a.example\r\n"), None),
    ("with origin", "names around Origin", head(H + b"Origins: x\r\nOrigi: x\r\n"), PLAIN),
    (
        "with origin",
        "the rest as the server's",
        head(H + b"If-None-Match: t\r\nUser-Agent: u\r\n"),
        ("GET /a 1\nat", {b"user-agent": b"u"}),
    ),
    ("with origin", "Range", head(H + b"Range: bytes=0-1\r\n"), None),
    ("overlapping", "a key's first place", head(H + b"X-K: 1\r\n"), ("GET /a 1\na1", {})),
    ("overlapping", "that key twice", head(H + b"X-K: 1\r\nx-k: 1\r\n"), None),
    ("overlapping", "a key before a log", head(H + b"X-KL: 2\r\n"), ("GET /a 1\nb2", {})),
    ("overlapping", "a log before a bail", head(H + b"X-LB: 3\r\n"), ("GET /a 1", {b"x-lb": b"3"})),
    ("overlapping", "a bail", head(H + b"X-B: 4\r\n"), None),
    (
        "overlapping",
        "a key before framing",
        head(H + b"Content-Length: 7\r\n"),
        ("GET /a 1\nd7", {}),
    ),
    (
        "overlapping",
        "a log before framing",
        head(H + b"Connection: close\r\n"),
        ("GET /a 1", {b"connection": b"close"}),
    ),
    (
        "overlapping",
        "a logged Connection keeps no 1.0 alive",
        head(b"Connection: keep-alive\r\n", b"1.0"),
        None,
    ),
    (
        "overlapping",
        "a 32-byte name",
        head(H + LONG_NAME.upper() + b": v\r\n"),
        ("GET /a 1", {LONG_NAME: b"v"}),
    ),
    (
        "overlapping",
        "33-byte names that begin as a 32-byte one",
        head(H + LONG_NAME + b"l: v\r\n" + LONG_NAME + b"x: w\r\n"),
        ("GET /a 1", {}),
    ),
    ("overlapping", "Host twice", head(H + H), None),
    ("overlapping", "Upgrade", head(H + b"Upgrade: h2c\r\n"), None),
    (
        "overlapping",
        "all at once",
        head(b"Content-Length: 7\r\nX-LB: 3\r\nX-KL: 2\r\n" + H + b"X-K: 1\r\nConnection: x\r\n"),
        ("GET /a 1\na1\nb2\nd7", {b"x-lb": b"3", b"connection": b"x"}),
    ),
    ("framing left", "a bail before framing", head(H + b"Content-Length: 0\r\n"), None),
    (
        "framing left",
        "a log before a bail",
        head(H + b"User-Agent: u\r\n"),
        ("GET /a 1", {b"user-agent": b"u"}),
    ),
]


@pytest.mark.parametrize(
    ("scanner", "name", "data", "expected"), SCANS, ids=[f"{s[0]}: {s[1]}" for s in SCANS]
)
def test_the_scanner_knows_each_name_by_its_role(
    scanner: str, name: str, data: bytes, expected: Any
) -> None:
    # Each name the scanner knows, in any case, is matched whole and in
    # one role only, whatever else it knows: a key field, a logged one, one
    # left to the parser, or one of the framing fields it judges itself.
    # A name a byte longer or shorter, or with another byte within, is none
    # of them, and so is every name beyond 32 bytes.
    assert SCANNERS[scanner]().scan(data) == expected


@pytest.mark.parametrize("length", [7, 16, 40])
def test_the_scanner_judges_every_byte_of_a_value(length: int) -> None:
    # A value is read many bytes at a time until a control byte: each byte
    # at each place of a value must be judged as the rule does, HTAB and
    # obs-text allowed (RFC 9110 §5.5), any other control byte or DEL the
    # parser's.
    scanner = head_scanner(**SCAN_LIMITS, logged=LOGGED)
    for byte in range(256):
        allowed = byte == 0x09 or (byte >= 0x20 and byte != 0x7F)
        for at in range(length):
            value = bytearray(b"v" * length)
            value[at] = byte
            scanned = scanner.scan(head(H + b"User-Agent: " + bytes(value) + b"\r\n"))
            expected = ("GET /a 1", {b"user-agent": bytes(value).strip(b" \t")})
            assert scanned == (expected if allowed else None), (byte, at)


TCHARS = frozenset(b"!#$%&'*+-.^_`|~0123456789" + bytes(range(65, 91)) + bytes(range(97, 123)))


@pytest.mark.parametrize("length", [7, 16, 40])
def test_the_scanner_judges_every_byte_of_a_name(length: int) -> None:
    # A name too is read many bytes at a time: each byte at each place is
    # a tchar (RFC 9110 §5.6.2), the colon that ends the name, or the
    # parser's; and a known name is known in any case at every place.
    scanner = head_scanner(**SCAN_LIMITS, logged=LOGGED)
    for byte in range(256):
        for at in range(length):
            name = bytearray(b"x" * length)
            name[at] = byte
            allowed = byte in TCHARS or (byte == ord(":") and at > 0)
            scanned = scanner.scan(head(H + bytes(name) + b": v\r\n"))
            assert scanned == (PLAIN if allowed else None), (byte, at)
    known = b"transfer-encoding"  # framing, past one vector: the parser's
    for at in range(len(known)):
        flipped = bytearray(known)
        flipped[at] = flipped[at] ^ 0x20 if flipped[at] != ord("-") else flipped[at]
        assert scanner.scan(head(H + bytes(flipped) + b": chunked\r\n")) is None, at
        other = bytearray(known)
        other[at] = ord("x") if other[at] != ord("x") else ord("y")
        assert scanner.scan(head(H + bytes(other) + b": chunked\r\n")) == PLAIN, at


@pytest.mark.parametrize("meta_ttl", [3600.0, 0.0], ids=["native", "after a revalidation"])
def test_a_replayed_connection_is_idle_again(
    site: Path, clock: Clock, monkeypatch: pytest.MonkeyPatch, meta_ttl: float
) -> None:
    # After a replay a connection is idle again as after any answer: the
    # newest of the idle (reclaimed last), its idle deadline from now.
    # Past meta_ttl the table's own look finds the answer, and Python
    # sends it.
    server = make_server(site, meta_ttl=meta_ttl)
    wire, other = Wire(server), Wire(server)
    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    try:
        wire.conn.data_received(req(b"/a.txt"))  # answered by App.respond
        other.conn.data_received(req(b"/a.txt"))  # a replay
        assert list(server.idle) == [wire.conn, other.conn]
        now[0] += 5.0
        server.stalled[wire.conn] = None  # as the sweeper marks a slow one
        wire.conn.data_received(req(b"/a.txt"))  # a replay
        assert list(server.idle) == [other.conn, wire.conn]
        assert wire.conn not in server.stalled  # judged again from now
        assert wire.conn.phase == Phase.IDLE
        assert wire.conn.deadline == now[0] + server.limits.idle_timeout
        assert [a[0] for a in parse(wire_bytes(wire))] == [200, 200]
    finally:
        shut(server, wire, other)


def test_the_native_read_sees_the_server_as_python_does(
    site: Path, clock: Clock, monkeypatch: pytest.MonkeyPatch
) -> None:
    # What a replay reads of the server it reads as Python would after any
    # change: a new value in the instance, then a property put on its class,
    # which comes before the instance's own.
    class Watched(Server):
        pass

    server = make_server(site)
    server.__class__ = Watched
    wire = Wire(server)
    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    try:
        wire.conn.data_received(req(b"/a.txt"))  # answered by App.respond
        for timeout, where in ((7.0, "instance"), (9.0, "class")):
            limits = Limits(idle_timeout=timeout)
            if where == "instance":
                server.limits = limits
            else:

                def held(self: Server, limits: Limits = limits) -> Limits:
                    return limits

                Watched.limits = property(held)  # type: ignore[assignment]
            for _ in range(2):  # the first read after a change, and one after it
                wire.conn.data_received(req(b"/a.txt"))  # a replay
                assert wire.conn.deadline == now[0] + timeout, where
        assert [a[0] for a in parse(wire_bytes(wire))] == [200] * 5
    finally:
        shut(server, wire)


def test_a_request_over_two_reads_is_not_kept(server: Server, wire: Wire) -> None:
    wire.conn.data_received(req(b"/a.txt")[:-2])
    wire.conn.data_received(b"\r\n")
    assert [a[0] for a in parse(bytes(wire.transport.out))] == [200]
    assert len(server.ready) == 0


def test_a_new_second_sends_the_kept_answer_with_its_own_date(
    server: Server, wire: Wire, calls: list[bytes], clock: Clock
) -> None:
    for _ in range(2):
        wire.conn.data_received(req(b"/a.txt"))
    clock.now += 1
    wire.conn.data_received(req(b"/a.txt"))
    dates = [a[1]["Date"] for a in parse(wire_bytes(wire))]
    assert dates == ["Tue, 14 Nov 2023 22:13:20 GMT"] * 2 + ["Tue, 14 Nov 2023 22:13:21 GMT"]
    assert len(calls) == 1  # the Date is the clock's: nothing else changed


def test_an_expired_entry_ends_its_answers(site: Path, clock: Clock) -> None:
    server = make_server(site, meta_ttl=0.2)
    wire = Wire(server)
    try:
        wire.conn.data_received(req(b"/a.txt"))
        assert len(server.ready) == 1
        (site / "a.txt").write_bytes(b"edited!")
        time.sleep(0.3)  # past the entry's life (the Date second is fixed)
        wire.conn.data_received(req(b"/a.txt"))
        assert [a[2] for a in parse(bytes(wire.transport.out))] == [b"hello", b"edited!"]
    finally:
        shut(server, wire)


@pytest.mark.parametrize("how", ["replaced", "rewritten in place"])
def test_a_kept_file_that_changed_is_not_sent(
    site: Path, clock: Clock, how: str, tmp_path_factory: pytest.TempPathFactory
) -> None:
    # The entry still holds (a long TTL): only the check of the name
    # against the open file's inode, size and mtime can tell.
    server = make_server(site, cache_mb=0)  # every body from the file
    wire = Wire(server)
    try:
        wire.sock_b.setblocking(False)
        wire.conn.data_received(req(b"/mid.bin"))
        assert drain(wire) == MID
        assert server.ready.get(key(server, req(b"/mid.bin"))) is not None
        new = MID[::-1]  # the same size
        if how == "replaced":
            (site / "mid.tmp").write_bytes(new)
            os.utime(site / "mid.tmp", (OLD, OLD))
            os.replace(site / "mid.tmp", site / "mid.bin")
        else:
            (site / "mid.bin").write_bytes(new)
            os.utime(site / "mid.bin", (OLD + 1, OLD + 1))
        wire.conn.data_received(req(b"/mid.bin"))
        assert drain(wire) == new
        # The bodies went through the kernel: only the heads are here.
        first, second = re.findall(rb"ETag: (\S+)\r\n", wire.transport.out)
        assert first != second
    finally:
        shut(server, wire)


@pytest.mark.parametrize(("cache_mb", "body"), [(64, b"hello"), (0, MID)])
def test_a_kept_file_answers_as_a_body_in_memory_does(
    site: Path, clock: Clock, cache_mb: int, body: bytes
) -> None:
    # Its folder moved away leaves the file as it was (its inode's numbers
    # unchanged): within meta_ttl the entry holds, and the answer from the
    # open file is the one a body in memory gives, not the Python path's
    # look at a name that is gone.  Past meta_ttl the entry's renewal looks
    # at the name, and finds it gone as it finds a file removed (test_renew).
    (site / "sub").mkdir()
    (site / "sub" / "f.bin").write_bytes(body)
    os.utime(site / "sub" / "f.bin", (OLD, OLD))
    server = make_server(site, cache_mb=cache_mb)
    wire = Wire(server)
    ask = req(b"/sub/f.bin")
    try:
        wire.sock_b.setblocking(False)
        wire.conn.data_received(ask)
        drain(wire)
        assert (server.ready.map[key(server, ask)].fd >= 0) == (cache_mb == 0)
        got = []
        for move in (False, True):
            if move:
                (site / "sub").rename(site / "gone")
            wire.conn.data_received(ask)
            got.append(drain(wire))  # a replay: all of it on the socket
        assert [(a[0], a[2]) for g in got for a in parse(g)] == [(200, body)] * 2
    finally:
        shut(server, wire)


@pytest.mark.parametrize("meta_ttl", [3600.0, 0.0])
def test_a_kept_file_is_looked_at_once_per_answer(
    site: Path, clock: Clock, monkeypatch: pytest.MonkeyPatch, meta_ttl: float
) -> None:
    # Past meta_ttl the entry's revalidation stats the file, and the kept
    # descriptor needs no look of its own.  Within it, the one look is the
    # native replay's own fstat, none in Python
    # (test_a_kept_file_that_changed_is_not_sent shows that it is made).
    server = make_server(site, cache_mb=0, meta_ttl=meta_ttl)
    wire = Wire(server)
    looked: list[str] = []
    real_stat = os.stat

    def stat(path: Any, *args: Any, **kwargs: Any) -> os.stat_result:
        looked.append(os.fspath(path))
        return real_stat(path, *args, **kwargs)

    try:
        wire.sock_b.setblocking(False)
        wire.conn.data_received(req(b"/mid.bin"))
        assert drain(wire) == MID
        monkeypatch.setattr(os, "stat", stat)
        for _ in range(3):
            wire.conn.data_received(req(b"/mid.bin"))
            assert drain(wire).endswith(MID)  # the head too (MSG_MORE)
        monkeypatch.undo()
        assert looked.count(str(site / "mid.bin")) == (3 if meta_ttl == 0.0 else 0)
        assert len(server.ready) == 1  # each one a replay
    finally:
        monkeypatch.undo()
        shut(server, wire)


def wire_bytes(wire: Wire) -> bytes:
    """What reached the client, where every answer written through the
    transport came before those the replay wrote to the socket itself (a
    connection's first answer, then replays)."""
    wire.sock_b.setblocking(False)
    return bytes(wire.transport.out) + drain(wire)


def drain(wire: Wire) -> bytes:
    """Reads the far end of the socket pair, stepping the connection's file
    sender as the loop would, until the connection is idle again."""
    got = bytearray()
    while True:
        try:
            chunk = wire.sock_b.recv(1 << 20)
        except BlockingIOError:
            if wire.conn.file is None:
                return bytes(got)
            wire.conn._file_step()
            continue
        got += chunk


def test_a_file_that_waits_keeps_its_own_descriptor(
    site: Path, clock: Clock, server: Server, wire: Wire
) -> None:
    # The table lends its descriptor to a replay; when the socket fills, the
    # sender must hold its own, for the table may close its copy (a new
    # second, an eviction) and the number go to another file.
    wire.sock_b.setblocking(False)
    wire.conn.data_received(req(b"/big.bin"))
    assert wire.conn.phase == Phase.SEND
    assert drain(wire) == BIG
    wire.conn.data_received(req(b"/big.bin"))
    assert wire.conn.phase == Phase.SEND and wire.conn.file is not None
    server.ready.clear()
    other = [os.open(site / "a.txt", os.O_RDONLY) for _ in range(4)]
    try:
        # A replay writes its head to the socket itself, ahead of the file.
        head, _, body = drain(wire).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and body == BIG
    finally:
        for fd in other:
            os.close(fd)


def test_replays_are_logged_as_answers(site: Path, clock: Clock) -> None:
    # A trusted proxy's requests keep their forwarding headers, so the
    # same bytes from it and from anyone else log different clients.
    out = io.StringIO()
    server = make_server(site, access_log=out, forwarded_allow_ips=["192.0.2.1"])
    data = req(b"/a.txt", b"X-Forwarded-For: 203.0.113.9\r\n")
    proxy, other = Wire(server), Wire(server, peername=("198.51.100.7", 4000))
    try:
        for w in (proxy, other, proxy, other):
            w.conn.data_received(data)
        assert server.access_log is not None
        server.access_log.flush()
        lines = out.getvalue().splitlines()
        assert [line.split(" ")[0] for line in lines] == ["203.0.113.9", "198.51.100.7"] * 2
        assert len({line.partition(" ")[2] for line in lines}) == 1
        assert len(server.ready) == len(server.ready_proxied) == 1
    finally:
        shut(server, proxy, other)


def test_a_stopping_server_says_close(server: Server, wire: Wire) -> None:
    wire.conn.data_received(req(b"/a.txt"))
    server.closing = server.graceful = True
    wire.conn.data_received(req(b"/a.txt"))
    answers = parse(bytes(wire.transport.out))
    assert [(a[0], a[1].get("Connection")) for a in answers] == [(200, None), (200, "close")]


# -- the table's bounds ------------------------------------------------------


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def file_variant(real: str, made: bool = False) -> Any:
    """What the table reads of a variant of the file at `real`, as it is now."""
    st = os.stat(real)
    return types.SimpleNamespace(
        made=made,
        real=real,
        ino=st.st_ino,
        size=st.st_size,
        mtime_ns=st.st_mtime_ns,
        ctime_ns=st.st_ctime_ns,
    )


def test_the_table_is_bounded_and_closes_what_it_drops(server: Server, site: Path) -> None:
    app = server.app
    table = ReadyAnswers(lambda key: app, app.resolver.reopen, max_files=READY_FILES_MAX)
    request: Any = None  # the table only keeps it
    before = open_fds()
    for i in range(READY_MAX + 10):
        table.offer("%d" % i, Offer(b"x", b"", request, 200, 1, "k", None))
    assert len(table) == READY_MAX
    assert table.get("0") is None and table.get("%d" % (READY_MAX + 9)) is not None
    real = str(site / "a.txt")
    variant = file_variant(real)
    for i in range(READY_FILES_MAX + 5):
        offer = Offer(b"h", b"", request, 200, 5, "k", variant, os.open(real, os.O_RDONLY))
        table.offer("f%d" % i, offer)
    assert open_fds() == before + READY_FILES_MAX
    assert table.get("f%d" % (READY_FILES_MAX + 4)) is not None
    assert table.get("f0") is None
    table.clear()
    assert open_fds() == before and len(table) == 0


def test_bodies_kept_stay_within_the_byte_bound(server: Server) -> None:
    app = server.app
    table = ReadyAnswers(lambda key: app, app.resolver.reopen, max_bytes=64)
    request: Any = None
    for i in range(20):
        table.offer("%d" % i, Offer(b"h", b"x" * 8, request, 200, 8, "k", None))
    table.offer("large", Offer(b"h", b"x" * 9, request, 200, 9, "k", None))
    table.offer("head", Offer(b"h", b"", request, 304, 0, "k", None))
    kept = [k for k in ["%d" % i for i in range(20)] if table.get(k) is not None]
    assert kept == ["%d" % i for i in range(12, 20)]  # the newest 64 bytes
    assert table.get("large") is None and table.get("head") is not None


@pytest.mark.parametrize(
    ("files_first", "made", "size", "kept"),
    [
        (False, False, 8192, ["memory", "memory", "memory"]),
        # a file's bytes from the page cache while files may be kept
        (True, False, 8192, ["file", "file", "memory"]),
        # a small one costs less from memory
        (True, False, READY_COPY_MAX, ["memory", "memory", "memory"]),
        # a gzip made here is in no file
        (True, True, 8192, ["memory", "memory", "memory"]),
    ],
)
def test_where_workers_share_the_page_cache_files_go_out_from_it(
    server: Server, site: Path, files_first: bool, made: bool, size: int, kept: list[str]
) -> None:
    app = server.app
    table = ReadyAnswers(lambda key: app, app.resolver.reopen, max_files=2, files_first=files_first)
    data = bytes(range(256)) * (size // 256)
    (site / "b.bin").write_bytes(data)
    variant = file_variant(str(site / "b.bin"), made)
    request: Any = None
    try:
        for i in range(3):
            table.offer("%d" % i, Offer(b"h", data, request, 200, size, "k", variant))
        got = []
        for i in range(3):
            ready = table.get("%d" % i)
            assert ready is not None
            if ready.fd >= 0:
                assert (ready.body, os.pread(ready.fd, size, 0)) == (b"", data)
            got.append("file" if ready.fd >= 0 else "memory")
        assert got == kept
    finally:
        table.clear()


@pytest.mark.parametrize(
    ("processes", "path", "kept_open"),
    [(1, b"/b.bin", 0), (4, b"/b.bin", 1), (4, b"/a.txt", 0)],
    ids=["one worker", "one of four", "one of four, a small file"],
)
def test_a_worker_among_several_replays_a_file_from_the_page_cache(
    site: Path, clock: Clock, processes: int, path: bytes, kept_open: int
) -> None:
    # One worker keeps bodies in memory; each of several would keep a copy
    # of its own, where the page cache is one for all.
    data = bytes(range(256)) * 32  # 8 KiB
    (site / "b.bin").write_bytes(data)
    app = App(site, meta_ttl=3600.0)
    app.share_memory(processes)
    server = Server(app, access_log=None)
    server._loop = asyncio.new_event_loop()
    wire = Wire(server)
    try:
        wire.sock_b.setblocking(False)
        for _ in range(3):
            wire.conn.data_received(req(path))
        answers = parse(wire_bytes(wire))
        body = data if path == b"/b.bin" else b"hello"
        assert [got for _, _, got in answers] == [body] * 3
        assert (len(server.ready), server.ready.files) == (1, kept_open)
        share = 64 * 1024 * 1024 // processes
        assert app.bodies.read_budget == (share // 8 if processes > 1 else None)
    finally:
        shut(server, wire)


@pytest.mark.parametrize(("cache_mb", "processes"), [(64, 1), (64, 4), (1, 3)])
def test_a_workers_bodies_stay_within_its_share_and_a_half(
    site: Path, cache_mb: int, processes: int
) -> None:
    # The store's budget, and beside it what the ready tables may hold in
    # memory once the store has let go of their bodies.
    app = App(site, cache_mb=cache_mb)
    app.share_memory(processes)
    srv = Server(app, access_log=None)
    try:
        share = cache_mb * 1024 * 1024 // processes
        for table in (srv.ready, srv.ready_proxied):
            assert app.bodies.budget + table._max_bytes <= share + share // 2
    finally:
        app.close()


@pytest.mark.parametrize("trusted", [(), "192.0.2.1"], ids=["direct", "behind a proxy"])
def test_files_are_kept_open_by_the_tables_in_use(site: Path, trusted: Any) -> None:
    # What the descriptor limit leaves beside the connections goes to the
    # tables that answer: the proxied one only behind a trusted proxy.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = 4000 if hard == resource.RLIM_INFINITY else min(4000, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        srv = Server(
            App(site),
            access_log=None,
            limits=Limits(max_connections=100),
            forwarded_allow_ips=trusted,
        )
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        room = limit - 3 * 100 - 64
        if trusted:
            assert (srv.ready._max_files, srv.ready_proxied._max_files) == (room // 2,) * 2
        else:
            assert (srv.ready._max_files, srv.ready_proxied._max_files) == (room, 0)
    finally:
        srv.app.close()


def test_out_of_descriptors_the_answer_goes_unkept(
    site: Path, clock: Clock, monkeypatch: pytest.MonkeyPatch
) -> None:
    server = make_server(site, cache_mb=0)  # every body from the file
    wire = Wire(server)

    def dup(fd: int) -> int:
        raise OSError(24, "Too many open files")

    try:
        wire.sock_b.setblocking(False)
        monkeypatch.setattr(os, "dup", dup)
        wire.conn.data_received(req(b"/mid.bin"))
        assert drain(wire) == MID and len(server.ready) == 0
        assert wire.transport.out.startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        monkeypatch.undo()
        shut(server, wire)


@pytest.mark.parametrize("path", [b"/mid.bin", b"/a.txt"], ids=["a kept file", "from memory"])
def test_a_head_the_socket_takes_in_part_goes_on_through_the_transport(
    site: Path,
    clock: Clock,
    server: Server,
    wire: Wire,
    monkeypatch: pytest.MonkeyPatch,
    path: bytes,
) -> None:
    # A replay writes its answer to the socket itself; what of it the
    # socket does not take goes through the transport (and a kept file
    # after its head), whole and in order.
    wire.sock_b.setblocking(False)
    wire.conn.data_received(req(path))
    first = bytes(wire.transport.out) + drain(wire)
    wire.transport.out.clear()

    real = quorva._serve.replay

    def send_part(
        scanner: Any, table: Any, fresh: Any, data: bytes, sockfd: int, lines: Any, *rest: Any
    ) -> Any:
        # The answer found as the native replay finds it, its head written
        # as a socket that takes 10 bytes would.
        found = real(scanner, table, fresh, data, -1, lines, *rest)
        assert found is not None and len(found) == 3
        ready, logged, unsent = found
        os.write(sockfd, (lines[ready.status] + ready.head)[:10])
        return (ready, logged, unsent - 10)

    monkeypatch.setattr(wire.conn, "replay", send_part)
    wire.conn.data_received(req(path))
    got = drain(wire)
    assert wire.transport.out  # the rest went through the transport
    assert got[:10] + bytes(wire.transport.out) + got[10:] == first


# A read that holds a whole request and the start of the next: the bytes of
# the next one, split at each place a client's write may end.
NEXT = req(b"/mid.bin")
SPLITS = [
    ("its first byte", 1),
    ("its method", 4),
    ("its request line", NEXT.index(b"\r\n") + 2),
    ("all but its last byte", len(NEXT) - 1),
    ("all of it", len(NEXT)),
]


@pytest.mark.parametrize("cut", [s[1] for s in SPLITS], ids=[s[0] for s in SPLITS])
def test_a_read_with_more_than_its_request_is_not_answered_again(
    server: Server, wire: Wire, cut: int
) -> None:
    # The table holds the answer to the first request's bytes; a read of
    # those bytes and more must go to the parser, or the rest is lost.
    primer = Wire(server)
    try:
        primer.feed(req(b"/a.txt"))
        assert len(server.ready) == 1
    finally:
        primer.conn.connection_lost(None)
        primer.close()
    answers = wire.feed(req(b"/a.txt") + NEXT[:cut], NEXT[cut:])
    wire.sock_b.setblocking(False)
    out = bytes(wire.transport.out) + drain(wire)
    assert [(a[0], a[2]) for a in parse(out)] == [(200, b"hello"), (200, MID)]
    assert answers and not wire.transport.closed


def test_a_read_with_more_than_its_request_over_a_socket(site: Path) -> None:
    # The same over a real socket: the first request answered twice (the
    # second time from the table), then its bytes with the start of the
    # next in one write, the rest of that one after the first answer.
    with running_server(site, "--quiet") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5.0) as s:
            for _ in range(2):
                s.sendall(req(b"/a.txt"))
                assert _reply(s)[2] == b"hello"
            s.sendall(req(b"/a.txt") + NEXT[:4])
            assert _reply(s)[2] == b"hello"
            s.sendall(NEXT[4:])
            assert _reply(s)[:3:2] == (200, MID)
        assert srv.stop() == 0


def _reply(s: socket.socket) -> tuple[int, dict[str, str], bytes]:
    """One answer, read whole by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1 << 16)
    head_len = data.index(b"\r\n\r\n") + 4
    length = int(re.search(rb"Content-Length: (\d+)", data[:head_len]).group(1))  # type: ignore[union-attr]
    while len(data) < head_len + length:
        data += s.recv(1 << 16)
    assert len(data) == head_len + length  # nothing more was sent
    ((status, fields, body),) = parse(data)
    return status, fields, body


@pytest.mark.parametrize("from_file", [False, True], ids=["from memory", "a kept file"])
@pytest.mark.parametrize("peer", ["reading", "gone"])
def test_send_ready_says_what_the_socket_took(tmp_path: Path, from_file: bool, peer: str) -> None:
    # The native send never blocks and never raises for the socket: it
    # says how many bytes it left, and the caller sends those (or meets the
    # peer's error) through the transport.
    status, head = b"HTTP/1.1 200 OK\r\n", b"Content-Length: %d\r\n\r\n" % len(BIG)
    (tmp_path / "big").write_bytes(BIG)
    a, b = socket.socketpair()
    fd = os.open(tmp_path / "big", os.O_RDONLY)
    try:
        a.setblocking(False)
        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        if peer == "gone":
            b.close()
        body, length = (b"", len(BIG)) if from_file else (BIG, 0)
        unsent = quorva._serve.send_ready(
            a.fileno(), status, head, body, fd if from_file else -1, length
        )
        whole = status + head + BIG
        sent = len(whole) - unsent
        if peer == "gone":
            assert sent == 0
            return
        assert 0 < sent < len(whole)  # 4 MiB outgrows the socket pair
        b.setblocking(False)
        got = bytearray()
        while True:
            try:
                chunk = b.recv(1 << 20)
            except BlockingIOError:
                break
            got += chunk
        assert bytes(got) == whole[:sent]
    finally:
        os.close(fd)
        a.close()
        b.close()


def test_a_kept_file_whose_name_is_not_utf8_is_replayed_natively(
    site: Path, clock: Clock, server: Server, wire: Wire, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Its check stats the name in the file system's encoding, as os.stat
    # would, rather than leaving every such answer to the Python path.
    name = os.fsencode(str(site)) + b"/f\xff.bin"
    with open(name, "wb") as f:
        f.write(MID)
    os.utime(name, (OLD, OLD))
    looks: list[str] = []
    real_get = ReadyAnswers.get

    def get(self: ReadyAnswers, data: str) -> Any:
        looks.append(data)
        return real_get(self, data)

    monkeypatch.setattr(ReadyAnswers, "get", get)
    wire.conn.data_received(req(b"/f%FF.bin"))
    assert wire_bytes(wire).endswith(MID) and server.ready.files == 1
    looks.clear()
    wire.conn.data_received(req(b"/f%FF.bin"))
    assert drain(wire).endswith(MID) and not looks
