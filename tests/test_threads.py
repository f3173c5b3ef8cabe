"""Threads hammering one cache, with values whose destructors re-enter it.

Every value's destructor gives up the interpreter lock and then calls back
into the same cache, so another thread may run in the middle of any get,
set or clear that releases a value.  A switch interval of a microsecond
makes those interleavings common.  Each run is a child process with a
timeout, so a deadlock on the cache lock fails instead of hanging.
"""

from collections.abc import Callable

import pytest

SOURCE = """
import collections, random, sys, threading, time
from quorva import CCache

SEED = {seed}
THREADS = 6
OPS = 2500
CAP = 16

sys.setswitchinterval(1e-6)
cache = CCache(CAP, {ttl})
lock = threading.Lock()
made = 0
deaths = collections.Counter()   # serial number -> destructor calls
gets = 0


class Reentrant:
    def __init__(self, action):
        global made
        with lock:
            made += 1
            self.serial = made
        self.action = action

    def __del__(self):
        global gets
        time.sleep(0)
        # Only plain values are stored from here, so a destructor never
        # breeds another destructor.
        if self.action == 0:
            cache.get("k0")
            with lock:
                gets += 1
        elif self.action == 1:
            cache.set(f"k{{self.serial % 24}}", self.serial)
        elif self.action == 2:
            cache.clear()
        else:
            s = cache.stats()
            assert 0 <= s["size"] <= CAP, s
        with lock:
            deaths[self.serial] += 1


def worker(seed):
    global gets
    rng = random.Random(seed)
    local = 0
    for _ in range(OPS):
        r = rng.random()
        key = f"k{{rng.randrange(24)}}"
        if r < 0.45:
            v = cache.get(key)
            if isinstance(v, Reentrant):
                assert v.serial > 0
            local += 1
        elif r < 0.95:
            cache.set(key, Reentrant(rng.randrange(4)))
        elif r < 0.98:
            cache.clear()
        else:
            cache.stats()
    with lock:
        gets += local


threads = [threading.Thread(target=worker, args=(SEED * 100 + i,))
           for i in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()

s = cache.stats()
assert s["hits"] + s["misses"] == gets, (s, gets)
assert 0 <= s["size"] <= CAP, s
cache.clear()
assert all(not isinstance(cache.get(f"k{{i}}"), Reentrant)
           for i in range(24))
del cache
# Every value was destroyed, each exactly once.
assert len(deaths) == made, (len(deaths), made)
assert set(deaths.values()) == {{1}}, deaths.most_common(3)
print("ok", made, s)
"""


# Values leave the cache by replacement, eviction and clear in every run;
# a short ttl adds expiry by get, and a negative one makes every get that
# finds its key expire it.
@pytest.mark.parametrize("seed, ttl", [(0, 60.0), (1, 0.0005), (2, -1.0)])
def test_threads_with_reentrant_destructors(
    child: Callable[..., str], seed: int, ttl: float
) -> None:
    out = child(SOURCE.format(seed=seed, ttl=ttl), timeout=60)
    assert out.startswith("ok")
