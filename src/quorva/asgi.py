"""`StaticFiles`: the file side (app.py) as an ASGI 3 application.

    app.mount("/static", StaticFiles("site"))            # Starlette, FastAPI
    application = StaticFiles("site", app=django_asgi)   # files under /static/

Every answer is App's, so conditionals, ranges, gzip and ``.gz`` siblings,
the resolver's rules, index and listing hold as in the standalone server.
The host server writes the status line, Date and Connection; the head's
other fields go out as App made them, less Server (the host's own).

A body in memory (at most app.MEMORY_MAX bytes) goes in one
``http.response.body``.  A file goes, by what the server advertises in
``scope["extensions"]``:

- ``http.response.pathsend`` (whole files only: it has no range): the
  server opens the file again by its real path and sends it itself;
- ``http.response.zerocopysend``: the server is handed the open file, with
  the range's offset and count, and sends it from the kernel;
- otherwise pieces of `PIECE` bytes, each read with one pread and handed
  to ``send``, which waits while the client is slow: a piece costs the loop
  what the standalone server's copy fallback costs it (filesender.py).

The descriptor App opened is closed when the call ends, however it ends: a
finished body, a client gone (``http.disconnect``, watched while pieces go
out on an asyncio loop; or an OSError from ``send``), or an error.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Awaitable, Callable, MutableMapping
from typing import TYPE_CHECKING, Any, Final

from quorva.app import App
from quorva.embed import Folders, checked_options, encoded, raw_route, relocated, request_headers
from quorva.options import Options
from quorva.response import Later, Response

if TYPE_CHECKING:
    # typing has Unpack from 3.11 on; annotations are never evaluated here
    # (`from __future__ import annotations`), so 3.10 needs it only for the
    # type checker, whose own copy of typing_extensions has it.
    from typing_extensions import Unpack

__all__ = ["PIECE", "StaticFiles"]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

# Methods as App takes them, without an encode per request.
_METHODS: Final = {"GET": b"GET", "HEAD": b"HEAD"}

# One read per piece: large enough that a file costs few reads and few
# sends, small enough that memory stays flat per response and that one
# read from the page cache holds the loop for tens of microseconds.
PIECE: Final = 256 * 1024


class StaticFiles:
    """Serves the files below `directory` (App's `options`, options.py).

    Alone, it answers every http request, its path taken below the scope's
    root_path (where a Starlette or FastAPI mount puts it).  With `app` it
    is a middleware: requests whose path lies under `prefix` are its own,
    everything else (other paths, websockets, lifespan) goes to `app`.

    `sent` counts the responses by the way their body went: "memory",
    "pathsend", "zerocopysend", "pieces".
    """

    def __init__(
        self,
        directory: Folders,
        *,
        app: ASGIApp | None = None,
        prefix: str = "/static/",
        **options: Unpack[Options],
    ) -> None:
        checked_options("quorva.asgi.StaticFiles", options)
        self.files = App(directory, **options)
        # A large listing is made by a worker thread while the loop goes on.
        self.files.off_loop = True
        self.app = app
        self.prefix = "/" + prefix.strip("/") + "/" if prefix.strip("/") else "/"
        self.sent = {"memory": 0, "pathsend": 0, "zerocopysend": 0, "pieces": 0}

    def close(self) -> None:
        self.files.close()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        kind = scope["type"]
        if kind == "http":
            place = self._place(scope)
            if place is not None:
                await self._http(scope, receive, send, *place)
                return
        if self.app is not None:
            await self.app(scope, receive, send)
        elif kind == "lifespan":
            await _lifespan(receive, send)
        elif kind == "websocket":
            # Refused before the handshake: the server answers 403.
            await receive()
            await send({"type": "websocket.close", "code": 1008})
        elif kind != "http":
            raise ValueError(f"quorva.asgi.StaticFiles: unknown scope type {kind!r}")

    def _place(self, scope: Scope) -> tuple[str, str] | None:
        """Where the request falls: (mount point, path below it), both
        decoded; None for a path outside `prefix` (middleware only)."""
        path: str = scope["path"]
        root: str = scope.get("root_path") or ""
        route = path
        if root and path.startswith(root) and path[len(root) : len(root) + 1] in ("", "/"):
            route = path[len(root) :] or "/"
        if self.app is None:
            return root, route
        prefix = self.prefix
        if not route.startswith(prefix):
            return None
        return root + prefix[:-1], route[len(prefix) - 1 :]

    async def _http(
        self, scope: Scope, receive: Receive, send: Send, mount: str, route: str
    ) -> None:
        files = self.files
        files.clock.tick()
        raw = scope.get("raw_path")
        if raw is None or (target := raw_route(raw, mount, route)) is None:
            target = encoded(route.encode("utf-8", "surrogateescape"))
        query: bytes = scope.get("query_string") or b""
        if query:
            target += b"?" + query
        method: str = scope["method"]
        resp = files.respond(
            _METHODS.get(method) or method.encode("latin-1"),
            target,
            request_headers(scope["headers"]),
        )
        if resp.__class__ is Later:
            resp = await _made(resp)
        if mount:
            resp = relocated(resp, encoded(mount.encode("utf-8", "surrogateescape")))
        start = {
            "type": "http.response.start",
            "status": resp.status,
            "headers": list(resp.head.hosted()),
        }
        if resp.fd < 0:
            self.sent["memory"] += 1
            await send(start)
            await send({"type": "http.response.body", "body": resp.body})
            return
        fd = resp.detach()
        try:
            await send(start)
            extensions = scope.get("extensions") or {}
            if "http.response.pathsend" in extensions and resp.status == 200:
                path = _path_of(fd)
                if path is not None:
                    self.sent["pathsend"] += 1
                    await send({"type": "http.response.pathsend", "path": path})
                    return
            if "http.response.zerocopysend" in extensions:
                self.sent["zerocopysend"] += 1
                with open(fd, "rb", buffering=0, closefd=False) as file:
                    await send(
                        {
                            "type": "http.response.zerocopysend",
                            "file": file,
                            "offset": resp.offset,
                            "count": resp.count,
                            "more_body": False,
                        }
                    )
                return
            self.sent["pieces"] += 1
            await _pieces(fd, resp.offset, resp.count, receive, send)
        finally:
            if fd >= 0:
                os.close(fd)


async def _made(later: Later) -> Response:
    """An answer made off the loop, waited for without holding it where
    the loop is asyncio's (under another, such as trio's, on this thread)."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return later.result()
    await asyncio.wait([asyncio.wrap_future(later.future)])
    return later.result()


async def _lifespan(receive: Receive, send: Send) -> None:
    """Nothing to start or stop: each step is answered at once."""
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


def _path_of(fd: int) -> str | None:
    """The real path of an open file, as the kernel knows it now, or None
    where it cannot tell (no /proc, a file since removed, a name that is
    not UTF-8, which an ASGI path cannot carry)."""
    try:
        path = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        return None
    if not path.startswith("/") or path.endswith(" (deleted)"):
        return None
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return path


async def _pieces(fd: int, offset: int, count: int, receive: Receive, send: Send) -> None:
    """Sends `count` bytes of `fd` from `offset` as body pieces, until the
    end or until the client is gone."""
    watcher = _watch_disconnect(receive)
    try:
        while count > 0:
            data = os.pread(fd, min(count, PIECE), offset)
            if not data:
                # The file shrank under us: the Content-Length promised can
                # no longer be kept, so the host must abort the connection.
                raise OSError(f"file ended {count} bytes early")
            offset += len(data)
            count -= len(data)
            try:
                await send({"type": "http.response.body", "body": data, "more_body": count > 0})
            except OSError:
                return  # the client is gone (ASGI 2.4 servers say so)
            if watcher is not None and watcher.done():
                return
    finally:
        if watcher is not None:
            watcher.cancel()


def _watch_disconnect(receive: Receive) -> asyncio.Future[None] | None:
    """A task that ends when the client disconnects, on an asyncio loop
    (elsewhere None: the body then ends with the file, or with an OSError
    from send).  Servers of ASGI before 2.4 drop the sends that follow a
    disconnect without a word, so without this a large file would be read
    to its end for nobody."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return None

    async def wait() -> None:
        while (await receive())["type"] != "http.disconnect":
            pass

    task = asyncio.ensure_future(wait())
    task.add_done_callback(_retrieve)
    return task


def _retrieve(task: asyncio.Future[None]) -> None:
    if not task.cancelled():
        task.exception()
