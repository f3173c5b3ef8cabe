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

from quorva import compress
from quorva.files import GZIP_MIN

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
