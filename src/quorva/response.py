"""What the file side hands to a front end: a `Response` and its `Head`.

A response is protocol-neutral: the standalone server writes it as
HTTP/1.1 bytes, an embedder (ASGI, WSGI) takes the same fields as pairs.
The pairs of a cached representation are rendered to bytes once, when the
representation is made, and every answer from it reuses them.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import Future
from types import TracebackType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from quorva.files import Variant

__all__ = ["SERVER_FIELDS", "SERVER_NAME", "SERVER_WIRE", "Head", "Later", "Response"]

Field = tuple[bytes, bytes]

SERVER_NAME = "quorva"

# The fields that open every answer of the server's own: who answers, and
# that the Content-Type given is the one to use (no sniffing).
SERVER_FIELDS: tuple[Field, ...] = (
    (b"Server", SERVER_NAME.encode()),
    (b"X-Content-Type-Options", b"nosniff"),
)

SERVER_WIRE: bytes = b"".join(b"%s: %s\r\n" % f for f in SERVER_FIELDS)

# Fields a host server (ASGI, WSGI) sets itself: Server names the host, and
# the hop-by-hop ones (RFC 9110 §7.6.1) belong to its connection.
_HOSTS_OWN = frozenset(
    {b"server", b"connection", b"keep-alive", b"transfer-encoding", b"te", b"trailer", b"upgrade"}
)


class Head:
    """A response's header fields, all but Date and Connection (which
    belong to the connection), as (name, value) pairs, and their HTTP/1.1
    form, rendered once.

    A head made from its wire form (`rendered`, a file's: one per file
    version, kept for as long as the working set keeps the file) holds
    only those bytes, and makes its pairs from them the first time they
    are asked for: no field value holds a line break (fields.py refuses
    one), and no name holds ": ", so each line splits back at its first
    ": " into the pair it was rendered from."""

    __slots__ = ("_asgi", "_fields", "_wsgi", "wire")

    def __init__(self, fields: tuple[Field, ...]) -> None:
        self._fields: tuple[Field, ...] | None = fields
        self.wire = b"".join(b"%s: %s\r\n" % f for f in fields)
        self._asgi: tuple[Field, ...] | None = None
        self._wsgi: tuple[tuple[str, str], ...] | None = None

    @classmethod
    def rendered(cls, wire: bytes) -> Head:
        """The head whose HTTP/1.1 form is `wire` (lines of "name: value"
        each ending in CRLF)."""
        head = cls.__new__(cls)
        head._fields = None
        head.wire = wire
        head._asgi = head._wsgi = None
        return head

    @property
    def fields(self) -> tuple[Field, ...]:
        f = self._fields
        if f is None:
            pairs = []
            for line in self.wire.split(b"\r\n")[:-1]:
                name, _, value = line.partition(b": ")
                pairs.append((name, value))
            f = self._fields = tuple(pairs)
        return f

    def hosted(self) -> tuple[Field, ...]:
        """The fields a host server is given, names in lower case (as ASGI
        asks), without those it sets itself; made once per head."""
        f = self._asgi
        if f is None:
            f = self._asgi = tuple(
                (n.lower(), v) for n, v in self.fields if n.lower() not in _HOSTS_OWN
            )
        return f

    def hosted_str(self) -> tuple[tuple[str, str], ...]:
        """The same fields as WSGI's native strings (latin-1)."""
        f = self._wsgi
        if f is None:
            f = self._wsgi = tuple(
                (n.decode("latin-1"), v.decode("latin-1"))
                for n, v in self.fields
                if n.lower() not in _HOSTS_OWN
            )
        return f

    def __repr__(self) -> str:
        return f"Head({self.fields!r})"


class Response:
    """One answer: a status, a `Head`, and a body, either in memory
    (`body`) or as `count` bytes of the open file `fd` from `offset`.

    The descriptor belongs to the response until `close()` (or the end of
    a ``with`` block) closes it, or until a sender takes it over with
    `detach()`; a response without a file has `fd` -1 and nothing to close.

    `variant` is the file representation a whole answer (200, 304) is of;
    `replay`, where set, is the key of the metadata entry that alone
    decides this answer to this request, so that a server may send it
    again for the same request bytes while that entry holds (ready.py).
    """

    __slots__ = ("body", "count", "fd", "head", "offset", "replay", "status", "variant")

    def __init__(
        self,
        status: int,
        head: Head,
        body: bytes = b"",
        fd: int = -1,
        offset: int = 0,
        count: int = 0,
        variant: Variant | None = None,
    ) -> None:
        self.status = status
        self.head = head
        self.body = body
        self.fd = fd
        self.offset = offset
        self.count = count
        self.variant = variant
        self.replay: str | None = None

    @property
    def length(self) -> int:
        """Body bytes that go out after the head."""
        return self.count if self.fd >= 0 else len(self.body)

    def detach(self) -> int:
        """Hands the descriptor over to the caller, who must close it."""
        fd, self.fd = self.fd, -1
        return fd

    def close(self) -> None:
        """Closes the file, if the response still owns one."""
        fd = self.detach()
        if fd >= 0:
            os.close(fd)

    def __enter__(self) -> Response:
        return self

    def __exit__(
        self,
        typ: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()


class Later(Response):
    """An answer still being made off the caller's thread (a large
    folder's listing), given only to a front end that asked for such
    answers (`App.off_loop`): once `future` is done, `result()` gives the
    answer without waiting, on any thread.  It has no status or head of
    its own and is never sent as it is."""

    __slots__ = ("_finish", "future")

    def __init__(self, future: Future[Any], finish: Callable[[], Response]) -> None:
        super().__init__(0, _NO_HEAD)
        self.future = future
        self._finish = finish

    def result(self) -> Response:
        return self._finish()


_NO_HEAD = Head(())
