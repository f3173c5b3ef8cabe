"""The read side of a connection: requests parsed from its bytes.

`RequestReader` feeds a connection's reads to httptools and turns what the
parser reports into `Request`s, which it hands to its connection in the
order they arrive (`Connection.submit`).  It owns everything about reading:
the parser, the header section being read and its limits, and the body of
a request being read past.  It writes nothing and decides no answer: a
request that cannot be read is handed on as an error status
(`Connection.fail`), one after which nothing more is read ends the reading
(`Connection.stop_reading`), and the connection's phase follows what the
reader is in the middle of (`Connection.reading_changed`).

No answer of this server depends on a request's body, so a body is never
kept: one of up to `max_body` bytes is read past and its request is handed
on once the body has ended; a larger one is refused (413) at once.
"""

from __future__ import annotations

import re
import time
from typing import TYPE_CHECKING, Final, NamedTuple

import httptools

from quorva.app import REQUEST_HEADERS
from quorva.headers import INVALID_WHEN_REPEATED, LIST_FIELDS, transfer_coding_status
from quorva.proxy import FORWARDED

if TYPE_CHECKING:
    from quorva.protocol import Connection

__all__ = ["WANTED", "Request", "RequestReader"]

# Request headers the server reads (App's, and the framing's own); the rest
# are counted and dropped.
WANTED: Final = REQUEST_HEADERS | {b"host", b"content-length", b"transfer-encoding", b"expect"}
# Headers whose repeated lines join into one list (RFC 9110 §5.3); those
# read only for the access log join too, rather than refuse the request.
_LISTS: Final = LIST_FIELDS | {b"referer", b"user-agent"} | FORWARDED

# A request line that begins with a method token (RFC 9110 §9.1): one the
# parser does not know is answered 501, anything else that fails there 400.
_METHOD_TOKEN: Final = re.compile(rb"(?:\r?\n)*[-!#$%&'*+.^_`|~0-9A-Za-z]+ ")


class Request(NamedTuple):
    """A parsed request, or (`error` set) one that could not be parsed and
    is answered with that status before the connection closes."""

    method: bytes | None
    target: bytes
    headers: dict[bytes, bytes]
    version: str
    keep_alive: bool
    error: int = 0
    began: float = 0.0  # time.monotonic() at its first byte


class _Stop(Exception):
    """Raised from a parser callback to end parsing of the current data."""


class RequestReader:
    """Parses one connection's reads; `wanted` are the header names kept."""

    __slots__ = (
        "bad", "began", "body_bytes", "body_deadline", "body_left", "chunk_empty", "conn",
        "head_bytes", "head_deadline", "headers", "heads_done", "held", "in_head", "limits",
        "nheaders", "parser", "url", "wanted",
    )  # fmt: skip

    def __init__(self, conn: Connection, wanted: frozenset[bytes]) -> None:
        self.conn = conn
        self.limits = conn.server.limits
        self.wanted = wanted
        self.parser = self._new_parser()
        self.in_head = False  # a header section is arriving
        self.bad = 0  # the status a callback refused the request with
        self.heads_done = 0  # header sections that ended in this read
        self.url = b""
        self.headers: dict[bytes, bytes] = {}
        self.nheaders = 0
        self.head_bytes = 0
        self.began = 0.0
        self.head_deadline = self.body_deadline = 0.0
        # The request whose body is being read past, handed on once it ends.
        self.held: Request | None = None
        self.body_bytes = 0
        self.body_left = 0  # of a declared length; -1 for a chunked body
        self.chunk_empty = False

    def _new_parser(self) -> httptools.HttpRequestParser:
        parser = httptools.HttpRequestParser(self)
        # Any HTTP/x.y parses; on_headers_complete decides (RFC 9110 §2.5).
        parser.set_dangerous_leniencies(lenient_version=True)
        return parser

    @property
    def one_whole_request(self) -> bool:
        """Whether the last read held exactly one request, all of it."""
        return self.heads_done == 1 and not self.in_head and self.held is None

    def feed(self, data: bytes) -> bool:
        """Parses a read; False where it ended in an error or a stop."""
        conn = self.conn
        continued = self.in_head
        self.heads_done = 0
        while True:
            try:
                self.parser.feed_data(data)
            except httptools.HttpParserCallbackError as exc:
                if not isinstance(exc.__context__, _Stop):
                    conn.fail(400)
                elif self.bad:
                    conn.fail(self.bad)
                else:
                    conn.stop_reading()  # the last request said close
                return False
            except httptools.HttpParserUpgrade as exc:
                # The request asked to switch protocols and was answered over
                # HTTP/1.1, which ignoring Upgrade allows (RFC 9110 §7.8);
                # the parser stops there, so a fresh one reads what follows.
                self.parser = self._new_parser()
                data = data[exc.args[0] :]
                if data and not conn.closing:
                    continue
                return False
            except httptools.HttpParserInvalidMethodError:
                conn.fail(self._method_status(data))
                return False
            except httptools.HttpParserError:
                conn.fail(400)
                return False
            break
        if self.in_head:
            # A header section that spans reads is charged by the read: the
            # parser keeps an unfinished field to itself until it ends.
            if continued and not self.heads_done:
                self.head_bytes += len(data)
            if self._head_too_large():
                conn.fail(431)
                return False
        return True

    def drop(self) -> None:
        """Forgets the request being read past (the connection is ending)."""
        self.held = None

    def _method_status(self, data: bytes) -> int:
        """501 for a request line with a method the parser does not know,
        400 for one that has no method at all.  The request begins after the
        header sections that ended in this read (a body among them, or a
        method split across reads, is judged by what is there: 400)."""
        start = 0
        for _ in range(self.heads_done):
            end = data.find(b"\r\n\r\n", start)
            if end < 0:
                return 400
            start = end + 4
        return 501 if _METHOD_TOKEN.match(data, start) else 400

    def _head_too_large(self) -> bool:
        limits = self.limits
        return self.head_bytes > limits.max_header_bytes or self.nheaders > limits.max_headers

    def _hand_on(self, req: Request) -> None:
        """Hands a request to the connection; nothing after it is read
        where it will not be kept alive."""
        conn = self.conn
        conn.submit(req)
        if not req.keep_alive or conn.closing:
            raise _Stop

    # -- parser callbacks ------------------------------------------------

    def on_message_begin(self) -> None:
        self.in_head = True
        self.url = b""
        self.headers = {}
        self.nheaders = 0
        self.head_bytes = 0
        self.began = time.monotonic()
        self.head_deadline = self.began + self.limits.header_timeout
        self.conn.reading_changed()

    def on_url(self, url: bytes) -> None:
        self.url += url
        self.head_bytes += len(url)
        if len(self.url) > self.limits.max_url:
            self.bad = 414
            raise _Stop

    def on_header(self, name: bytes, value: bytes) -> None:
        # The size and count limits are checked once the section ends, or
        # after each read while it has not: within one read the parser
        # holds no more than the read itself.
        self.nheaders += 1
        self.head_bytes += len(name) + len(value) + 4
        name = name.lower()
        if name in self.wanted:
            old = self.headers.get(name)
            if old is None:
                self.headers[name] = value
            elif name in _LISTS:
                self.headers[name] = old + b", " + value
            elif name in INVALID_WHEN_REPEATED:
                self.headers[name] = b""
            else:
                # A second Host, Range, length or Expect: refuse what could
                # be read two ways.
                self.bad = 400
                raise _Stop

    def on_headers_complete(self) -> None:
        self.in_head = False
        self.heads_done += 1
        if self._head_too_large():
            self.bad = 431
            raise _Stop
        parser = self.parser
        version = parser.get_http_version()
        headers = self.headers
        if version != "1.1" and version != "1.0" and version[:2] != "1.":
            self.bad = 505
            raise _Stop
        # HTTP/1.2 and on are read and answered as 1.1, the highest minor
        # version this server implements (RFC 9110 §2.5).
        if version != "1.0" and b"host" not in headers:
            self.bad = 400
            raise _Stop
        keep = parser.should_keep_alive()
        req = Request(parser.get_method(), self.url, headers, version, keep, 0, self.began)
        te = headers.get(b"transfer-encoding")
        if te is not None or headers.get(b"content-length", b"0").strip() != b"0":
            self._read_past_body(req, te)
            return
        if req.method == b"CONNECT":
            # What follows is a tunnel's bytes, never a request.
            self._answer_and_close(req)
        self._hand_on(req)

    def _read_past_body(self, req: Request, te: bytes | None) -> None:
        """A request with a body: handed on once the body has been read
        past, or at once, and the connection closed, if it will not be."""
        limits = self.limits
        if te is not None:
            status = transfer_coding_status(te)
            if not status and req.version == "1.0":
                status = 400  # framing HTTP/1.0 does not have (RFC 9112 §6.1)
            if status:
                self.bad = status
                raise _Stop
        else:
            length = int(req.headers[b"content-length"])
            if length > limits.max_body:
                self.bad = 413
                raise _Stop
            if not length:  # "00": no body after all
                self._hand_on(req)
                return
        expect = req.headers.get(b"expect")
        if self.parser.should_upgrade() or (
            expect is not None and expect.strip().lower() == b"100-continue"
        ):
            # The client waits for word before it sends the body (RFC 9110
            # §10.1.1), or the parser would pass the body on as another
            # protocol's bytes: the answer goes out now, and the connection
            # closes instead of reading a body that may never come.
            self._answer_and_close(req)
        self.held = req
        self.body_bytes = 0
        self.body_left = -1 if te is not None else length
        self.body_deadline = time.monotonic() + limits.header_timeout
        self.conn.reading_changed()

    def _answer_and_close(self, req: Request) -> None:
        self.conn.answer_and_close(req)
        raise _Stop

    # The end of a body is seen from the body's own callbacks, which only
    # requests with a body cost: a declared length counted down in on_body,
    # a chunked body's empty last chunk (on_chunk_complete after no on_body,
    # once its trailer has been read).  on_message_complete would cost a
    # call for every request.

    def on_body(self, body: bytes) -> None:
        # A chunked body of unknown length is cut off at the same bound as a
        # declared one.
        n = len(body)
        self.body_bytes += n
        self.chunk_empty = False
        if self.body_bytes > self.limits.max_body:
            self.held = None
            self.bad = 413
            raise _Stop
        if self.body_left > 0:
            self.body_left -= n
            if not self.body_left:
                self._body_read()

    def on_chunk_header(self) -> None:
        self.chunk_empty = True

    def on_chunk_complete(self) -> None:
        if self.chunk_empty:
            self._body_read()

    def _body_read(self) -> None:
        req = self.held
        if req is not None:
            self.held = None
            self.conn.reading_changed()
            self._hand_on(req)
