"""Requests per second of quorva's static-file server against its peers.

Each server is started on 127.0.0.1 in turn, its answer to every request is
checked once, and then wrk drives it with the same settings for every row:

    python bench/server_bench.py [--quick] [--docs docs/benchmarks.md]

The peers are started by this same file (``server_bench.py peer NAME ...``)
so that each runs exactly the configuration described in the generated
section.  Everything is generated into a temporary directory; nothing is
downloaded.  The harness itself needs only the standard library; the peers
need the packages of the benchmark environment (see mk/bench-server.mk).
"""

import argparse
import contextlib
import dataclasses
import datetime
import gzip
import http.client
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN = "<!-- server-bench:begin -->"
END = "<!-- server-bench:end -->"

# Every gzip in this benchmark compresses at quorva's default level, so
# that each server spends the same effort per byte and the bodies compare.
GZIP_LEVEL = 6


# ---------------------------------------------------------------------------
# Test files

_WORDS = [
    "app",
    "nav",
    "menu",
    "item",
    "list",
    "header",
    "footer",
    "main",
    "content",
    "card",
    "title",
    "body",
    "button",
    "primary",
    "secondary",
    "active",
    "disabled",
    "hidden",
    "visible",
    "container",
    "row",
    "col",
    "grid",
    "flex",
    "wrap",
    "center",
    "left",
    "right",
    "top",
    "bottom",
    "margin",
    "padding",
    "border",
    "radius",
    "shadow",
    "color",
    "background",
    "font",
    "size",
    "weight",
    "line",
    "height",
    "width",
    "user",
    "account",
    "profile",
    "settings",
    "search",
    "result",
    "page",
    "next",
    "prev",
    "total",
    "count",
    "value",
    "label",
    "input",
    "form",
    "submit",
    "cancel",
    "error",
    "warning",
    "info",
    "success",
    "modal",
    "dialog",
    "open",
    "close",
    "toggle",
    "render",
    "update",
    "state",
    "props",
    "event",
    "handler",
    "data",
    "fetch",
    "request",
    "response",
    "status",
    "message",
    "items",
    "index",
    "length",
    "key",
    "name",
    "id",
]


def _ident(rng):
    a, b = rng.choice(_WORDS), rng.choice(_WORDS)
    return a + b.capitalize() if rng.random() < 0.5 else f"{a}-{b}"


def _html_block(rng):
    cls, tag = _ident(rng), rng.choice(("div", "section", "li", "p", "span"))
    text = " ".join(rng.choice(_WORDS) for _ in range(rng.randint(3, 12)))
    href = f"/{rng.choice(_WORDS)}/{rng.randint(1, 9999)}"
    return (
        f'  <{tag} class="{cls}" data-id="{rng.randint(1, 99999)}">'
        f'<a href="{href}">{text.capitalize()}.</a></{tag}>\n'
    )


def _css_block(rng):
    props = "".join(
        f"  {rng.choice(('margin', 'padding', 'color', 'font-size', 'width', 'border-radius', 'line-height'))}: "
        f"{rng.choice((f'{rng.randint(0, 64)}px', f'#{rng.randrange(16**6):06x}', f'{rng.randint(1, 100)}%', '0 auto'))};\n"
        for _ in range(rng.randint(2, 6))
    )
    return f".{_ident(rng)} .{_ident(rng)} {{\n{props}}}\n"


def _js_block(rng):
    fn, arg, key = _ident(rng).replace("-", "_"), rng.choice(_WORDS), rng.choice(_WORDS)
    return (
        f"function {fn}({arg}, options) {{\n"
        f"  const {key} = {arg}.{rng.choice(_WORDS)} || {rng.randint(0, 999)};\n"
        f"  if ({key} > {rng.randint(0, 99)}) {{ return render('{_ident(rng)}', {key}); }}\n"
        f'  return options.{rng.choice(_WORDS)}({key}, "{_ident(rng)}");\n}}\n'
    )


def _text(size, make_block, head, tail, seed):
    """Text of exactly ``size`` bytes built from ``make_block`` pieces."""
    rng = random.Random(seed)
    parts, n = [head], len(head) + len(tail)
    while n < size:
        block = make_block(rng)
        parts.append(block)
        n += len(block)
    return ("".join(parts)[: size - len(tail)] + tail).encode()


def make_files(root, gz_root):
    """Writes the served files into ``root``, and into ``gz_root`` the same
    files (hard links) with pre-compressed siblings; returns {url path:
    bytes}."""
    page = _text(1024, _html_block, "<!doctype html>\n<html><body>\n", "</body></html>\n", seed=1)
    script = _text(
        100 * 1024,
        lambda r: _js_block(r) if r.random() < 0.6 else "/* " + _css_block(r) + " */\n",
        "'use strict';\n",
        "\n",
        seed=2,
    )
    # The large file stands for media: incompressible, served as is.
    blob = random.Random(3).randbytes(10 * 1024 * 1024)
    files = {"/index.html": page, "/app.js": script, "/media.bin": blob}
    for path, data in files.items():
        with open(os.path.join(root, path[1:]), "wb") as f:
            f.write(data)
        os.link(os.path.join(root, path[1:]), os.path.join(gz_root, path[1:]))
    # aiohttp's static route answers gzip only from a pre-compressed
    # sibling.  quorva would use one too, so it gets the folder without
    # them and its gzip rows measure its own compression.
    for path in ("/index.html", "/app.js"):
        with open(os.path.join(gz_root, path[1:] + ".gz"), "wb") as f:
            f.write(gzip.compress(files[path], GZIP_LEVEL, mtime=0))
    # The master of nginx runs as root but its worker does not.
    os.chmod(root, 0o755)
    os.chmod(gz_root, 0o755)
    return files


# ---------------------------------------------------------------------------
# Rows


@dataclasses.dataclass(frozen=True)
class Row:
    key: str
    title: str
    path: str
    gzip: bool = False
    revalidate: bool = False


ROWS = (
    Row("1k", "1 KiB text", "/index.html"),
    Row("1k-gz", "1 KiB text, gzip", "/index.html", gzip=True),
    Row("100k", "100 KiB text", "/app.js"),
    Row("100k-gz", "100 KiB text, gzip", "/app.js", gzip=True),
    Row("10m", "10 MiB file", "/media.bin"),
    Row("304", "304 revalidation (1 KiB, If-None-Match)", "/index.html", revalidate=True),
)


# ---------------------------------------------------------------------------
# Servers


@dataclasses.dataclass
class Server:
    name: str
    describe: str
    argv: object  # (variant, root, port, tmp) -> list of str
    # Whether the gzip rows need a start of their own ("gzip" variant)
    # rather than the same process as the identity rows.
    gzip_variant: bool = False
    # Served from the folder that has pre-compressed .gz siblings.
    precompressed: bool = False


def _peer_argv(name):
    def argv(variant, root, port, tmp):
        return [sys.executable, os.path.abspath(__file__), "peer", name, variant, root, str(port)]

    return argv


def _quorva_argv(python):
    flags = []

    def argv(variant, root, port, tmp):
        if not flags:
            out = subprocess.run(
                [python, "-m", "quorva", "--help"], capture_output=True, text=True, timeout=60
            )
            if out.returncode != 0:
                raise RuntimeError("quorva --help failed:\n" + out.stderr)
            for flag in ("--quiet", "--no-access-log"):
                if flag in out.stdout:
                    flags.append(flag)
                    break
            if re.search(r"--workers\b", out.stdout):
                flags.extend(["--workers", "1"])
            flags.append("")
        return [python, "-m", "quorva", root, "--bind", "127.0.0.1", "--port", str(port)] + [
            f for f in flags if f
        ]

    return argv


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    etag on;
    keepalive_requests 1000000;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
{gzip}
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""

NGINX_GZIP = f"""\
    gzip on;
    gzip_comp_level {GZIP_LEVEL};
    gzip_types text/css application/javascript text/javascript;
"""


def _nginx_argv(variant, root, port, tmp):
    conf = os.path.join(tmp, f"nginx-{variant}.conf")
    with open(conf, "w") as f:
        f.write(
            NGINX_CONF.format(
                tmp=tmp, port=port, root=root, gzip=NGINX_GZIP if variant == "gzip" else ""
            )
        )
    return [
        shutil.which("nginx") or "/usr/sbin/nginx",
        "-p",
        tmp,
        "-e",
        os.path.join(tmp, "nginx-error.log"),
        "-c",
        conf,
    ]


def servers(quorva_python):
    return [
        Server(
            "quorva",
            "`python -m quorva DIR --bind 127.0.0.1 --port N` with its access log off",
            _quorva_argv(quorva_python),
        ),
        Server(
            "http.server",
            "the standard library's `http.server` as "
            "`python -m http.server` runs it (ThreadingHTTPServer, HTTP/1.0, "
            "so one connection per request), `log_message` silenced",
            _peer_argv("http.server"),
        ),
        Server(
            "aiohttp",
            "aiohttp's static route (`web.static`), "
            "`access_log=None`, default asyncio loop; it has no on-the-fly "
            "gzip, so the gzip rows get its pre-compressed `.gz` siblings "
            f"(level {GZIP_LEVEL})",
            _peer_argv("aiohttp"),
            precompressed=True,
        ),
        Server(
            "uvicorn+Starlette",
            "uvicorn (one worker, httptools and "
            "uvloop as `uvicorn[standard]` picks them, `access_log=False`) "
            "serving Starlette's `StaticFiles`; the gzip rows add "
            f"`GZipMiddleware(compresslevel={GZIP_LEVEL})`",
            _peer_argv("starlette"),
            gzip_variant=True,
        ),
        Server(
            "nginx",
            "nginx (Debian's package), generated config, "
            "`daemon off; worker_processes 1;`, `sendfile on; tcp_nopush "
            "on; etag on; access_log off;`, `keepalive_requests 1000000` "
            "(the default 1000 would make it alone reconnect during a "
            "row), no `open_file_cache`; for the gzip rows `gzip on; "
            f"gzip_comp_level {GZIP_LEVEL};`",
            _nginx_argv,
            gzip_variant=True,
        ),
    ]


# ---------------------------------------------------------------------------
# Peers, run in a child process: ``server_bench.py peer NAME VARIANT ROOT PORT``


def run_peer(name, variant, root, port):
    if name == "http.server":
        import functools
        import http.server

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

        handler = functools.partial(Handler, directory=root)
        with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as s:
            s.serve_forever()
    elif name == "aiohttp":
        from aiohttp import web

        app = web.Application()
        app.add_routes([web.static("/", root)])
        web.run_app(app, host="127.0.0.1", port=port, access_log=None, print=None)
    elif name == "starlette":
        import uvicorn
        from starlette.applications import Starlette
        from starlette.middleware import Middleware
        from starlette.middleware.gzip import GZipMiddleware
        from starlette.routing import Mount
        from starlette.staticfiles import StaticFiles

        middleware = (
            [Middleware(GZipMiddleware, compresslevel=GZIP_LEVEL)] if variant == "gzip" else []
        )
        app = Starlette(routes=[Mount("/", app=StaticFiles(directory=root))], middleware=middleware)
        uvicorn.run(
            app, host="127.0.0.1", port=port, workers=1, access_log=False, log_level="warning"
        )
    else:
        raise SystemExit(f"unknown peer {name!r}")


# ---------------------------------------------------------------------------
# Running a server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, path, headers=(), timeout=10.0):
    """One GET without the Accept-Encoding that http.client adds itself,
    as wrk sends it; returns (status, {lower name: value}, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


class Running:
    def __init__(self, argv, port, log_path):
        self.port, self.log_path = port, log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            argv, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"exited with {self.proc.returncode}:\n" + self.log_tail())
            try:
                request(port, "/index.html", timeout=2)
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("not answering after 30 s:\n" + self.log_tail())
                time.sleep(0.1)

    def log_tail(self, n=2000):
        with open(self.log_path, "rb") as f:
            return f.read()[-n:].decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def check(port, row, files):
    """Checks one answer; returns (wrk headers, body bytes, None) or
    (None, None, reason)."""
    want = files[row.path]
    if row.revalidate:
        status, headers, _ = request(port, row.path)
        etag = headers.get("etag")
        if status != 200 or not etag:
            return None, None, f"no ETag (status {status})"
        hdrs = [("If-None-Match", etag)]
        status, headers, body = request(port, row.path, hdrs)
        if status != 304:
            return None, None, f"If-None-Match answered with {status}, not 304"
        return hdrs, len(body), None
    hdrs = [("Accept-Encoding", "gzip")] if row.gzip else []
    status, headers, body = request(port, row.path, hdrs)
    if status != 200:
        return None, None, f"status {status}"
    encoding = headers.get("content-encoding", "identity")
    if row.gzip:
        if encoding != "gzip":
            return None, None, f"no gzip (answers {encoding})"
        try:
            plain = gzip.decompress(body)
        except (OSError, EOFError) as e:
            return None, None, f"broken gzip body: {e}"
    else:
        if encoding != "identity":
            return None, None, f"unasked Content-Encoding {encoding}"
        plain = body
    if plain != want:
        return None, None, f"wrong body ({len(plain)} bytes, want {len(want)})"
    return hdrs, len(body), None


# ---------------------------------------------------------------------------
# wrk

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * _UNITS[m.group(2)]


def wrk(settings, port, path, headers, duration):
    argv = [
        "wrk",
        f"-t{settings['threads']}",
        f"-c{settings['connections']}",
        f"-d{duration}s",
        "--timeout",
        f"{settings['timeout']}s",
        "--latency",
    ]
    for name, value in headers:
        argv += ["-H", f"{name}: {value}"]
    argv.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60)
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed: {out.stderr or out.stdout}")
    text = out.stdout
    res = {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
        "requests": int(re.search(r"(\d+) requests in", text).group(1)),
    }
    for pct in (50, 90, 99):
        res[f"p{pct}"] = _ms(re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M).group(1))
    sock = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), "
        r"timeout (\d+)",
        text,
    )
    res["socket_errors"] = (
        dict(zip(("connect", "read", "write", "timeout"), map(int, sock.groups()))) if sock else {}
    )
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    res["non2xx3xx"] = int(bad.group(1)) if bad else 0
    res["raw"] = text
    return res


# ---------------------------------------------------------------------------
# The run


def run(args):
    settings = {
        "threads": 2,
        "connections": 32,
        "timeout": 10,
        "duration": 3 if args.quick else 10,
        "warmup": 1,
        "rounds": args.rounds or (1 if args.quick else 3),
    }
    wanted = set(args.only or ())
    chosen = [s for s in servers(args.quorva_python) if not wanted or s.name in wanted]
    rounds = {}  # (server, row key) -> [result of each round]
    with tempfile.TemporaryDirectory(prefix="quorva-bench-") as tmp:
        os.chmod(tmp, 0o755)
        plain_root = os.path.join(tmp, "www")
        gz_root = os.path.join(tmp, "www-gz")
        os.mkdir(plain_root)
        os.mkdir(gz_root)
        files = make_files(plain_root, gz_root)
        for r in range(settings["rounds"]):
            # Each round starts every server anew, in an order rotated by
            # one, so that a burst of load elsewhere on the machine does
            # not always fall on the same server.
            order = chosen[r % len(chosen) :] + chosen[: r % len(chosen)]
            print(f"-- round {r + 1} of {settings['rounds']}", flush=True)
            for server in order:
                run_server(
                    settings,
                    server,
                    files,
                    tmp,
                    gz_root if server.precompressed else plain_root,
                    rounds,
                    profiling=r == 0,
                )
    return settings, {k: best(v) for k, v in rounds.items()}


def run_server(settings, server, files, tmp, root, rounds, profiling):
    by_variant = {}
    for row in ROWS:
        variant = "gzip" if row.gzip and server.gzip_variant else "plain"
        by_variant.setdefault(variant, []).append(row)
    for variant, rows in by_variant.items():
        # A fresh port per start: a stopped server's port may sit in
        # TIME_WAIT.
        port = free_port()
        log = os.path.join(tmp, f"{server.name}-{variant}.log")
        try:
            argv = server.argv(variant, root, port, tmp)
            print(f"== {server.name}: {' '.join(argv)}", flush=True)
            srv = Running(argv, port, log)
        except RuntimeError as e:
            for row in rows:
                rounds.setdefault((server.name, row.key), []).append({"na": f"did not start: {e}"})
            print(f"   did not start: {e}", flush=True)
            continue
        try:
            for row in rows:
                rounds.setdefault((server.name, row.key), []).append(
                    measure(settings, srv, row, files, server.name, profiling)
                )
        finally:
            srv.stop()


def best(results):
    """The round with the most requests per second, with the figures of
    all rounds; n/a if any round was.  Other work on the machine can only
    take requests away from a round, so the best one is the nearest to
    what the server itself can do."""
    for res in results:
        if "na" in res:
            return res
    top = dict(max(results, key=lambda res: res["rps"]))
    top["all_rps"] = [res["rps"] for res in results]
    return top


def measure(settings, srv, row, files, name, profiling):
    try:
        hdrs, size, reason = check(srv.port, row, files)
    except OSError as e:
        hdrs, size, reason = None, None, f"check failed: {e}"
    if reason:
        print(f"   {row.title}: n/a ({reason})", flush=True)
        return {"na": reason}
    wrk(settings, srv.port, row.path, hdrs, settings["warmup"])
    res = wrk(settings, srv.port, row.path, hdrs, settings["duration"])
    res["body_bytes"] = size
    if srv.proc.poll() is not None:
        res["died"] = srv.log_tail()
    errors = res["non2xx3xx"] + sum(res["socket_errors"].values())
    print(
        f"   {row.title}: {res['rps']:,.0f} req/s, p50 {res['p50']:.2f} ms, "
        f"p99 {res['p99']:.2f} ms, errors {errors}",
        flush=True,
    )
    if profiling and name in ARGS.profile_server and row.key in (ARGS.profile or ()):
        profile(settings, srv, row, hdrs, name)
    return res


def profile(settings, srv, row, hdrs, name):
    """Samples the server with py-spy during one more, unmeasured run of
    the row, and prints where its main thread spends its time."""
    spy = os.path.join(os.path.dirname(sys.executable), "py-spy")
    out = os.path.join(ARGS.profile_dir, f"{name}-{row.key}.txt")
    os.makedirs(ARGS.profile_dir, exist_ok=True)
    duration = settings["duration"]
    rec = subprocess.Popen(
        [
            spy,
            "record",
            "--pid",
            str(srv.proc.pid),
            "--duration",
            str(duration),
            "--rate",
            "250",
            "--nonblocking",
            "--format",
            "raw",
            "--output",
            out,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    res = wrk(settings, srv.port, row.path, hdrs, duration + 1)
    rec.wait(duration + 30)
    own, total, ours, n = {}, {}, set(), 0
    with open(out) as f:
        for line in f:
            stack, _, count = line.rstrip().rpartition(" ")
            # "func (path/file.py:line)" -> "func (file.py)": a function's
            # lines add up, and the path is the same for every sample.
            frames = []
            for fr in stack.split(";"):
                frames.append(re.sub(r" \((?:.*/)?([^/:]+):\d+\)$", r" (\1)", fr))
                if re.search(r"(^|[ (/])quorva/", fr):
                    ours.add(frames[-1])
            count = int(count)
            n += count
            own[frames[-1]] = own.get(frames[-1], 0) + count
            for fr in set(frames):
                total[fr] = total.get(fr, 0) + count
    # Inclusive time is shown for the server's own functions only; the
    # frames above them (runpy, the event loop) are in every sample.
    mine = {fr: c for fr, c in total.items() if fr in ours}
    print(
        f"   profile of {name}, {row.title} ({res['rps']:,.0f} req/s while "
        f"sampled, {n} samples, raw stacks in {out}):"
    )
    for title, table in (("self", own), ("total, the server's functions", mine)):
        print(f"     {title}:")
        for fr, c in sorted(table.items(), key=lambda kv: -kv[1])[:15]:
            print(f"       {100 * c / max(n, 1):5.1f}%  {fr}")


# ---------------------------------------------------------------------------
# Report


def _version(argv, pattern=r"([\d.]+)"):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        m = re.search(pattern, out.stdout + out.stderr)
        return m.group(1) if m else "?"
    except OSError:
        return "?"


def machine():
    model = "?"
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "cores": os.cpu_count(),
        "usable": len(os.sched_getaffinity(0)),
        "cpu": model,
        "kernel": platform.release(),
        "executor_us": executor_round_trip(),
        "load": " ".join(f"{x:.1f}" for x in os.getloadavg()),
    }


def cpu_times():
    """(busy, stolen) clock ticks of all CPUs so far, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal [guest guest_nice]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle, fields[7]


def executor_round_trip():
    """Median microseconds of one asyncio thread-pool round trip, the price
    that servers which open or read files in a thread pay per step."""
    import asyncio
    import statistics

    async def go():
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, int)
        times = []
        for _ in range(300):
            t = time.perf_counter()
            await loop.run_in_executor(None, int)
            times.append(time.perf_counter() - t)
        return statistics.median(times) * 1e6

    return asyncio.run(go())


def versions(quorva_python):
    def pkg(name):
        from importlib import metadata

        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "?"

    return {
        "python": _version(
            [quorva_python if os.path.exists(quorva_python) else sys.executable, "-VV"],
            r"(Python .+)",
        ),
        "aiohttp": pkg("aiohttp"),
        "uvicorn": pkg("uvicorn"),
        "starlette": pkg("starlette"),
        "uvloop": pkg("uvloop"),
        "httptools": pkg("httptools"),
        "nginx": _version(["nginx", "-v"], r"nginx/(\S+)"),
        "wrk": _version(["wrk", "-v"], r"wrk (?:debian/)?(\S+)"),
    }


def _fmt_rps(x):
    return f"{x:,.0f}"


def _errors(res):
    parts = [f"{n} {k}" for k, n in res["socket_errors"].items() if n]
    if res["non2xx3xx"]:
        parts.insert(0, f"{res['non2xx3xx']} non-2xx/3xx")
    return ", ".join(parts) if parts else "0"


def _ratio(q, p):
    if "na" in q or "na" in p:
        return "n/a"
    return f"{q['rps'] / p['rps']:.2f}×"


def render(meta, results):
    settings, names, quick, command = (
        meta["settings"],
        meta["names"],
        meta["quick"],
        meta["command"],
    )
    m, v, when = meta["machine"], meta["versions"], meta["when"]
    peers = [n for n in names if n != "quorva"]
    wrk_flags = (
        f"-t{settings['threads']} -c{settings['connections']} "
        f"-d{settings['duration']}s --timeout {settings['timeout']}s --latency"
    )
    out = [BEGIN, "## Static-file server", ""]
    out.append(
        f"Measured {when}{' in QUICK mode' if quick else ''} with `{command}`, "
        f"on {m['cores']} cores ({m['usable']} usable), {m['cpu']}, Linux "
        f"{m['kernel']}; {v['python']}; an asyncio thread-pool round trip "
        f"takes {m['executor_us']:.0f} µs here (median); load average "
        f"{meta['load_before']} before the run, {m['load']} after it"
        + (
            f", and the hypervisor took {meta['steal']:.0f}% of the busy CPU "
            "time during the run (shared machine)"
            if "steal" in meta
            else ""
        )
        + ". "
        f"wrk {v['wrk']} with `{wrk_flags}` for "
        f"every server and row, after a discarded {settings['warmup']} s "
        "warm-up of the same request; one server at a time on 127.0.0.1, "
        "nothing pinned. "
        + (
            f"{settings['rounds']} rounds, each starting every server anew "
            "in an order rotated by one; every figure is from a server's best "
            "round for the row (other work on the machine only ever takes "
            "requests away), with the range over the rounds in brackets. "
            if settings["rounds"] > 1
            else ""
        )
        + "Each answer was checked once before its row (status, "
        "body, Content-Encoding); a row a server cannot answer is n/a with "
        "the reason."
    )
    out += ["", "Servers, each single-process with one worker:", ""]
    for s in servers(""):
        if s.name in names:
            out.append(f"- **{s.name}**: {s.describe}.")
    out.append(
        f"\nVersions: aiohttp {v['aiohttp']}, uvicorn {v['uvicorn']} "
        f"(uvloop {v['uvloop']}, httptools {v['httptools']}), Starlette "
        f"{v['starlette']}, nginx {v['nginx']}."
    )
    out += [
        "",
        "Files: a 1 KiB HTML page and a 100 KiB JavaScript file of "
        "generated, realistically compressible text, and 10 MiB of random "
        "bytes. The 304 row sends `If-None-Match` with the ETag that the "
        "same server gave for the 1 KiB page.",
    ]

    out += ["", "### Requests per second, and quorva's ratio to each peer", ""]
    out.append("| request | quorva req/s | " + " | ".join(f"÷ {p}" for p in peers) + " |")
    out.append("| --- | ---: |" + " ---: |" * len(peers))
    for row in ROWS:
        q = results.get(("quorva", row.key), {"na": "not run"})
        cells = [row.title, _fmt_rps(q["rps"]) if "na" not in q else "n/a"]
        for p in peers:
            cells.append(_ratio(q, results.get((p, row.key), {"na": "not run"})))
        out.append("| " + " | ".join(cells) + " |")
    out += [
        "",
        "A ratio above 1 means quorva answered more requests per second than that peer.",
        "",
    ]

    out += [
        "### Every run",
        "",
        "| request | server | req/s | p50 ms | p90 ms | p99 ms | errors | "
        "body bytes | quorva ÷ this |",
        "| --- | --- | ---: | ---: | ---: | ---: | --- | ---: | ---: |",
    ]
    for row in ROWS:
        q = results.get(("quorva", row.key), {"na": "not run"})
        for name in names:
            r = results.get((name, row.key), {"na": "not run"})
            if "na" in r:
                reason = r["na"].splitlines()[0]
                out.append(f"| {row.title} | {name} | n/a: {reason} | | | | | | |")
                continue
            # wrk leaves the percentiles at 0 when no request finished
            # within its timeout.
            pct = (
                "– | – | –"
                if not (r["p50"] or r["p99"])
                else f"{r['p50']:.2f} | {r['p90']:.2f} | {r['p99']:.2f}"
            )
            rps = _fmt_rps(r["rps"])
            if len(r["all_rps"]) > 1:
                rps += f" ({_fmt_rps(min(r['all_rps']))}–{_fmt_rps(max(r['all_rps']))})"
            out.append(
                f"| {row.title} | {name} | {rps} | {pct} | "
                f"{_errors(r)} | {r['body_bytes']:,} | "
                f"{'' if name == 'quorva' else _ratio(q, r)} |"
            )
    out += ["", "### Where we are and why", ""]
    out += standing(results, peers)
    notes = os.path.join(HERE, "server_bench_notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            out += ["", f.read().strip()]
    out.append(END)
    return "\n".join(out) + "\n"


def standing(results, peers):
    """Facts computed from this run, for the paragraph that explains them."""
    python_peers = [p for p in peers if p != "nginx"]
    behind, vs_nginx = [], []
    for row in ROWS:
        q = results.get(("quorva", row.key), {"na": "not run"})
        if "na" in q:
            behind.append(f"{row.title} (quorva n/a: {q['na'].splitlines()[0]})")
            continue
        for p in python_peers:
            r = results.get((p, row.key), {"na": ""})
            if "na" not in r and r["rps"] > q["rps"]:
                behind.append(f"{row.title} behind {p} ({q['rps'] / r['rps']:.2f}×)")
        n = results.get(("nginx", row.key), {"na": ""})
        if "na" not in n:
            vs_nginx.append((q["rps"] / n["rps"], row.title))
    lines = []
    if behind:
        lines.append(
            "- Rows where quorva is not ahead of every Python peer: " + "; ".join(behind) + "."
        )
    else:
        lines.append("- quorva is ahead of every Python peer on every row.")
    if vs_nginx:
        lo, hi = min(vs_nginx), max(vs_nginx)
        lines.append(
            f"- Against nginx on one worker quorva reaches "
            f"{lo[0]:.2f}× ({lo[1]}) to {hi[0]:.2f}× ({hi[1]}) "
            "of its requests per second."
        )
    return lines


def write_docs(path, section):
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        text = head + section.rstrip("\n") + tail
    else:
        if not text:
            text = "# Benchmarks\n"
        text = text.rstrip("\n") + "\n\n" + section
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    global ARGS
    if len(sys.argv) > 1 and sys.argv[1] == "peer":
        name, variant, root, port = sys.argv[2:6]
        return run_peer(name, variant, root, int(port))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 s per row instead of 10 s")
    ap.add_argument("--docs", help="write the section into this Markdown file")
    ap.add_argument(
        "--rounds",
        type=int,
        metavar="N",
        help="rounds, each starting every server anew; the table "
        "shows each row's best round (default 3, with --quick 1)",
    )
    ap.add_argument("--json", help="write every result, wrk's output included, here")
    ap.add_argument(
        "--only",
        nargs="+",
        metavar="SERVER",
        help="run only these servers (the docs are not written)",
    )
    ap.add_argument(
        "--profile",
        nargs="+",
        metavar="ROW",
        choices=[r.key for r in ROWS],
        help="after measuring these rows, sample the server with "
        "py-spy during one more run and print the hot spots",
    )
    ap.add_argument(
        "--profile-server",
        nargs="+",
        default=["quorva"],
        metavar="SERVER",
        help="whom --profile samples (quorva)",
    )
    ap.add_argument(
        "--profile-dir",
        default=os.path.join(tempfile.gettempdir(), "quorva-bench-profiles"),
        help="where the raw py-spy stacks go",
    )
    ap.add_argument(
        "--quorva-python",
        default=os.path.join(ROOT, ".venv", "bin", "python"),
        help="the interpreter that has quorva installed",
    )
    ap.add_argument(
        "--command", default="make bench-server", help="the command named in the generated section"
    )
    ap.add_argument(
        "--from-json", metavar="FILE", help="no run: render the results that --json stored"
    )
    ARGS = ap.parse_args()
    if ARGS.from_json:
        with open(ARGS.from_json) as f:
            stored = json.load(f)
        meta = stored["meta"]
        results = {tuple(k.split(" ", 1)): v for k, v in stored["results"].items()}
    else:
        if shutil.which("wrk") is None:
            raise SystemExit("server_bench: wrk is not installed")
        load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
        busy0, steal0 = cpu_times()
        when = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
        settings, results = run(ARGS)
        busy1, steal1 = cpu_times()
        meta = {
            "settings": settings,
            "quick": ARGS.quick,
            "command": ARGS.command,
            "when": when,
            "load_before": load_before,
            "machine": machine(),
            "steal": 100 * (steal1 - steal0) / max(busy1 - busy0, 1),
            "versions": versions(ARGS.quorva_python),
            "names": [
                s.name for s in servers(ARGS.quorva_python) if not ARGS.only or s.name in ARGS.only
            ],
        }
    section = render(meta, results)
    print(section)
    if ARGS.json and not ARGS.from_json:
        with open(ARGS.json, "w") as f:
            json.dump(
                {"meta": meta, "results": {f"{k[0]} {k[1]}": v for k, v in results.items()}},
                f,
                indent=1,
            )
    if ARGS.docs and len(meta["names"]) == len(servers("")):
        write_docs(ARGS.docs, section)
        print(f"server_bench: wrote {ARGS.docs}")


ARGS = None

if __name__ == "__main__":
    sys.exit(main())
