"""The server's TLS context, and what is said to a client that does not
speak the TLS this port expects.

TLS 1.2 is the floor (RFC 8996 retires 1.0 and 1.1; RFC 9325 §3.1.1), the
ciphers and options are the ssl module's defaults for a server, and ALPN
names only http/1.1, the one protocol spoken here.

A key file may be encrypted: its password comes from the environment
variable QUORVA_TLS_KEY_PASSWORD, never from a flag (a flag shows in the
process list).  Without the variable an encrypted key is refused with a
clear error instead of OpenSSL's prompt on the terminal, which a server
started by a supervisor would wait on forever.  Every failure to load
names the file and what is wrong with it (`TLSFileError`): OpenSSL's own
words for most of them are "PEM lib", which names neither.

Before a connection's TLS starts, its first bytes are peeked at
(`first_bytes`): plain HTTP gets a short 400 that says so, and a client
whose best version is below the floor gets the protocol_version alert;
both would otherwise see the connection close with no word.
"""

from __future__ import annotations

import email.utils
import enum
import os
import ssl
from typing import Final

__all__ = [
    "PASSWORD_ENV",
    "PEEK",
    "READ_AHEAD",
    "First",
    "TLSFileError",
    "bound_buffers",
    "first_bytes",
    "first_record",
    "plain_http_reply",
    "protocol_version_alert",
    "server_context",
]

PASSWORD_ENV: Final = "QUORVA_TLS_KEY_PASSWORD"


class TLSFileError(ssl.SSLError):
    """A certificate or key that cannot be used; the message names the
    file and the fault."""


class _Password:
    """The key's password, and whether OpenSSL asked for it (it asks only
    for an encrypted key, so a failure after asking is a wrong password)."""

    def __init__(self) -> None:
        self.value = os.environ.get(PASSWORD_ENV)
        self.asked = False

    def __call__(self) -> str:
        self.asked = True
        if self.value is None:
            raise TLSFileError(f"the key is encrypted: set {PASSWORD_ENV} to its password")
        return self.value


def server_context(
    cert: str | os.PathLike[str], key: str | os.PathLike[str] | None = None
) -> ssl.SSLContext:
    """A server context for the PEM chain `cert` (leaf first) and `key`
    (None: the key is in `cert`).  Raises OSError for a file that cannot be
    read and `TLSFileError` for one that cannot be used."""
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["http/1.1"])
    for path in (cert, key):
        if path is not None:
            open(path, "rb").close()  # OSError with the file's name, as OpenSSL's has none
    password = _Password()
    try:
        ctx.load_cert_chain(cert, key, password)
    except TLSFileError as exc:
        raise TLSFileError(f"{os.fsdecode(key if key is not None else cert)}: {exc}") from None
    except ssl.SSLError as exc:
        keyname = None if key is None else os.fsdecode(key)
        raise _why(exc, os.fsdecode(cert), keyname, password) from None
    return ctx


def _why(exc: ssl.SSLError, cert: str, key: str | None, password: _Password) -> TLSFileError:
    """What went wrong in load_cert_chain, told from OpenSSL's reason and
    from the files themselves."""
    keyfile = cert if key is None else key
    if exc.reason == "KEY_VALUES_MISMATCH":
        where = "" if key is None else f" in {cert}"
        return TLSFileError(f"{keyfile}: the key does not match the certificate{where}")
    if password.asked:
        return TLSFileError(
            f"{keyfile}: cannot decrypt the PEM key with the password in {PASSWORD_ENV}"
        )
    if not _has_certificate(cert):
        return TLSFileError(f"{cert}: no PEM certificate in it (BEGIN CERTIFICATE)")
    if not _has_key(keyfile):
        return TLSFileError(f"{keyfile}: no PEM private key in it (BEGIN ... PRIVATE KEY)")
    return TLSFileError(f"{keyfile}: cannot load the key: {exc.reason or exc}")


def _has_certificate(path: str) -> bool:
    """Whether `path` holds a certificate OpenSSL can read."""
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(cafile=path)
    except (OSError, ValueError):
        return False
    return True


def _has_key(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            text = f.read(1 << 20)
    except OSError:
        return False
    return b"-----BEGIN " in text and b"PRIVATE KEY-----" in text


# -- the first bytes of a connection -----------------------------------------

# What is peeked at: a record header (5 bytes), the handshake's type and
# length (4) and the ClientHello's legacy_version (2).
PEEK: Final = 11


class First(enum.Enum):
    TLS = "tls"  # a TLS record, or nothing known: TLS decides
    OLD = "old"  # a ClientHello whose best version is below TLS 1.2
    PLAIN = "plain"  # a request in plain HTTP


# The bytes that begin a method token (tchar, RFC 9110 §5.6.2); TLS record
# types (RFC 8446 §5.1: 20 to 24) are none of them.
_TCHAR: Final = frozenset(
    b"!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
)
_HANDSHAKE: Final = 0x16  # content type (RFC 8446 §5.1)
_CLIENT_HELLO: Final = 0x01  # handshake type (RFC 8446 §4)


def first_bytes(data: bytes) -> First:
    """What a connection's first bytes are.  A ClientHello's legacy_version
    is its best version below 1.3, and 0x0303 from any client that offers
    1.2 or 1.3 (RFC 8446 §4.1.2, §4.2.1; RFC 5246 §7.4.1.2): below that,
    the client offers nothing this server accepts."""
    if not data:
        return First.TLS
    if data[0] == _HANDSHAKE:
        if len(data) >= PEEK and data[5] == _CLIENT_HELLO and data[9] == 3 and data[10] < 3:
            return First.OLD
        return First.TLS
    return First.PLAIN if data[0] in _TCHAR else First.TLS


# The largest record a TLS 1.2 peer may send: 2^14 bytes and 2048 of
# expansion, and the header (RFC 5246 §6.2.3; 1.3 allows less, RFC 8446
# §5.2).  A header that says more is left for TLS to refuse.
_RECORD_MAX: Final = 5 + (1 << 14) + 2048


def first_record(data: bytes) -> int:
    """How many bytes the first TLS record takes, from its header in
    `data`; 0 where `data` is not a record's start, or names one too long."""
    if len(data) < 5 or data[0] != _HANDSHAKE:
        return 0
    size = 5 + (data[3] << 8 | data[4])
    return size if size <= _RECORD_MAX else 0


def protocol_version_alert(hello: bytes) -> bytes:
    """A fatal protocol_version alert record (RFC 8446 §6; RFC 5246 §7.2,
    E.1: a server that supports only higher versions sends it), in the
    record version of the client's own hello."""
    return bytes((0x15, hello[1], hello[2], 0x00, 0x02, 0x02, 70))


_PLAIN_BODY: Final = b"400 Bad Request: this port speaks HTTPS, the request came in plain HTTP.\n"


def plain_http_reply(now: float | None = None) -> bytes:
    """The answer to a plain HTTP request on the TLS port (a mistyped
    http:// URL): short, in plain text, and the connection closes."""
    return b"".join(
        (
            b"HTTP/1.1 400 Bad Request\r\n",
            b"Date: %s\r\n" % email.utils.formatdate(now, usegmt=True).encode(),
            b"Content-Type: text/plain; charset=utf-8\r\n",
            b"Content-Length: %d\r\n" % len(_PLAIN_BODY),
            b"Connection: close\r\n\r\n",
            _PLAIN_BODY,
        )
    )


# -- the TLS layer's own buffers ------------------------------------------------

# asyncio's TLS layer reads the socket into a buffer of its own, 256 KiB per
# connection (SSLProtocol.max_size), every byte of it touched: an idle
# connection cost 270 KB with it, against 23 KB under uvloop.  One record
# (2^14 bytes and at most 256 of expansion, with its 5-byte header: RFC 8446
# §5.2) fits in 17 KiB; requests are far smaller, and a larger read only
# saves a recv call now and then.
_READ_BUFFER: Final = 17 * 1024


# What a TLS layer reads ahead of a connection that has stopped reading (a
# client that pipelines without taking its answers): the layers' default is
# 256 KiB of records; a request's head is at most 16 KiB (Limits), so four
# records keep a burst of pipelined requests to one read and the rest
# waits in the kernel.
READ_AHEAD: Final = 64 * 1024


def bound_buffers(transport: object) -> None:
    """Bounds what the TLS layer of `transport` reads ahead (READ_AHEAD),
    and cuts asyncio's read buffer to one record (a no-op for uvloop's,
    which keeps no such buffer).  Called once the handshake is over,
    between reads: the layer holds no view of its buffer then."""
    limit = getattr(transport, "set_read_buffer_limits", None)
    if limit is not None:
        limit(high=READ_AHEAD)
    layer = getattr(transport, "_ssl_protocol", None)
    if isinstance(getattr(layer, "_ssl_buffer", None), bytearray) and isinstance(
        getattr(layer, "max_size", None), int
    ):
        buffer = bytearray(_READ_BUFFER)
        layer.max_size = _READ_BUFFER  # type: ignore[union-attr]
        layer._ssl_buffer = buffer  # type: ignore[union-attr]
        layer._ssl_buffer_view = memoryview(buffer)  # type: ignore[union-attr]
