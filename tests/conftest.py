import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pytest_sessionstart(session: pytest.Session) -> None:
    """With QUORVA_EXPECT_INSTALLED=SITE (scripts/test-wheel), refuses to run
    unless quorva and its extension are imported from SITE, so that a run
    meant for the installed wheel cannot pass against another copy."""
    site = os.environ.get("QUORVA_EXPECT_INSTALLED")
    if not site:
        return
    import quorva._fastops

    for mod in (quorva, quorva._fastops):
        if not (mod.__file__ or "").startswith(os.path.join(site, "quorva", "")):
            raise pytest.UsageError(f"imported {mod.__file__}, not the copy installed in {site}")


def run_child(source: str, timeout: float = 60.0) -> str:
    """Runs source in a fresh interpreter and returns its stdout.

    Cases that could deadlock or crash the interpreter run here, so that a
    hang fails on the timeout instead of stalling the suite.
    """
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=REPO,
    )
    assert proc.returncode == 0, (
        f"child exited {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    )
    return proc.stdout


@pytest.fixture
def child() -> Callable[..., str]:
    return run_child


class Clock:
    """The wall clock (time.time), stopped at `now` until a test moves it,
    so that answers compared whole share their Date and never straddle a
    second.  The monotonic clock, which entries' time to live goes by,
    runs on."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.now = 1_700_000_000.0
        monkeypatch.setattr(time, "time", lambda: self.now)


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    return Clock(monkeypatch)
