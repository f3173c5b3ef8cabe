import gc
import math
import pathlib
import random
import sys
import time
import weakref
from collections.abc import Callable
from typing import Any

import pytest
from cache_model import CacheModel, fnv1a

import quorva
from quorva import _fastops
from quorva._fastops import CCache


class Value:
    """A weakly referenceable stored object."""


def keys_with_home(home: int, ht_cap: int, count: int, prefix: str = "k") -> list[str]:
    """The first `count` keys whose home index slot is `home`."""
    found: list[str] = []
    i = 0
    while len(found) < count:
        key = f"{prefix}{i}"
        if fnv1a(key) % ht_cap == home:
            found.append(key)
        i += 1
    return found


def present(cache: CCache, key: str) -> bool:
    """Whether key is stored, told apart from a stored None by the counters."""
    before = cache.stats()["hits"]
    cache.get(key)
    return cache.stats()["hits"] == before + 1


# ----------------------------------------------------------------------
# Surface of the module and the type


class TestSurface:
    def test_module(self) -> None:
        assert _fastops.__doc__ == ("C extensions: CCache, etag, gzip, sendfile, guess_type")
        assert quorva.CCache is CCache
        assert CCache.__name__ == "CCache"
        assert CCache.__module__ == "_fastops"
        assert CCache.__qualname__ == "CCache"

    @pytest.mark.parametrize("name", ["get", "set", "clear", "stats"])
    def test_no_docstrings(self, name: str) -> None:
        assert CCache.__doc__ is None
        assert getattr(CCache, name).__doc__ is None

    def test_no_subclassing(self) -> None:
        with pytest.raises(TypeError):
            type("Sub", (CCache,), {})

    def test_no_new_attributes_or_weakrefs(self) -> None:
        c = CCache()
        with pytest.raises(AttributeError):
            c.extra = 1  # type: ignore[attr-defined]
        with pytest.raises(TypeError):
            weakref.ref(c)
        assert not gc.is_tracked(c)

    @pytest.mark.parametrize(
        "call",
        [
            lambda c: c.clear(1),
            lambda c: c.stats(1),
            lambda c: c.clear(x=1),
            lambda c: c.get(key="a"),
            lambda c: c.set(key="a", value=1),
            lambda c: c.get(),
            lambda c: c.get("a", "b"),
            lambda c: c.set("a"),
            lambda c: c.set("a", 1, 2),
            lambda c: c.get(b"a"),
            lambda c: c.set(1, 1),
        ],
    )
    def test_argument_errors(self, call: Callable[[CCache], object]) -> None:
        c = CCache(4)
        with pytest.raises(TypeError):
            call(c)
        assert c.stats() == {"hits": 0, "misses": 0, "size": 0}

    @pytest.mark.parametrize(
        "key, exc",
        [
            ("a\0b", ValueError),
            ("\udc80", UnicodeEncodeError),
        ],
    )
    def test_unparseable_keys_change_nothing(self, key: str, exc: type[Exception]) -> None:
        c = CCache(4)
        with pytest.raises(exc):
            c.get(key)
        with pytest.raises(exc):
            c.set(key, 1)
        assert c.stats() == {"hits": 0, "misses": 0, "size": 0}


# ----------------------------------------------------------------------
# Construction, stats and clear


def capacity_of(cache: CCache) -> int:
    """Overfills the cache; it keeps exactly its capacity of newest keys."""
    keys = [f"fill{i}" for i in range(2000)]
    for k in keys:
        cache.set(k, k)
    size = cache.stats()["size"]
    assert [present(cache, k) for k in keys[-size:]] == [True] * size
    assert not present(cache, keys[-size - 1])
    return size


class TestConstruction:
    @pytest.mark.parametrize(
        "args, kwargs, cap",
        [
            ((), {}, 1024),
            ((3, 1.5), {}, 3),
            ((), {"max_size": 3, "ttl": 1.5}, 3),
            ((3,), {"ttl": 1.5}, 3),
            ((), {"ttl": 5}, 1024),
            ((1,), {}, 1),
            ((True,), {}, 1),
        ],
    )
    def test_forms(self, args: tuple[Any, ...], kwargs: dict[str, Any], cap: int) -> None:
        c = CCache(*args, **kwargs)
        assert c.stats() == {"hits": 0, "misses": 0, "size": 0}
        assert list(c.stats()) == ["hits", "misses", "size"]
        assert capacity_of(c) == cap

    @pytest.mark.parametrize(
        "args, kwargs, exc",
        [
            (("3",), {}, TypeError),
            ((3.0,), {}, TypeError),
            ((), {"size": 3}, TypeError),
            ((3, 1.0, 2), {}, TypeError),
            ((3,), {"max_size": 3}, TypeError),
            ((), {"ttl": "1"}, TypeError),
            ((2**31,), {}, OverflowError),
            ((-(2**31) - 1,), {}, OverflowError),
            ((0,), {}, ValueError),
            ((-1,), {}, ValueError),
            ((2**30,), {}, ValueError),
        ],
    )
    def test_errors(
        self, args: tuple[Any, ...], kwargs: dict[str, Any], exc: type[Exception]
    ) -> None:
        with pytest.raises(exc):
            CCache(*args, **kwargs)

    def test_reinit_rebuilds_and_releases_old_values_once(self) -> None:
        c = CCache(8, 60.0)
        values = [Value() for _ in range(4)]
        refs = [weakref.ref(v) for v in values]
        for i, v in enumerate(values):
            c.set(f"k{i}", v)
        c.get("k0")
        c.get("missing")
        del v, values
        c.__init__(2, 60.0)
        assert all(r() is None for r in refs)
        assert c.stats() == {"hits": 0, "misses": 0, "size": 0}
        assert capacity_of(c) == 2

    def test_failed_reinit_keeps_the_cache(self) -> None:
        c = CCache(4)
        v = Value()
        c.set("a", v)
        for bad in [("x",), (0,), (2**40,)]:
            with pytest.raises((TypeError, ValueError, OverflowError)):
                c.__init__(*bad)  # type: ignore[arg-type]
        assert c.get("a") is v
        assert c.stats() == {"hits": 1, "misses": 0, "size": 1}


class TestClearAndStats:
    def test_clear_empty(self) -> None:
        c = CCache(4)
        assert c.clear() is None  # type: ignore[func-returns-value]
        assert c.stats() == {"hits": 0, "misses": 0, "size": 0}

    def test_clear_keeps_counters_and_capacity(self) -> None:
        c = CCache(4)
        for k in "abcd":
            c.set(k, k)
        c.get("a"), c.get("b"), c.get("x")
        c.clear()
        assert c.stats() == {"hits": 2, "misses": 1, "size": 0}
        assert not present(c, "a")
        for k in "efgh":
            c.set(k, k)
        assert all(present(c, k) for k in "efgh")

    def test_clear_keeps_the_hit_sample_phase(self) -> None:
        # 63 hits before clear; the next hit is the cache's 64th and
        # refreshes the entry it lands on.
        c = CCache(2)
        c.set("x", 0)
        for _ in range(63):
            c.get("x")
        c.clear()
        c.set("a", 1)
        c.set("b", 2)
        c.get("a")  # 64th hit: a becomes most recent
        c.set("c", 3)  # evicts b
        assert present(c, "a") and not present(c, "b")

    def test_stats_counts_are_ints(self) -> None:
        s = CCache(2).stats()
        assert all(type(v) is int for v in s.values())


# ----------------------------------------------------------------------
# Behaviour against a model


class TestAgainstModel:
    @pytest.mark.parametrize(
        "cap, nkeys, seed",
        [
            (1, 3, 1),
            (2, 4, 2),
            (3, 8, 3),
            (8, 12, 4),
            (64, 100, 5),
            (16, 16, 6),
        ],
    )
    def test_random_sequences(self, cap: int, nkeys: int, seed: int) -> None:
        rng = random.Random(seed)
        real = CCache(cap, math.inf)
        model = CacheModel(cap)
        keys = [f"/static/{i}.css" for i in range(nkeys)]
        objects = [Value() for _ in range(8)] + [None]
        for step in range(4000):
            key = rng.choice(keys)
            if rng.random() < 0.6:
                got, want = real.get(key), model.get(key)
                assert got is want, (step, key)
            else:
                value = rng.choice(objects)
                real.set(key, value)
                model.set(key, value)
            if step % 500 == 499:
                real.clear()
                model.clear()
            assert real.stats() == model.stats(), step

    def test_the_key_builders_hash_as_the_module_does(self) -> None:
        # The collision tests below pick their keys with a Python copy of
        # the index's hash.  Were the two to drift apart, those tests would
        # still pass, testing no collision at all, since the cache answers
        # alike wherever a key lands.  So the copy is pinned to FNV-1a's
        # published vectors, and the module's source to the same offset
        # basis, prime and index size (two index slots per entry): a change
        # on either side fails here.
        assert [fnv1a(k) for k in ("", "a", "foobar")] == [0x811C9DC5, 0xE40C292C, 0xBF9CF968]
        src = (pathlib.Path(__file__).parents[1] / "src" / "quorva" / "cache.cpp").read_text()
        body = src[src.index("fnv1a(const char *s)") :][:300]
        assert "2166136261u" in body and "h ^= *p;" in body and "h *= 16777619u;" in body
        assert "fnv1a(key) % (uint32_t)c->ht_cap" in src
        assert "self->ht_cap = 2 * max_size;" in src

    @pytest.mark.parametrize("cap", [4, 8])
    def test_colliding_keys(self, cap: int) -> None:
        # Every key lands on one of three neighbouring home slots, the last
        # of them the index's last slot, so removals shift whole clusters
        # back and across the wrap.
        ht_cap = 2 * cap
        keys = (
            keys_with_home(ht_cap - 2, ht_cap, 4, "p")
            + keys_with_home(ht_cap - 1, ht_cap, 4, "q")
            + keys_with_home(0, ht_cap, 4, "r")
        )
        rng = random.Random(cap)
        real, model = CCache(cap, math.inf), CacheModel(cap)
        for step in range(3000):
            key = rng.choice(keys)
            if rng.random() < 0.5:
                assert real.get(key) is model.get(key), step
            else:
                real.set(key, step)
                model.set(key, step)
        assert real.stats() == model.stats()

    @pytest.mark.parametrize("refresh", [False, True])
    def test_sampled_refresh(self, refresh: bool) -> None:
        c = CCache(2)
        c.set("a", 1)
        c.set("b", 2)
        for _ in range(63 + refresh):
            assert c.get("a") == 1
        c.set("c", 3)
        assert present(c, "a") is refresh
        assert present(c, "b") is not refresh

    def test_equal_text_is_one_key_and_case_matters(self) -> None:
        c = CCache(8)
        c.set("".join(["ab", "c"]), 1)
        c.set("abc", 2)
        c.set("ABC", 3)
        c.set("", 4)
        c.set("résumé", 5)
        assert c.stats()["size"] == 4
        assert (c.get("abc"), c.get("ABC"), c.get(""), c.get("résumé")) == (2, 3, 4, 5)

    def test_none_is_a_value(self) -> None:
        c = CCache(2)
        c.set("n", None)
        assert c.get("n") is None
        assert c.get("m") is None
        assert c.stats() == {"hits": 1, "misses": 1, "size": 1}


# ----------------------------------------------------------------------
# Key index


class TestIndex:
    def test_wrap_around_removal(self) -> None:
        # ht_cap 8: X and Y have home 7, Z home 0; X sits in 7, Y wraps to
        # 0, Z to 1.  Evicting X must shift Y to 7 and Z to 0.
        x, y = keys_with_home(7, 8, 2, "w")
        (z,) = keys_with_home(0, 8, 1, "z")
        (w,) = keys_with_home(3, 8, 1, "m")
        (v,) = keys_with_home(4, 8, 1, "n")
        c = CCache(4, math.inf)
        for k in (x, y, z, w):
            c.set(k, k)
        c.set(v, v)  # evicts x, the least recently used
        assert [present(c, k) for k in (x, y, z, w, v)] == [False, True, True, True, True]

    @pytest.mark.parametrize("victim", [0, 1, 2, 3])
    def test_removal_from_a_chain(self, victim: int) -> None:
        # Four keys share home 5 of ht_cap 8 and fill 5, 6, 7, 0.  Removing
        # any one of them must keep the others reachable.
        chain = keys_with_home(5, 8, 4, "c")
        (fresh,) = keys_with_home(2, 8, 1, "f")
        c = CCache(4, math.inf)
        for k in chain:
            c.set(k, k)
        for k in chain:
            if k != chain[victim]:
                c.set(k, k)  # leaves the victim least recently used
        c.set(fresh, fresh)
        for i, k in enumerate(chain):
            assert present(c, k) is (i != victim), k
        assert present(c, fresh)

    def test_key_in_its_own_home_after_the_gap_stays(self) -> None:
        (a,) = keys_with_home(2, 8, 1, "a")
        (b,) = keys_with_home(3, 8, 1, "b")
        (f,) = keys_with_home(6, 8, 1, "f")
        c = CCache(4, math.inf)
        for k in (a, b, f, "x1"):
            c.set(k, k)
        c.set("x2", 0)  # evicts a, leaving a gap before b
        assert not present(c, a)
        assert all(present(c, k) for k in (b, f, "x1", "x2"))

    def test_capacity_one(self) -> None:
        c = CCache(1, math.inf)
        for k in keys_with_home(1, 2, 3, "s") + keys_with_home(0, 2, 3, "t"):
            c.set(k, k)
            assert c.get(k) == k
            assert c.stats()["size"] == 1


# ----------------------------------------------------------------------
# Expiry


class TestExpiry:
    @pytest.mark.parametrize(
        "ttl, wait, hit",
        [
            (60.0, 0.0, True),
            (math.inf, 0.02, True),
            (math.nan, 0.02, True),
            (0.001, 0.02, False),
            (0.0, 0.002, False),
            (-1.0, 0.0, False),
        ],
    )
    def test_ttl(self, ttl: float, wait: float, hit: bool) -> None:
        c = CCache(4, ttl)
        c.set("a", 1)
        time.sleep(wait)
        assert c.get("a") == (1 if hit else None)
        assert c.stats() == {"hits": int(hit), "misses": int(not hit), "size": int(hit)}
        assert c.get("a") == (1 if hit else None)
        assert c.stats()["misses"] == 2 * int(not hit)

    def test_reads_never_renew(self) -> None:
        c = CCache(4, 0.1)
        c.set("a", 1)
        deadline = time.monotonic() + 2.0
        while c.get("a") == 1:
            assert time.monotonic() < deadline, "entry never expired"
            time.sleep(0.01)
        assert c.stats()["size"] == 0

    def test_set_renews_an_expired_entry_without_counting(self) -> None:
        c = CCache(4, 0.05)
        c.set("a", 1)
        time.sleep(0.1)
        c.set("a", 2)
        assert c.stats() == {"hits": 0, "misses": 0, "size": 1}
        assert c.get("a") == 2

    def test_expiry_frees_a_slot_that_the_next_new_key_takes(self) -> None:
        c = CCache(3, 0.05)
        for k in "abc":
            c.set(k, k)
        time.sleep(0.1)
        c.get("b")
        assert c.stats()["size"] == 2
        c.set("n", 1)  # takes b's slot; evicts nothing
        assert c.stats()["size"] == 3

    def test_eviction_takes_the_head_even_beside_an_expired_entry(self) -> None:
        c = CCache(2, 0.5)
        start = time.monotonic()
        c.set("early", 1)
        time.sleep(0.1)
        c.set("late", 2)
        for _ in range(64):
            assert c.get("early") == 1  # the 64th hit moves it to the tail
        time.sleep(max(0.0, start + 0.6 - time.monotonic()))
        c.set("x", 3)  # "early" has expired; "late" is the head
        assert c.stats()["size"] == 2
        c.get("late")
        assert c.stats()["size"] == 2, "late should have been evicted"
        c.get("early")  # still there, and expires now
        assert c.stats()["size"] == 1


# ----------------------------------------------------------------------
# References


def refcount_after(path: str) -> tuple[int, int]:
    """Runs one release path on a fresh object; returns (before, after)."""
    obj = Value()
    before = sys.getrefcount(obj)
    c = CCache(2, math.inf)
    if path == "set":
        c.set("a", obj)
        return before + 1, sys.getrefcount(obj)
    if path == "same":
        c.set("a", obj)
        c.set("a", obj)
        return before + 1, sys.getrefcount(obj)
    if path == "get":
        c.set("a", obj)
        got = c.get("a")
        assert got is obj
        return before + 2, sys.getrefcount(obj)
    if path == "replace":
        c.set("a", obj)
        c.set("a", 0)
    elif path == "evict":
        c.set("a", obj)
        c.set("b", 0)
        c.set("c", 0)
    elif path == "expire":
        c = CCache(2, -1.0)
        c.set("a", obj)
        c.get("a")
    elif path == "clear":
        c.set("a", obj)
        c.set("b", obj)
        c.clear()
    elif path == "destroy":
        c.set("a", obj)
        c.set("b", obj)
        del c
    elif path == "reinit":
        c.set("a", obj)
        c.__init__(2)
    return before, sys.getrefcount(obj)


class TestReferences:
    @pytest.mark.parametrize(
        "path",
        [
            "set",
            "same",
            "get",
            "replace",
            "evict",
            "expire",
            "clear",
            "destroy",
            "reinit",
        ],
    )
    def test_refcounts(self, path: str) -> None:
        want, got = refcount_after(path)
        assert got == want

    @pytest.mark.parametrize(
        "drop",
        [
            lambda c: c.set("a", 0),
            lambda c: [c.set(k, 0) for k in "bc"],
            lambda c: c.clear(),
            lambda c: c.__init__(2),
        ],
    )
    def test_sole_owner_destroys(self, drop: Callable[[CCache], object]) -> None:
        c = CCache(2, math.inf)
        v = Value()
        r = weakref.ref(v)
        c.set("a", v)
        del v
        assert r() is not None
        drop(c)
        assert r() is None

    def test_destruction_releases_every_value(self) -> None:
        values = [Value() for _ in range(10)]
        refs = [weakref.ref(v) for v in values]
        c = CCache(16)
        for i, v in enumerate(values):
            c.set(str(i), v)
        del v, values
        assert all(r() is not None for r in refs)
        del c
        assert all(r() is None for r in refs)


# ----------------------------------------------------------------------
# Re-entrancy, uninitialised instances, allocation failures: in a child

REENTRANT_PRELUDE = """
import math, sys, time
from quorva import CCache

class Reenter:
    # On release, uses the cache that dropped it.
    def __init__(self, cache, action):
        self.cache, self.action = cache, action
    def __del__(self):
        c = self.cache
        c.stats()
        if self.action == "get":
            c.get("a"); c.get("zzz")
        elif self.action == "set":
            c.set("from-del", 1)
        elif self.action == "clear":
            c.clear()
        time.sleep(0)

def check(c, cap, exact):
    s = c.stats()
    assert 0 <= s["size"] <= cap, s
    found = sum(c.get(k) is not None for k in ["a", "b", "c", "d", "from-del"])
    if exact:
        assert found == s["size"], (found, s)
"""


@pytest.mark.parametrize("action", ["get", "set", "clear"])
@pytest.mark.parametrize(
    "path",
    [
        "replace",
        "evict",
        "expire",
        "clear",
        "reinit",
    ],
)
def test_reentrant_destructor(child: Callable[..., str], path: str, action: str) -> None:
    out = child(
        REENTRANT_PRELUDE
        + f"""
path, action = {path!r}, {action!r}
ttl = -1.0 if path == "expire" else math.inf
c = CCache(3, ttl)
c.set("a", Reenter(c, action))
if path == "replace":
    c.set("a", 1)
elif path == "evict":
    c.set("b", 1); c.set("c", 1); c.set("d", 1)
elif path == "expire":
    c.get("a")
elif path == "clear":
    c.set("b", Reenter(c, action)); c.clear()
elif path == "reinit":
    c.__init__(3, ttl)
check(c, 3, exact=path != "expire")
print("ok", c.stats()["size"])
""",
        timeout=30,
    )
    assert out.startswith("ok")


def test_clear_with_destructors_that_store_terminates(child: Callable[..., str]) -> None:
    out = child(
        """
from quorva import CCache
class Breeder:
    made = 0
    def __init__(self, cache):
        self.cache = cache
    def __del__(self):
        Breeder.made += 1
        self.cache.set(f"child{Breeder.made}", Breeder(self.cache))
c = CCache(8)
for i in range(8):
    c.set(f"k{i}", Breeder(c))
c.clear()
size = c.stats()["size"]
assert 1 <= size <= 8, size
print("ok", Breeder.made)
""",
        timeout=30,
    )
    assert out.startswith("ok")


def test_threads_with_reentrant_destructors(child: Callable[..., str]) -> None:
    out = child(
        """
import random, sys, threading, time
from quorva import CCache

sys.setswitchinterval(1e-6)
cache = CCache(32, 0.002)
gets = 0
count_lock = threading.Lock()
destroyed = 0

class Yielding:
    def __del__(self):
        global gets, destroyed
        time.sleep(0)
        cache.get("k1")
        cache.set("k2", 0)
        with count_lock:
            gets += 1
            destroyed += 1

def worker(seed):
    global gets
    rng = random.Random(seed)
    local = 0
    for i in range(3000):
        r = rng.random()
        k = f"k{rng.randrange(64)}"
        if r < 0.5:
            v = cache.get(k)
            local += 1
        elif r < 0.98:
            cache.set(k, Yielding())
        else:
            cache.clear()
    with count_lock:
        gets += local

threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
for t in threads: t.start()
for t in threads: t.join()
s = cache.stats()
assert s["hits"] + s["misses"] == gets, (s, gets)
assert 0 <= s["size"] <= 32
print("ok", s)
""",
        timeout=120,
    )
    assert out.startswith("ok")


def test_uninitialised_instance(child: Callable[..., str]) -> None:
    out = child("""
from quorva import CCache
c = CCache.__new__(CCache)
assert c.stats() == {"hits": 0, "misses": 0, "size": 0}
for call in (lambda: c.get("a"), lambda: c.set("a", 1), c.clear):
    try:
        call()
    except RuntimeError as e:
        assert "not initialised" in str(e)
    else:
        raise AssertionError("no error")
del c
# A failed construction leaves the same state behind.
c = CCache.__new__(CCache)
try:
    c.__init__(0)
except ValueError:
    pass
try:
    c.get("a")
except RuntimeError:
    pass
else:
    raise AssertionError("no error")
print("ok")
""")
    assert out == "ok\n"


@pytest.mark.parametrize("fill", [0, 2, 3])
def test_key_copy_failure_leaves_the_cache_consistent(child: Callable[..., str], fill: int) -> None:
    out = child(f"""
import sys, _testcapi
from quorva import CCache
c = CCache(3)
for k in "abc"[:{fill}]:
    c.set(k, k)
v = object()
before = sys.getrefcount(v)
_testcapi.set_nomemory(0, 1)
try:
    c.set("new-key", v)
except MemoryError:
    failed = True
else:
    failed = False
finally:
    _testcapi.remove_mem_hooks()
assert failed
assert sys.getrefcount(v) == before
assert c.stats()["size"] == {fill}
assert [c.get(k) for k in "abc"[:{fill}]] == list("abc"[:{fill}])
assert c.get("new-key") is None
c.set("new-key", v)
assert c.get("new-key") is v
print("ok")
""")
    assert out == "ok\n"


def test_allocation_failure_in_construction(child: Callable[..., str]) -> None:
    out = child("""
import _testcapi
from quorva import CCache
for start in range(6):
    _testcapi.set_nomemory(start, start + 1)
    try:
        c = CCache(4)
    except MemoryError:
        ok = True
    else:
        ok = False
    finally:
        _testcapi.remove_mem_hooks()
    if ok:
        break
else:
    raise AssertionError("no allocation failed")
c = CCache(4)
c.set("a", 1)
assert c.get("a") == 1
print("ok")
""")
    assert out == "ok\n"
