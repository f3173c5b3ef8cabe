"""The server over real connections: http.client and raw sockets.

Raw sockets matter because real clients clean up paths before sending them.
A secret file sits next to the served root; no response may ever carry it.
"""

import email.utils
import gzip
import os
import pathlib
import signal
import socket
import stat
import threading
import time
import zlib
from collections.abc import Iterator

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from server_util import (
    Reply,
    ServerProcess,
    exchange,
    get,
    parse_replies,
    running_server,
    wait_until,
)

from quorva import _fastops

SECRET = b"TOP-SECRET-7d41c2a9"
HELLO = b"hello, world\n"
CSS = b"".join(b".rule-%d { color: #%06x; }\n" % (i, i * 997) for i in range(200))
BIG = os.urandom(6 * 1024 * 1024)  # larger than any socket buffer here
MID = os.urandom(96 * 1024)  # from memory, and sent again from the open file
TIMEOUT = 1.0  # header, idle and send timeouts


def _write(path: pathlib.Path, data: bytes, mtime: float | None = None) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    base = tmp_path_factory.mktemp("site")
    (base / "secret.txt").write_bytes(SECRET)
    _write(base / "secret.css.gz", gzip.compress(SECRET))
    root = base / "root"
    _write(root / "index.html", b"<!DOCTYPE html><title>root</title>\n")
    # An old mtime: the conditional tests build dates a second in the past.
    _write(root / "hello.txt", HELLO, mtime=1_500_000_000)
    _write(root / "UPPER.TXT", HELLO)
    _write(root / "empty.txt", b"")
    _write(root / "style.css", CSS)
    _write(root / "app.mjs", b"export const x = 1;\n")
    _write(root / "notes.md", b"# notes\n")
    _write(root / "logo.svg", b"<svg xmlns='http://www.w3.org/2000/svg'/>\n")
    _write(root / "data.bin", b"\x00\x01\x02")
    _write(root / "big.bin", BIG)
    _write(root / "mid.bin", MID)
    _write(root / "sp ace.txt", b"space\n")
    _write(root / "\u00e9t\u00e9.txt", b"summer\n")
    _write(root / "sub" / "index.html", b"<p>sub</p>\n")
    _write(root / "nodir" / "file.txt", b"x\n")
    _write(root / ".env", SECRET)
    _write(root / ".git" / "config", SECRET)
    _write(root / "sub" / ".hidden", SECRET)
    # A precompressed sibling, one that is older than its file, and one
    # that leads out of the root.
    _write(root / "pre.js", b"// plain\n" * 200, mtime=1_000_000)
    _write(root / "pre.js.gz", gzip.compress(b"// from the sibling\n"), mtime=1_000_100)
    _write(root / "old.js", b"// newer than its .gz\n" * 100, mtime=1_000_100)
    _write(root / "old.js.gz", gzip.compress(b"// stale\n"), mtime=1_000_000)
    _write(root / "secret.css", b"/* out */\n" * 200)
    os.symlink(base / "secret.css.gz", root / "secret.css.gz")
    os.symlink("hello.txt", root / "link_in")
    os.symlink(base / "secret.txt", root / "link_out")
    os.symlink(".env", root / "env_link")
    os.symlink("..", root / "up")
    os.symlink("/", root / "sysroot")
    os.mkfifo(root / "fifo")
    _write(root / "mode000.txt", SECRET)
    os.chmod(root / "mode000.txt", 0)
    return root


@pytest.fixture(scope="module", params=["asyncio", "uvloop"])
def server(site: pathlib.Path, request: pytest.FixtureRequest) -> Iterator[ServerProcess]:
    # Every test of the table runs on both event loops.
    with running_server(
        site,
        "--loop",
        request.param,
        "--max-age",
        "60",
        "--header-timeout",
        str(TIMEOUT),
        "--idle-timeout",
        str(TIMEOUT),
        "--send-timeout",
        str(TIMEOUT),
    ) as srv:
        yield srv
        assert srv.stop() == 0
        log = srv.log()
        assert '" 500 ' not in log
        assert "Traceback" not in log, log


def request(path: bytes, extra: bytes = b"") -> bytes:
    return b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n"


def one_reply(port: int, data: bytes, method: str = "GET") -> Reply:
    raw = exchange(port, data)
    assert SECRET not in raw
    replies = parse_replies(raw, [method])
    assert len(replies) == 1, raw
    return replies[0]


# ---------------------------------------------------------------- refusals

BAD_PATHS = [
    # traversal, in every spelling
    (b"/../secret.txt", 400),
    (b"/sub/../../secret.txt", 400),
    (b"/%2e%2e/secret.txt", 400),
    (b"/%2E%2E/secret.txt", 400),
    (b"/.%2e/secret.txt", 400),
    (b"/..%2fsecret.txt", 400),
    (b"/sub%2f..%2f..%2fsecret.txt", 400),
    (b"/%252e%252e/secret.txt", 404),  # decoded once: a plain name
    (b"/%252e%252e%252fsecret.txt", 404),
    (b"/%c0%ae%c0%ae/secret.txt", 400),  # overlong UTF-8 for "."
    (b"/%e0%80%ae%e0%80%ae/secret.txt", 400),
    (b"/%c0%af", 400),  # overlong "/"
    (b"/%ed%a0%80", 400),  # a surrogate
    (b"/hello.txt%00.html", 400),
    (b"/%00", 400),
    (b"/..%5csecret.txt", 400),
    (b"/%5c..%5csecret.txt", 400),
    (b"/sub%5cindex.html", 400),
    (b"/%0d%0aSet-Cookie:x", 400),
    (b"//etc/passwd", 400),
    (b"/%2fetc/passwd", 400),
    (b"/%2F%2Fevil.example/", 400),
    (b"/C:/Windows/win.ini", 400),
    (b"/c:%5cwindows%5cwin.ini", 400),
    (b"/%zz", 400),
    (b"/hello%2", 400),
    (b"http://t/../secret.txt", 400),
    (b"*", 400),
    # the file system's refusals
    (b"/link_out", 404),
    (b"/env_link", 404),  # a visible name for a hidden file
    (b"/up/secret.txt", 404),
    (b"/sysroot/etc/passwd", 404),
    (b"/secret.css.gz", 404),
    (b"/fifo", 404),
    (b"/mode000.txt", 403),
    (b"/.env", 404),
    (b"/%2eenv", 404),
    (b"/.git/config", 404),
    (b"/sub/.hidden", 404),
    (b"/nodir/", 404),
    (b"/missing", 404),
    (b"/hello.txt/", 404),
]


@pytest.mark.parametrize("path,status", BAD_PATHS)
def test_refused_paths(server: ServerProcess, path: bytes, status: int) -> None:
    reply = one_reply(server.port, request(path))
    assert reply.status == status
    assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert path not in reply.body and b"secret" not in reply.body


def test_mode_000_is_refused_even_for_root(server: ServerProcess, site: pathlib.Path) -> None:
    # The tests run as root, who may read a mode-000 file; the server
    # refuses files that grant nobody read access, whoever runs it.
    assert stat.S_IMODE(os.stat(site / "mode000.txt").st_mode) == 0
    assert one_reply(server.port, request(b"/mode000.txt")).status == 403


@pytest.fixture(scope="module")
def following(site: pathlib.Path) -> Iterator[ServerProcess]:
    with running_server(site, "--follow-symlinks") as srv:
        yield srv
        assert srv.stop() == 0
        assert '" 500 ' not in srv.log() and "Traceback" not in srv.log()


# The refusals above, with --follow-symlinks: what each link leads to,
# held to every rule but the one about leaving the root.
FOLLOWED = [
    (b"/link_out", 200, SECRET),
    (b"/env_link", 200, SECRET),  # the name asked for is not a dot-name
    (b"/up/secret.txt", 200, SECRET),
    (b"/up/root/hello.txt", 200, HELLO),
    (b"/link_in", 200, HELLO),
    (b"/up/root/.env", 404, None),  # a dot-name in the URL
    (b"/.env", 404, None),
    (b"/sysroot/dev/null", 404, None),  # a device
    (b"/fifo", 404, None),
    (b"/mode000.txt", 403, None),
    (b"/up/%2e%2e/secret.txt", 400, None),
]


@pytest.mark.parametrize(("path", "status", "body"), FOLLOWED)
def test_links_followed_by_the_flag(
    following: ServerProcess, path: bytes, status: int, body: bytes | None
) -> None:
    # (one_reply's check that the secret never shows does not hold here:
    # the links lead to it.)
    (reply,) = parse_replies(exchange(following.port, request(path)), ["GET"])
    assert reply.status == status
    if body is not None:
        assert reply.body == body
    else:
        assert SECRET not in reply.body


BIG_HEADER = b"X-Big: " + b"a" * 20000 + b"\r\n"
MANY_HEADERS = b"".join(b"X-H%d: v\r\n" % i for i in range(150))

BAD_REQUESTS = [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET\r\n\r\n", 400),
    (b"GET /\r\n\r\n", 505),  # HTTP/0.9
    (b"get / HTTP/1.1\r\nHost: t\r\n\r\n", 501),  # methods are case-sensitive: unknown
    (b"GET / HTTP/1.1\r\n\r\n", 400),  # no Host
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
    (b"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505),
    (b"GET / HTTP/1.1\r\nHost: t\r\n" + BIG_HEADER + b"\r\n", 431),
    (b"GET / HTTP/1.1\r\nHost: t\r\n" + MANY_HEADERS + b"\r\n", 431),
    (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414),
    (b"POST /hello.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 405),
    (b"DELETE /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n", 405),
    (b"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 405),
]


@pytest.mark.parametrize("data,status", BAD_REQUESTS)
def test_malformed_requests(server: ServerProcess, data: bytes, status: int) -> None:
    reply = one_reply(server.port, data)
    assert reply.status == status
    if status == 405:
        assert reply.headers["Allow"] == "GET, HEAD"


# Requests a file server does not expect, besides the malformed ones above.
ODD_REQUESTS = [
    b"BREW /pot HTTP/1.1\r\nHost: t\r\n\r\n",
    b"PROPFIND / HTTP/1.1\r\nHost: t\r\n\r\n",
    b"CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n\x16\x03\x01",
    b"GET /hello.txt HTTP/1.2\r\nHost: t\r\n\r\n",
    b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
    b"PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 9999999\r\n\r\nabc",
    b"PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
    b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc",
    b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nIf-Range: x\r\nIf-Range: y\r\nRange: bytes=0-0\r\n\r\n",
]


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_hostile_requests_leave_one_log_line_each(site: pathlib.Path, loop: str) -> None:
    # Every answer to every hostile request gets its line in the access log,
    # and nothing else reaches the log: no traceback, no error line.
    with running_server(site, "--loop", loop) as srv:
        answers = 0
        tables = [request(path) for path, _ in BAD_PATHS]
        tables += [data for data, _ in BAD_REQUESTS] + ODD_REQUESTS
        for data in tables:
            raw = exchange(srv.port, data)
            assert SECRET not in raw
            replies = parse_replies(raw)
            assert replies and all(r.status != 500 for r in replies), raw
            answers += len(replies)
        assert srv.stop() == 0
        log = srv.log()
    # The one line besides the access log says the server is stopping.
    lines = [x for x in log.splitlines() if " stopping (pid " not in x]
    assert "Traceback" not in log and not any(x.startswith("quorva:") for x in lines), log
    assert len(lines) == answers, log


def test_header_section_sent_in_pieces_is_capped(server: ServerProcess) -> None:
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nX-Long: ")
        for _ in range(10):
            try:
                s.sendall(b"b" * 4096)
            except OSError:
                break
            time.sleep(0.01)
        raw = s.recv(4096)
    assert raw.startswith(b"HTTP/1.1 431 ")


# ---------------------------------------------------------------- answers

TYPES = [
    ("/hello.txt", "text/plain; charset=utf-8", HELLO),
    ("/UPPER.TXT", "text/plain; charset=utf-8", HELLO),
    ("/style.css", "text/css; charset=utf-8", CSS),
    ("/app.mjs", "text/javascript; charset=utf-8", None),
    ("/notes.md", "text/markdown; charset=utf-8", None),
    ("/logo.svg", "image/svg+xml", None),
    ("/data.bin", "application/octet-stream", b"\x00\x01\x02"),
    ("/", "text/html; charset=utf-8", None),
    ("/sub/", "text/html; charset=utf-8", b"<p>sub</p>\n"),
    ("/sp%20ace.txt", "text/plain; charset=utf-8", b"space\n"),
    ("/%C3%A9t%C3%A9.txt", "text/plain; charset=utf-8", b"summer\n"),
    ("/link_in", "application/octet-stream", HELLO),
    ("/hello.txt?v=3#frag", "text/plain; charset=utf-8", HELLO),
    ("/./hello.txt", "text/plain; charset=utf-8", HELLO),
]


@pytest.mark.parametrize("path,ctype,body", TYPES)
def test_get_and_head(server: ServerProcess, path: str, ctype: str, body: bytes | None) -> None:
    reply = one_reply(server.port, request(path.encode()))
    assert reply.status == 200
    assert reply.headers["Content-Type"] == ctype
    if body is not None:
        assert reply.body == body
    head = one_reply(server.port, request(path.encode()).replace(b"GET", b"HEAD", 1), "HEAD")
    assert head.status == 200 and head.body == b""
    for name in ("Content-Type", "Content-Length", "ETag", "Last-Modified"):
        assert head.headers[name] == reply.headers[name]


def test_response_headers(server: ServerProcess, site: pathlib.Path) -> None:
    st = os.stat(site / "hello.txt")
    reply = get(server.port, "/hello.txt")
    h = reply.headers
    # The module's tag, with the nanoseconds, the inode and the ctime inside
    # the quotes.
    base = _fastops.etag(st.st_mtime, st.st_size)
    tail = f"{st.st_mtime_ns % 10**9:x}.{st.st_ino:x}.{st.st_ctime_ns:x}"
    assert h["ETag"] == f'{base[:-1]}-{tail}"'

    assert h["Last-Modified"] == email.utils.formatdate(st.st_mtime, usegmt=True)
    assert h["Content-Length"] == str(len(HELLO))
    assert h["Cache-Control"] == "max-age=60"
    assert h["Accept-Ranges"] == "bytes"
    assert h["Server"].startswith("quorva")
    assert abs(email.utils.parsedate_to_datetime(h["Date"]).timestamp() - time.time()) < 5
    assert "Vary" not in h  # too small to compress


def test_empty_file(server: ServerProcess) -> None:
    reply = get(server.port, "/empty.txt")
    assert (reply.status, reply.body, reply.headers["Content-Length"]) == (200, b"", "0")
    reply = get(server.port, "/empty.txt", {"Range": "bytes=0-"})
    assert reply.status == 416 and reply.headers["Content-Range"] == "bytes */0"


def test_big_file_through_the_kernel(server: ServerProcess) -> None:
    # The client starts reading late, so the first kernel transfer stops
    # short and the rest must continue from where it stopped.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(request(b"/big.bin") + request(b"/hello.txt"))
        s.shutdown(socket.SHUT_WR)
        time.sleep(0.3)
        chunks = []
        while chunk := s.recv(1 << 20):
            chunks.append(chunk)
    big, hello = parse_replies(b"".join(chunks))
    assert big.status == 200 and big.body == BIG
    assert hello.body == HELLO


@pytest.mark.parametrize(
    ("path", "body"), [(b"/hello.txt", HELLO), (b"/mid.bin", MID), (b"/big.bin", BIG)]
)
def test_the_same_request_again_and_again(server: ServerProcess, path: bytes, body: bytes) -> None:
    # From the second on, each is answered from what went out for the first
    # (the whole answer, or its head and the file kept open).
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        for _ in range(20):
            s.sendall(request(path))
            raw = b""
            while b"\r\n\r\n" not in raw or len(raw) < raw.index(b"\r\n\r\n") + 4 + len(body):
                chunk = s.recv(1 << 20)
                assert chunk, "closed before the answer was whole"
                raw += chunk
            (reply,) = parse_replies(raw)
            assert (reply.status, reply.body) == (200, body)


def test_big_file_replaced_within_the_cache_ttl(server: ServerProcess, site: pathlib.Path) -> None:
    # The cached description names the old inode; the new file goes out
    # whole at once, never a mix of the two or a length that does not fit.
    path = site / "swap.bin"
    path.write_bytes(b"a" * 200_000)
    assert get(server.port, "/swap.bin").body == b"a" * 200_000
    tmp = site / "swap.tmp"
    tmp.write_bytes(b"b" * 300_000)
    os.replace(tmp, path)
    reply = get(server.port, "/swap.bin")
    assert (reply.status, reply.body) == (200, b"b" * 300_000)


def test_directories(server: ServerProcess) -> None:
    cases = [
        (b"/sub", 301, "/sub/"),
        (b"/sub?a=1&b=2", 301, "/sub/?a=1&b=2"),
        (b"/nodir", 301, "/nodir/"),
        (b"/sub/../sub", 400, None),
    ]
    for path, status, location in cases:
        reply = one_reply(server.port, request(path))
        assert reply.status == status, path
        assert reply.headers.get("Location") == location


# ---------------------------------------------------------------- conditionals


def test_conditional_requests(server: ServerProcess) -> None:
    base = get(server.port, "/hello.txt")
    tag, lm = base.headers["ETag"], base.headers["Last-Modified"]
    later = email.utils.formatdate(time.time() - 1, usegmt=True)
    earlier = email.utils.formatdate(1_000_000, usegmt=True)
    cases = [
        ({"If-None-Match": tag}, 304),
        ({"If-None-Match": f'"x", {tag}, "y"'}, 304),
        ({"If-None-Match": f"W/{tag}"}, 304),
        ({"If-None-Match": "*"}, 304),
        ({"If-None-Match": '"other"'}, 200),
        ({"If-None-Match": tag[1:-1]}, 200),  # unquoted
        ({"If-None-Match": '"other"', "If-Modified-Since": later}, 200),
        ({"If-Modified-Since": lm}, 304),
        ({"If-Modified-Since": later}, 304),
        ({"If-Modified-Since": earlier}, 200),
        ({"If-Modified-Since": "not a date"}, 200),
        ({"If-Modified-Since": email.utils.formatdate(time.time() + 86400, usegmt=True)}, 200),
        ({"If-Modified-Since": time.asctime(time.gmtime(time.time() - 1))}, 304),
        ({"If-Match": tag}, 200),
        ({"If-Match": f'"x", {tag}'}, 200),
        ({"If-Match": '"other"'}, 412),
        ({"If-Match": f"W/{tag}"}, 412),
        ({"If-Match": '"other"', "If-None-Match": tag}, 412),
        ({"If-Unmodified-Since": lm}, 200),
        ({"If-Unmodified-Since": earlier}, 412),
        ({"If-Unmodified-Since": earlier, "If-Match": tag}, 200),
        ({"If-Unmodified-Since": earlier, "If-None-Match": tag}, 412),  # 412 comes first
    ]
    for headers, status in cases:
        for method in ("GET", "HEAD"):
            reply = get(server.port, "/hello.txt", headers, method)
            assert reply.status == status, headers
            if status == 304:
                assert reply.body == b"" and reply.headers["ETag"] == tag
                assert "Content-Length" not in reply.headers


# ---------------------------------------------------------------- ranges


@pytest.mark.parametrize("path,data", [("/hello.txt", HELLO), ("/big.bin", BIG)])
def test_ranges(server: ServerProcess, path: str, data: bytes) -> None:
    size = len(data)
    base = get(server.port, path, method="HEAD")
    tag, lm = base.headers["ETag"], base.headers["Last-Modified"]
    cases: list[tuple[str, dict[str, str], slice | int]] = [
        ("bytes=0-4", {}, slice(0, 5)),
        ("bytes=5-", {}, slice(5, size)),
        ("bytes=-3", {}, slice(size - 3, size)),
        ("bytes=-99999999", {}, slice(0, size)),
        ("bytes=2-99999999", {}, slice(2, size)),
        (f"bytes={size - 1}-{size - 1}", {}, slice(size - 1, size)),
        (" bytes = 1 - 2 ", {}, slice(1, 3)),
        (f"bytes={size}-", {}, 416),
        ("bytes=-0", {}, 416),
        ("bytes=5-2", {}, 200),
        ("bytes=0-1,3-4", {}, slice(0, 5)),  # ranges this close: one part
        ("bytes=0-,0-", {}, 200),  # more than the file: the whole file
        ("items=0-1", {}, 200),
        ("bytes=abc", {}, 200),
        ("bytes=-", {}, 200),
        ("bytes=0-4", {"If-Range": tag}, slice(0, 5)),
        ("bytes=0-4", {"If-Range": '"other"'}, 200),
        ("bytes=0-4", {"If-Range": f"W/{tag}"}, 200),
        ("bytes=0-4", {"If-Range": lm}, slice(0, 5)),
        ("bytes=0-4", {"If-Range": email.utils.formatdate(1_000_000, usegmt=True)}, 200),
    ]
    for rng, extra, want in cases:
        reply = get(server.port, path, {"Range": rng, **extra})
        if want == 416:
            assert reply.status == 416, rng
            assert reply.headers["Content-Range"] == f"bytes */{size}"
        elif want == 200:
            assert (reply.status, reply.body == data) == (200, True), rng
        else:
            assert isinstance(want, slice)
            assert reply.status == 206, rng
            assert reply.body == data[want]
            assert reply.headers["Content-Range"] == f"bytes {want.start}-{want.stop - 1}/{size}"
            assert reply.headers["ETag"] == tag
    # HEAD ignores Range.
    assert get(server.port, path, {"Range": "bytes=0-4"}, "HEAD").status == 200


# ---------------------------------------------------------------- gzip

GZIP_CASES = [
    ("gzip", "gzip"),
    ("GZIP", "gzip"),
    ("x-gzip", "gzip"),
    ("deflate, gzip;q=0.5", "gzip"),
    ("*", "gzip"),
    ("gzip;q=0", None),
    ("gzip; q=0.000", None),
    ("br", None),
    ("", None),
    ("identity", None),
    ("gzip;q=0.5, identity;q=1", None),
    ("identity;q=0", 406),  # an unlisted coding is not acceptable
    ("identity;q=0, gzip", "gzip"),
    ("*;q=0", 406),
    ("gzip;q=0, identity;q=0", 406),
    ("gzip;q=0, *;q=0", 406),
]


@pytest.mark.parametrize("accept,want", GZIP_CASES)
def test_gzip_negotiation(server: ServerProcess, accept: str, want: str | int | None) -> None:
    reply = get(server.port, "/style.css", {"Accept-Encoding": accept})
    if want == 406:
        assert reply.status == 406
        return
    assert reply.status == 200
    assert reply.headers["Vary"] == "Accept-Encoding"
    assert reply.headers.get("Content-Encoding") == want
    body = gzip.decompress(reply.body) if want else reply.body
    assert body == CSS


def test_gzip_variant_has_its_own_tag(server: ServerProcess) -> None:
    plain = get(server.port, "/style.css")
    packed = get(server.port, "/style.css", {"Accept-Encoding": "gzip"})
    assert packed.headers["ETag"] == plain.headers["ETag"][:-1] + '-gz"'
    assert int(packed.headers["Content-Length"]) == len(packed.body) < len(CSS)
    # A gzip body is one member with a zero mtime: the same bytes each time.
    assert packed.body[4:8] == b"\0\0\0\0"
    assert zlib.decompress(packed.body, 31) == CSS
    again = get(
        server.port,
        "/style.css",
        {"Accept-Encoding": "gzip", "If-None-Match": packed.headers["ETag"]},
    )
    assert again.status == 304 and again.headers["ETag"] == packed.headers["ETag"]
    # The identity tag does not validate the gzip variant.
    assert (
        get(
            server.port,
            "/style.css",
            {"Accept-Encoding": "gzip", "If-None-Match": plain.headers["ETag"]},
        ).status
        == 200
    )
    # A range is served from the identity variant.
    part = get(server.port, "/style.css", {"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert (part.status, part.body, part.headers.get("Content-Encoding")) == (206, CSS[:10], None)


def test_gzip_siblings(server: ServerProcess) -> None:
    reply = get(server.port, "/pre.js", {"Accept-Encoding": "gzip"})
    assert reply.headers["Content-Encoding"] == "gzip"
    assert reply.headers["Content-Type"] == "text/javascript; charset=utf-8"
    assert gzip.decompress(reply.body) == b"// from the sibling\n"
    # An older sibling is ignored: the file is compressed on the fly.
    reply = get(server.port, "/old.js", {"Accept-Encoding": "gzip"})
    assert gzip.decompress(reply.body) == b"// newer than its .gz\n" * 100
    # A sibling that leads out of the root is never used.
    reply = get(server.port, "/secret.css", {"Accept-Encoding": "gzip"})
    assert SECRET not in gzip.decompress(reply.body)
    assert gzip.decompress(reply.body) == b"/* out */\n" * 200
    # Without gzip the file itself goes out.
    assert get(server.port, "/pre.js").body == b"// plain\n" * 200


def test_small_files_are_not_compressed(server: ServerProcess) -> None:
    reply = get(server.port, "/hello.txt", {"Accept-Encoding": "gzip"})
    assert "Content-Encoding" not in reply.headers and reply.body == HELLO


def test_edits_show_up_after_a_second(server: ServerProcess, site: pathlib.Path) -> None:
    path = site / "edit.css"
    path.write_bytes(b"/* one */\n" * 300)
    first = get(server.port, "/edit.css", {"Accept-Encoding": "gzip"})
    assert gzip.decompress(first.body) == b"/* one */\n" * 300
    path.write_bytes(b"/* second */\n" * 300)

    def fresh() -> bool:
        plain = get(server.port, "/edit.css")
        packed = get(server.port, "/edit.css", {"Accept-Encoding": "gzip"})
        return plain.body == b"/* second */\n" * 300 and gzip.decompress(packed.body) == plain.body

    assert wait_until(fresh, 3.0)
    path.unlink()
    assert wait_until(lambda: get(server.port, "/edit.css").status == 404, 3.0)


# ---------------------------------------------------------------- connections


def test_keep_alive(server: ServerProcess) -> None:
    conn = server.connect()
    try:
        conn.request("GET", "/hello.txt")
        first = conn.getresponse()
        assert first.read() == HELLO
        sock = conn.sock
        for path in ("/style.css", "/missing", "/big.bin", "/hello.txt"):
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            assert conn.sock is sock and not resp.will_close
    finally:
        conn.close()


def test_pipelining_answers_in_order(server: ServerProcess) -> None:
    reqs = [
        (b"GET", b"/hello.txt", b""),
        (b"HEAD", b"/style.css", b""),
        (b"GET", b"/big.bin", b"Range: bytes=10-19\r\n"),
        (b"GET", b"/missing", b""),
        (b"GET", b"/big.bin", b""),
        (b"GET", b"/%2e%2e/x", b""),
        (b"GET", b"/sub", b""),
        (b"GET", b"/hello.txt", b"Range: bytes=0-4\r\n"),
        (b"HEAD", b"/missing", b""),
        (b"HEAD", b"/sub", b""),
        (b"HEAD", b"/%00", b""),
        (b"HEAD", b"/hello.txt", b"If-None-Match: *\r\n"),
        (b"GET", b"/hello.txt", b""),
    ]
    data = b"".join(m + b" " + p + b" HTTP/1.1\r\nHost: t\r\n" + x + b"\r\n" for m, p, x in reqs)
    replies = parse_replies(
        exchange(server.port, data, timeout=10), [m.decode() for m, _, _ in reqs]
    )
    assert [r.status for r in replies] == [
        200,
        200,
        206,
        404,
        200,
        400,
        301,
        206,
        404,
        301,
        400,
        304,
        200,
    ]
    assert replies[0].body == HELLO and replies[1].body == b""
    assert replies[-1].body == HELLO
    assert replies[2].body == BIG[10:20] and replies[4].body == BIG
    assert replies[7].body == HELLO[:5]


def test_http_10_and_connection_close(server: ServerProcess) -> None:
    raw = exchange(
        server.port,
        b"GET /hello.txt HTTP/1.0\r\n\r\nGET /hello.txt HTTP/1.0\r\n\r\n",
        half_close=False,
    )
    (reply,) = parse_replies(raw)
    assert reply.headers["Connection"] == "close" and reply.body == HELLO
    raw = exchange(
        server.port,
        b"GET /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /empty.txt HTTP/1.0\r\n\r\n",
    )
    first, second = parse_replies(raw)
    assert first.headers["Connection"] == "keep-alive" and first.body == HELLO
    assert second.status == 200 and second.headers["Connection"] == "close"
    raw = exchange(
        server.port,
        request(b"/hello.txt", b"Connection: close\r\n") + request(b"/"),
        half_close=False,
    )
    assert len(parse_replies(raw)) == 1


def _is_closed(sock: socket.socket, timeout: float) -> bytes | None:
    sock.settimeout(timeout)
    try:
        data = sock.recv(65536)
        while data and not data.endswith(b"\n"):
            data += sock.recv(65536)
        return data
    except (TimeoutError, ConnectionResetError):
        return None


def test_timeouts_spare_other_clients(server: ServerProcess) -> None:
    silent = socket.create_connection(("127.0.0.1", server.port))
    idle = socket.create_connection(("127.0.0.1", server.port))
    slow = socket.create_connection(("127.0.0.1", server.port))
    reader = socket.socket()
    try:
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.connect(("127.0.0.1", server.port))
        reader.sendall(request(b"/big.bin"))
        idle.sendall(request(b"/hello.txt"))
        assert idle.recv(65536).endswith(HELLO)
        stop = threading.Event()

        def dribble() -> None:
            # One byte of the header section every 0.1 s: never finishes.
            for b in b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"z" * 100:
                if stop.wait(0.1):
                    return
                try:
                    slow.send(bytes([b]))
                except OSError:
                    return

        t = threading.Thread(target=dribble)
        t.start()
        start = time.monotonic()
        # Meanwhile everyone else is served at once.
        while time.monotonic() - start < TIMEOUT:
            reply = get(server.port, "/hello.txt", timeout=1)
            assert reply.body == HELLO
        # The slow one got 408, the silent and the idle ones were closed
        # (they asked for nothing), and the one not reading was cut off.
        limit = 3 * TIMEOUT
        assert _is_closed(silent, limit) == b""
        answer = _is_closed(slow, limit)
        assert answer is not None and answer.startswith(b"HTTP/1.1 408 ")
        assert _is_closed(idle, limit) == b""
        assert time.monotonic() - start < 4 * TIMEOUT
        stop.set()
        t.join()
        got = 0
        reader.settimeout(limit)
        try:
            while chunk := reader.recv(1 << 20):
                got += len(chunk)
        except ConnectionResetError:
            pass
        assert 0 < got < len(BIG)
    finally:
        for s in (silent, idle, slow, reader):
            s.close()
    assert get(server.port, "/hello.txt").body == HELLO


def test_access_log(server: ServerProcess) -> None:
    get(server.port, "/hello.txt?q=1")
    exchange(server.port, request(b'/say%22"hi"'))
    assert wait_until(lambda: '"GET /hello.txt?q=1 HTTP/1.1" 200 13' in server.log(), 2)
    log = server.log()
    line = next(x for x in log.splitlines() if "/hello.txt?q=1" in x)
    assert line.startswith("127.0.0.1 - - [")
    time.strptime(line.split("[")[1].split("]")[0], "%d/%b/%Y:%H:%M:%S +0000")
    assert '"GET /say%22\\x22hi\\x22 HTTP/1.1" 404 14' in log


def test_cache_mb_option(site: pathlib.Path) -> None:
    # No budget: small files come from disk, nothing is compressed on the fly.
    with running_server(site, "--cache-mb", "0", "--quiet") as srv:
        assert get(srv.port, "/hello.txt").body == HELLO
        reply = get(srv.port, "/style.css", {"Accept-Encoding": "gzip"})
        assert reply.body == CSS and "Content-Encoding" not in reply.headers
        assert srv.stop() == 0


def test_connection_cap(site: pathlib.Path) -> None:
    with running_server(site, "--max-connections", "2", "--quiet") as srv:
        a, b = socket.socket(), socket.socket()
        try:
            for s in (a, b):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", srv.port))
            a.sendall(request(b"/hello.txt"))
            assert a.recv(65536).endswith(HELLO)
            b.sendall(request(b"/hello.txt"))
            assert b.recv(65536).endswith(HELLO)
            # Both in the middle of an answer they do not read, so neither
            # may be reclaimed: the answer has begun once its first bytes
            # arrive, and it outgrows every buffer.
            for s in (a, b):
                s.sendall(request(b"/big.bin"))
                assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
            raw = exchange(srv.port, b"", timeout=5)
            assert raw.startswith(b"HTTP/1.1 503 ")
            a.close()
            assert wait_until(lambda: get(srv.port, "/hello.txt").status == 200, 3)
        finally:
            a.close()
            b.close()
        assert srv.log() == ""
        assert srv.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_clean_exit(site: pathlib.Path, sig: signal.Signals) -> None:
    with running_server(site, "--quiet") as srv:
        conn = socket.create_connection(("127.0.0.1", srv.port))
        conn.sendall(request(b"/hello.txt"))
        assert conn.recv(65536).endswith(HELLO)
        assert srv.stop(sig) == 0
        conn.settimeout(5)
        assert conn.recv(1) == b""  # the server closed it
        conn.close()


# ---------------------------------------------------------------- any input

PIECES = [
    "/",
    "..",
    ".",
    "%2e",
    "%2E",
    "%2f",
    "%5c",
    "\\",
    "%00",
    "%c0%ae",
    "%25",
    "%252e",
    "%",
    "%zz",
    "sub",
    "up",
    "link_out",
    "sysroot",
    ".env",
    "fifo",
    "hello.txt",
    "big.bin",
    "secret.txt",
    "etc",
    "C:",
    "?",
    "#",
    ";",
    "%20",
    "%C3%A9",
    "%ff",
    "~",
    "*",
    "//",
]
HEADER_VALUES = st.one_of(
    st.sampled_from(
        [
            "bytes=0-",
            "bytes=-1",
            "bytes=1-0",
            "bytes=0-0,1-1",
            "bytes=99999999999999999999-",
            "*",
            'W/"x"',
            '"',
            "",
            "gzip;q=nan",
            "gzip;q=1e9",
            "Thu, 01 Jan 1970 00:00:00 GMT",
            "Mon, 99 Foo 9999 99:99:99 GMT",
        ]
    ),
    st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=40),
)


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    pieces=st.lists(st.sampled_from(PIECES), min_size=1, max_size=8),
    method=st.sampled_from(["GET", "HEAD", "POST"]),
    headers=st.dictionaries(
        st.sampled_from(
            ["Range", "If-Range", "If-None-Match", "If-Modified-Since", "Accept-Encoding"]
        ),
        HEADER_VALUES,
        max_size=4,
    ),
)
def test_any_request_gets_a_clean_answer(
    server: ServerProcess, pieces: list[str], method: str, headers: dict[str, str]
) -> None:
    target = "/" + "".join(pieces)
    data = (
        f"{method} {target} HTTP/1.1\r\nHost: t\r\n"
        + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        + "\r\n"
    ).encode()
    raw = exchange(server.port, data)
    assert SECRET not in raw and b"root:" not in raw
    (reply,) = parse_replies(raw, [method])
    assert reply.status in (200, 206, 301, 304, 400, 403, 404, 405, 406, 416), reply
