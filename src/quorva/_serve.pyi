"""The server's native helpers (headscan.cpp, beneath.cpp, replay.cpp, reread.cpp,
renew.cpp, connbase.cpp)."""

from collections.abc import Callable
from typing import Any

from quorva.folders import Folders

# (known_get, meta_set, folders, gzip, coded, siblings): App.renewal and
# App.replay_renewal.
Renewal = tuple[
    Callable[[str], object],
    Callable[[str, object], object],
    Folders,
    bool,
    tuple[str, ...],
    tuple[tuple[str, str, str | None], ...],
]

class HeadScanner:
    def __init__(
        self,
        keys: tuple[bytes, ...],
        bails: tuple[bytes, ...],
        logs: tuple[bytes, ...],
        max_url: int,
        max_headers: int,
        max_header_bytes: int,
    ) -> None: ...
    def scan(self, data: bytes, /) -> tuple[str, dict[bytes, bytes] | None] | None: ...

class ConnectionBase:
    server: Any
    clock: Any
    ready: Any
    scanner: HeadScanner
    replay: Callable[..., Any]
    phase: int
    deadline: float
    sockfd: int
    closing: bool
    blocked: bool
    fresh: bool
    def data_received(self, data: bytes, /) -> None: ...
    def _settle(self, ready: Any, logged: dict[bytes, bytes] | None, unsent: int, /) -> None: ...

def open_beneath(dirfd: int, path: str, flags: int, /) -> int: ...
def replay(
    scanner: HeadScanner,
    table: dict[str, Any],
    fresh: Callable[[str], object],
    data: bytes,
    sockfd: int,
    status_lines: dict[int, bytes],
    renewal: Renewal | None = None,
    /,
) -> tuple[str, dict[bytes, bytes] | None] | tuple[Any, dict[bytes, bytes] | None, int] | None: ...
def reread(
    path: str, flags: int, ino: int, size: int, mtime_ns: int, ctime_ns: int, /
) -> bytes | None: ...
def renew(renewal: Renewal, key: str, entry: object, /) -> bool: ...
def stamp(ttl: float, key: str, entry: object, /) -> None: ...
def send_ready(
    sockfd: int,
    status_line: bytes,
    head: bytes,
    body: bytes,
    fd: int,
    length: int,
    end: bytes = b"",
    /,
) -> int: ...
