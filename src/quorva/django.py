"""quorva for Django: a middleware that serves the static files, and
storages that compress them at ``collectstatic``.

    MIDDLEWARE = [
        "django.middleware.security.SecurityMiddleware",
        "quorva.django.StaticFilesMiddleware",
        ...
    ]
    STORAGES = {..., "staticfiles": {
        "BACKEND": "quorva.django.CompressedManifestStaticFilesStorage"}}

`StaticFilesMiddleware` answers requests under ``STATIC_URL`` from
``STATIC_ROOT`` through an `App` (so every rule of app.py holds: validators,
ranges, siblings, the resolver's refusals), under WSGI and ASGI alike (one
class; Django tells it which mode it runs in).  A path it has no file for
goes on to Django, as does everything outside ``STATIC_URL``.

- With a manifest (``staticfiles.json``, as ``ManifestStaticFilesStorage``
  writes it, or ``manifest.json``), every hashed name in it gets
  ``max-age=31536000, immutable`` and every original the short max-age,
  whatever its name looks like; without one, names that look hashed
  (caching.FINGERPRINT) get the year.
- With ``DEBUG`` (or ``QUORVA_USE_FINDERS``), files are found by Django's
  staticfiles finders (app ``static/`` folders, ``STATICFILES_DIRS``), so no
  ``collectstatic`` is needed, every request looks at the file again, and
  nothing is cached for long (``max-age=0``).
- A full URL as ``STATIC_URL`` (a CDN) makes it step aside, with one
  warning at start.

Settings of its own, each optional (`SETTINGS`): ``QUORVA_MAX_AGE``
(seconds; default 60, 0 with DEBUG), ``QUORVA_CACHE_CONTROL`` (rules, a
dict or pairs), ``QUORVA_INDEX`` (answer a folder with its index.html;
default off), ``QUORVA_SPA``, ``QUORVA_CORS`` (default ``"*"``; None turns
it off; or a list of origins), ``QUORVA_HEADERS`` (``(glob, name,
value)`` rules), ``QUORVA_ADD_HEADERS`` (a callable or its dotted path),
``QUORVA_MIME_TYPES``, ``QUORVA_GZIP``, ``QUORVA_CACHE_MB``,
``QUORVA_FOLLOW_SYMLINKS`` (links that lead out of the folder, as
``collectstatic --link`` makes them; default off), ``QUORVA_USE_FINDERS``, ``QUORVA_MANIFEST`` (read the manifest; default
on) and ``QUORVA_SERVE_MEDIA`` (also serve ``MEDIA_ROOT`` under
``MEDIA_URL``; never with the year, since uploads keep their names).
A ``QUORVA_`` setting not among them is an error at start (a typo).

`CompressedStaticFilesStorage` and `CompressedManifestStaticFilesStorage`
write ``.gz``, ``.br`` and ``.zst`` siblings of every file worth it during
``collectstatic``, by the code of ``python -m quorva compress``.
"""

from __future__ import annotations

import json
import logging
import os
import sys
from collections.abc import AsyncIterator, Callable, Iterator, Mapping
from typing import Any, Final, cast
from urllib.parse import urlsplit

from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.conf import settings
from django.contrib.staticfiles import finders
from django.contrib.staticfiles.storage import (
    ManifestStaticFilesStorage,
    StaticFilesStorage,
    staticfiles_storage,
)
from django.core.exceptions import ImproperlyConfigured, MiddlewareNotUsed
from django.http import HttpRequest, HttpResponse, StreamingHttpResponse
from django.urls import get_script_prefix
from django.utils.module_loading import import_string

from quorva import compress
from quorva.app import REQUEST_HEADERS, App
from quorva.cachecontrol import IMMUTABLE
from quorva.embed import encoded, relocated
from quorva.response import Response
from quorva.wsgi import PIECE, _Span

__all__ = [
    "SETTINGS",
    "CompressedManifestStaticFilesStorage",
    "CompressedStaticFilesStorage",
    "StaticFilesMiddleware",
]

LOG: Final = logging.getLogger("quorva.django")

# The settings of its own, by name, and their defaults; None: decided by
# DEBUG (see `_options`).
SETTINGS: Final[Mapping[str, object]] = {
    "QUORVA_MAX_AGE": None,
    "QUORVA_CACHE_CONTROL": (),
    "QUORVA_INDEX": False,
    "QUORVA_SPA": False,
    "QUORVA_CORS": "*",
    "QUORVA_HEADERS": (),
    "QUORVA_ADD_HEADERS": None,
    "QUORVA_MIME_TYPES": {},
    "QUORVA_GZIP": True,
    "QUORVA_CACHE_MB": 64,
    "QUORVA_FOLLOW_SYMLINKS": False,
    "QUORVA_USE_FINDERS": None,
    "QUORVA_MANIFEST": True,
    "QUORVA_SERVE_MEDIA": False,
}

# The max-age of files whose names may change content: short enough that
# a deploy shows within a minute, long enough to spare revalidations.
SHORT_MAX_AGE: Final = 60

# Request headers App reads, by their keys in request.META.
_META: Final = tuple(
    ("HTTP_" + name.decode("ascii").upper().replace("-", "_"), name)
    for name in sorted(REQUEST_HEADERS)
)

# Manifests other storages write, after the storage's own manifest_name.
_MANIFESTS: Final = ("staticfiles.json", "manifest.json")


def _setting(name: str) -> Any:
    return getattr(settings, name, SETTINGS[name])


def _check_settings() -> None:
    unknown = sorted(n for n in dir(settings) if n.startswith("QUORVA_") and n not in SETTINGS)
    if unknown:
        raise ImproperlyConfigured(
            f"quorva.django: unknown settings {', '.join(unknown)}; known: {', '.join(SETTINGS)}"
        )


def _debug_mode() -> bool:
    use = _setting("QUORVA_USE_FINDERS")
    return bool(settings.DEBUG if use is None else use)


def _options(debug: bool) -> dict[str, Any]:
    """App's options from the settings."""
    max_age = _setting("QUORVA_MAX_AGE")
    if max_age is None:
        max_age = 0 if debug else SHORT_MAX_AGE
    add = _setting("QUORVA_ADD_HEADERS")
    if isinstance(add, str):
        add = import_string(add)
    rules = _setting("QUORVA_CACHE_CONTROL")
    return {
        "max_age": int(max_age),
        "cache_control": dict(rules) if isinstance(rules, Mapping) else tuple(rules),
        "spa": bool(_setting("QUORVA_SPA")),
        "cors": _setting("QUORVA_CORS") or None,
        "headers": tuple(tuple(r) for r in _setting("QUORVA_HEADERS")),
        "add_headers": add,
        "mime_types": dict(_setting("QUORVA_MIME_TYPES")),
        "gzip": bool(_setting("QUORVA_GZIP")),
        "cache_mb": int(_setting("QUORVA_CACHE_MB")),
        "follow_symlinks": bool(_setting("QUORVA_FOLLOW_SYMLINKS")),
    }


def _prefix(url: str | None, what: str) -> str | None:
    """The path below the script prefix that a STATIC_URL or MEDIA_URL
    names ("/static/"), or None where nothing is served: no URL, or a full
    URL (a CDN or another host: its files are not asked of this one)."""
    if not url:
        return None
    parts = urlsplit(url)
    if parts.scheme or parts.netloc:
        LOG.warning(
            "quorva.django: %s is a full URL (%s): its files are served from there, "
            "so this middleware leaves them alone",
            what,
            url,
        )
        return None
    path = parts.path if parts.path.startswith("/") else "/" + parts.path
    # Django puts the script prefix before a relative STATIC_URL; requests
    # are matched by their path below it (request.path_info).
    script = (getattr(settings, "FORCE_SCRIPT_NAME", None) or get_script_prefix()).rstrip("/")
    if script and path.startswith(script + "/"):
        path = path[len(script) :]
    return "/" + path.strip("/") + "/" if path.strip("/") else "/"


def manifest_paths(root: str, max_age: int) -> dict[str, str] | None:
    """The Cache-Control of each name a manifest in `root` lists: its
    hashed names the year, its originals `max_age`; None without one.
    A manifest is Django's (``{"paths": {original: hashed}}``), a plain
    ``{original: hashed}``, or a bundler's (``{source: {"file": hashed}}``)."""
    names = [getattr(staticfiles_storage, "manifest_name", None), *_MANIFESTS]
    for name in names:
        if not name:
            continue
        try:
            with open(os.path.join(root, name), "rb") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        paths = data.get("paths", data) if isinstance(data, dict) else None
        if not isinstance(paths, dict):
            continue
        out: dict[str, str] = {}
        short = f"max-age={max_age}"
        for original, entry in paths.items():
            # A bundler's manifest keeps the output name under "file".
            hashed = entry.get("file") if isinstance(entry, dict) else entry
            if isinstance(original, str) and isinstance(hashed, str) and original != hashed:
                out["/" + original.lstrip("/")] = short
                out["/" + hashed.lstrip("/")] = IMMUTABLE
        return out
    return None


class _Mount:
    """One URL prefix and the files behind it."""

    def __init__(self, prefix: str, app: App | None, finders_options: dict[str, Any] | None,
                 index: bool) -> None:  # fmt: skip
        self.prefix = prefix
        self.app = app  # the collected folder, where there is one
        self.index = index
        # With finders: an App per folder they lead to, made as found.
        self.finders_options = finders_options
        self.found: dict[str, App] = {}

    def answer(self, method: bytes, route: str, query: bytes,
               headers: dict[bytes, bytes]) -> Response | None:  # fmt: skip
        """App's answer for the path below the prefix ("/css/a.css"), or
        None where Django should answer instead."""
        if not self.index and route.endswith("/"):
            return None
        for app, below in self._apps(route):
            target = encoded(below.encode("utf-8", "surrogateescape"))
            if query:
                target += b"?" + query
            resp = app.respond(method, target, headers)
            if resp.status == 404 or (resp.status == 301 and not self.index):
                resp.close()
                continue
            return resp
        return None

    def _apps(self, route: str) -> Iterator[tuple[App, str]]:
        """The Apps that may have the path, each with the path it is asked."""
        if self.finders_options is not None:
            found = self._by_finders(route)
            if found is not None:
                yield found
        if self.app is not None:
            yield self.app, route

    def _by_finders(self, route: str) -> tuple[App, str] | None:
        """The App of the folder a finder finds the path in, and the path
        below that folder; the App serves it through its own resolver, so
        the finders only choose where to look."""
        rel = route.lstrip("/")
        parts = rel.split("/")
        if not rel or any(p in ("", ".", "..") or p.startswith(".") for p in parts):
            return None
        found = finders.find(rel)
        if isinstance(found, list):
            found = found[0] if found else None
        if not found:
            return None
        found = os.fspath(found)
        # The folder is what comes before the path's tail; a finder with a
        # prefix (STATICFILES_DIRS' ("vendor", dir)) drops its first parts.
        for k in range(len(parts)):
            tail = os.path.join(*parts[k:])
            if found.endswith(os.sep + tail):
                return self._app_for(found[: -len(tail) - 1] or os.sep), "/" + "/".join(parts[k:])
        return None

    def _app_for(self, root: str) -> App:
        app = self.found.get(root)
        if app is None:
            assert self.finders_options is not None
            app = self.found[root] = App(root, **self.finders_options)
        return app


def _static_mount() -> _Mount | None:
    prefix = _prefix(settings.STATIC_URL, "STATIC_URL")
    if prefix is None:
        return None
    debug = _debug_mode()
    options = _options(debug)
    index = bool(_setting("QUORVA_INDEX"))
    root = getattr(settings, "STATIC_ROOT", None)
    app = None
    if root and os.path.isdir(root):
        root = os.fspath(root)
        paths = manifest_paths(root, options["max_age"]) if _setting("QUORVA_MANIFEST") else None
        app = App(root, cache_paths=paths, **options)
    elif not debug:
        LOG.warning(
            "quorva.django: STATIC_ROOT (%s) is not a folder: run manage.py collectstatic",
            root,
        )
        return None
    if not debug:
        return _Mount(prefix, app, None, index)
    # Every request looks at the file again (meta_ttl 0), nothing gets the
    # year: names found by the finders are the sources, edited in place.
    dev = {**options, "fingerprint": None}
    return _Mount(prefix, app, {**dev, "meta_ttl": 0.0}, index)


def _media_mount() -> _Mount | None:
    if not _setting("QUORVA_SERVE_MEDIA"):
        return None
    prefix = _prefix(settings.MEDIA_URL, "MEDIA_URL")
    root = getattr(settings, "MEDIA_ROOT", None)
    if prefix is None or not root:
        return None
    os.makedirs(root, exist_ok=True)
    options = {**_options(_debug_mode()), "fingerprint": None}
    return _Mount(prefix, App(os.fspath(root), **options), None, bool(_setting("QUORVA_INDEX")))


class StaticFilesMiddleware:
    """Serves STATIC_ROOT under STATIC_URL (module docstring); put it
    right after SecurityMiddleware."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        self.get_response = get_response
        self.is_async = iscoroutinefunction(get_response)
        if self.is_async:
            markcoroutinefunction(self)
        _check_settings()
        mounts = [m for m in (_static_mount(), _media_mount()) if m is not None]
        if not mounts:
            raise MiddlewareNotUsed("quorva.django: nothing to serve")
        # The longest prefix first: MEDIA_URL may lie below STATIC_URL's.
        self.mounts = sorted(mounts, key=lambda m: -len(m.prefix))

    def __call__(self, request: HttpRequest) -> Any:
        if self.is_async:
            return self.__acall__(request)
        answer = self._answer(request)
        return self.get_response(request) if answer is None else answer

    async def __acall__(self, request: HttpRequest) -> Any:
        answer = self._answer(request)
        return await self.get_response(request) if answer is None else answer

    def _answer(self, request: HttpRequest) -> HttpResponse | StreamingHttpResponse | None:
        route: str = request.path_info
        for mount in self.mounts:
            if route.startswith(mount.prefix):
                break
        else:
            return None
        meta = request.META
        headers = {name: meta[key].encode("latin-1") for key, name in _META if key in meta}
        method = (request.method or "GET").encode("latin-1")
        query = meta.get("QUERY_STRING", "").encode("latin-1")
        below = route[len(mount.prefix) - 1 :]
        resp = mount.answer(method, below, query, headers)
        if resp is None:
            return None
        script = request.path[: len(request.path) - len(route)]
        resp = relocated(resp, encoded((script + mount.prefix[:-1]).encode("utf-8")))
        return _django_response(resp, self.is_async)


def _django_response(resp: Response, is_async: bool) -> HttpResponse | StreamingHttpResponse:
    """App's answer as Django's: its fields as they are (Server aside, the
    host's own), the body from memory or the file, which the response
    closes when Django closes it."""
    out: HttpResponse | StreamingHttpResponse
    if resp.fd < 0:
        out = HttpResponse(resp.body, status=resp.status)
    else:
        fd = resp.detach()
        try:
            out = _FileResponse(fd, resp.offset, resp.count, resp.status, is_async)
        except BaseException:
            os.close(fd)
            raise
    fields = resp.head.hosted_str()
    if not any(name == "Content-Type" for name, _ in fields):
        del out["Content-Type"]
    for name, value in fields:
        out[name] = value
    return out


class _FileResponse(StreamingHttpResponse):  # type: ignore[misc]  # Django ships no types
    """`count` bytes of a file from `offset`.  Under WSGI its
    `file_to_stream` lets the server's wsgi.file_wrapper send it
    (gunicorn: by sendfile); under ASGI its pieces are read as they go."""

    block_size = PIECE

    def __init__(self, fd: int, offset: int, count: int, status: int, is_async: bool) -> None:
        span = _Span(fd, offset, count)
        close = span.close  # Django replaces the attribute with its own close
        content: Any = _apieces(span) if is_async else iter(lambda: span.read(PIECE), b"")
        super().__init__(content, status=status)
        self._resource_closers.append(close)
        if not is_async:
            self.file_to_stream = span


async def _apieces(span: _Span) -> AsyncIterator[bytes]:
    try:
        while data := span.read(PIECE):
            yield data
    finally:
        span.close()


# -- storages ---------------------------------------------------------------


def _compressed(location: str, dry_run: bool) -> Iterator[tuple[str, str, bool]]:
    """Writes the siblings below `location`, yielding one (name, sibling,
    True) per sibling written, as collectstatic counts post-processed
    files; then prints one line, as collectstatic prints its own."""
    if dry_run:
        return
    found, missing = compress.encoders()
    for line in missing:
        print(f"quorva: {line}", file=sys.stderr)
    paths, results, errors = compress.compress_tree(location, list(found))
    for line in errors:
        print(f"quorva: skipped: {line}", file=sys.stderr)
    written = 0
    before = after = 0
    for result in results:
        name = os.path.relpath(result.path, location).replace(os.sep, "/")
        for suffix in result.written:
            written += 1
            yield name, name + suffix, True
        before += result.before
        after += result.after
    codings = ", ".join(s.lstrip(".") for s in found)
    print(
        f"quorva: {len(paths)} files looked at, {written} siblings written ({codings}; "
        f"{before:,} -> {after:,} bytes)"
    )


class CompressedStaticFilesStorage(StaticFilesStorage):  # type: ignore[misc]
    """StaticFilesStorage that writes ``.gz``, ``.br`` and ``.zst``
    siblings of every file worth it at collectstatic, skipping those that
    do not shrink."""

    def post_process(self, paths: Mapping[str, Any], dry_run: bool = False,
                     **options: Any) -> Iterator[tuple[str, str, bool]]:  # fmt: skip
        yield from _compressed(cast(str, self.location), dry_run)


class CompressedManifestStaticFilesStorage(ManifestStaticFilesStorage):  # type: ignore[misc]
    """ManifestStaticFilesStorage (hashed names and staticfiles.json) that
    then compresses as CompressedStaticFilesStorage does, hashed names and
    originals alike."""

    def post_process(self, paths: Mapping[str, Any], dry_run: bool = False,
                     **options: Any) -> Iterator[tuple[str, str, bool]]:  # fmt: skip
        failed = False
        for item in super().post_process(paths, dry_run, **options):
            failed = failed or isinstance(item[2], Exception)
            yield item
        if not failed:
            yield from _compressed(cast(str, self.location), dry_run)
