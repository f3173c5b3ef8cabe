"""The command line: how its arguments are read, and what it starts.

The folder-or-port positional follows http.server's habit; every case
runs in a folder that holds a subfolder named 8080, the one name that is
both.
"""

from __future__ import annotations

import pathlib

import pytest
from server_util import get, running_server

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
