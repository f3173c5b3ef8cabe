"""Settings of the test project, chosen by tests/test_django.py through
the environment: QUORVA_TEST_DEBUG, _STATIC_ROOT, _STATIC_URL, _STORAGE,
_SCRIPT_NAME, _DIRS (a folder with plain/ and vendor/ for
STATICFILES_DIRS), _MEDIA_ROOT and _SETTINGS (JSON of more settings)."""

import json
import os

_env = os.environ.get

SECRET_KEY = "tests-only"
DEBUG = _env("QUORVA_TEST_DEBUG") == "1"
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
ROOT_URLCONF = "django_site.urls"
INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.staticfiles",
    "django_site",
]
MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "quorva.django.StaticFilesMiddleware",
    "django.middleware.common.CommonMiddleware",
]
DATABASES: dict[str, object] = {}
USE_TZ = True
STATIC_URL = _env("QUORVA_TEST_STATIC_URL", "static/")
STATIC_ROOT = _env("QUORVA_TEST_STATIC_ROOT", "/nonexistent")
STORAGES = {
    "default": {"BACKEND": "django.core.files.storage.FileSystemStorage"},
    "staticfiles": {
        "BACKEND": _env(
            "QUORVA_TEST_STORAGE", "django.contrib.staticfiles.storage.StaticFilesStorage"
        )
    },
}
if _env("QUORVA_TEST_SCRIPT_NAME"):
    FORCE_SCRIPT_NAME = _env("QUORVA_TEST_SCRIPT_NAME")
_dirs = _env("QUORVA_TEST_DIRS")
STATICFILES_DIRS = (
    [os.path.join(_dirs, "plain"), ("vendor", os.path.join(_dirs, "vendor"))] if _dirs else []
)
MEDIA_URL = "media/"
MEDIA_ROOT = _env("QUORVA_TEST_MEDIA_ROOT", "/nonexistent-media")
globals().update(json.loads(_env("QUORVA_TEST_SETTINGS", "{}")))
