"""`StaticFiles`: the file side (app.py) as a WSGI application (PEP 3333).

    application = StaticFiles("site")                       # files only
    application = StaticFiles("site", app=application)      # + /static/

With `app` it is a middleware: requests whose PATH_INFO lies under
`prefix` are its own (a file that is missing there is its 404, not the
app's), everything else goes to `app` untouched.

Every answer is App's, so conditionals, ranges, gzip and ``.gz`` siblings,
the resolver's rules, index and listing hold as in the standalone server.
The host server writes the status line's version, Date and Connection;
the head's other fields go out as App made them, less Server.

A body in memory goes as a one-item list.  A file goes through the
server's ``wsgi.file_wrapper`` where it offers one (gunicorn sends it with
the kernel's sendfile, waitress from its own I/O thread), as a file
object positioned at the range's start that reads no further than its end
(a wrapper that just reads to EOF still sends the range only); where no
wrapper is offered, as an iterable of `PIECE`-byte reads.  Either way the
descriptor is closed by the iterable's ``close()``, which the server calls
when the response ends, however it ends.
"""

from __future__ import annotations

import io
import os
import sys
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Final

from quorva.app import REQUEST_HEADERS, App
from quorva.embed import Folders, checked_options, encoded, relocated
from quorva.headers import reason
from quorva.options import Options

if TYPE_CHECKING:
    # typing has Unpack from 3.11 on; annotations are never evaluated here
    # (`from __future__ import annotations`), so 3.10 needs it only for the
    # type checker, whose own copy of typing_extensions has it.
    from typing_extensions import Unpack

    # wsgiref.types is new in 3.11; the type checker's own stubs hold the
    # same protocols under _typeshed.wsgi for 3.10.
    if sys.version_info >= (3, 11):
        from wsgiref.types import StartResponse, WSGIApplication, WSGIEnvironment
    else:
        from _typeshed.wsgi import StartResponse, WSGIApplication, WSGIEnvironment

__all__ = ["PIECE", "StaticFiles"]

# Bytes per read where the server offers no file wrapper: few reads per
# file, flat memory per response (the same trade as asgi.PIECE).
PIECE: Final = 256 * 1024

# The request headers App reads, by their environ keys (PEP 3333).
_HEADERS: Final = tuple(
    ("HTTP_" + name.decode("ascii").upper().replace("-", "_"), name)
    for name in sorted(REQUEST_HEADERS)
)


class StaticFiles:
    """Serves the files below `directory` (App's `options`, options.py).

    `sent` counts the responses by the way their body went: "memory",
    "file_wrapper", "pieces".
    """

    def __init__(
        self,
        directory: Folders,
        app: WSGIApplication | None = None,
        prefix: str = "/static/",
        **options: Unpack[Options],
    ) -> None:
        checked_options("quorva.wsgi.StaticFiles", options)
        self.files = App(directory, **options)
        self.app = app
        self.prefix = "/" + prefix.strip("/") + "/" if prefix.strip("/") else "/"
        self.sent = {"memory": 0, "file_wrapper": 0, "pieces": 0}
        self._status: dict[int, str] = {}

    def close(self) -> None:
        self.files.close()

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        # PATH_INFO is the decoded path, its bytes as latin-1 (PEP 3333).
        route: str = environ.get("PATH_INFO") or "/"
        mount: str = environ.get("SCRIPT_NAME") or ""
        if self.app is not None:
            prefix = self.prefix
            if not route.startswith(prefix):
                return self.app(environ, start_response)
            mount += prefix[:-1]
            route = route[len(prefix) - 1 :]
        files = self.files
        files.clock.tick()
        target = encoded(route.encode("latin-1"))
        query = environ.get("QUERY_STRING")
        if query:
            target += b"?" + query.encode("latin-1")
        headers = {name: environ[key].encode("latin-1") for key, name in _HEADERS if key in environ}
        method = environ.get("REQUEST_METHOD", "GET").encode("latin-1")
        resp = files.respond(method, target, headers)
        if mount:
            resp = relocated(resp, encoded(mount.encode("latin-1")))
        status = self._status.get(resp.status)
        if status is None:
            status = self._status[resp.status] = f"{resp.status} {reason(resp.status)}"
        try:
            start_response(status, list(resp.head.hosted_str()))
        except BaseException:
            resp.close()
            raise
        if resp.fd < 0:
            self.sent["memory"] += 1
            return [resp.body]
        fd = resp.detach()
        wrapper = environ.get("wsgi.file_wrapper")
        if wrapper is None:
            self.sent["pieces"] += 1
            return _Pieces(fd, resp.offset, resp.count)
        try:
            span = _Span(fd, resp.offset, resp.count)
        except BaseException:
            os.close(fd)
            raise
        self.sent["file_wrapper"] += 1
        body: Iterable[bytes] = wrapper(span, PIECE)
        return body


class _Span(io.FileIO):
    """An open file that reads from `offset` no further than `count` bytes
    on; its descriptor (`fileno()`, for a server's sendfile) is the file's,
    positioned at `offset`, and `close()` closes it."""

    def __init__(self, fd: int, offset: int, count: int) -> None:
        super().__init__(fd, "rb", closefd=True)
        if offset:
            self.seek(offset)
        self._end = offset + count

    def read(self, size: int | None = -1, /) -> bytes:
        left = self._end - self.tell()
        if left <= 0:
            return b""
        if size is None or size < 0 or size > left:
            size = left
        return super().read(size) or b""

    def readall(self) -> bytes:
        return self.read()


class _Pieces:
    """`count` bytes of `fd` from `offset`, one pread per piece."""

    __slots__ = ("count", "fd", "offset")

    def __init__(self, fd: int, offset: int, count: int) -> None:
        self.fd = fd
        self.offset = offset
        self.count = count

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        if self.count <= 0 or self.fd < 0:
            raise StopIteration
        data = os.pread(self.fd, min(self.count, PIECE), self.offset)
        if not data:
            # The file shrank: the Content-Length promised cannot be kept.
            raise OSError(f"file ended {self.count} bytes early")
        self.offset += len(data)
        self.count -= len(data)
        return data

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __del__(self) -> None:
        # A server that never calls close() still gives the file back.
        self.close()
