"""The standard library's http.server, as `python -m http.server` runs it.

Run as a script: `http_server.py VARIANT ROOT PORT GZIP_LEVEL`.
"""

import functools
import http.server
import sys

NAME = "http.server"
DESCRIBE = (
    "the standard library's `http.server` as `python -m http.server` runs it "
    "(ThreadingHTTPServer, HTTP/1.0, so one connection per request), `log_message` silenced"
)
GZIP_VARIANT = False
PRECOMPRESSED = False


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def serve(variant, root, port, gzip_level):
    handler = functools.partial(_Handler, directory=root)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as s:
        s.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
