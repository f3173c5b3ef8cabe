# Reliability checks: the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and coverage-guided fuzzing (docs/reliability.md).

.PHONY: test-sanitize fuzz fuzz-ci fuzz-deps

TEST_STEPS += test-sanitize fuzz-ci

# scripts/sanitize builds build/sanitize and runs pytest there; extra pytest
# arguments go in SANITIZE_ARGS.  Left out: the tests of how quorva meets
# other programs (Django projects, the frameworks and their hosts, nginx in
# front, Chromium, the docs' examples, the sibling compressor's records,
# the tooling's configuration) and of what is Python alone around the
# server (the command line, the access log's formats, the supervisor of
# worker processes, listening sockets, the limits on slow and idle
# clients, TLS, which the standard library's ssl does).  They call the
# native modules only through the paths that the server's, the protocol's,
# the ready table's and the module's own tests drive harder, and they were
# more than half of the sanitized run's time (on two cores: 694 s with
# them, about 270 s without).
SANITIZE_SKIP := test_django test_hosted test_behind_nginx test_browser test_readme \
    test_docs test_compress test_tooling test_deploy test_cli test_accesslog test_workers \
    test_listen test_connection_hardening test_tls
test-sanitize: build
	scripts/sanitize python -m pytest -q -p no:cacheprovider \
	    $(foreach t,$(SANITIZE_SKIP),--ignore=tests/$(t).py) $(SANITIZE_ARGS)

# Seconds per fuzz target.
FUZZ_SECONDS ?= 60

fuzz-deps: build
	@scripts/fuzz-deps >/dev/null

fuzz: fuzz-deps
	scripts/fuzz $(FUZZ_SECONDS)

# A short pass in CI keeps the targets working.
fuzz-ci: fuzz-deps
	scripts/fuzz 10
