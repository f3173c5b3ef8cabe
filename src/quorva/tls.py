"""The server's TLS context: HTTPS from a certificate chain and its key.

TLS 1.2 is the floor (RFC 8996 retires 1.0 and 1.1; RFC 9325 §3.1.1), the
ciphers and options are the ssl module's defaults for a server, and ALPN
names only http/1.1, the one protocol spoken here.

A key file may be encrypted: its password comes from the environment
variable QUORVA_TLS_KEY_PASSWORD, never from a flag (a flag shows in the
process list).  Without the variable an encrypted key is refused with a
clear error instead of OpenSSL's prompt on the terminal, which a server
started by a supervisor would wait on forever.
"""

from __future__ import annotations

import os
import ssl
from typing import Final

__all__ = ["PASSWORD_ENV", "server_context"]

PASSWORD_ENV: Final = "QUORVA_TLS_KEY_PASSWORD"


def _no_password() -> str:
    raise ssl.SSLError(f"the key is encrypted: set {PASSWORD_ENV} to its password")


def server_context(
    cert: str | os.PathLike[str], key: str | os.PathLike[str] | None = None
) -> ssl.SSLContext:
    """A server context for the PEM chain `cert` (leaf first) and `key`
    (None: the key is in `cert`)."""
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["http/1.1"])
    password = os.environ.get(PASSWORD_ENV)
    ctx.load_cert_chain(cert, key, password if password is not None else _no_password)
    return ctx
