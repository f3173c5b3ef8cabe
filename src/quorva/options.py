"""The options every front door shares, defined once.

`App` takes them as keywords, the command line as flags, and the ASGI and
WSGI adapters (asgi.py, wsgi.py) pass them through to the `App` they make.
`Options` names them and their types (so mypy holds each caller to them),
`DEFAULTS` gives their defaults (App's own signature reads them from
there), and `FLAGS` their command-line form; adding an option means one
line in each of the three, here (`add_headers`, a callable, has no flag).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Final, NamedTuple, TypedDict, cast

from quorva.cachecontrol import FINGERPRINT, IMMUTABLE, Rules, parse_rule
from quorva.fields import AddHeaders, Cors, parse_cors, parse_header_rule

__all__ = ["DEFAULTS", "FLAGS", "Options", "add_arguments", "from_args", "program", "whole"]


class Options(TypedDict, total=False):
    """The keywords shared by App, the adapters and the command line."""

    listing: bool  # answer a folder without index.html with a listing
    hidden: bool  # serve names that begin with a dot (.git, .env, ...)
    follow_symlinks: bool  # follow links wherever they lead, out of the folder too
    max_age: int  # Cache-Control max-age in seconds of files no rule names
    cache_control: Rules  # (glob, value) rules or {glob: value}, first match wins
    fingerprint: re.Pattern[str] | str | None  # names with a hash: a year, immutable
    gzip: bool  # compress text on the fly and use .gz, .br and .zst siblings
    spa: bool  # a missing route without an extension gets the root's index.html
    cache_mb: int  # MiB of bodies kept in memory (bodystore.py)
    meta_entries: int  # paths whose file is known at once, the working set (app.py)
    cors: Cors  # "*" or origins answered with Access-Control-Allow-Origin (fields.py)
    headers: Sequence[tuple[str, str, str]]  # (glob, name, value): fields by path
    add_headers: AddHeaders | None  # add_headers(path, headers), once per file version
    mime_types: Mapping[str, str] | Sequence[tuple[str, str]]  # extension -> type, first


class _Defaults(TypedDict):
    listing: bool
    hidden: bool
    follow_symlinks: bool
    max_age: int
    cache_control: Rules
    fingerprint: re.Pattern[str] | str | None
    gzip: bool
    spa: bool
    cache_mb: int
    meta_entries: int
    cors: Cors
    headers: Sequence[tuple[str, str, str]]
    add_headers: AddHeaders | None
    mime_types: Mapping[str, str] | Sequence[tuple[str, str]]


DEFAULTS: Final[_Defaults] = {
    "listing": False,
    "hidden": False,
    "follow_symlinks": False,
    "max_age": 0,
    "cache_control": (),
    "fingerprint": FINGERPRINT,
    "gzip": True,
    "spa": False,
    "cache_mb": 64,
    # A site of 100,000 files: some 3 KB of what is known of each.
    "meta_entries": 100_000,
    "cors": None,
    "headers": (),
    "add_headers": None,
    "mime_types": (),
}


class Flag(NamedTuple):
    """One option's command-line form.  A flag that turns a default True
    off (``--no-gzip``) is `negated`; one whose value is not a number has
    a `parse` (raising ValueError on a bad one), and is given again for
    each item if it `repeats`; `off` is a flag and its help that set the
    option to None."""

    option: str
    flags: tuple[str, ...]
    help: str
    metavar: str | None = None
    negated: bool = False
    parse: Callable[[str], object] | None = None
    repeats: bool = False
    off: tuple[str, str] | None = None


def program(argv0: str | None = None) -> str:
    """The name the command was run by, for its usage lines: the script's
    (`quorva`, from the package's entry point) or `python -m quorva`,
    whose sys.argv[0] is the path of __main__.py."""
    argv0 = sys.argv[0] if argv0 is None and sys.argv else argv0
    name = os.path.basename(argv0 or "")
    return "python -m quorva" if name in ("", "-c", "__main__.py") else name


def whole(text: str) -> int:
    """A count or a number of seconds: digits only, so no sign (a negative
    max-age would be sent as written, and means nothing to a cache)."""
    if not (text.isdecimal() and text.isascii()):
        raise ValueError(f"not a whole number from 0: {text!r}")
    return int(text)


def _pattern(text: str) -> re.Pattern[str]:
    try:
        return re.compile(text)
    except re.error as exc:
        raise ValueError(f"not a regular expression: {text!r} ({exc})") from None


def _mime_pair(text: str) -> tuple[str, str]:
    ext, sep, ctype = text.partition("=")
    if not sep or not ext.strip() or "/" not in ctype:
        raise ValueError(f"not EXT=TYPE: {text!r}")
    return ext.strip(), ctype.strip()


def _type(parse: Callable[[str], object]) -> Callable[[str], object]:
    """`parse` for argparse, which shows the message of an ArgumentTypeError
    (and of a ValueError only its own "invalid value")."""

    def convert(text: str) -> object:
        try:
            return parse(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    return convert


FLAGS: Final = (
    Flag("listing", ("--list",), "list folders that have no index.html (default: 404)"),
    Flag("hidden", ("--hidden",), "serve names that begin with a dot, such as .git or .env"),
    Flag(
        "follow_symlinks",
        ("--follow-symlinks",),
        "follow symbolic links wherever they lead, out of the folder too; the URL's "
        "names are held to every other rule, the target must be a regular file or a "
        "folder (default: only links that stay below the folder)",
    ),
    Flag(
        "max_age",
        ("--max-age",),
        "Cache-Control max-age in seconds of files no rule names "
        "(default: 0, clients revalidate every time)",
        metavar="S",
    ),
    Flag(
        "cache_control",
        ("--cache-control",),
        "Cache-Control of the files a glob matches, repeatable, first match wins; "
        "a glob with a / is matched against the path, one without against the name: "
        "--cache-control '*.html=no-cache' --cache-control '/assets/*=max-age=3600'",
        metavar="GLOB=VALUE",
        parse=parse_rule,
        repeats=True,
    ),
    Flag(
        "fingerprint",
        ("--fingerprint",),
        "names in which this pattern is found carry their content's hash and get "
        f"'{IMMUTABLE}' (default: a dot- or dash-separated hash of 8+ hex or base32 "
        "characters before the extension, as in app.3f9a1c2b.js)",
        metavar="REGEX",
        parse=_pattern,
        off=("--no-immutable", "no Cache-Control of their own for fingerprinted names"),
    ),
    Flag(
        "gzip",
        ("--no-gzip",),
        "never compress, and ignore .gz, .br and .zst siblings",
        negated=True,
    ),
    Flag(
        "spa",
        ("--spa",),
        "single-page app: a missing path without an extension, asked for by a "
        "browser, gets the root's index.html (missing assets still get 404)",
    ),
    Flag(
        "cache_mb",
        ("--cache-mb",),
        "MiB of file bodies and gzip variants kept in memory, least recently used out first; "
        "0 keeps none (default: 64)",
        metavar="MB",
    ),
    Flag(
        "meta_entries",
        ("--meta-entries",),
        "paths whose file the server knows at once, each looked at again with one stat "
        "after a second; beyond them a path is looked up anew (default: 100000)",
        metavar="N",
    ),
    Flag(
        "cors",
        ("--cors",),
        "answer with Access-Control-Allow-Origin: '*' for every origin, or an origin "
        "(scheme://host[:port]) that is named back to it, repeatable (default: none)",
        metavar="ORIGIN",
        parse=parse_cors,
        repeats=True,
    ),
    Flag(
        "headers",
        ("--header",),
        "a header field for the files a glob matches (globs as in --cache-control), "
        "repeatable: --header '*.pdf=X-Robots-Tag:noindex'",
        metavar="GLOB=NAME:VALUE",
        parse=parse_header_rule,
        repeats=True,
    ),
    Flag(
        "mime_types",
        ("--mime",),
        "the Content-Type of an extension, before the built-in tables, repeatable: "
        "--mime vtt=text/vtt",
        metavar="EXT=TYPE",
        parse=_mime_pair,
        repeats=True,
    ),
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds every option's flag to a parser."""
    for flag in FLAGS:
        default = cast(Mapping[str, object], DEFAULTS)[flag.option]
        dest = f"opt_{flag.option}"
        if flag.parse is not None:
            parser.add_argument(
                *flag.flags,
                dest=dest,
                type=_type(flag.parse),
                action="append" if flag.repeats else "store",
                default=None if flag.repeats else default,
                metavar=flag.metavar,
                help=flag.help,
            )
            if flag.off is not None:
                parser.add_argument(
                    flag.off[0], dest=dest, action="store_const", const=None, help=flag.off[1]
                )
        elif isinstance(default, bool):
            parser.add_argument(*flag.flags, dest=dest, action="store_true", help=flag.help)
        else:
            assert isinstance(default, int)
            parser.add_argument(
                *flag.flags,
                dest=dest,
                type=_type(whole),
                default=default,
                metavar=flag.metavar,
                help=flag.help,
            )


def from_args(args: argparse.Namespace) -> Options:
    """The options that a parser made by `add_arguments` read."""
    opts: dict[str, object] = {}
    for flag in FLAGS:
        value = getattr(args, f"opt_{flag.option}")
        if flag.repeats:
            value = tuple(value or ())
            if flag.option == "cors":
                # "--cors '*'" anywhere wins; each other --cors adds origins.
                origins = [o for v in value for o in ((v,) if v == "*" else v)]
                value = "*" if "*" in origins else (tuple(origins) or None)
        opts[flag.option] = (not value) if flag.negated else value
    for option, default in DEFAULTS.items():
        opts.setdefault(option, default)  # those without a flag (add_headers)
    return cast(Options, opts)
