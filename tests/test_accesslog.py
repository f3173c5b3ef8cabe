"""The access log's formats, its two sinks (a stream, a logger), and the
client behind a trusted proxy."""

from __future__ import annotations

import asyncio
import io
import json
import logging
import os
import pathlib
import re
import socket
import threading
import time
from collections.abc import Iterator

import pytest
from server_util import get, running_server, wait_until

from quorva.accesslog import AccessLog, Handler
from quorva.protocol import Request
from quorva.proxy import Trust

CLF = "[18/Dec/2026:19:08:54 +0000]"


def _req(headers: dict[bytes, bytes], target: bytes = b"/a.txt") -> Request:
    # began two seconds ago: the duration has a floor that cannot flake.
    return Request(b"GET", target, headers, "1.1", True, 0, time.monotonic() - 2)


UA = {b"user-agent": b'curl/8 "x"\\\xff', b"referer": b"https://example.org/"}

CASES = [
    ("common", {}, '192.0.2.1 - - %s "GET /a.txt HTTP/1.1" 200 5' % CLF),
    ("common", UA, '192.0.2.1 - - %s "GET /a.txt HTTP/1.1" 200 5' % CLF),
    ("combined", {}, '192.0.2.1 - - %s "GET /a.txt HTTP/1.1" 200 5 "-" "-"' % CLF),
    (
        "combined",
        UA,
        '192.0.2.1 - - %s "GET /a.txt HTTP/1.1" 200 5 "https://example.org/" '
        '"curl/8 \\x22x\\x22\\x5c\\xff"' % CLF,
    ),
]


@pytest.mark.parametrize(("fmt", "headers", "line"), CASES)
def test_text_formats(fmt: str, headers: dict[bytes, bytes], line: str) -> None:
    out = io.StringIO()
    log = AccessLog(out, fmt)
    log.write("192.0.2.1", CLF, _req(headers), 200, 5)
    log.flush()
    assert out.getvalue() == line + "\n"


@pytest.mark.parametrize("headers", [{}, UA])
@pytest.mark.parametrize("target", [b"/a.txt", b'/say"\\\x01\xe9'])
def test_json(headers: dict[bytes, bytes], target: bytes) -> None:
    out = io.StringIO()
    log = AccessLog(out, "json")
    log.write("192.0.2.1", CLF, _req(headers, target), 206, 0)
    log.write("192.0.2.1", CLF, None, 400, 11)  # no request parsed
    log.flush()
    first, second = (json.loads(x) for x in out.getvalue().splitlines())
    assert first.keys() == {
        "client", "time", "request", "status", "length", "referer", "user_agent", "duration"
    }  # fmt: skip
    assert first["time"] == "2026-12-18T19:08:54Z"
    assert (first["status"], first["length"]) == (206, 0)
    assert first["request"].startswith("GET /") and '"' not in first["request"]
    # An absent header is null (the text formats' "-" is theirs alone).
    assert first["user_agent"] == ("curl/8 \\x22x\\x22\\x5c\\xff" if headers else None)
    assert first["referer"] == ("https://example.org/" if headers else None)
    assert (second["referer"], second["user_agent"]) == (None, None)
    assert 2 <= first["duration"] < 60
    assert (second["request"], second["status"], second["duration"]) == ("-", 400, 0)


ODD_CLIENTS = ['::1%"}{"x":"1', "::1%x 10.0.0.1 - admin", "::1%\u00e9", "\\"]


@pytest.mark.parametrize("fmt", ["common", "combined", "json"])
def test_every_field_is_escaped(tmp_path: pathlib.Path, fmt: str) -> None:
    # Whatever a client field holds, and even a time that is not one, each
    # answer is one line of its own with the format's fields, and a line
    # that cannot be made as usual costs no other line of the batch.
    path = tmp_path / "log"
    with open(path, "w") as stream:  # a descriptor: lines go out by os.write
        log = AccessLog(stream, fmt)
        for client in ODD_CLIENTS:
            log.write(client, CLF, _req(UA), 200, 5)
        log.write("192.0.2.1", '[no "time" \u00e9]', _req(UA), 200, 5)
        log.write("192.0.2.2", CLF, _req(UA), 200, 5)
        log.flush()
    raw = path.read_bytes()
    assert raw.isascii()
    lines = raw.decode().splitlines()
    assert len(lines) == len(ODD_CLIENTS) + 2
    for line in lines:
        if fmt == "json":
            entry = json.loads(line)
            assert entry.keys() >= {"client", "time", "request", "status", "length"}
            assert (entry["request"], entry["status"], entry["length"]) == (
                "GET /a.txt HTTP/1.1", 200, 5
            )  # fmt: skip
            assert entry.get("referer") == "https://example.org/"
        else:
            tail = r' "[^"]*" "[^"]*"' if fmt == "combined" else ""
            assert re.fullmatch(r'\S+ - - \[[^]"]*\] "GET /a.txt HTTP/1.1" 200 5' + tail, line)
    assert "192.0.2.2" in lines[-1]


def test_a_handler_line_that_is_not_ascii_costs_no_other(logger: logging.Logger) -> None:
    # A formatter of the embedder's own may add any text; lines gathered in
    # one turn of the loop are written together, and each still goes out.
    class Marked(logging.Formatter):
        def format(self, record: logging.LogRecord) -> str:
            text = super().format(record)
            return text + " \u2713" if "/b" in text else text

    read, write = os.pipe()
    with os.fdopen(write, "w") as stream, os.fdopen(read, "rb") as out:
        handler = Handler(stream)
        handler.setFormatter(Marked())
        logger.addHandler(handler)
        log = AccessLog(logger, "common")

        async def answer() -> None:
            for target in (b"/a", b"/b", b"/c"):
                log.write("192.0.2.1", CLF, _req({}, target), 200, 5)
            await asyncio.sleep(0)  # the loop comes round: one write

        asyncio.run(answer())
        stream.close()
        lines = out.read().decode("ascii").splitlines()
    assert [line.split('"')[1] for line in lines] == [
        "GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1"
    ]  # fmt: skip
    assert lines[1].endswith("\\u2713")


def test_unknown_format() -> None:
    with pytest.raises(ValueError, match="common, combined, json"):
        AccessLog(io.StringIO(), "apache")


@pytest.fixture
def logger() -> Iterator[logging.Logger]:
    log = logging.getLogger("quorva.test-access")
    log.setLevel(logging.INFO)
    log.propagate = False
    yield log
    for h in list(log.handlers):
        log.removeHandler(h)
    for f in list(log.filters):
        log.removeFilter(f)


class _Keep(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.mark.parametrize("setup", ["own handler", "formatter", "filter", "second handler"])
def test_through_logging(logger: logging.Logger, setup: str) -> None:
    # However the logger is set up, each answer is one record of its own
    # line, and the quorva Handler writes what reaches it.
    out = io.StringIO()
    handler = Handler(out)
    logger.addHandler(handler)
    kept = _Keep()
    seen: list[str] = []
    if setup == "formatter":
        handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    elif setup == "filter":

        def drop_b(record: logging.LogRecord) -> bool:
            seen.append(record.getMessage())
            return "/b" not in record.getMessage()

        logger.addFilter(drop_b)
    elif setup == "second handler":
        logger.addHandler(kept)
    log = AccessLog(logger, "common")
    log.write("192.0.2.1", CLF, _req({}), 200, 5)
    log.write("192.0.2.1", CLF, _req({}, b"/b"), 404, 0)
    log.flush()
    a = '192.0.2.1 - - %s "GET /a.txt HTTP/1.1" 200 5' % CLF
    b = '192.0.2.1 - - %s "GET /b HTTP/1.1" 404 -' % CLF
    want = {
        "own handler": [a, b],
        "formatter": [f"quorva.test-access INFO {a}", f"quorva.test-access INFO {b}"],
        "filter": [a],
        "second handler": [a, b],
    }[setup]
    assert out.getvalue().splitlines() == want
    if setup == "filter":
        assert seen == [a, b]
    if setup == "second handler":
        assert [r.getMessage() for r in kept.records] == [a, b]
        assert kept.records[0].access == {  # type: ignore[attr-defined]
            "client": "192.0.2.1", "request": "GET /a.txt HTTP/1.1", "status": 200, "length": 5
        }  # fmt: skip
        assert kept.records[1].levelno == logging.INFO
        assert kept.records[1].name == "quorva.test-access"
        assert kept.records[1].threadName == threading.current_thread().name


def test_reopen_follows_a_rotated_file(logger: logging.Logger, tmp_path: pathlib.Path) -> None:
    # SIGHUP after logrotate moved the file: the next line goes to a new
    # file of the same name, none is lost.
    path = tmp_path / "access.log"
    logger.addHandler(logging.FileHandler(path))
    log = AccessLog(logger)
    log.write("192.0.2.1", CLF, _req({}, b"/before"), 200, 5)
    path.rename(tmp_path / "access.log.1")
    log.reopen()
    log.write("192.0.2.1", CLF, _req({}, b"/after"), 200, 5)
    log.flush()
    logger.handlers[0].close()
    assert "/before" in (tmp_path / "access.log.1").read_text()
    assert [line.split('"')[1] for line in path.read_text().splitlines()] == ["GET /after HTTP/1.1"]


def test_disabled_logger_writes_nothing(logger: logging.Logger) -> None:
    out = io.StringIO()
    logger.addHandler(Handler(out))
    logger.setLevel(logging.WARNING)
    AccessLog(logger).write("192.0.2.1", CLF, _req({}), 200, 5)
    assert out.getvalue() == ""


PROXY = "10.0.0.1"

FORWARDING = [
    # allow, peer, headers, client
    ("", PROXY, {b"x-forwarded-for": b"203.0.113.9"}, PROXY),  # nobody trusted
    (PROXY, PROXY, {b"x-forwarded-for": b"203.0.113.9"}, "203.0.113.9"),
    (PROXY, "10.0.0.2", {b"x-forwarded-for": b"203.0.113.9"}, "10.0.0.2"),  # not that one
    ("10.0.0.0/8", "10.9.9.9", {b"x-forwarded-for": b"203.0.113.9"}, "203.0.113.9"),
    ("*", "198.51.100.1", {b"x-forwarded-for": b"203.0.113.9"}, "203.0.113.9"),
    # From the right: a spoofed hop to the left of the real client is ignored.
    (PROXY, PROXY, {b"x-forwarded-for": b"1.2.3.4, 203.0.113.9"}, "203.0.113.9"),
    # A trusted proxy in the chain is skipped.
    ("10.0.0.0/8", PROXY, {b"x-forwarded-for": b"203.0.113.9, 10.0.0.7"}, "203.0.113.9"),
    # Not an address: the walk stops at the last address read.
    (PROXY, PROXY, {b"x-forwarded-for": b"<script>, 203.0.113.9"}, "203.0.113.9"),
    (PROXY, PROXY, {b"x-forwarded-for": b"evil\"x"}, PROXY),
    (PROXY, PROXY, {b"x-forwarded-for": b"::ffff:203.0.113.9"}, "203.0.113.9"),
    # A scope id is dropped, whatever it says: only the address is logged.
    (PROXY, PROXY, {b"x-forwarded-for": b'::1%"}{"x":"1'}, "::1"),
    (PROXY, PROXY, {b"x-forwarded-for": b"::1%x 10.0.0.1 - admin"}, "::1"),
    (PROXY, PROXY, {b"x-forwarded-for": "fe80::1%\u00e9th0".encode()}, "fe80::1"),
    (PROXY, PROXY, {b"x-forwarded-for": b"%"}, PROXY),
    # X-Forwarded-For is the header read by default: a client's own
    # Forwarded, which a proxy passes on untouched, says nothing.
    (
        PROXY,
        PROXY,
        {b"forwarded": b"for=6.6.6.6", b"x-forwarded-for": b"203.0.113.9"},
        "203.0.113.9",
    ),
    (PROXY, PROXY, {b"forwarded": b"for=6.6.6.6"}, PROXY),
    (PROXY, PROXY, {}, PROXY),
]  # fmt: skip

# The same with --forwarded-header forwarded (RFC 7239): now X-Forwarded-For
# is the one ignored.
FORWARDED = [
    (
        PROXY,
        PROXY,
        {b"forwarded": b'for="[2001:db8:cafe::17]:4711";proto=https', b"x-forwarded-for": b"1.1.1.1"},
        "2001:db8:cafe::17",
    ),
    (PROXY, PROXY, {b"forwarded": b"for=192.0.2.60;by=10.0.0.1, For=198.51.100.17:80"}, "198.51.100.17"),
    (PROXY, PROXY, {b"forwarded": b"for=unknown"}, PROXY),
    (PROXY, PROXY, {b"forwarded": b"for=_hidden, for=192.0.2.43"}, "192.0.2.43"),
    (PROXY, PROXY, {b"forwarded": b'for="[::1%\\"}]"'}, "::1"),
    ("10.0.0.0/8", PROXY, {b"forwarded": b"for=198.51.100.1, for=10.0.0.9"}, "198.51.100.1"),
    (PROXY, PROXY, {b"x-forwarded-for": b"203.0.113.9"}, PROXY),
    (PROXY, PROXY, {}, PROXY),
]  # fmt: skip


@pytest.mark.parametrize(
    ("header", "allow", "peer", "headers", "client"),
    [("x-forwarded-for", *row) for row in FORWARDING] + [("Forwarded", *row) for row in FORWARDED],
)
def test_forwarded_client(
    header: str, allow: str, peer: str, headers: dict[bytes, bytes], client: str
) -> None:
    trust = Trust(allow, header)
    got = trust.client(peer, headers) if trust and trust.allows(peer) else peer
    assert got == client


@pytest.mark.parametrize("allow", ["10.0.0.1,nope", "10.0.0.0/33", "1.2.3.4.5"])
def test_bad_allow_list(allow: str) -> None:
    with pytest.raises(ValueError):
        Trust(allow)
    with pytest.raises(ValueError, match="x-forwarded-for, forwarded"):
        Trust("10.0.0.1", "x-real-ip")


@pytest.mark.parametrize(
    ("args", "want"),
    [
        (("--log-format", "json", "--forwarded-allow-ips", "127.0.0.1"), "203.0.113.9"),
        (("--log-format", "combined", "--forwarded-allow-ips", "127.0.0.0/8"), "203.0.113.9"),
        (("--log-format", "json"), "127.0.0.1"),  # untrusted
        (
            ("--log-format", "json", "--forwarded-allow-ips", "127.0.0.1",
             "--forwarded-header", "Forwarded"),
            "198.51.100.7",
        ),
    ],
)  # fmt: skip
def test_log_through_the_server(tmp_path: pathlib.Path, args: tuple[str, ...], want: str) -> None:
    # As behind nginx, which appends to X-Forwarded-For and passes the
    # client's own Forwarded on: only the header named is believed.
    (tmp_path / "a.txt").write_bytes(b"hello")
    headers = {
        "X-Forwarded-For": "203.0.113.9",
        "Forwarded": "for=198.51.100.7",
        "User-Agent": "probe/1",
        "Referer": "r",
    }
    with running_server(tmp_path, *args) as srv:
        assert get(srv.port, "/a.txt", headers).status == 200
        assert wait_until(lambda: "a.txt" in srv.log(), 5)
        assert srv.stop() == 0
        line = next(x for x in srv.log().splitlines() if "a.txt" in x)
    if "json" in args:
        entry = json.loads(line)
        assert (entry["client"], entry["user_agent"], entry["status"]) == (want, "probe/1", 200)
        assert 0 <= entry["duration"] < 60
    else:
        assert re.fullmatch(
            r'%s - - \[[^]]+\] "GET /a.txt HTTP/1.1" 200 5 "r" "probe/1"' % re.escape(want), line
        )


@pytest.mark.parametrize("fmt", ["common", "json"])
def test_a_forged_scope_id_through_the_server(tmp_path: pathlib.Path, fmt: str) -> None:
    (tmp_path / "a.txt").write_bytes(b"hello")
    forged = ['::1%"}{"x":"1', "::1%x 10.0.0.1 - admin", "::1%\u00e9"]
    args = ("--log-format", fmt, "--forwarded-allow-ips", "*")
    with running_server(tmp_path, *args) as srv:
        for value in forged:
            raw = b"GET /a.txt HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: %s\r\n\r\n"
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as c:
                c.sendall(raw % value.encode())
                assert c.recv(65536).startswith(b"HTTP/1.1 200 ")
        assert get(srv.port, "/a.txt").status == 200  # another client's line, after
        assert wait_until(lambda: srv.log().count("a.txt") == 4, 5), srv.log()
        assert srv.stop() == 0
        lines = [x for x in srv.log().splitlines() if "a.txt" in x]
    if fmt == "json":
        assert [json.loads(x)["client"] for x in lines] == ["::1", "::1", "::1", "127.0.0.1"]
    else:
        assert [x.split(" - - ")[0] for x in lines] == ["::1", "::1", "::1", "127.0.0.1"]


def test_records_name_the_loop_thread(logger: logging.Logger) -> None:
    # The server is made on one thread and may run on another: the records
    # name the thread whose loop it runs on.
    kept = _Keep()
    logger.addHandler(kept)
    log = AccessLog(logger)

    def run() -> None:
        loop = asyncio.new_event_loop()
        log.loop = loop
        log.write("192.0.2.1", CLF, _req({}), 200, 5)
        loop.close()

    thread = threading.Thread(target=run, name="serving")
    thread.start()
    thread.join()
    assert [r.threadName for r in kept.records] == ["serving"]
