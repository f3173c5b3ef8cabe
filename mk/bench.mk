# Benchmarks against the peers a Python user would pick instead.  Never part
# of `make test`: benchmarks report, they do not pass or fail.
#   make bench           full run (about ten minutes here), rewrites the
#                        module section of docs/benchmarks.md and
#                        docs/cache-scaling.png
#   make bench QUICK=1   one short pass, well under a minute

.PHONY: bench bench-deps

# The peers come from the `bench` extra of pyproject.toml; they are
# installed straight into .venv so that the editable build is left alone.
$(VENV)/.bench-deps: pyproject.toml | $(VENV)/.built
	$(PY) bench/run.py --deps | xargs $(PIP) install
	@touch $@

bench-deps: $(VENV)/.bench-deps

bench: build bench-deps
	$(PY) bench/run.py $(if $(QUICK),--quick)
