"""A Django project for tests/test_django.py: settings from the
environment (QUORVA_TEST_*), one view at /app, and static files of its
own in static/ beside Django admin's."""
