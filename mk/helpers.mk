# Opt-in tests too long for every run (a 4 GiB fast_gzip input); not part
# of `make test`.
.PHONY: test-slow

test-slow: build
	QUORVA_SLOW_TESTS=1 $(PY) -m pytest -q
