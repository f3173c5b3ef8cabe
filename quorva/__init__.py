"""quorva: a fast static-file server with a native core."""

from quorva._fastops import CCache

__all__ = ["CCache"]
