from django.http import HttpRequest, HttpResponse
from django.urls import path


def app(request: HttpRequest) -> HttpResponse:
    return HttpResponse(b"app", content_type="text/plain")


urlpatterns = [path("app", app)]
