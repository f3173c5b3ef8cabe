"""A pure-Python model of CCache, for checking the real one step by step.

The model knows no clock: its ttl is either infinite (nothing expires) or
negative (every entry that a get finds has expired), the two settings under
which the outcome of every call is fixed.
"""

from collections import OrderedDict
from typing import Any

REFRESH_EVERY = 64


class CacheModel:
    def __init__(self, max_size: int = 1024, expire_on_get: bool = False) -> None:
        self.cap = max_size
        self.expire_on_get = expire_on_get
        self.entries: OrderedDict[str, Any] = OrderedDict()  # least recently used first
        self.hits = 0
        self.misses = 0

    def get(self, key: str) -> Any:
        if key not in self.entries:
            self.misses += 1
            return None
        if self.expire_on_get:
            del self.entries[key]
            self.misses += 1
            return None
        self.hits += 1
        if self.hits % REFRESH_EVERY == 0:
            self.entries.move_to_end(key)
        return self.entries[key]

    def set(self, key: str, value: Any) -> str | None:
        """Returns the key evicted to make room, or None."""
        evicted = None
        if key in self.entries:
            self.entries.move_to_end(key)
        elif len(self.entries) == self.cap:
            evicted, _ = self.entries.popitem(last=False)
        self.entries[key] = value
        return evicted

    def clear(self) -> None:
        self.entries.clear()

    def stats(self) -> dict[str, int]:
        return {"hits": self.hits, "misses": self.misses, "size": len(self.entries)}


def fnv1a(key: str) -> int:
    h = 0x811C9DC5
    for byte in key.encode():
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h
