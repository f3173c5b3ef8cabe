"""quorva: a fast static-file server with a native core."""

from importlib.metadata import version as _version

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

# The one place the version is written is pyproject.toml; the installed
# package's metadata carries it here, so the two cannot disagree.
__version__: str = _version("quorva")
