"""How the four response helpers present themselves to Python."""

import shutil
import subprocess
from collections.abc import Callable

import pytest

import quorva
from quorva import _fastops

NAMES = ["etag", "fast_gzip", "sendfile", "guess_type"]


@pytest.mark.parametrize("name", NAMES)
def test_module_attribute(name: str) -> None:
    func = getattr(_fastops, name)
    assert type(func).__name__ == "builtin_function_or_method"
    assert func.__name__ == name
    assert func.__module__ == _fastops.__name__
    assert func.__self__ is _fastops
    assert func.__doc__ is None
    assert func.__text_signature__ is None
    assert getattr(quorva, name) is func
    assert name in quorva.__all__


# Calls the stub refuses as well: each ignore below is also a check that the
# stub and the module agree on the parameters.
@pytest.mark.parametrize(
    "call",
    [
        lambda: _fastops.etag(mtime=1.0, size=2),  # type: ignore[call-arg]
        lambda: _fastops.etag(1.0, size=2),  # type: ignore[call-arg]
        lambda: _fastops.etag(1.0),  # type: ignore[call-arg]
        lambda: _fastops.etag(1.0, 2, 3),  # type: ignore[call-arg]
        lambda: _fastops.sendfile(1, 0, count=10),  # type: ignore[call-arg]
        lambda: _fastops.sendfile(out_fd=1, in_fd=0, count=10),  # type: ignore[call-arg]
        lambda: _fastops.guess_type(path="a.html"),  # type: ignore[call-arg]
        lambda: _fastops.guess_type("a.html", x=1),  # type: ignore[call-arg]
        lambda: _fastops.guess_type(),  # type: ignore[call-arg]
        lambda: _fastops.guess_type("a.html", "b.css"),  # type: ignore[call-arg]
        lambda: _fastops.fast_gzip(b"", level=1, data=b""),  # type: ignore[misc]
        lambda: _fastops.fast_gzip(b"", 1, level=1),  # type: ignore[misc]
        lambda: _fastops.fast_gzip(level=1),  # type: ignore[call-arg]
        lambda: _fastops.fast_gzip(b"", 1, 2),  # type: ignore[call-arg]
        lambda: _fastops.fast_gzip(b"", compresslevel=1),  # type: ignore[call-arg]
    ],
)
def test_call_refused(call: Callable[[], object]) -> None:
    with pytest.raises(TypeError):
        call()


def test_keywords_of_fast_gzip() -> None:
    assert _fastops.fast_gzip(level=0, data=b"a") == _fastops.fast_gzip(b"a", 0)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_entry_point_exported() -> None:
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _fastops.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__fastops"]
