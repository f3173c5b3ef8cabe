"""The demo site in a real browser: headless Chromium loads it from the
server, and the page's own script reports whether its stylesheet, module
script, SVG and text file arrived with the right types."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest
from server_util import REPO, running_server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Chromium is not installed (Debian package 'chromium'; .ci/run installs it on CI)",
)


def _dump_dom(tmp_path: pathlib.Path, url: str) -> subprocess.CompletedProcess[str]:
    """Headless Chromium's DOM of a page, once its scripts have run."""
    assert CHROMIUM is not None  # the skipif above
    args = [
        CHROMIUM,
        "--headless",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--no-default-browser-check",
        f"--user-data-dir={tmp_path}",
        "--virtual-time-budget=10000",
        "--dump-dom",
        url,
    ]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses root otherwise
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


def test_demo_site_loads_in_chromium(tmp_path: pathlib.Path) -> None:
    with running_server(os.path.join(REPO, "examples", "site"), "--quiet") as srv:
        out = _dump_dom(tmp_path / "profile", f"http://127.0.0.1:{srv.port}/")
        report = re.search(r'<pre id="report">(.*?)</pre>', out.stdout, re.S)
        assert "<title>demo: ok</title>" in out.stdout, (
            report.group(1) if report else out.stdout + out.stderr[-2000:]
        )
        assert srv.stop() == 0


def test_a_listing_reads_as_a_table_in_chromium(tmp_path: pathlib.Path) -> None:
    # The page leaves out its rows' end tags: the browser must still make
    # one row of three cells per entry, the folder first, in the order of
    # the query, and follow the page's own width (its viewport).
    site = tmp_path / "site"
    (site / "docs").mkdir(parents=True)
    (site / "docs" / "small.txt").write_bytes(b"s" * 10)
    (site / "docs" / "large.txt").write_bytes(b"l" * 3000)
    (site / "docs" / "<odd> & name.txt").write_bytes(b"o" * 2000)
    (site / "docs" / "old").mkdir()
    for name in ("small.txt", "large.txt", "<odd> & name.txt", "old"):
        os.utime(site / "docs" / name, (1_700_000_000, 1_700_000_000))
    with running_server(site, "--list", "--quiet") as srv:
        out = _dump_dom(tmp_path / "profile", f"http://127.0.0.1:{srv.port}/docs/?sort=size")
        assert srv.stop() == 0
    body = re.search(r"<tbody>(.*?)</tbody>", out.stdout, re.S)
    assert body, out.stdout + out.stderr[-2000:]
    cells = [
        [cell.strip() for cell in re.findall(r"<td>(.*?)</td>", row, re.S)]
        for row in re.findall(r"<tr>(.*?)</tr>", body.group(1), re.S)
    ]
    assert cells == [
        ['<a href="../">../</a>', "", ""],
        ['<a href="./old/">old/</a>', "\u2014", "2023-11-14 22:13"],
        ['<a href="./large.txt">large.txt</a>', "2.9 KiB", "2023-11-14 22:13"],
        [
            '<a href="./%3Codd%3E%20%26%20name.txt">&lt;odd&gt; &amp; name.txt</a>',
            "2.0 KiB",
            "2023-11-14 22:13",
        ],
        ['<a href="./small.txt">small.txt</a>', "10 B", "2023-11-14 22:13"],
    ]
