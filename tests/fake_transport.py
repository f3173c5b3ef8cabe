"""A fake transport for driving a `Connection` in process: it records what
is written and whether it was closed, and `Wire` connects one to a
connection over a socket pair whose far end the test may read."""

from __future__ import annotations

import asyncio
import re
import socket
from typing import Any

from quorva.protocol import Connection
from quorva.server import Server


class FakeTransport(asyncio.Transport):
    """Takes every write at once, as a socket with room to spare would."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__()
        self.out = bytearray()
        self.closed = False
        self.aborted = False
        self.reading = True
        # Whether the write side may be shut alone (lingering), and was.
        self.half_close = False
        self.eof = False
        # Bytes of each write that the client does not take.
        self.stuck = 0
        self.buffered = 0
        self.protocol: Connection | None = None
        self._sock = sock

    extra: dict[str, Any] = {"peername": ("192.0.2.1", 4000)}

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return {**self.extra, "socket": self._sock}.get(name, default)

    def set_write_buffer_limits(self, high: int | None = None, low: int | None = None) -> None:
        pass

    def get_write_buffer_size(self) -> int:
        return self.buffered

    def write(self, data: bytes | bytearray | memoryview) -> None:
        assert not self.closed and not self.eof, "write after close"
        self.out += data
        if self.stuck:
            # The last `stuck` bytes stay in the buffer: the client stopped.
            self.buffered = min(self.stuck, len(data))
            assert self.protocol is not None
            self.protocol.pause_writing()

    def can_write_eof(self) -> bool:
        return self.half_close

    def write_eof(self) -> None:
        assert self.half_close and not self.closed
        self.eof = True

    def close(self) -> None:
        self.closed = True

    def abort(self) -> None:
        self.closed = self.aborted = True

    def is_closing(self) -> bool:
        return self.closed

    def pause_reading(self) -> None:
        self.reading = False

    def resume_reading(self) -> None:
        self.reading = True


class Wire:
    def __init__(self, server: Server, **extra: Any) -> None:
        self.sock_a, self.sock_b = socket.socketpair()
        self.sock_a.setblocking(False)  # as a transport's socket is
        self.transport = FakeTransport(self.sock_a)
        self.transport.extra = {**FakeTransport.extra, **extra}
        self.conn = self.transport.protocol = Connection(server)
        self.conn.connection_made(self.transport)

    def feed(self, *chunks: bytes) -> list[tuple[int, dict[str, str], bytes]]:
        for chunk in chunks:
            self.conn.data_received(chunk)
        return parse(bytes(self.transport.out))

    def close(self) -> None:
        self.sock_a.close()
        self.sock_b.close()


_HEAD = re.compile(rb"HTTP/1\.1 (\d{3}) [^\r\n]*\r\n((?:[^\r\n]+\r\n)*)\r\n")


def parse(data: bytes) -> list[tuple[int, dict[str, str], bytes]]:
    """Splits a stream of answers by their Content-Length."""
    answers = []
    while data:
        m = _HEAD.match(data)
        assert m, f"not an HTTP/1.1 answer: {data[:80]!r}"
        fields = dict(
            line.split(": ", 1) for line in m.group(2).decode("latin-1").split("\r\n") if line
        )
        end = m.end() + int(fields.get("Content-Length", "0"))
        answers.append((int(m.group(1)), fields, data[m.end() : end]))
        data = data[end:]
    return answers
