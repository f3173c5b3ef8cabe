# `make bench-server`: quorva's static-file server against its peers
# (http.server, aiohttp, uvicorn with Starlette, nginx), driven by wrk; the
# table goes into docs/benchmarks.md.  QUICK=1 runs 3 s per row instead of
# 10 s, in one round instead of three.  BENCH_SERVER_ARGS passes more
# options (e.g. `--profile 1k 304`, or `--server-cores 2 --client-cores 3-4` to
# choose the cores that the servers and wrk are pinned to; see
# `bench/server_bench.py --help`).
# Then bench/server_scaling.py: quorva with 1, 2, 4 and auto workers (asyncio
# and uvloop) against nginx with as many worker processes and servestatic
# under granian, on the same cores; BENCH_SCALING_ARGS passes its options
# (e.g. `--server-cores 7-14 --client-cores 3-6`).
# Then bench/site_bench.py: a real site's traffic (10,000 files, a random
# Cookie and User-Agent on every request) against nginx and servestatic
# under granian, one worker and four, with RSS, system calls per request
# and the wait of new connections under load; BENCH_SITE_ARGS passes its
# options (`bench/site_bench.py --help`).
# Never part of `make test`.
#
# The Python peers live in their own environment so that .venv holds only
# what quorva needs; both come from the same CPython 3.13.

BENCH_VENV := .venv-bench
BENCH_PY   := $(BENCH_VENV)/bin/python
BENCH_PEERS := aiohttp 'uvicorn[standard]' starlette py-spy granian gunicorn servestatic whitenoise

.PHONY: bench-server bench-server-tools

bench-server-tools:
	@if ! command -v wrk >/dev/null || ! command -v strace >/dev/null || \
	    ! { command -v nginx || test -x /usr/sbin/nginx; } >/dev/null; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y wrk nginx strace; \
	fi

$(BENCH_VENV)/.installed: mk/bench-server.mk
	test -x $(BENCH_PY) || "$$(scripts/find-python)" -m venv $(BENCH_VENV)
	$(BENCH_PY) -m pip --disable-pip-version-check -q install $(BENCH_PEERS)
	@touch $@

bench-server: build bench-server-tools $(BENCH_VENV)/.installed
	@mkdir -p build
	PATH="$$PATH:/usr/sbin" $(BENCH_PY) bench/server_bench.py \
	    $(if $(QUICK),--quick --command 'make bench-server QUICK=1') \
	    --quorva-python $(PY) --docs docs/benchmarks.md \
	    --json build/bench-server.json $(BENCH_SERVER_ARGS)
	PATH="$$PATH:/usr/sbin" $(BENCH_PY) bench/server_scaling.py \
	    $(if $(QUICK),--quick --command 'make bench-server QUICK=1') \
	    --quorva-python $(PY) --docs docs/benchmarks.md \
	    --json build/bench-scaling.json $(BENCH_SCALING_ARGS)
	PATH="$$PATH:/usr/sbin" $(BENCH_PY) bench/site_bench.py \
	    $(if $(QUICK),--quick) --strace \
	    --quorva-python $(PY) --docs docs/benchmarks.md \
	    --json build/bench-site.json $(BENCH_SITE_ARGS)
