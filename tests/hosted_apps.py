"""The applications tests/test_hosted.py runs under real servers.

Each factory serves the folder named by QUORVA_TEST_SITE at /static/ and
answers GET /static/_sent with the adapter's body-path counts (JSON), so that a
test can tell which way a body went; any other path is the host's own
(404, or "app" at /app).  Started as ``module:factory`` by each server.
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from quorva import asgi, wsgi

if TYPE_CHECKING:
    if sys.version_info >= (3, 11):
        from wsgiref.types import StartResponse, WSGIEnvironment
    else:
        from _typeshed.wsgi import StartResponse, WSGIEnvironment

SITE = os.environ.get("QUORVA_TEST_SITE", ".")


def _json(counts: dict[str, int]) -> bytes:
    return json.dumps(counts).encode()


# -- ASGI -------------------------------------------------------------------


def fastapi_app() -> Any:
    """FastAPI with the adapter mounted at /static."""
    from fastapi import FastAPI
    from fastapi.responses import PlainTextResponse, Response

    static = asgi.StaticFiles(SITE)
    app = FastAPI()

    @app.get("/app")
    def home() -> PlainTextResponse:
        return PlainTextResponse("app")

    @app.get("/static/_sent")
    def sent() -> Response:
        return Response(_json(static.sent), media_type="application/json")

    app.mount("/static", static)
    return app


class _Counted:
    """An ASGI app that answers /_sent itself and passes the rest on."""

    def __init__(self, static: asgi.StaticFiles, inner: asgi.ASGIApp) -> None:
        self.static = static
        self.inner = inner

    async def __call__(self, scope: asgi.Scope, receive: asgi.Receive, send: asgi.Send) -> None:
        if scope["type"] == "http" and scope["path"].endswith("/_sent"):
            body = _json(self.static.sent)
            headers = [
                (b"content-type", b"application/json"),
                (b"content-length", b"%d" % len(body)),
            ]
            await send({"type": "http.response.start", "status": 200, "headers": headers})
            await send({"type": "http.response.body", "body": body})
            return
        await self.inner(scope, receive, send)


def bare_asgi() -> Any:
    """The adapter alone; the server puts it at /static (its root_path)."""
    static = asgi.StaticFiles(SITE)
    return _Counted(static, static)


# -- WSGI -------------------------------------------------------------------


def _minimal(environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
    if environ.get("PATH_INFO") == "/app":
        start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "3")])
        return [b"app"]
    start_response("404 Not Found", [("Content-Type", "text/plain"), ("Content-Length", "9")])
    return [b"not found"]


def _counted_wsgi(static: wsgi.StaticFiles) -> Any:
    def app(environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        if environ.get("PATH_INFO", "").endswith("/_sent"):
            body = _json(static.sent)
            start_response(
                "200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
            )
            return [body]
        return static(environ, start_response)

    return app


def wsgi_middleware() -> Any:
    """The middleware around a minimal WSGI app."""
    return _counted_wsgi(wsgi.StaticFiles(SITE, app=_minimal))


# -- Django -----------------------------------------------------------------


def django_asgi() -> Any:
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "hosted_django")
    from django.core.asgi import get_asgi_application

    static = asgi.StaticFiles(SITE, app=get_asgi_application())
    return _Counted(static, static)


def django_wsgi() -> Any:
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "hosted_django")
    from django.core.wsgi import get_wsgi_application

    return _counted_wsgi(wsgi.StaticFiles(SITE, app=get_wsgi_application()))
