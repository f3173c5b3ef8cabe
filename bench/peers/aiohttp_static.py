"""aiohttp's static route.

Run as a script: `aiohttp_static.py VARIANT ROOT PORT GZIP_LEVEL`.
"""

import sys

NAME = "aiohttp"
DESCRIBE = (
    "aiohttp's static route (`web.static`), `access_log=None`, default asyncio loop; "
    "it has no on-the-fly gzip, so the gzip rows get its pre-compressed `.gz` "
    "siblings (level {gzip_level})"
)
GZIP_VARIANT = False
# aiohttp answers gzip only from a pre-compressed sibling.
PRECOMPRESSED = True


def serve(variant, root, port, gzip_level):
    from aiohttp import web

    app = web.Application()
    app.add_routes([web.static("/", root)])
    web.run_app(app, host="127.0.0.1", port=port, access_log=None, print=None)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
