"""quorva's module benchmarks, side by side with the peers a Python user
would pick instead.  `make bench` runs this; `make bench QUICK=1` runs a
short pass.

    python bench/run.py [--quick] [--only JOB,...] [--render-only]

Every job runs in fresh worker processes, one after the other; the results
go to build/bench/results.json, to the terminal as one table per job, to
docs/benchmarks.md (between the module-bench markers, nothing else in the
file is touched) and to docs/cache-scaling.png.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402

ROOT = common.ROOT

RESULTS = os.path.join(ROOT, "build", "bench", "results.json")
SCRATCH = os.path.join(ROOT, "build", "bench", "scratch")
DOC = os.path.join(ROOT, "docs", "benchmarks.md")
CHART = os.path.join(ROOT, "docs", "cache-scaling.png")
BEGIN, END = "<!-- module-bench:begin -->", "<!-- module-bench:end -->"

CAPACITIES = (1024, 64 * 1024, 1024 * 1024)
MEMORY_ENTRIES = 64 * 1024

# Per job: worker processes, timed rounds per worker, warm-up rounds, and
# the operations per timing.  QUICK trades precision for a pass of well
# under a minute.
FULL = {
    "cache": dict(workers=3, rounds=5, warmup=1, length=50_000, caps=CAPACITIES),
    "guess_type": dict(workers=5, rounds=8, warmup=2, length=20_000),
    "etag": dict(workers=5, rounds=8, warmup=2, length=50_000),
    "fast_gzip": dict(workers=3, rounds=5, warmup=1, budget=2 << 20, min_calls=2),
    "sendfile": dict(workers=3, rounds=5, warmup=1, big=64 << 20, small_calls=20_000),
    "callconv": dict(workers=5, rounds=8, warmup=2, length=50_000),
}
QUICK = {
    "cache": dict(workers=1, rounds=3, warmup=1, length=5_000, caps=CAPACITIES[:2]),
    "guess_type": dict(workers=1, rounds=3, warmup=1, length=10_000),
    "etag": dict(workers=1, rounds=3, warmup=1, length=10_000),
    "fast_gzip": dict(workers=1, rounds=2, warmup=1, budget=256 << 10, min_calls=1),
    "sendfile": dict(workers=1, rounds=3, warmup=1, big=64 << 20, small_calls=2_000),
    "callconv": dict(workers=1, rounds=3, warmup=1, length=10_000),
}
JOBS = ("cache", "memory", "guess_type", "etag", "fast_gzip", "sendfile", "callconv")


# ---------------------------------------------------------------------------
# Workers
# ---------------------------------------------------------------------------


def worker_main(job, params):
    import cache_bench
    import helpers_bench

    p = params
    if job == "cache":
        return cache_bench.run_worker(p["cap"], p["length"], p["rounds"], p["warmup"], p["seed"])
    if job == "memory":
        return cache_bench.run_memory_worker(p["name"], p["entries"], p["seed"])
    if job == "guess_type":
        return helpers_bench.run_guess_type(p["length"], p["rounds"], p["warmup"], p["seed"])
    if job == "etag":
        return helpers_bench.run_etag(p["length"], p["rounds"], p["warmup"], p["seed"])
    if job == "fast_gzip":
        return helpers_bench.run_gzip(
            p["budget"], p["min_calls"], p["rounds"], p["warmup"], p["seed"]
        )
    if job == "sendfile":
        return helpers_bench.run_sendfile(
            p["big"], p["small_calls"], p["rounds"], p["warmup"], p["seed"], p["tmpdir"]
        )
    if job == "callconv":
        return helpers_bench.run_callconv(
            p["length"], p["rounds"], p["warmup"], p["seed"], p["scratch"]
        )
    raise ValueError(job)


def spawn(job, params):
    """One worker process; returns what its worker_main returned."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", job, json.dumps(params)]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, timeout=900).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_job(job, cfg, log):
    from harness import Samples

    samples = Samples()
    result = {"samples": None}
    t0 = time.monotonic()
    if job == "memory":
        import cache_bench

        mem = {}
        for name in cache_bench.impl_names():
            r = spawn("memory", dict(name=name, entries=MEMORY_ENTRIES, seed=3))
            mem[name] = {"traced": r["traced"], "rss": r["rss"]}
        log(f"  memory: {time.monotonic() - t0:.1f} s")
        return {"memory": mem, "entries": MEMORY_ENTRIES}
    extra = {}
    for w in range(cfg["workers"]):
        # The same keys and data in every worker; what differs between
        # workers is the process (address layout, str hash seed).
        params = dict(cfg, seed=11)
        params.pop("workers")
        caps = params.pop("caps", ())
        if job == "cache":
            for cap in caps:
                r = spawn(job, dict(params, cap=cap))
                samples.merge(r["samples"])
                for k, v in r["hit_rate"].items():
                    extra.setdefault("hit_rate", {}).setdefault(k, []).append(v)
                extra["names"] = r["names"]
        else:
            if job == "sendfile":
                params["tmpdir"] = tempfile.gettempdir()
            if job == "callconv":
                import helpers_bench

                params["scratch"] = helpers_bench.build_scratch(SCRATCH)
            r = spawn(job, params)
            samples.merge(r.pop("samples"))
            extra.update(r)
        log(f"  {job}: worker {w + 1}/{cfg['workers']} done, {time.monotonic() - t0:.1f} s")
    result.update(extra)
    result["samples"] = samples.to_json()
    return result


# ---------------------------------------------------------------------------
# Environment
# ---------------------------------------------------------------------------

PEER_DISTS = ("cachetools", "lru-dict", "cachebox", "isal", "zlib-ng", "deflate", "matplotlib")


def _linked_libz(module_file):
    try:
        out = subprocess.run(
            ["ldd", module_file], stdout=subprocess.PIPE, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    for line in out.splitlines():
        if "libz." in line:
            path = line.split("=>")[-1].split("(")[0].strip()
            return os.path.realpath(path)
    return "statically linked or none"


def environment(quick, argv):
    import zlib

    from quorva import _fastops

    env = common.describe(
        "make bench QUICK=1" if quick else "make bench", "python bench/run.py", argv
    )
    env.update(
        quick=quick,
        versions={dist: common.package_version(dist) for dist in PEER_DISTS},
        zlib_python=zlib.ZLIB_RUNTIME_VERSION,
        zlib_python_lib=_linked_libz(zlib.__file__),
        zlib_quorva_lib=_linked_libz(_fastops.__file__),
    )
    return env


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--render-only", action="store_true")
    ap.add_argument("--deps", action="store_true", help="print the 'bench' extra of pyproject.toml")
    ap.add_argument("--worker", nargs=2, metavar=("JOB", "PARAMS"))
    args = ap.parse_args(argv)
    if args.deps:
        import tomllib

        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
            project = tomllib.load(f)["project"]
        print("\n".join(project["optional-dependencies"]["bench"]))
        return 0
    if args.worker:
        job, params = args.worker
        print(json.dumps(worker_main(job, json.loads(params))))
        return 0

    import report

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    if args.render_only:
        with open(RESULTS) as f:
            results = json.load(f)
    else:
        cfgs = QUICK if args.quick else FULL
        only = [j for j in args.only.split(",") if j] or list(JOBS)
        results = {"env": environment(args.quick, argv), "jobs": {}}
        if args.only and os.path.exists(RESULTS):
            with open(RESULTS) as f:
                results["jobs"] = json.load(f).get("jobs", {})
        t0 = time.monotonic()
        meter = common.CpuMeter()
        for job in only:
            log(f"{job} ...")
            results["jobs"][job] = run_job(job, cfgs.get(job, {}), log)
        results["env"].update(meter.finish(), seconds=round(time.monotonic() - t0, 1))
        os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
        with open(RESULTS, "w") as f:
            json.dump(results, f)

    text = report.render(results)
    print(text)
    common.write_section(DOC, BEGIN, END, text)
    try:
        report.chart(results, CHART)
    except ImportError as e:
        log(f"no chart: {e}")
    log(f"wrote {os.path.relpath(DOC, ROOT)} and {os.path.relpath(CHART, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
