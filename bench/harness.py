"""Timing, statistics and table helpers shared by every benchmark job.

A job runs in several fresh worker processes, one after the other.  Each
worker times every implementation round by round, rotating their order
from round to round so that drift (frequency, cache warmth) is spread over
all of them, and drops its warm-up rounds.  The parent pools the samples of
all workers; a figure is the median of that pool and its spread is half
the interquartile range.
"""

import gc
import statistics
import time

# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def compile_loop(body, names, loop="for k in seq:"):
    """A function run(seq, *names) executing body once per item of seq.

    Every implementation is timed through a loop of the same shape, with the
    callables bound to locals, so that what differs between two figures is
    the operation and not the way it is reached.  Each implementation needs
    a loop of its own, from a call of this function: a call site specialises
    for the kind of callee it meets first (a METH_O builtin, a METH_VARARGS
    one, a Python function), and through a site shared with another kind a
    callee pays the generic call path (a bare METH_O call: 27.2 ns through a
    site shared with a METH_VARARGS callee, 18.4 ns through its own).
    """
    params = ", ".join(("seq", *names))
    src = f"def run({params}):\n    {loop}\n        {body}\n"
    ns = {}
    exec(src, ns)
    return ns["run"]


def time_loop(run, seq, args, count=None):
    """Nanoseconds per item of one call of run(seq, *args), gc paused."""
    n = len(seq) if count is None else count
    enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        run(seq, *args)
        t1 = time.perf_counter_ns()
    finally:
        if enabled:
            gc.enable()
    return (t1 - t0) / n


def rotated(items, r):
    r %= len(items)
    return items[r:] + items[:r]


class Samples:
    """Samples per (case, implementation), in insertion order."""

    def __init__(self):
        self.data = {}

    def add(self, case, impl, value):
        self.data.setdefault(case, {}).setdefault(impl, []).append(value)

    def to_json(self):
        return {c: dict(v) for c, v in self.data.items()}

    def merge(self, other):
        for case, impls in other.items():
            for impl, vals in impls.items():
                self.data.setdefault(case, {}).setdefault(impl, []).extend(vals)


def summarize(values):
    """(median, spread) where spread is half the interquartile range."""
    med = statistics.median(values)
    if len(values) < 2:
        return med, 0.0
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return med, (q3 - q1) / 2


# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------


def fmt_num(x):
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] * len(header)) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def ratio_table(
    samples,
    cases,
    ours,
    peers,
    first_col,
    unit="ns",
    higher_is_better=False,
    transform=None,
    extra=None,
):
    """A table with one row per case: our median and spread, then for every
    peer its median and spread and the ratio peer / ours of the times (so a
    ratio above 1 means ours is faster).

    transform turns a time sample into the figure shown (MB/s, say); the
    ratio is always taken on times.  extra(case, impl) may add text to a
    cell (a compressed size, say).
    """
    header = [first_col, f"quorva ({unit})"] + [f"{p} ({unit}, ×)" for p in peers]
    rows = []
    for case_key, label in cases:
        impls = samples.get(case_key, {})
        if ours not in impls:
            continue
        base = summarize(impls[ours])[0]
        more = (lambda name, c=case_key: extra(c, name)) if extra else (lambda name: None)
        row = [label, _cell(impls, ours, None, transform, more)]
        row += [_cell(impls, p, base, transform, more) for p in peers]
        rows.append(row)
    return md_table(header, rows)


def _cell(impls, name, base, transform, more):
    """Median and spread of impls[name] as shown, then its time ÷ base
    unless base is None, then more(name) if any."""
    if name not in impls:
        return "n/a"
    vals = impls[name]
    med, spr = summarize([transform(v) for v in vals] if transform else vals)
    text = f"{fmt_num(med)} ±{fmt_num(spr)}"
    if base is not None:
        text += f" ({summarize(vals)[0] / base:.2f}×)"
    extra = more(name)
    return f"{text} {extra}" if extra else text
