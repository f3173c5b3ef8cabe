"""Turns bench results into the module section of docs/benchmarks.md
(tables and the figures derived from them) and the scaling chart."""

import os
import statistics

import cache_bench
import common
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
# Sections.  Tables and the figures derived from them only: what each job
# measures, how to read it and why the figures are what they are is written
# by hand in docs/benchmarks-notes.md, under the same headings.
# ---------------------------------------------------------------------------

NOTES = "benchmarks-notes.md"


def _see(anchor):
    return f"How this is measured and how to read it: [notes]({NOTES}#{anchor})."


def _header(env):
    vers = ", ".join(f"{k} {v}" for k, v in env["versions"].items() if v)
    missing = [k for k, v in env["versions"].items() if not v]
    same = env["zlib_python_lib"] == env["zlib_quorva_lib"]
    out = [
        "## Module benchmarks (`quorva._fastops`)",
        "",
        _see("module-benchmarks"),
        "",
        *common.render_run(env),
        f"- Peers (PyPI wheels for CPython 3.13): {vers}"
        + (f"; not installable here, skipped: {', '.join(missing)}." if missing else "."),
        f"- zlib: Python's `zlib` module reports {env['zlib_python']} and links "
        f"`{env['zlib_python_lib']}`; `_fastops` links `{env['zlib_quorva_lib']}` "
        f"({'the same library' if same else 'a different library: compare with care'}).",
        "",
    ]
    if env["quick"]:
        out += [
            "**Quick run (`QUICK=1`): few rounds, one worker, short sequences; "
            "it shows that everything runs, not figures.**",
            "",
        ]
    return out


def _targets(jobs):
    rows = []
    c = jobs.get("cache")
    if c:
        s = c["samples"]
        caps = sorted({int(k.split("@")[1]) for k in s})
        for cap in caps:
            case = f"get_hit@{cap}"
            ours = _med(s, case, "quorva")
            peers = [(p, _med(s, case, p)) for p in TTL_PEERS]
            met = all(m is None or m > ours for _, m in peers)
            rows.append(
                [
                    f"`CCache.get` hit at {CAP_LABEL[cap]} faster than every cache "
                    "with a time-to-live",
                    f"{fmt_num(ours)} ns; peer time ÷ ours: "
                    + ", ".join(f"{p} {m / ours:.2f}×" for p, m in peers if m)
                    + f"; `dict.get` {_med(s, case, 'dict') / ours:.2f}×",
                    "met" if met else "missed",
                ]
            )
        ev = [_med(s, f"evict@{cap}", "quorva") for cap in caps]
        rows.append(
            [
                f"`CCache.set` with eviction flat from {CAP_LABEL[caps[0]]} "
                f"to {CAP_LABEL[caps[-1]]} entries",
                " → ".join(f"{fmt_num(x)} ns" for x in ev),
                f"{ev[-1] / ev[0]:.2f}× largest ÷ smallest",
            ]
        )
    g = jobs.get("guess_type")
    if g:
        s = g["samples"]["guess_type"]
        ours = summarize(s["quorva"])[0]
        mt = summarize(s["mimetypes.guess_type"])[0]
        best = min(summarize(s[n])[0] for n in s if n.startswith("Python"))
        rows.append(
            [
                "`guess_type` 20× faster than `mimetypes.guess_type`",
                f"{mt / ours:.1f}×",
                "met" if mt / ours >= 20 else "missed",
            ]
        )
        rows.append(
            [
                "`guess_type` faster than the best hand-written Python",
                f"Python's time ÷ ours {best / ours:.2f}×",
                "ahead" if best > ours else "behind",
            ]
        )
    e = jobs.get("etag")
    if e:
        s = e["samples"]["etag"]
        ratio = summarize(s["f-string"])[0] / summarize(s["quorva"])[0]
        rows.append(
            [
                "`etag` faster than the f-string",
                f"f-string's time ÷ ours {ratio:.2f}×",
                "ahead" if ratio > 1 else "behind",
            ]
        )
    z = jobs.get("fast_gzip")
    if z:
        s = z["samples"]
        gaps = sorted(
            (summarize(impls["quorva"])[0] / summarize(impls["zlib.compress"])[0] - 1, case)
            for case, impls in s.items()
        )
        worst = gaps[-1]
        within = sum(1 for g, _ in gaps if g <= 0.03)
        mid = statistics.median(g for g, _ in gaps)
        spread = statistics.median(
            summarize(impls["quorva"])[1] / summarize(impls["quorva"])[0] for impls in s.values()
        )
        rows.append(
            [
                "`fast_gzip` within 3 % of `zlib.compress(data, level, 31)`",
                f"within 3 % in {within} of {len(gaps)} cases; largest gap "
                f"{worst[0] * 100:+.1f} % ({_gzip_label(worst[1])}); typical spread of "
                f"one figure ±{spread * 100:.0f} %",
                f"median gap {mid * 100:+.1f} %",
            ]
        )
    if not rows:
        return []
    return [
        "### Targets",
        "",
        md_table(["target", "this run", "verdict"], rows),
        "",
    ]


def _gzip_label(case):
    kind, size, level = case.split("/")
    kind = "web text" if kind == "web" else "random"
    return f"{kind}, {SIZE_LABEL[int(size)]}, level {level}"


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
        _see("cache"),
        "",
        "ns per operation; `CCache`'s hit rate in the mixed row: " + rates + ".",
        "",
        ratio_table(s, cases, "quorva", peers, "operation, capacity"),
        "",
        "![get and set cost against capacity](cache-scaling.png)",
        "",
        *_growth(s, caps),
    ]


def _growth(s, caps):
    """How much the cost per operation rises from the smallest capacity to
    the largest, for CCache, dict and the fastest other peer."""
    if len(caps) < 2:
        return []
    lo, hi = caps[0], caps[-1]

    def rise(op, name):
        a, b = _med(s, f"{op}@{lo}", name), _med(s, f"{op}@{hi}", name)
        return f"+{fmt_num(b - a)} ns ({b / a:.1f}×)"

    others = [n for n in s[f"get_hit@{hi}"] if n not in ("quorva", "dict")]
    fastest = min(others, key=lambda n: _med(s, f"get_hit@{hi}", n))
    rows = [[n, rise("get_hit", n), rise("evict", n)] for n in ("quorva", "dict", fastest)]
    return [
        f"Rise from {CAP_LABEL[lo]} to {CAP_LABEL[hi]} entries ({fastest}: the fastest "
        "other peer):",
        "",
        md_table(["implementation", "get, hit", "set, new key, full (evicts)"], rows),
        "",
    ]


def _memory(job):
    rows = [[n, fmt_num(m["traced"]), fmt_num(m["rss"])] for n, m in job["memory"].items()]
    return [
        f"### Cache memory per entry, {job['entries'] // 1024} Ki entries",
        "",
        _see("cache-memory-per-entry"),
        "",
        md_table(["implementation", "tracemalloc (B/entry)", "resident growth (B/entry)"], rows),
        "",
    ]


def _guess(job):
    return [
        "### `guess_type`",
        "",
        _see("guess_type"),
        "",
        _long_table(job["samples"], "guess_type", "implementation"),
        "",
    ]


def _etag(job):
    return [
        "### `etag`",
        "",
        _see("etag"),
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
        _see("fast_gzip"),
        "",
        "MB/s of input and, in brackets, the size of the gzip member:",
        "",
        _gzip_table(s, cases, peers, sizes),
        "",
        "Gap of `fast_gzip`'s time to `zlib.compress(data, level, 31)`:",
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
        for name in ["quorva", *peers]:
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
    for case, unit, conv in (
        ("64MiB", "GB/s", lambda t, n=64 << 20: n / t),
        ("4KiB", "µs/call", lambda t: t / 1000),
    ):
        if case not in s:
            continue
        base = summarize(s[case]["quorva"])[0]
        row = [f"{case.replace('MiB', ' MiB').replace('KiB', ' KiB')} ({unit})"]
        for name in ["quorva", *peers]:
            vals = s[case][name]
            med, spr = summarize([conv(t) for t in vals])
            cell = f"{fmt_num(med)} ±{fmt_num(spr)}"
            if name != "quorva":
                cell += f" ({summarize(vals)[0] / base:.2f}×)"
            row.append(cell)
        rows.append(row)
    return ["### `sendfile`", "", _see("sendfile"), "", md_table(header, rows), ""]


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
    bare = m["METH_O, nothing"]
    call = bare - m["empty loop"]
    varargs = m['METH_VARARGS + PyArg_ParseTuple "s"'] - bare
    lock = m["METH_O + PyThread lock/unlock"] - bare
    clock = m["METH_O + clock_gettime"] - bare
    fnv = m["METH_O + UTF-8 + FNV-1a of the key"] - m["METH_O + str to UTF-8"]
    get = m["CCache.get, hit"] - m["empty loop"]
    pieces = [
        ("the call itself (a bare METH_O call, loop excluded)", call),
        ('METH_VARARGS with `PyArg_ParseTuple("s")`, above a bare call', varargs),
        ("… where METH_O with the same conversion would take", m["METH_O + str to UTF-8"] - bare),
        ("… and METH_FASTCALL", m["METH_FASTCALL + str to UTF-8"] - bare),
        ("the cache lock (`PyThread_type_lock`)", lock),
        ("… where a `PyMutex` would take", m["METH_O + PyMutex lock/unlock"] - bare),
        ("the clock", clock),
        ("FNV-1a over the key", fnv),
        (
            "the rest (modulo, probe, `strcmp`, counters, reference)",
            get - call - varargs - lock - clock - fnv,
        ),
        ("a `CCache.get` hit, loop excluded", get),
    ]
    return [
        "### What a `CCache.get` hit costs, piece by piece",
        "",
        _see("what-a-ccacheget-hit-costs-piece-by-piece"),
        "",
        f"Mean key length {job['mean_key_length']:.0f} characters; the last column "
        "subtracts a bare METH_O call.",
        "",
        md_table(["function", "ns/call", "±", "above a bare METH_O call"], rows),
        "",
        "A hit, taken apart with the rows above:",
        "",
        md_table(["piece", "ns"], [[p, fmt_num(v)] for p, v in pieces]),
        "",
    ]


def _helpers_read(jobs):
    """guess_type's call taken apart with the call-convention rows of the
    same run (another process: an estimate, not a measurement)."""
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
    rest = max(ours - varargs, 0)
    rows = [
        ["a `guess_type` call", fmt_num(ours)],
        ["the best hand-written Python", fmt_num(py)],
        [
            'a METH_VARARGS call that only parses one `str` with `PyArg_ParseTuple("s")`',
            fmt_num(varargs),
        ],
        ["a METH_O call with the same conversion", fmt_num(o_key)],
        ["`guess_type`'s own work (lookup and result string)", fmt_num(rest)],
        ["`guess_type` with METH_O, estimated", fmt_num(rest + o_key)],
        [
            "estimated speed of that against the hand-written Python",
            f"{py / max(rest + o_key, 1):.1f}×",
        ],
    ]
    return [
        "### The helpers' figures, read",
        "",
        _see("the-helpers-figures-read"),
        "",
        md_table(["ns per call, loop excluded", "ns"], rows),
        "",
    ]


def render(results):
    env, jobs = results["env"], results["jobs"]
    out = _header(env) + _targets(jobs)
    sections = (
        ("cache", _cache),
        ("memory", _memory),
        ("guess_type", _guess),
        ("etag", _etag),
        ("fast_gzip", _gzip),
        ("sendfile", _sendfile),
        ("callconv", _callconv),
    )
    for job, section in sections:
        if job in jobs:
            out += section(jobs[job])
    out += _helpers_read(jobs)
    return "\n".join(out).rstrip() + "\n"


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
    for ax, (op, title) in zip(axes, panels, strict=True):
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
