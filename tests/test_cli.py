"""The command line: how its arguments are read, and what it starts.

The folder-or-port positional follows http.server's habit; every case
runs in a folder that holds a subfolder named 8080, the one name that is
both.
"""

from __future__ import annotations

import importlib.metadata
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest
from conftest import REPO
from server_util import exchange, get, parse_replies, running_server

import quorva
from quorva.__main__ import parse_args
from quorva.app import App
from quorva.options import program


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
        (["-p", "81", "--port", "82"], "port is given twice"),
        (["-p", "HTTP/1.0", "--protocol", "HTTP/1.1"], "protocol is given twice"),
        (["--protocol", "HTTP/2"], "invalid choice"),
        (["-p", "HTTP/2"], "not a port (0 to 65535) or a protocol"),
        (["--cache-control", "foo"], "not GLOB=VALUE (no '='): 'foo'"),
        (["--cache-control", "*.js="], "not a Cache-Control value: ''"),
        (["--max-age", "-5"], "not a whole number from 0: '-5'"),
        (["--cache-mb", "1.5"], "not a whole number from 0"),
        (["--header-timeout", "0"], "not a number of seconds above 0"),
        (["--idle-timeout", "nan"], "not a number of seconds above 0"),
        (["--graceful-timeout", "-1"], "not a number of seconds from 0"),
        (["--max-connections", "0"], "not a whole number from 1"),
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


@pytest.mark.parametrize(
    ("argv", "port", "protocol"),
    [
        ([], 8000, "HTTP/1.1"),
        (["8111", "-p", "HTTP/1.1"], 8111, "HTTP/1.1"),  # http.server's -p
        (["-p", "HTTP/1.0"], 8000, "HTTP/1.0"),
        (["--protocol", "http/1.0", "-p", "81"], 81, "HTTP/1.0"),  # quorva's own -p
        (["-p", "HTTP/1.0", "--protocol", "HTTP/1.0"], 8000, "HTTP/1.0"),
    ],
)
def test_port_or_protocol(cwd: pathlib.Path, argv: list[str], port: int, protocol: str) -> None:
    args = parse_args(argv)
    assert (args.port, args.protocol) == (port, protocol)


def test_a_negative_max_age_is_refused_by_the_app_too(tmp_path: pathlib.Path) -> None:
    with pytest.raises(ValueError, match="max_age must be 0 or more"):
        App(tmp_path, max_age=-5)


@pytest.mark.parametrize(
    ("argv0", "name"),
    [
        ("/venv/bin/quorva", "quorva"),
        ("/venv/lib/python3.13/site-packages/quorva/__main__.py", "python -m quorva"),
        ("", "python -m quorva"),
    ],
)
def test_program(argv0: str, name: str) -> None:
    assert program(argv0) == name


SCRIPT = os.path.join(os.path.dirname(sys.executable), "quorva")
# Where the entry point is not installed (the sanitizer's build), what its
# script does: sys.argv[0] is the script's path, then main().
AS_SCRIPT = (
    [SCRIPT]
    if os.path.exists(SCRIPT)
    else [
        sys.executable,
        "-c",
        f"import sys; sys.argv[0] = {SCRIPT!r}; from quorva.__main__ import main; sys.exit(main())",
    ]
)


@pytest.mark.parametrize(
    ("command", "usage"),
    [
        (AS_SCRIPT, "usage: quorva "),
        ([sys.executable, "-m", "quorva"], "usage: python -m quorva "),
        ([*AS_SCRIPT, "compress"], "usage: quorva compress "),
    ],
)
def test_usage_names_the_command_run(command: list[str], usage: str) -> None:
    run = subprocess.run([*command, "--no-such-flag"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 2
    assert run.stderr.startswith(usage), run.stderr


@pytest.mark.parametrize(("protocol", "replies"), [("HTTP/1.1", 2), ("HTTP/1.0", 1)])
def test_protocol_http10_closes_after_one_answer(
    tmp_path: pathlib.Path, protocol: str, replies: int
) -> None:
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    two = b"GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n" * 2
    with running_server(tmp_path, "-p", protocol, "-q") as srv:
        # The server closes after its answers; no half-close from the client.
        got = parse_replies(exchange(srv.port, two, half_close=protocol == "HTTP/1.1"))
        assert [r.status for r in got] == [200] * replies
        assert (got[-1].headers["Connection"] == "close") == (protocol == "HTTP/1.0")
        assert srv.stop() == 0


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize(
    ("sig", "said"),
    [(signal.SIGINT, "Keyboard interrupt received, exiting.\n"), (signal.SIGTERM, "")],
)
def test_what_a_stop_says(
    tmp_path: pathlib.Path, workers: str, sig: signal.Signals, said: str
) -> None:
    with running_server(tmp_path, "-q", "--workers", workers, "--graceful-timeout", "7") as srv:
        assert srv.stop(sig) == 0
        assert srv.proc.stdout is not None
        assert srv.proc.stdout.read() == said
        log = srv.log()
    stopping = re.findall(r"stopping \(pid (\d+)\): waiting up to 7 s for 0 connections\n", log)
    if sig == signal.SIGTERM:
        # One line per serving process: the server's own, or each worker's.
        assert len(stopping) == int(workers), log
        assert (workers == "1") == (stopping == [str(srv.proc.pid)])
    else:
        assert stopping == [], log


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


# What the command made before serving, as serve() would find it: in a
# child, with serve() replaced by a look at the cyclic collector.
HEAP_AT_SERVE = """
import gc, sys
import quorva.__main__ as cli

def serve(*args, **kwargs):
    print(gc.get_freeze_count(), len(gc.get_objects()))

cli.serve = serve
sys.exit(cli.main(sys.argv[1:]))
"""


def test_what_the_command_made_before_serving_is_left_out_of_collections(
    tmp_path: pathlib.Path,
) -> None:
    # The modules, options and App live as long as the process: a
    # collection while serving (on a request's path) would scan them all,
    # and in a forked worker it would write into their pages.
    run = subprocess.run(
        [sys.executable, "-c", HEAP_AT_SERVE, str(tmp_path), "--port", "0", "-q"],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    frozen, scanned = map(int, run.stdout.split())
    assert frozen > 10_000  # the interpreter, the command's modules and the App
    assert scanned < 1_000  # what the call made on its way to serve()
