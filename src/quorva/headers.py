"""HTTP rules as pure functions: no I/O, no state beyond memos.

Each function parses or formats one header the way RFC 9110 says a
recipient (or origin server) must; the section is named beside it, so that
a rule can be checked against its text.  They are tested in tables in
tests/test_headers.py.

Content types live here too: the native "guess_type" table, the server's own
additions, and which types carry text or are worth compressing.
"""

from __future__ import annotations

import email.utils
import functools
import re
import time
from http import HTTPStatus
from typing import Final

from quorva._fastops import guess_type

__all__ = [
    "UNSATISFIABLE",
    "Clock",
    "compressible",
    "content_type",
    "etag_matches",
    "http_date",
    "if_range_holds",
    "parse_accept_encoding",
    "parse_http_date",
    "parse_range",
    "reason",
]


def reason(status: int) -> str:
    """The reason phrase of a status code (RFC 9110 §15)."""
    return HTTPStatus(status).phrase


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
    """The Content-Type value for a file name, with a charset for text.

    The native table is asked first with the name as it is, then in lower
    case; only then the server's own table, by the lower-case extension.
    """
    if not name.isascii():
        # The native table takes UTF-8 text only; a name that is not UTF-8
        # keeps its extension, which is all the table reads.
        name = name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    ctype = guess_type(name)
    if ctype == "application/octet-stream":
        lower = name.lower()
        ctype = guess_type(lower)
        if ctype == "application/octet-stream":
            ctype = _EXTRA_TYPES.get(lower.rpartition(".")[2], ctype)
    if ctype.startswith("text/") or ctype in _TEXT_TYPES:
        ctype += "; charset=utf-8"
    return ctype


def compressible(ctype: str) -> bool:
    """Whether a body of this Content-Type is worth compressing."""
    return ctype.startswith("text/") or ctype.partition(";")[0] in _COMPRESSIBLE


# ---------------------------------------------------------------- dates


def http_date(ts: float) -> str:
    """IMF-fixdate, the preferred form of an HTTP date (RFC 9110 §5.6.7)."""
    return email.utils.formatdate(ts, usegmt=True)


def parse_http_date(value: bytes) -> int | None:
    """Seconds since the epoch of an HTTP date, or None if it is not one.

    RFC 9110 §5.6.7: a date without a zone is not an HTTP date.
    """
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

    __slots__ = ("_second", "date", "log_time", "status_lines")

    def __init__(self) -> None:
        self._second = -1
        self.date = b""
        self.log_time = ""
        self.status_lines: dict[int, bytes] = {}
        self.tick()

    def tick(self) -> None:
        second = int(time.time())
        if second == self._second:
            return
        self._second = second
        date = http_date(second).encode()
        self.date = date
        self.log_time = time.strftime("[%d/%b/%Y:%H:%M:%S +0000]", time.gmtime(second))
        self.status_lines = {
            code: b"HTTP/1.1 %d %s\r\nDate: %s\r\n" % (code, reason(code).encode(), date)
            for code in _STATUS_CODES
        }


# Every status the server answers with.
_STATUS_CODES: Final = (
    200, 206, 301, 304, 400, 403, 404, 405, 406, 408, 414, 416, 431, 500, 501, 503, 505,
)  # fmt: skip


# ---------------------------------------------------------------- validators

_ETAG_ITEM: Final = re.compile(rb'(?:W/)?("[\x21\x23-\x7e\x80-\xff]*")')


def etag_matches(header: bytes, tag: str) -> bool:
    """If-None-Match against the current tag: weak comparison, and "*"
    matches any current representation (RFC 9110 §13.1.2, §8.8.3.2)."""
    if header.strip() == b"*":
        return True
    want = tag.encode()
    return any(m == want for m in _ETAG_ITEM.findall(header))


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

_RANGE: Final = re.compile(rb"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", re.IGNORECASE)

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
    416 (§14.1.1: no range overlaps the content); None to send it all.

    A value that does not parse, or that asks for several ranges, is
    ignored (§14.2 lets a server ignore Range): a client must accept a 200
    to any range request, and it is the answer no client can misread.
    """
    match = _RANGE.fullmatch(value)
    if match is None:
        return None
    a, b = match.group(1), match.group(2)
    if a:
        first = _position(a)
        last = _position(b) if b else size - 1
        if b and last < first:
            return None
        if first >= size:
            return UNSATISFIABLE
        return (first, min(last, size - 1))
    if not b:
        return None
    n = _position(b)  # a suffix: the last n bytes
    if n == 0 or size == 0:
        return UNSATISFIABLE
    return (max(0, size - n), size - 1)


# ---------------------------------------------------------------- content coding


@functools.lru_cache(maxsize=512)
def parse_accept_encoding(value: bytes) -> tuple[float, float]:
    """The q-values of gzip and of identity in an Accept-Encoding value
    (RFC 9110 §12.5.3).

    "x-gzip" is gzip (§8.4.1.3); "*" stands for every coding not listed;
    identity is acceptable unless excluded (by "identity;q=0", or "*;q=0"
    with identity unlisted), but never preferred for being unlisted.  A
    q-value that does not parse counts as 0.  Few distinct values reach a
    server (one per browser build), hence the memo.
    """
    gzip_q = star_q = identity_q = None
    for item in value.split(b","):
        token, _, params = item.partition(b";")
        token = token.strip().lower()
        if not token:
            continue
        q = 1.0
        for param in params.split(b";"):
            pname, _, pval = param.partition(b"=")
            if pname.strip().lower() == b"q":
                try:
                    q = min(max(float(pval.strip()), 0.0), 1.0)
                except ValueError:
                    q = 0.0
        if token == b"gzip" or token == b"x-gzip":
            gzip_q = q if gzip_q is None else max(gzip_q, q)
        elif token == b"identity":
            identity_q = q
        elif token == b"*":
            star_q = q
    if gzip_q is None:
        gzip_q = star_q if star_q is not None else 0.0
    if identity_q is None:
        identity_q = star_q if star_q is not None else 0.001
    return gzip_q, identity_q
