"""Replays the saved fuzz inputs: seeds and every input that once failed.

scripts/fuzz copies a failing input into tests/fuzz-regressions/TARGET;
once committed it runs here, through the same target, in every test run.
"""

import os

import pytest
from fuzz_targets import TARGETS

HERE = os.path.join(os.path.dirname(__file__), "fuzz-regressions")
CASES = sorted(
    (target, name) for target in TARGETS for name in os.listdir(os.path.join(HERE, target))
)


@pytest.mark.parametrize("target, name", CASES)
def test_replay(target: str, name: str) -> None:
    with open(os.path.join(HERE, target, name), "rb") as f:
        TARGETS[target](f.read())
