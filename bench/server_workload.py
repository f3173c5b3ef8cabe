"""What the static-file benchmark serves and asks for: three generated files
(nothing is downloaded) and the rows, one request each."""

import dataclasses
import gzip
import os
import random

from peers import GZIP_LEVEL

# ---------------------------------------------------------------------------
# Files

_WORDS = [
    "app",
    "nav",
    "menu",
    "item",
    "list",
    "header",
    "footer",
    "main",
    "content",
    "card",
    "title",
    "body",
    "button",
    "primary",
    "secondary",
    "active",
    "disabled",
    "hidden",
    "visible",
    "container",
    "row",
    "col",
    "grid",
    "flex",
    "wrap",
    "center",
    "left",
    "right",
    "top",
    "bottom",
    "margin",
    "padding",
    "border",
    "radius",
    "shadow",
    "color",
    "background",
    "font",
    "size",
    "weight",
    "line",
    "height",
    "width",
    "user",
    "account",
    "profile",
    "settings",
    "search",
    "result",
    "page",
    "next",
    "prev",
    "total",
    "count",
    "value",
    "label",
    "input",
    "form",
    "submit",
    "cancel",
    "error",
    "warning",
    "info",
    "success",
    "modal",
    "dialog",
    "open",
    "close",
    "toggle",
    "render",
    "update",
    "state",
    "props",
    "event",
    "handler",
    "data",
    "fetch",
    "request",
    "response",
    "status",
    "message",
    "items",
    "index",
    "length",
    "key",
    "name",
    "id",
]


def _ident(rng):
    a, b = rng.choice(_WORDS), rng.choice(_WORDS)
    return a + b.capitalize() if rng.random() < 0.5 else f"{a}-{b}"


def _html_block(rng):
    cls, tag = _ident(rng), rng.choice(("div", "section", "li", "p", "span"))
    text = " ".join(rng.choice(_WORDS) for _ in range(rng.randint(3, 12)))
    href = f"/{rng.choice(_WORDS)}/{rng.randint(1, 9999)}"
    return (
        f'  <{tag} class="{cls}" data-id="{rng.randint(1, 99999)}">'
        f'<a href="{href}">{text.capitalize()}.</a></{tag}>\n'
    )


def _css_block(rng):
    props = "".join(
        f"  {rng.choice(('margin', 'padding', 'color', 'font-size', 'width', 'border-radius', 'line-height'))}: "
        f"{rng.choice((f'{rng.randint(0, 64)}px', f'#{rng.randrange(16**6):06x}', f'{rng.randint(1, 100)}%', '0 auto'))};\n"
        for _ in range(rng.randint(2, 6))
    )
    return f".{_ident(rng)} .{_ident(rng)} {{\n{props}}}\n"


def _js_block(rng):
    fn, arg, key = _ident(rng).replace("-", "_"), rng.choice(_WORDS), rng.choice(_WORDS)
    return (
        f"function {fn}({arg}, options) {{\n"
        f"  const {key} = {arg}.{rng.choice(_WORDS)} || {rng.randint(0, 999)};\n"
        f"  if ({key} > {rng.randint(0, 99)}) {{ return render('{_ident(rng)}', {key}); }}\n"
        f'  return options.{rng.choice(_WORDS)}({key}, "{_ident(rng)}");\n}}\n'
    )


def _text(size, make_block, head, tail, seed):
    """Text of exactly ``size`` bytes built from ``make_block`` pieces."""
    rng = random.Random(seed)
    parts, n = [head], len(head) + len(tail)
    while n < size:
        block = make_block(rng)
        parts.append(block)
        n += len(block)
    return ("".join(parts)[: size - len(tail)] + tail).encode()


def make_files(root, gz_root):
    """Writes the served files into ``root``, and into ``gz_root`` the same
    files (hard links) with pre-compressed siblings; returns {url path:
    bytes}."""
    page = _text(1024, _html_block, "<!doctype html>\n<html><body>\n", "</body></html>\n", seed=1)
    script = _text(
        100 * 1024,
        lambda r: _js_block(r) if r.random() < 0.6 else "/* " + _css_block(r) + " */\n",
        "'use strict';\n",
        "\n",
        seed=2,
    )
    # The large file stands for media: incompressible, served as is.
    blob = random.Random(3).randbytes(10 * 1024 * 1024)
    files = {"/index.html": page, "/app.js": script, "/media.bin": blob}
    for path, data in files.items():
        with open(os.path.join(root, path[1:]), "wb") as f:
            f.write(data)
        os.link(os.path.join(root, path[1:]), os.path.join(gz_root, path[1:]))
    # aiohttp's static route answers gzip only from a pre-compressed
    # sibling.  quorva would use one too, so it gets the folder without
    # them and its gzip rows measure its own compression.
    for path in ("/index.html", "/app.js"):
        with open(os.path.join(gz_root, path[1:] + ".gz"), "wb") as f:
            f.write(gzip.compress(files[path], GZIP_LEVEL, mtime=0))
    # The master of nginx runs as root but its worker does not.
    os.chmod(root, 0o755)
    os.chmod(gz_root, 0o755)
    return files


# ---------------------------------------------------------------------------
# Rows


@dataclasses.dataclass(frozen=True)
class Row:
    key: str
    title: str
    path: str
    gzip: bool = False
    revalidate: bool = False


ROWS = (
    Row("1k", "1 KiB text", "/index.html"),
    Row("1k-gz", "1 KiB text, gzip", "/index.html", gzip=True),
    Row("100k", "100 KiB text", "/app.js"),
    Row("100k-gz", "100 KiB text, gzip", "/app.js", gzip=True),
    Row("10m", "10 MiB file", "/media.bin"),
    Row("304", "304 revalidation (1 KiB, If-None-Match)", "/index.html", revalidate=True),
)
