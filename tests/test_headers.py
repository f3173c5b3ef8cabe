"""The pure HTTP rules of quorva.headers, each a table of cases."""

from __future__ import annotations

import email.utils
import time

import pytest

from quorva.headers import (
    RANGES_MAX,
    UNSATISFIABLE,
    Clock,
    Types,
    accepts_html,
    choose_coding,
    compressible,
    content_type,
    etag_matches,
    if_match_holds,
    if_range_holds,
    parse_accept_encoding,
    parse_http_date,
    parse_range,
    parse_ranges,
    preconditions,
    reason,
    transfer_coding_status,
)

# parse_range(value, size): RFC 9110 §14.1.2; None means "send it all".
RANGES = [
    (b"bytes=0-0", 10, (0, 0)),
    (b"bytes=0-", 10, (0, 9)),
    (b"bytes=2-5", 10, (2, 5)),
    (b"bytes=5-100", 10, (5, 9)),  # last beyond the end is cut to it
    (b"bytes=9-9", 10, (9, 9)),
    (b"bytes=10-", 10, UNSATISFIABLE),  # first at the end
    (b"bytes=10-20", 10, UNSATISFIABLE),
    (b"bytes=-3", 10, (7, 9)),  # suffix
    (b"bytes=-30", 10, (0, 9)),  # suffix longer than the file
    (b"bytes=-0", 10, UNSATISFIABLE),
    (b"bytes=-5", 0, UNSATISFIABLE),  # nothing to send from an empty file
    (b"bytes=0-", 0, UNSATISFIABLE),
    (b"BYTES = 1 - 2 ", 10, (1, 2)),  # case and white space
    (b"bytes=5-2", 10, None),  # backwards: invalid, ignored
    (b"bytes=-", 10, None),
    (b"bytes=0-1,3-4", 10, None),  # several ranges: the whole file
    (b"items=0-1", 10, None),  # another unit
    (b"bytes=a-b", 10, None),
    (b"", 10, None),
    # positions of any length: int() alone refuses over 4,300 digits
    (b"bytes=0-" + b"9" * 5000, 10, (0, 9)),
    (b"bytes=" + b"9" * 5000 + b"-", 10, UNSATISFIABLE),
    (b"bytes=" + b"9" * 5000 + b"-" + b"9" * 5000, 10, UNSATISFIABLE),
    (b"bytes=-" + b"9" * 5000, 10, (0, 9)),
    (b"bytes=" + b"0" * 5000 + b"5-" + b"0" * 5000 + b"7", 10, (5, 7)),
    (b"bytes=" + b"9" * 20 + b"-5", 10, None),  # backwards
    (b"bytes=%d-" % (2**63), 2**63 - 1, UNSATISFIABLE),
]


@pytest.mark.parametrize(("value", "size", "want"), RANGES)
def test_parse_range(value: bytes, size: int, want: tuple[int, int] | None) -> None:
    assert parse_range(value, size) == want


# etag_matches(If-None-Match, current tag): weak comparison, RFC 9110 §13.1.2.
TAG = '"1700000000-42"'
# parse_ranges(value, size): several ranges (RFC 9110 §14.1.2, §15.3.7.2);
# () is 416, None the whole representation.
MANY = b",".join(b"%d-%d" % (i * 100, i * 100) for i in range(RANGES_MAX + 1))
RANGE_SETS = [
    (b"bytes=0-1", 1000, ((0, 1),)),
    (b"bytes=0-1,500-501", 1000, ((0, 1), (500, 501))),
    (b"bytes=500-501,0-1", 1000, ((0, 1), (500, 501))),  # ascending
    (b"bytes=0-1, 500-501 ,-2", 1000, ((0, 1), (500, 501), (998, 999))),
    (b"bytes=0-1,,500-501,", 1000, ((0, 1), (500, 501))),  # empty list elements
    (b"bytes=0-9,5-14", 1000, ((0, 14),)),  # overlapping: coalesced
    (b"bytes=0-9,89-99", 1000, ((0, 99),)),  # a gap cheaper than a part
    (b"bytes=0-9,90-99", 1000, ((0, 9), (90, 99))),
    (b"bytes=0-1,2000-", 1000, ((0, 1),)),  # the unsatisfiable one left out
    (b"bytes=2000-,3000-", 1000, ()),
    (b"bytes=0-1,x", 1000, None),  # one bad range spoils the set
    (b"bytes=0-1,5-2", 1000, None),
    (b"bytes=0-1,-", 1000, None),
    (b"bytes=,", 1000, None),
    (b"bytes=0-,0-", 1000, None),  # more bytes than the file: all of it
    (b"bytes=0-599,400-999", 1000, None),
    (b"bytes=" + MANY, 100_000, None),  # too many
    (
        b"bytes=" + MANY.partition(b",")[2],
        100_000,
        tuple((i * 100, i * 100) for i in range(1, RANGES_MAX + 1)),
    ),
]


@pytest.mark.parametrize(("value", "size", "want"), RANGE_SETS)
def test_parse_ranges(value: bytes, size: int, want: tuple[tuple[int, int], ...] | None) -> None:
    assert parse_ranges(value, size) == want


ETAGS = [
    (b'"1700000000-42"', True),
    (b'W/"1700000000-42"', True),  # weak matches under weak comparison
    (b'"x", "1700000000-42"', True),
    (b'"x",W/"1700000000-42" , "y"', True),
    (b"*", True),
    (b" * ", True),
    (b'"1700000000-43"', False),
    (b'"1700000000-42-gz"', False),
    (b"1700000000-42", False),  # unquoted is no tag
    (b'"17000000', False),
    (b"", False),
]


@pytest.mark.parametrize(("header", "want"), ETAGS)
def test_etag_matches(header: bytes, want: bool) -> None:
    assert etag_matches(header, TAG) is want


MTIME = 1_700_000_000
DATE = email.utils.formatdate(MTIME, usegmt=True).encode()


@pytest.mark.parametrize(
    ("value", "want"),
    [
        (TAG.encode(), True),
        (b" " + TAG.encode() + b" ", True),
        (b"W/" + TAG.encode(), False),  # If-Range needs a strong match
        (b'"other"', False),
        (DATE, True),
        (email.utils.formatdate(MTIME + 1, usegmt=True).encode(), False),
        (b"not a date", False),
    ],
)
def test_if_range_holds(value: bytes, want: bool) -> None:
    assert if_range_holds(value, TAG, MTIME) is want


@pytest.mark.parametrize(
    ("value", "want"),
    [
        (b"Tue, 14 Nov 2023 22:13:20 GMT", MTIME),
        (b"Tue, 14 Nov 2023 22:13:20 +0000", MTIME),
        (b"Tue, 14 Nov 2023 22:13:20", None),  # no zone: not an HTTP date
        (b"yesterday", None),
        (b"", None),
        (b"\xff\xfe", None),
        # the three forms of RFC 9110 §5.6.7, with its own example
        (b"Sun, 06 Nov 1994 08:49:37 GMT", 784111777),
        (b"Sunday, 06-Nov-94 08:49:37 GMT", 784111777),
        (b"Sun Nov  6 08:49:37 1994", 784111777),
        (b"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400),
        (b" Sun Nov  6 08:49:37 1994 ", 784111777),
        (b"Sun Nov 6 08:49:37 1994", None),  # asctime pads the day
        (b"Sun, 6 Nov 1994 08:49:37 GMT", 784111777),  # not a fixdate; the e-mail form
        (b"Thu, 30 Feb 2023 00:00:00 GMT", None),
        (b"Thu Feb 30 00:00:00 2023", None),
        (b"Sun, 06 Nov 1994 24:00:00 GMT", None),
        (b"Sun, 06 Nov 1994 08:60:00 GMT", None),
        (b"Sun, 31 Dec 1995 23:59:60 GMT", 820454400),  # a leap second
    ],
)
def test_parse_http_date(value: bytes, want: int | None) -> None:
    assert parse_http_date(value) == want


@pytest.mark.parametrize(
    ("yy", "year"),
    [(b"23", 2023), (b"73", 2073), (b"74", 1974), (b"99", 1999), (b"00", 2000)],
)
def test_rfc850_two_digit_years(yy: bytes, year: int) -> None:
    # RFC 9110 §5.6.7: more than 50 years ahead is the last century's.
    got = parse_http_date(b"Sunday, 01-Jan-" + yy + b" 00:00:00 GMT", now=MTIME)  # in 2023
    assert got is not None and time.gmtime(got).tm_year == year


# if_match_holds(If-Match, current tag): strong comparison, RFC 9110 §13.1.1.
@pytest.mark.parametrize(
    ("header", "want"),
    [
        (b'"1700000000-42"', True),
        (b'"x", "1700000000-42"', True),
        (b"*", True),
        (b'W/"1700000000-42"', False),  # weak never matches strongly
        (b'"1700000000-42-gz"', False),
        (b'"x"', False),
        (b"", False),
    ],
)
def test_if_match_holds(header: bytes, want: bool) -> None:
    assert if_match_holds(header, TAG) is want


def _date(ts: int) -> bytes:
    return email.utils.formatdate(ts, usegmt=True).encode()


# preconditions(headers, tag, mtime, now): RFC 9110 §13.2.2 steps 1-4.
NOW = MTIME + 1000
PRECONDITIONS = [
    ({}, 0),
    ({b"if-match": TAG.encode()}, 0),
    ({b"if-match": b"*"}, 0),
    ({b"if-match": b'"x"'}, 412),
    ({b"if-match": b"W/" + TAG.encode()}, 412),
    ({b"if-unmodified-since": DATE}, 0),  # not modified after it
    ({b"if-unmodified-since": _date(NOW)}, 0),
    ({b"if-unmodified-since": _date(MTIME - 1)}, 412),
    ({b"if-unmodified-since": b"Tue Nov 14 22:13:19 2023"}, 412),  # asctime
    ({b"if-unmodified-since": b"garbage"}, 0),  # not a date: ignored
    ({b"if-match": TAG.encode(), b"if-unmodified-since": _date(MTIME - 1)}, 0),  # step 2 skipped
    ({b"if-match": b'"x"', b"if-none-match": TAG.encode()}, 412),  # 412 comes first
    ({b"if-unmodified-since": _date(MTIME - 1), b"if-modified-since": DATE}, 412),
    ({b"if-match": TAG.encode(), b"if-none-match": TAG.encode()}, 304),
    ({b"if-none-match": TAG.encode()}, 304),
    ({b"if-none-match": b'"x"'}, 0),
    ({b"if-none-match": b'"x"', b"if-modified-since": DATE}, 0),  # step 4 skipped
    ({b"if-modified-since": DATE}, 304),
    ({b"if-modified-since": b"Tue Nov 14 22:13:20 2023"}, 304),
    ({b"if-modified-since": b"Tuesday, 14-Nov-23 22:13:20 GMT"}, 304),
    ({b"if-modified-since": _date(MTIME - 1)}, 0),
    ({b"if-modified-since": _date(NOW + 1)}, 0),  # in the future: not valid
    ({b"if-modified-since": b"garbage"}, 0),
]


@pytest.mark.parametrize(("headers", "want"), PRECONDITIONS)
def test_preconditions(headers: dict[bytes, bytes], want: int) -> None:
    assert preconditions(headers, TAG, MTIME, NOW) == want


# parse_accept_encoding -> (gzip q, identity q): RFC 9110 §12.5.3.
ACCEPT = [
    (b"", (0.0, 0.001)),
    (b"gzip", (1.0, 0.001)),
    (b"GZIP", (1.0, 0.001)),
    (b"x-gzip", (1.0, 0.001)),
    (b"gzip;q=0.5, identity", (0.5, 1.0)),
    (b"gzip; q=0", (0.0, 0.001)),
    (b"gzip;q=2", (1.0, 0.001)),  # clamped
    (b"gzip;q=-1", (0.0, 0.001)),
    (b"gzip;q=abc", (0.0, 0.001)),  # unparsable q counts as 0
    (b"gzip;q=0.2, gzip;q=0.8", (0.8, 0.001)),  # the best mention wins
    (b"gzip;q=0.8, x-gzip;q=0.2", (0.8, 0.001)),
    (b"*", (1.0, 1.0)),
    (b"*;q=0", (0.0, 0.0)),  # excludes identity too
    (b"*;q=0, identity", (0.0, 1.0)),
    (b"br, deflate", (0.0, 0.001)),
    (b"identity;q=0", (0.0, 0.0)),
    (b" , gzip ,, ", (1.0, 0.001)),
]


@pytest.mark.parametrize(("value", "want"), ACCEPT)
def test_parse_accept_encoding(value: bytes, want: tuple[float, ...]) -> None:
    assert parse_accept_encoding(value) == want


# parse_accept_encoding(value, ("zstd", "br", "gzip")) and choose_coding with
# every coding available: RFC 9110 §12.5.3, preference zstd, br, gzip.
CODINGS = ("zstd", "br", "gzip")
ENCODINGS = [
    (b"", (0.0, 0.0, 0.0, 0.001), 3),
    (b"gzip, deflate, br, zstd", (1.0, 1.0, 1.0, 0.001), 0),  # equals: zstd
    (b"gzip, br", (0.0, 1.0, 1.0, 0.001), 1),
    (b"zstd;q=0.5, br;q=0.9, gzip", (0.5, 0.9, 1.0, 0.001), 2),  # q decides
    (b"br;q=0.5, identity", (0.0, 0.5, 0.0, 1.0), 3),
    (b"*;q=0.5, gzip", (0.5, 0.5, 1.0, 0.5), 2),  # "*" for the unlisted
    (b"*", (1.0, 1.0, 1.0, 1.0), 0),  # identity loses a tie
    (b"ZSTD, x-gzip;q=0.1", (1.0, 0.0, 0.1, 0.001), 0),
    (b"identity;q=0, *;q=0", (0.0, 0.0, 0.0, 0.0), -1),  # 406
    (b"br;q=0, gzip;q=0, identity;q=0", (0.0, 0.0, 0.0, 0.0), -1),
]


@pytest.mark.parametrize(("value", "qs", "choice"), ENCODINGS)
def test_accept_encoding_among_codings(value: bytes, qs: tuple[float, ...], choice: int) -> None:
    assert parse_accept_encoding(value, CODINGS) == qs
    assert choose_coding(qs, (True, True, True)) == choice


CHOICES = [
    # (q-values zstd, br, gzip, identity), available codings -> choice
    ((1.0, 1.0, 1.0, 0.001), (False, True, True), 1),
    ((1.0, 1.0, 1.0, 0.001), (False, False, False), 3),
    ((1.0, 0.0, 0.5, 0.0), (False, False, True), 2),  # the lesser coding over none
    ((1.0, 0.0, 0.0, 0.0), (False, False, True), -1),
    ((0.0, 0.0, 0.5, 0.5), (True, True, True), 2),  # a coding wins a tie
]


@pytest.mark.parametrize(("qs", "available", "choice"), CHOICES)
def test_choose_coding(qs: tuple[float, ...], available: tuple[bool, ...], choice: int) -> None:
    assert choose_coding(qs, available) == choice


# accepts_html(Accept): RFC 9110 §12.5.1, the most specific range decides.
ACCEPT_HTML = [
    (None, True),  # no Accept: anything
    (b"text/html,application/xhtml+xml,*/*;q=0.8", True),  # a browser's navigation
    (b"*/*", True),
    (b"TEXT/*", True),
    (b"application/json", False),
    (b"image/avif,image/webp,*/*;q=0", False),
    (b"text/html;q=0, */*", False),  # the specific range wins
    (b"text/*;q=0, text/html;q=0.1", True),
    (b"", False),
]


@pytest.mark.parametrize(("value", "want"), ACCEPT_HTML)
def test_accepts_html(value: bytes | None, want: bool) -> None:
    assert accepts_html(value) is want


CONTENT_TYPES = [
    ("index.html", "text/html; charset=utf-8", True),
    ("app.js", "text/javascript; charset=utf-8", True),  # RFC 9239, not the native table's
    ("data.json", "application/json", True),
    ("logo.svg", "image/svg+xml", True),
    ("photo.png", "image/png", False),
    ("INDEX.HTML", "text/html; charset=utf-8", True),  # retried in lower case
    ("mod.mjs", "text/javascript; charset=utf-8", True),  # the server's table
    ("README.MD", "text/markdown; charset=utf-8", True),
    ("feed.rss", "application/rss+xml; charset=utf-8", True),
    ("font.woff2", "font/woff2", False),
    ("archive.tar", "application/x-tar", False),
    ("noextension", "application/octet-stream", False),
    ("dir.d/file", "application/octet-stream", False),
    # Beyond both tables: Python's mimetypes (its own table, not the system's).
    ("subs.vtt", "text/vtt; charset=utf-8", True),
    ("live.m3u8", "application/vnd.apple.mpegurl", False),
    ("scene.gltf", "model/gltf+json", True),
    ("scene.glb", "model/gltf-binary", False),
    ("photo.heic", "image/heic", False),
    ("book.epub", "application/epub+zip", False),
    ("photo.avif", "image/avif", False),
    ("site.webmanifest", "application/manifest+json", True),
    ("x.unknownext", "application/octet-stream", False),
]


@pytest.mark.parametrize(("name", "ctype", "packed"), CONTENT_TYPES)
def test_content_type(name: str, ctype: str, packed: bool) -> None:
    assert content_type(name) == ctype
    assert compressible(ctype) is packed


USER_TYPES = {".vtt": "text/plain", "JS": "application/x-mine", "bin": "text/csv; charset=latin-1"}


@pytest.mark.parametrize(
    ("name", "ctype"),
    [
        ("subs.vtt", "text/plain; charset=utf-8"),  # the user's map first, then the charset
        ("app.JS", "application/x-mine"),  # by the lower-case extension
        ("app.js", "application/x-mine"),
        ("data.bin", "text/csv; charset=latin-1"),  # parameters of its own: kept
        ("index.html", "text/html; charset=utf-8"),  # the tables still answer the rest
        ("noextension", "application/octet-stream"),
    ],
)
def test_types_with_a_user_map(name: str, ctype: str) -> None:
    assert Types(USER_TYPES)(name) == ctype


@pytest.mark.parametrize("pair", [("", "text/plain"), ("a/b", "text/plain"), ("x", "nonsense")])
def test_types_refuse_a_bad_map(pair: tuple[str, str]) -> None:
    with pytest.raises(ValueError, match="media type"):
        Types(dict([pair]))


def test_clock_status_lines_carry_the_date() -> None:
    clock = Clock()
    assert clock.status_lines[404] == b"HTTP/1.1 404 Not Found\r\nDate: %s\r\n" % clock.date
    assert parse_http_date(clock.date) is not None
    assert reason(416) == "Range Not Satisfiable"


# transfer_coding_status(value): 0 readable, 400 unframed (RFC 9112 §6.3,
# §7), 501 a coding the server does not implement (§6.1).
TRANSFER_CODINGS = [
    (b"chunked", 0),
    (b"Chunked", 0),  # coding names are case-insensitive
    (b" chunked ,", 0),  # an empty list element
    (b"gzip", 400),  # chunked not final: the end cannot be found
    (b"chunked, gzip", 400),
    (b"chunked, chunked", 400),  # chunked twice
    (b"", 400),
    (b",", 400),
    (b"gzip, chunked", 501),
    (b"x-custom;q=1, chunked", 501),
]


@pytest.mark.parametrize(("value", "want"), TRANSFER_CODINGS)
def test_transfer_coding_status(value: bytes, want: int) -> None:
    assert transfer_coding_status(value) == want
