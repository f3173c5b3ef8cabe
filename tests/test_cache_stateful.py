"""CCache driven by hypothesis's stateful testing against CacheModel.

Hypothesis picks sequences of get, set, clear and construction and shrinks
a failing one to the shortest it can find.  With an infinite ttl nothing
expires; with a negative ttl every get that finds its key expires it.  Both
settings fix the outcome of every call, so the model can predict each.
"""

import math

from cache_model import CacheModel
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from quorva import CCache

# Few distinct keys, so that hits, replacement and eviction all happen;
# keys that collide in spirit: case variants, a prefix, the empty key,
# non-ASCII text.
KEYS = st.sampled_from(["a", "A", "ab", "", "k1", "k2", "é", "\u4e2d", "a" * 40]) | st.text(
    st.characters(exclude_categories=["Cs"], exclude_characters="\0"), max_size=3
)
CAPACITIES = st.integers(min_value=1, max_value=6)


class Value:
    pass


VALUES = st.builds(Value) | st.none() | st.integers(-3, 3)


class CacheMachine(RuleBasedStateMachine):
    ttl = math.inf
    expire_on_get = False

    def construct(self, cap: int) -> None:
        self.cap = cap
        self.cache = CCache(cap, self.ttl)
        self.model = CacheModel(cap, expire_on_get=self.expire_on_get)
        self.gets = 0

    @initialize(cap=CAPACITIES)
    def start(self, cap: int) -> None:
        self.construct(cap)

    @rule(cap=CAPACITIES)
    def rebuild(self, cap: int) -> None:
        self.construct(cap)

    @rule(key=KEYS)
    def get(self, key: str) -> None:
        self.gets += 1
        expected = self.model.get(key)
        assert self.cache.get(key) is expected

    @rule(key=KEYS, value=VALUES)
    def set(self, key: str, value: object) -> None:
        evicted = self.model.set(key, value)
        self.cache.set(key, value)
        if evicted is not None:
            # Looked up on both sides, so the counters stay in step.
            self.gets += 1
            assert self.model.get(evicted) is None
            assert self.cache.get(evicted) is None

    # Enough gets in one step to reach the recency refresh on every 64th
    # hit, which short runs would otherwise never see.
    @precondition(lambda self: self.model.entries)
    @rule(data=st.data(), n=st.integers(1, 70))
    def get_run(self, data: st.DataObject, n: int) -> None:
        key = data.draw(st.sampled_from(list(self.model.entries)))
        for _ in range(n):
            self.get(key)

    @precondition(lambda self: self.model.entries)
    @rule(data=st.data())
    def set_present(self, data: st.DataObject) -> None:
        key = data.draw(st.sampled_from(list(self.model.entries)))
        self.model.set(key, data.draw(VALUES))
        self.cache.set(key, self.model.entries[key])

    @precondition(lambda self: self.model.entries)
    @rule(data=st.data())
    def set_same_object(self, data: st.DataObject) -> None:
        key = data.draw(st.sampled_from(list(self.model.entries)))
        value = self.model.entries[key]
        self.model.set(key, value)
        self.cache.set(key, value)

    @rule()
    def clear(self) -> None:
        self.model.clear()
        # The stub already says None; this checks the module agrees.
        assert self.cache.clear() is None  # type: ignore[func-returns-value]

    @invariant()
    def agrees_with_the_model(self) -> None:
        stats = self.cache.stats()
        assert stats == self.model.stats()
        assert stats["size"] <= self.cap
        assert stats["hits"] + stats["misses"] == self.gets


class ExpiringCacheMachine(CacheMachine):
    ttl = -1.0
    expire_on_get = True


# Modest counts: the whole suite also runs under the sanitizer build.
SETTINGS = settings(max_examples=60, stateful_step_count=40, deadline=None)

TestCache = CacheMachine.TestCase
TestCache.settings = SETTINGS
TestExpiringCache = ExpiringCacheMachine.TestCase
TestExpiringCache.settings = SETTINGS
