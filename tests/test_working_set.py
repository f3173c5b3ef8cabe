"""What the server knows of the site between lookups: file entries renewed
by one stat once `meta_ttl` has passed, the folder index that says which
siblings exist, failed lookups remembered, and the kernel's one-call
lookup beside the walk.

The reference is a fresh App over the same tree: after any change on disk,
once `meta_ttl` has passed, an App that has answered before must answer as
one that never did.  Each test runs with a `meta_ttl` of 0, so that every
request is past it (no clock to race), or with a long one where the point
is what is reused.
"""

from __future__ import annotations

import gzip
import os
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import quorva.folders
import quorva.resolve
from quorva.app import App, Response

OLD = 1_000_000_000  # a fixed mtime, long past
TEXT = b"body { color: red }\n" * 100  # 2,000 bytes: worth a gzip


@pytest.fixture(params=["openat2", "walk"])
def lookup(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    if request.param == "walk":
        monkeypatch.setattr(quorva.resolve, "_open_beneath", None)
    return str(request.param)


@pytest.fixture
def site(tmp_path: Path) -> Path:
    root = tmp_path / "site"
    (root / "css").mkdir(parents=True)
    for name in ("css/a.css", "css/b.css", "index.html"):
        (root / name).write_bytes(TEXT)
        os.utime(root / name, (OLD, OLD))
    return root


def answer(app: App, path: str, coding: str | None = None) -> tuple[int, bytes, dict[bytes, bytes]]:
    headers = {b"accept-encoding": coding.encode()} if coding else {}
    resp: Response = app.respond(b"GET", path.encode(), headers)
    with resp:
        body = resp.body
        if resp.fd >= 0:
            body = os.pread(resp.fd, resp.count, resp.offset)
    fields = dict(resp.head.fields)
    fields.pop(b"Date", None)
    return resp.status, body, fields


def write(path: Path, data: bytes, mtime: int = OLD) -> None:
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


def new_folder(root: Path) -> None:
    (root / "js").mkdir()
    write(root / "js/x.js", TEXT)


def file_to_folder(path: Path) -> None:
    path.unlink()
    path.mkdir()


def replace(path: Path, data: bytes) -> None:
    tmp = path.with_name(path.name + ".new")
    write(tmp, data)
    os.replace(tmp, path)


# (what is done to the tree, the path asked for, the coding asked for)
CHANGES: list[tuple[str, Callable[[Path], None], str, str | None]] = [
    ("an edit keeping size and mtime", lambda r: write(r / "css/a.css", TEXT[::-1]), "/css/a.css", None),
    ("an edit", lambda r: write(r / "css/a.css", b"new", OLD + 5), "/css/a.css", None),
    ("a rename over it", lambda r: replace(r / "css/a.css", TEXT.upper()), "/css/a.css", None),
    ("a deleted file", lambda r: (r / "css/a.css").unlink(), "/css/a.css", None),
    ("a new file", lambda r: write(r / "css/new.css", TEXT), "/css/new.css", None),
    ("a new folder", new_folder, "/js/x.js", None),
    (
        "a new sibling",
        lambda r: write(r / "css/a.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1),
        "/css/a.css",
        "gzip",
    ),
    (
        "a sibling made anew",
        lambda r: write(r / "css/b.css.gz", gzip.compress(TEXT[::-1], mtime=0), OLD + 2),
        "/css/b.css",
        "gzip",
    ),
    ("a sibling removed", lambda r: (r / "css/b.css.gz").unlink(), "/css/b.css", "gzip"),
    ("a file made a folder", lambda r: file_to_folder(r / "index.html"), "/index.html", None),
    ("nothing", lambda r: None, "/css/a.css", "gzip"),
]  # fmt: skip


@pytest.mark.parametrize(("name", "change", "path", "coding"), CHANGES, ids=[c[0] for c in CHANGES])
def test_a_change_is_seen_once_meta_ttl_has_passed(
    site: Path,
    lookup: str,
    name: str,
    change: Callable[[Path], None],
    path: str,
    coding: str | None,
) -> None:
    write(site / "css/b.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    app = App(site, meta_ttl=0.0)
    try:
        for asked in ("/css/a.css", "/css/b.css", "/css/new.css", "/js/x.js", "/index.html"):
            for c in (None, "gzip"):
                answer(app, asked, c)  # known, or known to be missing
        change(site)
        fresh = App(site, meta_ttl=0.0)
        try:
            assert answer(app, path, coding) == answer(fresh, path, coding)
        finally:
            fresh.close()
    finally:
        app.close()


# Changes to a sibling in a coding the known entry was never asked in, so
# that its variant was never sent: (what is done, the path asked for).
UNASKED: list[tuple[str, Callable[[Path], None], str]] = [
    ("a new sibling", lambda r: write(r / "css/b.css.br", b"new br", OLD + 1), "/css/b.css"),
    ("a sibling made anew", lambda r: write(r / "css/a.css.br", b"other br", OLD + 2), "/css/a.css"),
    ("a sibling removed", lambda r: (r / "css/a.css.br").unlink(), "/css/a.css"),
    ("an old sibling made anew", lambda r: write(r / "index.html.br", b"now br", OLD + 1), "/index.html"),
    ("a sibling made old", lambda r: write(r / "css/a.css.br", b"old br", OLD - 1), "/css/a.css"),
]  # fmt: skip


@pytest.mark.parametrize(("name", "change", "path"), UNASKED, ids=[c[0] for c in UNASKED])
def test_a_sibling_never_sent_is_seen_changed_once_meta_ttl_has_passed(
    site: Path, lookup: str, name: str, change: Callable[[Path], None], path: str
) -> None:
    write(site / "css/a.css.br", b"a br", OLD + 1)
    write(site / "index.html.br", b"old br", OLD - 1)  # older than its file: not sent
    app = App(site, meta_ttl=0.0)
    try:
        for asked in ("/css/a.css", "/css/b.css", "/index.html"):
            for c in (None, "gzip"):
                answer(app, asked, c)
        change(site)
        fresh = App(site, meta_ttl=0.0)
        try:
            got = answer(app, path, "br")
            assert got == answer(fresh, path, "br")
        finally:
            fresh.close()
    finally:
        app.close()


def relink(link: Path, target: Path | str) -> None:
    """Points a link elsewhere in one step, as a deploy switches releases."""
    tmp = link.with_name(link.name + ".new")
    os.symlink(target, tmp)
    os.replace(tmp, link)


def folder_to_link(folder: Path, target: Path) -> None:
    os.rename(folder, folder.with_name(folder.name + ".old"))
    os.symlink(target, folder)


def linked_site(site: Path) -> Path:
    """Links out of the site, to a file and to a release folder."""
    out = site.parent / "outside"
    for d in (out / "v1", out / "v2"):
        d.mkdir(parents=True)
        write(d / "app.css", TEXT.replace(b"red", d.name.encode() + b"_"))
    write(out / "one.css", TEXT.replace(b"red", b"one"))
    write(out / "two.css", TEXT.replace(b"red", b"two"))
    os.mkfifo(out / "fifo")
    os.symlink(out / "one.css", site / "link.css")
    os.symlink(out / "v1", site / "current")
    return out


# (what is done through the links, the path asked for, the coding asked for)
RELINKS: list[tuple[str, Callable[[Path, Path], None], str, str | None]] = [
    ("a file link retargeted", lambda r, o: relink(r / "link.css", o / "two.css"), "/link.css", None),
    ("retargeted into the root", lambda r, o: relink(r / "link.css", "css/a.css"), "/link.css", None),
    ("a folder link retargeted", lambda r, o: relink(r / "current", o / "v2"), "/current/app.css", None),
    ("retargeted to a FIFO", lambda r, o: relink(r / "link.css", o / "fifo"), "/link.css", None),
    ("left dangling", lambda r, o: (o / "one.css").unlink(), "/link.css", None),
    ("its target edited", lambda r, o: write(o / "one.css", b"new", OLD + 5), "/link.css", None),
    ("a file made a link", lambda r, o: relink(r / "css/a.css", o / "two.css"), "/css/a.css", None),
    ("a folder made a link", lambda r, o: folder_to_link(r / "css", o / "v2"), "/css/app.css", None),
    (
        "a sibling linked beside it",
        lambda r, o: os.symlink(o / "v2" / "app.css.gz", r / "link.css.gz"),
        "/link.css",
        "gzip",
    ),
    (
        "a sibling in the linked folder",
        lambda r, o: write(o / "v1" / "app.css.gz", gzip.compress(b"v1 gz", mtime=0), OLD + 1),
        "/current/app.css",
        "gzip",
    ),
]  # fmt: skip


@pytest.mark.parametrize(("name", "change", "path", "coding"), RELINKS, ids=[c[0] for c in RELINKS])
def test_a_followed_link_retargeted_is_seen_once_meta_ttl_has_passed(
    site: Path,
    lookup: str,
    name: str,
    change: Callable[[Path, Path], None],
    path: str,
    coding: str | None,
) -> None:
    # An entry reached through a link is not one stat of its real path
    # away from being known again: the link may lead elsewhere since.
    out = linked_site(site)
    write(out / "v2" / "app.css.gz", gzip.compress(b"v2 gz", mtime=0), OLD + 1)
    app = App(site, meta_ttl=0.0, follow_symlinks=True)
    try:
        for asked in ("/link.css", "/current/app.css", "/css/a.css", "/css/app.css"):
            for c in (None, "gzip"):
                answer(app, asked, c)
        before = answer(app, path, coding)
        change(site, out)
        fresh = App(site, meta_ttl=0.0, follow_symlinks=True)
        try:
            after = answer(fresh, path, coding)
            assert after != before  # each change shows in what is served
            assert answer(app, path, coding) == after
        finally:
            fresh.close()
    finally:
        app.close()


def count_lookups(app: App, monkeypatch: pytest.MonkeyPatch) -> dict[str, int]:
    """How often the app resolves a path, and stats a file or a folder."""
    counts = {"open": 0, "stat": 0}
    real_open = app.resolver.open
    real_stat = os.stat

    def counted_open(asked: str) -> quorva.resolve.Opened:
        counts["open"] += 1
        return real_open(asked)

    def counted_stat(*args: object, **kw: object) -> os.stat_result:
        counts["stat"] += 1
        return real_stat(*args, **kw)  # type: ignore[arg-type]

    monkeypatch.setattr(app.resolver, "open", counted_open)
    monkeypatch.setattr(os, "stat", counted_stat)
    return counts


@pytest.mark.parametrize("sibling", [False, True])
def test_a_known_file_costs_one_stat_and_no_lookup(
    site: Path, monkeypatch: pytest.MonkeyPatch, sibling: bool
) -> None:
    if sibling:
        write(site / "css/a.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    app = App(site, meta_ttl=0.0)
    try:
        first = answer(app, "/css/a.css", "gzip")
        counts = count_lookups(app, monkeypatch)
        for _ in range(3):
            assert answer(app, "/css/a.css", "gzip") == first
        # The file once a request, and its sibling; its folder (for the
        # siblings) as often, since meta_ttl is 0 here: within meta_ttl none
        # is looked at.
        assert counts == {"open": 0, "stat": 9 if sibling else 6}
    finally:
        app.close()


def test_a_file_without_siblings_is_described_without_asking_for_them(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    app = App(site, meta_ttl=60.0)
    try:
        counts = count_lookups(app, monkeypatch)
        answer(app, "/css/a.css")
        answer(app, "/css/b.css")
        # One lookup per file, none for the ".zst", ".br" and ".gz" that
        # the folder's index says are not there.
        assert counts["open"] == 2
    finally:
        app.close()


def test_a_missing_path_is_remembered_for_meta_ttl(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    app = App(site, meta_ttl=60.0)
    try:
        assert answer(app, "/nothing.css")[0] == 404
        counts = count_lookups(app, monkeypatch)
        assert [answer(app, "/nothing.css")[0] for _ in range(3)] == [404] * 3
        assert counts == {"open": 0, "stat": 0}
        write(site / "nothing.css", TEXT)
        assert answer(app, "/nothing.css")[0] == 404  # within meta_ttl: as it was
    finally:
        app.close()
    # Past meta_ttl, it is looked up again (the change table above).


def test_the_working_set_is_bounded(site: Path) -> None:
    for i in range(40):
        write(site / f"f{i}.css", TEXT)
    app = App(site, meta_ttl=0.0, meta_entries=8)
    try:
        for _ in range(2):
            for i in range(40):
                assert answer(app, f"/f{i}.css")[:2] == (200, TEXT)
        assert app._known.stats()["size"] == 8
    finally:
        app.close()


@pytest.fixture
def fds() -> Iterator[Callable[[], int]]:
    yield lambda: len(os.listdir("/proc/self/fd"))


def test_revalidation_leaves_no_descriptor_behind(
    site: Path, lookup: str, fds: Callable[[], int]
) -> None:
    write(site / "css/a.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    app = App(site, meta_ttl=0.0)
    try:
        before = fds()
        for _ in range(5):
            for path in ("/css/a.css", "/css/b.css", "/nothing", "/css/"):
                for coding in (None, "gzip"):
                    answer(app, path, coding)
        assert fds() == before
    finally:
        app.close()


@pytest.mark.parametrize("indexed", [True, False])
def test_siblings_are_found_with_or_without_the_folder_index(
    site: Path, monkeypatch: pytest.MonkeyPatch, indexed: bool
) -> None:
    # A folder too large to index on the loop has its siblings asked for
    # by name; the answers are the same.
    if not indexed:
        monkeypatch.setattr(quorva.folders, "_INDEX_BYTES_MAX", 0)
    write(site / "css/a.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    app = App(site, meta_ttl=0.0)
    try:
        for _ in range(2):
            status, body, fields = answer(app, "/css/a.css", "gzip")
            assert status == 200
            assert fields[b"Content-Encoding"] == b"gzip"
            assert gzip.decompress(body) == TEXT
        assert (app.files.folders.names(str(site / "css")) is None) != indexed
    finally:
        app.close()


def test_the_folder_index_holds_the_sibling_names_alone(site: Path) -> None:
    # The index answers which siblings are there; a folder's other names,
    # most of a site's, would be held by every worker for nothing.
    write(site / "css/a.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    write(site / "css/a.css.zstd", b"not really zstd", OLD + 1)
    app = App(site, meta_ttl=60.0)
    try:
        assert answer(app, "/css/a.css", "zstd")[2][b"Content-Encoding"] == b"zstd"
        assert app.files.folders.names(str(site / "css")) == frozenset({"a.css.gz", "a.css.zstd"})
    finally:
        app.close()


def test_a_copy_that_keeps_size_and_mtime_is_not_answered_304(site: Path, lookup: str) -> None:
    # cp -p, rsync -a, a reproducible build: the same size and mtime, other
    # bytes.  A client revalidating with the old tag must get them.
    app = App(site, meta_ttl=0.0)
    try:
        _, _, fields = answer(app, "/css/a.css")
        old_tag = fields[b"ETag"]
        write(site / "css/a.css", TEXT[::-1])  # same size, same mtime
        resp = app.respond(b"GET", b"/css/a.css", {b"if-none-match": old_tag})
        with resp:
            assert resp.status == 200 and resp.body == TEXT[::-1]
            assert dict(resp.head.fields)[b"ETag"] != old_tag
    finally:
        app.close()
