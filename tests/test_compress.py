"""python -m quorva compress: which files get siblings, and when they are stale."""

from __future__ import annotations

import gzip
import os
import subprocess
import sys
from pathlib import Path

import brotli
import pytest
import zstandard

from quorva import App, compress
from quorva.files import GZIP_MIN
from quorva.siblings import MANIFEST

TEXT = b"body { color: #333; margin: 0 auto; }\n" * 200  # compresses well
OLD = 1_600_000_000  # fixed mtimes: nothing depends on the clock
NEW = OLD + 100


@pytest.fixture
def site(tmp_path: Path) -> Path:
    files = {
        "style.css": TEXT,
        "deep/app.js": TEXT,
        "small.css": b"p{}\n" * 10,  # below the threshold
        "exactly.css": TEXT[:GZIP_MIN],  # at it
        "random.json": os.urandom(4096),  # would not get smaller
        "photo.png": TEXT,  # not a type worth compressing
        ".hidden/secret.css": TEXT,
        ".dot.css": TEXT,
    }
    for name, data in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (OLD, OLD))
    os.symlink(tmp_path / "style.css", tmp_path / "link.css")
    return tmp_path


def siblings(root: Path) -> set[str]:
    return {
        str(p.relative_to(root))
        for p in root.rglob("*")
        if p.name.endswith(compress.SUFFIXES) and not p.is_symlink()
    }


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quorva", "compress", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_writes_what_the_server_would_send(site: Path) -> None:
    assert run(str(site), "-j", "2").returncode == 0
    want = {
        f"{n}{s}" for n in ("style.css", "deep/app.js", "exactly.css") for s in compress.SUFFIXES
    }
    assert siblings(site) == want
    for name in ("style.css", "deep/app.js"):
        src = site / name
        assert gzip.decompress((site / f"{name}.gz").read_bytes()) == TEXT
        assert brotli.decompress((site / f"{name}.br").read_bytes()) == TEXT
        zst = (site / f"{name}.zst").read_bytes()
        assert zstandard.ZstdDecompressor().decompress(zst) == TEXT
        for suffix in compress.SUFFIXES:
            # The server takes a sibling only if it is not older than the file.
            assert os.stat(f"{src}{suffix}").st_mtime_ns == src.stat().st_mtime_ns
    assert not [p for p in site.rglob(".*.gz*")], "a temporary file was left behind"


def test_check_finds_stale_and_missing_siblings(site: Path) -> None:
    first = run(str(site), "--check")
    assert first.returncode == 1 and "stale: " in first.stderr
    assert siblings(site) == set(), "--check wrote files"
    assert run(str(site)).returncode == 0
    assert run(str(site), "--check").returncode == 0
    # An edit makes the siblings older than the file: stale until rewritten.
    os.utime(site / "style.css", (NEW, NEW))
    stale = run(str(site), "--check")
    assert stale.returncode == 1
    assert [line for line in stale.stderr.splitlines() if line.startswith("stale:")] == [
        f"stale: {site / 'style.css'}: .gz, .br, .zst"
    ]
    assert run(str(site)).returncode == 0
    assert run(str(site), "--check").returncode == 0
    assert (site / "style.css.gz").stat().st_mtime == NEW


def test_fresh_siblings_are_left_alone(site: Path) -> None:
    compress.main([str(site), "-q", "-j", "1"])
    gz = site / "style.css.gz"
    os.utime(gz, (NEW, NEW))  # a sibling newer than its file is fresh
    before = gz.stat().st_ino
    result = compress.compress_file(str(site / "style.css"), list(compress.SUFFIXES))
    assert result.written == [] and gz.stat().st_ino == before


def test_a_stale_sibling_no_longer_worth_it_is_removed(tmp_path: Path) -> None:
    path = tmp_path / "data.json"
    path.write_bytes(os.urandom(4096))
    os.utime(path, (NEW, NEW))
    (tmp_path / "data.json.gz").write_bytes(b"old")
    os.utime(tmp_path / "data.json.gz", (OLD, OLD))
    result = compress.compress_file(str(path), [".gz"])
    assert result.removed == [".gz"] and not (tmp_path / "data.json.gz").exists()


def test_missing_encoders_are_skipped_with_one_line(
    site: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "brotli", None)  # import fails
    found, missing = compress.encoders()
    assert sorted(found) == [".gz", ".zst"]
    assert missing == ["brotli is not installed: no .br files (pip install 'quorva[brotli]')"]


def test_not_a_folder(tmp_path: Path) -> None:
    out = run(str(tmp_path / "nope"))
    assert out.returncode == 2 and "not a folder" in out.stderr


OLD_BUILD = b"p { color: red; }\n" * 150  # another size than TEXT


def _served(root: Path, coding: str) -> tuple[bytes | None, bytes]:
    """The Content-Encoding and the decoded body the server sends for
    style.css to a client that takes only `coding`."""
    app = App(root)
    try:
        resp = app.respond(b"GET", b"/style.css", {b"accept-encoding": coding.encode()})
    finally:
        app.close()
    enc = dict(resp.head.fields).get(b"Content-Encoding")
    body = resp.body
    if enc == b"br":
        body = brotli.decompress(body)
    elif enc == b"gzip":
        body = gzip.decompress(body)
    return enc, body


@pytest.mark.parametrize("mtime", [OLD, NEW], ids=["older", "same mtime"])
def test_a_file_put_back_is_never_sent_newer_siblings(tmp_path: Path, mtime: int) -> None:
    # The new build compressed in place; then the old file comes back with
    # its own mtime (cp -p, rsync -a), older than the siblings or equal.
    src = tmp_path / "style.css"
    src.write_bytes(TEXT)
    os.utime(src, (NEW, NEW))
    assert run(str(tmp_path)).returncode == 0
    assert _served(tmp_path, "br") == (b"br", TEXT)
    src.write_bytes(OLD_BUILD)
    os.utime(src, (mtime, mtime))
    for coding in ("br", "zstd", "gzip"):
        assert _served(tmp_path, coding)[1] == OLD_BUILD
    stale = run(str(tmp_path), "--check")
    assert stale.returncode == 1
    assert f"stale: {src}: .gz, .br, .zst" in stale.stderr.splitlines()
    assert run(str(tmp_path)).returncode == 0
    assert run(str(tmp_path), "--check").returncode == 0
    assert _served(tmp_path, "br") == (b"br", OLD_BUILD)
    assert zstandard.ZstdDecompressor().decompress((tmp_path / "style.css.zst").read_bytes()) == (
        OLD_BUILD
    )


def test_a_touched_file_keeps_its_siblings(site: Path) -> None:
    # Same content, a new mtime: the siblings are not made again, only
    # their mtime and their record follow.
    assert run(str(site)).returncode == 0
    inodes = {s: os.stat(f"{site / 'style.css'}{s}").st_ino for s in compress.SUFFIXES}
    os.utime(site / "style.css", (NEW, NEW))
    assert run(str(site), "--check").returncode == 1
    out = run(str(site))
    assert out.returncode == 0 and "wrote 0 siblings" in out.stderr
    assert {s: os.stat(f"{site / 'style.css'}{s}").st_ino for s in compress.SUFFIXES} == inodes
    assert run(str(site), "--check").returncode == 0
    assert _served(site, "br") == (b"br", TEXT)


def test_siblings_without_a_record_are_judged_by_content(site: Path) -> None:
    # Siblings from an earlier version of compress, or any tool: those that
    # hold the file are kept, one that does not is made again.
    assert run(str(site)).returncode == 0
    (site / MANIFEST).unlink()
    gz = site / "style.css.gz"
    br_inode = (site / "style.css.br").stat().st_ino
    gz.write_bytes(gzip.compress(OLD_BUILD))
    os.utime(gz, (NEW, NEW))
    stale = run(str(site), "--check")
    assert [x for x in stale.stderr.splitlines() if x.startswith("stale:")] == [
        f"stale: {site / 'style.css'}: .gz"
    ]
    assert run(str(site)).returncode == 0
    assert gzip.decompress(gz.read_bytes()) == TEXT
    assert (site / "style.css.br").stat().st_ino == br_inode
    assert (site / MANIFEST).exists()


# Faults the file system would give a user other than root (the tests may
# run as root, whom no mode stops): every process of the run, the pool's
# workers included, imports this first.
FAULTS = """
import builtins, errno, os, tempfile
_open, _mkstemp = builtins.open, tempfile.mkstemp
def _refuse(file, *args, **kwargs):
    if isinstance(file, str) and os.path.basename(file).startswith("locked"):
        raise PermissionError(errno.EACCES, "Permission denied", file)
    return _open(file, *args, **kwargs)
def _read_only(*args, dir=None, **kwargs):
    if dir is not None and os.path.basename(dir) == "readonly":
        raise OSError(errno.EROFS, "Read-only file system", dir)
    return _mkstemp(*args, dir=dir, **kwargs)
builtins.open, tempfile.mkstemp = _refuse, _read_only
"""


PATH = os.environ.get("PYTHONPATH", "")


def test_files_that_fail_are_reported_and_skipped(tmp_path: Path) -> None:
    site = tmp_path / "site"
    for name in ("style.css", "locked.css", "readonly/app.js", "readonly/b.js"):
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_bytes(TEXT)
    plant = tmp_path / "plant"
    plant.mkdir()
    (plant / "sitecustomize.py").write_text(FAULTS)
    out = subprocess.run(
        [sys.executable, "-m", "quorva", "compress", str(site), "-j", "2"],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(plant), PATH]))},
    )
    assert out.returncode == 1
    assert "Traceback" not in out.stderr
    skipped = sorted(x for x in out.stderr.splitlines() if x.startswith("quorva compress: skipped"))
    assert skipped == [
        f"quorva compress: skipped: {site / 'locked.css'}: cannot read it: Permission denied",
        f"quorva compress: skipped: {site / 'readonly/app.js'}: cannot write app.js.gz: "
        "Read-only file system",
        f"quorva compress: skipped: {site / 'readonly/b.js'}: cannot write b.js.gz: "
        "Read-only file system",
    ]
    assert "quorva compress: 3 skipped, see above" in out.stderr
    assert siblings(site) == {f"style.css{s}" for s in compress.SUFFIXES}


def test_names_are_shown_as_the_shell_shows_them(tmp_path: Path) -> None:
    odd = os.fsdecode(b"caf\xe9 'x'.css")  # not UTF-8, a space and quotes
    (tmp_path / odd).write_bytes(TEXT)
    (tmp_path / "plain.css").write_bytes(TEXT)
    out = run(str(tmp_path), "--check")
    lines = sorted(x for x in out.stderr.splitlines() if x.startswith("stale:"))
    assert lines == [
        f"stale: $'{tmp_path}/caf\\xe9 \\'x\\'.css': .gz, .br, .zst",
        f"stale: {tmp_path}/plain.css: .gz, .br, .zst",
    ]
    shown = lines[0][len("stale: ") : -len(": .gz, .br, .zst")]
    echoed = subprocess.run(["bash", "-c", f"printf %s {shown}"], capture_output=True, timeout=10)
    assert echoed.stdout == os.fsencode(str(tmp_path / odd))
