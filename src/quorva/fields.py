"""Header fields a deploy adds to files: CORS, and fields by path.

`Extra` holds what the `cors`, `headers` and `add_headers` options ask for
and gives each file version its fields once (`Extra.common`), which
files.py puts among the fields every representation of the file shares.

- `cors` ``"*"``: every file carries ``Access-Control-Allow-Origin: *``.
  A list of origins: every file carries ``Vary: Origin``, and a request
  whose Origin is one of them gets it back in ``Access-Control-Allow-
  Origin`` (`Extra.allow`); such an answer depends on the request's
  Origin, so app.py never keeps it for another request.
- `headers`: ``(glob, name, value)`` rules, matched as the Cache-Control
  rules are (cachecontrol.py): a glob with a "/" against the path below the
  root, one without against the file's name; for each field name the
  first rule that matches gives its value.
- `add_headers(path, headers)`: called with the file's path below the root
  and a dict of the fields the rules gave, which it may change; once per
  file version (path, real file and entity tag), not per request.

Fields the server owns (`OWNED`: the framing and the representation's own)
cannot be set either way: a rule naming one is refused when it is made, a
callback that sets one raises ValueError when the file is described.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, MutableMapping, Sequence
from typing import Final, NamedTuple

from quorva.cachecontrol import glob_matches
from quorva.response import Field

__all__ = [
    "OWNED",
    "AddHeaders",
    "Cors",
    "Extra",
    "HeaderRule",
    "parse_cors",
    "parse_header_rule",
]

# What the server decides itself for every answer; a rule or a callback
# that sets one of these would break the answer it is part of.
OWNED: Final = frozenset(
    {"content-length", "content-range", "etag", "content-encoding", "transfer-encoding"}
)

AddHeaders = Callable[[str, MutableMapping[str, str]], object]
Cors = str | Sequence[str] | None

_TOKEN: Final = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
_VALUE: Final = re.compile(r"[\x21-\x7e\x80-\xff](?:[\x20-\x7e\x80-\xff\t]*[\x21-\x7e\x80-\xff])?")
_ORIGIN: Final = re.compile(r"https?://[^/\s?#]+", re.IGNORECASE)
# Entries kept of `add_headers`' answers; beyond it the table starts over.
_MEMO_MAX: Final = 4096


class HeaderRule(NamedTuple):
    glob: str
    name: str
    value: str


def _field(name: str, value: str, where: str) -> tuple[str, str]:
    name = name.strip()
    value = value.strip()
    if not _TOKEN.fullmatch(name):
        raise ValueError(f"{where}: not a header name: {name!r}")
    if name.lower() in OWNED:
        raise ValueError(f"{where}: {name} is the server's own and cannot be set")
    if not _VALUE.fullmatch(value):
        raise ValueError(f"{where}: not a header value for {name}: {value!r}")
    return name, value


def checked_rule(glob: str, name: str, value: str) -> HeaderRule:
    if not glob.strip():
        raise ValueError(f"a header rule needs a glob: {glob}={name}:{value}")
    return HeaderRule(glob.strip(), *_field(name, value, f"header rule {glob}"))


def parse_header_rule(text: str) -> HeaderRule:
    """A rule from ``GLOB=NAME:VALUE`` (the command line's form)."""
    glob, sep, rest = text.partition("=")
    name, colon, value = rest.partition(":")
    if not sep or not colon:
        raise ValueError(f"not GLOB=NAME:VALUE: {text!r}")
    return checked_rule(glob, name, value)


def parse_cors(text: str) -> str | tuple[str, ...]:
    """``*`` or origins separated by commas (the command line's form)."""
    text = text.strip()
    if text == "*":
        return "*"
    return tuple(_origin(o) for o in text.split(",") if o.strip())


def _origin(text: str) -> str:
    origin = text.strip().rstrip("/")
    if not _ORIGIN.fullmatch(origin):
        raise ValueError(f"not an origin (scheme://host[:port]): {text!r}")
    return origin.lower()


class Extra:
    """The fields of the `cors`, `headers` and `add_headers` options."""

    __slots__ = ("_memo", "add_headers", "fixed", "origins", "rules")

    def __init__(
        self,
        cors: Cors = None,
        rules: Iterable[tuple[str, str, str]] = (),
        add_headers: AddHeaders | None = None,
    ) -> None:
        self.rules = tuple(checked_rule(*rule) for rule in rules)
        self.add_headers = add_headers
        self.fixed: tuple[Field, ...] = ()
        # The origins answered by name, as bytes; None: no list.
        self.origins: frozenset[bytes] | None = None
        if cors == "*":
            self.fixed = ((b"Access-Control-Allow-Origin", b"*"),)
        elif isinstance(cors, str):
            raise ValueError(f"cors: '*' or a list of origins, not {cors!r}")
        elif cors is not None:
            self.origins = frozenset(_origin(o).encode("ascii") for o in cors)
        self._memo: dict[tuple[str, str, str], tuple[Field, ...]] = {}

    @property
    def active(self) -> bool:
        """Whether any file gets a field from here."""
        return bool(self.fixed or self.origins is not None or self.rules or self.add_headers)

    def allow(self, origin: bytes | None) -> bytes | None:
        """The Access-Control-Allow-Origin value for a request's Origin
        where the option is a list: the origin itself if listed, else None."""
        if origin is None or self.origins is None:
            return None
        origin = origin.strip()
        if origin in self.origins or origin.lower() in self.origins:
            return origin
        return None

    def common(self, url: str, real: str, tag: str, common: tuple[Field, ...]) -> tuple[Field, ...]:
        """The fields a file version's representations share, with this
        option's own: Origin joins its Vary where the answer names origins."""
        if not self.active:
            return common
        if self.origins is not None:
            for i, (name, value) in enumerate(common):
                if name == b"Vary":
                    common = (*common[:i], (b"Vary", value + b", Origin"), *common[i + 1 :])
                    break
            else:
                common = (*common, (b"Vary", b"Origin"))
        return (*common, *self.fixed, *self._by_path(url, real, tag))

    def _by_path(self, url: str, real: str, tag: str) -> tuple[Field, ...]:
        if not self.rules and self.add_headers is None:
            return ()
        key = (url, real, tag)
        fields = self._memo.get(key)
        if fields is not None:
            return fields
        name = url.rpartition("/")[2]
        headers: dict[str, str] = {}
        for rule in self.rules:
            if glob_matches(rule.glob, url, name):
                headers.setdefault(rule.name, rule.value)
        if self.add_headers is not None:
            self.add_headers(url, headers)
            headers = dict(_field(n, v, f"add_headers({url!r})") for n, v in list(headers.items()))
        fields = tuple((n.encode("latin-1"), v.encode("latin-1")) for n, v in headers.items())
        if len(self._memo) >= _MEMO_MAX:
            self._memo.clear()
        self._memo[key] = fields
        return fields
