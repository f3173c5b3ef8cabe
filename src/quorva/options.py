"""The options every front door shares, defined once.

`App` takes them as keywords, the command line as flags, and the ASGI and
WSGI adapters (asgi.py, wsgi.py) pass them through to the `App` they make.
`Options` names them and their types (so mypy holds each caller to them),
`DEFAULTS` gives their defaults (App's own signature reads them from
there), and `FLAGS` their command-line form; adding an option means one
line in each of the three, here.
"""

from __future__ import annotations

import argparse
from collections.abc import Mapping
from typing import Final, NamedTuple, TypedDict, cast

__all__ = ["DEFAULTS", "FLAGS", "Options", "add_arguments", "from_args"]


class Options(TypedDict, total=False):
    """The keywords shared by App, the adapters and the command line."""

    listing: bool  # answer a folder without index.html with a listing
    hidden: bool  # serve names that begin with a dot (.git, .env, ...)
    max_age: int  # Cache-Control max-age in seconds
    gzip: bool  # compress text on the fly and use .gz siblings
    cache_mb: int  # MiB of bodies kept in memory (bodies.py)


class _Defaults(TypedDict):
    listing: bool
    hidden: bool
    max_age: int
    gzip: bool
    cache_mb: int


DEFAULTS: Final[_Defaults] = {
    "listing": False,
    "hidden": False,
    "max_age": 0,
    "gzip": True,
    "cache_mb": 64,
}


class Flag(NamedTuple):
    """One option's command-line form.  A flag that turns a default True
    off (``--no-gzip``) is `negated`."""

    option: str
    flags: tuple[str, ...]
    help: str
    metavar: str | None = None
    negated: bool = False


FLAGS: Final = (
    Flag("listing", ("--list",), "list folders that have no index.html (default: 404)"),
    Flag("hidden", ("--hidden",), "serve names that begin with a dot, such as .git or .env"),
    Flag(
        "max_age",
        ("--max-age",),
        "Cache-Control max-age in seconds (default: 0, clients revalidate every time)",
        metavar="S",
    ),
    Flag("gzip", ("--no-gzip",), "never compress, and ignore .gz siblings", negated=True),
    Flag(
        "cache_mb",
        ("--cache-mb",),
        "MiB of file bodies and gzip variants kept in memory, least recently used out first; "
        "0 keeps none (default: 64)",
        metavar="MB",
    ),
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds every option's flag to a parser."""
    for flag in FLAGS:
        default = cast(Mapping[str, object], DEFAULTS)[flag.option]
        dest = f"opt_{flag.option}"
        if isinstance(default, bool):
            parser.add_argument(*flag.flags, dest=dest, action="store_true", help=flag.help)
        else:
            assert isinstance(default, int)
            parser.add_argument(
                *flag.flags,
                dest=dest,
                type=int,
                default=default,
                metavar=flag.metavar,
                help=flag.help,
            )


def from_args(args: argparse.Namespace) -> Options:
    """The options that a parser made by `add_arguments` read."""
    opts: dict[str, object] = {}
    for flag in FLAGS:
        value = getattr(args, f"opt_{flag.option}")
        opts[flag.option] = (not value) if flag.negated else value
    return cast(Options, opts)
