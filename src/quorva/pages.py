"""The server's own pages: errors, redirects, folder listings, 404.html.

Every page here is short and fixed, or made from names the file system
gives: none repeats any part of a request.  Listings escape each name for
the page and link it by a relative path no name can turn into a scheme
(resolve.py, `listing_href`).
"""

from __future__ import annotations

import hashlib
import html
import os
import stat
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Final

from quorva.bodies import BodyStore
from quorva.files import MEMORY_MAX, read_fd
from quorva.headers import etag_matches, reason
from quorva.resolve import Refused, Resolver, listing_href, shown
from quorva.response import SERVER_FIELDS, Field, Head, Response

__all__ = ["ErrorBody", "Page", "Pages", "listing_page"]

# Statuses that get a short plain-text page of their own.
_ERROR_CODES: Final = (400, 403, 404, 405, 406, 408, 412, 413, 414, 416, 431, 500, 501, 503, 505)


@dataclass(frozen=True, slots=True)
class Page:
    """A listing: its heads for 200 and 304, and its body, kept in the body
    store under `key` (or here, for a page larger than the whole budget)."""

    key: str
    body: bytes | None
    etag: str
    head200: Head
    head304: Head


@dataclass(frozen=True, slots=True)
class ErrorBody:
    """The root's 404.html, as the body of every 404."""

    head: Head
    body: bytes


class Pages:
    """Makes the server's own pages; listings keep their bodies in the
    body store like files."""

    def __init__(self, bodies: BodyStore, resolver: Resolver) -> None:
        self.bodies = bodies
        self.resolver = resolver
        self.errors = {code: self._error_page(code) for code in _ERROR_CODES}

    def _error_page(self, code: int) -> tuple[Head, bytes]:
        body = f"{code} {reason(code)}\n".encode()
        extra: tuple[Field, ...] = ()
        if code == 405:
            extra = ((b"Allow", b"GET, HEAD"),)
        elif code == 503:
            extra = ((b"Retry-After", b"1"),)
        head = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
                *extra,
            )
        )
        return head, body

    def short(self, status: int, extra: tuple[Field, ...], head_only: bool) -> Response:
        body = b"%d %s\n" % (status, reason(status).encode())
        hd = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/plain; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *extra,
            )
        )
        return Response(status, hd, b"" if head_only else body)

    def answer(self, ent: Page, head_only: bool, headers: Mapping[bytes, bytes]) -> Response | None:
        """A listing's answer, or None if its body was dropped from the store
        since (the folder is then listed again)."""
        inm = headers.get(b"if-none-match")
        if inm is not None and etag_matches(inm, ent.etag):
            return Response(304, ent.head304)
        if head_only:
            return Response(200, ent.head200)
        body = ent.body if ent.body is not None else self.bodies.get(ent.key)
        if body is None:
            return None
        return Response(200, ent.head200, body)

    def listing(self, body: bytes) -> Page:
        # Listings change whenever a name is added or removed, and the
        # folder's mtime is no validator for that (a rename within it is
        # seen, a file's edit is not, and the page shows no file's details
        # anyway): the tag is a hash of the page itself, and "no-cache"
        # makes every use a revalidation, answered 304 while it is the same.
        tag = '"%s"' % hashlib.blake2b(body, digest_size=12).hexdigest()
        validators = ((b"Cache-Control", b"no-cache"), (b"ETag", tag.encode()))
        head200 = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                *validators,
            )
        )
        key = "page:" + tag  # a hash of the page: equal pages share a body
        kept = self.bodies.put(key, body)
        return Page(key, None if kept else body, tag, head200, Head((*SERVER_FIELDS, *validators)))

    def not_found(self) -> ErrorBody | bool:
        """The root's 404.html, or False where there is none (or it is
        larger than a body kept in memory)."""
        try:
            _, fd, st = self.resolver.open(os.path.join(self.resolver.root, "404.html"))
        except Refused:
            return False
        try:
            if not stat.S_ISREG(st.st_mode) or st.st_size > MEMORY_MAX:
                return False
            body = read_fd(fd, st.st_size)
        finally:
            os.close(fd)
        head = Head(
            (
                *SERVER_FIELDS,
                (b"Content-Type", b"text/html; charset=utf-8"),
                (b"Content-Length", b"%d" % len(body)),
                (b"Cache-Control", b"no-store"),
            )
        )
        return ErrorBody(head, body)


def listing_page(names: list[str], parts: list[str]) -> bytes:
    # Names come from the file system: each is escaped for the page, and its
    # link is a relative path that no name can turn into a scheme.
    title = html.escape(shown("/" + "".join(p + "/" for p in parts)))
    items = "".join(
        f'<li><a href="{html.escape(listing_href(n))}">{html.escape(shown(n))}</a></li>\n'
        for n in names
    )
    body = (
        f'<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
        f"<title>Index of {title}</title></head>\n<body><h1>Index of {title}</h1>\n"
        f"<ul>\n{items}</ul>\n</body></html>\n"
    )
    return body.encode()
