# `make lint`: types (mypy --strict over src/ and tests/, once as 3.13 and
# once as 3.10, the oldest version supported, whose standard library lacks
# what later ones added), ruff's checks and
# its formatting over the whole tree, and the module's C++ against
# .clang-format.  `make fmt` rewrites what the formatters would change and
# applies ruff's safe fixes.  The Python tools are the `lint` extra's pinned
# versions (installed from pyproject.toml itself, so that the editable build
# is left alone), clang-format Debian's (installed where missing, as
# scripts/system-deps does).

.PHONY: lint lint-tools fmt

CXX_SOURCES := $(wildcard src/quorva/*.cpp src/quorva/*.h)

lint-tools:
	@command -v clang-format >/dev/null 2>&1 || { \
	    if [ "$$(id -u)" != 0 ]; then \
	        echo "lint: please install clang-format" >&2; exit 1; \
	    fi; \
	    apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-format; \
	}

$(VENV)/.lint-deps: pyproject.toml | $(VENV)/.built
	$(PIP) install $$($(PY) -c 'import tomllib; \
	    print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"]))')
	@touch $@

lint: $(VENV)/.lint-deps lint-tools
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/mypy
	$(VENV)/bin/mypy --python-version 3.10
	clang-format --dry-run --Werror $(CXX_SOURCES)

# Fixes first: a fix may leave lines that the formatter then settles.
fmt: $(VENV)/.lint-deps lint-tools
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	clang-format -i $(CXX_SOURCES)
