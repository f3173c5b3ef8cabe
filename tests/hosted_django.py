"""A one-file Django project for tests/test_hosted.py: its settings, and
(as ROOT_URLCONF) its one view at /app."""

from django.http import HttpRequest, HttpResponse
from django.urls import path

SECRET_KEY = "tests-only"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
ROOT_URLCONF = __name__
INSTALLED_APPS: list[str] = []
MIDDLEWARE: list[str] = []
DATABASES: dict[str, object] = {}
USE_TZ = True


def app(request: HttpRequest) -> HttpResponse:
    return HttpResponse(b"app", content_type="text/plain")


urlpatterns = [path("app", app)]
