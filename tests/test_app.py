"""The App and Server objects used from Python code."""

import gzip
import os
import pathlib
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
    assert b'href="%3Cb%3E&amp;%22x%22.txt"' in page.body
    assert b'href="sub/"' in page.body and b".hidden" in page.body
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
