"""The code blocks of the README and the pages of docs/, as the tests that
run them read them: a block is a fenced block with its language named
(```python, ```pycon, ```sh), and a section runs from its heading to the
next heading of the same or a higher level."""

from __future__ import annotations

import os
import re

from conftest import REPO

__all__ = ["PAGES", "blocks", "read", "section"]

# Every page whose examples the suite runs, as paths below the checkout.
_DOCS = sorted(name for name in os.listdir(os.path.join(REPO, "docs")) if name.endswith(".md"))
PAGES = ["README.md", *("docs/" + name for name in _DOCS)]

_FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)


def read(page: str) -> str:
    with open(os.path.join(REPO, page), encoding="utf-8") as f:
        return f.read()


def section(text: str, heading: str) -> str:
    """The section under `heading` (a whole line, with its #s); a line in a
    fenced block is never a heading."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text.splitlines(keepends=True)
    start = lines.index(heading + "\n")
    fenced = False
    for end in range(start + 1, len(lines)):
        line = lines[end]
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,%d} " % level, line):
            break
    else:
        end = len(lines)
    return "".join(lines[start:end])


def blocks(text: str, language: str) -> list[str]:
    """The bodies of the blocks fenced as `language`, in their order."""
    return [body for lang, body in _FENCE.findall(text) if lang == language]
