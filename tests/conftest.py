import os
import subprocess
import sys
import textwrap
from collections.abc import Callable

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
