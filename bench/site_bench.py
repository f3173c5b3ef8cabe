"""A real site's traffic: many files, a different Cookie and User-Agent on
every request, against nginx as it is deployed for static files and the
best Python peer.

    python bench/site_bench.py [--quick] [--rows mix varied ...] [--docs docs/benchmarks.md]

The site is 10,000 files of 1 to 20 KiB of text in 100 folders (a fixed
seed).  wrk sends requests that its Lua script builds before the run (a
pool per thread, each with a random path, Cookie and User-Agent), so that
wrk's own Lua costs little and no two neighbouring requests are the same
bytes.  Each server, started cold, first goes once over the site (every
file asked once; its time is reported as the first pass), since a site
that has served for a minute has been through its files: the rounds
measure such a server, not one a minute old.  Each row runs every server
in turn, round after round (the
servers interleaved), and reports the medians: requests per second,
p50/p99 latency, the server's RSS after the row (all its processes; with N
workers, also the workers' alone, without the supervisor or nginx's
master), and,
with --strace, the system calls per request: under strace over a fixed
count of requests (which stops the server at every call, so that it serves
a few thousand requests a second, each loop turn one request, and a site's
entries outlive meta_ttl between two asks of the same file), and at load,
counted by perf over the row's own measured run (the kernel's
raw_syscalls:sys_enter tracepoint, which does not stop the server).

Rows:
- mix: the site, one file drawn at random per request;
- varied: one 1 KiB file, a random Cookie and User-Agent per request;
- mix-gzip: the site with `Accept-Encoding: gzip, br` on every request,
  ``.gz``/``.br`` siblings made by `python -m quorva compress` for half of
  the folders.
Each with 1 worker, and with --workers N also N workers (nginx with as many
worker_processes and worker_cpu_affinity, quorva with --workers N).
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
from server_bench import Running, free_port, pinned, request  # noqa: E402
from server_workload import _css_block, _html_block, _js_block, _text  # noqa: E402

BEGIN = "<!-- site-bench:begin -->"
END = "<!-- site-bench:end -->"

FILES = 10_000
FOLDERS = 100
SEED = 17

# A few real browsers' User-Agent strings; each request adds a random build
# number so that no two are alike.
_AGENTS = (
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
)

LUA = r"""
local reqs = {}
local n = 0
local i = 0
local tid = 0
local agents = { %(agents)s }

function setup(thread)
  tid = tid + 1
  thread:set("tid", tid)
end

function init(args)
  local paths = {}
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
  local extra = args[2] or ""
  local count = tonumber(args[3])
  math.randomseed(%(seed)d * 131 + tid)
  for k = 1, count do
    local p = paths[math.random(#paths)]
    local ua = agents[math.random(#agents)] .. " build/" .. math.random(1, 999999)
    local cookie = string.format("sid=%%08x%%08x; theme=%%d; _ga=GA1.1.%%d.%%d",
      math.random(0, 0x7fffffff), math.random(0, 0x7fffffff), math.random(1, 9),
      math.random(1, 999999999), math.random(1600000000, 1700000000))
    reqs[k] = "GET " .. p .. " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: " .. ua ..
      "\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\nCookie: " .. cookie ..
      "\r\n" .. extra .. "\r\n"
  end
  n = count
end

function request()
  i = i %% n + 1
  return reqs[i]
end
"""

NGINX = """\
daemon off;
master_process on;
worker_processes {workers};
{affinity}
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    etag on;
    keepalive_requests 1000000;
    open_file_cache max=200000 inactive=60s;
    open_file_cache_valid 60s;
    open_file_cache_errors on;
    gzip_static on;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def make_site(root):
    """10,000 text files of 1 to 20 KiB in 100 folders; returns their paths."""
    rng = random.Random(SEED)
    kinds = ((".css", _css_block, "", ""), (".js", _js_block, "'use strict';\n", "\n"),
             (".html", _html_block, "<!doctype html>\n<body>\n", "</body>\n"))  # fmt: skip
    paths = []
    for d in range(FOLDERS):
        os.makedirs(os.path.join(root, f"d{d:02d}"), exist_ok=True)
    for k in range(FILES):
        ext, block, head, tail = kinds[k % 3]
        path = f"/d{k % FOLDERS:02d}/f{k:05d}{ext}"
        with open(root + path, "wb") as f:
            f.write(_text(rng.randint(1024, 20 * 1024), block, head, tail, seed=k))
        paths.append(path)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(_text(1024, _html_block, "<!doctype html>\n<body>\n", "</body>\n", seed=1))
    os.chmod(root, 0o755)
    return paths


def make_sites(tmp, quorva_python):
    plain = os.path.join(tmp, "site")
    gz = os.path.join(tmp, "site-gz")
    paths = make_site(plain)
    shutil.copytree(plain, gz, copy_function=os.link)
    for d in range(0, FOLDERS, 2):
        folder = os.path.join(gz, f"d{d:02d}")
        subprocess.run([quorva_python, "-m", "quorva", "compress", folder], check=True,
                       stdout=subprocess.DEVNULL)  # fmt: skip
    return plain, gz, paths


# ---------------------------------------------------------------------------
# Servers


def quorva_argv(python, root, port, workers, tmp):
    return [python, "-m", "quorva", root, "--bind", "127.0.0.1", "--port", str(port),
            "--quiet", "--workers", str(workers)]  # fmt: skip


def nginx_argv(python, root, port, workers, tmp, cores=()):
    conf = os.path.join(tmp, f"nginx-{port}.conf")
    affinity = ""
    if workers > 1 and cores:
        masks = []
        for c in cores[:workers]:
            masks.append(format(1 << c, "b"))
        affinity = "worker_cpu_affinity " + " ".join(masks) + ";"
    with open(conf, "w") as f:
        f.write(NGINX.format(tmp=tmp, port=port, root=root, workers=workers, affinity=affinity))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return [nginx, "-p", tmp, "-e", os.path.join(tmp, "nginx-error.log"), "-c", conf]


def servestatic_argv(python, root, port, workers, tmp):
    os.environ["SERVESTATIC_ROOT"] = root
    os.environ["PYTHONPATH"] = os.path.join(HERE, "peers")
    return [sys.executable, "-m", "granian", "--interface", "asgi", "--host", "127.0.0.1",
            "--port", str(port), "--workers", str(workers), "--no-ws", "--no-log",
            "servestatic_app:app"]  # fmt: skip


def quorva_asgi_argv(python, root, port, workers, tmp):
    return [python, os.path.join(HERE, "peers", "embedded.py"), "quorva-asgi", "granian",
            "plain", root, str(port), "6"]  # fmt: skip


SERVERS = {
    "quorva": quorva_argv,
    "nginx": nginx_argv,
    "servestatic+granian": servestatic_argv,
    "quorva.asgi+granian": quorva_asgi_argv,
}


def tree_rss(pid):
    """RSS in bytes of a process and all its descendants, and of the
    process alone (a supervisor's, or nginx's master's)."""
    total = root = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1]) * 1024
                        total += rss
                        root = rss if p == pid else root
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total, root


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * _UNITS[m.group(2)]


def run_wrk(port, lua, paths_file, extra, count, duration, threads, conns, cores):
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--timeout", "10s",
            "--latency", "-s", lua, f"http://127.0.0.1:{port}/", "--", paths_file, extra,
            str(count)]  # fmt: skip
    out = subprocess.run(pinned(argv, cores), capture_output=True, text=True,
                         timeout=duration + 120)  # fmt: skip
    if out.returncode != 0:
        raise RuntimeError("wrk failed: " + out.stderr + out.stdout)
    text = out.stdout
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))}
    res["requests"] = int(re.search(r"(\d+) requests in", text).group(1))
    for pct in (50, 99):
        res[f"p{pct}"] = _ms(re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    res["bad"] = int(bad.group(1)) if bad else 0
    errs = re.search(r"Socket errors: (.*)", text)
    res["errors"] = errs.group(1) if errs else ""
    return res


class SyscallCount:
    """perf stat counting the system calls that the server's processes
    enter while it runs; `per(requests)` stops it.  Where perf is missing or
    may not count (perf_event_paranoid), `per` gives None."""

    def __init__(self, proc_pid):
        self.out = tempfile.mktemp(suffix=".perf")
        pids = ",".join(str(p) for p in (proc_pid, *_children(proc_pid)))
        perf = shutil.which("perf")
        self.proc = None if perf is None else subprocess.Popen(
            [perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", pids, "-o", self.out],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip

    def per(self, requests):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        try:
            with open(self.out) as f:
                text = f.read()
            os.unlink(self.out)
        except OSError:
            return None
        m = re.search(r"^(\d+),[^,]*,raw_syscalls:sys_enter", text, re.M)
        return int(m.group(1)) / requests if m and requests else None


def syscalls_per_request(proc_pid, port, lua, paths_file, extra, requests, cores):
    """strace -c -f over the server's processes while wrk sends about
    `requests` requests (one connection per thread, timed by count)."""
    out_file = tempfile.mktemp(suffix=".strace")
    st = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out_file, "-p", str(proc_pid)]
                          + [a for c in _children(proc_pid) for a in ("-p", str(c))],
                          stderr=subprocess.DEVNULL)  # fmt: skip
    time.sleep(1.0)
    res = run_wrk(port, lua, paths_file, extra, 4096, 3, 2, 16, cores)
    st.send_signal(2)
    st.wait(30)
    # strace -c's table: a row per system call, then one of their total,
    # which the rows' pattern matches too and must not be counted again.
    calls = 0
    with open(out_file) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s.*?(\S+)$", line)
            if m and m.group(2) != "total":
                calls += int(m.group(1))
    os.unlink(out_file)
    served = res["rps"] * 3
    return calls / served if served else float("nan")


BURST = r"""
import asyncio, json, sys, time
port, paths = int(sys.argv[1]), sys.argv[2:]
async def one(path):
    t0 = time.monotonic()
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    await r.readuntil(b"\r\n\r\n")
    w.close()
    return time.monotonic() - t0
async def main():
    print(json.dumps(await asyncio.gather(*(one(p) for p in paths))))
asyncio.run(main())
"""


def new_connections(port, lua, paths_file, extra, paths, cores):
    """The first answers of 64 connections opened at once while 64 others
    keep the server saturated: (slowest in ms, how many over 200 ms)."""
    load = subprocess.Popen(
        pinned(["wrk", "-t3", "-c64", "-d8s", "-s", lua, f"http://127.0.0.1:{port}/",
                "--", paths_file, extra, "20000"], cores[:3]),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    try:
        time.sleep(3)
        out = subprocess.run(
            pinned([sys.executable, "-c", BURST, str(port), *paths[:64]], cores[3:4]),
            capture_output=True, text=True, timeout=60, check=True,
        )  # fmt: skip
        waits = json.loads(out.stdout)
    finally:
        load.wait(30)
    return max(waits) * 1000, sum(w > 0.2 for w in waits)


FIRST_PASS = r"""
import asyncio, json, sys, time
port, extra, paths = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3:]
todo = list(reversed(paths))
async def worker():
    r, w = await asyncio.open_connection("127.0.0.1", port)
    while todo:
        path = todo.pop()
        w.write(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n")
        head = await r.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await r.readexactly(length)
    w.close()
async def main():
    t0 = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(16)))
    print(json.dumps(time.monotonic() - t0))
asyncio.run(main())
"""


def first_pass(port, extra, paths, cores):
    """Seconds for the server's first pass over the site: every file asked
    once, over 16 kept-alive connections, with the row's extra fields.  A
    site that has served for a minute has been through it; the measured
    rounds come after it, and this is its cost, reported on its own."""
    out = subprocess.run(
        pinned([sys.executable, "-c", FIRST_PASS, str(port), extra, *paths], cores),
        capture_output=True, text=True, timeout=600, check=True,
    )  # fmt: skip
    return json.loads(out.stdout)


def _children(pid):
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(c) for c in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quorva-python", default=sys.executable)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", nargs="*", default=["mix", "varied", "mix-gzip"])
    ap.add_argument("--servers", nargs="*", default=list(SERVERS))
    ap.add_argument("--workers", type=int, default=4, help="also run each row with N workers")
    ap.add_argument("--server-cores", default="3", help="the one-worker servers' core")
    ap.add_argument("--client-cores", default="4-7", help="wrk's cores, disjoint from the servers'")
    ap.add_argument("--multi-cores", default="0-3", help="cores of the N-worker servers")
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--docs")
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    from server_bench import parse_cpus

    client = parse_cpus(args.client_cores)
    duration = 3 if args.quick else 10
    rounds = 1 if args.quick else 3
    meter = common.CpuMeter()
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="quorva-site-")
    os.chmod(tmp, 0o755)  # the nginx worker does not run as root
    results = {}
    try:
        plain, gz, paths = make_sites(tmp, args.quorva_python)
        paths_file = os.path.join(tmp, "paths.txt")
        with open(paths_file, "w") as f:
            f.write("\n".join(paths) + "\n")
        one_file = os.path.join(tmp, "one.txt")
        with open(one_file, "w") as f:
            f.write("/index.html\n")
        lua = os.path.join(tmp, "site.lua")
        with open(lua, "w") as f:
            f.write(LUA % {"agents": ", ".join(json.dumps(a) for a in _AGENTS), "seed": SEED})
        rows = {
            "mix": (plain, paths_file, ""),
            "varied": (plain, one_file, ""),
            "mix-gzip": (gz, paths_file, "Accept-Encoding: gzip, br\r\n"),
        }
        configs = [(1, parse_cpus(args.server_cores))]
        if args.workers > 1:
            configs.append((args.workers, parse_cpus(args.multi_cores)))
        for row in args.rows:
            root, pfile, extra = rows[row]
            for workers, cores in configs:
                key = f"{row}/{workers}"
                samples = {s: [] for s in args.servers}
                for rnd in range(rounds):
                    for name in args.servers:
                        if name == "quorva.asgi+granian" and workers > 1:
                            continue
                        port = free_port()
                        make = SERVERS[name]
                        if name == "nginx":
                            cmd = make(args.quorva_python, root, port, workers, tmp, cores)
                        else:
                            cmd = make(args.quorva_python, root, port, workers, tmp)
                        srv = Running(pinned(cmd, cores), port, os.path.join(tmp, f"{name}.log"))
                        try:
                            status, _, _ = request(port, "/d00/f00000.css")
                            assert status == 200, status
                            cold = None
                            if pfile == paths_file:
                                # N workers each learn the site on their
                                # own, from the connections the kernel
                                # gives them: N passes, the first timed.
                                for _ in range(workers):
                                    took = first_pass(port, extra, paths, client)
                                    cold = took if cold is None else cold
                            run_wrk(port, lua, pfile, extra, 20000, 2, 4, 128, client)
                            count_calls = args.strace and rnd == 0 and name in ("quorva", "nginx")
                            counted = SyscallCount(srv.proc.pid) if count_calls else None
                            res = run_wrk(port, lua, pfile, extra, 20000, duration, 4, 128,
                                          client)  # fmt: skip
                            if counted is not None:
                                at_load = counted.per(res["requests"])
                                if at_load is not None:
                                    res["syscalls_load"] = at_load
                            res["rss"], root_rss = tree_rss(srv.proc.pid)
                            if workers > 1:
                                res["rss_workers"] = res["rss"] - root_rss
                            if cold is not None:
                                res["cold"] = cold
                            if count_calls:
                                res["syscalls"] = syscalls_per_request(
                                    srv.proc.pid, port, lua, pfile, extra, 0, client
                                )
                            if row == "mix" and workers == 1 and name in ("quorva", "nginx"):
                                res["burst_ms"], res["burst_slow"] = new_connections(
                                    port, lua, pfile, extra, paths, client
                                )
                            samples[name].append(res)
                            print(f"{key:12} {name:22} {res['rps']:>10,.0f} req/s  p50 "
                                  f"{res['p50']:.2f} ms  p99 {res['p99']:.2f} ms  rss "
                                  f"{res['rss'] / 2**20:.0f} MB"
                                  + (f"  first pass {res['cold']:.2f} s" if 'cold' in res else "")
                                  + (f"  {res['syscalls']:.1f} syscalls/req" if 'syscalls' in res else "")
                                  + (f" ({res['syscalls_load']:.1f} at load)" if 'syscalls_load' in res else "")
                                  + (f"  new conns: slowest {res['burst_ms']:.0f} ms" if 'burst_ms' in res else "")
                                  + (f"  bad {res['bad']}" if res['bad'] else ""), flush=True)  # fmt: skip
                        finally:
                            srv.stop()
                results[key] = {
                    s: {
                        "rps": statistics.median(r["rps"] for r in v),
                        "p50": statistics.median(r["p50"] for r in v),
                        "p99": statistics.median(r["p99"] for r in v),
                        "rss": statistics.median(r["rss"] for r in v),
                        **(
                            {"rss_workers": statistics.median(r["rss_workers"] for r in v)}
                            if "rss_workers" in v[0]
                            else {}
                        ),
                        **({"syscalls": v[0]["syscalls"]} if "syscalls" in v[0] else {}),
                        **(
                            {"syscalls_load": v[0]["syscalls_load"]}
                            if "syscalls_load" in v[0]
                            else {}
                        ),
                        **(
                            {"cold": statistics.median(r["cold"] for r in v)}
                            if "cold" in v[0]
                            else {}
                        ),
                        **(
                            {
                                "burst_ms": max(r["burst_ms"] for r in v),
                                "burst_slow": max(r["burst_slow"] for r in v),
                            }
                            if "burst_ms" in v[0]
                            else {}
                        ),
                    }
                    for s, v in samples.items()
                    if v
                }
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    env = common.describe("make bench-server", "bench/site_bench.py", argv or sys.argv[1:])
    env.update(meter.finish(), seconds=time.monotonic() - started)
    text = render(results, env, args)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"env": env, "results": results}, f, indent=1)
    if args.docs:
        common.write_section(args.docs, BEGIN, END, text)


TITLES = {
    "mix": "site mix (10,000 files of 1-20 KiB, random Cookie and User-Agent)",
    "varied": "one 1 KiB file, random Cookie and User-Agent",
    "mix-gzip": "site mix, `Accept-Encoding: gzip, br`, siblings for half",
}


def render(results, env, args):
    lines = [
        "### A real site's traffic",
        "",
        *common.render_run(env),
        "- Each server starts cold in each round and first goes once over the site (every "
        "file asked once, 16 connections, the row's fields: a site that has served for a "
        "minute has; with N workers, N passes, since each learns the site from the "
        "connections the kernel gives it), the first timed as *first pass s*; then "
        f"wrk `-t4 -c128`, {3 if args.quick else 10} s per row after 2 s of warm-up, "
        f"{1 if args.quick else 3} round(s), medians; servers on cores {args.server_cores} "
        f"(N workers on {args.multi_cores}), wrk on {args.client_cores}. Requests come from a "
        "pool of 20,000 per wrk thread built before the run, each with its own Cookie and "
        "User-Agent.",
        "- nginx: `open_file_cache max=200000 inactive=60s`, `sendfile on`, `tcp_nopush on`, "
        "`access_log off`, `gzip_static on`; quorva: `--quiet`; servestatic: "
        "`ServeStaticASGI` under granian.",
        "",
        "| row | workers | server | req/s | ratio to nginx | p50 ms | p99 ms | RSS MB | syscalls/req (strace) | syscalls/req at load | first pass s |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for key, by in results.items():
        row, workers = key.split("/")
        base = by.get("nginx", {}).get("rps")
        for name, r in by.items():
            ratio = f"{r['rps'] / base:.2f}x" if base else ""
            sc = f"{r['syscalls']:.1f}" if "syscalls" in r else ""
            load = f"{r['syscalls_load']:.1f}" if "syscalls_load" in r else ""
            cold = f"{r['cold']:.2f}" if "cold" in r else ""
            rss = f"{r['rss'] / 2**20:.0f}"
            if "rss_workers" in r:
                rss += f" (workers {r['rss_workers'] / 2**20:.0f})"
            lines.append(
                f"| {TITLES[row]} | {workers} | {name} | {r['rps']:,.0f} | {ratio} | "
                f"{r['p50']:.2f} | {r['p99']:.2f} | {rss} | {sc} | {load} | {cold} |"
            )
    bursts = [(n, r) for n, r in results.get("mix/1", {}).items() if "burst_ms" in r]
    if bursts:
        lines += [
            "",
            "New connections under saturation (64 connections load the server with the site "
            "mix; 64 more open at once, each sends one request): the slowest first answer, "
            "worst of the rounds.",
            "",
            "| server | slowest first answer ms | over 200 ms |",
            "|---|---:|---:|",
        ]
        lines += [f"| {n} | {r['burst_ms']:.0f} | {r['burst_slow']} |" for n, r in bursts]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
