"""What a deployed front end needs: Cache-Control rules, precompressed
brotli and zstd, single-page apps, a 404 page, several ranges.  Each as a
table against App, then once through the real server."""

import asyncio
import gzip
import os
import pathlib
import random
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Any

import pytest
from server_util import ServerProcess, get, running_server

from quorva import App, asgi, wsgi
from quorva.app import MEMORY_MAX, MULTIPART_MAX, Response

INDEX = b"<!DOCTYPE html><title>app</title>\n"
CSS = b"".join(b".rule-%d { color: #%06x; }\n" % (i, i * 997) for i in range(200))
GZ = gzip.compress(CSS, mtime=0)  # the same bytes at every import
NOT_FOUND = b"<!DOCTYPE html><title>lost</title>\n"
LARGE = random.Random(11).randbytes(MEMORY_MAX + 1000)  # sent from the file
T = 1_700_000_000  # a fixed mtime


def _write(path: pathlib.Path, data: bytes, mtime: int = T) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    root = tmp_path_factory.mktemp("deploy")
    _write(root / "index.html", INDEX)
    _write(root / "404.html", NOT_FOUND)
    _write(root / "app.3f9a1c2b.js", b"// fingerprinted\n")
    _write(root / "assets" / "logo.svg", b"<svg/>\n")
    _write(root / "docs" / "page.txt", b"page\n")
    _write(root / "large.bin", LARGE)
    _write(root / "small.bin", LARGE[:5000])  # sent from memory
    # Siblings made by `python -m quorva compress` carry the file's mtime;
    # their bodies here are markers, which the server sends as they are.
    _write(root / "style.css", CSS)
    _write(root / "style.css.gz", GZ)
    _write(root / "style.css.br", b"BROTLI")
    _write(root / "style.css.zst", b"ZSTD")
    _write(root / "stale.css", CSS, mtime=T + 10)
    _write(root / "stale.css.br", b"STALE BROTLI")  # older than its file
    _write(root / "stale.css.zst", b"ZSTD", mtime=T + 10)  # as new as its file
    return root


def respond(app: App, path: str, method: bytes = b"GET", **headers: str) -> Response:
    hdrs = {k.replace("_", "-").lower().encode(): v.encode() for k, v in headers.items()}
    return app.respond(method, path.encode(), hdrs)


def field(resp: Response, name: bytes) -> bytes | None:
    return dict(resp.head.fields).get(name)


def body(resp: Response) -> bytes:
    """A response's body, read from its file where it has one."""
    with resp:
        if resp.fd < 0:
            return resp.body
        return os.pread(resp.fd, resp.count, resp.offset)


# ---------------------------------------------------------------- Cache-Control

RULES = [("*.html", "no-cache"), ("/assets/*", "max-age=3600, public")]
CACHE_CONTROL = [
    # (App options, path) -> Cache-Control
    ({}, "/docs/page.txt", b"max-age=60"),  # the default, from max_age
    ({}, "/", b"no-cache"),  # index.html, by its name
    ({}, "/assets/logo.svg", b"max-age=3600, public"),
    ({}, "/app.3f9a1c2b.js", b"max-age=31536000, immutable"),
    ({"fingerprint": None}, "/app.3f9a1c2b.js", b"max-age=60"),
    ({"fingerprint": r"\.js$"}, "/docs/page.txt", b"max-age=60"),
    ({"cache_control": [("*.js", "no-store")]}, "/app.3f9a1c2b.js", b"no-store"),  # rules first
    ({}, "/docs", b"max-age=60"),  # a redirect: short, whatever the rules say
]


@pytest.mark.parametrize(("options", "path", "want"), CACHE_CONTROL)
def test_cache_control(
    site: pathlib.Path, options: dict[str, object], path: str, want: bytes
) -> None:
    kwargs: dict[str, object] = {"max_age": 60, "cache_control": RULES, **options}
    app = App(site, **kwargs)  # type: ignore[arg-type]
    got = respond(app, path)
    assert got.status in (200, 301)
    assert field(got, b"Cache-Control") == want
    app.close()


def test_listing_has_a_validator(tmp_path: pathlib.Path) -> None:
    _write(tmp_path / "dir" / "a.txt", b"a")
    app = App(tmp_path, listing=True, meta_ttl=0.0)
    page = respond(app, "/dir/")
    tag = field(page, b"ETag")
    assert page.status == 200 and field(page, b"Cache-Control") == b"no-cache" and tag
    again = respond(app, "/dir/", if_none_match=tag.decode())
    assert (again.status, again.body, field(again, b"ETag")) == (304, b"", tag)
    _write(tmp_path / "dir" / "b.txt", b"b")  # another name: another page
    changed = respond(app, "/dir/", if_none_match=tag.decode())
    assert changed.status == 200 and b"b.txt" in changed.body
    assert field(changed, b"ETag") not in (None, tag)
    app.close()


# ---------------------------------------------------------------- encodings

ENCODINGS = [
    # (path, Accept-Encoding) -> (Content-Encoding, body)
    ("/style.css", "gzip, deflate, br, zstd", b"zstd", b"ZSTD"),
    ("/style.css", "gzip, br", b"br", b"BROTLI"),
    ("/style.css", "gzip, br;q=0.5", b"gzip", GZ),
    ("/style.css", "zstd;q=0.1, identity", None, CSS),
    ("/style.css", "", None, CSS),
    ("/stale.css", "br", None, CSS),  # an older sibling is not used
    ("/stale.css", "br, zstd;q=0.5", b"zstd", b"ZSTD"),
    ("/stale.css", "br, gzip;q=0.5", b"gzip", None),  # made on the fly
]


@pytest.mark.parametrize(("path", "accept", "coding", "data"), ENCODINGS)
def test_encodings(
    site: pathlib.Path, path: str, accept: str, coding: bytes | None, data: bytes | None
) -> None:
    app = App(site)
    got = respond(app, path, accept_encoding=accept)
    assert got.status == 200
    assert field(got, b"Content-Encoding") == coding
    assert field(got, b"Vary") == b"Accept-Encoding"
    if data is None:
        assert gzip.decompress(got.body) == CSS
    else:
        assert got.body == data
    app.close()


def test_each_coding_has_its_own_tag(site: pathlib.Path) -> None:
    app = App(site)
    tags = {
        accept: (field(respond(app, "/style.css", accept_encoding=accept), b"ETag") or b"")
        for accept in ("zstd", "br", "gzip", "identity")
    }
    assert len(set(tags.values())) == 4 and all(tags.values()), tags
    # Each is revalidated against its own tag only.
    br = respond(app, "/style.css", accept_encoding="br", if_none_match=tags["br"].decode())
    assert br.status == 304
    zstd = respond(app, "/style.css", accept_encoding="zstd", if_none_match=tags["br"].decode())
    assert zstd.status == 200
    app.close()


# ---------------------------------------------------------------- single-page apps

BROWSER = "text/html,application/xhtml+xml,*/*;q=0.8"
SPA = [
    # (path, Accept) -> status, with index.html as the body of a 200
    ("/settings/profile", BROWSER, 200),
    ("/settings/profile", None, 200),  # no Accept: anything
    ("/settings", "application/json", 404),  # not for a page
    ("/missing.js", BROWSER, 404),  # an asset
    ("/assets/missing.png", "*/*", 404),
    ("/docs/missing", BROWSER, 200),  # below a folder that is there
    ("/docs/page.txt/x", BROWSER, 200),
    ("/.env", BROWSER, 404),  # a hidden name stays hidden
    ("/docs/page.txt", BROWSER, 200),  # files are themselves
]


@pytest.mark.parametrize(("path", "accept", "status"), SPA)
def test_single_page_app(site: pathlib.Path, path: str, accept: str | None, status: int) -> None:
    app = App(site, spa=True)
    headers = {} if accept is None else {"accept": accept}
    for method in (b"GET", b"HEAD"):
        got = respond(app, path, method, **headers)
        assert got.status == status, (path, method)
        if status == 200 and path != "/docs/page.txt":
            assert got.body == (INDEX if method == b"GET" else b"")
            assert field(got, b"Vary") == b"Accept"
    app.close()
    # Without the option a route is missing like any other path.
    assert respond(App(site), "/settings/profile", accept=BROWSER).status == 404


class CountingCache:
    """The metadata cache, counting what is set under each key."""

    def __init__(self, inner: Any) -> None:
        self.inner = inner
        self.sets: dict[str, int] = {}

    def get(self, key: str) -> Any:
        return self.inner.get(key)

    def set(self, key: str, value: Any) -> None:
        self.sets[key] = self.sets.get(key, 0) + 1
        self.inner.set(key, value)


def test_the_route_answer_expires_like_any_entry(site: pathlib.Path) -> None:
    # Set again on every use, the answer to routes would never expire, and
    # an edit of index.html would never reach them.
    app = App(site, spa=True, meta_ttl=60.0)
    meta = CountingCache(app._meta)
    app._meta = meta  # type: ignore[assignment]
    for path in ("/a", "/b", "/a"):
        assert respond(app, path, accept=BROWSER).body == INDEX
    assert meta.sets == {"spa:index.html": 1}
    app.close()


# ---------------------------------------------------------------- 404 page


def test_404_page(tmp_path: pathlib.Path) -> None:
    app = App(tmp_path, meta_ttl=0.0)
    plain = respond(app, "/nothing")
    assert plain.status == 404 and plain.body == b"404 Not Found\n"
    _write(tmp_path / "404.html", NOT_FOUND)
    page = respond(app, "/nothing")
    assert (page.status, page.body) == (404, NOT_FOUND)
    assert field(page, b"Content-Type") == b"text/html; charset=utf-8"
    assert field(page, b"Content-Length") == b"%d" % len(NOT_FOUND)
    head = respond(app, "/nothing", b"HEAD")
    assert (head.status, head.body) == (404, b"")
    _write(tmp_path / "404.html", b"<p>edited</p>\n", mtime=T + 1)
    assert respond(app, "/nothing").body == b"<p>edited</p>\n"
    assert respond(app, "/404.html").status == 200  # still a file of its own
    assert respond(app, "/.hidden").body == b"<p>edited</p>\n"
    assert respond(app, "/../x").status == 400  # other errors keep their page
    app.close()


# ---------------------------------------------------------------- several ranges


def multipart(resp: Response) -> list[tuple[bytes, bytes]]:
    """The (Content-Range, data) of each part of a multipart/byteranges
    body; checks its framing and that the boundary is in no part."""
    ctype = field(resp, b"Content-Type") or b""
    assert ctype.startswith(b"multipart/byteranges; boundary=")
    boundary = ctype.partition(b"=")[2]
    raw = resp.body
    assert field(resp, b"Content-Length") == b"%d" % len(raw)
    assert raw.startswith(b"--" + boundary + b"\r\n")
    assert raw.endswith(b"\r\n--" + boundary + b"--\r\n")
    parts = []
    for chunk in raw[: -len(boundary) - 6].split(b"--" + boundary + b"\r\n")[1:]:
        head, _, data = chunk.partition(b"\r\n\r\n")
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n"))
        assert fields[b"Content-Type"] == b"application/octet-stream"
        assert data.endswith(b"\r\n")
        parts.append((fields[b"Content-Range"], data[:-2]))
    assert not any(boundary in data for _, data in parts)
    return parts


RANGES = [
    # Range -> the parts, as (first, last); () for a whole 200
    ("bytes=0-9,500-509", [(0, 9), (500, 509)]),
    ("bytes=500-509,0-9,-5", [(0, 9), (500, 509), (-5, -1)]),
    ("bytes=0-99,50-149,1000-1009", [(0, 149), (1000, 1009)]),  # overlapping: one part
    ("bytes=0-0,10-10", [(0, 10)]),  # nearer than a part header: one range, no multipart
    ("bytes=0-,0-", []),  # more than the file
    (",".join(f"{i * 200}-{i * 200}" for i in range(17)).join(["bytes=", ""]), []),  # too many
]


@pytest.mark.parametrize("name", ["large.bin", "small.bin"])
@pytest.mark.parametrize(("rng", "want"), RANGES)
def test_several_ranges(
    site: pathlib.Path, name: str, rng: str, want: list[tuple[int, int]]
) -> None:
    data = LARGE if name == "large.bin" else LARGE[:5000]
    app = App(site)
    got = respond(app, "/" + name, range=rng)
    size = len(data)
    spans = [(a % size, b % size) for a, b in want]
    if not spans:
        assert got.status == 200 and body(got) == data
    elif len(spans) == 1:
        first, last = spans[0]
        assert got.status == 206 and body(got) == data[first : last + 1]
        assert field(got, b"Content-Range") == b"bytes %d-%d/%d" % (first, last, size)
    else:
        assert got.status == 206
        assert multipart(got) == [
            (b"bytes %d-%d/%d" % (a, b, size), data[a : b + 1]) for a, b in spans
        ]
        assert field(got, b"ETag") == field(respond(app, "/" + name), b"ETag")
    app.close()


def test_a_boundary_found_in_a_part_is_drawn_again(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    _write(tmp_path / "a.bin", b"x" * 100 + b"a" * 24 + b"x" * 100)
    draws = iter(["a" * 24, "b" * 24])
    monkeypatch.setattr("quorva.app.secrets.token_hex", lambda n: next(draws))
    app = App(tmp_path)
    got = respond(app, "/a.bin", range="bytes=0-0,100-130")
    assert field(got, b"Content-Type") == b"multipart/byteranges; boundary=" + b"b" * 24
    assert [d for _, d in multipart(got)] == [b"x", b"a" * 24 + b"x" * 7]
    app.close()


def test_several_large_ranges_of_a_large_file(tmp_path: pathlib.Path) -> None:
    # Read into memory only up to MULTIPART_MAX; beyond, the whole file.
    data = random.Random(3).randbytes(3 * MULTIPART_MAX)
    _write(tmp_path / "huge.bin", data)
    app = App(tmp_path)
    half = MULTIPART_MAX // 2
    got = respond(app, "/huge.bin", range=f"bytes=0-{half - 1},-{half}")
    assert [d for _, d in multipart(got)] == [data[:half], data[-half:]]
    whole = respond(app, "/huge.bin", range=f"bytes=0-{half},-{half}")
    assert whole.status == 200 and whole.fd >= 0 and whole.count == len(data)
    whole.close()
    app.close()


# ---------------------------------------------------------------- through the server


@pytest.fixture(scope="module")
def server(site: pathlib.Path) -> Iterator[ServerProcess]:
    args = ["--spa", "--max-age", "60", "--cache-control", "*.html=no-cache", "--list"]
    with running_server(site, *args) as srv:
        yield srv
        assert srv.stop() == 0
        log = srv.log()
        assert '" 500 ' not in log and "Traceback" not in log, log


def test_through_the_server(server: ServerProcess) -> None:
    port = server.port
    fingerprinted = get(port, "/app.3f9a1c2b.js")
    assert fingerprinted.headers["Cache-Control"] == "max-age=31536000, immutable"
    assert get(port, "/").headers["Cache-Control"] == "no-cache"
    redirect = get(port, "/docs")
    assert redirect.status == 301 and redirect.headers["Cache-Control"] == "max-age=60"
    listing = get(port, "/assets/")
    tag = listing.headers["ETag"]
    assert listing.status == 200 and get(port, "/assets/", {"If-None-Match": tag}).status == 304
    zstd = get(port, "/style.css", {"Accept-Encoding": "gzip, deflate, br, zstd"})
    assert (zstd.headers["Content-Encoding"], zstd.body) == ("zstd", b"ZSTD")
    route = get(port, "/settings/profile", {"Accept": BROWSER})
    assert (route.status, route.body) == (200, INDEX)
    assert get(port, "/settings/profile", {"Accept": "application/json"}).status == 404
    missing = get(port, "/missing.js", {"Accept": BROWSER})
    assert (missing.status, missing.body) == (404, NOT_FOUND)
    parts = get(port, "/large.bin", {"Range": "bytes=0-9,-10"})
    assert parts.status == 206
    assert parts.headers.get_content_type() == "multipart/byteranges"
    boundary = parts.headers.get_param("boundary")
    assert isinstance(boundary, str)
    assert parts.body.count(b"--" + boundary.encode()) == 3
    assert LARGE[:10] in parts.body and LARGE[-10:] in parts.body


def test_adapters_serve_a_single_page_app(site: pathlib.Path) -> None:
    # The ASGI and WSGI adapters pass Accept on: a route for a browser, a
    # 404 for a client that wants JSON.
    app = asgi.StaticFiles(site, spa=True)

    async def status(accept: bytes) -> int:
        sent: list[Mapping[str, Any]] = []

        async def receive() -> dict[str, Any]:
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message: MutableMapping[str, Any]) -> None:
            sent.append(message)

        scope = {
            "type": "http",
            "asgi": {"version": "3.0", "spec_version": "2.3"},
            "http_version": "1.1",
            "method": "GET",
            "path": "/settings",
            "raw_path": b"/settings",
            "query_string": b"",
            "headers": [(b"accept", accept)],
        }
        await app(scope, receive, send)
        return int(sent[0]["status"])

    assert asyncio.run(status(BROWSER.encode())) == 200
    assert asyncio.run(status(b"application/json")) == 404
    app.close()
    wapp = wsgi.StaticFiles(site, spa=True)
    statuses: list[str] = []

    def start_response(status: str, headers: list[tuple[str, str]], exc: Any = None) -> Any:
        statuses.append(status.split()[0])

    for accept in (BROWSER, "application/json"):
        env = {"REQUEST_METHOD": "GET", "PATH_INFO": "/settings", "HTTP_ACCEPT": accept}
        body = wapp(env, start_response)
        b"".join(body)
        getattr(body, "close", lambda: None)()
    assert statuses == ["200", "404"]
    wapp.close()
