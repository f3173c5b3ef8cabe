"""Which precompressed siblings may be sent: the rule of mtimes, the record
of what compress made each sibling from, and the manifest that holds it."""

from __future__ import annotations

import os
import pathlib
import stat

import pytest

from quorva import siblings
from quorva.siblings import MANIFEST, MadeFrom, Manifests, may_serve, parse, render

T = 1_600_000_000 * 10**9  # fixed mtimes in ns


def _st(size: int, mtime_ns: int, mode: int = stat.S_IFREG | 0o644) -> os.stat_result:
    return os.stat_result(
        (mode, 1, 1, 1, 0, 0, size, 0, mtime_ns // 10**9, 0), {"st_mtime_ns": mtime_ns}
    )


# The record compress leaves for a 5,000-byte file of mtime T and its .gz of 900 bytes.
MADE = MadeFrom(5000, T, "ab" * 32, {".gz": (900, T), ".br": None})

CASES = [
    # source, sibling, record, may it be sent
    (_st(5000, T), _st(900, T), None, True),  # no record: mtimes alone
    (_st(5000, T), _st(900, T + 1), None, True),
    (_st(5000, T), _st(900, T - 1), None, False),  # older than the file
    (_st(5000, T), _st(900, T, stat.S_IFDIR | 0o755), None, False),
    (_st(5000, T), _st(900, T), MADE, True),  # made from this very file
    # The file put back from an older build (cp -p): an older mtime, or
    # the same mtime and another size; the sibling is the one recorded.
    (_st(4000, T - 10**9), _st(900, T), MADE, False),
    (_st(4000, T), _st(900, T), MADE, False),
    (_st(5000, T - 1), _st(900, T), MADE, False),
    (_st(5000, T + 1), _st(900, T), MADE, False),  # touched: until compress runs again
    # A sibling the record does not describe (another tool's, copied in
    # since): mtimes alone.
    (_st(4000, T - 10**9), _st(700, T - 10**9), MADE, True),
    (_st(4000, T - 10**9), _st(700, T - 2 * 10**9), MADE, False),
]


@pytest.mark.parametrize(("src", "sib", "made", "ok"), CASES)
def test_may_serve(
    src: os.stat_result, sib: os.stat_result, made: MadeFrom | None, ok: bool
) -> None:
    assert may_serve(src, sib, made, ".gz") is ok


def test_a_suffix_recorded_as_not_worth_it_is_judged_by_mtimes() -> None:
    assert may_serve(_st(5000, T), _st(900, T), MADE, ".br")
    assert not may_serve(_st(5000, T), _st(900, T - 1), MADE, ".br")


def test_manifest_round_trip() -> None:
    name = os.fsdecode(b"caf\xe9.css")  # not UTF-8: kept as its bytes
    records = {"a.css": MADE, name: MadeFrom(1, 2, "cd" * 32, {".zst": (3, 4)})}
    data = render(records)
    assert data.isascii()
    assert parse(data) == records


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"{",
        b"[]",
        b'{"version": 2, "files": {}}',
        b'{"version": 1, "files": {"a": {"size": "1", "mtime_ns": 1, "sha256": "x", "siblings": {}}}}',
        b'{"version": 1, "files": {"a": {"size": 1, "mtime_ns": 1, "sha256": "x"}}}',
        b'{"version": 1, "files": {"a": {"size": 1, "mtime_ns": 1, "sha256": "x", "siblings": {".gz": [1]}}}}',
    ],
)
def test_a_manifest_that_does_not_parse_has_no_records(data: bytes) -> None:
    assert parse(data) == {}


def test_manifests_are_read_once_per_version(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    reads: list[str] = []
    real_read = siblings.read

    def counted(folder: str) -> tuple[dict[str, MadeFrom], tuple[int, int, int] | None]:
        reads.append(folder)
        return real_read(folder)

    monkeypatch.setattr(siblings, "read", counted)
    monkeypatch.setattr(siblings, "_RECHECK", 0.0)  # look at the manifest every time
    (tmp_path / MANIFEST).write_bytes(render({"a.css": MADE}))
    kept = Manifests()
    folder = str(tmp_path)
    assert [kept.record(folder, "a.css") for _ in range(3)] == [MADE] * 3
    assert kept.record(folder, "b.css") is None
    assert len(reads) == 1  # unchanged: parsed once
    other = MadeFrom(1, 2, "cd" * 32, {})
    tmp = tmp_path / "new"
    tmp.write_bytes(render({"a.css": other}))
    tmp.replace(tmp_path / MANIFEST)  # as compress puts it in place
    assert kept.record(folder, "a.css") == other
    assert len(reads) == 2
    (tmp_path / MANIFEST).unlink()
    assert kept.record(folder, "a.css") is None


def test_a_manifest_that_is_not_a_regular_file_is_not_read(tmp_path: pathlib.Path) -> None:
    os.mkfifo(tmp_path / MANIFEST)  # would block a plain open
    assert Manifests().record(str(tmp_path), "a.css") is None
