"""HTTP rules as pure functions: no I/O, no state beyond memos.

Each function parses or formats one header the way RFC 9110 says a
recipient (or origin server) must; the section is named beside it, so that
a rule can be checked against its text.  They are tested in tables in
tests/test_headers.py.

Content types live here too: the native "guess_type" table, the server's own
additions, and which types carry text or are worth compressing.
"""

from __future__ import annotations

import calendar
import email.utils
import functools
import re
import time
from collections.abc import Mapping
from typing import Final

from quorva._fastops import guess_type
from quorva.compat import python_types, status_phrase

__all__ = [
    "INVALID_WHEN_REPEATED",
    "KNOWN_METHODS",
    "LIST_FIELDS",
    "RANGES_MAX",
    "TYPES",
    "UNSATISFIABLE",
    "Clock",
    "Types",
    "accepts_html",
    "choose_coding",
    "compressible",
    "content_type",
    "etag_matches",
    "http_date",
    "if_match_holds",
    "if_range_holds",
    "parse_accept_encoding",
    "parse_http_date",
    "parse_range",
    "parse_ranges",
    "preconditions",
    "reason",
    "transfer_coding_status",
]


def reason(status: int) -> str:
    """The reason phrase of a status code (RFC 9110 §15)."""
    return status_phrase(status)


# ---------------------------------------------------------------- content types

# Extensions that the native table does not know.
_EXTRA_TYPES: Final = {
    "mjs": "text/javascript",
    "cjs": "text/javascript",
    "ico": "image/x-icon",
    "bmp": "image/bmp",
    "apng": "image/apng",
    "tif": "image/tiff",
    "tiff": "image/tiff",
    "md": "text/markdown",
    "markdown": "text/markdown",
    "yaml": "application/yaml",
    "yml": "application/yaml",
    "toml": "application/toml",
    "ics": "text/calendar",
    "xhtml": "application/xhtml+xml",
    "rss": "application/rss+xml",
    "atom": "application/atom+xml",
    "jsonld": "application/ld+json",
    "webmanifest": "application/manifest+json",
    "otf": "font/otf",
    "ttf": "font/ttf",
    "eot": "application/vnd.ms-fontobject",
    "mp3": "audio/mpeg",
    "wav": "audio/wav",
    "ogg": "audio/ogg",
    "oga": "audio/ogg",
    "ogv": "video/ogg",
    "opus": "audio/opus",
    "flac": "audio/flac",
    "m4a": "audio/mp4",
    "aac": "audio/aac",
    "mov": "video/quicktime",
    "tar": "application/x-tar",
    "bz2": "application/x-bzip2",
    "xz": "application/x-xz",
    "7z": "application/x-7z-compressed",
    "wgsl": "text/wgsl",
    # Not in Python's own table either (only in some systems' files).
    "gltf": "model/gltf+json",
    "glb": "model/gltf-binary",
    "epub": "application/epub+zip",
}

# Types that carry text and get "; charset=utf-8".
_TEXT_TYPES: Final = frozenset(
    {
        "application/javascript",
        "application/xml",
        "application/xhtml+xml",
        "application/rss+xml",
        "application/atom+xml",
    }
)

# Types worth compressing (besides text/*): structured text and formats
# without compression of their own.
_COMPRESSIBLE: Final = frozenset(
    {
        "application/javascript",
        "application/json",
        "application/xml",
        "application/wasm",
        "image/svg+xml",
        "image/x-icon",
        "image/bmp",
        "application/xhtml+xml",
        "application/rss+xml",
        "application/atom+xml",
        "application/ld+json",
        "application/manifest+json",
        "application/yaml",
        "application/toml",
        "font/otf",
        "font/ttf",
        "application/vnd.ms-fontobject",
    }
)


def content_type(name: str) -> str:
    """The Content-Type value for a file name, with a charset for text
    (`TYPES`, without a map of the user's own)."""
    return TYPES(name)


# Python's own table, without the system's files (/etc/mime.types and the
# like), so that a name gets the same type on every machine (and, through
# compat.py, on every Python version).
_PYTHON_TYPES: Final = python_types()

# A type as a map of the user's may give it: "type/subtype", parameters
# allowed ("text/plain; charset=iso-8859-1").
_MEDIA_TYPE: Final = re.compile(r"[\w!#$&^.+-]+/[\w!#$&^.+-]+(?:\s*;\s*[\x21-\x7e ]*)?")


class Types:
    """Content types by file name.  By the lower-case extension, a map of
    the user's own (`user`, extension to type) comes first; then the
    native "guess_type" table (with the name as it is, then in lower case),
    the server's own additions, Python's `mimetypes`, and last
    ``application/octet-stream``.  JavaScript goes out as
    ``text/javascript`` (RFC 9239), whatever the native table says.  Text
    gets ``; charset=utf-8`` unless its type already has parameters (a
    user's ``text/plain; charset=iso-8859-1`` is kept as it is)."""

    __slots__ = ("_memo", "user")

    def __init__(self, user: Mapping[str, str] | None = None) -> None:
        self.user: dict[str, str] = {}
        for ext, ctype in (user or {}).items():
            key = ext.strip().lstrip(".").lower()
            value = ctype.strip()
            if not key or "/" in key or not _MEDIA_TYPE.fullmatch(value):
                raise ValueError(f"not an extension and a media type: {ext!r}={ctype!r}")
            self.user[key] = value
        self._memo: dict[str, str] = {}

    def __call__(self, name: str) -> str:
        ext = name.rpartition(".")[2] if "." in name.rpartition("/")[2] else ""
        ctype = self._memo.get(ext)
        if ctype is None:
            ctype = self._guess(name, ext)
            if len(self._memo) < 1024:  # extensions, not names: few
                self._memo[ext] = ctype
        return ctype

    def _guess(self, name: str, ext: str) -> str:
        lower = ext.lower()
        ctype = self.user.get(lower)
        if ctype is not None:
            return ctype if ";" in ctype else _with_charset(ctype)
        if not ext:
            return "application/octet-stream"
        # The native table reads the extension only; it takes UTF-8 text,
        # so one that is not UTF-8 is passed with its bad bytes replaced.
        probe = "x." + ext
        if not probe.isascii():
            probe = probe.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        ctype = guess_type(probe)
        if ctype == "application/octet-stream":
            ctype = guess_type(probe.lower())
            if ctype == "application/octet-stream":
                ctype = _EXTRA_TYPES.get(lower) or _python_type(lower) or ctype
        if ctype == "application/javascript":
            ctype = "text/javascript"
        return _with_charset(ctype)


def _python_type(ext: str) -> str | None:
    found = _PYTHON_TYPES.types_map[True].get("." + ext) or _PYTHON_TYPES.types_map[False].get(
        "." + ext
    )
    return found


def _with_charset(ctype: str) -> str:
    if ctype.startswith("text/") or ctype in _TEXT_TYPES:
        return ctype + "; charset=utf-8"
    return ctype


TYPES: Final = Types()


def compressible(ctype: str) -> bool:
    """Whether a body of this Content-Type is worth compressing."""
    base = ctype.partition(";")[0].strip()
    return ctype.startswith("text/") or base in _COMPRESSIBLE or base.endswith(("+json", "+xml"))


# ---------------------------------------------------------------- dates


def http_date(ts: float) -> str:
    """IMF-fixdate, the preferred form of an HTTP date (RFC 9110 §5.6.7)."""
    return email.utils.formatdate(ts, usegmt=True)


_DAY: Final = rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)"
_DAY_LONG: Final = rb"(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)"
_MONTH: Final = rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
_MONTHS: Final = {m.encode(): i for i, m in enumerate(calendar.month_abbr) if m}
_TIME: Final = rb"(\d\d):(\d\d):(\d\d)"
# The three forms of RFC 9110 §5.6.7, each as groups (day, month, year,
# hour, minute, second): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
# rfc850-date "Sunday, 06-Nov-94 08:49:37 GMT", asctime-date
# "Sun Nov  6 08:49:37 1994".
_IMF_FIXDATE: Final = re.compile(_DAY + rb", (\d\d) " + _MONTH + rb" (\d{4}) " + _TIME + rb" GMT")
_RFC850: Final = re.compile(_DAY_LONG + rb", (\d\d)-" + _MONTH + rb"-(\d\d) " + _TIME + rb" GMT")
_ASCTIME: Final = re.compile(_DAY + rb" " + _MONTH + rb" ([ \d]\d) " + _TIME + rb" (\d{4})")


def parse_http_date(value: bytes, now: float | None = None) -> int | None:
    """Seconds since the epoch of an HTTP date, or None if it is not one.

    RFC 9110 §5.6.7: a recipient accepts all three forms, IMF-fixdate, the
    obsolete RFC 850 form and asctime (which is in UTC without saying so).
    An RFC 850 year of two digits that would lie more than 50 years after
    `now` (default: the clock) is the latest past year with those digits.
    Beyond those, a date of the e-mail form with an explicit zone (such as
    "+0000") is taken too; a date without a zone is not an HTTP date.
    """
    value = value.strip()
    if m := _IMF_FIXDATE.fullmatch(value):
        day, mon, year, hh, mm, ss = m.groups()
    elif m := _RFC850.fullmatch(value):
        day, mon, yy, hh, mm, ss = m.groups()
        this_year = time.gmtime(time.time() if now is None else now).tm_year
        century = this_year - this_year % 100
        y = century + int(yy)
        year = b"%d" % (y - 100 if y > this_year + 50 else y)
    elif m := _ASCTIME.fullmatch(value):
        mon, day, hh, mm, ss, year = m.groups()
    else:
        return _email_date(value)
    fields = (int(year), _MONTHS[mon], int(day), int(hh), int(mm), int(ss))
    if not (1 <= fields[2] <= calendar.monthrange(fields[0], fields[1])[1]):
        return None
    if fields[3] > 23 or fields[4] > 59 or fields[5] > 60:  # 60: a leap second
        return None
    return calendar.timegm(fields)


def _email_date(value: bytes) -> int | None:
    try:
        parsed = email.utils.parsedate_to_datetime(value.decode("latin-1"))
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    if parsed.tzinfo is None:
        return None
    return int(parsed.timestamp())


class Clock:
    """Per-second texts: the Date header, the access log's time stamp and
    every status line with its Date, made once a second.

    HTTP dates have a resolution of one second (RFC 9110 §5.6.7), so the
    server renders them at most once a second, whatever the request rate.
    """

    __slots__ = ("date", "log_time", "second", "status_lines")

    def __init__(self) -> None:
        self.second = -1
        self.date = b""
        self.log_time = ""
        self.status_lines: dict[int, bytes] = {}
        self.tick()

    def tick(self) -> None:
        second = int(time.time())
        if second == self.second:
            return
        self.second = second
        date = http_date(second).encode()
        self.date = date
        self.log_time = time.strftime("[%d/%b/%Y:%H:%M:%S +0000]", time.gmtime(second))
        self.status_lines = {
            code: b"HTTP/1.1 %d %s\r\nDate: %s\r\n" % (code, reason(code).encode(), date)
            for code in _STATUS_CODES
        }


# Every status the server answers with.
_STATUS_CODES: Final = (
    200, 206, 301, 304, 400, 403, 404, 405, 406, 408, 412, 413, 414, 416, 431, 500, 501, 503,
    505,
)  # fmt: skip


# ---------------------------------------------------------------- requests

# The methods of RFC 9110 §9 and PATCH (RFC 5789): a file server knows them
# and refuses all but GET and HEAD with 405 (§15.5.6); any other method is
# one it does not recognise, 501 (§15.6.2).
KNOWN_METHODS: Final = frozenset(
    {b"GET", b"HEAD", b"POST", b"PUT", b"DELETE", b"CONNECT", b"OPTIONS", b"TRACE", b"PATCH"}
)

# Request fields whose repeated lines join into one list (RFC 9110 §5.3).
LIST_FIELDS: Final = frozenset({b"if-none-match", b"if-match", b"accept", b"accept-encoding"})

# Conditionals that hold one value: repeated, the field is invalid and the
# request is answered as if it did not hold (§13.1.3 and §13.1.4: a list of
# dates is ignored; §13.1.5: an If-Range that cannot be evaluated sends the
# whole representation).  The repeat is kept as an empty value, which no
# rule reads as a date or a tag.
INVALID_WHEN_REPEATED: Final = frozenset(
    {b"if-modified-since", b"if-unmodified-since", b"if-range"}
)


def transfer_coding_status(value: bytes) -> int:
    """How a request's Transfer-Encoding is answered: 0 when the body is
    only chunked, which the server can read past; 400 when chunked is not
    the final coding, so the body's end cannot be found (RFC 9112 §6.3), or
    is applied twice (§7); 501 for any other coding (§6.1)."""
    codings = [c.partition(b";")[0].strip().lower() for c in value.split(b",")]
    codings = [c for c in codings if c]  # empty list elements (RFC 9110 §5.6.1)
    if not codings or codings[-1] != b"chunked" or codings.count(b"chunked") > 1:
        return 400
    return 501 if len(codings) > 1 else 0


# ---------------------------------------------------------------- validators

_ETAG_ITEM: Final = re.compile(rb'(?:W/)?("[\x21\x23-\x7e\x80-\xff]*")')
_ETAG_WEAK: Final = re.compile(rb'(W/)?("[\x21\x23-\x7e\x80-\xff]*")')


def etag_matches(header: bytes, tag: str) -> bool:
    """If-None-Match against the current tag: weak comparison, and "*"
    matches any current representation (RFC 9110 §13.1.2, §8.8.3.2)."""
    want = tag.encode()
    if header == want:
        return True  # the usual revalidation: the one tag given out, as is
    if header.strip() == b"*":
        return True
    return any(m == want for m in _ETAG_ITEM.findall(header))


def if_match_holds(header: bytes, tag: str) -> bool:
    """If-Match against the current tag: strong comparison, so a weak tag
    never matches, and "*" matches any current representation (RFC 9110
    §13.1.1)."""
    if header.strip() == b"*":
        return True
    want = tag.encode()
    return any(not weak and m == want for weak, m in _ETAG_WEAK.findall(header))


def preconditions(headers: Mapping[bytes, bytes], tag: str, mtime_s: int, now: float) -> int:
    """The outcome of a GET or HEAD's preconditions, in the order of RFC
    9110 §13.2.2 (If-Range, step 5, is the range's business): 412, 304, or
    0 to answer as usual.

    1. If-Match, when present, must hold (§13.1.1), else 412.
    2. Without If-Match, If-Unmodified-Since with a valid date fails (412)
       when the file was modified after that date (§13.1.4).
    3. If-None-Match that matches is 304 (§13.1.2).
    4. Without If-None-Match, If-Modified-Since with a valid date is 304
       when the file was not modified after it; a date later than `now`
       is not valid (§13.1.3).

    `tag` is the selected representation's entity tag and `mtime_s` its
    Last-Modified in whole seconds.
    """
    if_match = headers.get(b"if-match")
    if if_match is not None:
        if not if_match_holds(if_match, tag):
            return 412
    elif (ius := headers.get(b"if-unmodified-since")) is not None:
        date = parse_http_date(ius, now)
        if date is not None and mtime_s > date:
            return 412
    inm = headers.get(b"if-none-match")
    if inm is not None:
        if etag_matches(inm, tag):
            return 304
    elif (ims := headers.get(b"if-modified-since")) is not None:
        date = parse_http_date(ims, now)
        if date is not None and mtime_s <= date <= now:
            return 304
    return 0


def if_range_holds(value: bytes, tag: str, mtime_s: int) -> bool:
    """Whether an If-Range precondition holds (RFC 9110 §13.1.5): an
    entity tag must match strongly, a date must equal Last-Modified."""
    value = value.strip()
    if value[:1] == b'"':
        return value.decode("latin-1") == tag
    return parse_http_date(value) == mtime_s


# ---------------------------------------------------------------- ranges

# The answer for a range that no byte of the file satisfies: 416.
UNSATISFIABLE: Final = (-1, -1)

# A byte position of more digits than this is past the end of any file
# (2**63 has 19), and is taken as that bound instead of being converted:
# int() refuses over 4,300 digits, and a long one costs time to convert.
_DIGITS_MAX: Final = 19
_BEYOND: Final = 10**_DIGITS_MAX


def _position(digits: bytes) -> int:
    """A byte position (RFC 9110 §14.1.1, 1*DIGIT), capped at _BEYOND."""
    digits = digits.lstrip(b"0") or b"0"
    return _BEYOND if len(digits) > _DIGITS_MAX else int(digits)


def parse_range(value: bytes, size: int) -> tuple[int, int] | None:
    """The one byte range (first, last) a Range value asks for from a
    representation of `size` bytes (RFC 9110 §14.1.2); UNSATISFIABLE for
    416 (§14.1.1: no range overlaps the content); None to send it all,
    which includes a value that asks for several ranges (see parse_ranges).
    """
    items = _range_specs(value, size, 1)
    if items is None or items[0] != 1:
        return None
    return items[1][0] if items[1] else UNSATISFIABLE


_RANGES_UNIT: Final = re.compile(rb"\s*bytes\s*=", re.IGNORECASE)
_RANGE_SPEC: Final = re.compile(rb"\s*(\d*)\s*-\s*(\d*)\s*")

# More ranges than this in one request get the whole representation:
# a reader that seeks (a PDF viewer, a video player) asks for a handful,
# and each part costs a part header and a slice.
RANGES_MAX: Final = 16

# Ranges closer than this are sent as one part (RFC 9110 §15.3.7.2 allows
# it for a gap "smaller than the overhead of sending multiple parts"): a
# part header (boundary, Content-Type, Content-Range) takes about 80 bytes.
RANGE_GAP: Final = 80


def parse_ranges(value: bytes, size: int) -> tuple[tuple[int, int], ...] | None:
    """The byte ranges (first, last) a Range value asks for from a
    representation of `size` bytes (RFC 9110 §14.1.2), ascending, with
    those that overlap or lie within RANGE_GAP of each other coalesced
    (§15.3.7.2); () when none is satisfiable (416, §14.1.1); None to send
    it all.

    The whole representation (§14.2 lets a server ignore Range; a client
    must accept a 200 to any range request) goes to a value that does not
    parse (one bad range spoils the set), to more than RANGES_MAX
    ranges, and to ranges that together ask for more bytes than the
    representation has: overlapping ranges are the classic way to make a
    server send one file many times over, and no honest reader needs them.
    Ranges that are not satisfiable are left out (§14.1.1: the set is
    satisfiable if any one of them is).
    """
    items = _range_specs(value, size, RANGES_MAX)
    if items is None or items[0] > RANGES_MAX:
        return None
    ranges = sorted(items[1])
    if sum(last - first + 1 for first, last in ranges) > size:
        return None
    merged: list[tuple[int, int]] = []
    for first, last in ranges:
        if merged and first <= merged[-1][1] + RANGE_GAP:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return tuple(merged)


def _range_specs(value: bytes, size: int, most: int) -> tuple[int, list[tuple[int, int]]] | None:
    """The number of ranges in a Range value and the satisfiable
    ones as (first, last), in the order given; None if it does not parse.
    Beyond `most` ranges none is parsed (the caller sends it all): a
    header of 16 KiB holds thousands, some 3 ms of parsing."""
    unit = _RANGES_UNIT.match(value)
    if unit is None:
        return None
    items = [
        s for s in value[unit.end() :].split(b",") if s.strip()
    ]  # a list of one or more ranges (RFC 9110 §14.1.1)
    if not items:
        return None
    if len(items) > most:
        return len(items), []
    ranges = []
    for item in items:
        match = _RANGE_SPEC.fullmatch(item)
        if match is None:
            return None
        a, b = match.group(1), match.group(2)
        if a:
            first = _position(a)
            last = _position(b) if b else size - 1
            if b and last < first:
                return None  # backwards: invalid
            if first >= size:
                continue
            last = min(last, size - 1)
        elif b:
            n = _position(b)  # a suffix: the last n bytes
            if n == 0 or size == 0:
                continue
            first, last = max(0, size - n), size - 1
        else:
            return None  # "-" alone
        ranges.append((first, last))
    return len(items), ranges


# ---------------------------------------------------------------- content coding


# Other names of a content coding (RFC 9110 §8.4.1.3: "x-gzip" is gzip).
_CODING_ALIASES: Final = {b"x-gzip": b"gzip"}


def _qvalue(params: bytes) -> float:
    """The weight among a list element's parameters (RFC 9110 §12.4.2),
    1 when absent; a q-value that does not parse counts as 0."""
    for param in params.split(b";"):
        pname, _, pval = param.partition(b"=")
        if pname.strip().lower() == b"q":
            try:
                return min(max(float(pval.strip()), 0.0), 1.0)
            except ValueError:
                return 0.0
    return 1.0


@functools.lru_cache(maxsize=512)
def parse_accept_encoding(value: bytes, codings: tuple[str, ...] = ("gzip",)) -> tuple[float, ...]:
    """The q-value of each of `codings` in an Accept-Encoding value, then
    that of identity (RFC 9110 §12.5.3).

    "x-gzip" is gzip (§8.4.1.3); "*" stands for every coding not listed;
    identity is acceptable unless excluded (by "identity;q=0", or "*;q=0"
    with identity unlisted), but never preferred for being unlisted.  A
    q-value that does not parse counts as 0; a coding named twice gets its
    best weight.  Few distinct values reach a server (one per browser
    build), hence the memo.
    """
    named: dict[bytes, float] = {}
    for item in value.split(b","):
        token, _, params = item.partition(b";")
        token = token.strip().lower()
        if token:
            token = _CODING_ALIASES.get(token, token)
            q = _qvalue(params)
            named[token] = max(named.get(token, q), q)
    star = named.get(b"*")
    qs = [named.get(c.encode(), 0.0 if star is None else star) for c in codings]
    qs.append(named.get(b"identity", 0.001 if star is None else star))
    return tuple(qs)


def choose_coding(qs: tuple[float, ...], available: tuple[bool, ...]) -> int:
    """Which representation to send: the index into `qs` (as from
    parse_accept_encoding, identity last) of the available one with the
    highest q-value, the earliest among equals (so list `codings` in the
    server's order of preference); identity, always available, only when
    no coding weighs more; -1 when nothing acceptable is left (406).
    """
    best, best_q = -1, 0.0
    for i, q in enumerate(qs[:-1]):
        if q > best_q and available[i]:
            best, best_q = i, q
    if qs[-1] > best_q:
        return len(qs) - 1
    return best


# ---------------------------------------------------------------- media types


@functools.lru_cache(maxsize=256)
def accepts_html(value: bytes | None) -> bool:
    """Whether an Accept value lets text/html through (RFC 9110 §12.5.1):
    the most specific media range that matches it (text/html, text/*,
    */*) decides by its q-value; no Accept field accepts everything."""
    if value is None:
        return True
    weights: dict[bytes, float] = {}
    for item in value.split(b","):
        mrange, _, params = item.partition(b";")
        mrange = mrange.strip().lower()
        if mrange in (b"text/html", b"text/*", b"*/*"):
            q = _qvalue(params)
            weights[mrange] = max(weights.get(mrange, q), q)
    for mrange in (b"text/html", b"text/*", b"*/*"):
        if mrange in weights:
            return weights[mrange] > 0.0
    return False
