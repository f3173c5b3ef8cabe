"""Turns the static-file benchmark's results into its section of
docs/benchmarks.md: the run's facts and tables only; the method and the
reasons are written by hand in docs/benchmarks-notes.md."""

import common
from server_workload import ROWS

NA = {"na": "not run"}


def _rps(x):
    return f"{x:,.0f}"


def _errors(res):
    parts = [f"{n} {k}" for k, n in res["socket_errors"].items() if n]
    if res["non2xx3xx"]:
        parts.insert(0, f"{res['non2xx3xx']} non-2xx/3xx")
    return ", ".join(parts) if parts else "0"


def _ratio(q, p):
    if "na" in q or "na" in p:
        return "n/a"
    if not p["rps"]:
        return "n/a (no request finished)"
    return f"{q['rps'] / p['rps']:.2f}×"


def _cores(cpus):
    return ("core " if len(cpus) == 1 else "cores ") + ",".join(map(str, cpus))


def render(meta, results):
    """meta: what main() gathered about the run; results: {(server, row
    key): the row's figures over the rounds, or {"na": reason}}."""
    v = meta["versions"]
    groups = meta.get("groups", {})
    names = [n for n in meta["names"] if not groups.get(n)]
    peers = [n for n in names if n != "quorva"]
    out = [
        "## Static-file server",
        "",
        "How this is measured and why the figures are what they are: "
        "[notes](benchmarks-notes.md#static-file-server).",
        "",
        *_run_facts(meta),
        f"- Versions: aiohttp {v['aiohttp']}, uvicorn {v['uvicorn']} (uvloop {v['uvloop']}, "
        f"httptools {v['httptools']}), Starlette {v['starlette']}, nginx {v['nginx']}.",
    ]
    if meta["quick"]:
        out += ["", "**Quick run (`QUICK=1`): it shows that everything runs, not figures.**"]
    out += ["", "Servers, each single-process with one worker:", ""]
    out += [f"- **{name}**: {meta['servers'][name]}." for name in names]

    out += ["", "### Requests per second, and quorva's ratio to each peer", ""]
    out += _ratio_table(results, "quorva", peers)
    out += ["", "A ratio above 1: quorva answered more requests per second.", ""]
    out += ["### Every run", "", *_every_run(results, names, lambda name: "quorva")]
    out += ["", "### Standing", "", *standing(results, peers)]
    return "\n".join(out) + "\n"


def _run_facts(meta):
    settings, pin = meta["settings"], meta["pinning"]
    wrk_flags = (
        f"-t{settings['threads']} -c{settings['connections']} "
        f"-d{settings['duration']}s --timeout {settings['timeout']}s --latency"
    )
    return [
        *common.render_run(meta["env"]),
        f"- Load: wrk {meta['versions']['wrk']} `{wrk_flags}` for every server and row, after a "
        f"discarded {settings['warmup']} s warm-up; "
        + (
            f"{settings['rounds']} rounds, every figure the median over the rounds, "
            "the range over them in brackets."
            if settings["rounds"] > 1
            else "1 round."
        ),
        (
            f"- Pinned with taskset: the server on {_cores(pin['server'])}, "
            f"wrk on {_cores(pin['client'])}."
            if pin["server"]
            else f"- Not pinned: {pin['reason']}."
        ),
        f"- An asyncio thread-pool round trip takes {meta['executor_us']:.0f} µs here (median).",
    ]


def _ratio_table(results, ref, peers):
    out = ["| request | " + ref + " req/s | " + " | ".join(f"÷ {p}" for p in peers) + " |"]
    out.append("| --- | ---: |" + " ---: |" * len(peers))
    for row in ROWS:
        q = results.get((ref, row.key), NA)
        cells = [row.title, _rps(q["rps"]) if "na" not in q else "n/a"]
        cells += [_ratio(q, results.get((p, row.key), NA)) for p in peers]
        out.append("| " + " | ".join(cells) + " |")
    return out


def _every_run(results, names, ref_of):
    """Every server's figures per row; the last column is the ratio of
    ref_of(server), the quorva entry it is compared with, to it."""
    out = [
        "| request | server | req/s | p50 ms | p90 ms | p99 ms | errors | "
        "body bytes | quorva ÷ this |",
        "| --- | --- | ---: | ---: | ---: | ---: | --- | ---: | ---: |",
    ]
    for row in ROWS:
        for name in names:
            ref = ref_of(name)
            q = results.get((ref, row.key), NA)
            r = results.get((name, row.key), NA)
            if "na" in r:
                reason = r["na"].splitlines()[0]
                out.append(f"| {row.title} | {name} | n/a: {reason} | | | | | | |")
                continue
            # wrk leaves the percentiles at 0 when no request finished
            # within its timeout.
            pct = (
                "– | – | –"
                if not (r["p50"] or r["p99"])
                else f"{r['p50']:.2f} | {r['p90']:.2f} | {r['p99']:.2f}"
            )
            rps = _rps(r["rps"])
            if len(r["all_rps"]) > 1:
                rps += f" ({_rps(min(r['all_rps']))}–{_rps(max(r['all_rps']))})"
            out.append(
                f"| {row.title} | {name} | {rps} | {pct} | {_errors(r)} | "
                f"{r['body_bytes']:,} | {'' if name == ref else _ratio(q, r)} |"
            )
    return out


# The standalone table's entry that is also the uvicorn group's Starlette.
UVICORN_STARLETTE = "uvicorn+Starlette"


def render_embedded(meta, results):
    """The section on quorva's adapters: per host server, quorva's app
    against each peer app under that same host."""
    groups = meta.get("groups", {})
    hosts = []
    for name in meta["names"]:
        g = groups.get(name)
        if g and g not in hosts:
            hosts.append(g)
    v = meta["versions"]
    out = [
        "## Static files inside applications",
        "",
        "quorva's ASGI app and WSGI middleware against what users mount instead, "
        "each pair under the same host server, one process and one worker; "
        "the method is the static-file server's "
        "([notes](benchmarks-notes.md#static-files-inside-applications)).",
        "",
        *_run_facts(meta),
        "- Versions: "
        + ", ".join(
            f"{k} {v.get(k, '?')}"
            for k in (
                "uvicorn",
                "granian",
                "gunicorn",
                "starlette",
                "servestatic",
                "whitenoise",
                "uvloop",
            )
        )
        + ".",
    ]
    if meta["quick"]:
        out += ["", "**Quick run (`QUICK=1`): it shows that everything runs, not figures.**"]
    members = {}
    for host in hosts:
        members[host] = [n for n in meta["names"] if groups.get(n) == host]
        if host == "uvicorn" and UVICORN_STARLETTE in meta["names"]:
            members[host].append(UVICORN_STARLETTE)
    ref_of = {
        n: next(m for m in ms if m.startswith("quorva")) for ms in members.values() for n in ms
    }
    names = [n for ms in members.values() for n in ms]
    out += ["", "Apps and hosts:", ""]
    out += [f"- **{name}**: {meta['servers'][name]}." for name in names]
    for host, ms in members.items():
        ref = ref_of[ms[0]]
        out += ["", f"### Under {host}: {ref}'s ratio to each peer", ""]
        out += _ratio_table(results, ref, [n for n in ms if n != ref])
    out += ["", "A ratio above 1: quorva's app answered more requests per second.", ""]
    out += ["### Every run", "", *_every_run(results, names, ref_of.__getitem__)]
    return "\n".join(out) + "\n"


def standing(results, peers):
    """Where quorva stands in this run, as short facts."""
    python_peers = [p for p in peers if p != "nginx"]
    behind, vs_nginx = [], []
    for row in ROWS:
        q = results.get(("quorva", row.key), NA)
        if "na" in q:
            behind.append(f"{row.title} (quorva n/a: {q['na'].splitlines()[0]})")
            continue
        for p in python_peers:
            r = results.get((p, row.key), {"na": ""})
            if "na" not in r and r["rps"] > q["rps"]:
                behind.append(f"{row.title} behind {p} ({q['rps'] / r['rps']:.2f}×)")
        n = results.get(("nginx", row.key), {"na": ""})
        if "na" not in n:
            vs_nginx.append((q["rps"] / n["rps"], row.title))
    lines = []
    if behind:
        lines.append(
            "- Rows where quorva is not ahead of every Python peer: " + "; ".join(behind) + "."
        )
    else:
        lines.append("- quorva is ahead of every Python peer on every row.")
    if vs_nginx:
        lo, hi = min(vs_nginx), max(vs_nginx)
        lines.append(
            f"- Against nginx on one worker quorva reaches {lo[0]:.2f}× ({lo[1]}) to "
            f"{hi[0]:.2f}× ({hi[1]}) of its requests per second."
        )
    return lines
