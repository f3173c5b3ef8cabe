"""Data the benchmarks run on: file-path keys, a Zipf popularity and web
text for compression, all made here (nothing is downloaded)."""

import functools
import itertools
import os
import random
import sys
import sysconfig

_DIRS = (
    "static",
    "assets",
    "js",
    "css",
    "img",
    "images",
    "fonts",
    "vendor",
    "dist",
    "build",
    "media",
    "uploads",
    "docs",
    "lib",
    "components",
    "icons",
    "themes",
    "locales",
    "api",
    "v2",
    "public",
    "pages",
    "blog",
    "2025",
    "admin",
    "user",
    "shared",
    "common",
    "en",
    "de",
)
_NAMES = (
    "index",
    "main",
    "app",
    "style",
    "bundle",
    "vendor",
    "logo",
    "favicon",
    "theme",
    "chunk",
    "runtime",
    "polyfills",
    "reset",
    "print",
    "hero",
    "banner",
    "avatar",
    "thumb",
    "report",
    "manual",
    "readme",
    "config",
    "module",
    "widget",
    "chart",
    "table",
    "grid",
    "modal",
    "button",
    "form",
)
_EXTS = (
    "html",
    "css",
    "js",
    "min.js",
    "json",
    "svg",
    "png",
    "jpg",
    "webp",
    "woff2",
    "js.map",
    "txt",
    "xml",
    "gif",
    "ico",
    "pdf",
    "mp4",
)


_DEPTHS = (1, 2, 2, 3, 3, 4, 5, 6, 8)


KEY_CACHE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench", "keys"
)


def paths(n, seed=1):
    """n distinct file paths (see make_paths), kept under build/bench/keys
    once made: making two million takes several seconds, reading them back
    well under one."""
    cached = os.path.join(KEY_CACHE, f"paths-{n}-{seed}.txt")
    try:
        with open(cached, encoding="utf-8") as f:
            out = f.read().split("\n")
        if len(out) == n:
            return out
    except OSError:
        pass
    out = make_paths(n, seed)
    os.makedirs(KEY_CACHE, exist_ok=True)
    tmp = f"{cached}.{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    os.replace(tmp, cached)
    return out


def make_paths(n, seed=1):
    """n distinct URL-like file paths of 20 to 80 characters, such as
    /static/js/vendor/chunk-3f9a2b1c.min.js, the same for the same seed.

    The hexadecimal part is the index times an odd constant modulo 2**32,
    a bijection, so the paths are distinct without a set to check them."""
    rng = random.Random(seed)
    depths = rng.choices(_DEPTHS, k=n)
    dirs = rng.choices(_DIRS, k=sum(depths))
    names = rng.choices(_NAMES, k=n)
    exts = rng.choices(_EXTS, k=n)
    out = []
    pos = 0
    for i in range(n):
        d = depths[i]
        parts = dirs[pos : pos + d]
        pos += d
        leaf = f"{names[i]}-{(i * 2654435761) & 0xFFFFFFFF:08x}.{exts[i]}"
        p = "/" + "/".join(parts) + "/" + leaf
        while len(p) > 80:
            parts = parts[1:]
            p = "/" + "/".join(parts) + "/" + leaf
        if len(p) < 20:
            p = "/static" + p
        out.append(p)
    return out


def zipf_sequence(universe, count, rng, s=1.0):
    """count draws from universe, the item of rank i drawn with a weight of
    1 / (i + 1) ** s."""
    cum = list(itertools.accumulate(1.0 / (i + 1) ** s for i in range(len(universe))))
    return rng.choices(universe, cum_weights=cum, k=count)


# ---------------------------------------------------------------------------
# Web text
# ---------------------------------------------------------------------------

_WEB_SUFFIXES = (".html", ".htm", ".css", ".js")


@functools.cache
def _web_files():
    return tuple(_find_web_files())


def _find_web_files():
    roots = [
        sysconfig.get_paths()["purelib"],
        sys.prefix,
        sysconfig.get_paths()["stdlib"],
        "/usr/share/doc",
        "/usr/share/javascript",
        "/usr/lib/python3/dist-packages",
    ]
    seen = set()
    for root in roots:
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if name.endswith(_WEB_SUFFIXES):
                    full = os.path.realpath(os.path.join(dirpath, name))
                    if full not in seen:
                        seen.add(full)
                        yield full


def web_text(size):
    """size bytes of HTML, CSS and JavaScript found on this machine (site-
    packages, the interpreter's prefix, /usr/share/doc), files of the three
    kinds taken in turn, so that every size past a few KiB holds all three.
    Returns (data, description of the sources)."""
    by_kind = {"html": [], "css": [], "js": []}
    for f in _web_files():
        kind = f.rsplit(".", 1)[1].replace("htm", "html").replace("htmll", "html")
        try:
            if os.path.getsize(f) >= 256:
                by_kind[kind].append(f)
        except OSError:
            pass
    # Largest first: fewer, more typical files (a page, a stylesheet, a
    # bundle) rather than many stubs.
    for files in by_kind.values():
        files.sort(key=lambda f: (-os.path.getsize(f), f))
    chunks, total, used = [], 0, {k: 0 for k in by_kind}
    queues = {k: iter(v) for k, v in by_kind.items()}
    while total < size and queues:
        for kind in list(queues):
            f = next(queues[kind], None)
            if f is None:
                del queues[kind]
                continue
            with open(f, "rb") as fh:
                data = fh.read(max(size // 3, 1024))
            chunks.append(data)
            total += len(data)
            used[kind] += 1
            if total >= size:
                break
    data = b"".join(chunks)
    if len(data) < size:  # too little found: repeat what there is
        data = data * (size // max(len(data), 1) + 1)
    return data[:size], used
