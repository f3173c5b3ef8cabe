"""Sending a span of an open file to a client's socket.

A `FileSender` owns the file's descriptor from the moment it is made; its
`close()` gives it back, and every path through the connection ends in it.

The first piece goes through the module's "sendfile", which always reads
from byte 0 and keeps the interpreter lock, and is therefore called once,
on the non-blocking socket, where it sends what the socket can take and
returns; the rest through os.sendfile from the offset reached, whenever
the socket is writable again.  Writability is watched on a duplicate of
the socket's descriptor, because the loop keeps the socket's own
descriptor for the transport.  Where the kernel cannot send the file (a
file system without it), the bytes are read and written through the
transport instead; so are those of a TLS connection, whose bytes the
kernel cannot encrypt: there the connection hands over no socket (`sockfd`
is -1) and no byte ever takes the kernel's path.

The sender is only stepped while the transport's buffer is empty, so the
file's bytes never overtake the head or an earlier answer.

A sender may be lent a descriptor that someone else keeps open (ready.py):
it is used only within the step that lends it, and a sender that has to
wait for the socket takes a duplicate of its own first, because the lender
may close its copy in the meantime.
"""

from __future__ import annotations

import asyncio
import enum
import errno
import os
from collections.abc import Callable
from typing import Final

from quorva import _fastops

__all__ = ["COPY_STEP", "FileSender", "Sent"]

# Fallback copy size when the kernel cannot send the file itself: large
# enough that a copy costs few reads, small enough to keep memory flat.
_CHUNK: Final = 256 * 1024
# The copy size under TLS, where a copy is the only way.  A TLS layer takes
# a chunk into its socket transport's buffer while that holds up to 64 KiB
# (the transport's high-water mark, the loops' default), and the next one
# into its own while that one waits: so a connection whose client stops
# reading holds about 64 KiB and two chunks, and two 16 KiB records (the
# largest TLS record, RFC 8446 §5.1) keep that near 100 KiB, where 256 KiB
# chunks held some 0.8 MiB.
_TLS_CHUNK: Final = 16 * 1024
# Bytes one step copies before the loop runs again.  A TLS layer whose
# peer is gone drops what it is given without a word until the loop's
# next turn (its transport says nothing, its buffer stays empty; it hears
# of the reset a turn later): a step that went on to the end of the file,
# and then to the end of each pipelined answer after it, read and
# encrypted gigabytes into nothing while every other connection waited.
# A client that takes bytes as fast as they come needs the bound as much;
# 1 MiB is about a millisecond of AES-GCM.
COPY_STEP: Final = 1 << 20


class Sent(enum.Enum):
    DONE = "done"  # every byte is with the kernel
    WAITING = "waiting"  # the socket is full; `wake` is called when it is not
    FAILED = "failed"  # the length promised can no longer be kept


class FileSender:
    """Sends `count` bytes of `fd` from `offset` to the transport's socket."""

    __slots__ = (
        "borrowed",
        "chunk",
        "copy",
        "count",
        "fd",
        "loop",
        "module",
        "offset",
        "sockfd",
        "transport",
        "wake",
        "wfd",
    )

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop,
        transport: asyncio.WriteTransport,
        sockfd: int,
        fd: int,
        offset: int,
        count: int,
        wake: Callable[[], None],
        borrowed: bool = False,
    ) -> None:
        self.loop = loop
        self.transport = transport
        self.sockfd = sockfd
        self.fd = fd
        self.offset = offset
        self.count = count
        self.wake = wake
        self.copy = sockfd < 0  # no socket to send to: TLS
        self.chunk = _TLS_CHUNK if self.copy else _CHUNK
        self.module = offset == 0 and not self.copy  # the module reads from byte 0
        self.wfd = -1
        self.borrowed = borrowed  # `fd` is lent, not owned

    def step(self) -> Sent:
        """Sends what the socket takes now."""
        result = self._step()
        if result is Sent.WAITING and self.borrowed:
            try:
                self.fd = os.dup(self.fd)
            except OSError:
                self.fd = -1
                return Sent.FAILED
            self.borrowed = False
        return result

    def _step(self) -> Sent:
        try:
            if self.copy:
                return self._copy()
            if self.module:
                self.module = False
                try:
                    n = _fastops.sendfile(self.sockfd, self.fd, self.count)
                except (BlockingIOError, InterruptedError):
                    n = 0
                if n is None:
                    return self._copy()
                self.offset += n
                self.count -= n
            while self.count > 0:
                try:
                    n = os.sendfile(self.sockfd, self.fd, self.offset, self.count)
                except OSError as exc:
                    if exc.errno in (errno.EINVAL, errno.ENOSYS) and not isinstance(
                        exc, BlockingIOError
                    ):
                        return self._copy()
                    raise
                if n == 0:
                    return Sent.FAILED  # the file shrank while being sent
                self.offset += n
                self.count -= n
        except (BlockingIOError, InterruptedError):
            if self.wfd < 0:
                self.wfd = os.dup(self.sockfd)
                self.loop.add_writer(self.wfd, self.wake)
            return Sent.WAITING
        except OSError:
            return Sent.FAILED  # the peer is gone, or the file failed
        return Sent.DONE

    def _copy(self) -> Sent:
        """Reads and writes through the transport where the kernel cannot."""
        self.copy = True
        self._unwatch()
        transport = self.transport
        copied = 0
        while self.count > 0 and not transport.get_write_buffer_size():
            if copied >= COPY_STEP:
                self.loop.call_soon(self.wake)  # the rest, after the loop has run
                return Sent.WAITING
            copied += min(self.count, self.chunk)
            data = os.pread(self.fd, min(self.count, self.chunk), self.offset)
            if not data:
                return Sent.FAILED
            self.offset += len(data)
            self.count -= len(data)
            transport.write(data)
            if transport.is_closing():
                return Sent.FAILED
        return Sent.DONE if self.count == 0 else Sent.WAITING

    def _unwatch(self) -> None:
        if self.wfd >= 0:
            self.loop.remove_writer(self.wfd)
            os.close(self.wfd)
            self.wfd = -1

    def close(self) -> None:
        """Stops watching the socket and closes the file (idempotent)."""
        self._unwatch()
        if self.fd >= 0 and not self.borrowed:
            os.close(self.fd)
        self.fd = -1
