# `make lint`: types (mypy --strict over src/ and tests/), ruff's checks and
# its formatting over the whole tree.  The tools come from the `lint` extra.

.PHONY: lint

$(VENV)/.lint-deps: pyproject.toml | $(VENV)/.built
	$(PIP) install ruff mypy
	@touch $@

lint: $(VENV)/.lint-deps
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/mypy
