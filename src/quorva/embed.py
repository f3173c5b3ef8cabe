"""What the ASGI and WSGI adapters share: a host server's request, made
into what `App.respond` takes, and its answers fitted to a mount point.

A host server hands over the request path already percent-decoded (ASGI's
"path", WSGI's PATH_INFO), and a mount strips its prefix from that decoded
form.  The resolver (resolve.py) decodes exactly once, so a decoded path is
encoded again here, every byte but the unreserved ones and "/", before it
goes in: the resolver then sees the very bytes the host decoded, and a
"%2e" the client sent encoded twice stays the name "%2e".  Where the host
also keeps the raw path (ASGI's "raw_path"), that is used instead, so that
a malformed escape or bytes that are not UTF-8 meet the resolver's own
rules (400) as they do in the standalone server.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Final
from urllib.parse import quote, unquote_to_bytes

from quorva.app import REQUEST_HEADERS
from quorva.response import Head, Response

__all__ = ["WANTED", "Folders", "checked_options", "encoded", "relocated", "request_headers"]

# What an adapter serves: a folder, or folders asked in turn (App's root).
Folders = str | os.PathLike[str] | Sequence[str | os.PathLike[str]]

# Keywords of Starlette's StaticFiles and other adapters that users bring
# along, with what to write here instead.
_FOREIGN: Final = {
    "html": "index.html is always served for a folder and 404.html for a missing "
    "file; for a single-page app's routes pass spa=True",
    "packages": "pass the packages' static folders as a list: StaticFiles([folder, ...]), "
    "the first that has a file answers",
    "check_dir": "a missing folder is always an error at start",
    "follow_symlink": "links are followed wherever they stay below the folder; "
    "pass follow_symlinks=True to follow those that lead out too",
    "autorefresh": "files are looked at again every second, edits show without it",
    "index_file": "index.html is always served for a folder",
    "mimetypes": "pass mime_types={'ext': 'type'}",
    "max_age_seconds": "pass max_age=",
}


def checked_options(adapter: str, options: Mapping[str, object]) -> None:
    """Refuses a keyword that App does not take with a TypeError naming
    the way to say it here, where there is one."""
    for name in options:
        hint = _FOREIGN.get(name)
        if hint is not None:
            raise TypeError(f"{adapter}: no keyword {name!r} here: {hint}")


# Request headers the file side reads (App.respond); the rest are dropped.
WANTED: Final = REQUEST_HEADERS


def request_headers(pairs: Iterable[tuple[bytes, bytes]]) -> dict[bytes, bytes]:
    """The headers App reads, from lower-case (name, value) pairs; a
    repeated one joins into one list (RFC 9110 §5.3).  A repeated field
    that is no list (Range, If-Range, a date) then fails to parse and is
    ignored, which is the safe reading of a request that says it twice."""
    out: dict[bytes, bytes] = {}
    for name, value in pairs:
        if name in WANTED:
            old = out.get(name)
            out[name] = value if old is None else old + b", " + value
    return out


def encoded(decoded: bytes) -> bytes:
    """A decoded path, percent-encoded again for the resolver to decode."""
    return quote(decoded, safe="/").encode("ascii")


def raw_route(raw: bytes, mount: str, route: str) -> bytes | None:
    """The part of a raw path below a mount point, if the raw path agrees
    with the decoded one the host gave (else None: take the decoded one).

    `mount` is the decoded prefix (ASGI root_path), `route` the decoded path
    below it; the prefix's segments are found in the raw path by count,
    which holds unless the mount's own name has an encoded "/" in it, and
    the check below catches that.
    """
    if not mount and route.isascii() and raw == route.encode("ascii"):
        return raw  # the usual case: no mount, no escapes, no query
    raw = raw.partition(b"?")[0]
    if mount:
        n = mount.count("/") + 1
        segments = raw.split(b"/", n)
        if _decoded(b"/".join(segments[:n])) != mount:
            return None
        rest = b"/" + segments[n] if len(segments) > n else b"/"
    else:
        rest = raw
    if route.isascii() and rest == route.encode("ascii"):
        return rest
    # Escapes, or a host that rewrote the path: the bytes must agree.
    return rest if _decoded(rest) == route else None


def _decoded(raw: bytes) -> str:
    """A raw path as ASGI servers decode it (UTF-8, errors replaced)."""
    return unquote_to_bytes(raw).decode("utf-8", "replace")


def relocated(resp: Response, mount: bytes) -> Response:
    """A redirect with the mount point put before its Location, which App
    gives relative to its own root."""
    if not mount or resp.status != 301:
        return resp
    fields = tuple((n, mount + v) if n == b"Location" else (n, v) for n, v in resp.head.fields)
    return Response(resp.status, Head(fields), resp.body)
