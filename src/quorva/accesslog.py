"""The access log: one line per answer, in the common, combined or JSON
format, written to a stream or handed to `logging`.

FORMATS are the line formats: "common" (the common log format),
"combined" (that, then the quoted Referer and User-Agent) and "json" (one
object per line with the same fields, the time in ISO 8601, and the
seconds from the request's first byte to the log line as "duration").
Every field is escaped (below) before it is placed, so that a line is
printable ASCII with no quote or backslash of the client's, and the JSON
is valid without an encoder.

An `AccessLog` writes to a stream itself, or gives each line to a
`logging.Logger` as a record (the fields ride along as its attributes,
`access`), for embedders to route; `Handler` is the logging handler that
writes records the way the stream is written.  Either way, lines are
gathered while the loop runs callbacks and written together once
it comes round again, so that a burst of pipelined answers costs one write.
Several worker processes share one log: a stream with a descriptor is
written with os.write, past any buffer, in pieces that end at a line's end
and hold at most PIPE_BUF bytes (a line longer than that goes whole, in a
write of its own).  A pipe takes such a write in one piece and a file
shares its offset between the processes, so lines never interleave.
Nothing from the request reaches the log unescaped: bytes outside printable
ASCII, quotes and backslashes become ``\\xNN``.
"""

from __future__ import annotations

import asyncio
import logging
import os
import re
import select
import threading
import time as _time
from typing import TYPE_CHECKING, Final, TextIO

if TYPE_CHECKING:
    from quorva.reader import Request

__all__ = ["FORMATS", "LOGGER", "AccessLog", "Handler", "request_line"]

FORMATS: Final = ("common", "combined", "json")
# The logger the command line's access log goes through.
LOGGER: Final = "quorva.access"

_UNSAFE: Final = re.compile(r'[^\x20-\x7e]|["\\]')
# The same for a field that is not quoted (the client): a space too.
_UNSAFE_BARE: Final = re.compile(r'[^\x21-\x7e]|["\\]')
# The largest write a pipe takes atomically (POSIX: at least 512 bytes).
_ATOMIC: Final = select.PIPE_BUF


def _escape(text: str, unsafe: re.Pattern[str] = _UNSAFE) -> str:
    return unsafe.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def request_line(method: bytes | None, target: bytes, version: str) -> str:
    """The quoted request of a log line; "-" for a request that did not parse."""
    if method is None:
        return "-"
    line = "%s %s HTTP/%s" % (method.decode("latin-1"), target.decode("latin-1"), version)
    if _UNSAFE.search(line):
        line = _escape(line)
    return line


def _text(value: object) -> str:
    """Any field as text: bytes one character each, like the rest of the log."""
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def _json_field(value: bytes | None) -> str:
    """A header's value as a JSON value: null where it is absent (the text
    formats' "-" is their own way of saying so, and a header may be "-")."""
    return '"%s"' % _field(value) if value else "null"


def _json_escaped(value: object) -> str:
    """`_json_field` for a field of any type, every character escaped."""
    return "null" if value is None else '"%s"' % _escape(_text(value))


def _field(value: bytes | None) -> str:
    """A header's value for a quoted field of the line; "-" when absent."""
    if not value:
        return "-"
    text = value.decode("latin-1")
    return _escape(text) if _UNSAFE.search(text) else text


class _Lines:
    """Lines for a stream, written together when the loop comes round."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        try:
            self.fd = stream.fileno()
        except (OSError, ValueError, AttributeError):
            self.fd = -1  # an in-memory stream: written through
        self.loop: asyncio.AbstractEventLoop | None = None
        self.lines: list[str] = []

    def add(self, line: str) -> None:
        if not self.lines and self.loop is not None:
            self.loop.call_soon(self.flush)
        self.lines.append(line)

    def flush(self) -> None:
        lines, self.lines = self.lines, []
        if not lines:
            return
        try:
            if self.fd < 0:
                self.stream.write("".join(lines))
                self.stream.flush()
                return
            self.stream.flush()  # whatever else went to it comes first
            for piece in _pieces(lines):
                while piece:
                    piece = piece[os.write(self.fd, piece) :]
        except (OSError, ValueError):
            pass


class AccessLog:
    """Formats a line per answer for `sink`: a stream, or a logger."""

    def __init__(self, sink: TextIO | logging.Logger, format: str = "common") -> None:
        if format not in FORMATS:
            raise ValueError(f"log format must be one of {', '.join(FORMATS)}, not {format!r}")
        self.format = format
        self.logger = sink if isinstance(sink, logging.Logger) else None
        self._lines = None if isinstance(sink, logging.Logger) else _Lines(sink)
        self._iso = ("", "")  # the last CLF time and its ISO 8601 form
        self._safe_time = ""  # the last time found to need no escape
        self._fixed: dict[str, object] = {}
        if self.logger is not None:
            # What every record of this process's loop thread shares.
            thread = threading.current_thread()
            self._fixed = {
                "name": self.logger.name, "args": (), "levelname": "INFO",
                "levelno": logging.INFO, "pathname": __file__, "filename": "accesslog.py",
                "module": "accesslog", "exc_info": None, "exc_text": None,
                "stack_info": None, "lineno": 0, "funcName": "write",
                "thread": thread.ident, "threadName": thread.name,
                "processName": "MainProcess", "process": os.getpid(), "taskName": None,
            }  # fmt: skip

    @property
    def loop(self) -> asyncio.AbstractEventLoop | None:
        return None if self._lines is None else self._lines.loop

    @loop.setter
    def loop(self, loop: asyncio.AbstractEventLoop | None) -> None:
        """Set by the server as it starts, on the thread that runs `loop`."""
        if self._lines is not None:
            self._lines.loop = loop
        elif loop is not None:
            thread = threading.current_thread()
            self._fixed.update(thread=thread.ident, threadName=thread.name, process=os.getpid())

    def wants(self) -> frozenset[bytes]:
        """The request headers that the format logs."""
        if self.format == "common":
            return frozenset()
        return frozenset({b"referer", b"user-agent"})

    def write(self, client: str, time: str, req: Request | None, status: int, length: int) -> None:
        """Logs an answer; `time` is the clock's "[dd/Mon/yyyy:HH:MM:SS +0000]"
        and `req` None for an answer to no request.  A line that cannot be
        made as usual is made again with every field escaped, so that one
        odd request never costs its line, nor another's."""
        if _UNSAFE_BARE.search(client):
            client = _escape(client, _UNSAFE_BARE)
        if time != self._safe_time:  # the clock's text is checked once a second
            if _UNSAFE.search(time):
                time = _escape(time)
            else:
                self._safe_time = time
        try:
            line, request = self._line(client, time, req, status, length)
        except Exception:
            line, request = self._escaped_line(client, time, req, status, length)
        if self._lines is not None:
            self._lines.add(line)
            return
        logger = self.logger
        assert logger is not None
        direct = _direct(logger)
        if direct is not None:
            direct.acquire()
            try:
                direct.put(line)
            finally:
                direct.release()
        elif logger.isEnabledFor(logging.INFO):
            fields = {"client": client, "request": request, "status": status, "length": length}
            logger.handle(_Record(self._fixed, line[:-1], fields))

    def _line(
        self, client: str, time: str, req: Request | None, status: int, length: int
    ) -> tuple[str, str]:
        """The line for an answer, and its request field."""
        if req is None:
            request = "-"
        else:
            request = request_line(req.method, req.target, req.version)
        fmt = self.format
        if fmt == "common":
            return '%s - - %s "%s" %d %s\n' % (
                client,
                time,
                request,
                status,
                length or "-",
            ), request
        headers = {} if req is None else req.headers
        if fmt == "combined":
            referer = _field(headers.get(b"referer"))
            agent = _field(headers.get(b"user-agent"))
            line = '%s - - %s "%s" %d %s "%s" "%s"\n' % (
                client, time, request, status, length or "-", referer, agent,
            )  # fmt: skip
            return line, request
        began = 0.0 if req is None else req.began
        duration = _time.monotonic() - began if began else 0.0
        line = (
            '{"client": "%s", "time": "%s", "request": "%s", "status": %d, '
            '"length": %d, "referer": %s, "user_agent": %s, "duration": %.6f}\n'
        ) % (client, self._iso_time(time), request, status, length,
             _json_field(headers.get(b"referer")), _json_field(headers.get(b"user-agent")),
             duration)  # fmt: skip
        if "\\" in line:
            # The escapes' backslashes, as JSON writes one.
            line = line.replace("\\", "\\\\")
        return line, request

    def _escaped_line(
        self, client: str, time: str, req: Request | None, status: object, length: object
    ) -> tuple[str, str]:
        """The line for an answer whose fields did not make one: every field
        made text and escaped, in the format's places (the time as given,
        the numbers as 0 where they are not numbers)."""
        if req is None:
            request = "-"
        else:
            parts = (req.method or b"-", req.target, "HTTP/" + str(req.version))
            request = _escape(" ".join(_text(x) for x in parts))
        code = status if isinstance(status, int) else 0
        size = length if isinstance(length, int) else 0
        fields = [_escape(_text(client), _UNSAFE_BARE), _escape(_text(time))]
        if self.format == "json":
            head = {} if req is None else req.headers
            line = (
                '{"client": "%s", "time": "%s", "request": "%s", "status": %d, '
                '"length": %d, "referer": %s, "user_agent": %s, "duration": 0}\n'
            ) % (fields[0], fields[1], request, code, size,
                 _json_escaped(head.get(b"referer")),
                 _json_escaped(head.get(b"user-agent")))  # fmt: skip
            return line.replace("\\", "\\\\"), request
        line = '%s - - %s "%s" %d %s' % (fields[0], fields[1], request, code, size or "-")
        if self.format == "combined":
            head = {} if req is None else req.headers
            line += ' "%s" "%s"' % (
                _escape(_text(head.get(b"referer", b"-"))),
                _escape(_text(head.get(b"user-agent", b"-"))),
            )
        return line + "\n", request

    def _iso_time(self, clf: str) -> str:
        last, iso = self._iso
        if clf != last:
            t = _time.strptime(clf, "[%d/%b/%Y:%H:%M:%S +0000]")
            iso = _time.strftime("%Y-%m-%dT%H:%M:%SZ", t)
            self._iso = (clf, iso)
        return iso

    def flush(self) -> None:
        if self._lines is not None:
            self._lines.flush()
        elif self.logger is not None:
            for handler in self.logger.handlers:
                handler.flush()

    def reopen(self) -> None:
        """Writes what is gathered, and has the logger's file handlers open
        their files again by name at their next record, as after a log
        rotation (SIGHUP).  A stream given to the log is the caller's own,
        and stays."""
        self.flush()
        if self.logger is None:
            return
        for handler in self.logger.handlers:
            if isinstance(handler, logging.FileHandler):
                handler.acquire()
                try:
                    stream = handler.stream
                    if stream is not None:
                        handler.stream = None
                        stream.close()
                finally:
                    handler.release()


# When logging began, as LogRecord measures relativeCreated (in ns since 3.13).
_LOGGING_START: Final[int] = getattr(logging, "_startTime", _time.time_ns())


def _direct(logger: logging.Logger) -> Handler | None:
    """The lines of the logger's one `Handler`, when a record would reach
    it alone, unfiltered and unformatted (as the command line sets it up):
    the line then goes there as it is, for a third of a record's cost.
    Any handler, filter, formatter or level added makes records flow."""
    handlers = logger.handlers
    if len(handlers) != 1 or logger.propagate or logger.filters or logger.disabled:
        return None
    handler = handlers[0]
    if type(handler) is not Handler or handler.formatter is not None or handler.filters:
        return None
    if handler.level > logging.INFO or not logger.isEnabledFor(logging.INFO):
        return None
    return handler


class _Record(logging.LogRecord):
    """A log record for a line, made for a fraction of what LogRecord's own
    constructor costs (which finds the thread, process and task anew and
    splits the caller's path, each time): the fields that cannot change
    come ready-made.  Loggers' record factories are not consulted."""

    def __init__(self, fixed: dict[str, object], msg: str, access: dict[str, object]) -> None:
        d = self.__dict__
        d.update(fixed)
        d["msg"] = msg
        d["access"] = access
        ns = _time.time_ns()
        d["created"] = ns / 1e9
        d["msecs"] = (ns % 1_000_000_000) // 1_000_000
        d["relativeCreated"] = (ns - _LOGGING_START) / 1e6


class Handler(logging.Handler):
    """Writes records to `stream` as the access log writes it: gathered
    while the loop runs callbacks, written together, and never a line split
    between workers.  Off the loop's thread, a record is written at once."""

    def __init__(self, stream: TextIO) -> None:
        super().__init__()
        self._lines = _Lines(stream)

    def put(self, line: str) -> None:
        """Adds a line, to be written when the running loop comes round, or
        at once off any loop (the caller holds the handler's lock)."""
        lines = self._lines
        try:
            lines.loop = asyncio.get_running_loop()
        except RuntimeError:
            lines.loop = None
        lines.add(line)
        if lines.loop is None:
            lines.flush()

    def emit(self, record: logging.LogRecord) -> None:
        try:
            # Without a formatter of its own, the line as it is.
            line = (record.getMessage() if self.formatter is None else self.format(record)) + "\n"
        except Exception:
            self.handleError(record)
            return
        self.put(line)  # Handler.handle holds the lock

    def flush(self) -> None:
        self._lines.flush()


def _pieces(lines: list[str]) -> list[bytes]:
    """The lines joined into runs of at most _ATOMIC bytes, whole lines each."""
    pieces: list[bytes] = []
    run: list[bytes] = []
    size = 0
    for text in lines:
        try:
            line = text.encode("ascii")  # escaped: printable ASCII only
        except UnicodeEncodeError:
            # A handler's own formatter may add any text: escaped here,
            # so that it costs no other line its place.
            line = text.encode("ascii", "backslashreplace")
        if run and size + len(line) > _ATOMIC:
            pieces.append(b"".join(run))
            run, size = [], 0
        run.append(line)
        size += len(line)
    if run:
        pieces.append(b"".join(run))
    return pieces
