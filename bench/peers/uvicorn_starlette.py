"""uvicorn serving Starlette's StaticFiles.

Run as a script: `uvicorn_starlette.py VARIANT ROOT PORT GZIP_LEVEL`; the
"gzip" variant adds GZipMiddleware.
"""

import sys

NAME = "uvicorn+Starlette"
DESCRIBE = (
    "uvicorn (one worker, httptools and uvloop as `uvicorn[standard]` picks them, "
    "`access_log=False`) serving Starlette's `StaticFiles`; the gzip rows add "
    "`GZipMiddleware(compresslevel={gzip_level})`"
)
GZIP_VARIANT = True
PRECOMPRESSED = False


def serve(variant, root, port, gzip_level):
    import uvicorn
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.gzip import GZipMiddleware
    from starlette.routing import Mount
    from starlette.staticfiles import StaticFiles

    middleware = [Middleware(GZipMiddleware, compresslevel=gzip_level)] if variant == "gzip" else []
    app = Starlette(routes=[Mount("/", app=StaticFiles(directory=root))], middleware=middleware)
    uvicorn.run(app, host="127.0.0.1", port=port, workers=1, access_log=False, log_level="warning")


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
