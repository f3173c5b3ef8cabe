"""quorva: a fast static-file server with a native core."""

from quorva._fastops import CCache
from quorva.app import App
from quorva.server import Limits, Server, serve

__all__ = ["CCache", "App", "Limits", "Server", "serve"]
