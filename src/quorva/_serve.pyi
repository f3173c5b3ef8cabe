"""The server's native helpers (headscan.cpp, beneath.cpp)."""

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

def open_beneath(dirfd: int, path: str, flags: int, /) -> int: ...
def send_head(sockfd: int, head: bytes, /) -> int: ...
