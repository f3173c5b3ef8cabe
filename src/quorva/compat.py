"""What the standard library of the CPython versions quorva runs on (3.10
to 3.13) spells or answers differently, bridged here so that the rest of
the package reads, and behaves, the same on all of them.  Each bridge takes the newest version's own
call where it exists, so a 3.13 run goes through exactly the calls it
always made; an older version gets the equivalent, with the same result.
"""

from __future__ import annotations

import asyncio
import mimetypes
import sys
import zlib
from collections.abc import Callable, Coroutine
from http import HTTPStatus
from typing import Any, Final, TypeVar

__all__ = ["gzip_compress", "python_types", "run", "status_phrase"]

T = TypeVar("T")


# Reason phrases that 3.13's http.HTTPStatus took from RFC 9110 (§15.5.14,
# §15.5.15, §15.5.17, §15.5.21); 3.10 to 3.12 still give RFC 7231's
# ("Request Entity Too Large", "Request-URI Too Long", "Requested Range
# Not Satisfiable", "Unprocessable Entity").
_PHRASES_313: Final = {
    413: "Content Too Large",
    414: "URI Too Long",
    416: "Range Not Satisfiable",
    422: "Unprocessable Content",
}

# The entries of 3.13's built-in mimetypes table (strict) that 3.10 to 3.12
# lack or give otherwise: 3.10 misses all of them and has image/x-ms-bmp and
# application/javascript; 3.11 and 3.12 miss the Markdown, reST, RTF and
# WebP ones.
_TYPES_313: Final = {
    ".avif": "image/avif",
    ".bmp": "image/bmp",
    ".js": "text/javascript",
    ".markdown": "text/markdown",
    ".md": "text/markdown",
    ".mjs": "text/javascript",
    ".n3": "text/n3",
    ".nq": "application/n-quads",
    ".nt": "application/n-triples",
    ".rst": "text/x-rst",
    ".rtf": "text/rtf",
    ".srt": "text/plain",
    ".trig": "application/trig",
    ".vtt": "text/vtt",
    ".webp": "image/webp",
}


def status_phrase(status: int) -> str:
    """The reason phrase of `status` as 3.13's http.HTTPStatus has it."""
    if sys.version_info < (3, 13):
        phrase = _PHRASES_313.get(status)
        if phrase is not None:
            return phrase
    return HTTPStatus(status).phrase


def python_types() -> mimetypes.MimeTypes:
    """Python's own table of types, without the system's files, as 3.13
    has it built in, so that a name gets the same type whatever the
    version."""
    table = mimetypes.MimeTypes()
    if sys.version_info < (3, 13):
        for ext, ctype in _TYPES_313.items():
            table.add_type(ctype, ext, strict=True)
    return table


def gzip_compress(data: bytes, level: int) -> bytes:
    """One gzip member of `data` (mtime 0), as zlib.compress(data, level,
    wbits=31) makes it.  zlib.compress takes `wbits` from 3.11 on; before,
    a compressor object given all the input and then finished yields the
    same bytes (deflate's output does not depend on the input arriving
    with Z_FINISH or ahead of it; tests/test_compat.py compares the two).
    Level 0 alone may lay its stored blocks out otherwise, as they follow
    the output space of each call; such a member is larger than the data
    and never kept."""
    if sys.version_info >= (3, 11):
        return zlib.compress(data, level, wbits=31)
    return _gzip_by_object(data, level)


def _gzip_by_object(data: bytes, level: int) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def run(main: Coroutine[Any, Any, T], loop_factory: Callable[[], asyncio.AbstractEventLoop]) -> T:
    """asyncio.run(main, loop_factory=loop_factory): `main` on a new loop
    made by `loop_factory` (never set as the thread's current loop), then
    the tasks left cancelled, the async generators and the default
    executor shut down, and the loop closed.  3.12 added `loop_factory`
    to asyncio.run; 3.11 has it on asyncio.Runner, which asyncio.run is
    built on; 3.10 has neither, so the same steps are taken here."""
    if sys.version_info >= (3, 12):
        return asyncio.run(main, loop_factory=loop_factory)
    if sys.version_info >= (3, 11):
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main)
    return _run_by_hand(main, loop_factory)


def _run_by_hand(
    main: Coroutine[Any, Any, T], loop_factory: Callable[[], asyncio.AbstractEventLoop]
) -> T:
    loop = loop_factory()
    try:
        return loop.run_until_complete(main)
    finally:
        try:
            _cancel_all_tasks(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            loop.close()


def _cancel_all_tasks(loop: asyncio.AbstractEventLoop) -> None:
    """What asyncio.run does with the tasks `main` left behind: cancels
    them, lets them finish, and reports any that failed otherwise than by
    being cancelled to the loop's exception handler."""
    tasks = asyncio.all_tasks(loop)
    if not tasks:
        return
    for task in tasks:
        task.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    for task in tasks:
        if task.cancelled():
            continue
        exc = task.exception()
        if exc is not None:
            loop.call_exception_handler(
                {
                    "message": "unhandled exception during asyncio.run() shutdown",
                    "exception": exc,
                    "task": task,
                }
            )
