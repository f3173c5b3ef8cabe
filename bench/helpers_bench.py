"""The response helpers against what a Python server does instead: content
types, entity tags, one-shot gzip, file transfer; and the call-convention
comparison behind CCache's figures.  Each run_* function is one worker's
share of a job and returns its samples."""

import gzip
import hashlib
import mimetypes
import os
import random
import socket
import subprocess
import sys
import sysconfig
import zlib

from harness import Samples, compile_loop, rotated, time_loop
from workload import paths, web_text

from quorva import _fastops

DEFAULT_TYPE = "application/octet-stream"

# The table of the module, written the way one would in Python.
PY_TYPES = {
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


def py_guess_type(path, _get=PY_TYPES.get):
    return _get(path.rpartition(".")[2], DEFAULT_TYPE)


def _measure(samples, case, impls, seq, rounds, warmup, count=None):
    """impls: list of (name, run, args)."""
    for r in range(rounds + warmup):
        for name, run, args in rotated(impls, r):
            t = time_loop(run, seq, args, count)
            if r >= warmup:
                samples.add(case, name, t)


# ---------------------------------------------------------------------------
# guess_type
# ---------------------------------------------------------------------------


def guess_paths(n, seed):
    """Known extensions 60 %, unknown 25 % (.ico, .bak, .tar.xz, upper
    case), none 15 % (README, a directory with a dot in its name)."""
    rng = random.Random(seed)
    base = paths(n, seed)
    unknown = ("ico", "bak", "tar.xz", "HTML", "md", "php", "Jpg", "rs")
    exts = list(PY_TYPES)
    out = []
    for p in base:
        stem = p.rsplit(".", 1)[0]
        x = rng.random()
        if x < 0.60:
            out.append(f"{stem}.{rng.choice(exts)}")
        elif x < 0.85:
            out.append(f"{stem}.{rng.choice(unknown)}")
        elif x < 0.95:
            out.append(stem.rsplit("-", 1)[0] + "/README")
        else:
            out.append("/srv/site.v2/" + stem.rsplit("/", 1)[1].split("-")[0])
    return out


def run_guess_type(length, rounds, warmup, seed):
    seq = guess_paths(length, seed)
    impls = [
        (name, compile_loop("f(k)", ("f",)), (f,))
        for name, f in (
            ("quorva", _fastops.guess_type),
            ("mimetypes.guess_type", mimetypes.guess_type),
            ("mimetypes.guess_file_type", mimetypes.guess_file_type),
            ("Python (function)", py_guess_type),
        )
    ]
    inline = compile_loop("t(k.rpartition('.')[2], d)", ("t", "d"))
    impls.append(("Python (inline)", inline, (PY_TYPES.get, DEFAULT_TYPE)))
    mimetypes.init()
    samples = Samples()
    _measure(samples, "guess_type", impls, seq, rounds, warmup)
    return {"samples": samples.to_json()}


# ---------------------------------------------------------------------------
# etag
# ---------------------------------------------------------------------------


def aiohttp_etag(mtime_ns, size):
    # aiohttp's FileResponse: hexadecimal st_mtime_ns and st_size.
    return f'"{mtime_ns:x}-{size:x}"'


def starlette_etag(mtime, size, _md5=hashlib.md5):
    # Starlette's FileResponse: the MD5 of "st_mtime-st_size".
    base = str(mtime) + "-" + str(size)
    return f'"{_md5(base.encode(), usedforsecurity=False).hexdigest()}"'


def run_etag(length, rounds, warmup, seed):
    rng = random.Random(seed)
    seq = []
    for _ in range(length):
        ns = 1_700_000_000_000_000_000 + rng.getrandbits(50)
        seq.append((ns / 1e9, ns, rng.randint(0, 20_000_000)))
    loop = "for m, ns, sz in seq:"
    impls = [
        ("quorva", compile_loop("f(m, sz)", ("f",), loop), (_fastops.etag,)),
        ("f-string", compile_loop("f'\"{int(m)}-{sz}\"'", (), loop), ()),
        ("aiohttp form", compile_loop("f(ns, sz)", ("f",), loop), (aiohttp_etag,)),
        ("aiohttp form (inline)", compile_loop("f'\"{ns:x}-{sz:x}\"'", (), loop), ()),
        ("Starlette form", compile_loop("f(m, sz)", ("f",), loop), (starlette_etag,)),
    ]
    samples = Samples()
    _measure(samples, "etag", impls, seq, rounds, warmup)
    return {"samples": samples.to_json()}


# ---------------------------------------------------------------------------
# fast_gzip
# ---------------------------------------------------------------------------

GZIP_SIZES = (1024, 64 * 1024, 1024 * 1024)
GZIP_LEVELS = (1, 6, 9)
# ISA-L has levels 0 to 3 only; each of our levels is set beside the ISA-L
# level of the same intent: fastest, default, best.
ISAL_LEVEL = {1: 1, 6: 2, 9: 3}


def _gzip_impls(level):
    out = [
        ("quorva", lambda d, lv=level: _fastops.fast_gzip(d, lv)),
        ("zlib.compress", lambda d, lv=level: zlib.compress(d, lv, 31)),
        ("gzip.compress", lambda d, lv=level: gzip.compress(d, lv, mtime=0)),
    ]
    try:
        from isal import igzip

        out.append(("isal.igzip", lambda d, lv=ISAL_LEVEL[level]: igzip.compress(d, lv, mtime=0)))
    except ImportError:
        pass
    try:
        from zlib_ng import gzip_ng

        out.append(("zlib_ng.gzip_ng", lambda d, lv=level: gzip_ng.compress(d, lv, mtime=0)))
    except ImportError:
        pass
    try:
        import deflate

        out.append(("deflate (libdeflate)", lambda d, lv=level: deflate.gzip_compress(d, lv)))
    except ImportError:
        pass
    return out


def gzip_data(kind, size, seed):
    if kind == "web":
        return web_text(size)[0]
    return random.Random(seed).randbytes(size)


def run_gzip(budget_bytes, min_calls, rounds, warmup, seed):
    """Each timing compresses the input repeatedly, up to budget_bytes of
    input (at least min_calls calls), and gives nanoseconds per call."""
    samples = Samples()
    sizes = {}
    for kind in ("web", "random"):
        for size in GZIP_SIZES:
            data = gzip_data(kind, size, seed)
            calls = max(min_calls, budget_bytes // size)
            seq = range(calls)
            for level in GZIP_LEVELS:
                case = f"{kind}/{size}/{level}"
                impls = []
                for name, f in _gzip_impls(level):
                    out = f(data)
                    if zlib.decompress(out, 31) != data:
                        raise AssertionError(f"{name}: round trip failed")
                    sizes.setdefault(case, {})[name] = len(out)
                    loop = compile_loop("f(d)", ("f", "d"), loop="for _ in seq:")
                    impls.append((name, loop, (f, data)))
                _measure(samples, case, impls, seq, rounds, warmup)
    return {"samples": samples.to_json(), "sizes": sizes}


# ---------------------------------------------------------------------------
# sendfile
# ---------------------------------------------------------------------------

# The receiving end runs in its own process: sendfile keeps the interpreter
# lock while it blocks on a full socket, so a receiving thread in this
# process could never drain it.  It stops by itself after `limit` seconds.
_SINK = r"""
import socket, sys, time
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
srv.settimeout(float(sys.argv[1]))
conn, _ = srv.accept()
conn.settimeout(float(sys.argv[1]))
buf = bytearray(1 << 20)
deadline = time.monotonic() + float(sys.argv[1])
try:
    while time.monotonic() < deadline and conn.recv_into(buf):
        pass
except OSError:
    pass
"""


class _Sink:
    def __init__(self, limit):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _SINK, str(limit)], stdout=subprocess.PIPE, text=True
        )
        port = int(self.proc.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", port))

    def close(self):
        self.sock.close()
        self.proc.wait(timeout=30)


def run_sendfile(big_size, small_calls, rounds, warmup, seed, tmpdir):
    samples = Samples()
    big = os.path.join(tmpdir, "sendfile-big.bin")
    small = os.path.join(tmpdir, "sendfile-4k.bin")
    rng = random.Random(seed)
    with open(big, "wb") as f:
        f.write(rng.randbytes(big_size))
    with open(small, "wb") as f:
        f.write(rng.randbytes(4096))
    sink = _Sink(limit=120)
    out = sink.sock.fileno()
    sock = sink.sock
    ours = _fastops.sendfile
    oss = os.sendfile
    try:
        for path, size, calls, case in (
            (big, big_size, 1, "64MiB"),
            (small, 4096, small_calls, "4KiB"),
        ):
            with open(path, "rb") as f:
                fd = f.fileno()
                f.read()  # into the page cache

                def run_ours(seq, fd=fd, size=size):
                    for _ in seq:
                        if ours(out, fd, size) != size:
                            raise AssertionError("short transfer")

                def run_os(seq, fd=fd, size=size):
                    for _ in seq:
                        if oss(out, fd, 0, size) != size:
                            raise AssertionError("short transfer")

                def run_socket(seq, f=f, size=size):
                    for _ in seq:
                        if sock.sendfile(f, 0, size) != size:
                            raise AssertionError("short transfer")

                impls = [
                    ("quorva", run_ours, ()),
                    ("os.sendfile", run_os, ()),
                    ("socket.sendfile", run_socket, ()),
                ]
                _measure(samples, case, impls, range(calls), rounds, warmup)
    finally:
        sink.close()
        os.unlink(big)
        os.unlink(small)
    return {"samples": samples.to_json()}


# ---------------------------------------------------------------------------
# Calling conventions
# ---------------------------------------------------------------------------

SCRATCH_SRC = os.path.join(os.path.dirname(__file__), "scratch", "callconv.c")


def build_scratch(outdir):
    """Builds the throwaway _callconv extension into outdir; returns its
    directory."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = os.path.join(outdir, "_callconv" + suffix)
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(SCRATCH_SRC):
        os.makedirs(outdir, exist_ok=True)
        inc = sysconfig.get_paths()["include"]
        subprocess.run(
            ["cc", "-O2", "-shared", "-fPIC", "-Wall", f"-I{inc}", SCRATCH_SRC, "-o", target],
            check=True,
        )
    return outdir


GZIP_NAMES = (
    "quorva",
    "zlib.compress",
    "gzip.compress",
    "isal.igzip",
    "zlib_ng.gzip_ng",
    "deflate (libdeflate)",
)
CALLCONV_NAMES = (
    "empty loop",
    "METH_O, nothing",
    'METH_VARARGS + PyArg_ParseTuple "s"',
    "METH_O + str to UTF-8",
    "METH_FASTCALL + str to UTF-8",
    'METH_VARARGS + PyArg_ParseTuple "sO"',
    "METH_FASTCALL + str to UTF-8, 2 args",
    "METH_O + PyThread lock/unlock",
    "METH_O + PyMutex lock/unlock",
    "METH_O + clock_gettime",
    "METH_O + UTF-8 + FNV-1a of the key",
    "METH_O + PyObject_Hash (cached)",
    "dict.get, hit",
    "CCache.get, hit",
    "CCache.set, present key",
)


def run_callconv(length, rounds, warmup, seed, scratch_dir):
    sys.path.insert(0, scratch_dir)
    import _callconv as cc

    from quorva import CCache

    keys = paths(1024, seed)
    cache = CCache(1024, 3600.0)
    d = {}
    for k in keys:
        cache.set(k, 1)
        d[k] = 1
    seq = random.Random(seed).choices(keys, k=length)

    # A loop of its own for every function (see compile_loop).
    def one(f):
        return compile_loop("f(k)", ("f",)), (f,)

    def two(f):
        return compile_loop("f(k, v)", ("f", "v")), (f, 1)

    impls = [
        (name, *loop)
        for name, loop in (
            ("empty loop", (compile_loop("pass", ()), ())),
            ("METH_O, nothing", one(cc.o_nothing)),
            ('METH_VARARGS + PyArg_ParseTuple "s"', one(cc.varargs_s)),
            ("METH_O + str to UTF-8", one(cc.o_key)),
            ("METH_FASTCALL + str to UTF-8", one(cc.fastcall_key)),
            ('METH_VARARGS + PyArg_ParseTuple "sO"', two(cc.varargs_sO)),
            ("METH_FASTCALL + str to UTF-8, 2 args", two(cc.fastcall_key_value)),
            ("METH_O + PyThread lock/unlock", one(cc.thread_lock)),
            ("METH_O + PyMutex lock/unlock", one(cc.pymutex)),
            ("METH_O + clock_gettime", one(cc.clock)),
            ("METH_O + UTF-8 + FNV-1a of the key", one(cc.fnv1a)),
            ("METH_O + PyObject_Hash (cached)", one(cc.pyhash)),
            ("dict.get, hit", one(d.get)),
            ("CCache.get, hit", one(cache.get)),
            ("CCache.set, present key", two(cache.set)),
        )
    ]
    samples = Samples()
    _measure(samples, "callconv", impls, seq, rounds, warmup)
    mean_len = sum(map(len, seq)) / len(seq)
    return {"samples": samples.to_json(), "mean_key_length": mean_len}
