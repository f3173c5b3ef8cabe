"""The byte budget of in-memory bodies: the store alone, then through App."""

from __future__ import annotations

import gzip
import os
import pathlib
import random

import pytest

import quorva.files as files_module
from quorva import App, _fastops
from quorva.bodystore import ENTRY_COST, BodyStore


def test_least_recently_used_go_first() -> None:
    store = BodyStore(3 * (100 + ENTRY_COST))
    for key in "abc":
        assert store.put(key, key.encode() * 100)
    assert store.get("a") == b"a" * 100  # now the most recently used
    assert store.put("d", b"d" * 100)
    assert [store.get(k) is not None for k in "abcd"] == [True, False, True, True]
    assert store.used == 3 * (100 + ENTRY_COST) == store.budget


@pytest.mark.parametrize(
    ("puts", "kept"),
    [
        # read bodies make room before made ones, oldest first
        ([("gz1", True), ("a", False), ("gz2", True), ("b", False)], ["gz1", "gz2", "b"]),
        ([("a", False), ("gz1", True), ("gz2", True), ("gz3", True)], ["gz1", "gz2", "gz3"]),
        # with none read left, made ones go oldest first
        ([("gz1", True), ("gz2", True), ("gz3", True), ("gz4", True)], ["gz2", "gz3", "gz4"]),
        # a body stored again under the other kind is charged once
        ([("a", False), ("a", True), ("b", False), ("c", False)], ["a", "b", "c"]),
    ],
)
def test_made_bodies_outlive_read_ones(puts: list[tuple[str, bool]], kept: list[str]) -> None:
    store = BodyStore(3 * (100 + ENTRY_COST))
    for key, dear in puts:
        assert store.put(key, b"x" * 100, dear=dear)
        assert store.used <= store.budget
    assert sorted({k for k, _ in puts if store.get(k) is not None}) == sorted(kept)
    assert store.used == len(kept) * (100 + ENTRY_COST)


@pytest.mark.parametrize(
    ("puts", "kept"),
    [
        # read bodies make room among themselves, oldest first
        ([("a", False), ("b", False), ("c", False)], ["b", "c"]),
        # made ones may take the whole budget beside them
        ([("gz1", True), ("a", False), ("gz2", True), ("b", False)], ["gz1", "gz2", "b"]),
        ([("a", False), ("b", False), ("gz1", True), ("gz2", True)], ["b", "gz1", "gz2"]),
        # a key read again after it was made counts as read
        ([("a", True), ("b", False), ("a", False), ("c", False)], ["a", "c"]),
    ],
)
def test_read_bodies_keep_within_their_own_bound(
    puts: list[tuple[str, bool]], kept: list[str]
) -> None:
    store = BodyStore(3 * (100 + ENTRY_COST))
    store.read_budget = 2 * (100 + ENTRY_COST)
    for key, dear in puts:
        assert store.put(key, b"x" * 100, dear=dear)
    assert sorted({k for k, _ in puts if store.get(k) is not None}) == sorted(kept)
    assert store.used == len(kept) * (100 + ENTRY_COST) <= store.budget
    # a body larger than the read bound is refused as read, and drops
    # nothing; made, it fits
    large = 2 * 100 + ENTRY_COST + 1
    assert store.fits(large - 1) and not store.fits(large)
    assert not store.put("large", b"x" * large)
    assert sorted(k for k in kept if store.get(k) is not None) == sorted(kept)
    assert store.put("large", b"x" * large, dear=True)


@pytest.mark.parametrize(
    ("puts", "kept", "used"),
    [
        # a large body makes room by dropping the oldest, as many as it takes
        ([("a", 100), ("b", 100), ("big", 250)], ["b", "big"], 350 + 2 * ENTRY_COST),
        ([("a", 100), ("b", 100), ("big", 300 + 2 * ENTRY_COST)], ["big"], 300 + 3 * ENTRY_COST),
        # a body that can never fit is refused, and drops nothing
        ([("a", 100), ("huge", 1000)], ["a"], 100 + ENTRY_COST),
        # a key stored again is charged once, for its new body
        ([("a", 100), ("a", 10), ("b", 100)], ["a", "b"], 110 + 2 * ENTRY_COST),
        # empty bodies (marks) are charged too, so their number is bounded
        ([(str(i), 0) for i in range(100)], ["96", "97", "98", "99"], 4 * ENTRY_COST),
    ],
)
def test_the_budget_holds(puts: list[tuple[str, int]], kept: list[str], used: int) -> None:
    store = BodyStore(300 + 3 * ENTRY_COST)
    for key, size in puts:
        store.put(key, b"x" * size)
        assert store.used <= store.budget
    assert sorted({k for k, _ in puts if store.get(k) is not None}) == sorted(kept)
    assert store.used == used
    store.clear()
    assert (store.used, len(store)) == (0, 0)


def _text(seed: int, size: int) -> bytes:
    rnd = random.Random(seed)
    words = [b"color:", b"#333;", b"margin", b"{", b"}", b".nav", b"\n", b"  ", b"0px;"]
    return b"".join(rnd.choices(words, k=size))[:size]


def respond(app: App, path: str, accept: str = "gzip") -> tuple[bytes, dict[bytes, bytes]]:
    with app.respond(b"GET", path.encode(), {b"accept-encoding": accept.encode()}) as got:
        assert got.status == 200, path
        fields = dict(got.head.fields)
        body = got.body if got.fd < 0 else os.pread(got.fd, got.count, got.offset)
    if fields.get(b"Content-Encoding") == b"gzip":
        body = gzip.decompress(body)
    return body, fields


def test_a_crawl_stays_within_the_budget(tmp_path: pathlib.Path) -> None:
    # 160 files just under the size compressed on the request, each kept and
    # compressed: 2.4 MiB of bodies and their variants through a budget of
    # 1 MiB, with the metadata kept long enough that variants are dropped
    # from under their descriptions.
    size = files_module.GZIP_INLINE_MAX * 15 // 16
    files = {f"/f{i}.css": _text(i, size) for i in range(160)}
    for path, data in files.items():
        (tmp_path / path[1:]).write_bytes(data)
    app = App(tmp_path, cache_mb=1, meta_ttl=60.0)
    for _ in range(2):
        for path, data in files.items():
            body, fields = respond(app, path)
            assert body == data and fields[b"Content-Encoding"] == b"gzip"
            assert app.bodies.used <= app.bodies.budget == 1024 * 1024
    assert len(app.bodies) < 2 * len(files)
    app.close()


def test_no_budget_keeps_nothing(tmp_path: pathlib.Path) -> None:
    data = _text(1, 8 * 1024)
    (tmp_path / "a.css").write_bytes(data)
    app = App(tmp_path, cache_mb=0)
    with app.respond(b"GET", b"/a.css", {b"accept-encoding": b"gzip"}) as got:
        assert got.fd >= 0 and os.pread(got.fd, got.count, 0) == data  # from the file
        fields = dict(got.head.fields)
        assert b"Content-Encoding" not in fields and b"Vary" not in fields
    assert app.bodies.used == 0
    app.close()


@pytest.fixture
def inline_small_only(monkeypatch: pytest.MonkeyPatch) -> None:
    """The event loop's compressor fails the test where a file above the
    inline bound reaches it."""
    inline = _fastops.fast_gzip

    def only_small(data: bytes, level: int = 6) -> bytes:
        assert len(data) <= files_module.GZIP_INLINE_MAX, "compressed a large file inline"
        return inline(data, level)

    monkeypatch.setattr(files_module, "fast_gzip", only_small)


@pytest.mark.usefixtures("inline_small_only")
def test_a_large_file_is_compressed_off_the_request(tmp_path: pathlib.Path) -> None:
    # The event loop's compressor holds the interpreter lock: a file above
    # the inline bound must never reach it on a request's way.
    big = _text(2, 4 * files_module.GZIP_INLINE_MAX)
    (tmp_path / "big.css").write_bytes(big)
    app = App(tmp_path)
    body, fields = respond(app, "/big.css")
    assert body == big and b"Content-Encoding" not in fields  # as it is, meanwhile
    assert fields[b"Vary"] == b"Accept-Encoding"
    app.wait_for_background()
    body, fields = respond(app, "/big.css")
    assert body == big and fields[b"Content-Encoding"] == b"gzip"
    assert fields[b"ETag"].endswith(b'-gz"')
    app.close()


@pytest.mark.usefixtures("inline_small_only")
def test_a_gzip_the_store_let_go_of_is_made_again_off_the_request(tmp_path: pathlib.Path) -> None:
    # The entry keeps the choice of its gzip, not the bytes: with them let
    # go of, a large file's gzip is made again as it was made at first, in
    # the background, the file going as it is meanwhile; a file's own
    # bytes are just read again.
    big = _text(5, 4 * files_module.GZIP_INLINE_MAX)
    (tmp_path / "big.css").write_bytes(big)
    app = App(tmp_path, meta_ttl=3600.0)
    respond(app, "/big.css")
    app.wait_for_background()
    for _ in range(2):  # made, and then kept
        assert respond(app, "/big.css")[1][b"Content-Encoding"] == b"gzip"
    app.bodies.clear()
    body, fields = respond(app, "/big.css")
    assert body == big and b"Content-Encoding" not in fields  # as it is, meanwhile
    app.wait_for_background()
    body, fields = respond(app, "/big.css")
    assert body == big and fields[b"Content-Encoding"] == b"gzip"
    app.close()


def test_an_answer_given_while_gzip_is_made_is_not_kept(tmp_path: pathlib.Path) -> None:
    # A HEAD has no body, so its answer may be kept with the entry; the one
    # given while the variant is still being made must not be.
    (tmp_path / "big.css").write_bytes(_text(4, 4 * files_module.GZIP_INLINE_MAX))
    app = App(tmp_path, meta_ttl=60)
    plain = {b"accept-encoding": b"gzip"}
    first = app.respond(b"HEAD", b"/big.css", plain)
    assert b"Content-Encoding" not in dict(first.head.fields)
    app.wait_for_background()
    for _ in range(2):  # made, and then kept
        again = app.respond(b"HEAD", b"/big.css", plain)
        assert dict(again.head.fields)[b"Content-Encoding"] == b"gzip"
    app.close()


def test_a_client_that_refuses_identity_waits_for_its_gzip(tmp_path: pathlib.Path) -> None:
    big = _text(3, 4 * files_module.GZIP_INLINE_MAX)
    (tmp_path / "big.css").write_bytes(big)
    app = App(tmp_path)
    body, fields = respond(app, "/big.css", "identity;q=0, gzip")
    assert body == big and fields[b"Content-Encoding"] == b"gzip"
    app.close()


def test_a_listing_counts_against_the_budget(tmp_path: pathlib.Path) -> None:
    # The page lives in the store like any body; dropped, the folder is
    # listed again (and shows what it holds now).
    for i in range(50):
        (tmp_path / f"entry-{i:03d}.txt").write_bytes(b"x")
    app = App(tmp_path, listing=True, meta_ttl=60.0)
    first = app.respond(b"GET", b"/", {})
    assert first.status == 200 and b"./entry-049.txt" in first.body
    assert app.bodies.used >= len(first.body)
    app.bodies.clear()
    (tmp_path / "entry-050.txt").write_bytes(b"x")
    again = app.respond(b"GET", b"/", {})
    assert again.status == 200 and b"./entry-050.txt" in again.body
    assert app.bodies.used >= len(again.body)
    head = app.respond(b"HEAD", b"/", {})
    assert dict(head.head.fields)[b"Content-Length"] == b"%d" % len(again.body)
    app.close()


@pytest.mark.parametrize(
    ("accept", "coding"),
    [
        ("br", b"br"),
        ("zstd, br", b"zstd"),
        ("gzip", b"gzip"),  # made from the file: the file's bytes are not kept
        ("identity", None),
    ],
)
def test_only_the_representation_answered_is_kept(
    tmp_path: pathlib.Path, accept: str, coding: bytes | None
) -> None:
    # A file that varies by Accept-Encoding has up to four bodies, and a
    # client takes one: the others, read into the store, would push out
    # bodies that are asked for.
    data = _text(5, 8 * 1024)
    (tmp_path / "a.css").write_bytes(data)
    (tmp_path / "a.css.br").write_bytes(b"b" * 300)
    (tmp_path / "a.css.zst").write_bytes(b"z" * 200)
    app = App(tmp_path)
    with app.respond(b"GET", b"/a.css", {b"accept-encoding": accept.encode()}) as got:
        assert dict(got.head.fields).get(b"Content-Encoding") == coding
        sent = got.body
    assert (len(app.bodies), app.bodies.used) == (1, len(sent) + ENTRY_COST)
    app.close()


def test_a_plain_request_reads_the_file_while_open(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Described for a request without Accept-Encoding, a file's own bytes
    # are read from the descriptor the lookup opened, not opened again.
    data = _text(6, 8 * 1024)
    (tmp_path / "a.css").write_bytes(data)
    app = App(tmp_path)
    reopened: list[str] = []
    reopen = app.resolver.reopen

    def counted(real: str, *rest: int) -> int:
        reopened.append(real)
        return reopen(real, *rest)

    monkeypatch.setattr(app.resolver, "reopen", counted)
    with app.respond(b"GET", b"/a.css", {}) as got:
        assert got.body == data
    assert reopened == []
    with app.respond(b"GET", b"/a.css", {b"accept-encoding": b"gzip"}) as got:
        assert gzip.decompress(got.body) == data  # made from the kept bytes
    assert reopened == []
    app.close()
