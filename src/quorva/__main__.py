"""quorva [DIR ... | PORT] [-d DIR] [-b ADDR] [-p N]: serve folders.

quorva compress DIR: write precompressed siblings (compress.py).  Either
also as python -m quorva.
"""

from __future__ import annotations

import argparse
import gc
import logging
import os
import sys

from quorva import __version__, options
from quorva.accesslog import FORMATS, LOGGER, Handler
from quorva.app import App
from quorva.proxy import HEADERS, Trust
from quorva.server import LOOPS, PROTOCOLS, Limits, serve, unix_path
from quorva.tls import PASSWORD_ENV, TLSFileError, server_context
from quorva.workers import count_workers


def _port(text: str) -> int:
    if not (text.isdecimal() and text.isascii() and int(text) <= 65535):
        raise argparse.ArgumentTypeError(f"not a port (0 to 65535): {text}")
    return int(text)


def _port_or_protocol(text: str) -> int | str:
    """-p: a port, as quorva has always read it, or a protocol, as
    http.server reads it (-p is its --protocol); the two never look alike."""
    if text.upper() in PROTOCOLS:
        return text.upper()
    try:
        return _port(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"not a port (0 to 65535) or a protocol ({', '.join(PROTOCOLS)}): {text}"
        ) from None


def _seconds(text: str, least: float = 0.0, above: bool = True) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (value > least if above else value >= least) or value == float("inf"):
        more = "above" if above else "from"
        raise argparse.ArgumentTypeError(f"not a number of seconds {more} {least:g}: {text!r}")
    return value


def _grace(text: str) -> float:
    """A grace period: 0 cuts at once."""
    return _seconds(text, above=False)


def _count(text: str) -> int:
    if not (text.isdecimal() and text.isascii() and int(text) >= 1):
        raise argparse.ArgumentTypeError(f"not a whole number from 1: {text!r}")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    d = Limits()
    prog = options.program()
    p = argparse.ArgumentParser(
        prog=prog,
        description="Serve the files of a folder over HTTP/1.1.",
        epilog=f"{prog} compress DIR writes .gz, .br and .zst siblings "
        f"(see {prog} compress --help); to serve a folder named "
        "'compress', write ./compress.",
    )
    p.add_argument("--version", action="version", version=f"quorva {__version__}")
    p.add_argument(
        "target",
        nargs="*",
        metavar="DIR | PORT",
        help="folder to serve (default: the current folder); several: each asked in "
        "turn, the first that has a path answers it; all digits and no such "
        "folder: the port, as in python -m http.server 8080",
    )
    p.add_argument(
        "-d",
        "--directory",
        metavar="DIR",
        help="folder to serve, as the positional DIR (for PORT -d DIR)",
    )
    p.add_argument(
        "-b",
        "--bind",
        default="127.0.0.1",
        metavar="ADDR",
        help="address to listen on (default: 127.0.0.1); unix:PATH: a Unix socket "
        "there, for a proxy on this machine (mode 660: its owner and group connect)",
    )
    p.add_argument(
        "--port",
        type=_port,
        metavar="N",
        help="port to listen on, 0 for any free one (default: 8000)",
    )
    p.add_argument(
        "--protocol",
        choices=PROTOCOLS,
        type=str.upper,
        help="HTTP/1.1 keeps connections alive (the default); HTTP/1.0 closes each "
        "after one answer, as http.server does by default",
    )
    p.add_argument(
        "-p",
        dest="p",
        type=_port_or_protocol,
        metavar="N|PROTOCOL",
        help="the port (--port), or, as in http.server, HTTP/1.0 or HTTP/1.1 (--protocol)",
    )
    p.add_argument(
        "--log-format",
        choices=FORMATS,
        default="common",
        help="access log lines: common (the default), combined (with Referer and "
        "User-Agent), or json (an object per line, with the duration)",
    )
    p.add_argument(
        "--forwarded-allow-ips",
        default="",
        metavar="ADDR,...",
        help="proxies (addresses, networks such as 10.0.0.0/8, or *) whose "
        "--forwarded-header gives the client's address in the log",
    )
    p.add_argument(
        "--forwarded-header",
        choices=HEADERS,
        default=HEADERS[0],
        type=str.lower,
        help="the one header of those proxies that names the client; the other "
        "is ignored (default: x-forwarded-for)",
    )
    p.add_argument(
        "--tls-cert",
        metavar="FILE",
        help="serve HTTPS with this PEM certificate chain, leaf first (TLS 1.2 and later)",
    )
    p.add_argument(
        "--tls-key",
        metavar="FILE",
        help="the certificate's private key (default: in --tls-cert); an encrypted "
        f"key's password comes from ${PASSWORD_ENV}",
    )
    options.add_arguments(p)
    p.add_argument(
        "-q",
        "--quiet",
        "--no-access-log",
        action="store_true",
        dest="quiet",
        help="no access log on stderr",
    )
    # What one client may cost: each flag sets the `Limits` field of its name.
    for field, kind, metavar, text in (
        ("header_timeout", _seconds, "S", "seconds allowed for a request's header section"),
        (
            "idle_timeout",
            _seconds,
            "S",
            "seconds a kept-alive connection may wait for its next request",
        ),
        ("send_timeout", _seconds, "S", "seconds a client may take no byte of a response"),
        (
            "handshake_timeout",
            float,
            "S",
            "seconds a TLS connection may take from its accept to the end of its handshake",
        ),
        (
            "max_connections",
            _count,
            "N",
            "connections served at once, TLS handshakes under way among them; beyond them a "
            "new one closes the one idle longest, or else the oldest handshake, or else the "
            "one stalled longest; 503 only when every one is doing real work",
        ),
        (
            "slow_head",
            float,
            "S",
            "seconds after which a header section still arriving counts as stalled",
        ),
        (
            "min_send_rate",
            float,
            "B",
            "bytes per second below which a client taking an answer counts as stalled",
        ),
    ):
        default = getattr(d, field)
        p.add_argument(
            "--" + field.replace("_", "-"),
            type=kind,
            default=default,
            metavar=metavar,
            help=f"{text} (default: {default:g})",
        )
    p.add_argument(
        "-w",
        "--workers",
        type=_workers,
        default=1,
        metavar="N",
        help="processes serving the port, each with its own caches; "
        "'auto': one per CPU this process may use (default: 1)",
    )
    p.add_argument(
        "--loop",
        choices=LOOPS,
        default="auto",
        help="event loop; auto: uvloop where installed, asyncio with --tls-cert "
        "(uvloop's TLS keeps what unfinished handshakes held) (default: auto)",
    )
    p.add_argument(
        "--graceful-timeout",
        type=_grace,
        default=10.0,
        metavar="S",
        help="seconds that answers under way get to finish after SIGTERM (default: 10)",
    )
    p.add_argument(
        "--reload-timeout",
        type=_grace,
        default=300.0,
        metavar="S",
        help="seconds that a worker replaced by SIGHUP gets to finish the answers it "
        "has begun, long downloads included (default: 300)",
    )
    return p


def parse_args(argv: list[str]) -> argparse.Namespace:
    """Parses the serving options; `directory` and `port` are then settled.

    The positional argument is the folder, except that one made only of
    digits that names no folder is the port (http.server's habit): a folder
    named 8080 is still served, and ./8080 always means the folder.
    """
    parser = _parser()
    args = parser.parse_args(argv)
    if isinstance(args.p, str):
        if args.protocol is not None and args.protocol != args.p:
            parser.error(f"the protocol is given twice: -p {args.p} and --protocol {args.protocol}")
        args.protocol = args.p
    elif args.p is not None:
        if args.port is not None:
            parser.error(f"the port is given twice: -p {args.p} and --port {args.port}")
        args.port = args.p
    if args.protocol is None:
        args.protocol = PROTOCOLS[0]
    folders = []
    for target in args.target:
        if target.isdecimal() and target.isascii() and not os.path.isdir(target):
            if args.port is not None:
                parser.error(f"the port is given twice: {target} and -p/--port {args.port}")
            try:
                args.port = _port(target)
            except argparse.ArgumentTypeError as exc:
                parser.error(str(exc))
        else:
            folders.append(target)
    if folders:
        if args.directory is not None:
            parser.error(
                f"the folder is given twice: {folders[0]} and --directory {args.directory}"
            )
        args.directory = folders[0]
    if args.directory is None:
        args.directory = "."
    # Every folder, in order; `directory` stays the first.
    args.directories = folders or [args.directory]
    if args.port is None:
        args.port = 8000
    elif unix_path(args.bind) is not None:
        parser.error(f"a Unix socket has no port: --bind {args.bind} and port {args.port}")
    if args.tls_key is not None and args.tls_cert is None:
        parser.error("--tls-key needs --tls-cert")
    try:
        Trust(args.forwarded_allow_ips)
    except ValueError as exc:
        parser.error(f"--forwarded-allow-ips: {exc}")
    return args


def _workers(text: str) -> int:
    try:
        return count_workers(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a number from 1, or auto: {text!r}") from None


def _stderr_log() -> logging.Logger:
    """The access log's logger, writing to stderr: the lines alone."""
    logger = logging.getLogger(LOGGER)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(Handler(sys.stderr))
    return logger


def _settle_heap() -> None:
    """What the command has made so far (the interpreter's and its own
    modules, the options, the App: some 25,000 objects) lives as long as
    the process: collected once, then left out of every later scan of the
    cyclic collector (gc.freeze).  A full collection while serving, which
    runs on a request's path, then goes over what serving made alone, and
    forked workers leave those objects' pages shared, since the collector
    writes into each object it scans: four workers over the site
    benchmark's 10,000 files, 243 MB PSS instead of 251."""
    gc.collect()
    gc.freeze()


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["compress"]:
        from quorva.compress import main as compress

        return compress(argv[1:])
    args = parse_args(argv)
    tls = None
    if args.tls_cert is not None:
        try:
            tls = server_context(args.tls_cert, args.tls_key)
        except TLSFileError as exc:  # its message names the file
            print(f"quorva: TLS: {exc}", file=sys.stderr)
            return 2
        except OSError as exc:  # ssl.SSLError included
            files = args.tls_cert if args.tls_key is None else f"{args.tls_cert}, {args.tls_key}"
            where = exc.filename or files
            why = exc.strerror or getattr(exc, "reason", None) or exc.args[0]
            print(f"quorva: TLS: {where}: {why}", file=sys.stderr)
            return 2
    try:
        app = App(args.directories, **options.from_args(args))
    except OSError as exc:
        where = exc.filename or args.directory
        print(f"quorva: {where}: {exc.strerror or exc}", file=sys.stderr)
        return 2
    except ValueError as exc:
        print(f"quorva: {exc}", file=sys.stderr)
        return 2
    limits = Limits(
        header_timeout=args.header_timeout,
        idle_timeout=args.idle_timeout,
        send_timeout=args.send_timeout,
        handshake_timeout=args.handshake_timeout,
        max_connections=args.max_connections,
        slow_head=args.slow_head,
        min_send_rate=args.min_send_rate,
    )
    _settle_heap()
    try:
        serve(
            app,
            host=args.bind,
            port=args.port,
            limits=limits,
            access_log=None if args.quiet else _stderr_log(),
            log_format=args.log_format,
            forwarded_allow_ips=args.forwarded_allow_ips,
            forwarded_header=args.forwarded_header,
            workers=args.workers,
            loop=args.loop,
            graceful_timeout=args.graceful_timeout,
            reload_timeout=args.reload_timeout,
            tls=tls,
            protocol=args.protocol,
        )
    except ImportError as exc:
        print(f"quorva: --loop {args.loop}: {exc}", file=sys.stderr)
        return 2
    except OSError as exc:
        where = args.bind if unix_path(args.bind) is not None else f"{args.bind}:{args.port}"
        print(f"quorva: cannot listen on {where}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    finally:
        app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
