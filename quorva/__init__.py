"""quorva: a fast static-file server with a native core."""

from quorva._fastops import CCache, etag, fast_gzip, guess_type, sendfile

__all__ = ["CCache", "etag", "fast_gzip", "guess_type", "sendfile"]
