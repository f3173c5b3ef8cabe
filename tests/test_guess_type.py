import itertools
import pathlib
import string
from collections.abc import Iterator
from typing import Any

import pytest

from quorva._fastops import guess_type

OCTET = "application/octet-stream"

TYPES = {
    "css": "text/css",
    "csv": "text/csv",
    "gif": "image/gif",
    "gz": "application/gzip",
    "html": "text/html",
    "htm": "text/html",
    "js": "application/javascript",
    "json": "application/json",
    "jpeg": "image/jpeg",
    "jpg": "image/jpeg",
    "mp4": "video/mp4",
    "map": "application/json",
    "png": "image/png",
    "pdf": "application/pdf",
    "svg": "image/svg+xml",
    "txt": "text/plain",
    "ts": "video/mp2t",
    "wasm": "application/wasm",
    "webm": "video/webm",
    "webp": "image/webp",
    "woff": "font/woff",
    "woff2": "font/woff2",
    "xml": "application/xml",
    "zip": "application/zip",
    "avif": "image/avif",
}


def expected(path: str) -> str:
    """The model: the whole text after the last full stop, looked up."""
    dot = path.rfind(".")
    return OCTET if dot < 0 else TYPES.get(path[dot + 1 :], OCTET)


@pytest.mark.parametrize("ext", TYPES)
@pytest.mark.parametrize("stem", ["index", "/srv/www/a.b/file", ".", ""])
def test_table(stem: str, ext: str) -> None:
    assert guess_type(f"{stem}.{ext}") == TYPES[ext]


def near_misses() -> Iterator[str]:
    for ext in TYPES:
        yield ext.upper()
        yield ext.capitalize()
        yield ext[:-1]
        yield ext[1:]
        yield ext + "x"
        yield ext + "2"
        yield "x" + ext
        yield ext + " "
        yield ext + "/"
        yield ext[:1] + ext


@pytest.mark.parametrize("ext", sorted(set(near_misses())))
def test_near_misses(ext: str) -> None:
    assert guess_type("file." + ext) == expected("file." + ext)


def test_short_extensions_exhaustively() -> None:
    letters = string.ascii_lowercase + "24"
    for n in range(4):
        for chars in itertools.product(letters, repeat=n):
            path = "f." + "".join(chars)
            assert guess_type(path) == expected(path), path


@pytest.mark.parametrize(
    "path, result",
    [
        ("index.html", "text/html"),
        ("archive.tar.gz", "application/gzip"),
        ("bundle.js.map", "application/json"),
        ("clip.ts", "video/mp2t"),
        ("font.woff", "font/woff"),
        ("font.woff2", "font/woff2"),
        ("INDEX.HTML", OCTET),
        ("photo.Jpg", OCTET),
        ("x.cSS", OCTET),  # case matters past the first letter too
        ("a.jSon", OCTET),
        (".js", "application/javascript"),
        ("file.", OCTET),
        ("README", OCTET),
        ("", OCTET),
        ("a.b/c", OCTET),
        ("style.css?v=3", OCTET),
        ("a.html.", OCTET),
        ("a..css", "text/css"),
        ("html", OCTET),
        ("/", OCTET),
    ],
)
def test_edge_cases(path: str, result: str) -> None:
    assert guess_type(path) == result


@pytest.mark.parametrize(
    "path, result",
    [
        ("résumé.pdf", "application/pdf"),
        ("日本/ファイル.json", "application/json"),
        ("emoji-\U0001f600.svg", "image/svg+xml"),
        ("a.pdfé", OCTET),
        ("a.ésvg", OCTET),
        ("a.ｊｓ", OCTET),  # full-width letters
        ("a.\u0130tml", OCTET),  # case folds to "i̇" but is not ASCII
    ],
)
def test_non_ascii(path: str, result: str) -> None:
    assert guess_type(path) == result


def test_every_first_character() -> None:
    for cp in itertools.chain(range(1, 0xD800), range(0xE000, 0x10000, 7)):
        path = "f." + chr(cp) + "s"
        assert guess_type(path) == expected(path), hex(cp)


def test_str_subclass() -> None:
    class Path(str):
        pass

    assert guess_type(Path("x.png")) == "image/png"


@pytest.mark.parametrize(
    "arg, exc",
    [
        (b"x.html", TypeError),
        (bytearray(b"x.html"), TypeError),
        (pathlib.Path("x.html"), TypeError),
        (None, TypeError),
        (3, TypeError),
        ("x\0.html", ValueError),
        ("x.html\0", ValueError),
        ("\ud800.html", UnicodeEncodeError),
        ("x.\udcff", UnicodeEncodeError),
    ],
)
def test_argument_errors(arg: Any, exc: type[Exception]) -> None:
    with pytest.raises(exc):
        guess_type(arg)
