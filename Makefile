# quorva: build, test and serve.  `make test` and `make serve` do all the
# set-up they need on a fresh machine.

VENV     := .venv
PY       := $(VENV)/bin/python
PIP      := $(PY) -m pip --disable-pip-version-check -q
SOURCES  := $(wildcard src/quorva/*.cpp src/quorva/*.h) CMakeLists.txt pyproject.toml

.PHONY: all build test test-unit clean system-deps

# Steps that `make test` runs, in order (types and style first: they fail
# fastest); the files in mk/ add their own.
.DEFAULT_GOAL := all
TEST_STEPS := lint test-unit
-include $(wildcard mk/*.mk)

all: build

# Headers that the build links against; installed only where missing.
system-deps:
	@scripts/system-deps

$(PY):
	@$(MAKE) --no-print-directory system-deps
	"$$(scripts/find-python)" -m venv $(VENV)
	$(PIP) install scikit-build-core

# An editable install: Python sources are used in place, the extension is
# rebuilt (incrementally, in build/) only when its sources change.  Our own
# builds treat compiler warnings as errors (QUORVA_WERROR in CMakeLists.txt).
$(VENV)/.built: $(SOURCES) | $(PY)
	$(PIP) install --no-build-isolation -C cmake.define.QUORVA_WERROR=ON -e '.[test]'
	@touch $@

build: $(VENV)/.built

test: $(TEST_STEPS)

test-unit: build
	$(PY) -m pytest -q

clean:
	rm -rf build dist $(VENV) .venv-bench
