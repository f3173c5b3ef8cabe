import fractions
import math
from typing import Any

import pytest

from quorva._fastops import etag

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
# The doubles next to the ends of the signed 64-bit range.
BELOW_2_63 = math.nextafter(2.0**63, 0)
BELOW_MINUS_2_63 = math.nextafter(-(2.0**63), -math.inf)


@pytest.mark.parametrize(
    "mtime, size, tag",
    [
        (12.9, 512, '"12-512"'),
        (12.1, 512, '"12-512"'),
        (12, 512, '"12-512"'),
        (12.0, 512, '"12-512"'),
        (-1.5, 512, '"-1-512"'),
        (-0.5, 512, '"0-512"'),
        (-0.0, 512, '"0-512"'),
        (0.999999, 512, '"0-512"'),
        (-0.999999, 512, '"0-512"'),
        (1700000000.25, 0, '"1700000000-0"'),
        (3.0, -5, '"3--5"'),
        (3.0, I64_MAX, '"3-9223372036854775807"'),
        (-(2.0**63), I64_MIN, '"-9223372036854775808--9223372036854775808"'),
        (True, False, '"1-0"'),
    ],
)
def test_tags(mtime: float, size: int, tag: str) -> None:
    assert etag(mtime, size) == tag


def test_longest_tag() -> None:
    assert len(etag(-(2.0**63), I64_MIN)) == 43


TIMES = [
    0.0,
    0.5,
    -0.5,
    1e-300,
    12.9,
    -12.9,
    2.0**52 + 0.5,
    2.0**53,
    1e15 + 0.75,
    -1e18,
    2.0**62,
    BELOW_2_63,
    -(2.0**63),
    fractions.Fraction(25, 2),
    2**53 + 1,
]
SIZES = [0, 1, -1, 10**18, I64_MAX, I64_MIN]


@pytest.mark.parametrize("mtime", TIMES, ids=repr)
def test_against_int(mtime: Any) -> None:
    for size in SIZES:
        assert etag(mtime, size) == f'"{int(float(mtime))}-{size}"'


@pytest.mark.parametrize(
    "mtime, exc, message",
    [
        (math.nan, ValueError, "cannot convert float NaN to integer"),
        (-math.nan, ValueError, "cannot convert float NaN to integer"),
        (math.inf, OverflowError, "cannot convert float infinity to integer"),
        (-math.inf, OverflowError, "cannot convert float infinity to integer"),
        (2.0**63, OverflowError, None),
        (-BELOW_MINUS_2_63, OverflowError, None),
        (BELOW_MINUS_2_63, OverflowError, None),
        (1e300, OverflowError, None),
        (-1e300, OverflowError, None),
    ],
    ids=repr,
)
def test_time_out_of_range(mtime: float, exc: type[Exception], message: str | None) -> None:
    """Times without a signed 64-bit whole part are refused, never
    converted; where int() refuses too, with its exception."""
    with pytest.raises(exc) as error:
        etag(mtime, 1)
    if message is None:
        assert not I64_MIN <= int(mtime) <= I64_MAX
    else:
        assert str(error.value) == message
        with pytest.raises(exc, match=f"^{message}$"):
            int(mtime)


@pytest.mark.parametrize(
    "mtime, size, exc",
    [
        (1.0, 2**63, OverflowError),
        (1.0, I64_MIN - 1, OverflowError),
        (1.0, 512.0, TypeError),
        (1.0, "512", TypeError),
        (1.0, None, TypeError),
        (10**400, 1, OverflowError),
        ("1.0", 1, TypeError),
        (None, 1, TypeError),
        (1j, 1, TypeError),
    ],
)
def test_argument_errors(mtime: Any, size: Any, exc: type[Exception]) -> None:
    with pytest.raises(exc):
        etag(mtime, size)
