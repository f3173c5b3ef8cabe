"""The examples for applications, in the README and in docs/, run as written.

Each ``python`` block of the sections in `SOURCES` is saved as main.py in a
fresh project folder (with the folders it names and, for Django, a minimal
mysite package) and imported by a child interpreter, which then asks the
application it made for a file under /static/ and for a path of the
application's own.  The other examples of the pages: tests/test_docs.py.
"""

from __future__ import annotations

import importlib.util
import pathlib
import textwrap
from collections.abc import Callable

import pytest
from doc_blocks import blocks, read, section

# What the child does with the module it imported: its application object,
# and how to call it.
ASGI_DRIVER = """
import asyncio

async def get(app, path):
    out = []
    requests = [{"type": "http.request", "body": b"", "more_body": False}]
    async def receive():
        if requests:
            return requests.pop()
        await asyncio.Event().wait()  # the client stays
    async def send(message):
        out.append(message)
    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
        "method": "GET", "scheme": "http", "path": path, "raw_path": path.encode(),
        "root_path": "", "query_string": b"", "headers": [(b"host", b"testserver")],
        "server": ("testserver", 80), "client": ("127.0.0.1", 1), "extensions": {},
    }
    await app(scope, receive, send)
    body = b"".join(m.get("body", b"") for m in out if m["type"] == "http.response.body")
    return out[0]["status"], body

for path in ("/static/hello.txt", "/own"):
    print(*asyncio.run(get(APP, path)))
"""

WSGI_DRIVER = """
import wsgiref.util

def get(app, path):
    environ = {"PATH_INFO": path, "HTTP_HOST": "testserver"}
    wsgiref.util.setup_testing_defaults(environ)
    got = []
    body = app(environ, lambda status, headers, exc=None: got.append(status))
    try:
        data = b"".join(body)
    finally:
        getattr(body, "close", lambda: None)()
    return int(got[0].split()[0]), data

for path in ("/static/hello.txt", "/own"):
    print(*get(APP, path))
"""

DJANGO = {
    "mysite/__init__.py": "",
    "mysite/settings.py": """
        from pathlib import Path
        BASE_DIR = Path(__file__).resolve().parent.parent
        SECRET_KEY = "readme"
        ALLOWED_HOSTS = ["*"]
        ROOT_URLCONF = "mysite.urls"
        INSTALLED_APPS = ["django.contrib.sessions"]
        MIDDLEWARE = []
        STATIC_URL = "static/"
        STATIC_ROOT = BASE_DIR / "staticfiles"
    """,
    "mysite/urls.py": """
        from django.http import HttpResponse
        from django.urls import path
        urlpatterns = [path("own", lambda request: HttpResponse(b"own"))]
    """,
}

# The Flask example keeps Flask's static route for the URLs templates build.
FLASK_DRIVER = (
    WSGI_DRIVER
    + """
from flask import url_for
with APP.test_request_context():
    print(url_for("static", filename="hello.txt"))
"""
)

# A settings block goes at the end of the project's settings; the child
# then serves through the project's own WSGI application.
SETTINGS = "SETTINGS"
DJANGO_APP = """
os.environ["DJANGO_SETTINGS_MODULE"] = "mysite.settings"
from django.core.wsgi import get_wsgi_application
APP = get_wsgi_application()
"""

# Per kind of example: what it needs, its object, its driver, and how the
# application's own answer to /own begins (FastAPI's, Starlette's and
# Flask's own 404 pages, the Django project's view, an application of the
# example's own).
KINDS = {
    "fastapi": (("fastapi",), "main.app", ASGI_DRIVER, """404 b'{"detail":"Not Found"}'"""),
    "starlette": (("starlette",), "main.app", ASGI_DRIVER, "404 b'Not Found'"),
    "asgi": ((), "main.application", ASGI_DRIVER, "200 b'own'"),
    "django-settings": (("django",), SETTINGS, WSGI_DRIVER, "200 b'own'"),
    "django-asgi": (("django",), "main.application", ASGI_DRIVER, "200 b'own'"),
    "django-wsgi": (("django",), "main.application", WSGI_DRIVER, "200 b'own'"),
    "flask": (("flask",), "main.app", FLASK_DRIVER, "404 b'<!doctype html>"),
    "wsgi": ((), "main.application", WSGI_DRIVER, "200 b'own'"),
}

# Where the examples are: a page, its section (a heading line), and the
# kinds of its python blocks in their order there.
SOURCES = [
    ("README.md", "## Inside a Python application", ("fastapi", "flask", "django-settings")),
    (
        "docs/adapters.md",
        "# Inside an ASGI or WSGI application",
        ("starlette", "asgi", "flask", "wsgi"),
    ),
    ("docs/django.md", "## Settings", ("django-settings",)),
    ("docs/django.md", "## Wrapping the application instead", ("django-asgi", "django-wsgi")),
]


def source_blocks(page: str, heading: str) -> list[str]:
    return blocks(section(read(page), heading), "python")


EXAMPLES = [
    (f"{page}:{kind}:{i}", page, heading, i, kind)
    for page, heading, kinds in SOURCES
    for i, kind in enumerate(kinds)
]


@pytest.mark.parametrize(
    ("page", "heading", "kinds"), SOURCES, ids=[f"{p}:{h.lstrip('# ')}" for p, h, _ in SOURCES]
)
def test_every_example_is_run(page: str, heading: str, kinds: tuple[str, ...]) -> None:
    assert len(source_blocks(page, heading)) == len(kinds)


@pytest.mark.parametrize(
    ("page", "heading", "index", "kind"), [e[1:] for e in EXAMPLES], ids=[e[0] for e in EXAMPLES]
)
def test_example_runs_as_written(
    tmp_path: pathlib.Path,
    child: Callable[..., str],
    page: str,
    heading: str,
    index: int,
    kind: str,
) -> None:
    needs, obj, driver, own = KINDS[kind]
    block = source_blocks(page, heading)[index]
    for module in needs:
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    for folder in ("static", "staticfiles"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "hello.txt").write_bytes(b"hello")
    for name, text in DJANGO.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(textwrap.dedent(text))
    if obj == SETTINGS:
        with open(tmp_path / "mysite/settings.py", "a") as f:
            f.write("\n" + block)
        made = DJANGO_APP
    else:
        (tmp_path / "main.py").write_text(block)
        made = f"import main\nAPP = {obj}\n"
    prelude = f"""
        import os, sys
        os.chdir({str(tmp_path)!r})
        sys.path.insert(0, {str(tmp_path)!r})
    """
    out = child(textwrap.dedent(prelude) + made + driver).splitlines()
    assert out[0] == "200 b'hello'"
    assert out[1].startswith(own), out[1]
    if driver is FLASK_DRIVER:
        assert out[2] == "/static/hello.txt"
