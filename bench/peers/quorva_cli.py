"""quorva, started as its users start it: `python -m quorva DIR`."""

import functools
import re
import subprocess

NAME = "quorva"
DESCRIBE = "`python -m quorva DIR --bind 127.0.0.1 --port N` with its access log off"
GZIP_VARIANT = False
PRECOMPRESSED = False


@functools.cache
def _flags(python):
    """The options that turn the access log off and ask for one worker, in
    whichever form this version of the command line has them."""
    out = subprocess.run(
        [python, "-m", "quorva", "--help"], capture_output=True, text=True, timeout=60
    )
    if out.returncode != 0:
        raise RuntimeError("quorva --help failed:\n" + out.stderr)
    flags = []
    for flag in ("--quiet", "--no-access-log"):
        if flag in out.stdout:
            flags.append(flag)
            break
    if re.search(r"--workers\b", out.stdout):
        flags += ["--workers", "1"]
    return tuple(flags)


def argv(variant, root, port, tmp, *, gzip_level, quorva_python):
    python = quorva_python
    return [
        python,
        "-m",
        "quorva",
        root,
        "--bind",
        "127.0.0.1",
        "--port",
        str(port),
        *_flags(python),
    ]
