"""The command line: how its arguments are read, and what it starts.

The folder-or-port positional follows http.server's habit; every case
runs in a folder that holds a subfolder named 8080, the one name that is
both.
"""

from __future__ import annotations

import importlib.metadata
import pathlib
import re
import subprocess
import sys

import pytest
from conftest import REPO
from server_util import get, running_server

import quorva
from quorva.__main__ import parse_args


@pytest.fixture
def cwd(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> pathlib.Path:
    (tmp_path / "8080").mkdir()
    (tmp_path / "site").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    ("argv", "directory", "port"),
    [
        ([], ".", 8000),
        (["site"], "site", 8000),
        (["9000"], ".", 9000),  # http.server's `python -m http.server 9000`
        (["0"], ".", 0),
        (["9000", "-d", "site"], "site", 9000),
        (["--directory", "site", "-p", "81"], "site", 81),
        (["8080"], "8080", 8000),  # a folder of that name wins
        (["./9000"], "./9000", 8000),  # a path is never a port
        (["site", "--port", "0", "-b", "::1"], "site", 0),
    ],
)
def test_folder_and_port(cwd: pathlib.Path, argv: list[str], directory: str, port: int) -> None:
    args = parse_args(argv)
    assert (args.directory, args.port) == (directory, port)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["9000", "-p", "9001"], "port is given twice"),
        (["site", "-d", "site"], "folder is given twice"),
        (["8080", "-d", "site"], "folder is given twice"),
        (["70000"], "not a port"),
        (["-p", "70000"], "not a port"),
        (["-p", "http"], "not a port"),
    ],
)
def test_refused(
    cwd: pathlib.Path, capsys: pytest.CaptureFixture[str], argv: list[str], message: str
) -> None:
    with pytest.raises(SystemExit) as exc:
        parse_args(argv)
    assert exc.value.code == 2
    assert message in capsys.readouterr().err


def test_port_first_as_with_http_server(tmp_path: pathlib.Path) -> None:
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    with running_server(None, "0", "-d", str(tmp_path), "-b", "127.0.0.1", "-q") as srv:
        assert get(srv.port, "/hello.txt").body == b"hello\n"
        assert srv.stop() == 0


def _pyproject_version() -> str:
    # tomllib is 3.11 and later; the one line needs no TOML parser.
    text = (pathlib.Path(REPO) / "pyproject.toml").read_text()
    match = re.search(r'^version = "([^"]+)"$', text, re.MULTILINE)
    assert match is not None, "no version line in pyproject.toml"
    return match.group(1)


def test_version_from_the_metadata() -> None:
    assert quorva.__version__ == importlib.metadata.version("quorva") == _pyproject_version()


@pytest.mark.parametrize("command", ["module", "script"])
def test_version_option(command: str) -> None:
    if command == "module":
        argv = [sys.executable, "-m", "quorva"]
    else:
        # The console script of the environment under test, beside its
        # interpreter (the sanitizer's environment has none).
        script = pathlib.Path(sys.executable).with_name("quorva")
        if not script.exists():
            pytest.skip(f"no console script {script}")
        argv = [str(script)]
    proc = subprocess.run(
        [*argv, "--version"], capture_output=True, text=True, timeout=60, cwd=REPO, check=False
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0,
        f"quorva {_pyproject_version()}\n",
        "",
    )
