"""quorva: a fast static-file server with a native core."""

from quorva._fastops import CCache, etag, fast_gzip, guess_type, sendfile
from quorva.app import App
from quorva.server import Limits, Server, serve

__all__ = [
    "App",
    "CCache",
    "Limits",
    "Server",
    "etag",
    "fast_gzip",
    "guess_type",
    "sendfile",
    "serve",
]
