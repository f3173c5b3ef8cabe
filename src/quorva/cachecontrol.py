"""Cache-Control by path: rules, and names that carry their content's hash.

A rule is a glob and a Cache-Control value; the first rule whose glob
matches a file's path wins, and a file no rule matches gets the default
(``max-age=`` the `max_age` option).  A glob with a "/" is matched against
the whole path below the root (with its leading "/"), one without against
the file's name alone, so ``*.html`` means every HTML file and
``/assets/*`` everything under /assets (``*`` crosses "/" here).

Before the default, a name that carries a hash of its content, as bundlers
emit (``app.3f9a1c2b.js``, ``chunk-5KQ2WJ3L.css``), gets a year and
``immutable``: a new version has a new name, so the old one never changes
(RFC 8246).  A hash is a dot- or dash-separated part of at least eight
hex digits (in one case) or upper-case base32 characters, right before the
extension, with at least one digit and one letter in it: a word such as
``-CHANGELOG`` or ``.deadbeefcafe`` or a date such as ``-20240101`` is no
hash, and taking one for a hash would freeze a file that does change.
"""

from __future__ import annotations

import fnmatch
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Final, NamedTuple

__all__ = [
    "FINGERPRINT",
    "IMMUTABLE",
    "CachePolicy",
    "CacheRule",
    "Rules",
    "glob_matches",
    "parse_rule",
]

# The rules as App takes them: (glob, value) pairs, or a mapping of globs
# to values (in its order).
Rules = Iterable[tuple[str, str]] | Mapping[str, str]

FINGERPRINT: Final = re.compile(
    r"[.-](?=[0-9a-fA-Z]*[0-9])(?=[0-9a-fA-Z]*[a-zA-Z])(?:[0-9a-f]{8,}|[0-9A-F]{8,}|[A-Z2-7]{8,})\.[^./]+$"
)
IMMUTABLE: Final = "max-age=31536000, immutable"

_VALUE: Final = re.compile(r"[\x21-\x7e](?:[\x20-\x7e]*[\x21-\x7e])?")


class CacheRule(NamedTuple):
    glob: str
    value: str


def parse_rule(text: str) -> CacheRule:
    """A rule from ``GLOB=VALUE`` (the command line's form)."""
    glob, sep, value = text.partition("=")
    if not sep:
        raise ValueError(f"not GLOB=VALUE (no '='): {text!r}")
    return _checked(glob.strip(), value.strip())


def _checked(glob: str, value: str) -> CacheRule:
    if not glob:
        raise ValueError(f"a cache rule needs a glob: {glob}={value}")
    if not _VALUE.fullmatch(value):
        raise ValueError(f"not a Cache-Control value: {value!r}")
    return CacheRule(glob, value)


def glob_matches(glob: str, path: str, name: str) -> bool:
    """Whether a rule's glob matches a file: a glob with a "/" its path
    below the root ("/a/b.js"), one without its name ("b.js")."""
    return fnmatch.fnmatchcase(path if "/" in glob else name, glob)


class CachePolicy:
    """Chooses the Cache-Control value of each file.

    `paths` maps exact paths below the root ("/css/app.3f9a.css") to their
    value, asked after the rules and before the fingerprint pattern: what a
    build's manifest says of its names (quorva.django)."""

    __slots__ = ("default", "fingerprint", "paths", "rules")

    def __init__(
        self,
        rules: Rules = (),
        *,
        max_age: int = 0,
        fingerprint: re.Pattern[str] | str | None = FINGERPRINT,
        paths: Mapping[str, str] | None = None,
    ) -> None:
        pairs = rules.items() if isinstance(rules, Mapping) else rules
        self.rules: Sequence[CacheRule] = tuple(_checked(g, v) for g, v in pairs)
        if int(max_age) < 0:
            # RFC 9111 §1.2.2: delta-seconds are digits, never signed.
            raise ValueError(f"max_age must be 0 or more seconds, not {max_age}")
        self.default = f"max-age={int(max_age)}"
        self.fingerprint = re.compile(fingerprint) if isinstance(fingerprint, str) else fingerprint
        self.paths: Mapping[str, str] = {p: _checked(p, v).value for p, v in (paths or {}).items()}

    def value(self, path: str) -> str:
        """The Cache-Control value for the file at `path` ("/a/b.js")."""
        name = path.rpartition("/")[2]
        for glob, value in self.rules:
            if glob_matches(glob, path, name):
                return value
        exact = self.paths.get(path)
        if exact is not None:
            return exact
        if self.fingerprint is not None and self.fingerprint.search(name):
            return IMMUTABLE
        return self.default
