"""C extensions: CCache, etag, gzip, sendfile, guess_type"""

from typing import Any, final

@final
class CCache:
    """A fixed-capacity LRU cache of text keys with a time-to-live.

    ``get`` returns the stored object itself, or None when the key is absent
    or older than ``ttl`` seconds; a read never renews an entry.
    """

    def __init__(self, max_size: int = 1024, ttl: float = 60.0) -> None: ...
    def get(self, key: str, /) -> Any: ...
    def set(self, key: str, value: Any, /) -> None: ...
    def clear(self) -> None: ...
    def stats(self) -> dict[str, int]: ...
