"""Worker processes against nginx's, on the same cores: req/s, p50/p99.

For each worker count (1, 2, 4 and "auto") quorva (asyncio and uvloop),
nginx (`worker_processes` the same) and servestatic under granian (as many
workers) run in turn on the same set of cores, and wrk drives each from a
disjoint set of cores large enough to saturate the server:

    python bench/server_scaling.py [--quick] [--docs docs/benchmarks.md]

"auto" gives the servers every usable core that wrk does not have (core 0
left out where there are cores to spare); quorva's and nginx's own "auto"
then decide how many workers run, and the table says how many did.
Rounds are interleaved (every configuration once per round, in an order
rotated by one), and every figure is the median over the rounds.
"""

import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
import server_bench as sb  # noqa: E402
from peers import GZIP_LEVEL, nginx  # noqa: E402
from server_workload import ROWS, make_files  # noqa: E402

BEGIN = "<!-- server-scaling:begin -->"
END = "<!-- server-scaling:end -->"
COUNTS = ("1", "2", "4", "auto")
ROW_KEYS = ("1k", "100k", "304")
SERVERS = ("quorva", "quorva+uvloop", "nginx", "servestatic+granian")
GRANIAN_APP = os.path.join(HERE, "peers", "servestatic_app.py")


def argv_for(name, count, workers, root, port, tmp, quorva_python, bench_python):
    """The command line of one server with `count` workers ("auto" as the
    server's own word where it has one; `workers` is the number)."""
    if name.startswith("quorva"):
        loop = "uvloop" if name.endswith("uvloop") else "asyncio"
        return [
            quorva_python,
            "-m",
            "quorva",
            root,
            "--bind",
            "127.0.0.1",
            "--port",
            str(port),
            "--quiet",
            "--workers",
            count,
            "--loop",
            loop,
        ]
    if name == "nginx":
        return nginx.argv(
            f"w{count}", root, port, tmp, gzip_level=GZIP_LEVEL, quorva_python="", workers=count
        )
    granian = os.path.join(os.path.dirname(bench_python), "granian")
    return [
        granian,
        "--interface",
        "asgi",
        "--host",
        "127.0.0.1",
        "--port",
        str(port),
        "--workers",
        str(workers),
        "--loop",
        "uvloop",
        "--no-ws",
        "--log-level",
        "warning",
        "servestatic_app:app",
    ]


def processes(pid):
    """The processes that serve: the children of the one started (nginx's
    master, quorva's supervisor, granian's), or itself when it has none."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
    except OSError:
        return 0
    return len(kids) or 1


def layout(args):
    """{count: server cores}, the wrk cores."""
    available = sorted(os.sched_getaffinity(0))
    client = sb.parse_cpus(args.client_cores) if args.client_cores else None
    n_client = len(client) if client else args.client_count
    pool = available[1:] if len(available) > 4 + n_client else available
    if client is None:
        client = pool[-n_client:]
    if args.server_cores:
        servers = sb.parse_cpus(args.server_cores)
        if set(servers) & set(client) or not set(servers) <= set(available):
            raise SystemExit(f"server_scaling: server cores {servers}, wrk cores {client}")
    else:
        servers = [c for c in pool if c not in client]
    if len(servers) < 4:
        raise SystemExit(f"server_scaling: {len(available)} cores: too few for 4 workers and wrk")
    cores = {c: servers[: int(c)] for c in COUNTS if c != "auto"}
    cores["auto"] = servers
    return cores, client


def run(args):
    cores, client = layout(args)
    threads = len(client)
    settings = {
        "threads": threads,
        "connections": 32 * threads,
        "timeout": 10,
        "duration": 2 if args.quick else args.duration,
        "warmup": 1,
        "rounds": args.rounds or (1 if args.quick else 3),
        "client_cores": client,
    }
    rows = [r for r in ROWS if r.key in ROW_KEYS]
    names = [s for s in SERVERS if not args.only or s in args.only]
    combos = [(c, n) for c in COUNTS for n in names]
    rounds, seen = {}, {}
    env = common.describe(args.command, "python bench/server_scaling.py", sys.argv[1:])
    meter = common.CpuMeter()
    t0 = time.monotonic()
    print(f"-- wrk on cores {client}; servers on {cores}", flush=True)
    with tempfile.TemporaryDirectory(prefix="quorva-scaling-") as tmp:
        os.chmod(tmp, 0o755)
        root, gz_root = os.path.join(tmp, "www"), os.path.join(tmp, "www-gz")
        os.mkdir(root)
        os.mkdir(gz_root)
        files = make_files(root, gz_root)
        for r in range(settings["rounds"]):
            print(f"-- round {r + 1} of {settings['rounds']}", flush=True)
            shift = r % len(combos)
            for count, name in combos[shift:] + combos[:shift]:
                run_one(
                    args, settings, cores[count], count, name, rows, files, root, tmp, rounds, seen
                )
    env.update(meter.finish(), seconds=time.monotonic() - t0)
    results = {k: sb.over_rounds(v) for k, v in rounds.items()}
    meta = {
        "env": env,
        "settings": settings,
        "cores": cores,
        "names": names,
        "processes": seen,
        "versions": sb.versions(args.quorva_python)
        | {"granian": common.package_version("granian") or "?"}
        | {"servestatic": common.package_version("servestatic") or "?"},
    }
    return meta, results


def run_one(args, settings, cpus, count, name, rows, files, root, tmp, rounds, seen):
    port = sb.free_port()
    # granian imports peers/servestatic_app.py by name; it reads the folder here.
    os.environ["SERVESTATIC_ROOT"] = root
    os.environ["PYTHONPATH"] = os.path.dirname(GRANIAN_APP)
    argv = argv_for(name, count, len(cpus), root, port, tmp, args.quorva_python, sys.executable)
    argv = sb.pinned(argv, cpus)
    print(f"== {name} x{count}: {' '.join(argv)}", flush=True)
    log = os.path.join(tmp, f"{name}-{count}.log")
    try:
        srv = sb.Running(argv, port, log)
    except RuntimeError as e:
        print(f"   did not start: {e}", flush=True)
        for row in rows:
            rounds.setdefault(f"{name} {count} {row.key}", []).append({"na": "did not start"})
        return
    try:
        time.sleep(0.5)  # every worker up before the first request
        seen[f"{name} {count}"] = processes(srv.proc.pid)
        for row in rows:
            res = sb.measure(settings, srv, row, files)
            res.pop("headers", None)
            rounds.setdefault(f"{name} {count} {row.key}", []).append(res)
    finally:
        srv.stop()


def render(meta, results):
    st, v = meta["settings"], meta["versions"]
    flags = f"-t{st['threads']} -c{st['connections']} -d{st['duration']}s --latency"
    out = [
        "## Worker processes",
        "",
        "How to read this: [notes](benchmarks-notes.md#worker-processes).",
        "",
        *common.render_run(meta["env"]),
        f"- Load: wrk {v['wrk']} `{flags}` on cores "
        f"{','.join(map(str, st['client_cores']))}, after a discarded "
        f"{st['warmup']} s warm-up; {st['rounds']} interleaved round(s), medians.",
        "- Servers, on the cores of their row: quorva "
        f"(`--workers N --loop asyncio|uvloop --quiet`; uvloop {v['uvloop']}), nginx "
        f"{v['nginx']} (`worker_processes N`, otherwise as in the table above), "
        f"servestatic {v['servestatic']} under granian {v['granian']} "
        "(`--workers N --loop uvloop`, ASGI).",
        "- ratio: to nginx with the same workers on the same cores; "
        "scaling: to the same server with one worker.",
        "",
    ]
    names = meta["names"]
    for key in ROW_KEYS:
        title = next(r.title for r in ROWS if r.key == key)
        out += [
            f"### {title}",
            "",
            "| workers | cores | server | processes | req/s | p50 ms | p99 ms | ratio | scaling |",
            "|---|---|---|---|---|---|---|---|---|",
        ]
        for count in COUNTS:
            cpus = meta["cores"][count]
            base = results.get(f"nginx {count} {key}", {"na": "not run"})
            for name in names:
                res = results.get(f"{name} {count} {key}", {"na": "not run"})
                one = results.get(f"{name} 1 {key}", {"na": "not run"})
                procs = meta["processes"].get(f"{name} {count}", "?")
                if "na" in res:
                    out.append(f"| {count} | {len(cpus)} | {name} | {procs} | n/a | | | | |")
                    continue
                ratio = "" if "na" in base else f"{res['rps'] / base['rps']:.2f}×"
                scale = "" if "na" in one else f"{res['rps'] / one['rps']:.2f}×"
                rng = ""
                if len(res["all_rps"]) > 1:
                    rng = f" ({min(res['all_rps']):,.0f}–{max(res['all_rps']):,.0f})"
                out.append(
                    f"| {count} | {len(cpus)} | {name} | {procs} | {res['rps']:,.0f}{rng} | "
                    f"{res['p50']:.2f} | {res['p99']:.2f} | {ratio} | {scale} |"
                )
        out.append("")
    return "\n".join(out)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="2 s per row, one round")
    ap.add_argument("--duration", type=int, default=5, help="seconds per row (default 5)")
    ap.add_argument("--rounds", type=int, help="rounds (default 3, with --quick 1)")
    ap.add_argument("--client-cores", metavar="CPUS", help="taskset CPU list for wrk")
    ap.add_argument(
        "--server-cores",
        metavar="CPUS",
        help="taskset CPU list for the servers: N workers get its first N, auto all of it "
        "(default: every usable core that wrk does not get)",
    )
    ap.add_argument(
        "--client-count",
        type=int,
        default=6,
        help="cores (and threads) for wrk when --client-cores is not given (default 6)",
    )
    ap.add_argument("--only", nargs="+", choices=SERVERS, help="only these servers")
    ap.add_argument("--docs", help="write the section into this Markdown file")
    ap.add_argument("--json", help="write every result here")
    ap.add_argument("--from-json", metavar="FILE", help="no run: render what --json stored")
    ap.add_argument(
        "--quorva-python",
        default=os.path.join(common.ROOT, ".venv", "bin", "python"),
        help="the interpreter that has quorva installed",
    )
    ap.add_argument("--command", default="make bench-server", help="named in the section")
    return ap.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if args.from_json:
        with open(args.from_json) as f:
            stored = json.load(f)
        meta, results = stored["meta"], stored["results"]
    else:
        meta, results = run(args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"meta": meta, "results": results}, f, indent=1)
    section = render(meta, results)
    print(section)
    if args.docs and not args.only:
        common.write_section(args.docs, BEGIN, END, section)
        print(f"server_scaling: wrote {args.docs}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
