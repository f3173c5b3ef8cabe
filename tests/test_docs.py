"""The other examples of the README and docs/ run as written.

- The ``pycon`` blocks of a page are one doctest, in their order (a later
  block uses what an earlier one made): every ``>>>`` line runs and what
  it prints must be what the page shows.
- Each ``python`` block that tests/test_readme.py does not run as an
  application runs whole in a child interpreter, in a folder that holds
  the folders the examples name.  ``serve()`` would block there, so it is
  replaced by one that only binds its arguments to the real signature (a
  keyword it does not take fails) and builds the `App` it would serve; a
  block with a top-level ``await`` runs on an event loop.
- Each command line of an ``sh`` block that runs quorva is parsed by the
  command line's own parser, and the options it gives make an `App`, so a
  misspelt flag or a rule the server refuses fails here.
- Each link between the pages leads to a file, and to a heading there.
"""

from __future__ import annotations

import os
import pathlib
import re
import shlex
import textwrap
from collections.abc import Callable

import pytest
from conftest import REPO
from doc_blocks import PAGES, blocks, read, section
from test_readme import SOURCES

from quorva import App, compress, options
from quorva import __main__ as cli

# The folders the examples serve, each with a file.
FOLDERS = ("site", "dist", "static", "vendor/dist", "/srv/www")


def _applications(page: str) -> list[str]:
    """The python blocks of `page` that test_readme runs."""
    text = read(page)
    return [b for p, h, _ in SOURCES if p == page for b in blocks(section(text, h), "python")]


def _examples(language: str) -> list[tuple[str, str]]:
    found = []
    for page in PAGES:
        apps = _applications(page) if language == "python" else []
        for i, block in enumerate(blocks(read(page), language)):
            if block not in apps:
                found.append((f"{page}:{i}", block))
    return found


# Per page, its sessions joined.
PYCON = [(page, "\n".join(sessions)) for page in PAGES if (sessions := blocks(read(page), "pycon"))]
SCRIPTS = _examples("python")


def _command_lines() -> list[tuple[str, list[str]]]:
    """quorva's command lines in the pages' sh blocks: continuations
    joined, comments dropped, a synopsis (`[DIR ...]`) left out."""
    found = []
    for page in PAGES:
        for block in blocks(read(page), "sh"):
            for line in block.replace("\\\n", " ").splitlines():
                words = shlex.split(line, comments=True)
                if words[:3] == ["python", "-m", "quorva"]:
                    words = words[3:]
                elif words[:1] == ["quorva"]:
                    words = words[1:]
                else:
                    continue
                if not any(w.startswith("[") for w in words):
                    found.append((f"{page}: {line.strip()}", words))
    return found


COMMANDS = _command_lines()


def test_pages_have_examples() -> None:
    # The collection itself is what could break: a page whose fences no
    # longer read as blocks would leave the tests below with nothing.
    assert len(PYCON) >= 1 and sum(b.count(">>> ") for _, b in PYCON) >= 20
    assert len(SCRIPTS) >= 8
    assert len(COMMANDS) >= 20


# Runs one page's sessions in a child, where a hang meets the child's
# timeout; prints the attempts and the report of each failure.
DOCTEST_RUNNER = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.argv[1], {}, "session", None, 0)
out = []
result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test, out=out.append)
print(result.attempted, result.failed)
print("".join(out))
"""


@pytest.mark.parametrize("session", [b for _, b in PYCON], ids=[i for i, _ in PYCON])
def test_session_prints_what_the_page_shows(child: Callable[..., str], session: str) -> None:
    source = f"import sys\nsys.argv[1:] = [{session!r}]\n"
    first, _, report = child(source + textwrap.dedent(DOCTEST_RUNNER)).partition("\n")
    attempted, failed = map(int, first.split())
    assert attempted == session.count(">>> ")
    assert failed == 0, report


# Runs a block as __main__ would, with serve() replaced; prints what it
# served, so the test sees that the block got as far as serve().
SCRIPT_RUNNER = """
import ast, asyncio, inspect, os, sys
import quorva, quorva.server

real = quorva.server.serve

def serve(*args, **kwargs):
    bound = inspect.signature(real).bind(*args, **kwargs)
    root = bound.arguments.get("root", ".")
    app = root if isinstance(root, quorva.App) else quorva.App(root, **bound.arguments.get("options", {}))
    print("served", app.__class__.__name__)

quorva.serve = quorva.server.serve = serve
os.chdir(sys.argv[1])
code = compile(sys.argv[2], "<block>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
namespace = {"__name__": "__main__"}
if code.co_flags & inspect.CO_COROUTINE:
    asyncio.run(eval(code, namespace))
else:
    exec(code, namespace)
print("done")
"""


def _folders(tmp_path: pathlib.Path) -> pathlib.Path:
    for folder in FOLDERS:
        where = tmp_path / folder.lstrip("/")
        where.mkdir(parents=True)
        (where / "index.html").write_bytes(b"<!doctype html><title>x</title>\n")
    return tmp_path


@pytest.mark.parametrize("block", [b for _, b in SCRIPTS], ids=[i for i, _ in SCRIPTS])
def test_script_runs_as_written(
    tmp_path: pathlib.Path, child: Callable[..., str], block: str
) -> None:
    source = f"import sys\nsys.argv[1:] = [{str(_folders(tmp_path))!r}, {block!r}]\n"
    out = child(source + textwrap.dedent(SCRIPT_RUNNER)).splitlines()
    assert out[-1] == "done", out
    assert out.count("served App") == block.count("serve("), out


@pytest.mark.parametrize("words", [w for _, w in COMMANDS], ids=[i for i, _ in COMMANDS])
def test_command_line_parses(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, words: list[str]
) -> None:
    monkeypatch.chdir(_folders(tmp_path))
    parser = compress._parser() if words[:1] == ["compress"] else cli._parser()
    # argparse takes a flag's prefix too: a page spells each in full.
    spelt = {w.partition("=")[0] for w in words if w.startswith("-") and w != "-"}
    assert spelt <= set(parser._option_string_actions), spelt
    if words[:1] == ["compress"]:
        args = parser.parse_args(words[1:])
        assert pathlib.Path(args.directory).is_dir()
        return
    args = cli.parse_args(words)
    # Absolute folders of the pages (/srv/www) stand for the ones made here.
    folders = [str(tmp_path / d.lstrip("/")) if d.startswith("/") else d for d in args.directories]
    App(folders, **options.from_args(args)).close()


def _anchor(heading: str) -> str:
    """A heading's anchor as the usual renderers make it: lower case,
    punctuation dropped, spaces made dashes."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def _anchors(page: str) -> set[str]:
    text = re.sub(r"^```.*?^```$", "", read(page), flags=re.S | re.M)
    return {_anchor(h) for h in re.findall(r"^#+ (.*)$", text, re.M)}


LINKS = [
    (page, target)
    for page in PAGES
    for target in dict.fromkeys(re.findall(r"\]\(([^)\s]+)\)", read(page)))
    if "://" not in target
]


@pytest.mark.parametrize(("page", "target"), LINKS, ids=[f"{p}->{t}" for p, t in LINKS])
def test_link_leads_somewhere(page: str, target: str) -> None:
    path, _, anchor = target.partition("#")
    linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    assert os.path.exists(os.path.join(REPO, linked)), linked
    if anchor:
        assert anchor in _anchors(linked), (linked, anchor)
