"""A small file's latency while a crawler fetches large text with gzip.

The first gzip request for a text file makes its variant.  Made on the
event loop (as quorva did before its compression worker, with "fast_gzip",
which keeps the interpreter lock), every other connection waits while a
920 KiB file is compressed (about 30 ms); made by the worker with zlib, it
costs other clients only a share of a core.  This starts a server on a
folder of large compressible text files and one small file, and meanwhile

* a crawler (CRAWLERS keep-alive connections) fetches every large file,
  PASSES times over, with Accept-Encoding: gzip: the first pass asks for
  every variant for the first time, the later ones find what was kept;
* a probe fetches the small file every 5 ms on its own connection and
  times each answer;

then reports the probe's latency (median, 99th percentile, worst), the
crawl's time, how many of its answers came compressed, and the server's
resident memory at the end.  Each build is run ROUNDS times, interleaved
and each on a fresh server; the server and the clients are pinned to
separate cores:

    python bench/gzip_stall.py [--old REV] [--files N] [--rounds R]

`--old REV` runs the commit REV (a worktree in a temporary folder, with
this build's extension module, whose C++ it must share) beside the
working tree, so that both are measured in one run.
"""

from __future__ import annotations

import argparse
import http.client
import os
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from typing import Any

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL = b"hello, world\n"


def make_site(root: str, files: int, size: int) -> list[str]:
    """`files` text files of `size` bytes (made-up words, Zipf-distributed:
    it compresses about 3:1, like prose or code) and small.txt."""
    rnd = random.Random(1)
    vocab = [
        "".join(rnd.choices("abcdefghijklmnopqrstuvwxyz", k=rnd.randint(2, 10)))
        for _ in range(3000)
    ]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    text = " ".join(rnd.choices(vocab, weights, k=size // 3)).encode()[:size]
    names = []
    for i in range(files):
        name = f"page{i:04d}.txt"
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"%d\n" % i + text[: size - 8])
        names.append(name)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(SMALL)
    return names


def start(argv: list[str], env: dict[str, str]) -> tuple[subprocess.Popen[str], int]:
    proc = subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env
    )
    assert proc.stdout is not None
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    line = proc.stdout.readline() if ready else ""
    match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if match is None:
        proc.kill()
        raise RuntimeError(f"server did not start: {line!r}")
    return proc, int(match.group(1))


def fetch(conn: http.client.HTTPConnection, path: str, headers: dict[str, str]) -> tuple[int, bool]:
    conn.request("GET", "/" + path, headers=headers)
    resp = conn.getresponse()
    body = resp.read()
    assert resp.status == 200, (path, resp.status)
    return len(body), resp.getheader("Content-Encoding") == "gzip"


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def one_run(
    argv: list[str], env: dict[str, str], names: list[str], crawlers: int, passes: int
) -> dict[str, Any]:
    proc, port = start(argv, env)
    try:
        probe = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for _ in range(50):  # warm: the small file is described and kept
            fetch(probe, "small.txt", {})
        stop = threading.Event()
        lat: list[float] = []

        def probing() -> None:
            while not stop.is_set():
                t0 = time.perf_counter()
                n, _ = fetch(probe, "small.txt", {"Accept-Encoding": "gzip"})
                lat.append(time.perf_counter() - t0)
                assert n == len(SMALL)
                time.sleep(0.005)

        gz = [0] * crawlers

        def crawling(k: int) -> None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            for _ in range(passes):
                for name in names[k::crawlers]:
                    _, packed = fetch(conn, name, {"Accept-Encoding": "gzip"})
                    gz[k] += packed
            conn.close()

        p = threading.Thread(target=probing)
        p.start()
        time.sleep(0.3)
        idle = len(lat)
        t0 = time.perf_counter()
        threads = [threading.Thread(target=crawling, args=(k,)) for k in range(crawlers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        crawl = time.perf_counter() - t0
        stop.set()
        p.join()
        during = sorted(lat[idle:])
        return {
            "p50": statistics.median(during) * 1000,
            "p99": during[int(0.99 * (len(during) - 1))] * 1000,
            "max": during[-1] * 1000,
            "idle_p50": statistics.median(lat[:idle]) * 1000,
            "crawl": crawl,
            "gzip": sum(gz),
            "rss": rss_mib(proc.pid),
        }
    finally:
        proc.terminate()
        proc.wait(10)


def pinned(cpus: str, argv: list[str]) -> list[str]:
    return ["taskset", "-c", cpus, *argv] if cpus and shutil.which("taskset") else argv


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", metavar="REV", help="also run this commit (same C++ module)")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--size-kib", type=int, default=920)
    ap.add_argument("--crawlers", type=int, default=4)
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cpus", default="1")
    ap.add_argument("--client-cpus", default="2-5")
    args = ap.parse_args()
    if args.client_cpus and shutil.which("taskset"):
        cpus = set()
        for part in args.client_cpus.split(","):
            a, _, b = part.partition("-")
            cpus.update(range(int(a), int(b or a) + 1))
        os.sched_setaffinity(0, cpus)
    tmp = tempfile.mkdtemp(prefix="quorva-gzip-stall-")
    try:
        site = os.path.join(tmp, "site")
        os.mkdir(site)
        names = make_site(site, args.files, args.size_kib * 1024)
        server = ["-m", "quorva", site, "--bind", "127.0.0.1", "--port", "0", "--quiet"]
        builds = {
            "worktree": (pinned(args.server_cpus, [sys.executable, *server]), dict(os.environ)),
            # The floor: what sending the same bytes costs the probe.
            "worktree --no-gzip": (
                pinned(args.server_cpus, [sys.executable, *server, "--no-gzip"]),
                dict(os.environ),
            ),
        }
        if args.old:
            old = os.path.join(tmp, "old")
            subprocess.run(
                ["git", "-C", REPO, "worktree", "add", "-q", "--detach", old, args.old], check=True
            )
            import quorva._fastops as fastops

            shutil.copy(fastops.__file__, os.path.join(old, "src", "quorva"))
            env = dict(os.environ)
            # -S: no site hooks, so the editable install's finder does not
            # bring back the working tree; the packages come from PYTHONPATH.
            env["PYTHONPATH"] = os.pathsep.join(
                [os.path.join(old, "src"), sysconfig.get_paths()["purelib"]]
            )
            builds[args.old] = (pinned(args.server_cpus, [sys.executable, "-S", *server]), env)
        results: dict[str, list[dict[str, Any]]] = {name: [] for name in builds}
        order = list(builds)
        for r in range(args.rounds):
            for name in order[r % len(order) :] + order[: r % len(order)]:
                argv, env = builds[name]
                results[name].append(one_run(argv, env, names, args.crawlers, args.passes))
                print(name, {k: round(v, 2) for k, v in results[name][-1].items()}, file=sys.stderr)
        print(
            f"{args.files} files of {args.size_kib} KiB, {args.passes} passes, "
            f"{args.crawlers} crawlers, "
            f"{args.rounds} rounds (medians); server on CPU {args.server_cpus}, "
            f"clients on {args.client_cpus}"
        )
        print()
        print(
            "| build | probe p50 ms | p99 ms | max ms | idle p50 ms | crawl s | gzip answers | RSS MiB |"
        )
        print("| --- | --- | --- | --- | --- | --- | --- | --- |")
        for name, runs in results.items():
            med = {k: statistics.median(run[k] for run in runs) for k in runs[0]}
            print(
                f"| {name} | {med['p50']:.2f} | {med['p99']:.1f} | {med['max']:.1f} | "
                f"{med['idle_p50']:.2f} | {med['crawl']:.1f} | {med['gzip']:.0f} of {args.files * args.passes} | "
                f"{med['rss']:.0f} |"
            )
    finally:
        if args.old:
            subprocess.run(
                ["git", "-C", REPO, "worktree", "remove", "--force", os.path.join(tmp, "old")],
                check=False,
            )
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
