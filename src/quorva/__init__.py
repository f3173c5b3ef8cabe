"""quorva: a fast static-file server with a native core."""

from quorva._fastops import CCache, etag, fast_gzip, guess_type, sendfile
from quorva.app import App, Head, Response
from quorva.server import Limits, Server, serve

__all__ = [
    "App",
    "CCache",
    "Head",
    "Limits",
    "Response",
    "Server",
    "etag",
    "fast_gzip",
    "guess_type",
    "sendfile",
    "serve",
]
