"""What a site's working set costs each worker: memory, and the first pass.

    python bench/site_memory.py [--workers 4 1] [--gzip] [--siblings] [--objects]

Builds the site of site_bench.py (10,000 text files of 1 to 20 KiB in 100
folders, a fixed seed; with --siblings, ``.gz``/``.br`` siblings made by
`python -m quorva compress` for half of the folders), starts
``python -m quorva SITE --workers N --quiet --port 0`` at its default
settings, and then:

- first pass: every file asked once over 16 kept-alive connections (as
  site_bench.py's), timed: the cost of describing a cold site;
- per worker: one kept-alive connection to each worker (a connection's
  worker is found from /proc: the worker that holds its socket) walks the
  whole site `--passes` times, so that every worker has seen every file;
- the workers' summed RSS and, where /proc/PID/smaps_rollup is there, PSS
  (pages shared by several workers, the interpreter's from before the fork
  among them, counted once), and the supervisor's RSS apart.

Every request has its own Cookie and User-Agent, as a browser's would; with
--gzip each also says ``Accept-Encoding: gzip, br``.

--objects instead measures in this process: an `App` at the server's
defaults (its body store shared out as among --workers), every file asked
once, and then what the working set holds per file, by kind of object
(each object reachable from the file entries and made while the files were
asked, counted once) and by the line that allocated it (tracemalloc).
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import importlib
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# site_bench.py is untyped: its site, taken as it is.
_site_bench = importlib.import_module("site_bench")
FOLDERS: int = _site_bench.FOLDERS

MB = 1024 * 1024


def build(tmp: str, siblings: bool, python: str) -> tuple[str, list[str]]:
    """The site under `tmp` and its files' URL paths."""
    root = os.path.join(tmp, "site")
    paths: list[str] = _site_bench.make_site(root)
    if siblings:
        for d in range(0, FOLDERS, 2):
            subprocess.run(
                [python, "-m", "quorva", "compress", os.path.join(root, f"d{d:02d}")],
                check=True,
                capture_output=True,
            )
    return root, paths


# ---------------------------------------------------------------- the server


def _kids(pid: int) -> list[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _status_kb(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _pss_kb(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _listening_port(pid: int, deadline: float) -> int:
    """The port the server listens on: its one listening TCP socket."""
    while time.monotonic() < deadline:
        inodes = set()
        for pid_ in (pid, *_kids(pid)):
            inodes |= _socket_inodes(pid_)
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and int(cols[9]) in inodes:  # LISTEN
                    return int(cols[1].split(":")[1], 16)
        time.sleep(0.05)
    raise RuntimeError("the server did not listen")


def _socket_inodes(pid: int) -> set[int]:
    out = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                out.add(int(link[8:-1]))
    except OSError:
        pass
    return out


def _worker_of(port: int, client_port: int, workers: Sequence[int]) -> int | None:
    """The worker holding the server side of the connection from
    `client_port`, or None (not accepted yet)."""
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            local, remote = cols[1], cols[2]
            if (
                int(local.split(":")[1], 16) == port
                and int(remote.split(":")[1], 16) == client_port
            ):
                inode = int(cols[9])
    if not inode:
        return None
    for pid in workers:
        if inode in _socket_inodes(pid):
            return pid
    return None


# ---------------------------------------------------------------- the client


def _request(path: str, n: int, gzip: bool) -> bytes:
    agent = f"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/{120 + n % 17}.{n}"
    cookie = f"session={random.getrandbits(64):016x}; seen={n}"
    coding = "Accept-Encoding: gzip, br\r\n" if gzip else ""
    return (
        f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: {agent}\r\n"
        f"Cookie: {cookie}\r\nAccept: */*\r\n{coding}\r\n"
    ).encode()


async def _walk(
    r: asyncio.StreamReader, w: asyncio.StreamWriter, todo: list[str], gzip: bool
) -> int:
    """Asks for the paths of `todo` one by one (taking them off it); the
    count of answers that were not 200."""
    bad = 0
    while todo:
        path = todo.pop()
        w.write(_request(path, len(todo), gzip))
        head = await r.readuntil(b"\r\n\r\n")
        m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        await r.readexactly(int(m.group(1)) if m else 0)
        bad += not head.startswith(b"HTTP/1.1 200")
    return bad


async def first_pass(port: int, paths: list[str], gzip: bool) -> tuple[float, int]:
    """Seconds to ask every file once over 16 connections, and the count of
    answers that were not 200."""
    todo = list(reversed(paths))
    t0 = time.monotonic()
    conns = [await asyncio.open_connection("127.0.0.1", port) for _ in range(16)]
    bad = await asyncio.gather(*(_walk(r, w, todo, gzip) for r, w in conns))
    took = time.monotonic() - t0
    for _, w in conns:
        w.close()
    return took, sum(bad)


async def every_worker(
    port: int, workers: list[int], paths: list[str], passes: int, gzip: bool
) -> int:
    """Walks the site `passes` times over one connection to each worker."""
    held: dict[int, tuple[asyncio.StreamReader, asyncio.StreamWriter]] = {}
    spare = []
    for _ in range(64 * len(workers)):
        if len(held) == len(workers):
            break
        r, w = await asyncio.open_connection("127.0.0.1", port)
        # The connection is accepted once it has been answered.
        w.write(_request("/index.html", 0, gzip))
        head = await r.readuntil(b"\r\n\r\n")
        m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        await r.readexactly(int(m.group(1)) if m else 0)
        client_port = w.get_extra_info("sockname")[1]
        pid = _worker_of(port, client_port, workers)
        if pid is None or pid in held:
            spare.append(w)
        else:
            held[pid] = (r, w)
    if len(held) < len(workers):
        raise RuntimeError(f"reached {len(held)} of {len(workers)} workers")
    for w in spare:
        w.close()
    bad = 0
    for n in range(passes):
        walks = []
        for i, (r, w) in enumerate(held.values()):
            order = list(paths)
            random.Random(n * 1000 + i).shuffle(order)
            walks.append(_walk(r, w, order, gzip))
        bad += sum(await asyncio.gather(*walks))
    for _, w in held.values():
        w.close()
    return bad


def run_server(
    python: str, root: str, paths: list[str], workers: int, passes: int, gzip: bool, tmp: str
) -> dict[str, float]:
    argv = [python, "-m", "quorva", root, "--workers", str(workers), "--quiet",
            "--bind", "127.0.0.1", "--port", "0"]  # fmt: skip
    with open(os.path.join(tmp, f"server-{workers}.log"), "wb") as log:
        proc = subprocess.Popen(
            argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
    try:
        port = _listening_port(proc.pid, time.monotonic() + 30)
        deadline = time.monotonic() + 30
        while len(kids := _kids(proc.pid)) < workers and workers > 1:
            if time.monotonic() > deadline:
                raise RuntimeError("the workers did not start")
            time.sleep(0.05)
        kids = _kids(proc.pid) if workers > 1 else [proc.pid]
        _wait_ready(port)
        start = {pid: _status_kb(pid, "VmRSS") for pid in kids}
        took, bad = asyncio.run(first_pass(port, paths, gzip))
        bad += asyncio.run(every_worker(port, kids, paths, passes, gzip))
        if bad:
            raise RuntimeError(f"{bad} answers were not 200")
        rss = sum(_status_kb(pid, "VmRSS") for pid in kids)
        pss_each = [_pss_kb(pid) for pid in kids]
        out = {
            "workers": workers,
            "first_pass_s": took,
            "rss_start_mb": sum(start.values()) / 1024,
            "rss_mb": rss / 1024,
            "supervisor_rss_mb": _status_kb(proc.pid, "VmRSS") / 1024 if workers > 1 else 0.0,
        }
        if all(p is not None for p in pss_each):
            out["pss_mb"] = sum(p or 0 for p in pss_each) / 1024
        return out
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _wait_ready(port: int) -> None:
    deadline = time.monotonic() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if s.recv(12).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not answer")
        time.sleep(0.05)


# ---------------------------------------------------------------- in process


def objects(root: str, paths: list[str], workers: int, gzip: bool) -> None:
    """Prints what the working set holds per file, by kind and by line."""
    from quorva.app import App

    headers = {b"accept-encoding": b"gzip, br"} if gzip else {}
    # A cold pass untraced, for its time: tracemalloc slows every allocation.
    cold = App(root)
    cold.share_memory(workers)
    t0 = time.perf_counter()
    for path in paths:
        cold.respond(b"GET", path.encode(), headers).close()
    took_cold = time.perf_counter() - t0
    cold.close()
    del cold
    app = App(root)
    app.share_memory(workers)
    app.respond(b"GET", b"/index.html", headers).close()
    gc.collect()
    tracemalloc.start(1)
    before = tracemalloc.take_snapshot()
    t0 = time.perf_counter()
    for path in paths:
        app.respond(b"GET", path.encode(), headers).close()
    took = time.perf_counter() - t0
    gc.collect()
    after = tracemalloc.take_snapshot()
    n = len(paths)
    store = app.bodies.used
    kinds: collections.Counter[str] = collections.Counter()
    counts: collections.Counter[str] = collections.Counter()
    seen: set[int] = set()
    todo: list[object] = []
    for path in paths:
        ent = app._known.get(path)
        if ent is not None:
            todo.append(ent)
    entries = len(todo)
    while todo:
        obj = todo.pop()
        if id(obj) in seen or tracemalloc.get_object_traceback(obj) is None:
            continue
        seen.add(id(obj))
        kinds[type(obj).__name__] += sys.getsizeof(obj)
        counts[type(obj).__name__] += 1
        todo.extend(gc.get_referents(obj))
    tracemalloc.stop()
    stats = after.compare_to(before, "lineno")
    grown = sum(s.size_diff for s in stats)
    print(f"cold pass untraced: {took_cold:.2f} s ({took_cold / n * 1e6:.0f} us a file)")
    print(f"{n} files asked traced in {took:.2f} s, {entries} entries")
    print(f"traced growth {grown / n:.0f} B/file, of which body store {store / n:.0f} B/file")
    print(f"reachable from the entries: {sum(kinds.values()) / n:.0f} B/file")
    for kind, size in kinds.most_common():
        print(f"  {kind:<16} {counts[kind] / n:6.2f} objects {size / n:7.0f} B")
    print("by line (B/file):")
    for s in stats[:15]:
        frame = s.traceback[0]
        where = f"{os.path.relpath(frame.filename, os.path.dirname(HERE))}:{frame.lineno}"
        print(f"  {s.size_diff / n:7.0f}  {where}")


def main(argv: Sequence[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--workers", type=int, nargs="*", default=[4, 1])
    ap.add_argument("--passes", type=int, default=1, help="walks of the site per worker")
    ap.add_argument("--gzip", action="store_true", help="Accept-Encoding: gzip, br")
    ap.add_argument("--siblings", action="store_true", help=".gz/.br for half the folders")
    ap.add_argument("--objects", action="store_true", help="in process: bytes per file")
    ap.add_argument("--python", default=sys.executable, help="the server's interpreter")
    args = ap.parse_args(argv)
    tmp = tempfile.mkdtemp(prefix="site-memory-")
    try:
        root, paths = build(tmp, args.siblings, args.python)
        if args.objects:
            objects(root, paths, max(args.workers), args.gzip)
            return
        for workers in args.workers:
            res = run_server(args.python, root, paths, workers, args.passes, args.gzip, tmp)
            pss = f"  PSS {res['pss_mb']:6.1f} MB" if "pss_mb" in res else ""
            print(
                f"workers {workers}: first pass {res['first_pass_s']:.2f} s"
                f"  RSS {res['rss_start_mb']:.1f} -> {res['rss_mb']:.1f} MB{pss}"
                f"  (supervisor {res['supervisor_rss_mb']:.1f} MB)",
                flush=True,
            )
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
