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
from collections.abc import Iterable, Sequence
from typing import Final, NamedTuple

__all__ = ["FINGERPRINT", "IMMUTABLE", "CachePolicy", "CacheRule", "parse_rule"]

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
    return _checked(glob.strip(), value.strip() if sep else "")


def _checked(glob: str, value: str) -> CacheRule:
    if not glob:
        raise ValueError(f"a cache rule needs a glob: {glob}={value}")
    if not _VALUE.fullmatch(value):
        raise ValueError(f"not a Cache-Control value: {value!r}")
    return CacheRule(glob, value)


class CachePolicy:
    """Chooses the Cache-Control value of each file."""

    __slots__ = ("default", "fingerprint", "rules")

    def __init__(
        self,
        rules: Iterable[tuple[str, str]] = (),
        *,
        max_age: int = 0,
        fingerprint: re.Pattern[str] | str | None = FINGERPRINT,
    ) -> None:
        self.rules: Sequence[CacheRule] = tuple(_checked(g, v) for g, v in rules)
        self.default = f"max-age={int(max_age)}"
        self.fingerprint = re.compile(fingerprint) if isinstance(fingerprint, str) else fingerprint

    def value(self, path: str) -> str:
        """The Cache-Control value for the file at `path` ("/a/b.js")."""
        name = path.rpartition("/")[2]
        for glob, value in self.rules:
            if fnmatch.fnmatchcase(path if "/" in glob else name, glob):
                return value
        if self.fingerprint is not None and self.fingerprint.search(name):
            return IMMUTABLE
        return self.default
