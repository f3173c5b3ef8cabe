"""Where a listening server can be reached: the URLs its start line names.

A socket bound to one address is reached there.  One bound to a wildcard
(0.0.0.0, ::, or "" for both) is reached at every address of this host in
its families: the loopback one from this machine, and the interfaces'
from the network, as development servers list them.  The host's addresses
come from the kernel (Linux: an ioctl per interface for IPv4, and
/proc/net/if_inet6 for IPv6) and from the host's own name; nothing is sent
anywhere to learn them.
"""

from __future__ import annotations

import fcntl
import ipaddress
import socket
import struct
from collections.abc import Iterable, Sequence
from typing import Final

__all__ = ["host_addresses", "listening_urls"]

# <linux/sockios.h>: an interface's IPv4 address, into a struct ifreq
# (16 bytes of name, then a struct sockaddr_in: family, port, address).
_SIOCGIFADDR: Final = 0x8915
_IFREQ: Final = 40
_IPV6_SCOPE_GLOBAL: Final = 0x00  # if_inet6's scope of an address others can reach
_LOOPBACK: Final[dict[int, str]] = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}


def _ipv4_interfaces() -> list[str]:
    found = []
    try:
        names = [name for _, name in socket.if_nameindex()]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    except OSError:
        return []
    with probe:
        for name in names:
            req = struct.pack(f"{_IFREQ}s", name.encode()[:15])
            try:
                res = fcntl.ioctl(probe.fileno(), _SIOCGIFADDR, req)
            except OSError:
                continue  # down, or no IPv4 address
            found.append(socket.inet_ntoa(res[20:24]))
    return found


def _ipv6_interfaces() -> list[str]:
    # Each line: address (32 hex digits), index, prefix, scope, flags, name.
    # Link-local addresses are left out: a URL would need their zone.
    try:
        with open("/proc/net/if_inet6") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    found = []
    for line in lines:
        fields = line.split()
        if len(fields) >= 4 and int(fields[3], 16) == _IPV6_SCOPE_GLOBAL:
            found.append(str(ipaddress.IPv6Address(bytes.fromhex(fields[0]))))
    return found


def _named() -> list[tuple[int, str]]:
    try:
        infos = socket.getaddrinfo(socket.gethostname(), None, type=socket.SOCK_STREAM)
    except OSError:
        return []
    return [(family, str(addr[0])) for family, _, _, _, addr in infos]


def host_addresses(families: Iterable[int]) -> list[str]:
    """This host's addresses in `families`, loopback and link-local ones
    left out, each once: the interfaces' first, then the host name's."""
    wanted = set(families)
    found: list[tuple[int, str]] = []
    if socket.AF_INET in wanted:
        found += [(socket.AF_INET, a) for a in _ipv4_interfaces()]
    if socket.AF_INET6 in wanted:
        found += [(socket.AF_INET6, a) for a in _ipv6_interfaces()]
    found += [(f, a) for f, a in _named() if f in wanted]
    out: list[str] = []
    for _, text in found:
        addr = ipaddress.ip_address(text)
        if addr.is_loopback or addr.is_link_local or addr.is_unspecified:
            continue
        if str(addr) not in out:
            out.append(str(addr))
    return out


def _families(sock: socket.socket) -> tuple[int, ...]:
    """The families a wildcard socket answers: an IPv6 one that is not
    IPv6-only takes IPv4 too (server.tcp_socket's for the host "")."""
    if sock.family == socket.AF_INET6 and not sock.getsockopt(
        socket.IPPROTO_IPV6, socket.IPV6_V6ONLY
    ):
        return (socket.AF_INET, socket.AF_INET6)
    return (sock.family,)


def _url(scheme: str, host: str, port: int) -> str:
    return f"{scheme}://{f'[{host}]' if ':' in host else host}:{port}/"


def listening_urls(socks: Sequence[socket.socket], scheme: str) -> list[tuple[str, str]]:
    """(what, URL) for listening TCP sockets: each address bound ("bound"),
    then for a wildcard, where this machine ("local") and the network
    ("network") reach it."""
    out: list[tuple[str, str]] = []
    local: list[str] = []
    families: list[int] = []
    port = 0
    for sock in socks:
        host, port = sock.getsockname()[:2]
        out.append(("bound", _url(scheme, host, port)))
        if ipaddress.ip_address(host).is_unspecified:
            for family in _families(sock):
                families.append(family)
                local.append(_url(scheme, _LOOPBACK[family], port))
    out += [("local", url) for url in local]
    out += [("network", _url(scheme, a, port)) for a in host_addresses(families)]
    unique: dict[str, str] = {}
    for what, url in out:
        unique.setdefault(url, what)  # the same socket more than once (workers)
    return [(what, url) for url, what in unique.items()]
