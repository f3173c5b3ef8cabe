"""The servers that bench/server_bench.py measures, one module each.

A module holds everything about its server: what the generated section
says about it (NAME, DESCRIBE), whether its gzip rows need a start of their
own (GZIP_VARIANT) or the folder with pre-compressed siblings
(PRECOMPRESSED), and how it is started.  quorva and nginx are started as
their users start them, by the command line that their module's argv()
makes.  The Python peers are scripts that configure and run the server in
their serve(); they are started as `python MODULE VARIANT ROOT PORT
GZIP_LEVEL`, under the interpreter of the benchmark environment.
"""

import dataclasses
import functools
import os
import sys
from collections.abc import Callable

# Every gzip in the benchmark compresses at quorva's default level, so that
# each server spends the same effort per byte and the bodies compare.
GZIP_LEVEL = 6


@dataclasses.dataclass(frozen=True)
class Server:
    name: str
    describe: str
    # (variant, root, port, tmp) -> the command line; variant is "gzip" for
    # the gzip rows of a server with GZIP_VARIANT, else "plain".
    argv: Callable[[str, str, int, str], list[str]]
    gzip_variant: bool = False
    precompressed: bool = False
    # "" for a standalone server; else the host server whose group of
    # embedded apps (embedded.py) this one belongs to.
    group: str = ""


def _script_argv(module, variant, root, port, tmp, *, gzip_level, quorva_python):
    script = os.path.abspath(module.__file__)
    return [sys.executable, script, variant, root, str(port), str(gzip_level)]


def servers(quorva_python=""):
    """Every server, quorva first; quorva runs under quorva_python."""
    from . import aiohttp_static, embedded, http_server, nginx, quorva_cli, uvicorn_starlette

    out = []
    for m in (quorva_cli, http_server, aiohttp_static, uvicorn_starlette, nginx):
        out.append(
            Server(
                m.NAME,
                m.DESCRIBE.format(gzip_level=GZIP_LEVEL),
                functools.partial(
                    getattr(m, "argv", None) or functools.partial(_script_argv, m),
                    gzip_level=GZIP_LEVEL,
                    quorva_python=quorva_python,
                ),
                gzip_variant=m.GZIP_VARIANT,
                precompressed=m.PRECOMPRESSED,
            )
        )
    for name, app, host, precompressed, gzip_variant, describe in embedded.ENTRIES:
        out.append(
            Server(
                name,
                f"{embedded.HOSTS[host]} serving " + describe.format(gzip_level=GZIP_LEVEL),
                functools.partial(
                    embedded.argv, app, host, gzip_level=GZIP_LEVEL, quorva_python=quorva_python
                ),
                gzip_variant=gzip_variant,
                precompressed=precompressed,
                group=host,
            )
        )
    return out
