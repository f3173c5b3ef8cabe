"""Requests per second of quorva's static-file server against its peers.

Each server is started on 127.0.0.1 in turn, its answer to every request is
checked once, and then wrk drives it with the same settings for every row,
the server and wrk pinned to separate cores:

    python bench/server_bench.py [--quick] [--docs docs/benchmarks.md]

The servers' command lines and configurations are in bench/peers/, one
module each; the files and rows in bench/server_workload.py; the generated
section comes from bench/server_report.py.  Everything is generated into a
temporary directory; nothing is downloaded.  The harness itself needs only
the standard library; the peers need the packages of the benchmark
environment (see mk/bench-server.mk).
"""

import argparse
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
import server_report  # noqa: E402
from peers import servers  # noqa: E402
from server_workload import ROWS, make_files  # noqa: E402

BEGIN = "<!-- server-bench:begin -->"
END = "<!-- server-bench:end -->"
BEGIN_INSIDE = "<!-- embedded-bench:begin -->"
END_INSIDE = "<!-- embedded-bench:end -->"

# ---------------------------------------------------------------------------
# Cores


def parse_cpus(text):
    """A taskset-style CPU list ("2", "0-3", "1,4-5") as a sorted list."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.strip().partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def choose_cores(available, n_server, n_client, server=None, client=None):
    """(server cores, client cores): disjoint sets from available, the ones
    given by hand or else n_server and then n_client of them in order.
    Core 0 is skipped where there are cores to spare: it takes most of the
    kernel's housekeeping and interrupts.  Raises ValueError when the sets
    overlap, fall outside available or cannot be found."""
    available = sorted(available)
    pool = available[1:] if len(available) > n_server + n_client else available
    if server is None:
        server = [c for c in pool if c not in (client or ())][:n_server]
    if client is None:
        client = [c for c in pool if c not in server][:n_client]
    if len(server) < n_server or len(client) < n_client:
        raise ValueError(
            f"{len(available)} usable cores: not enough for {n_server} server "
            f"and {n_client} load-generator cores"
        )
    if set(server) & set(client):
        raise ValueError(f"server cores {server} and wrk cores {client} overlap")
    outside = (set(server) | set(client)) - set(available)
    if outside:
        raise ValueError(f"cores {sorted(outside)} are not usable here")
    return server, client


def pinned(argv, cpus):
    """argv run on cpus only (children inherit the affinity); as is when
    cpus is empty."""
    return ["taskset", "-c", ",".join(map(str, cpus)), *argv] if cpus else list(argv)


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
        # The child keeps its own copy of the log's descriptor.
        with open(log_path, "wb") as log:
            # A group of its own, so that stop() reaches the processes it
            # starts (granian's and gunicorn's workers outlive a parent
            # that is gone, and would go on holding the server's core).
            self.proc = subprocess.Popen(
                argv,
                stdout=log,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                start_new_session=True,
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
                    raise RuntimeError("not answering after 30 s:\n" + self.log_tail()) from None
                time.sleep(0.1)

    def log_tail(self, n=2000):
        with open(self.log_path, "rb") as f:
            return f.read()[-n:].decode(errors="replace")

    def stop(self):
        """Stops the server, then whatever of its group is left."""
        if self.proc.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.proc.wait()
        self._signal(signal.SIGKILL)

    def _signal(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass  # the group is gone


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
    # A server may make a large file's gzip in the background and answer
    # identity meanwhile (quorva does over 64 KiB): it gets a few seconds.
    for _ in range(50):
        status, headers, body = request(port, row.path, hdrs)
        encoding = headers.get("content-encoding", "identity")
        if status != 200 or not row.gzip or encoding == "gzip":
            break
        time.sleep(0.1)
    if status != 200:
        return None, None, f"status {status}"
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
    argv = pinned(argv, settings["client_cores"])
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
        dict(zip(("connect", "read", "write", "timeout"), map(int, sock.groups()), strict=True))
        if sock
        else {}
    )
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    res["non2xx3xx"] = int(bad.group(1)) if bad else 0
    res["raw"] = text
    return res


# ---------------------------------------------------------------------------
# The run


def run(args, settings):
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
                root = gz_root if server.precompressed else plain_root
                run_server(args, settings, server, files, tmp, root, rounds, profiling=r == 0)
    return {k: over_rounds(v) for k, v in rounds.items()}


def run_server(args, settings, server, files, tmp, root, rounds, profiling):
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
            argv = pinned(server.argv(variant, root, port, tmp), settings["server_cores"])
            print(f"== {server.name}: {' '.join(argv)}", flush=True)
            srv = Running(argv, port, log)
        except RuntimeError as e:
            for row in rows:
                rounds.setdefault((server.name, row.key), []).append({"na": f"did not start: {e}"})
            print(f"   did not start: {e}", flush=True)
            continue
        try:
            for row in rows:
                res = measure(settings, srv, row, files)
                rounds.setdefault((server.name, row.key), []).append(res)
                wanted = server.name in args.profile_server and row.key in (args.profile or ())
                if profiling and wanted and "na" not in res:
                    profile(args, settings, srv, row, res["headers"], server.name)
        finally:
            srv.stop()


def over_rounds(results):
    """A row's figures over all rounds: the median of each figure, the
    requests per second of every round, the errors of all; n/a if any
    round was.  The median, not the best round: which rounds the rest of
    the machine slowed is luck, and one lucky or unlucky round cannot move
    the median."""
    for res in results:
        if "na" in res:
            return res
    out = {
        "rps": statistics.median(r["rps"] for r in results),
        "all_rps": [r["rps"] for r in results],
        "non2xx3xx": sum(r["non2xx3xx"] for r in results),
        "socket_errors": {},
        "body_bytes": results[0]["body_bytes"],
        "rounds": results,
    }
    for pct in ("p50", "p90", "p99"):
        out[pct] = statistics.median(r[pct] for r in results)
    for r in results:
        for k, n in r["socket_errors"].items():
            out["socket_errors"][k] = out["socket_errors"].get(k, 0) + n
    died = [r["died"] for r in results if "died" in r]
    if died:
        out["died"] = died[0]
    return out


def measure(settings, srv, row, files):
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
    res["headers"] = hdrs
    if srv.proc.poll() is not None:
        res["died"] = srv.log_tail()
    errors = res["non2xx3xx"] + sum(res["socket_errors"].values())
    print(
        f"   {row.title}: {res['rps']:,.0f} req/s, p50 {res['p50']:.2f} ms, "
        f"p99 {res['p99']:.2f} ms, errors {errors}",
        flush=True,
    )
    return res


def profile(args, settings, srv, row, hdrs, name):
    """Samples the server with py-spy during one more, unmeasured run of
    the row, and prints where its main thread spends its time."""
    spy = os.path.join(os.path.dirname(sys.executable), "py-spy")
    out = os.path.join(args.profile_dir, f"{name}-{row.key}.txt")
    os.makedirs(args.profile_dir, exist_ok=True)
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
# Main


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
    python = quorva_python if os.path.exists(quorva_python) else sys.executable
    out = {
        name: common.package_version(name) or "?"
        for name in (
            "aiohttp",
            "uvicorn",
            "starlette",
            "uvloop",
            "httptools",
            "granian",
            "gunicorn",
            "servestatic",
            "whitenoise",
        )
    }
    out["python"] = common.tool_version([python, "-VV"], r"Python (.+)")
    out["nginx"] = common.tool_version(["nginx", "-v"], r"nginx/(\S+)")
    out["wrk"] = common.tool_version(["wrk", "-v"], r"wrk (?:debian/)?(\S+)")
    return out


def pinning(args, threads):
    """{"server": cores, "client": cores, "reason": why not pinned}."""
    if shutil.which("taskset") is None:
        return {"server": [], "client": [], "reason": "taskset is not installed"}
    server = parse_cpus(args.server_cores) if args.server_cores else None
    client = parse_cpus(args.client_cores) if args.client_cores else None
    try:
        s, c = choose_cores(
            os.sched_getaffinity(0),
            len(server) if server else 1,  # every server runs one worker
            len(client) if client else threads,  # a core per wrk thread
            server,
            client,
        )
    except ValueError as e:
        if server or client:
            raise SystemExit(f"server_bench: {e}") from None
        return {"server": [], "client": [], "reason": str(e)}
    return {"server": s, "client": c, "reason": ""}


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 s per row instead of 10 s")
    ap.add_argument("--docs", help="write the section into this Markdown file")
    ap.add_argument(
        "--rounds",
        type=int,
        metavar="N",
        help="rounds, each starting every server anew; the tables show each "
        "row's median over them (default 3, with --quick 1)",
    )
    ap.add_argument(
        "--server-cores",
        metavar="CPUS",
        help="taskset CPU list for the servers (default: one usable core, not core 0 "
        "where there are cores to spare)",
    )
    ap.add_argument(
        "--client-cores",
        metavar="CPUS",
        help="taskset CPU list for wrk (default: the next usable cores, one per wrk thread)",
    )
    ap.add_argument("--json", help="write every result, wrk's output included, here")
    ap.add_argument(
        "--only",
        nargs="+",
        metavar="SERVER",
        help="run only these servers (a section of the docs is written only from a run of all its servers)",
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
        default=os.path.join(common.ROOT, ".venv", "bin", "python"),
        help="the interpreter that has quorva installed",
    )
    ap.add_argument(
        "--command", default="make bench-server", help="the command named in the generated section"
    )
    ap.add_argument(
        "--from-json", metavar="FILE", help="no run: render the results that --json stored"
    )
    return ap.parse_args(argv)


def measure_all(args, argv):
    if shutil.which("wrk") is None:
        raise SystemExit("server_bench: wrk is not installed")
    settings = {
        # Four load-generator cores, 32 connections each: with two, one
        # nginx worker (and quorva answering from its ready table) are held
        # back by wrk itself, which flatters the slower servers.
        "threads": 4,
        "connections": 128,
        "timeout": 10,
        "duration": 3 if args.quick else 10,
        "warmup": 1,
        "rounds": args.rounds or (1 if args.quick else 3),
    }
    pin = pinning(args, settings["threads"])
    settings["server_cores"], settings["client_cores"] = pin["server"], pin["client"]
    if pin["server"]:
        print(f"-- servers on cores {pin['server']}, wrk on cores {pin['client']}", flush=True)
    else:
        print(f"-- not pinned: {pin['reason']}", flush=True)
    env = common.describe(args.command, "python bench/server_bench.py", argv)
    meter = common.CpuMeter()
    t0 = time.monotonic()
    results = run(args, settings)
    env.update(meter.finish(), seconds=time.monotonic() - t0)
    env["python"]["version"] = versions(args.quorva_python)["python"]
    chosen = [s for s in servers(args.quorva_python) if not args.only or s.name in args.only]
    meta = {
        "env": env,
        "settings": settings,
        "pinning": pin,
        "quick": args.quick,
        "executor_us": executor_round_trip(),
        "versions": versions(args.quorva_python),
        "names": [s.name for s in chosen],
        "groups": {s.name: s.group for s in chosen},
        "servers": {s.name: s.describe for s in chosen},
    }
    return meta, results


def main(argv):
    args = parse_args(argv)
    if args.from_json:
        with open(args.from_json) as f:
            stored = json.load(f)
        meta = stored["meta"]
        results = {tuple(k.split(" ", 1)): v for k, v in stored["results"].items()}
    else:
        meta, results = measure_all(args, argv)
    section = server_report.render(meta, results)
    print(section)
    if args.json and not args.from_json:
        with open(args.json, "w") as f:
            stored = {"meta": meta, "results": {f"{k[0]} {k[1]}": v for k, v in results.items()}}
            json.dump(stored, f, indent=1)
    embedded = server_report.render_embedded(meta, results)
    print(embedded)
    # Each section is written only from a run that measured all of its
    # servers: the standalone ones, or the embedded ones with the uvicorn
    # group's Starlette.
    every = servers()
    standalone = {s.name for s in every if not s.group}
    inside = {s.name for s in every if s.group} | {server_report.UVICORN_STARLETTE}
    ran = set(meta["names"])
    if args.docs and standalone <= ran:
        common.write_section(args.docs, BEGIN, END, section)
        print(f"server_bench: wrote the standalone section of {args.docs}")
    if args.docs and inside <= ran:
        common.write_section(args.docs, BEGIN_INSIDE, END_INSIDE, embedded)
        print(f"server_bench: wrote the embedded section of {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
