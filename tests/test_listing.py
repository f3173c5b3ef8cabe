"""Folder listings: what a page shows, its orders, and large folders
listed off the loop and kept against the folder's changes."""

import asyncio
import os
import pathlib
import re
import select
import socket
import threading
from collections.abc import MutableMapping
from typing import Any, BinaryIO

import pytest
from server_util import running_server

from quorva import App, asgi, pages
from quorva.app import Response
from quorva.pages import INLINE_NAMES, human_size, listing_sort

# Fixed modification times (seconds since the epoch, UTC).
T1, T2, T3 = 1_000, 2_000_000, 3_000_000_000


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    """A folder with a sub-folder and three files of known sizes and
    times; "B.txt" has a capital to show that names sort without case."""
    for name, size, when in (("a.txt", 10, T1), ("B.txt", 3000, T3), ("c.txt", 5, T2)):
        (tmp_path / name).write_bytes(b"x" * size)
        os.utime(tmp_path / name, (when, when))
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "in.txt").write_bytes(b"in")
    os.utime(tmp_path / "sub", (T2, T2))
    (tmp_path / "Old").mkdir()
    os.utime(tmp_path / "Old", (T1, T1))
    return tmp_path


def get(app: App, target: str, **headers: str) -> Response:
    fields = {k.replace("_", "-").encode(): v.encode() for k, v in headers.items()}
    return app.respond(b"GET", target.encode(), fields)


def rows(body: bytes) -> list[tuple[str, str, str]]:
    """The page's rows but the parent's: (link, size, time)."""
    found = re.findall(
        r'<tr><td><a href="([^"]*)">[^<]*</a><td>([^<\n]*)<td>([^<\n]*)', body.decode()
    )
    return [(h, s, t) for h, s, t in found if h != "../"]


def etag(resp: Response) -> str:
    return dict(resp.head.fields)[b"ETag"].decode()


def names(body: bytes) -> list[str]:
    return [href for href, _, _ in rows(body)]


@pytest.mark.parametrize(
    ("query", "order"),
    [
        ("", ["./Old/", "./sub/", "./a.txt", "./B.txt", "./c.txt"]),
        ("?sort=name&order=desc", ["./sub/", "./Old/", "./c.txt", "./B.txt", "./a.txt"]),
        # The largest first; folders have no size, and keep to their names.
        ("?sort=size", ["./Old/", "./sub/", "./B.txt", "./a.txt", "./c.txt"]),
        ("?sort=size&order=asc", ["./Old/", "./sub/", "./c.txt", "./a.txt", "./B.txt"]),
        ("?sort=time", ["./sub/", "./Old/", "./B.txt", "./c.txt", "./a.txt"]),  # newest first
        ("?order=asc&sort=time", ["./Old/", "./sub/", "./a.txt", "./c.txt", "./B.txt"]),
        ("?sort=owner&order=sideways", ["./Old/", "./sub/", "./a.txt", "./B.txt", "./c.txt"]),
        ("?v=3", ["./Old/", "./sub/", "./a.txt", "./B.txt", "./c.txt"]),
    ],
)
def test_folders_first_in_the_order_asked(
    folder: pathlib.Path, query: str, order: list[str]
) -> None:
    app = App(folder, listing=True)
    page = get(app, "/" + query)
    assert page.status == 200
    assert names(page.body) == order
    app.close()


def test_a_page_shows_sizes_times_and_its_parent(folder: pathlib.Path) -> None:
    app = App(folder, listing=True)
    top = get(app, "/").body
    assert rows(top) == [
        ("./Old/", "\u2014", "1970-01-01 00:16"),
        ("./sub/", "\u2014", "1970-01-24 03:33"),
        ("./a.txt", "10 B", "1970-01-01 00:16"),
        ("./B.txt", "2.9 KiB", "2065-01-24 05:20"),
        ("./c.txt", "5 B", "1970-01-24 03:33"),
    ]
    assert b'href="../"' not in top  # the root has no parent to show
    assert b'<meta name="viewport" content="width=device-width, initial-scale=1">' in top
    assert b"<script" not in top
    # The current column is marked and links to the other way round.
    assert b'<th aria-sort="ascending"><a href="?sort=name&amp;order=desc">Name</a>' in top
    sub = get(app, "/sub/?sort=time").body
    assert names(sub) == ["./in.txt"] and b'<tr><td><a href="../">../</a><td><td>\n' in sub
    assert b'<th aria-sort="descending"><a href="?sort=time&amp;order=asc">' in sub
    app.close()


@pytest.mark.parametrize(
    ("size", "text"),
    [
        (0, "0 B"),
        (1023, "1023 B"),
        (1024, "1.0 KiB"),
        (1536, "1.5 KiB"),
        (10 * 1024 - 1, "10 KiB"),
        (1024 * 1024 - 1, "1.0 MiB"),
        (700 * 1024**3, "700 GiB"),
        (5 * 1024**5, "5.0 PiB"),
        (3 * 1024**6, "3072 PiB"),
    ],
)
def test_human_sizes(size: int, text: str) -> None:
    assert human_size(size) == text


@pytest.mark.parametrize(
    ("query", "sort"),
    [
        (b"", ("name", False)),
        (b"sort=size", ("size", True)),
        (b"sort=name", ("name", False)),
        (b"sort=time&order=asc", ("time", False)),
        (b"order=desc", ("name", True)),
        (b"sort=SIZE&order=DESC", ("name", False)),  # exact words only
        (b"sort=size&sort=time", ("time", True)),  # the last one counts
    ],
)
def test_listing_sort(query: bytes, sort: tuple[str, bool]) -> None:
    assert listing_sort(query) == sort


def test_a_link_shows_its_target_only_inside_the_root(tmp_path: pathlib.Path) -> None:
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"s" * 4096)
    os.utime(outside, (T3, T3))
    root = tmp_path / "root"
    root.mkdir()
    (root / "target.bin").write_bytes(b"t" * 2048)
    os.utime(root / "target.bin", (T1, T1))
    (root / ".secret").write_bytes(b"s" * 4096)
    os.symlink(outside, root / "out.bin")
    os.symlink("target.bin", root / "in.bin")
    os.symlink(".secret", root / "hidden.bin")
    app = App(root, listing=True)
    listed = {href: (size, when) for href, size, when in rows(get(app, "/").body)}
    assert listed == {
        "./in.bin": ("2.0 KiB", "1970-01-01 00:16"),  # the target's, which is served
        "./target.bin": ("2.0 KiB", "1970-01-01 00:16"),
        "./out.bin": ("", ""),  # nothing of what lies outside
        "./hidden.bin": ("", ""),  # nor of a dot-name
    }
    assert get(app, "/out.bin").status == 404 and get(app, "/in.bin").status == 200
    app.close()


# ---------------------------------------------------------------- large folders


def _large(root: pathlib.Path, name: str = "big") -> pathlib.Path:
    """A folder of more names than are listed on the loop."""
    big = root / name
    big.mkdir()
    for i in range(INLINE_NAMES + 1):
        (big / f"f{i:04d}.txt").write_bytes(b"")
    return big


@pytest.mark.parametrize("large", [False, True])
def test_each_order_is_a_page_of_its_own(tmp_path: pathlib.Path, large: bool) -> None:
    root = _large(tmp_path) if large else tmp_path
    (root / "zz.txt").write_bytes(b"z" * 5000)
    app = App(tmp_path, listing=True, meta_ttl=60.0)
    path = "/big/" if large else "/"
    by_name = get(app, path)
    by_size = get(app, path + "?sort=size&order=desc")
    assert names(by_size.body)[0] == "./zz.txt" and names(by_name.body)[-1] == "./zz.txt"
    assert etag(by_name) != etag(by_size)
    # Each is kept and answered again as it is, by its own validator too.
    for query, first in (("", by_name), ("?sort=size&order=desc", by_size)):
        again = get(app, path + query)
        assert again.body == first.body
        assert get(app, path + query, if_none_match=etag(first)).status == 304
    assert get(app, path + "?sort=size", if_none_match=etag(by_name)).status == 200
    app.close()


def test_a_large_folder_follows_its_changes(tmp_path: pathlib.Path) -> None:
    big = _large(tmp_path)
    app = App(tmp_path, listing=True, meta_ttl=0.0)
    app.pages.refresh = 3600.0  # only the folder's own changes renew the page
    first = get(app, "/big/")
    assert first.status == 200 and "./f0000.txt" in names(first.body)
    (big / "new.txt").write_bytes(b"n")
    (big / "f0000.txt").unlink()
    changed = names(get(app, "/big/").body)
    assert "./new.txt" in changed and "./f0000.txt" not in changed
    (big / "new.txt").rename(big / "renamed.txt")
    renamed = names(get(app, "/big/?sort=size").body)
    assert "./renamed.txt" in renamed and "./new.txt" not in renamed
    app.close()


def test_an_edit_in_place_shows_after_the_refresh(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The folder was made just now: its reads are trusted at once here
    # (nothing else changes it meanwhile), so the kept page is used.
    monkeypatch.setattr(pages, "SETTLE_NS", 0)
    big = _large(tmp_path)
    app = App(tmp_path, listing=True, meta_ttl=0.0)
    app.pages.refresh = 0.0
    assert rows(get(app, "/big/").body)[1][:2] == ("./f0001.txt", "0 B")
    st = os.stat(big)
    with open(big / "f0001.txt", "wb") as f:
        f.write(b"e" * 2048)  # the folder's mtime and ctime stay the same
    assert (os.stat(big).st_mtime_ns, os.stat(big).st_ctime_ns) == (st.st_mtime_ns, st.st_ctime_ns)
    # The kept page once more, while the next one is made.
    assert rows(get(app, "/big/").body)[1][:2] == ("./f0001.txt", "0 B")
    app.wait_for_background()
    assert rows(get(app, "/big/").body)[1][:2] == ("./f0001.txt", "2.0 KiB")
    app.close()


def test_a_folder_that_grows_large_goes_to_the_worker(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A file system that reports no size for a folder: the names are
    # counted on the loop up to the bound, and the folder then goes to the
    # worker all the same.
    big = _large(tmp_path)
    monkeypatch.setattr(pages, "LARGE_FOLDER_BYTES", os.stat(big).st_size)
    made_by: list[bool] = []
    real = pages.Pages._make

    def make(
        self: pages.Pages, ent: pages.Listing, sort: pages.Sort, limit: int, key: object = None
    ) -> object:
        made = real(self, ent, sort, limit, key)  # type: ignore[arg-type]
        made_by.append(limit < 0)
        return made

    monkeypatch.setattr(pages.Pages, "_make", make)
    app = App(tmp_path, listing=True)
    assert len(names(get(app, "/big/").body)) == INLINE_NAMES + 1
    assert made_by == [False, True]  # tried on the loop, made by the worker
    app.close()


# ---------------------------------------------------------------- in the server

# The worker's first listing waits until the test opens the gate (a FIFO
# it writes to), so that the loop's freedom meanwhile shows by the order
# of the answers, without a clock.
GATED = """
import os
from quorva import pages
real = pages.Pages._make_large
gate = [os.environ["GATE"]]
def gated(self, ent, sort, token):
    if gate:
        with open(gate.pop()) as g:
            g.read(1)
    return real(self, ent, sort, token)
pages.Pages._make_large = gated
"""


def _answer(stream: BinaryIO) -> tuple[bytes, bytes]:
    """One answer with a Content-Length: its head and its body."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = stream.readline()
        assert line, head
        head += line
    length = re.search(rb"Content-Length: (\d+)", head)
    assert length, head
    return head, stream.read(int(length.group(1)))


def test_a_large_listing_does_not_hold_the_loop(tmp_path: pathlib.Path) -> None:
    site = tmp_path / "site"
    site.mkdir()
    _large(site)
    (site / "hello.txt").write_bytes(b"hello")
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    with running_server(site, "--list", "--quiet", env={"GATE": str(gate)}, plant=GATED) as srv:
        with (
            socket.create_connection(("127.0.0.1", srv.port), timeout=10) as first,
            socket.create_connection(("127.0.0.1", srv.port), timeout=10) as other,
        ):
            # Two requests on the first connection: the listing, then a file
            # that must wait its turn behind it.
            first.sendall(
                b"GET /big/ HTTP/1.1\r\nHost: t\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"
            )
            other.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n")
            with first.makefile("rb") as first_in, other.makefile("rb") as other_in:
                assert _answer(other_in)[1] == b"hello"  # while the listing waits
                assert select.select([first], [], [], 0)[0] == []  # nothing of it yet
                with open(gate, "w") as g:
                    g.write("x")
                head, body = _answer(first_in)
                assert head.startswith(b"HTTP/1.1 200 ") and b'href="./f0000.txt"' in body
                assert len(names(body)) == INLINE_NAMES + 1
                assert _answer(first_in)[1] == b"hello"  # in order, after it
        assert srv.stop() == 0
        assert "Traceback" not in srv.log()


def test_asgi_waits_for_a_large_listing_off_the_loop(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    _large(tmp_path)
    (tmp_path / "hello.txt").write_bytes(b"hello")
    gate = threading.Event()
    real = pages.Pages._make_large

    def gated(self: pages.Pages, ent: pages.Listing, sort: pages.Sort, token: object) -> object:
        gate.wait(10)  # only a bound: the test opens it
        return real(self, ent, sort, token)

    monkeypatch.setattr(pages.Pages, "_make_large", gated)
    app = asgi.StaticFiles(tmp_path, listing=True)

    async def get_asgi(path: str) -> bytes:
        body = b""

        async def receive() -> dict[str, Any]:
            return {"type": "http.disconnect"}

        async def send(message: MutableMapping[str, Any]) -> None:
            nonlocal body
            body += message.get("body", b"")

        scope = {"type": "http", "method": "GET", "path": path, "headers": []}
        await app(scope, receive, send)
        return body

    async def main() -> tuple[bytes, bytes, bool]:
        listing = asyncio.create_task(get_asgi("/big/"))
        await asyncio.sleep(0)  # the listing's request goes first
        hello = await get_asgi("/hello.txt")
        waiting = not listing.done()
        gate.set()
        return await listing, hello, waiting

    listing, hello, waiting = asyncio.run(main())
    assert hello == b"hello" and waiting  # answered while the listing was made
    assert len(names(listing)) == INLINE_NAMES + 1
    app.close()
