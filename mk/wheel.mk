# `make wheel`: the sdist and a manylinux wheel for every supported CPython
# found here, in dist/ (scripts/build-wheels).
# `make test-wheel`: those wheels tested as a user installs them
# (scripts/test-wheel): their contents, a smoke test from outside the
# checkout, every test against the 3.13 wheel in a fresh build/wheel-venv,
# the module's and the server's tests against each other version's, and the
# sdist built by pip.  Extra pytest arguments (for the 3.13 run) go in
# WHEEL_ARGS; PYTHONS="3.12 3.13" narrows the versions built.

.PHONY: wheel test-wheel

TEST_STEPS += test-wheel

wheel: build
	scripts/build-wheels

test-wheel: build
	scripts/test-wheel $(WHEEL_ARGS)
