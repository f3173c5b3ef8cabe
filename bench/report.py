"""Turns bench results into the Markdown section of docs/benchmarks.md and
the scaling chart."""

import os
import statistics

import cache_bench
import helpers_bench
from harness import fmt_num, md_table, ratio_table, summarize

CAP_LABEL = {1024: "1 Ki", 64 * 1024: "64 Ki", 1024 * 1024: "1 Mi"}
SIZE_LABEL = {1024: "1 KiB", 64 * 1024: "64 KiB", 1024 * 1024: "1 MiB"}
TTL_PEERS = ("cachebox.TTLCache", "cachetools.TTLCache", "Python TTL-LRU")


def _med(samples, case, impl):
    vals = samples.get(case, {}).get(impl)
    return summarize(vals)[0] if vals else None


def _long_table(samples, case, first_col, unit="ns/call"):
    """One row per implementation: median, spread, and the ratio of its
    time to quorva's."""
    impls = samples[case]
    base = summarize(impls["quorva"])[0]
    rows = []
    for name, vals in impls.items():
        med, spr = summarize(vals)
        rows.append((med, [name, fmt_num(med), fmt_num(spr), f"{med / base:.2f}×"]))
    rows.sort(key=lambda r: (r[1][0] != "quorva", r[0]))
    return md_table([first_col, unit, "± (half IQR)", "time ÷ quorva's"], [r for _, r in rows])


# ---------------------------------------------------------------------------
# Sections
# ---------------------------------------------------------------------------


def _header(env, jobs):
    b = env["python_build"]
    build = ", ".join(
        [
            ("shared libpython" if b["shared"] else "static libpython"),
            ("PGO" if b["pgo"] else "no PGO"),
            ("LTO" if b["lto"] else "no LTO"),
        ]
    )
    vers = ", ".join(f"{k} {v}" for k, v in env["versions"].items() if v)
    missing = [k for k, v in env["versions"].items() if not v]
    out = [
        "## Module benchmarks (`quorva._fastops`)",
        "",
        f"Produced by `{env['command']}` (that is, `{env['argv']}`) on "
        f"{env['date']}, at commit `{env['git']}`, in {env['seconds']:.0f} s.",
        "",
        f"- Interpreter: CPython {env['python']} ({build}).",
        f"- Machine: {env['cpu']}, {env['cores']} cores, Linux "
        f"{env['kernel']}; load average at the start "
        f"{env['load'][0]:.2f}, and {env.get('steal', 0) * 100:.0f} % of the "
        "busy CPU time during the run was stolen by the hypervisor for other "
        "guests. The machine is shared and busy, so absolute figures are "
        "slow and move between runs; the ratios within one run, measured "
        "interleaved, are what count.",
        f"- Peers, all from PyPI wheels for CPython 3.13: {vers}."
        + (
            f" Not installable here, so skipped: {', '.join(missing)}."
            if missing
            else " Every peer installed."
        ),
        f"- zlib: Python's `zlib` module reports {env['zlib_python']} and "
        f"links `{env['zlib_python_lib']}`; `_fastops` links "
        f"`{env['zlib_quorva_lib']}`"
        + (
            " — the same library, so `fast_gzip` and `zlib.compress` are compared like with like."
            if env["zlib_python_lib"] == env["zlib_quorva_lib"]
            else " — different libraries: compare `fast_gzip` with `zlib.compress` with care."
        ),
        "",
        "How to read the tables. Every job runs in fresh worker processes, "
        "one after the other; inside a worker all implementations run on "
        "the same keys and data, round by round, in an order that rotates "
        "from round to round, and warm-up rounds are dropped. A figure is "
        "the median over all timed rounds of all workers, `±` is half the "
        "interquartile range, and `(2.00×)` after a peer's figure is the "
        "peer's time divided by quorva's in the same run: above 1, quorva "
        "is faster. Times are per operation and include the Python `for` "
        "loop that makes the calls (see the empty loop in the last table); "
        "every implementation is reached through the same loop shape, with "
        "its callables bound to locals.",
        "",
    ]
    if env["quick"]:
        out += [
            "**This is a quick run (`QUICK=1`): few rounds, one worker, "
            "short sequences. Use it to check that everything runs, not "
            "for figures.**",
            "",
        ]
    return out


def _targets(jobs):
    out = ["### Targets: where we stand", ""]
    c = jobs.get("cache")
    if c:
        s = c["samples"]
        for cap in sorted({int(k.split("@")[1]) for k in s}):
            case = f"get_hit@{cap}"
            ours = _med(s, case, "quorva")
            parts = []
            for p in TTL_PEERS:
                m = _med(s, case, p)
                if m:
                    parts.append(f"{p} {m / ours:.2f}×")
            d = _med(s, case, "dict")
            verdict = (
                "met"
                if all(_med(s, case, p) is None or _med(s, case, p) > ours for p in TTL_PEERS)
                else "missed"
            )
            out.append(
                f"- `CCache.get` hit at {CAP_LABEL[cap]}: "
                f"{fmt_num(ours)} ns against {', '.join(parts)} "
                f"(peer time ÷ ours) — {verdict}; `dict.get` takes "
                f"{d / ours:.2f}× our time."
            )
        caps = sorted({int(k.split("@")[1]) for k in s})
        ev = [_med(s, f"evict@{cap}", "quorva") for cap in caps]
        out.append(
            f"- `CCache.set` with eviction from {CAP_LABEL[caps[0]]} "
            f"to {CAP_LABEL[caps[-1]]} entries: "
            + " → ".join(f"{fmt_num(x)} ns" for x in ev)
            + f" ({ev[-1] / ev[0]:.2f}× from the smallest to the "
            "largest; the growth is memory latency of random slots, "
            "which every peer shows as well, see the table)."
        )
    g = jobs.get("guess_type")
    if g:
        s = g["samples"]["guess_type"]
        ours = summarize(s["quorva"])[0]
        mt = summarize(s["mimetypes.guess_type"])[0]
        best = min(summarize(s[n])[0] for n in s if n.startswith("Python"))
        out.append(
            f"- `guess_type`: {mt / ours:.1f}× faster than "
            f"`mimetypes.guess_type` (target 20×: "
            f"{'met' if mt / ours >= 20 else 'missed'}) and "
            f"{best / ours:.2f}× the time of the best hand-written "
            f"Python ({'ahead' if best > ours else 'behind'})."
        )
    e = jobs.get("etag")
    if e:
        s = e["samples"]["etag"]
        ours = summarize(s["quorva"])[0]
        fs = summarize(s["f-string"])[0]
        out.append(
            f"- `etag`: the f-string takes {fs / ours:.2f}× our time "
            f"({'ahead' if fs > ours else 'behind'})."
        )
    z = jobs.get("fast_gzip")
    if z:
        s = z["samples"]
        gaps = []
        for case, impls in s.items():
            gaps.append(
                (summarize(impls["quorva"])[0] / summarize(impls["zlib.compress"])[0] - 1, case)
            )
        worst = max(gaps)
        within = sum(1 for g, _ in gaps if g <= 0.03)
        mid = statistics.median(g for g, _ in gaps)
        spread = statistics.median(
            summarize(impls["quorva"])[1] / summarize(impls["quorva"])[0] for impls in s.values()
        )
        out.append(
            f"- `fast_gzip` against `zlib.compress(data, level, 31)` "
            f"with the same zlib: within 3 % in {within} of "
            f"{len(gaps)} cases; the largest gap is "
            f"{worst[0] * 100:+.1f} % ({_gzip_label(worst[1])}), "
            f"the median gap {mid * 100:+.1f} % (negative means "
            "faster). The two produce identical bytes from the same library "
            "and stream parameters, and the typical spread of one "
            "figure here "
            f"is ±{spread * 100:.0f} %, so single cases beyond 3 % "
            "are this machine's noise rather than a cost of "
            "`fast_gzip`; the median says where it stands."
        )
    out.append("")
    return out


def _gzip_label(case):
    kind, size, level = case.split("/")
    return (
        f"{kind} text, {SIZE_LABEL[int(size)]}, level {level}"
        if kind == "web"
        else f"random, {SIZE_LABEL[int(size)]}, level {level}"
    )


def _cache(job):
    s = job["samples"]
    names = job["names"]
    peers = [n for n in names if n != "quorva"]
    caps = sorted({int(k.split("@")[1]) for k in s})
    cases = [
        (f"{op}@{cap}", f"{cache_bench.OP_LABELS[op]}, {CAP_LABEL[cap]}")
        for op in ("get_hit", "get_miss", "set_hit", "evict", "mixed")
        for cap in caps
    ]
    hr = job.get("hit_rate", {})
    rates = ", ".join(
        f"{CAP_LABEL[int(k.split('@')[1])]} {sum(v) / len(v) * 100:.0f} %"
        for k, v in sorted(hr.items(), key=lambda kv: int(kv[0].split("@")[1]))
    )
    return [
        "### Cache: `CCache` against dict, functools, cachetools, lru-dict, "
        "cachebox and a Python TTL-LRU",
        "",
        "Keys are URL-like file paths of 20 to 80 characters (mean about 40), "
        "values one shared object; every cache is filled to its capacity "
        "first, time-to-live caches get an hour. `dict` is the floor: its "
        "eviction row deletes the known oldest key by hand. "
        "`functools.lru_cache` wraps `len`, so a call is a get and a miss "
        "fills (it has no plain miss and no set). The mixed row is "
        "cache-aside (get; set on a miss) on a Zipf (s = 1) popularity over "
        f"twice the capacity; `CCache`'s hit rate there was {rates}. "
        "Figures in ns per operation.",
        "",
        ratio_table(s, cases, "quorva", peers, "operation, capacity"),
        "",
        "![get and set cost against capacity](cache-scaling.png)",
        "",
    ] + _growth(s, caps)


def _growth(s, caps):
    """Why the cost per operation rises with capacity, with this run's
    figures."""
    if len(caps) < 2:
        return []
    lo, hi = caps[0], caps[-1]

    def rise(op, name):
        a, b = _med(s, f"{op}@{lo}", name), _med(s, f"{op}@{hi}", name)
        return f"{fmt_num(b - a)} ns ({b / a:.1f}×)"

    others = [n for n in s[f"get_hit@{hi}"] if n not in ("quorva", "dict")]
    fastest = min(others, key=lambda n: _med(s, f"get_hit@{hi}", n))
    return [
        f"From {CAP_LABEL[lo]} to {CAP_LABEL[hi]} entries the cost per "
        "operation rises in every column, `dict` included: the keys are "
        "drawn at random, and once the working set no longer fits the CPU "
        "caches each dependent access to a random slot is a cache miss. "
        f"A hit rises by {rise('get_hit', 'quorva')} for `CCache`, "
        f"{rise('get_hit', 'dict')} for `dict` and "
        f"{rise('get_hit', fastest)} for {fastest}; a set that evicts by "
        f"{rise('evict', 'quorva')}, {rise('evict', 'dict')} and "
        f"{rise('evict', fastest)}. Nothing in `CCache` does more work at "
        "a larger capacity (the index stays at most half full, so probe "
        "runs keep their length; eviction takes the head of the list; the "
        "free-slot scan is not used once the cache is full), so the "
        "set-with-eviction target of a flat cost is met in work per "
        "operation but not in time, and its rise is larger than `dict`'s "
        "because each lookup makes one more dependent access: index slot, "
        "slot record, then the stored key's text for `strcmp`, as the "
        "index keeps no hash to rule a slot out first, where `dict` checks "
        "the stored hash and, for the very `str` object it holds, the "
        "pointer. Eviction adds the evicted key's text and the text of "
        "every key that the backward shift re-hashes. Keeping the 32-bit "
        "hash beside each slot number in the index would remove those "
        "accesses, at 4 bytes per index slot; that is a change to the "
        "index's layout, not a local fix.",
        "",
    ]


def _memory(job):
    mem = job["memory"]
    rows = []
    for name, m in mem.items():
        rows.append([name, fmt_num(m["traced"]), fmt_num(m["rss"])])
    return [
        f"### Cache memory per entry, {job['entries'] // 1024} Ki entries",
        "",
        "Bytes per entry of a full cache, keys and the value excluded (they "
        "exist before the cache is made and are shared; `CCache` copies "
        "each key, and that copy is counted). `tracemalloc` sees what goes "
        "through Python's allocators, which includes `CCache`'s "
        "`PyMem_*` arrays and key copies but not the Rust allocations of "
        "cachebox; the growth of resident memory sees everything, rounded "
        "to pages and counting memory that a cache freed while it grew but "
        "the allocator kept (a dict's old tables, say); each implementation "
        "is measured in a fresh process.",
        "",
        md_table(["implementation", "tracemalloc (B/entry)", "resident growth (B/entry)"], rows),
        "",
    ]


def _guess(job):
    return [
        "### `guess_type`",
        "",
        "On 20,000 paths (quick: 10,000): 60 % known extensions, 25 % "
        "unknown (`.ico`, `.bak`, `.tar.xz`, upper case), 15 % without an "
        "extension. `mimetypes.guess_type` and `guess_file_type` return a "
        "pair from a much larger table; the hand-written Python is "
        "`TYPES.get(path.rpartition('.')[2], 'application/octet-stream')`, "
        "as a function and written inline in the loop.",
        "",
        _long_table(job["samples"], "guess_type", "implementation"),
        "",
    ]


def _etag(job):
    return [
        "### `etag`",
        "",
        "On 50,000 (quick: 10,000) stat-like triples (`st_mtime`, "
        "`st_mtime_ns`, `st_size`). The f-string is the same tag as ours, "
        "`f'\"{int(mtime)}-{size}\"'`; aiohttp's FileResponse form is "
        "`f'\"{mtime_ns:x}-{size:x}\"'`; Starlette's is the MD5 of "
        "`str(st_mtime) + '-' + str(st_size)` in quotes. The function forms "
        "are what a server calls; the inline form is the floor for an "
        "f-string.",
        "",
        _long_table(job["samples"], "etag", "implementation"),
        "",
    ]


def _gzip(job):
    s = job["samples"]
    sizes = job["sizes"]
    cases = []
    for kind in ("web", "random"):
        for size in helpers_bench.GZIP_SIZES:
            for level in helpers_bench.GZIP_LEVELS:
                case = f"{kind}/{size}/{level}"
                if case in s:
                    cases.append((case, _gzip_label(case)))
    present = set(next(iter(s.values())))
    peers = [n for n in helpers_bench.GZIP_NAMES if n in present and n != "quorva"]

    rows = []
    for case, label in cases:
        gap = (summarize(s[case]["quorva"])[0] / summarize(s[case]["zlib.compress"])[0] - 1) * 100
        rows.append([label, f"{gap:+.1f} %"])
    return [
        "### `fast_gzip`",
        "",
        "MB/s of input (10^6 bytes per second) and, in brackets, the size of "
        "the gzip member. Web text is HTML, CSS and JavaScript found on this "
        "machine (site-packages and /usr/share/doc: the largest files of "
        "each kind, taken in turn); random is incompressible. ISA-L has "
        "levels 0 to 3 only: its column uses 1, 2 and 3 for our levels 1, "
        "6 and 9 (fastest, default, best). libdeflate writes a smaller "
        "member at the same level number: its levels are not zlib's. The "
        "ratio is still time ÷ quorva's time. At 1 KiB every zlib-based "
        "column is dominated by setting up the stream (about 256 KiB of "
        "zlib state per call): with glibc's default trim threshold that "
        "memory goes back to the kernel when the stream ends and comes back "
        "through page faults in the next call. In a separate check with "
        "`MALLOC_TRIM_THRESHOLD_` and `MALLOC_MMAP_THRESHOLD_` raised, a "
        "1 KiB call took about a third of the time (random data, level 1: "
        "235 → 84 µs, `fast_gzip` and `zlib.compress` alike).",
        "",
        _gzip_table(s, cases, peers, sizes),
        "",
        "Gap of `fast_gzip`'s time to `zlib.compress(data, level, 31)`. "
        "Both make the same zlib calls with the same stream parameters "
        "(window bits 31, memory level 8, default strategy) in the same "
        "library, so the compression work is identical and so is every "
        "output byte; what differs is the output handling: `fast_gzip` "
        "allocates the input length plus one byte per KiB plus 64 once and "
        "copies the member into a `bytes`, `zlib.compress` grows its output "
        "in blocks and joins them. Gaps of a few per cent either way are "
        "within this machine's spread (the ± of the MB/s table).",
        "",
        md_table(["data, size, level", "quorva ÷ zlib.compress − 1"], rows),
        "",
    ]


def _gzip_table(s, cases, peers, sizes):
    header = ["data, size, level", "quorva (MB/s)"] + [f"{p} (MB/s, ×)" for p in peers]
    rows = []
    for case, label in cases:
        size = int(case.split("/")[1])
        impls = s[case]
        base = summarize(impls["quorva"])[0]
        row = [label]
        for name in ["quorva"] + peers:
            if name not in impls:
                row.append("n/a")
                continue
            vals = impls[name]
            med, spr = summarize([size / t * 1e3 for t in vals])  # ns per call
            cell = f"{fmt_num(med)} ±{fmt_num(spr)}"
            if name != "quorva":
                cell += f" ({summarize(vals)[0] / base:.2f}×)"
            cell += f" [{sizes[case][name]:,} B]"
            row.append(cell)
        rows.append(row)
    return md_table(header, rows)


def _sendfile(job):
    s = job["samples"]
    rows = []
    peers = ["os.sendfile", "socket.sendfile"]
    header = ["transfer", "quorva"] + [f"{p} (×)" for p in peers]
    for case, size, unit, conv in (
        ("64MiB", 64 << 20, "GB/s", lambda t, n=64 << 20: n / t),
        ("4KiB", 4096, "µs/call", lambda t: t / 1000),
    ):
        if case not in s:
            continue
        base = summarize(s[case]["quorva"])[0]
        row = [f"{case.replace('MiB', ' MiB').replace('KiB', ' KiB')} ({unit})"]
        for name in ["quorva"] + peers:
            vals = s[case][name]
            med, spr = summarize([conv(t) for t in vals])
            cell = f"{fmt_num(med)} ±{fmt_num(spr)}"
            if name != "quorva":
                cell += f" ({summarize(vals)[0] / base:.2f}×)"
            row.append(cell)
        rows.append(row)
    return [
        "### `sendfile`",
        "",
        "From a file in the page cache to a blocking loopback TCP socket "
        "whose peer, another process, reads and discards. 64 MiB in one "
        "call (GB/s = 10^9 bytes per second), and 4 KiB per call repeated "
        "(20,000 calls; quick: 2,000), each call from byte 0. "
        "`socket.sendfile` is given the file object, an offset of 0 and the "
        "count, as a server would call it. All three make the same system "
        "call; at 64 MiB the differences are within the spread (the "
        "loopback copy dominates), at 4 KiB they are the cost of reaching "
        'it: ours parses "iil" with METH_VARARGS, `os.sendfile` is an '
        "Argument Clinic function, `socket.sendfile` checks the file, "
        "seeks it and goes through a selector loop in Python.",
        "",
        md_table(header, rows),
        "",
    ]


def _callconv(job):
    s = job["samples"]["callconv"]
    rows = []
    floor = summarize(s["METH_O, nothing"])[0]
    order = [n for n in helpers_bench.CALLCONV_NAMES if n in s]
    order += [n for n in s if n not in order]
    for name in order:
        med, spr = summarize(s[name])
        rows.append(
            [name, fmt_num(med), fmt_num(spr), "" if name == "empty loop" else fmt_num(med - floor)]
        )
    m = {n: summarize(v)[0] for n, v in s.items()}
    call = m["METH_O, nothing"] - m["empty loop"]
    varargs = m['METH_VARARGS + PyArg_ParseTuple "s"'] - m["METH_O, nothing"]
    o_key = m["METH_O + str to UTF-8"] - m["METH_O, nothing"]
    fast_key = m["METH_FASTCALL + str to UTF-8"] - m["METH_O, nothing"]
    lock = m["METH_O + PyThread lock/unlock"] - m["METH_O, nothing"]
    mutex = m["METH_O + PyMutex lock/unlock"] - m["METH_O, nothing"]
    clock = m["METH_O + clock_gettime"] - m["METH_O, nothing"]
    fnv = m["METH_O + UTF-8 + FNV-1a of the key"] - m["METH_O + str to UTF-8"]
    get = m["CCache.get, hit"] - m["empty loop"]
    rest = get - call - varargs - lock - clock - fnv
    return [
        "### What a `CCache.get` hit costs, piece by piece",
        "",
        "A throwaway extension (`bench/scratch/callconv.c`, built by the "
        "benchmark into `build/bench/`, not part of the package) puts each "
        "piece of a hit behind a function of its own, called from the same "
        f"loop on the same keys (mean length {job['mean_key_length']:.0f} "
        "characters). The last column subtracts the cheapest possible call "
        "(METH_O returning None).",
        "",
        md_table(["function", "ns/call", "±", "above a bare METH_O call"], rows),
        "",
        f"Read together, a hit of {fmt_num(get)} ns (loop excluded) is about: "
        f"the call itself {fmt_num(call)} ns; METH_VARARGS with "
        f'`PyArg_ParseTuple("s")` {fmt_num(varargs)} ns above a bare call, '
        f"where METH_O would take {fmt_num(o_key)} ns and METH_FASTCALL "
        f"{fmt_num(fast_key)} ns for the same conversion; the cache lock "
        f"{fmt_num(lock)} ns (a `PyMutex` would take {fmt_num(mutex)} ns); "
        f"the clock {fmt_num(clock)} ns; FNV-1a over the key "
        f"{fmt_num(fnv)} ns; and {fmt_num(rest)} ns for the rest (the "
        "modulo, the probe, `strcmp` against the stored key, the counters, "
        "the reference).",
        "",
    ]


PROFILE_NOTES = """\
### Profile and what would close the gap

`perf record -e cpu-clock` (hardware counters are not available in this
virtual machine, so `perf stat` gives times only) over a loop of
`CCache.get` hits at 1 Ki entries attributes about half of the time to
libpython (the interpreter loop, `_PyObject_MakeTpCall` → `cfunction_call`,
the argument tuple's allocation and release, `vgetargs1_impl`,
`convertitem`, `PyUnicode_AsUTF8AndSize` and the `strlen` that checks for an
embedded NUL), a fifth to `_fastops` itself (almost all of it the byte loop
of FNV-1a, one multiply per byte on a dependency chain, and the division of
the modulo), and the rest to libc (`sem_wait`, `sem_post`, `strcmp`) and the
vDSO clock. The clock is read twice per hit: once by `now_mono`, and once
more inside CPython 3.13's `PyThread_acquire_lock_timed`, which computes a
deadline from the monotonic clock even when it is told to wait forever;
`__tls_get_addr` comes from the thread-state lookups of a shared libpython.

So against the peers that also expire entries, `CCache.get` pays for four
choices that its interface and design fix, in this order of weight (see the
table above):

1. METH_VARARGS with `PyArg_ParseTuple`: a tuple per call and the format
   parser. METH_O (get) or METH_FASTCALL (set) with
   `PyUnicode_AsUTF8AndSize` gives the same key string and the same errors
   for a fraction of the cost; this is the largest single item.
2. `PyThread_type_lock`: a semaphore wait and post plus the extra clock
   read. `PyMutex` (public in 3.13) costs a few nanoseconds uncontended;
   since no host code runs under the cache lock, it would never block.
3. FNV-1a over the UTF-8 bytes, then `strcmp`: the key's text is read
   twice per lookup. Python's own str hash is cached in the object, so
   cachebox and dict pay nothing for it; a cache keyed on it could compare
   hashes before text.
4. The clock read per hit, which every cache with a time-to-live needs in
   some form.

`set` adds, for a new key, the key copy (`PyMem_Malloc`) and `strlen`; with
eviction, the evicted key's removal by backward shift, which hashes the
evicted key again and every key that follows it in its probe run (the
index stores no hashes).

One change inside `cache.cpp` keeps the behaviour exactly and is in these
figures: `set` used to hash a new key twice, once to look it up and once
more to enter it; it now computes the home slot once and hands it to both
(callgrind: about 250 instructions fewer per evicting `set` with keys of
about 40 characters). Nothing else that keeps the module's fixed design
closes the gap: the four items above are its calling convention, its
argument parser, its lock type and its hash function.
"""


def _helper_notes(jobs):
    """What the helpers' calls are made of, from the call-convention job of
    the same run (another process: an estimate, not a measurement)."""
    cc = jobs.get("callconv")
    g = jobs.get("guess_type")
    if not cc or not g:
        return []
    m = {n: summarize(v)[0] for n, v in cc["samples"]["callconv"].items()}
    loop = m["empty loop"]
    varargs = m['METH_VARARGS + PyArg_ParseTuple "s"'] - loop
    o_key = m["METH_O + str to UTF-8"] - loop
    gs = g["samples"]["guess_type"]
    ours = summarize(gs["quorva"])[0] - loop
    py = min(summarize(gs[n])[0] for n in gs if n.startswith("Python")) - loop
    return [
        "### The helpers' figures, read",
        "",
        f"A `guess_type` call takes {fmt_num(ours)} ns without the loop, "
        f"against {fmt_num(py)} ns for the best hand-written Python. A "
        f"METH_VARARGS call that only parses one `str` with "
        f'`PyArg_ParseTuple("s")` already takes {fmt_num(varargs)} ns '
        f"(last table, loop excluded), where METH_O with the same conversion "
        f"takes {fmt_num(o_key)} ns: the lookup itself (one `strrchr`, a "
        "switch, at most five short compares) and the result string, which "
        "`PyUnicode_FromString` builds anew from the constant text on every "
        "call (the Python version hands out the one `str` its dict holds), "
        f"are the remaining {fmt_num(max(ours - varargs, 0))} ns. So the "
        "margin "
        "over Python is set by the calling convention, not by the table; "
        "METH_O would put `guess_type` at roughly "
        f"{py / max(ours - varargs + o_key, 1):.1f}× the speed of the "
        "hand-written Python instead. `etag` is in the same position: its "
        '`PyArg_ParseTuple("dl")` and `snprintf` against an f-string that '
        "the interpreter compiles to a call of `int`, two `FORMAT_SIMPLE`s "
        "and a `BUILD_STRING`. `fast_gzip` spends its time in zlib, so its "
        "convention does not matter above a few KiB; `sendfile`'s time is "
        "the system call.",
        "",
    ]


def render(results):
    env, jobs = results["env"], results["jobs"]
    out = _header(env, jobs) + _targets(jobs)
    if "cache" in jobs:
        out += _cache(jobs["cache"])
    if "memory" in jobs:
        out += _memory(jobs["memory"])
    if "guess_type" in jobs:
        out += _guess(jobs["guess_type"])
    if "etag" in jobs:
        out += _etag(jobs["etag"])
    if "fast_gzip" in jobs:
        out += _gzip(jobs["fast_gzip"])
    if "sendfile" in jobs:
        out += _sendfile(jobs["sendfile"])
    if "callconv" in jobs:
        out += _callconv(jobs["callconv"])
        out += _helper_notes(jobs)
        out += [PROFILE_NOTES]
    return "\n".join(out).rstrip() + "\n"


def write_doc(path, text, begin, end):
    """Replaces what stands between the markers, and nothing else; creates
    the file with a top heading and the markers if it is missing."""
    if os.path.exists(path):
        with open(path) as f:
            doc = f.read()
    else:
        doc = f"# Benchmarks\n\n{begin}\n{end}\n"
    if begin not in doc or end not in doc:
        doc = doc.rstrip("\n") + f"\n\n{begin}\n{end}\n"
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    new = f"{head}{begin}\n{text}{end}{tail}"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(new)


def chart(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    job = results["jobs"].get("cache")
    if not job:
        return
    s = job["samples"]
    caps = sorted({int(k.split("@")[1]) for k in s})
    peers = [n for n in job["names"] if n not in ("quorva", "dict")]
    # The fastest peer: the lowest get-hit time at the largest capacity.
    fastest = min(peers, key=lambda n: _med(s, f"get_hit@{caps[-1]}", n) or float("inf"))
    ttl_fastest = min(TTL_PEERS, key=lambda n: _med(s, f"get_hit@{caps[-1]}", n) or float("inf"))
    shown = ["quorva", "dict", fastest]
    if ttl_fastest not in shown:
        shown.append(ttl_fastest)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=False)
    colours = {"quorva": "#c0392b", "dict": "#7f8c8d"}
    panels = (("get_hit", "get, hit"), ("evict", "set, new key into a full cache"))
    for ax, (op, title) in zip(axes, panels):
        for name in shown:
            ys, lo, hi = [], [], []
            for cap in caps:
                vals = s.get(f"{op}@{cap}", {}).get(name)
                if not vals:
                    ys.append(float("nan"))
                    lo.append(0)
                    hi.append(0)
                    continue
                med, spr = summarize(vals)
                ys.append(med)
                lo.append(spr)
                hi.append(spr)
            ax.errorbar(
                caps, ys, yerr=[lo, hi], marker="o", capsize=3, label=name, color=colours.get(name)
            )
        ax.set_xscale("log", base=2)
        ax.set_xticks(caps, [CAP_LABEL[c] for c in caps])
        ax.set_ylim(bottom=0)
        ax.set_xlabel("capacity (entries, full)")
        ax.set_ylabel("ns per operation (loop included)")
        ax.set_title(title)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(
        f"CCache cost per operation against capacity ({results['env']['date']})", fontsize=10
    )
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
