"""The ASGI and WSGI adapters in-process: what no real server here shows.

No server at hand advertises ``http.response.zerocopysend`` or leaves out
``wsgi.file_wrapper``, so those bodies are taken by fake hosts here; so
are a client that leaves while pieces go out, the path a host hands over
(raw or decoded, below a mount), lifespan and websocket scopes, and the
options the adapters share with App and the command line.
"""

from __future__ import annotations

import asyncio
import inspect
import os
import pathlib
import random
import re
import wsgiref.util
from collections.abc import Iterable
from typing import Any

import pytest

from quorva import App, asgi, options, wsgi
from quorva.__main__ import _parser

BIG = random.Random(3).randbytes(3 * asgi.PIECE + 1000)
PAGE = b"<p>index</p>\n"


@pytest.fixture
def root(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "big.bin").write_bytes(BIG)
    (tmp_path / "a b.txt").write_bytes(b"space")
    (tmp_path / "%2e").write_bytes(b"percent name")  # "%252e" asks for it
    (tmp_path / ".env").write_bytes(b"KEY=1\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "index.html").write_bytes(PAGE)
    (tmp_path / "bare").mkdir()
    return tmp_path


def open_fds(path: pathlib.Path) -> int:
    """Descriptors of this process open on `path`."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == str(path)
        except OSError:
            pass
    return n


class Host:
    """A fake ASGI server: records what the app sends; `extensions` is
    what it advertises; after `gone_after` body messages the client is
    gone, and later sends are dropped (ASGI 2.3) or raise (`raises`)."""

    def __init__(
        self,
        extensions: dict[str, Any] | None = None,
        gone_after: int | None = None,
        raises: bool = False,
    ) -> None:
        self.extensions = extensions or {}
        self.gone_after = gone_after
        self.raises = raises
        self.messages: list[dict[str, Any]] = []
        self.body = b""
        self.dropped = 0
        self.gone = asyncio.Event()

    async def receive(self) -> dict[str, Any]:
        await self.gone.wait()
        return {"type": "http.disconnect"}

    async def send(self, message: Any) -> None:
        kind = message["type"]
        if self.gone.is_set():
            if self.raises:
                raise ConnectionResetError
            self.dropped += 1
            return
        self.messages.append(dict(message))
        if kind == "http.response.body":
            self.body += message.get("body", b"")
        elif kind == "http.response.zerocopysend":
            # The file must still be open while the host reads it.
            f = message["file"]
            self.body += os.pread(f.fileno(), message["count"], message["offset"])
        elif kind == "http.response.pathsend":
            self.body += pathlib.Path(message["path"]).read_bytes()
        if self.gone_after is not None and kind == "http.response.body":
            self.gone_after -= 1
            if self.gone_after == 0:
                self.gone.set()
                await asyncio.sleep(0)  # the watcher sees the disconnect

    def status(self) -> int:
        status: int = self.messages[0]["status"]
        return status

    def header(self, name: bytes) -> bytes | None:
        return dict(self.messages[0]["headers"]).get(name)

    def kinds(self) -> list[str]:
        return [m["type"] for m in self.messages]


def call(
    app: asgi.StaticFiles,
    host: Host,
    path: str,
    headers: list[tuple[bytes, bytes]] | None = None,
    **scope: Any,
) -> Host:
    full = {
        "type": "http",
        "asgi": {"version": "3.0", "spec_version": "2.3"},
        "method": "GET",
        "path": path,
        "query_string": b"",
        "headers": headers or [],
        "extensions": host.extensions,
        **scope,
    }
    asyncio.run(app(full, host.receive, host.send))
    return host


PATHSEND: dict[str, Any] = {"http.response.pathsend": {}}
ZEROCOPY: dict[str, Any] = {"http.response.zerocopysend": {}}
RANGE = [(b"range", b"bytes=1000-299999")]


@pytest.mark.parametrize(
    ("extensions", "headers", "kinds", "counted"),
    [
        (ZEROCOPY, [], ["http.response.zerocopysend"], "zerocopysend"),
        (ZEROCOPY, RANGE, ["http.response.zerocopysend"], "zerocopysend"),
        ({**PATHSEND, **ZEROCOPY}, [], ["http.response.pathsend"], "pathsend"),
        # pathsend has no range: a range takes the next way advertised
        ({**PATHSEND, **ZEROCOPY}, RANGE, ["http.response.zerocopysend"], "zerocopysend"),
        (PATHSEND, RANGE, ["http.response.body"] * 2, "pieces"),
        ({}, [], ["http.response.body"] * 4, "pieces"),
    ],
    ids=["zerocopy", "zerocopy-range", "pathsend", "pathsend-range", "pieces-range", "pieces"],
)
def test_asgi_file_bodies(
    root: pathlib.Path,
    extensions: dict[str, Any],
    headers: list[tuple[bytes, bytes]],
    kinds: list[str],
    counted: str,
) -> None:
    app = asgi.StaticFiles(root)
    host = call(app, Host(extensions), "/big.bin", headers)
    want = BIG[1000:300000] if headers else BIG
    assert host.kinds() == ["http.response.start", *kinds]
    assert host.body == want
    assert host.header(b"content-length") == b"%d" % len(want)
    assert app.sent[counted] == 1 and sum(app.sent.values()) == 1
    assert open_fds(root / "big.bin") == 0
    if counted == "pathsend":
        assert host.messages[1]["path"] == str(root / "big.bin")


@pytest.mark.parametrize("raises", [False, True], ids=["asgi-2.3-drops", "asgi-2.4-raises"])
def test_asgi_client_gone_stops_the_pieces(root: pathlib.Path, raises: bool) -> None:
    # Once the client is gone no more of the file is read: at most the
    # piece in hand is offered (and dropped), and the file is closed.
    app = asgi.StaticFiles(root)
    host = call(app, Host(gone_after=1, raises=raises), "/big.bin")
    assert host.body == BIG[: asgi.PIECE]
    assert host.dropped <= 1
    assert open_fds(root / "big.bin") == 0


def test_asgi_small_bodies_go_in_one_message(root: pathlib.Path) -> None:
    app = asgi.StaticFiles(root)
    host = call(app, Host({**PATHSEND, **ZEROCOPY}), "/sub/")
    assert host.kinds() == ["http.response.start", "http.response.body"]
    assert host.body == PAGE
    assert host.header(b"server") is None  # the host's to set
    assert all(name == name.lower() for name, _ in host.messages[0]["headers"])


@pytest.mark.parametrize(
    ("scope", "status", "body"),
    [
        # The raw path wins where it agrees with the decoded one: "%252e"
        # is the name "%2e", never "." (decoded twice).
        ({"path": "/%2e", "raw_path": b"/%252e"}, 200, b"percent name"),
        ({"path": "/%2e", "raw_path": None}, 200, b"percent name"),
        ({"path": "/a b.txt", "raw_path": b"/a%20b.txt"}, 200, b"space"),
        ({"path": "/m/a b.txt", "raw_path": b"/m/a%20b.txt", "root_path": "/m"}, 200, b"space"),
        # A host that puts root_path outside path (older servers).
        ({"path": "/a b.txt", "raw_path": b"/a%20b.txt", "root_path": "/m"}, 200, b"space"),
        # A raw path the decoded one contradicts (rewritten by a
        # middleware) is not trusted: the decoded path is served.
        ({"path": "/a b.txt", "raw_path": b"/elsewhere"}, 200, b"space"),
        # Malformed escapes and bytes that are not UTF-8 meet the
        # resolver's rules as in the standalone server.
        ({"path": "/%zz", "raw_path": b"/%zz"}, 400, None),
        ({"path": "/\ufffd", "raw_path": b"/%ff"}, 400, None),
        ({"path": "/../big.bin", "raw_path": b"/%2e%2e/big.bin"}, 400, None),
        ({"path": "/.env", "raw_path": b"/.env"}, 404, None),
    ],
)
def test_asgi_request_path(
    root: pathlib.Path, scope: dict[str, Any], status: int, body: bytes | None
) -> None:
    host = call(asgi.StaticFiles(root), Host(), **scope)
    assert host.status() == status
    if body is not None:
        assert host.body == body


@pytest.mark.parametrize(
    ("root_path", "query", "location"),
    [
        ("", b"", b"/sub/"),
        ("/static", b"", b"/static/sub/"),
        ("/my files", b"v=1", b"/my%20files/sub/?v=1"),
    ],
)
def test_asgi_redirect_keeps_the_mount(
    root: pathlib.Path, root_path: str, query: bytes, location: bytes
) -> None:
    host = call(
        asgi.StaticFiles(root),
        Host(),
        root_path + "/sub",
        root_path=root_path,
        query_string=query,
    )
    assert host.status() == 301
    assert host.header(b"location") == location


def test_asgi_lifespan_and_websocket(root: pathlib.Path) -> None:
    app = asgi.StaticFiles(root)
    sent: list[dict[str, Any]] = []

    async def run(scope: dict[str, Any], incoming: list[dict[str, Any]]) -> None:
        async def receive() -> dict[str, Any]:
            return incoming.pop(0)

        async def send(message: Any) -> None:
            sent.append(message)

        await app(scope, receive, send)

    lifespan = [{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}]
    asyncio.run(run({"type": "lifespan"}, lifespan))
    assert [m["type"] for m in sent] == ["lifespan.startup.complete", "lifespan.shutdown.complete"]
    sent.clear()
    asyncio.run(run({"type": "websocket", "path": "/"}, [{"type": "websocket.connect"}]))
    assert [m["type"] for m in sent] == ["websocket.close"]


def test_asgi_middleware_passes_the_rest_on(root: pathlib.Path) -> None:
    seen: list[str] = []

    async def inner(scope: Any, receive: Any, send: Any) -> None:
        seen.append(f"{scope['type']} {scope.get('path')}")

    app = asgi.StaticFiles(root, app=inner, prefix="/assets")
    host = call(app, Host(), "/assets/sub/")
    assert host.body == PAGE
    for scope in (
        {"type": "http", "path": "/assets"},
        {"type": "http", "path": "/other/sub/"},
        {"type": "websocket", "path": "/assets/x"},
        {"type": "lifespan"},
    ):
        asyncio.run(app(scope, Host().receive, Host().send))
    assert seen == ["http /assets", "http /other/sub/", "websocket /assets/x", "lifespan None"]


# -- WSGI -----------------------------------------------------------------------


def wsgi_call(
    app: Any, path: str, wrapper: Any = None, **environ: str
) -> tuple[str, dict[str, str], Iterable[bytes]]:
    env: dict[str, Any] = {"REQUEST_METHOD": "GET", "PATH_INFO": path, **environ}
    if wrapper is not None:
        env["wsgi.file_wrapper"] = wrapper
    got: list[Any] = []

    def start_response(status: str, headers: list[tuple[str, str]], exc: Any = None) -> Any:
        got.extend((status, dict(headers)))

    body = app(env, start_response)
    return got[0], got[1], body


def drain(body: Iterable[bytes]) -> bytes:
    try:
        return b"".join(body)
    finally:
        close = getattr(body, "close", None)
        if close is not None:
            close()


@pytest.mark.parametrize(
    "wrapper", [None, wsgiref.util.FileWrapper], ids=["pieces", "generic-file-wrapper"]
)
@pytest.mark.parametrize("ranged", [False, True], ids=["whole", "range"])
def test_wsgi_file_bodies(root: pathlib.Path, wrapper: Any, ranged: bool) -> None:
    # A wrapper that reads to the end of the file still sends the range
    # only: the file handed to it ends where the range does.
    app = wsgi.StaticFiles(root)
    extra = {"HTTP_RANGE": "bytes=1000-299999"} if ranged else {}
    status, headers, body = wsgi_call(app, "/big.bin", wrapper, **extra)
    want = BIG[1000:300000] if ranged else BIG
    assert status == ("206 Partial Content" if ranged else "200 OK")
    assert headers["Content-Length"] == str(len(want))
    assert "Server" not in headers
    assert open_fds(root / "big.bin") == 1
    assert drain(body) == want
    assert open_fds(root / "big.bin") == 0
    assert app.sent["pieces" if wrapper is None else "file_wrapper"] == 1


def test_wsgi_close_before_the_end_releases_the_file(root: pathlib.Path) -> None:
    for wrapper in (None, wsgiref.util.FileWrapper):
        _, _, body = wsgi_call(wsgi.StaticFiles(root), "/big.bin", wrapper)
        next(iter(body))
        assert open_fds(root / "big.bin") == 1
        body.close()  # type: ignore[attr-defined]
        assert open_fds(root / "big.bin") == 0


@pytest.mark.parametrize(
    ("path", "environ", "status", "location"),
    [
        ("/static/sub/", {}, "200 OK", None),
        ("/static/sub", {"SCRIPT_NAME": "/site"}, "301 Moved Permanently", "/site/static/sub/"),
        ("/static/sub", {"QUERY_STRING": "v=1"}, "301 Moved Permanently", "/static/sub/?v=1"),
        # PATH_INFO holds decoded bytes as latin-1: "%2e" is that name.
        ("/static/%2e", {}, "200 OK", None),
        ("/static/../big.bin", {}, "400 Bad Request", None),
        ("/static/missing", {}, "404 Not Found", None),
    ],
)
def test_wsgi_middleware(
    root: pathlib.Path, path: str, environ: dict[str, str], status: str, location: str | None
) -> None:
    def inner(env: Any, start_response: Any) -> list[bytes]:
        start_response("200 OK", [])
        return [b"inner " + env["PATH_INFO"].encode()]

    app = wsgi.StaticFiles(root, app=inner)
    got, headers, body = wsgi_call(app, path, **environ)
    drain(body)
    assert got == status
    assert headers.get("Location") == location
    got, _, body = wsgi_call(app, "/staticky/sub/")
    assert drain(body) == b"inner /staticky/sub/"


# -- options shared with App and the command line ---------------------------------


def test_options_have_one_definition() -> None:
    params = inspect.signature(App).parameters
    assert set(options.Options.__annotations__) == set(options.DEFAULTS)
    for name, default in options.DEFAULTS.items():
        assert params[name].default == default, name
    # The command line's defaults are App's, and each flag sets its option.
    assert options.from_args(_parser().parse_args([])) == options.DEFAULTS
    flags = ["--list", "--hidden", "--max-age", "60", "--no-gzip", "--cache-mb", "8"]
    flags += ["--follow-symlinks"]
    assert options.from_args(_parser().parse_args(flags)) == {
        **options.DEFAULTS,
        "listing": True,
        "hidden": True,
        "follow_symlinks": True,
        "max_age": 60,
        "gzip": False,
        "cache_mb": 8,
    }
    flags = ["--cache-control", "*.html=no-cache", "--cache-control", "/a/*=no-store"]
    flags += ["--no-immutable", "--spa"]
    assert options.from_args(_parser().parse_args(flags)) == {
        **options.DEFAULTS,
        "cache_control": (("*.html", "no-cache"), ("/a/*", "no-store")),
        "fingerprint": None,
        "spa": True,
    }
    flags = ["--cors", "https://a.example", "--cors", "https://b.example:8443"]
    flags += ["--header", "*.pdf=X-Robots-Tag:noindex", "--mime", "vtt=text/vtt"]
    assert options.from_args(_parser().parse_args(flags)) == {
        **options.DEFAULTS,
        "cors": ("https://a.example", "https://b.example:8443"),
        "headers": (("*.pdf", "X-Robots-Tag", "noindex"),),
        "mime_types": (("vtt", "text/vtt"),),
    }
    flags = ["--cors", "https://a.example", "--cors", "*"]
    assert options.from_args(_parser().parse_args(flags))["cors"] == "*"
    pattern = options.from_args(_parser().parse_args(["--fingerprint", "[.]v\\d+[.]"]))
    assert pattern["fingerprint"] == re.compile("[.]v\\d+[.]")


@pytest.mark.parametrize(
    ("opts", "path", "status"),
    [
        ({}, "/bare/", 404),
        ({"listing": True}, "/bare/", 200),
        ({}, "/.env", 404),
        ({"hidden": True}, "/.env", 200),
        ({}, "/out-link", 404),
        ({"follow_symlinks": True}, "/out-link", 200),
    ],
)
def test_adapters_pass_options_on(
    root: pathlib.Path,
    tmp_path_factory: pytest.TempPathFactory,
    opts: options.Options,
    path: str,
    status: int,
) -> None:
    outside = tmp_path_factory.mktemp("outside") / "o.txt"
    outside.write_bytes(b"outside")
    os.symlink(outside, root / "out-link")
    host = call(asgi.StaticFiles(root, **opts), Host(), path)
    assert host.status() == status
    got, _, body = wsgi_call(wsgi.StaticFiles(root, **opts), path)
    drain(body)
    assert int(got.split()[0]) == status
    max_age = asgi.StaticFiles(root, max_age=60)
    assert call(max_age, Host(), "/sub/").header(b"cache-control") == b"max-age=60"
