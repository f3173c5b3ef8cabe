"""The access log: one line per answer, in the common log format.

Lines are gathered while the loop runs callbacks and written together once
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
import os
import re
import select
from typing import Final, TextIO

__all__ = ["AccessLog", "request_line"]

_UNSAFE: Final = re.compile(r'[^\x20-\x7e]|["\\]')
# The largest write a pipe takes atomically (POSIX: at least 512 bytes).
_ATOMIC: Final = select.PIPE_BUF


def _escape(text: str) -> str:
    return _UNSAFE.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def request_line(method: bytes | None, target: bytes, version: str) -> str:
    """The quoted request of a log line; "-" for a request that did not parse."""
    if method is None:
        return "-"
    line = "%s %s HTTP/%s" % (method.decode("latin-1"), target.decode("latin-1"), version)
    if _UNSAFE.search(line):
        line = _escape(line)
    return line


class AccessLog:
    """Writes log lines to `stream`, batched per turn of `loop`."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        try:
            self.fd = stream.fileno()
        except (OSError, ValueError, AttributeError):
            self.fd = -1  # an in-memory stream: written through
        self.loop: asyncio.AbstractEventLoop | None = None
        self._lines: list[str] = []

    def write(self, client: str, time: str, request: str, status: int, length: int) -> None:
        if not self._lines and self.loop is not None:
            self.loop.call_soon(self.flush)
        self._lines.append(
            '%s - - %s "%s" %d %s\n' % (client, time, request, status, length or "-")
        )

    def flush(self) -> None:
        lines, self._lines = self._lines, []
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


def _pieces(lines: list[str]) -> list[bytes]:
    """The lines joined into runs of at most _ATOMIC bytes, whole lines each."""
    pieces: list[bytes] = []
    run: list[bytes] = []
    size = 0
    for text in lines:
        line = text.encode("ascii")  # escaped: printable ASCII only
        if run and size + len(line) > _ATOMIC:
            pieces.append(b"".join(run))
            run, size = [], 0
        run.append(line)
        size += len(line)
    if run:
        pieces.append(b"".join(run))
    return pieces
