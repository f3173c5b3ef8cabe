"""The client behind a trusted proxy, for the access log.

A connection's peer is the client unless it is one of the proxies the
server was told to trust (--forwarded-allow-ips: addresses, networks such
as 10.0.0.0/8, or "*" for any).  Only then are X-Forwarded-For and
Forwarded read at all (protocol.py keeps them for such peers alone), so a
client cannot choose the address it is logged under.

The chain of addresses is read from the right, the hop nearest to the
server, and the first address that is not a trusted proxy is the client;
Forwarded (RFC 7239 §4, its "for" parameters) is preferred to
X-Forwarded-For where both are sent.  A hop that is not an IP address
(RFC 7239 §6.2-6.3: "unknown", an obfuscated name) ends the walk, and the
last address read stands, so that only addresses reach the log.
"""

from __future__ import annotations

import ipaddress
from collections.abc import Iterable
from typing import Final

__all__ = ["FORWARDED", "Trust"]

# The request headers read from a trusted proxy.
FORWARDED: Final = frozenset({b"forwarded", b"x-forwarded-for"})

_Network = ipaddress.IPv4Network | ipaddress.IPv6Network


def _address(text: str) -> str | None:
    """An IP address in its normal form, or None; IPv4 mapped into IPv6
    (a dual-stack socket's peers) is written as IPv4."""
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

    def __init__(self, allow: str | Iterable[str]) -> None:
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
        forwarded = headers.get(b"forwarded")
        if forwarded is not None:
            chain = _forwarded_for(forwarded.decode("latin-1"))
        else:
            chain = headers.get(b"x-forwarded-for", b"").decode("latin-1").split(",")
        client = peer
        for hop in reversed(chain):
            addr = _address(hop.strip())
            if addr is None:
                break
            client = addr
            if not self.allows(addr):
                break
        return client
