"""Fields a deploy adds (fields.py): CORS, fields by path and the
add_headers callback; and the other deploy options beside them: types of
the user's own, several folders, ``.zstd`` siblings, a dict of rules."""

from __future__ import annotations

import gzip
import os
import pathlib
from collections.abc import MutableMapping

import pytest
from server_util import get, running_server

from quorva import App
from quorva.app import Response
from quorva.asgi import StaticFiles as AsgiFiles
from quorva.fields import parse_cors, parse_header_rule
from quorva.wsgi import StaticFiles as WsgiFiles

MTIME = 1_700_000_000
CSS = b"p { margin: 0 }\n" * 300  # compressible
A = "https://a.example"
B = "https://b.example"


@pytest.fixture
def root(tmp_path: pathlib.Path) -> pathlib.Path:
    files = {
        "a.css": CSS,
        "font.woff2": b"wOF2" * 100,
        "doc.pdf": b"%PDF-1.4\n",
        "docs/report.pdf": b"%PDF-1.4\n",
        "index.html": b"<!doctype html>",
        "subs.vtt": b"WEBVTT\n",
        "x.weird": b"weird",
    }
    for name, data in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (MTIME, MTIME))
    return tmp_path


def fields(resp: Response) -> dict[str, str]:
    resp.close()
    return {n.decode(): v.decode() for n, v in resp.head.fields}


def ask(app: App, path: str, method: bytes = b"GET", /, **headers: str) -> Response:
    hdrs = {k.replace("_", "-").lower().encode(): v.encode() for k, v in headers.items()}
    return app.respond(method, path.encode(), hdrs)


# cors option, the request's Origin -> Access-Control-Allow-Origin sent
CORS = [
    (None, None, None),
    (None, A, None),  # off unless asked
    ("*", None, "*"),
    ("*", A, "*"),
    ([A, B], A, A),
    ([A, B], B, B),
    ([A], B, None),  # not listed: no field (the browser refuses)
    ([A], None, None),
    ([A.upper()], A, A),  # origins compare without case
]


@pytest.mark.parametrize(("cors", "origin", "allowed"), CORS)
def test_cors(root: pathlib.Path, cors: str | list[str] | None, origin: str | None,
              allowed: str | None) -> None:  # fmt: skip
    app = App(root, cors=cors)
    hdrs = {} if origin is None else {"origin": origin}
    got = fields(ask(app, "/font.woff2", **hdrs))
    assert got.get("Access-Control-Allow-Origin") == allowed
    # A list makes every answer of the file depend on Origin, "*" none.
    assert ("Origin" in got.get("Vary", "")) is isinstance(cors, list)
    app.close()


@pytest.mark.parametrize("method", [b"GET", b"HEAD"])
def test_no_answer_kept_for_one_origin_goes_to_another(root: pathlib.Path, method: bytes) -> None:
    # The entry keeps answers to plain requests (FileEntry.answers) for its
    # life; none of them may carry another request's origin.
    app = App(root, cors=[A, B], meta_ttl=3600.0)
    order = [A, A, B, None, B, A, "https://evil.example", None]
    for origin in order:
        for extra in ({}, {"accept_encoding": "gzip"}):
            hdrs = dict(extra) if origin is None else {"origin": origin, **extra}
            got = fields(ask(app, "/a.css", method, **hdrs))
            want = origin if origin in (A, B) else None
            assert got.get("Access-Control-Allow-Origin") == want, (origin, extra)
            assert "Origin" in got["Vary"]
    # A revalidation is answered for its own origin too.
    tag = fields(ask(app, "/a.css"))["ETag"]
    for origin in (A, B):
        resp = ask(app, "/a.css", origin=origin, if_none_match=tag)
        assert resp.status == 304
        assert fields(resp)["Access-Control-Allow-Origin"] == origin
    app.close()


def test_the_server_never_replays_an_answer_for_another_origin(root: pathlib.Path) -> None:
    # The standalone server also answers a request again by its bytes
    # (ready.py); the same request from each origin in turn, on fresh
    # connections, gets its own origin every time.
    with running_server(root, "--cors", A, "--cors", B, "--quiet") as srv:
        for origin in (A, A, B, B, A, None, B):
            for coding in ("gzip", "identity"):
                hdrs = {"Accept-Encoding": coding}
                if origin is not None:
                    hdrs["Origin"] = origin
                reply = get(srv.port, "/a.css", hdrs)
                body = gzip.decompress(reply.body) if coding == "gzip" else reply.body
                assert reply.status == 200 and body == CSS
                assert reply.headers.get("Access-Control-Allow-Origin") == origin, coding
            assert reply.headers["Vary"] == "Accept-Encoding, Origin"


@pytest.mark.parametrize(
    ("text", "message"),
    [("", "not an origin"), ("a.example", "not an origin"), ("ftp://a.example", "not an origin")],
)
def test_bad_origins_are_refused(text: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        parse_cors(text + ",")  if text else parse_cors("a b")  # fmt: skip
    with pytest.raises(ValueError, match=message):
        App(".", cors=[text or "a b"])


RULES = [
    ("*.pdf", "X-Robots-Tag", "noindex"),
    ("*.html", "Content-Security-Policy", "default-src 'self'"),
    ("/docs/*", "X-Docs", "1"),
    ("/docs/*", "X-Robots-Tag", "all"),  # a name set by an earlier rule: that one wins
]

# path -> the fields the rules add
BY_PATH = [
    ("/doc.pdf", {"X-Robots-Tag": "noindex"}),  # a name glob: any folder
    ("/docs/report.pdf", {"X-Robots-Tag": "noindex", "X-Docs": "1"}),  # a path glob too
    ("/index.html", {"Content-Security-Policy": "default-src 'self'"}),
    ("/a.css", {}),
]


@pytest.mark.parametrize(("path", "want"), BY_PATH)
def test_header_rules(root: pathlib.Path, path: str, want: dict[str, str]) -> None:
    app = App(root, headers=RULES)
    got = fields(ask(app, path))
    for name in ("X-Robots-Tag", "X-Docs", "Content-Security-Policy"):
        assert got.get(name) == want.get(name), name
    # Every representation carries them: the 304 too.
    resp = ask(app, path, if_none_match=got["ETag"])
    assert resp.status == 304
    assert {k: v for k, v in fields(resp).items() if k in want} == want
    app.close()


@pytest.mark.parametrize(
    "text", ["*=Content-Length:5", "*=etag:x", "*.js=Content-Encoding:gzip", "*=Content-Range:x"]
)
def test_the_servers_own_fields_cannot_be_set(text: str) -> None:
    with pytest.raises(ValueError, match="server's own"):
        parse_header_rule(text)
    glob, _, rest = text.partition("=")
    with pytest.raises(ValueError, match="server's own"):
        App(".", headers=[(glob, *rest.split(":", 1))])  # type: ignore[list-item]


@pytest.mark.parametrize("text", ["*.pdf", "*.pdf=X-Robots-Tag", "=X:1", "*=Bad Name:1"])
def test_bad_header_rules_are_refused(text: str) -> None:
    with pytest.raises(ValueError):
        parse_header_rule(text)


def test_add_headers_is_called_once_per_file_version(root: pathlib.Path) -> None:
    calls: list[str] = []

    def add(path: str, headers: MutableMapping[str, str]) -> None:
        calls.append(path)
        assert headers == ({"X-Robots-Tag": "noindex"} if path.endswith(".pdf") else {})
        if path.endswith(".pdf"):
            headers["Content-Disposition"] = 'attachment; filename="doc.pdf"'
            del headers["X-Robots-Tag"]

    # meta_ttl 0: every request describes the file again.
    app = App(root, meta_ttl=0.0, add_headers=add, headers=[("*.pdf", "X-Robots-Tag", "noindex")])
    for _ in range(3):
        got = fields(ask(app, "/doc.pdf"))
        assert got["Content-Disposition"] == 'attachment; filename="doc.pdf"'
        assert "X-Robots-Tag" not in got
        fields(ask(app, "/a.css", accept_encoding="gzip"))
    assert calls == ["/doc.pdf", "/a.css"]
    os.utime(root / "doc.pdf", (MTIME + 1, MTIME + 1))  # a new version
    fields(ask(app, "/doc.pdf"))
    assert calls == ["/doc.pdf", "/a.css", "/doc.pdf"]
    app.close()


def test_add_headers_that_sets_an_owned_field_is_a_clear_error(root: pathlib.Path) -> None:
    def add(path: str, headers: MutableMapping[str, str]) -> None:
        headers["ETag"] = '"mine"'

    app = App(root, add_headers=add)
    with pytest.raises(ValueError, match=r"add_headers\('/a.css'\): ETag is the server's own"):
        ask(app, "/a.css")
    app.close()


def test_types_of_the_users_own(root: pathlib.Path) -> None:
    app = App(root, mime_types={"weird": "text/x-weird", ".vtt": "text/plain; charset=utf-16"})
    assert fields(ask(app, "/x.weird"))["Content-Type"] == "text/x-weird; charset=utf-8"
    assert fields(ask(app, "/subs.vtt"))["Content-Type"] == "text/plain; charset=utf-16"
    assert fields(ask(app, "/a.css"))["Content-Type"] == "text/css; charset=utf-8"
    app.close()
    plain = App(root)
    assert fields(ask(plain, "/subs.vtt"))["Content-Type"] == "text/vtt; charset=utf-8"
    assert fields(ask(plain, "/x.weird"))["Content-Type"] == "application/octet-stream"
    plain.close()


def test_the_command_line_takes_the_deploy_flags(root: pathlib.Path) -> None:
    args = ["--cors", "*", "--header", "*.pdf=X-Robots-Tag:noindex", "--mime", "weird=text/x-w"]
    with running_server(root, *args, "--quiet") as srv:
        pdf = get(srv.port, "/doc.pdf")
        assert pdf.headers["X-Robots-Tag"] == "noindex"
        assert pdf.headers["Access-Control-Allow-Origin"] == "*"
        assert get(srv.port, "/x.weird").headers["Content-Type"] == "text/x-w; charset=utf-8"
        assert get(srv.port, "/a.css").headers.get("X-Robots-Tag") is None


# -- several folders --------------------------------------------------------


@pytest.fixture
def two(tmp_path: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    first, second = tmp_path / "static", tmp_path / "vendor"
    for folder, files in (
        (first, {"both.txt": b"first", "own.txt": b"mine", ".env": b"KEY=1"}),
        (second, {"both.txt": b"second", "lib.js": b"lib", "only/index.html": b"idx",
                  ".env": b"KEY=2", "lib.js.gz": b"not gzip, but newer"}),
    ):  # fmt: skip
        for name, data in files.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)
    return first, second


@pytest.mark.parametrize(
    ("path", "status", "body"),
    [
        ("/both.txt", 200, b"first"),  # the first that has it wins
        ("/own.txt", 200, b"mine"),
        ("/lib.js", 200, b"lib"),  # from the second
        ("/only/", 200, b"idx"),
        ("/only", 301, None),
        ("/nothing.txt", 404, None),
        ("/.env", 404, None),  # refused in each
    ],
)
def test_several_folders(
    two: tuple[pathlib.Path, pathlib.Path], path: str, status: int, body: bytes | None
) -> None:
    app = App(list(two), gzip=False)
    resp = ask(app, path)
    assert resp.status == status
    if body is not None:
        got = resp.body if resp.fd < 0 else os.pread(resp.fd, 100, 0)
        assert got == body
    resp.close()
    app.close()


def test_a_path_an_earlier_folder_gains_moves_to_it(tmp_path: pathlib.Path) -> None:
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (second / "lib.js").write_bytes(b"lib")
    app = App([first, second], meta_ttl=0.0)
    for _ in range(2):
        assert ask(app, "/lib.js").body == b"lib"  # from the second
    (first / "lib.js").write_bytes(b"own lib")
    assert ask(app, "/lib.js").body == b"own lib"  # the first has it now
    (first / "lib.js").unlink()
    assert ask(app, "/lib.js").body == b"lib"
    app.close()


def test_several_folders_through_the_adapters_and_the_command_line(
    two: tuple[pathlib.Path, pathlib.Path],
) -> None:
    for adapter in (AsgiFiles, WsgiFiles):
        files = adapter([str(two[0]), two[1]])
        assert ask(files.files, "/lib.js").body == b"lib"
        files.close()
    with running_server(None, str(two[0]), str(two[1]), "--port", "0", "--quiet") as srv:
        assert get(srv.port, "/both.txt").body == b"first"
        assert get(srv.port, "/lib.js").body == b"lib"
        assert get(srv.port, "/nothing").status == 404


@pytest.mark.parametrize(
    ("keyword", "hint"),
    [("html", "spa=True"), ("packages", "as a list"), ("follow_symlink", "below the folder")],
)
def test_starlettes_keywords_name_the_way_here(keyword: str, hint: str) -> None:
    for adapter in (AsgiFiles, WsgiFiles):
        with pytest.raises(TypeError, match=f"no keyword '{keyword}' here: .*{hint}"):
            adapter(".", **{keyword: True})  # type: ignore[arg-type]


# -- siblings and rules -------------------------------------------------------


@pytest.mark.parametrize(
    ("names", "sent"),
    [
        ((".zstd",), b"from .zstd"),  # servestatic's name
        ((".zst", ".zstd"), b"from .zst"),  # ours first
        ((), CSS),
    ],
)
def test_zstd_siblings_under_either_name(root: pathlib.Path, names: tuple[str, ...],
                                         sent: bytes) -> None:  # fmt: skip
    for suffix in names:
        (root / ("a.css" + suffix)).write_bytes(b"from " + suffix.encode())
        os.utime(root / ("a.css" + suffix), (MTIME, MTIME))
    app = App(root)
    resp = ask(app, "/a.css", accept_encoding="zstd")
    assert resp.body == sent
    assert fields(resp).get("Content-Encoding") == ("zstd" if names else None)
    app.close()


def test_cache_control_takes_a_dict(root: pathlib.Path) -> None:
    app = App(root, cache_control={"*.html": "no-cache", "/docs/*": "max-age=60"})
    assert fields(ask(app, "/index.html"))["Cache-Control"] == "no-cache"
    assert fields(ask(app, "/docs/report.pdf"))["Cache-Control"] == "max-age=60"
    assert fields(ask(app, "/a.css"))["Cache-Control"] == "max-age=0"
    app.close()


def test_a_zstd_sibling_made_later_is_seen(root: pathlib.Path) -> None:
    # Entries are revalidated by one stat and the folder's index (files.py):
    # a ".zstd" sibling that appears must count as a change there too.
    app = App(root, meta_ttl=0.0)
    assert ask(app, "/a.css", accept_encoding="zstd").body == CSS
    sibling = root / "a.css.zstd"
    sibling.write_bytes(b"from .zstd")
    os.utime(sibling, (MTIME, MTIME))
    os.utime(root, (MTIME + 5, MTIME + 5))  # the folder's own mtime, as an add sets it
    assert ask(app, "/a.css", accept_encoding="zstd").body == b"from .zstd"
    sibling.unlink()
    os.utime(root, (MTIME + 6, MTIME + 6))
    assert ask(app, "/a.css", accept_encoding="zstd").body == CSS
    app.close()
