# `make lint`: types (mypy --strict over src/ and tests/, once as 3.13 and
# once as 3.10, the oldest version supported, whose standard library lacks
# what later ones added), ruff's checks and
# its formatting over the whole tree, and the module's C++ against
# .clang-format.  The Python tools come from the `lint` extra, clang-format
# from Debian (installed where missing, as scripts/system-deps does).

.PHONY: lint lint-tools

CXX_SOURCES := $(wildcard src/quorva/*.cpp src/quorva/*.h)

lint-tools:
	@command -v clang-format >/dev/null 2>&1 || { \
	    if [ "$$(id -u)" != 0 ]; then \
	        echo "lint: please install clang-format" >&2; exit 1; \
	    fi; \
	    apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-format; \
	}

# mypy 2.5 finds new faults in code that 2.4 passes (Any through **kwargs,
# tuple unpacking); held below it until the code is brought up to it, so
# that a fresh machine's lint is the same as everyone's.
$(VENV)/.lint-deps: pyproject.toml mk/lint.mk | $(VENV)/.built
	$(PIP) install ruff 'mypy<2.5'
	@touch $@

lint: $(VENV)/.lint-deps lint-tools
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/mypy
	$(VENV)/bin/mypy --python-version 3.10
	clang-format --dry-run --Werror $(CXX_SOURCES)
