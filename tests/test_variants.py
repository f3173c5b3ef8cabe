"""What a file entry holds: a variant's heads made when first sent, and
exactly the ones its fields say; what many files have in common, held once.

The reference for a head is the list of its fields, built here from the
files' own stat and the order every answer of a file has: the server's
fields, Content-Type, Content-Length, Content-Encoding, ETag, then the
fields its representations share.
"""

from __future__ import annotations

import gzip
import math
import os
from pathlib import Path
from typing import Any

import pytest

import quorva.folders
from quorva.app import App
from quorva.files import FileEntry, Files, file_tag
from quorva.headers import http_date
from quorva.response import SERVER_FIELDS, Head

OLD = 1_000_000_000  # a fixed mtime, long past
TEXT = b"body { color: red }\n" * 100  # 2,000 bytes: worth a gzip
CODINGS = {"zstd": ".zst", "br": ".br", "gzip": ".gz"}


def write(path: Path, data: bytes, mtime: int) -> None:
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


@pytest.fixture
def site(tmp_path: Path) -> Path:
    """a.css with a sibling in each coding (not real ones: bytes the
    server sends as they are), b.css and c.js with none."""
    root = tmp_path / "site"
    root.mkdir()
    for name in ("a.css", "b.css", "c.js"):
        write(root / name, TEXT, OLD)
    for coding, suffix in CODINGS.items():
        write(root / ("a.css" + suffix), coding.encode() * 50, OLD + 1)
    return root


def entry(app: App, path: str) -> FileEntry:
    ent = app._known.get(path)
    assert isinstance(ent, FileEntry)
    return ent


def get(app: App, path: str, **headers: str) -> tuple[int, tuple[tuple[bytes, bytes], ...]]:
    fields = {k.replace("_", "-").encode(): v.encode() for k, v in headers.items()}
    with app.respond(b"GET", path.encode(), fields) as resp:
        return resp.status, resp.head.fields


def common(app: App, path: Path, varies: bool) -> tuple[tuple[bytes, bytes], ...]:
    st = path.stat()
    return (
        (b"Last-Modified", http_date(st.st_mtime).encode()),
        (b"Cache-Control", app.cache_policy.value("/" + path.name).encode()),
        (b"Accept-Ranges", b"bytes"),
        *(((b"Vary", b"Accept-Encoding"),) if varies else ()),
    )


def tag(path: Path, suffix: str = "") -> bytes:
    base = file_tag(path.stat())
    return (base[:-1] + "-" + suffix[1:] + '"' if suffix else base).encode()


# (the App's options, the fields they add to every representation, whether
# the folder is indexed: without its index each sibling is asked for)
OPTIONS: list[tuple[dict[str, Any], tuple[tuple[bytes, bytes], ...], bool]] = [
    ({}, (), True),
    ({}, (), False),
    ({"cors": "*", "headers": [("*.css", "X-Note", "a: b")]},
     ((b"Access-Control-Allow-Origin", b"*"), (b"X-Note", b"a: b")), True),
]  # fmt: skip


@pytest.mark.parametrize(("options", "extra", "indexed"), OPTIONS)
@pytest.mark.parametrize("coding", [None, *CODINGS])
def test_each_variant_has_the_heads_its_fields_say(
    site: Path,
    monkeypatch: pytest.MonkeyPatch,
    coding: str | None,
    options: dict[str, Any],
    extra: tuple[tuple[bytes, bytes], ...],
    indexed: bool,
) -> None:
    if not indexed:
        monkeypatch.setattr(quorva.folders, "_INDEX_BYTES_MAX", 0)
    app = App(site, **options)
    try:
        # Asked first in another coding, so that this one is made later,
        # from the entry, as every variant but the first asked is.
        get(app, "/a.css", accept_encoding="identity")
        asked = {"accept_encoding": coding} if coding else {}
        sent = site / ("a.css" + CODINGS[coding]) if coding else site / "a.css"
        size = len(sent.read_bytes())
        etag = tag(sent, CODINGS[coding]) if coding else tag(sent)
        shared = (*common(app, site / "a.css", varies=True), *extra)
        enc = ((b"Content-Encoding", coding.encode()),) if coding else ()
        want = (
            *SERVER_FIELDS,
            (b"Content-Type", b"text/css; charset=utf-8"),
            (b"Content-Length", b"%d" % size),
            *enc,
            (b"ETag", etag),
            *shared,
        )
        status, fields = get(app, "/a.css", **asked)
        assert (status, fields) == (200, want)
        assert (app.files.folders.names(str(site)) is None) != indexed
        want304 = (*SERVER_FIELDS, (b"ETag", etag), *shared)
        assert get(app, "/a.css", **asked, if_none_match=etag.decode()) == (304, want304)
        var = entry(app, "/a.css").ident if coding is None else None
        if var is not None:
            assert var.head200.wire == Head(want).wire
            assert var.head304.wire == Head(want304).wire
    finally:
        app.close()


def test_a_made_gzip_has_the_heads_its_fields_say(site: Path) -> None:
    app = App(site)
    try:
        get(app, "/b.css")
        status, fields = get(app, "/b.css", accept_encoding="gzip")
        with app.respond(b"GET", b"/b.css", {b"accept-encoding": b"gzip"}) as resp:
            body = resp.body
        assert gzip.decompress(body) == TEXT
        want = (
            *SERVER_FIELDS,
            (b"Content-Type", b"text/css; charset=utf-8"),
            (b"Content-Length", b"%d" % len(body)),
            (b"Content-Encoding", b"gzip"),
            (b"ETag", tag(site / "b.css")[:-1] + b'-gz"'),
            *common(app, site / "b.css", varies=True),
        )
        assert (status, fields) == (200, want)
    finally:
        app.close()


def test_a_variant_is_rendered_only_once_sent(site: Path) -> None:
    app = App(site)
    try:
        get(app, "/a.css", accept_encoding="gzip")
        ent = entry(app, "/a.css")
        assert ent.sibling is not None and ent.sibling._head200 is not None
        for var in (ent.ident, ent.zstd, ent.br):
            assert var is not None
            assert (var._head200, var._head304, var._key) == (None, None, None)
        get(app, "/a.css", accept_encoding="br")
        assert ent.br is not None and ent.br._head200 is not None
        assert ent.br._head304 is None  # until a client revalidates
    finally:
        app.close()


def test_files_alike_share_what_they_have_in_common(site: Path) -> None:
    app = App(site)
    try:
        for path in ("/a.css", "/b.css", "/c.js"):
            get(app, path)
        a, b, c = (entry(app, p) for p in ("/a.css", "/b.css", "/c.js"))
        # Same mtime and kind: one tuple of shared fields, one rendering.
        assert a.common is b.common and a.ident.common is b.ident.common
        assert a.ctype is b.ctype
        # Another kind of file has another Content-Type, the same date.
        assert c.ctype != a.ctype
        assert dict(c.common)[b"Last-Modified"] is dict(a.common)[b"Last-Modified"]
        # No sibling: the one shared record of none.
        assert b.seen is c.seen
    finally:
        app.close()


# Time stamps around the edges of a second: the date is the one
# http_date writes for the stamp itself, whichever was dated first.
STAMPS = [OLD, OLD + 0.5, OLD + 0.9999994, OLD + 0.99999985, OLD - 0.5, -1.25, 0.0]


@pytest.mark.parametrize("ts", STAMPS)
def test_a_date_made_once_a_second_is_the_stamps_own(site: Path, ts: float) -> None:
    app = App(site)
    try:
        files: Files = app.files
        files._last_modified(math.floor(ts))  # the second's date, made first
        assert files._last_modified(ts) == http_date(ts).encode()
    finally:
        app.close()


@pytest.mark.parametrize(
    "fields",
    [
        (),
        ((b"Content-Type", b"text/plain; charset=utf-8"),),
        ((b"X-Note", b"a: b: c"), (b"X-Empty", b""), (b"Link", b"</a.css>; rel=preload")),
    ],
)
def test_a_head_made_from_its_wire_has_its_fields(fields: tuple[tuple[bytes, bytes], ...]) -> None:
    head = Head(fields)
    assert Head.rendered(head.wire).fields == fields
    assert Head.rendered(head.wire).hosted() == head.hosted()


# Plain requests to one file that differ only in Accept-Encoding, and what
# each must get: (Accept-Encoding, Content-Encoding, the body decoded).
CHOICES = [
    ("/a.css", None, None, TEXT),
    ("/a.css", "gzip", b"gzip", b"gzip" * 50),  # the siblings, as they are
    ("/a.css", "br, gzip", b"br", b"br" * 50),
    ("/a.css", "zstd, br", b"zstd", b"zstd" * 50),
    ("/b.css", None, None, TEXT),
    ("/b.css", "gzip", b"gzip", TEXT),  # made here
    ("/b.css", "br", None, TEXT),  # no br: the file as it is
]


@pytest.mark.parametrize("path", ["/a.css", "/b.css"])
def test_each_client_keeps_getting_its_own_coding(site: Path, path: str) -> None:
    # Once answered, a plain request's choice of variant is kept by the
    # entry: asked in turns, each Accept-Encoding still gets its own, whole.
    app = App(site)
    try:
        for _ in range(3):
            for where, ae, coding, want in CHOICES:
                if where != path:
                    continue
                with app.respond(
                    b"GET", path.encode(), {b"accept-encoding": ae.encode()} if ae else {}
                ) as resp:
                    fields = dict(resp.head.fields)
                    body = resp.body
                assert resp.status == 200 and fields.get(b"Content-Encoding") == coding
                assert int(fields[b"Content-Length"]) == len(body)
                if coding == b"gzip" and path == "/b.css":
                    body = gzip.decompress(body)
                assert body == want
    finally:
        app.close()


def test_a_kept_choice_takes_its_body_from_the_store(site: Path) -> None:
    # The entry keeps which variant a request chose, not the bytes: a body
    # the store let go of is read again, and a file rewritten meanwhile
    # (another version: new ctime) is then looked up anew, within meta_ttl.
    app = App(site, meta_ttl=3600.0)
    try:
        for _ in range(2):
            with app.respond(b"GET", b"/b.css", {}) as resp:
                assert resp.body == TEXT
        app.bodies.clear()
        new = TEXT.upper()  # the same size
        write(site / "b.css", new, OLD)
        with app.respond(b"GET", b"/b.css", {}) as resp:
            assert resp.body == new
            assert dict(resp.head.fields)[b"ETag"] == tag(site / "b.css")
    finally:
        app.close()
