# Reliability checks: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and coverage-guided fuzzing (docs/reliability.md).

.PHONY: test-sanitize fuzz fuzz-ci fuzz-deps

TEST_STEPS += test-sanitize fuzz-ci

# scripts/sanitize builds build/sanitize and runs pytest there; extra pytest
# arguments go in SANITIZE_ARGS.
test-sanitize: build
	scripts/sanitize python -m pytest -q -p no:cacheprovider $(SANITIZE_ARGS)

# Seconds per fuzz target.
FUZZ_SECONDS ?= 60

fuzz-deps: build
	@scripts/fuzz-deps >/dev/null

fuzz: fuzz-deps
	scripts/fuzz $(FUZZ_SECONDS)

# A short pass in CI keeps the targets working.
fuzz-ci: fuzz-deps
	scripts/fuzz 10
