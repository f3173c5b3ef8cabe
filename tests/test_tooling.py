"""The lint tools' versions: pinned once in pyproject.toml's `lint` extra,
and the same in .pre-commit-config.yaml."""

from __future__ import annotations

import pathlib
import re

import pytest

# The pins are read as pyproject.toml is, by the standard library's TOML
# reader (3.11 and later); the lint runs on 3.13.
tomllib = pytest.importorskip("tomllib")

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _lint_pins() -> dict[str, str]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        extra = tomllib.load(f)["project"]["optional-dependencies"]["lint"]
    pins: dict[str, str] = {}
    for requirement in extra:
        match = re.fullmatch(r"([A-Za-z0-9_.-]+)==([0-9][0-9A-Za-z.]*)", requirement)
        assert match is not None, f"not pinned: {requirement}"
        pins[match[1]] = match[2]
    assert len(pins) == len(extra), extra  # none twice
    return pins


def test_the_lint_extra_pins_every_tool() -> None:
    assert set(_lint_pins()) == {"ruff", "mypy"}


def test_pre_commit_uses_the_same_versions() -> None:
    config = (ROOT / ".pre-commit-config.yaml").read_text()
    named = re.findall(r'"(ruff|mypy)==([^"]+)"', config)
    pins = _lint_pins()
    assert named and all(pins[tool] == version for tool, version in named), (named, pins)
    # mypy runs where `make lint` installed the pinned one.
    assert "entry: .venv/bin/mypy" in config
