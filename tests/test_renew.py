"""The native renewal of an entry past meta_ttl (renew.cpp) against its
reference, `Files.still`: both must say the same of every change on disk,
and the replay must send nothing the Python path would not."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from fake_transport import Wire

import quorva.ready
from quorva._serve import renew
from quorva.app import App
from quorva.files import FileEntry
from quorva.folders import Folders
from quorva.server import Server

OLD = 1_000_000_000  # fixed mtimes, long past
TEXT = b"body { color: red }\n" * 40
# A time to live that has always passed by the next look, so that every
# look in these tests is a renewal: no test waits for a clock.
PASSED = 1e-9


# Answers here are compared whole, Date included: a slow run's once
# straddled a second.
pytestmark = pytest.mark.usefixtures("clock")


def write(path: Path, data: bytes, mtime: int = OLD) -> None:
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))


@pytest.fixture
def site(tmp_path: Path) -> Path:
    root = tmp_path / "site"
    (root / "css").mkdir(parents=True)
    write(root / "css/plain.css", TEXT)
    write(root / "css/other.css", TEXT)
    write(root / "css/zipped.css", TEXT)
    write(root / "css/zipped.css.gz", gzip.compress(TEXT, mtime=0), OLD + 1)
    write(root / "css/packed.css", TEXT)
    write(root / "css/packed.css.zstd", b"zstd" * 30, OLD + 1)
    write(root / "css/made.css.gz", gzip.compress(TEXT, mtime=0))
    (root / "js").mkdir()
    write(root / "js/app.js", TEXT)  # a folder with no sibling at all
    return root


def known(app: App, path: str) -> FileEntry:
    """The entry the app knows for a path once it has answered it."""
    with app.respond(b"GET", path.encode(), {b"accept-encoding": b"gzip, zstd"}):
        pass
    ent = app._known.get(path)
    assert isinstance(ent, FileEntry)
    return ent


def edit(p: Path) -> None:
    write(p, TEXT.upper())


def touch(p: Path) -> None:
    os.utime(p, (OLD + 7, OLD + 7))


def chmod(p: Path) -> None:
    p.chmod(0o600)


def replace(p: Path) -> None:
    other = p.with_name("new.tmp")
    write(other, TEXT)  # the same bytes and mtime: only the inode differs
    os.replace(other, p)


def remove(p: Path) -> None:
    p.unlink()


def sibling(suffix: str, how: Callable[[Path], None] | None = None) -> Callable[[Path], None]:
    """A change to the file's sibling `suffix`: made where `how` is None."""

    def change(p: Path) -> None:
        sib = p.with_name(p.name + suffix)
        if how is None:
            write(sib, gzip.compress(TEXT, mtime=0), OLD + 1)
        else:
            how(sib)

    return change


def neighbour(p: Path) -> None:
    write(p.with_name("unrelated.css"), TEXT)


def nothing(p: Path) -> None:
    pass


# (path, change, whether the entry still holds); each verdict is the
# reference's too.
CHANGES = [
    ("/css/plain.css", nothing, True),
    ("/css/plain.css", edit, False),
    ("/css/plain.css", touch, False),
    ("/css/plain.css", chmod, False),
    ("/css/plain.css", replace, False),
    ("/css/plain.css", remove, False),
    ("/css/plain.css", sibling(".gz"), False),
    ("/css/plain.css", sibling(".br"), False),
    ("/css/plain.css", sibling(".zst"), False),
    ("/css/plain.css", sibling(".zstd"), False),
    ("/css/plain.css", neighbour, True),
    ("/css/zipped.css", nothing, True),
    ("/css/zipped.css", sibling(".gz", remove), False),
    ("/css/zipped.css", sibling(".gz", touch), False),
    ("/css/zipped.css", sibling(".gz", replace), False),
    ("/css/packed.css", nothing, True),
    ("/css/packed.css", sibling(".zstd", remove), False),
    ("/css/packed.css", sibling(".zst"), False),
    ("/js/app.js", nothing, True),
    ("/js/app.js", sibling(".gz"), False),
    ("/js/app.js", sibling(".br"), False),
    # A name that is a coding itself has no siblings of its own.
    ("/css/made.css.gz", nothing, True),
    ("/css/made.css.gz", sibling(".gz"), True),
    ("/css/made.css.gz", touch, False),
]


@pytest.mark.parametrize("use_gzip", [True, False])
@pytest.mark.parametrize(
    ("path", "change", "holds"), CHANGES, ids=[f"{p}-{c.__qualname__}" for p, c, _ in CHANGES]
)
def test_the_renewal_judges_as_files_still(
    site: Path, path: str, change: Callable[[Path], None], holds: bool, use_gzip: bool
) -> None:
    app = App(site, meta_ttl=PASSED, gzip=use_gzip)
    try:
        ent = known(app, path)
        change(site / path.lstrip("/"))
        renewed: list[tuple[str, object]] = []
        assert app.renewal is not None
        renewal = (app.renewal[0], lambda k, e: renewed.append((k, e)), *app.renewal[2:])
        got = renew(renewal, path, ent)
        # Without siblings served, a sibling made or gone changes nothing.
        sibling_only = change.__qualname__.startswith("sibling")
        expected = holds or (not use_gzip and sibling_only)
        assert app.files.still(ent) is expected
        assert got is expected
        assert renewed == ([(path, ent)] if expected else [])
    finally:
        app.close()


def test_the_renewal_leaves_what_it_cannot_judge(site: Path, tmp_path: Path) -> None:
    (site / "linked.css").symlink_to(site / "css/plain.css")
    app = App(site, meta_ttl=PASSED, follow_symlinks=True)
    try:
        ent = known(app, "/css/plain.css")
        assert app.renewal is not None
        assert renew(app.renewal, "/css/plain.css", ent) is True
        # Another entry under the key than the one asked about.
        other = known(app, "/css/other.css")
        assert renew(app.renewal, "/css/plain.css", other) is False
        # A path with a link on the way, never a known entry: one stat of it
        # tells nothing, even where it is offered as known.
        linked = App(site, meta_ttl=60.0, follow_symlinks=True)
        try:
            with linked.respond(b"GET", b"/linked.css", {}):
                pass
            ent_linked = linked._meta.get("/linked.css")
            assert isinstance(ent_linked, FileEntry) and not ent_linked.direct
            assert linked.renewal is not None
            offered = (lambda k: ent_linked, *linked.renewal[1:])
            assert renew(offered, "/linked.css", ent_linked) is False
            assert linked.files.still(ent_linked) is False
        finally:
            linked.close()

        # Python errors stay inside: a folder index that raises.
        class Broken(Folders):
            def names(self, folder: str) -> frozenset[str] | None:
                raise OSError("unreadable")

        renewal = (*app.renewal[:2], Broken(PASSED), *app.renewal[3:])
        assert renew(renewal, "/css/plain.css", ent) is False
        with pytest.raises(TypeError):
            renew(app.renewal, "/css/plain.css")  # type: ignore[call-arg]
    finally:
        app.close()


@pytest.mark.parametrize("later", [0.0, 2.0], ids=["within ttl", "past ttl"])
def test_the_renewal_reads_a_folder_index_as_folders_names(
    site: Path, monkeypatch: pytest.MonkeyPatch, later: float
) -> None:
    # An index looked at within meta_ttl is used as it is, by Files.still
    # and by the native renewal alike: a sibling made since is seen once
    # the folder is looked at again.  The clock is time.monotonic as the
    # time module has it, here far from the system's own.
    now = [1e9]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    app = App(site, meta_ttl=1.0)
    try:
        ent = known(app, "/css/plain.css")
        sibling(".gz")(site / "css/plain.css")
        now[0] += later
        assert app.renewal is not None
        got = renew(app.renewal, "/css/plain.css", ent)
        assert got is (later == 0.0)
        assert app.files.still(ent) is got
    finally:
        app.close()


def test_no_renewal_where_it_would_not_hold(site: Path, tmp_path: Path) -> None:
    # With two folders a file found in the later one stops being the answer
    # when the earlier gains its path, which no stat of the file shows; with
    # meta_ttl 0 a renewal lasts no time.
    second = tmp_path / "second"
    second.mkdir()
    for app in (App([site, second], meta_ttl=60.0), App(site, meta_ttl=0.0)):
        try:
            assert app.renewal is None
        finally:
            app.close()


# Through the server: an answer past meta_ttl is replayed natively where the
# renewal holds, and where it does not the Python path looks again.


@pytest.fixture
def server(site: Path) -> Iterator[Server]:
    app = App(site, meta_ttl=PASSED, cache_mb=64)
    srv = Server(app, access_log=None)
    srv._loop = asyncio.new_event_loop()
    yield srv
    srv.ready.clear()
    srv.app.close()
    srv.loop.close()


@pytest.fixture
def looked(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The keys the Python path looked at again (ReadyAnswers.get)."""
    seen: list[str] = []
    real = quorva.ready.ReadyAnswers.get

    def get(self: Any, data: str) -> Any:
        seen.append(data)
        return real(self, data)

    monkeypatch.setattr(quorva.ready.ReadyAnswers, "get", get)
    return seen


def ask(wire: Wire, path: str, fields: bytes = b"") -> bytes:
    """One request's answer, whichever way it went out."""
    wire.conn.data_received(
        b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"
    )
    got = bytes(wire.transport.out)
    wire.transport.out.clear()
    wire.sock_b.setblocking(False)
    while True:
        try:
            chunk = wire.sock_b.recv(1 << 20)
        except BlockingIOError:
            break
        got += chunk
    return got


@contextlib.contextmanager
def serving(app: App) -> Iterator[tuple[Server, Wire]]:
    """A server over `app` and one connection to it, all ended after."""
    srv = Server(app, access_log=None)
    srv._loop = asyncio.new_event_loop()
    wire = Wire(srv)
    try:
        yield srv, wire
    finally:
        wire.conn.connection_lost(None)
        wire.close()
        srv.ready.clear()
        app.close()
        srv.loop.close()


@pytest.mark.parametrize("cache_mb", [64, 0], ids=["memory", "kept file"])
def test_a_replay_past_meta_ttl_is_renewed_natively(
    site: Path, looked: list[str], cache_mb: int
) -> None:
    with serving(App(site, meta_ttl=PASSED, cache_mb=cache_mb)) as (srv, wire):
        first = ask(wire, "/css/plain.css")  # answered, then kept
        assert first.endswith(TEXT) and len(srv.ready) == 1
        looked.clear()
        for _ in range(3):
            assert ask(wire, "/css/plain.css") == first
        assert looked == []  # every one renewed and sent natively
        edit(site / "css/plain.css")
        assert ask(wire, "/css/plain.css").endswith(TEXT.upper())
        assert len(looked) == 1  # the Python path, which found the edit


def last_modified(answer: bytes) -> bytes:
    return next(line for line in answer.split(b"\r\n") if line.startswith(b"Last-Modified:"))


# (change, what the answer after it shows)
SEEN: list[tuple[Callable[[Path], None], Callable[[bytes, bytes], bool]]] = [
    (edit, lambda kept, after: after.endswith(TEXT.upper())),
    (touch, lambda kept, after: last_modified(after) != last_modified(kept)),
    (remove, lambda kept, after: after.startswith(b"HTTP/1.1 404 ")),
]


@pytest.mark.parametrize(("change", "shows"), SEEN, ids=["edit", "touch", "remove"])
def test_a_change_is_never_renewed_over(
    server: Server, site: Path, change: Callable[[Path], None], shows: Any
) -> None:
    wire = Wire(server)
    try:
        ask(wire, "/css/plain.css")
        kept = ask(wire, "/css/plain.css")  # replayed
        assert kept.endswith(TEXT)
        change(site / "css/plain.css")
        assert shows(kept, ask(wire, "/css/plain.css"))
    finally:
        wire.conn.connection_lost(None)
        wire.close()


@contextlib.contextmanager
def answered_once(site: Path) -> Iterator[tuple[App, Wire, list[str], bytes]]:
    """A server that has answered /css/plain.css once and kept the answer,
    with the metadata cache cleared after it (past meta_ttl, as far as the
    cache knows): the app, the connection, the keys the replay looks up in
    the cache from then on, and that first answer."""
    app = App(site, meta_ttl=3600.0, cache_mb=64)
    with serving(app) as (srv, wire):
        lookups: list[str] = []
        fresh = srv.ready.fresh

        def counted(key: str) -> object:
            lookups.append(key)
            return fresh(key)

        srv.ready.fresh = counted
        first = ask(wire, "/css/plain.css")
        app._meta.clear()
        yield app, wire, lookups, first


def test_a_renewed_answer_needs_no_lookup_until_python_finds_a_change(site: Path) -> None:
    # The replay's renewal stamps the entry for meta_ttl: its answers then
    # go out with no lookup, and the metadata cache is not set for them.  A
    # change that the Python path finds meanwhile (here under a Range
    # request, which is never replayed) ends the stamp at once, so a path's
    # answers never mix two versions of its file.
    with answered_once(site) as (app, wire, lookups, first):
        for _ in range(3):
            assert ask(wire, "/css/plain.css") == first
        assert lookups == ["/css/plain.css"]  # the one that renewed it
        assert app._meta.get("/css/plain.css") is None
        edit(site / "css/plain.css")
        part = ask(wire, "/css/plain.css", b"Range: bytes=0-3\r\n")
        assert part.startswith(b"HTTP/1.1 206 ") and part.endswith(b"BODY")
        assert ask(wire, "/css/plain.css").endswith(TEXT.upper())


def test_a_stamp_gone_by_is_renewed_with_no_lookup(site: Path) -> None:
    # An entry whose stamp has gone by was renewed natively before: the
    # looks are made again with no lookup in the metadata cache first, and
    # a change they find is the Python path's, as any change.
    with answered_once(site) as (app, wire, lookups, first):
        assert ask(wire, "/css/plain.css") == first  # renewed, stamped
        ent = app._known.get("/css/plain.css")
        assert isinstance(ent, FileEntry) and ent.until > 0.0
        ent.until = 1e-9  # the stamp gone by
        assert ask(wire, "/css/plain.css") == first
        assert ent.until > time.monotonic()  # stamped again
        assert lookups == ["/css/plain.css"]  # only the first renewal's
        ent.until = 1e-9
        edit(site / "css/plain.css")
        assert ask(wire, "/css/plain.css").endswith(TEXT.upper())


def test_the_app_renews_natively_and_leaves_a_change_to_files_still(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The adapters' path (App.respond) takes the same native look.
    app = App(site, meta_ttl=PASSED)
    looks: list[FileEntry] = []
    real = app.files.still

    def still(ent: FileEntry) -> bool:
        looks.append(ent)
        return real(ent)

    monkeypatch.setattr(app.files, "still", still)
    try:
        ent = known(app, "/css/plain.css")
        for _ in range(3):
            assert known(app, "/css/plain.css") is ent
        assert looks == []
        edit(site / "css/plain.css")
        assert known(app, "/css/plain.css") is not ent
        assert looks == [ent]
    finally:
        app.close()
