"""The App and Server objects used from Python code."""

import gzip
import os
import pathlib
import random
import re
from collections.abc import Callable

import pytest

from quorva import App
from quorva.app import Response

CSS = b"p { margin: 0 }\n" * 300


@pytest.fixture
def root(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "a.css").write_bytes(CSS)
    (tmp_path / ".env").write_bytes(b"KEY=1\n")
    d = tmp_path / "dir"
    d.mkdir()
    (d / '<b>&"x".txt').write_bytes(b"x")
    (d / ".hidden").write_bytes(b"x")
    (d / "sub").mkdir()
    return tmp_path


def respond(app: App, path: str, **headers: str) -> Response:
    hdrs = {k.replace("_", "-").lower().encode(): v.encode() for k, v in headers.items()}
    return app.respond(b"GET", path.encode(), hdrs)


def test_compressed_once_per_file_version(root: pathlib.Path) -> None:
    # With no metadata caching every request looks the file up afresh; the
    # compressed body still comes from the gzip cache, as the same object.
    app = App(root, meta_ttl=0.0)
    first = respond(app, "/a.css", accept_encoding="gzip")
    second = respond(app, "/./a.css", accept_encoding="gzip")  # another path
    assert gzip.decompress(first.body) == CSS
    assert second.body is first.body
    os.utime(root / "a.css", (1_000_000, 1_000_000))
    third = respond(app, "/a.css", accept_encoding="gzip")
    assert third.body is not first.body and gzip.decompress(third.body) == CSS
    app.close()


def test_hidden_and_listing_options(root: pathlib.Path) -> None:
    plain = App(root)
    assert respond(plain, "/.env").status == 404
    assert respond(plain, "/dir/").status == 404
    plain.close()
    app = App(root, hidden=True, listing=True)
    assert respond(app, "/.env").body == b"KEY=1\n"
    page = respond(app, "/dir/")
    assert page.status == 200
    assert b"&lt;b&gt;&amp;&quot;x&quot;.txt" in page.body
    assert b'href="./%3Cb%3E%26%22x%22.txt"' in page.body
    assert b'href="./sub/"' in page.body and b".hidden" in page.body
    app.close()
    app = App(root, listing=True)
    assert b".hidden" not in respond(app, "/dir/").body
    app.close()


def test_server_from_python(child: Callable[..., str]) -> None:
    # A Server runs on the caller's loop; here in a thread, stopped from
    # the main thread.  In a child process, so that a hang fails.
    out = child(
        """
        import asyncio, http.client, tempfile, threading, pathlib
        from quorva import App, Limits, Server

        root = tempfile.mkdtemp()
        pathlib.Path(root, "index.html").write_text("<p>hi</p>")
        server = Server(App(root), "127.0.0.1", 0, limits=Limits(idle_timeout=1),
                        access_log=None)
        ready = threading.Event()

        def run():
            async def main():
                await server.start()
                ready.set()
                await server.serve_forever()
            asyncio.run(main())

        t = threading.Thread(target=run)
        t.start()
        ready.wait(10)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        conn.request("GET", "/")
        print(conn.getresponse().read().decode())
        server.loop.call_soon_threadsafe(server.close)
        t.join(10)
        print(t.is_alive())
    """,
        timeout=30,
    )
    assert out.split() == ["<p>hi</p>", "False"]


LATIN = os.fsdecode(b"caf\xe9")  # a name that is not UTF-8 (Latin-1 "café")


@pytest.fixture
def odd(tmp_path: pathlib.Path) -> pathlib.Path:
    """Names a listing must show and link safely, and folders whose
    index.html is not a file."""
    d = tmp_path / "dir"
    d.mkdir()
    (d / (LATIN + ".css")).write_bytes(b"latin-1 name")
    (d / "javascript:alert(document.domain)").write_bytes(b"script name")
    (d / "a b#?.txt").write_bytes(b"spaces and marks")
    (d / LATIN).mkdir()
    (d / LATIN / "in.txt").write_bytes(b"in a latin-1 folder")
    (tmp_path / "withdir" / "index.html").mkdir(parents=True)
    (tmp_path / "withdir" / "page.txt").write_bytes(b"x")
    # A link whose target's name is not UTF-8, to text worth compressing.
    (tmp_path / os.fsdecode(b"t\xff.css")).write_bytes(CSS)
    os.symlink(os.fsdecode(b"t\xff.css"), tmp_path / "link.css")
    (tmp_path / ".well-known").mkdir()
    (tmp_path / ".well-known" / "security.txt").write_bytes(b"Contact: x")
    (d / ".well-known").mkdir()  # only the root's is served
    return tmp_path


# The column links of a page in the default order (by name from A).
SORT_LINKS = ["?sort=name&amp;order=desc", "?sort=size&amp;order=desc", "?sort=time&amp;order=desc"]


def test_listing_shows_and_links_every_name(odd: pathlib.Path) -> None:
    app = App(odd, listing=True)
    page = respond(app, "/dir/")
    assert page.status == 200
    text = page.body.decode("utf-8")  # the page itself is UTF-8
    assert "caf\ufffd.css" in text and "caf\ufffd/" in text
    hrefs = re.findall(r'href="([^"]*)"', text)
    # The page's own links (its orders and the parent folder) are fixed
    # texts; every other link is an entry's, below the folder.
    assert hrefs[:4] == [*SORT_LINKS, "../"], hrefs
    hrefs = hrefs[4:]
    assert len(hrefs) == 4 and all(h.startswith("./") for h in hrefs), hrefs
    assert "./javascript%3Aalert%28document.domain%29" in hrefs
    # Each link, resolved against the folder as a browser would, fetches
    # the entry it names.
    bodies = set()
    for href in hrefs:
        target = "/dir/" + href[2:]
        if target.endswith("/"):
            target += "in.txt"
        got = respond(app, target)
        assert got.status == 200, target
        bodies.add(got.body)
    assert bodies == {b"latin-1 name", b"script name", b"spaces and marks", b"in a latin-1 folder"}
    # HEAD of a listing: the length of the page a GET gets, and no body.
    head = app.respond(b"HEAD", b"/dir/", {})
    assert head.status == 200 and head.body == b""
    assert dict(head.head.fields)[b"Content-Length"] == b"%d" % len(page.body)
    app.close()


def test_index_html_that_is_a_folder_is_no_index(odd: pathlib.Path) -> None:
    listing = App(odd, listing=True)
    page = respond(listing, "/withdir/")
    assert page.status == 200
    assert b'href="./index.html/"' in page.body and b'href="./page.txt"' in page.body
    listing.close()
    plain = App(odd)
    assert respond(plain, "/withdir/").status == 404
    plain.close()


def test_link_to_a_name_that_is_not_utf8(odd: pathlib.Path) -> None:
    app = App(odd)
    for path in ("/link.css", "/t%FF.css"):
        got = respond(app, path, accept_encoding="gzip")
        assert got.status == 200, path
        assert dict(got.head.fields)[b"Content-Encoding"] == b"gzip"
        assert gzip.decompress(got.body) == CSS
    assert dict(respond(app, "/dir/caf%E9.css").head.fields)[b"Content-Type"] == (
        b"text/css; charset=utf-8"
    )
    app.close()


def test_well_known_is_served_without_hidden(odd: pathlib.Path) -> None:
    app = App(odd, listing=True)
    assert respond(app, "/.well-known/security.txt").body == b"Contact: x"
    assert b'href="./.well-known/"' in respond(app, "/").body
    assert b".well-known" not in respond(app, "/dir/").body
    app.close()


@pytest.mark.parametrize("target", [b"/a\x00b", b"/\x00", b"/a.css\x00.html"])
def test_a_raw_nul_is_a_bad_request(root: pathlib.Path, target: bytes) -> None:
    app = App(root)
    assert app.respond(b"GET", target, {}).status == 400
    app.close()


@pytest.mark.parametrize(
    ("name", "data", "packed"),
    [
        ("k1023.css", b"a" * 1023, False),  # under one TCP segment's worth: never
        ("k1024.css", b"a" * 1024, True),
        ("noise.json", random.Random(5).randbytes(4096), False),  # gzip would be larger
    ],
)
def test_what_is_compressed(tmp_path: pathlib.Path, name: str, data: bytes, packed: bool) -> None:
    (tmp_path / name).write_bytes(data)
    app = App(tmp_path)
    got = respond(app, "/" + name, accept_encoding="gzip")
    fields = dict(got.head.fields)
    assert (fields.get(b"Content-Encoding") == b"gzip") is packed
    assert (gzip.decompress(got.body) if packed else got.body) == data
    app.close()


T_NS = 1_700_000_000_123_456_789  # a fixed mtime with nanoseconds


def _edit(path: pathlib.Path, change: str) -> None:
    """Changes one of a file's nanosecond mtime, inode and size, and keeps
    the other two (and the mtime's second)."""
    data = path.read_bytes()
    t = os.stat(path).st_mtime_ns
    if change == "nanoseconds":
        path.write_bytes(data[::-1])  # in place: same inode and size
        t += 1
    elif change == "inode":
        new = path.with_name(path.name + ".new")
        new.write_bytes(data[::-1])
        os.replace(new, path)
    else:
        path.write_bytes(data + b" ")
    os.utime(path, ns=(t, t))


def _tags(app: App) -> list[bytes]:
    out = []
    for path, accept in (("/a.css", ""), ("/a.css", "gzip"), ("/b.js", "gzip")):
        got = respond(app, path, accept_encoding=accept)
        fields = dict(got.head.fields)
        assert (b"Content-Encoding" in fields) is bool(accept), path
        out.append(fields[b"ETag"])
    return out


@pytest.mark.parametrize("change", ["nanoseconds", "inode", "size"])
def test_every_edit_changes_the_validators(tmp_path: pathlib.Path, change: str) -> None:
    # The identity tag, the tag of the gzip made on the fly and that of a
    # .gz sibling each change with the file they come from.
    for name, data, t in (
        ("a.css", CSS, T_NS),
        ("b.js", b"// b\n" * 400, T_NS),
        ("b.js.gz", gzip.compress(b"// b\n" * 400), T_NS + 5),
    ):
        (tmp_path / name).write_bytes(data)
        os.utime(tmp_path / name, ns=(t, t))
    app = App(tmp_path, meta_ttl=0.0)
    before = _tags(app)
    assert before[0].startswith(b'"1700000000-%d-' % len(CSS))  # the module's tag as base
    assert len(set(before)) == 3
    _edit(tmp_path / "a.css", change)
    _edit(tmp_path / "b.js.gz", change)
    after = _tags(app)
    assert [a != b for a, b in zip(before, after, strict=True)] == [True, True, True]
    if_none_match = respond(app, "/a.css", if_none_match=before[0].decode())
    assert if_none_match.status == 200
    app.close()


def test_a_large_file_rewritten_in_place_is_not_sent_under_its_old_tag(
    tmp_path: pathlib.Path,
) -> None:
    # Within the metadata's lifetime a large file is reopened for each
    # answer; the same inode and size with another mtime is another version.
    path = tmp_path / "big.bin"
    size = 200_000  # sent from the file, not from memory
    path.write_bytes(b"a" * size)
    os.utime(path, ns=(T_NS, T_NS))
    app = App(tmp_path, meta_ttl=60.0)
    with respond(app, "/big.bin") as first:
        old_tag = dict(first.head.fields)[b"ETag"]
        assert os.pread(first.fd, 4, 0) == b"aaaa"
    with open(path, "r+b") as f:
        f.write(b"b" * size)
    os.utime(path, ns=(T_NS + 1, T_NS + 1))
    for extra in ({}, {"range": "bytes=0-3"}):
        with respond(app, "/big.bin", **extra) as got:
            rng = bool(extra)
            assert got.status == (206 if rng else 200)
            assert dict(got.head.fields)[b"ETag"] != old_tag
            assert os.pread(got.fd, 4, got.offset) == b"bbbb"
    app.close()


@pytest.fixture
def built(tmp_path: pathlib.Path) -> pathlib.Path:
    """A site whose folder is a link to a build's output under a dot-named
    cache, as Bazel leaves it."""
    out = tmp_path / ".cache" / "out"
    (out / "docs").mkdir(parents=True)
    (out / "index.html").write_bytes(b"<p>built</p>")
    (out / "docs" / "page.html").write_bytes(b"<p>page</p>")
    root = tmp_path / "site"
    root.mkdir()
    os.symlink(out, root / "built")
    return root


@pytest.mark.parametrize(
    ("path", "status", "has"),
    [
        ("/built/", 200, b"<p>built</p>"),  # the folder's index.html, through the link
        ("/built/index.html", 200, b"<p>built</p>"),
        ("/built/docs/", 200, b"page.html"),  # a listing of the linked folder
        ("/built/docs/page.html", 200, b"<p>page</p>"),
    ],
)
def test_folders_through_a_followed_link(
    built: pathlib.Path, path: str, status: int, has: bytes
) -> None:
    app = App(built, listing=True, follow_symlinks=True)
    refusing = App(built, listing=True)
    try:
        got = respond(app, path)
        assert (got.status, has in got.body) == (status, True)
        redirect = respond(app, "/built")
        assert dict(redirect.head.fields)[b"Location"] == b"/built/"
        assert respond(refusing, path).status == 404  # not without the flag
    finally:
        app.close()
        refusing.close()
