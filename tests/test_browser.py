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


def test_demo_site_loads_in_chromium(tmp_path: pathlib.Path) -> None:
    assert CHROMIUM is not None  # the skipif above
    with running_server(os.path.join(REPO, "examples", "site"), "--quiet") as srv:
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
            f"http://127.0.0.1:{srv.port}/",
        ]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses root otherwise
        out = subprocess.run(args, capture_output=True, text=True, timeout=120)
        report = re.search(r'<pre id="report">(.*?)</pre>', out.stdout, re.S)
        assert "<title>demo: ok</title>" in out.stdout, (
            report.group(1) if report else out.stdout + out.stderr[-2000:]
        )
        assert srv.stop() == 0
