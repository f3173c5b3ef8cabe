"""The README's examples for applications run as written.

Each ``python`` block of its "Inside a Python application" section is
saved as main.py in a fresh project folder (with the folders it names and,
for Django, a minimal mysite package) and imported by a child interpreter,
which then asks the application it made for a file under /static/ and for
a path of the application's own.
"""

from __future__ import annotations

import importlib.util
import os
import pathlib
import re
import textwrap
from collections.abc import Callable

import pytest
from conftest import REPO

SECTION = "## Inside a Python application"


def blocks() -> list[str]:
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.index("\n## ", start + len(SECTION))
    return re.findall(r"```python\n(.*?)```", text[start:end], re.S)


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

# Per block, in the README's order: what it needs, its object, its driver,
# and how the application's own answer to /own begins (FastAPI's and
# Flask's own 404 pages, the Django project's view).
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

EXAMPLES = [
    ("fastapi", ("fastapi",), "main.app", ASGI_DRIVER, """404 b'{"detail":"Not Found"}'"""),
    ("django-settings", ("django",), SETTINGS, WSGI_DRIVER, "200 b'own'"),
    ("django-asgi", ("django",), "main.application", ASGI_DRIVER, "200 b'own'"),
    ("django-wsgi", ("django",), "main.application", WSGI_DRIVER, "200 b'own'"),
    ("flask", ("flask",), "main.app", FLASK_DRIVER, "404 b'<!doctype html>"),
]


def test_every_example_is_run() -> None:
    assert len(blocks()) == len(EXAMPLES)


@pytest.mark.parametrize(
    ("index", "needs", "obj", "driver", "own"),
    [(i, *e[1:]) for i, e in enumerate(EXAMPLES)],
    ids=[e[0] for e in EXAMPLES],
)
def test_example_runs_as_written(
    tmp_path: pathlib.Path,
    child: Callable[..., str],
    index: int,
    needs: tuple[str, ...],
    obj: str,
    driver: str,
    own: str,
) -> None:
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
            f.write("\n" + blocks()[index])
        made = DJANGO_APP
    else:
        (tmp_path / "main.py").write_text(blocks()[index])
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
