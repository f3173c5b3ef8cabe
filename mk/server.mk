# The static-file server: `make serve` builds what is needed and serves the
# demo site (or SERVE_DIR) on http://127.0.0.1:8000/ until Ctrl-C.

SERVE_DIR  ?= examples/site
SERVE_PORT ?= 8000

.PHONY: serve

serve: build
	$(PY) -m quorva $(SERVE_DIR) --bind 127.0.0.1 --port $(SERVE_PORT)
