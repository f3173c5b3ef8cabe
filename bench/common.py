"""What both benchmark harnesses share: the description of the machine and
the run, the CPU time that the hypervisor stole during it, and the writer
that puts a generated section between its markers in docs/benchmarks.md.

Standard library only: the server benchmark runs it from an environment
that does not have quorva installed.
"""

import contextlib
import datetime
import importlib.metadata
import os
import platform
import re
import shlex
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------
# CPU time


def cpu_times():
    """(busy, stolen) clock ticks of all CPUs so far, from /proc/stat.

    Steal is time the hypervisor gave to other guests while this one wanted
    to run; it counts as busy, since the guest was ready to run then.
    """
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal [guest guest_nice]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return user + nice + system + irq + softirq + steal, steal


class CpuMeter:
    """Load average and CPU time at the start of a run, to report what the
    rest of the machine did during it."""

    def __init__(self):
        self.load_before = os.getloadavg()
        self.start = cpu_times()

    def finish(self):
        """{"load_before", "load_after", "steal"}, steal being the share
        of the busy CPU time since the start that was stolen (0 to 1)."""
        busy, steal = (b - a for a, b in zip(self.start, cpu_times(), strict=True))
        return {
            "load_before": list(self.load_before),
            "load_after": list(os.getloadavg()),
            "steal": steal / busy if busy else 0.0,
        }


# ---------------------------------------------------------------------------
# The machine and the run


def cpu_model():
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def python_build():
    """How this interpreter was configured; the benchmark environments are
    all made from the same CPython, so this describes each of them."""
    config = sysconfig.get_config_var("CONFIG_ARGS") or ""
    return {
        "version": sys.version.replace("\n", " "),
        "shared": "--enable-shared" in config,
        "pgo": "--enable-optimizations" in config,
        "lto": "--with-lto" in config,
    }


def git_commit():
    out = subprocess.run(
        ["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    return out.stdout.strip() or "unknown"


def machine():
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "usable": len(os.sched_getaffinity(0)),
        "kernel": platform.release(),
    }


def describe(command, program, args):
    """The facts every report starts with; `finish` adds the seconds and
    what CpuMeter.finish returns."""
    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "command": command,
        "argv": f"{program} {shlex.join(args)}".strip(),
        "git": git_commit(),
        "python": python_build(),
        "machine": machine(),
    }


def package_version(name):
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def tool_version(argv, pattern=r"([\d.]+)"):
    """The first group of pattern in what argv prints, or "?"."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    m = re.search(pattern, out.stdout + out.stderr)
    return m.group(1) if m else "?"


def render_run(env):
    """The run and the machine as Markdown bullets."""
    b, m = env["python"], env["machine"]
    build = ", ".join(
        [
            "shared libpython" if b["shared"] else "static libpython",
            "PGO" if b["pgo"] else "no PGO",
            "LTO" if b["lto"] else "no LTO",
        ]
    )
    load = "/".join(f"{x:.2f}" for x in env["load_before"][:1] + env["load_after"][:1])
    return [
        f"- Run: `{env['command']}` (`{env['argv']}`) on {env['date']} at commit "
        f"`{env['git']}`, {env['seconds']:.0f} s.",
        f"- Interpreter: CPython {b['version']} ({build}).",
        f"- Machine: {m['cpu']}, {m['cores']} cores ({m['usable']} usable), Linux "
        f"{m['kernel']}; load average (1 min) before/after {load}; stolen by the "
        f"hypervisor: {env['steal'] * 100:.0f} % of the busy CPU time during the run.",
    ]


# ---------------------------------------------------------------------------
# docs/benchmarks.md


def write_section(path, begin, end, body):
    """Replaces what stands between the markers begin and end in the
    Markdown file at path with body, and nothing else; appends the markers
    (creating the file with a top heading) where they are missing."""
    doc = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            doc = f.read()
    if not doc:
        doc = "# Benchmarks\n"
    if begin not in doc or end not in doc:
        doc = doc.rstrip("\n") + f"\n\n{begin}\n{end}\n"
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{head}{begin}\n{body.rstrip()}\n{end}{tail}")
