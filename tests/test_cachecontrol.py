"""Cache-Control rules by path, and which names count as fingerprinted."""

from __future__ import annotations

import pytest

from quorva.cachecontrol import IMMUTABLE, CachePolicy, parse_rule


@pytest.mark.parametrize(
    ("name", "fingerprinted"),
    [
        ("app.3f9a1c2b.js", True),  # webpack-style hex
        ("app.3f9a1c2b0d4e5f60718293a4.js", True),
        ("chunk-5KQ2WJ3L.css", True),  # esbuild-style base32
        ("main-ABCD2345.mjs", True),
        ("app.3f9a1c2.js", False),  # seven characters
        ("app-3F9A1C2B.js", True),  # upper-case hex
        ("app_3f9a1c2b.js", False),  # not dot- or dash-separated
        ("app.3f9a1c2b.min.js", False),  # not right before the extension
        ("README-CHANGELOG.md", False),  # a word, no digit
        ("image.deadbeefcafe.png", False),  # hex letters, no digit
        ("report-20240101.pdf", False),  # a date, no letter
        ("app.3f9a1c2g.js", False),  # "g" is no hex digit
        ("3f9a1c2b.js", False),  # nothing before the hash
        ("app.js", False),
        ("app.3f9a1c2b", False),  # no extension
    ],
)
def test_fingerprints(name: str, fingerprinted: bool) -> None:
    policy = CachePolicy(max_age=60)
    assert policy.value("/static/" + name) == (IMMUTABLE if fingerprinted else "max-age=60")


RULES = [("*.html", "no-cache"), ("/assets/*", "max-age=600, public"), ("*.js", "max-age=5")]


@pytest.mark.parametrize(
    ("path", "want"),
    [
        ("/index.html", "no-cache"),
        ("/docs/page.html", "no-cache"),  # a glob without "/" matches the name
        ("/assets/app.js", "max-age=600, public"),  # first match wins
        ("/assets/deep/logo.svg", "max-age=600, public"),  # "*" crosses "/"
        ("/lib/app.js", "max-age=5"),
        ("/lib/app.3f9a1c2b.js", "max-age=5"),  # a rule beats the fingerprint
        ("/lib/app.3f9a1c2b.css", IMMUTABLE),
        ("/other.txt", "max-age=0"),
        ("/x/assets/a.txt", "max-age=0"),  # "/assets/*" is anchored at the root
    ],
)
def test_rules_first_match_wins(path: str, want: str) -> None:
    assert CachePolicy(RULES).value(path) == want


def test_fingerprint_rule_can_be_turned_off_or_changed() -> None:
    assert CachePolicy(fingerprint=None).value("/app.3f9a1c2b.js") == "max-age=0"
    custom = CachePolicy(fingerprint=r"\.v\d+\.")
    assert custom.value("/app.v12.js") == IMMUTABLE
    assert custom.value("/app.3f9a1c2b.js") == "max-age=0"


@pytest.mark.parametrize(
    ("text", "glob", "value"),
    [
        ("*.css=max-age=3600, immutable", "*.css", "max-age=3600, immutable"),
        (" /a/* = no-store ", "/a/*", "no-store"),
    ],
)
def test_parse_rule(text: str, glob: str, value: str) -> None:
    assert parse_rule(text) == (glob, value)


@pytest.mark.parametrize("text", ["*.css", "=no-cache", "*.css=", "*.css=max-age=1\r\nX: y"])
def test_parse_rule_refuses(text: str) -> None:
    with pytest.raises(ValueError):
        parse_rule(text)
