"""The access log: one line per answer, in the common log format.

Lines are gathered while the loop runs callbacks and written together once
it comes round again, so that a burst of pipelined answers costs one write.
Nothing from the request reaches the log unescaped: bytes outside printable
ASCII, quotes and backslashes become ``\\xNN``.
"""

from __future__ import annotations

import asyncio
import re
from typing import Final, TextIO

__all__ = ["AccessLog", "request_line"]

_UNSAFE: Final = re.compile(r'[^\x20-\x7e]|["\\]')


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
        if lines:
            try:
                self.stream.write("".join(lines))
                self.stream.flush()
            except (OSError, ValueError):
                pass
