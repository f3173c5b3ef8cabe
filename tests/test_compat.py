"""The standard-library bridges of compat.py: the newest version's own call
and the stand-in that older versions take give the same result, and both
are run here on whatever version the suite runs on."""

from __future__ import annotations

import asyncio
import mimetypes
import sys
import threading
import zlib
from collections.abc import AsyncIterator, Callable, Coroutine
from http import HTTPStatus
from typing import Any

import pytest

from quorva import compat
from quorva._fastops import fast_gzip

NEWEST = sys.version_info >= (3, 13)


@pytest.mark.parametrize(("code", "phrase"), compat._PHRASES_313.items())
def test_reason_phrases_as_313_has_them(code: int, phrase: str) -> None:
    assert compat.status_phrase(code) == phrase
    if NEWEST:
        assert HTTPStatus(code).phrase == phrase  # the table is 3.13's own


def test_other_phrases_are_the_versions_own() -> None:
    others = [s for s in HTTPStatus if s.value not in compat._PHRASES_313]
    assert [compat.status_phrase(s) for s in others] == [s.phrase for s in others]


@pytest.mark.parametrize(("ext", "ctype"), compat._TYPES_313.items())
def test_python_types_as_313_has_them(ext: str, ctype: str) -> None:
    assert compat.python_types().types_map[True][ext] == ctype
    if NEWEST:
        assert mimetypes.MimeTypes().types_map[True][ext] == ctype


def test_python_types_are_the_builtin_table_and_those_entries() -> None:
    # /etc/mime.types and the like would make a type depend on the machine.
    assert compat.python_types().types_map[True] == {
        **mimetypes.MimeTypes().types_map[True],
        **compat._TYPES_313,
    }


TEXT = b"".join(b"line %d of a page that compresses well\n" % i for i in range(4000))
NOISE = bytes((i * 7919 + (i >> 3) * 104729) % 251 for i in range(70_000))


@pytest.mark.parametrize("level", range(-1, 10))
@pytest.mark.parametrize("data", [b"", TEXT, NOISE], ids=["empty", "text", "noise"])
def test_gzip_stand_in_makes_the_same_member(data: bytes, level: int) -> None:
    member = compat._gzip_by_object(data, level)
    made = compat.gzip_compress(data, level)
    assert zlib.decompress(member, 31) == zlib.decompress(made, 31) == data
    if level == 0:
        # Stored blocks follow the output space each call is given, so
        # only their layout may differ; neither is ever kept, being larger
        # than the data (files.py's _smaller_gzip).
        assert len(member) > len(data) and len(made) > len(data)
    else:
        assert made == member == fast_gzip(data, level)


class Loop(asyncio.SelectorEventLoop):
    """The factory's loop, which notes the shutdown steps taken on it."""

    made: list[Loop] = []

    def __init__(self) -> None:
        super().__init__()
        self.steps: list[str] = []
        Loop.made.append(self)

    async def shutdown_asyncgens(self) -> None:
        self.steps.append("asyncgens")
        await super().shutdown_asyncgens()

    async def shutdown_default_executor(self, *args: Any) -> None:
        self.steps.append("executor")
        await super().shutdown_default_executor(*args)

    def close(self) -> None:
        self.steps.append("close")
        super().close()


Runner = Callable[[Coroutine[Any, Any, str], Callable[[], asyncio.AbstractEventLoop]], str]


@pytest.mark.parametrize("runner", [compat.run, compat._run_by_hand], ids=["run", "by_hand"])
def test_run_on_the_factory_loop(runner: Runner) -> None:
    Loop.made.clear()
    seen: dict[str, object] = {}

    async def ticker() -> AsyncIterator[int]:
        try:
            yield 1
            yield 2
        finally:
            seen["generator closed"] = True

    async def left_behind() -> None:
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen["task cancelled"] = True
            raise

    async def main() -> str:
        seen["loop"] = asyncio.get_running_loop()
        gen = ticker()
        assert await gen.__anext__() == 1  # suspended, never finished by main
        seen["gen"] = gen
        asyncio.get_running_loop().create_task(left_behind())
        await asyncio.sleep(0)
        seen["executor"] = await asyncio.get_running_loop().run_in_executor(
            None, threading.current_thread
        )
        return "done"

    assert runner(main(), Loop) == "done"
    assert len(Loop.made) == 1
    loop = Loop.made[0]
    assert seen["loop"] is loop
    worker = seen["executor"]
    assert isinstance(worker, threading.Thread) and worker is not threading.current_thread()
    assert seen.get("task cancelled") and seen.get("generator closed")
    assert loop.steps == ["asyncgens", "executor", "close"]
    assert loop.is_closed()
    # The default executor shut down and its thread joined, not left to
    # the interpreter's exit.
    assert not worker.is_alive()
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()
