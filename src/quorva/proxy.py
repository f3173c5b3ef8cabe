"""The client behind a trusted proxy, for the access log.

A connection's peer is the client unless it is one of the proxies the
server was told to trust (--forwarded-allow-ips: addresses, networks such
as 10.0.0.0/8, or "*" for any).  Only then is a forwarding header read at
all (protocol.py keeps it for such peers alone), so a client cannot choose
the address it is logged under.

One header is read, the one the operator names (--forwarded-header):
X-Forwarded-For by default, which is what the proxies of docs/deploy.md
set, or Forwarded (RFC 7239 §4, its "for" parameters).  The other is
ignored whatever it says: a proxy that appends to one of them passes a
client's own copy of the other through untouched, so reading it would let
the client name itself.

The chain of addresses is read from the right, the hop nearest to the
server, and the first address that is not a trusted proxy is the client.
A hop that is not an IP address (RFC 7239 §6.2-6.3: "unknown", an
obfuscated name) ends the walk, and the last address read stands, so that
only addresses reach the log.  An IPv6 scope id ("fe80::1%eth0") means
something only on the host that wrote it: it is dropped, and the address
before it stands.
"""

from __future__ import annotations

import ipaddress
from collections.abc import Iterable
from typing import Final

__all__ = ["FORWARDED", "HEADERS", "Trust"]

# The request headers that may name the client, as --forwarded-header
# spells them; the first is the default.
HEADERS: Final = ("x-forwarded-for", "forwarded")
# Every request header that may be read from a trusted proxy.
FORWARDED: Final = frozenset(h.encode() for h in HEADERS)

_Network = ipaddress.IPv4Network | ipaddress.IPv6Network


def _address(text: str) -> str | None:
    """An IP address in its normal form, or None; IPv4 mapped into IPv6
    (a dual-stack socket's peers) is written as IPv4, and a scope id is
    dropped."""
    text = text.partition("%")[0]
    try:
        addr = ipaddress.ip_address(text)
    except ValueError:
        return None
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped is not None:
        return str(addr.ipv4_mapped)
    return str(addr)


def _forwarded_for(value: str) -> list[str]:
    """The "for" nodes of a Forwarded value, nearest hop last (RFC 7239 §4,
    §6: a quoted IPv6 address in brackets, a port after the address)."""
    nodes = []
    for element in value.split(","):
        node = "unknown"
        for pair in element.split(";"):
            name, _, v = pair.strip().partition("=")
            if name.lower() == "for":
                node = v.strip().strip('"')
        if node.startswith("["):
            node = node[1 : node.find("]")] if "]" in node else node
        elif node.count(":") == 1:
            node = node.partition(":")[0]  # an IPv4 address and a port
        nodes.append(node)
    return nodes


class Trust:
    """The proxies whose forwarding headers are believed."""

    def __init__(self, allow: str | Iterable[str], header: str = HEADERS[0]) -> None:
        """`allow`: the trusted proxies; `header`: the one forwarding header
        read from them (HEADERS)."""
        if header.lower() not in HEADERS:
            raise ValueError(
                f"forwarded header must be one of {', '.join(HEADERS)}, not {header!r}"
            )
        self.header = header.lower().encode()
        items = allow.split(",") if isinstance(allow, str) else list(allow)
        self.anyone = False
        self.addresses: set[str] = set()
        self.networks: list[_Network] = []
        for raw in items:
            item = raw.strip()
            if not item:
                continue
            if item == "*":
                self.anyone = True
            elif "/" in item:
                self.networks.append(ipaddress.ip_network(item, strict=False))
            else:
                addr = _address(item)
                if addr is None:
                    raise ValueError(f"not an IP address or network: {item!r}")
                self.addresses.add(addr)

    def __bool__(self) -> bool:
        return self.anyone or bool(self.addresses) or bool(self.networks)

    def allows(self, peer: str) -> bool:
        """Whether `peer` (an address as the socket gives it) is trusted."""
        if self.anyone or peer in self.addresses:
            return True
        if not self.networks:
            return False
        try:
            addr = ipaddress.ip_address(peer)
        except ValueError:
            return False
        return any(addr in net for net in self.networks)

    def client(self, peer: str, headers: dict[bytes, bytes]) -> str:
        """The client that a trusted `peer` forwarded the request for."""
        value = headers.get(self.header)
        if value is None:
            return peer
        if self.header == b"forwarded":
            chain = _forwarded_for(value.decode("latin-1"))
        else:
            chain = value.decode("latin-1").split(",")
        client = peer
        for hop in reversed(chain):
            addr = _address(hop.strip())
            if addr is None:
                break
            client = addr
            if not self.allows(addr):
                break
        return client
