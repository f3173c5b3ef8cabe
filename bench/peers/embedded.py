"""Static files inside an application: quorva's ASGI and WSGI adapters
against what users mount instead, each under the same host server.

Every entry here is one (host, app) pair, in a group per host: uvicorn
and granian run an ASGI app (quorva.asgi.StaticFiles, servestatic's
ServeStaticASGI, Starlette's StaticFiles), gunicorn a WSGI middleware
around a 404 app (quorva.wsgi.StaticFiles, servestatic's ServeStatic,
whitenoise's WhiteNoise), each serving the folder at "/".  The report
sets each app beside quorva's under the same host.

Run as a script, `embedded.py APP HOST VARIANT ROOT PORT GZIP_LEVEL`:
quorva's apps under the interpreter that has quorva, the peers under the
benchmark environment's.  servestatic and whitenoise compress nothing on
the fly (their gzip answers are pre-compressed siblings), so their gzip
rows get the folder with siblings; Starlette's get GZipMiddleware.
"""

import os
import sys

HERE = os.path.abspath(__file__)

# The uvicorn group's Starlette entry is the standalone table's
# "uvicorn+Starlette" (uvicorn_starlette.py), which is the same pairing.
HOSTS = {
    "uvicorn": "uvicorn (one worker, httptools, uvloop where installed, access log off)",
    "granian": "granian (`--interface asgi`, one worker, its default loop, log off)",
    "gunicorn": "gunicorn (one sync worker, log level warning)",
}

# (name, app, host, precompressed, gzip variant, describe)
ENTRIES = (
    ("quorva ASGI@uvicorn", "quorva-asgi", "uvicorn", False, False,
     "`quorva.asgi.StaticFiles(ROOT)`"),
    ("servestatic ASGI@uvicorn", "servestatic-asgi", "uvicorn", True, False,
     "`servestatic.ServeStaticASGI(None, root=ROOT)`, its gzip rows from siblings"),
    ("quorva ASGI@granian", "quorva-asgi", "granian", False, False,
     "`quorva.asgi.StaticFiles(ROOT)`"),
    ("servestatic ASGI@granian", "servestatic-asgi", "granian", True, False,
     "`servestatic.ServeStaticASGI(None, root=ROOT)`, its gzip rows from siblings"),
    ("Starlette@granian", "starlette", "granian", False, True,
     "Starlette's `StaticFiles` mounted at /, GZipMiddleware(compresslevel={gzip_level}) "
     "on the gzip rows"),
    ("quorva WSGI@gunicorn", "quorva-wsgi", "gunicorn", False, False,
     "`quorva.wsgi.StaticFiles(ROOT, app=not_found, prefix='/')`"),
    ("servestatic WSGI@gunicorn", "servestatic-wsgi", "gunicorn", True, False,
     "`servestatic.ServeStatic(not_found, root=ROOT)`, its gzip rows from siblings"),
    ("whitenoise@gunicorn", "whitenoise", "gunicorn", True, False,
     "`whitenoise.WhiteNoise(not_found, root=ROOT)`, its gzip rows from siblings"),
)  # fmt: skip


def argv(app, host, variant, root, port, tmp, *, gzip_level, quorva_python):
    python = quorva_python if app.startswith("quorva") else sys.executable
    return [python, HERE, app, host, variant, root, str(port), str(gzip_level)]


# -- the apps ------------------------------------------------------------------


def _not_found(environ, start_response):
    start_response("404 Not Found", [("Content-Length", "0")])
    return [b""]


def make_app(app, variant, root, gzip_level):
    if app == "quorva-asgi":
        from quorva.asgi import StaticFiles

        return StaticFiles(root)
    if app == "servestatic-asgi":
        from servestatic import ServeStaticASGI

        return ServeStaticASGI(None, root=root)
    if app == "starlette":
        from starlette.applications import Starlette
        from starlette.middleware import Middleware
        from starlette.middleware.gzip import GZipMiddleware
        from starlette.routing import Mount
        from starlette.staticfiles import StaticFiles

        middleware = (
            [Middleware(GZipMiddleware, compresslevel=gzip_level)] if variant == "gzip" else []
        )
        return Starlette(
            routes=[Mount("/", app=StaticFiles(directory=root))], middleware=middleware
        )
    if app == "quorva-wsgi":
        from quorva.wsgi import StaticFiles

        return StaticFiles(root, app=_not_found, prefix="/")
    if app == "servestatic-wsgi":
        from servestatic import ServeStatic

        return ServeStatic(_not_found, root=root)
    if app == "whitenoise":
        from whitenoise import WhiteNoise

        return WhiteNoise(_not_found, root=root)
    raise SystemExit(f"embedded.py: unknown app {app}")


def from_env():
    """The app named by the environment serve() sets: granian's workers
    import it by name."""
    e = os.environ
    return make_app(e["BENCH_APP"], e["BENCH_VARIANT"], e["BENCH_ROOT"], int(e["BENCH_GZIP"]))


def serve(app, host, variant, root, port, gzip_level):
    os.environ.update(
        BENCH_APP=app, BENCH_VARIANT=variant, BENCH_ROOT=root, BENCH_GZIP=str(gzip_level)
    )
    application = make_app(app, variant, root, gzip_level)
    if host == "uvicorn":
        import uvicorn

        uvicorn.run(
            application, host="127.0.0.1", port=port, workers=1, access_log=False,
            log_level="warning",
        )  # fmt: skip
    elif host == "granian":
        from granian import Granian

        here = os.path.dirname(HERE)
        os.environ["PYTHONPATH"] = os.pathsep.join(
            filter(None, (here, os.environ.get("PYTHONPATH")))
        )
        sys.path.insert(0, here)
        Granian(
            "embedded:from_env", address="127.0.0.1", port=port, interface="asgi",
            workers=1, log_enabled=False, factory=True,
        ).serve()  # fmt: skip
    elif host == "gunicorn":
        from gunicorn.app.base import BaseApplication

        class Host(BaseApplication):
            def load_config(self):
                for key, value in {
                    "bind": f"127.0.0.1:{port}", "workers": 1, "worker_class": "sync",
                    "loglevel": "warning", "accesslog": None,
                }.items():  # fmt: skip
                    self.cfg.set(key, value)

            def load(self):
                return application

        Host().run()
    else:
        raise SystemExit(f"embedded.py: unknown host {host}")


if __name__ == "__main__":
    a = sys.argv[1:]
    serve(a[0], a[1], a[2], a[3], int(a[4]), int(a[5]))
