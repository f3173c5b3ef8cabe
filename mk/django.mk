# `make test-django-oldest`: tests/test_django.py against the oldest Django
# that runs on CPython 3.13 and has STORAGES (4.2, the LTS line), where the
# suite itself runs against the newest (the `test` extra).  That Django is
# installed once into build/django-oldest, a folder put first on the path
# of the test project's processes only (QUORVA_TEST_DJANGO_PATH); about 20 s.

.PHONY: test-django-oldest

DJANGO_OLDEST := django==4.2.*
DJANGO_OLDEST_DIR := build/django-oldest

TEST_STEPS += test-django-oldest

$(DJANGO_OLDEST_DIR)/.installed: mk/django.mk | $(VENV)/.built
	rm -rf $(DJANGO_OLDEST_DIR)
	$(PIP) install --target $(DJANGO_OLDEST_DIR) '$(DJANGO_OLDEST)'
	@touch $@

test-django-oldest: build $(DJANGO_OLDEST_DIR)/.installed
	QUORVA_TEST_DJANGO_PATH=$(CURDIR)/$(DJANGO_OLDEST_DIR) $(PY) -m pytest -q -p no:cacheprovider tests/test_django.py
