# `make test-wheel`: the suite against the installed wheel rather than the
# editable build (scripts/test-wheel): the wheel's contents, a smoke test
# from outside the checkout, then every test in a fresh build/wheel-venv.
# Extra pytest arguments go in WHEEL_ARGS.

.PHONY: test-wheel

TEST_STEPS += test-wheel

test-wheel: build
	scripts/test-wheel $(WHEEL_ARGS)
