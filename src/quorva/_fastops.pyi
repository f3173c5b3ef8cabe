"""C extensions: CCache, etag, gzip, sendfile, guess_type"""

import sys
from typing import Any, final

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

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

def guess_type(path: str, /) -> str:
    """The content type for the extension after the last full stop of path,
    or ``"application/octet-stream"``; case-sensitive, no file access."""

def etag(mtime: float, size: int, /) -> str:
    """``'"<whole seconds of mtime>-<size>"'``.  Raises ValueError for a NaN
    time and OverflowError for one outside the signed 64-bit range."""

def fast_gzip(data: Buffer, level: int = 6) -> bytes:
    """One complete gzip member of data (no name, modification time zero).

    The interpreter lock is held while compressing.  Raises RuntimeError
    ("deflateInit2: <code>") for a level outside -1..9 and OverflowError for
    inputs longer than 4,290,777,020 bytes.
    """

def sendfile(out_fd: int, in_fd: int, count: int, /) -> int | None:
    """Has the kernel send up to count bytes from byte 0 of in_fd to out_fd.

    Returns the number sent (maybe fewer), or None where the system cannot
    do this transfer (EINVAL, ENOSYS); other failures raise OSError.
    in_fd's own position is neither used nor moved.  The interpreter lock is
    held for the whole call, so a blocking out_fd stalls every thread.
    """
