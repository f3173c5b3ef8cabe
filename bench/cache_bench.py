"""CCache against the caches a Python user would pick instead.

All implementations run in one worker process on the same keys, round by
round.  Operations, in the order they run (each leaves every cache holding
the same keys for the next):

  evict      set of a new key into a full cache (one eviction each)
  get_hit    get of a present key, keys drawn uniformly
  get_miss   get of an absent key
  set_hit    set of a present key
  mixed      cache-aside on a Zipf-like popularity over twice the
             capacity: get, and set on a miss

Values are one shared object, so that only the caches' own work is timed.
"""

import collections
import functools
import random
import threading
import time

from harness import Samples, compile_loop, rotated, time_loop
from workload import paths, zipf_sequence

TTL = 3600.0  # long enough that nothing expires during a run


class PyTTLLRU:
    """The straightforward Python TTL-LRU: a lock, a monotonic clock and an
    OrderedDict, as one would write it in an application."""

    def __init__(self, max_size, ttl):
        self._data = collections.OrderedDict()
        self._lock = threading.Lock()
        self._max = max_size
        self._ttl = ttl
        self.hits = self.misses = 0

    def get(self, key):
        with self._lock:
            item = self._data.get(key)
            if item is None:
                self.misses += 1
                return None
            value, ts = item
            if time.monotonic() - ts > self._ttl:
                del self._data[key]
                self.misses += 1
                return None
            self._data.move_to_end(key)
            self.hits += 1
            return value

    def set(self, key, value):
        now = time.monotonic()
        with self._lock:
            data = self._data
            data[key] = (value, now)
            data.move_to_end(key)
            if len(data) > self._max:
                data.popitem(last=False)


# ---------------------------------------------------------------------------
# Implementations
# ---------------------------------------------------------------------------

# How each implementation is reached: "method" (get and set methods),
# "mapping" (get method, item assignment), "dict" (no eviction of its own),
# "function" (functools.lru_cache: a call is a get, a miss fills).


def _impls(cap):
    from quorva import CCache

    out = [
        ("quorva", "method", lambda: CCache(cap, TTL)),
        ("dict", "dict", dict),
        ("functools.lru_cache", "function", lambda: functools.lru_cache(maxsize=cap)(len)),
    ]
    try:
        import cachetools

        out.append(("cachetools.LRUCache", "mapping", lambda: cachetools.LRUCache(cap)))
        out.append(("cachetools.TTLCache", "mapping", lambda: cachetools.TTLCache(cap, TTL)))
    except ImportError:
        pass
    try:
        import lru

        out.append(("lru-dict", "mapping", lambda: lru.LRU(cap)))
    except ImportError:
        pass
    try:
        import cachebox

        out.append(("cachebox.LRUCache", "mapping", lambda: cachebox.LRUCache(cap)))
        out.append(("cachebox.TTLCache", "mapping", lambda: cachebox.TTLCache(cap, TTL)))
    except ImportError:
        pass
    out.append(("Python TTL-LRU", "method", lambda: PyTTLLRU(cap, TTL)))
    return out


# Loop bodies per operation and way of access; None: the operation does
# not exist for that kind.
_BODIES = {
    "get": {"method": "g(k)", "mapping": "g(k)", "dict": "g(k)", "function": "g(k)"},
    "get_miss": {"method": "g(k)", "mapping": "g(k)", "dict": "g(k)", "function": None},
    "set": {"method": "s(k, v)", "mapping": "c[k] = v", "dict": "c[k] = v", "function": None},
    "evict": {
        "method": "s(k, v)",
        "mapping": "c[k] = v",
        "dict": "c[k] = v; del c[o]",
        "function": "g(k)",
    },
    "mixed": {
        "method": "if g(k) is None: s(k, v)",
        "mapping": "if g(k) is None: c[k] = v",
        "dict": "if g(k) is None: c[k] = v",
        "function": "g(k)",
    },
}

OPS = ("evict", "get_hit", "get_miss", "set_hit", "mixed")
OP_LABELS = {
    "get_hit": "get, hit",
    "get_miss": "get, miss",
    "set_hit": "set, present key",
    "evict": "set, new key, full (evicts)",
    "mixed": "mixed, Zipf (get; set on miss)",
}
_BODY_OF_OP = {
    "get_hit": "get",
    "get_miss": "get_miss",
    "set_hit": "set",
    "evict": "evict",
    "mixed": "mixed",
}


class _Bound:
    def __init__(self, name, kind, obj):
        self.name, self.kind, self.obj = name, kind, obj
        if kind == "function":
            self.g = self.s = obj
        else:
            self.g = obj.get
            self.s = getattr(obj, "set", None)
        self.loops = {}

    def loop(self, op):
        if op not in self.loops:
            body = _BODIES[_BODY_OF_OP[op]][self.kind]
            if body is None:
                self.loops[op] = None
            elif self.kind == "dict" and op == "evict":
                self.loops[op] = compile_loop(body, ("g", "s", "c", "v"), loop="for k, o in seq:")
            else:
                self.loops[op] = compile_loop(body, ("g", "s", "c", "v"))
        return self.loops[op]

    def args(self, value):
        return (self.g, self.s, self.obj, value)

    def fill(self, keys, value):
        if self.kind == "function":
            for k in keys:
                self.obj(k)
        elif self.kind == "method":
            s = self.obj.set
            for k in keys:
                s(k, value)
        else:
            c = self.obj
            for k in keys:
                c[k] = value


def run_worker(cap, length, rounds, warmup, seed):
    """Samples (ns per operation) for every operation and implementation at
    one capacity."""
    total = rounds + warmup
    n = max(cap + length, 2 * cap)
    pool = paths(n, seed)
    value = object()
    impls = [_Bound(name, kind, make()) for name, kind, make in _impls(cap)]
    for b in impls:
        b.fill(pool[:cap], value)
    names = [b.name for b in impls]
    samples = Samples()
    rng = random.Random(seed + 7)

    def case(op):
        return f"{op}@{cap}"

    def one_op(op, make_seq, count=None):
        for r in range(total):
            seq = make_seq(r)
            for b in rotated(impls, r):
                run = b.loop(op)
                if run is None:
                    continue
                t = time_loop(run, seq, b.args(value), count)
                if r >= warmup:
                    samples.add(case(op), b.name, t)

    # Round r inserts the length keys that follow the window of cap keys
    # present in every cache, evicting the oldest; the pool has room for
    # them (n >= cap + length), so each is absent when it is inserted.
    def evict_seq(r):
        start = r * length
        new = [pool[(start + cap + i) % n] for i in range(length)]
        old = [pool[(start + i) % n] for i in range(length)]
        return new, old

    for r in range(total):
        new, old = evict_seq(r)
        for b in rotated(impls, r):
            seq = list(zip(new, old, strict=True)) if b.kind == "dict" else new
            t = time_loop(b.loop("evict"), seq, b.args(value))
            if r >= warmup:
                samples.add(case("evict"), b.name, t)

    start = total * length
    present = [pool[(start + i) % n] for i in range(cap)]
    present_set = set(present)
    absent = [k for k in pool if k not in present_set]
    for b in impls:
        probe = present[:: max(1, cap // 16)]
        if b.kind != "function":
            assert all(b.g(k) is not None for k in probe), b.name
    hits = rng.choices(present, k=length)
    misses = rng.choices(absent, k=length)
    one_op("get_hit", lambda r: hits)
    one_op("get_miss", lambda r: misses)
    one_op("set_hit", lambda r: hits)

    universe = present + absent[:cap]
    rng.shuffle(universe)
    mixed = [zipf_sequence(universe, length, random.Random(seed + 100 + r)) for r in range(total)]
    quorva = impls[0].obj
    before = quorva.stats()
    one_op("mixed", lambda r: mixed[r])
    after = quorva.stats()
    gets = (after["hits"] - before["hits"]) + (after["misses"] - before["misses"])
    hit_rate = (after["hits"] - before["hits"]) / gets if gets else 0.0
    return {"samples": samples.to_json(), "names": names, "hit_rate": {case("mixed"): hit_rate}}


# ---------------------------------------------------------------------------
# Memory per entry
# ---------------------------------------------------------------------------


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def run_memory_worker(name, entries, seed):
    """Bytes per entry of one implementation holding `entries` keys: by the
    growth of resident memory (everything, native allocations included,
    rounded to pages), then, with a second cache, by tracemalloc (what goes
    through Python's allocators).  Resident memory comes first: the pages
    that the first cache leaves behind would hide the second one's."""
    import ctypes
    import gc
    import tracemalloc

    keys = paths(entries, seed)
    value = object()
    kind, make = {n: (k, m) for n, k, m in _impls(entries)}[name]
    libc = ctypes.CDLL(None)
    gc.collect()
    libc.malloc_trim(0)
    base = _rss_bytes()
    first = _Bound(name, kind, make())
    first.fill(keys, value)
    gc.collect()
    rss = _rss_bytes() - base
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    second = _Bound(name, kind, make())
    second.fill(keys, value)
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    return {"name": name, "rss": rss / entries, "traced": traced / entries}


def impl_names(cap=16):
    return [n for n, _, _ in _impls(cap)]
