"""quorva.django in a real Django project (tests/django_site): collectstatic
with each storage, and the middleware under uvicorn (ASGI) and gunicorn
(WSGI), with DEBUG off (files from STATIC_ROOT, caching by the manifest)
and on (files found by the finders, no collectstatic).

Every Django process is a subprocess: `manage.py`-style commands through
``python -m django``, and the servers on ephemeral ports of 127.0.0.1,
always stopped.  QUORVA_TEST_DJANGO_PATH, where set, is put first on their
path: the suite then runs against the Django installed there (the oldest
supported, `make test-django-oldest`).
"""

from __future__ import annotations

import contextlib
import gzip
import importlib.util
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO

import pytest
from server_util import REPO, Reply, appending, free_port, get, wait_until

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("django") is None, reason="Django is not installed"
)

MTIME = 1_700_000_000
DIGITS_HASH = "607457096867"  # md5 of tests/django_site/static/digits.css: all digits
YEAR = "max-age=31536000, immutable"
BIG = b"".join(b"line %06d of a large text file\n" % i for i in range(10_000))  # 300 KiB
TESTS = os.path.join(REPO, "tests")

QUORVA = "quorva.django."
STORAGES = {
    "compressed": QUORVA + "CompressedStaticFilesStorage",
    "compressed-manifest": QUORVA + "CompressedManifestStaticFilesStorage",
    "manifest": "django.contrib.staticfiles.storage.ManifestStaticFilesStorage",
}


def _env(**values: str) -> dict[str, str]:
    path = [TESTS]
    if os.environ.get("QUORVA_TEST_DJANGO_PATH"):
        path.insert(0, os.environ["QUORVA_TEST_DJANGO_PATH"])
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVA_TEST_")}
    env.update(PYTHONPATH=os.pathsep.join(path), DJANGO_SETTINGS_MODULE="django_site.settings")
    env.update({"QUORVA_TEST_" + k.upper(): v for k, v in values.items()})
    return env


@pytest.fixture(scope="module")
def dirs() -> Iterator[pathlib.Path]:
    """STATICFILES_DIRS: plain/ and vendor/ (mounted at vendor/)."""
    with tempfile.TemporaryDirectory() as tmp:
        top = pathlib.Path(tmp)
        rng = random.Random(7)
        files = {
            "plain/big.txt": BIG,
            "plain/noise.txt": rng.randbytes(4000),  # does not shrink: no siblings
            "plain/docs/index.html": b"<!doctype html><title>docs</title>\n",
            "vendor/lib.js": b"export const lib = 1;\n" * 100,
            # An original whose name looks hashed: the manifest says it is not.
            "plain/chunk.3f9a1c2b.css": b"b { color: red }\n",
        }
        for name, data in files.items():
            (top / name).parent.mkdir(parents=True, exist_ok=True)
            (top / name).write_bytes(data)
            os.utime(top / name, (MTIME, MTIME))
        yield top


def collectstatic(root: pathlib.Path, dirs: pathlib.Path, storage: str, *more: str) -> str:
    out = subprocess.run(
        [sys.executable, "-m", "django", "collectstatic", "--noinput", *more],
        env=_env(static_root=str(root), storage=storage, dirs=str(dirs)),
        capture_output=True,
        text=True,
        cwd=REPO,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("storage", list(STORAGES))
def test_collectstatic(tmp_path: pathlib.Path, dirs: pathlib.Path, storage: str) -> None:
    root = tmp_path / "staticfiles"
    stdout = collectstatic(root, dirs, STORAGES[storage])
    compressed = storage.startswith("compressed")
    hashed = storage.endswith("manifest")
    names = ["site/site.css", "big.txt", "admin/css/base.css", "vendor/lib.js"]
    if hashed:
        manifest = json.loads((root / "staticfiles.json").read_text())["paths"]
        assert manifest["digits.css"] == f"digits.{DIGITS_HASH}.css"
        names += [manifest[n] for n in names]
    for name in names:
        for suffix in (".gz", ".br", ".zst"):
            assert (root / (name + suffix)).is_file() is compressed, name + suffix
    if compressed:
        assert gzip.decompress((root / "big.txt.gz").read_bytes()) == BIG
        # Siblings keep their file's mtime, so the server takes them.
        assert (root / "big.txt.br").stat().st_mtime_ns == (root / "big.txt").stat().st_mtime_ns
        # Not worth it: too small, or no smaller.
        assert not list(root.glob("digits*.gz"))
        assert not list(root.glob("noise*.txt.*"))
        assert "quorva: " in stdout and "siblings written (gz, br, zst;" in stdout
    else:
        assert "quorva" not in stdout
    # collectstatic's own line counts the siblings as post-processed.
    assert "post-processed" in stdout or not (compressed or hashed)


# -- the servers -----------------------------------------------------------------


@dataclass(frozen=True)
class Config:
    name: str
    wsgi: bool
    debug: bool
    settings: dict[str, object]
    script_name: str = ""


CONFIGS = [
    Config("asgi-uvicorn", wsgi=False, debug=False, settings={}),
    # Under gunicorn: a script prefix, index files and MEDIA_ROOT too.
    Config(
        "wsgi-gunicorn",
        wsgi=True,
        debug=False,
        settings={"QUORVA_INDEX": True, "QUORVA_SERVE_MEDIA": True},
        script_name="/sub",
    ),
    Config("asgi-uvicorn-debug", wsgi=False, debug=True, settings={}),
    Config("wsgi-gunicorn-debug", wsgi=True, debug=True, settings={"QUORVA_CORS": None}),
]


@dataclass
class Running:
    config: Config
    port: int
    proc: subprocess.Popen[bytes]
    log: IO[bytes]
    root: pathlib.Path
    dirs: pathlib.Path

    def get(self, path: str, headers: dict[str, str] | None = None, method: str = "GET") -> Reply:
        return get(self.port, path, headers, method, timeout=10)

    def output(self) -> str:
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


@contextlib.contextmanager
def serving(config: Config, root: pathlib.Path, dirs: pathlib.Path, media: pathlib.Path,
            **more: object) -> Iterator[Running]:  # fmt: skip
    """The test project under the config's server; always stopped."""
    port = free_port()
    if config.wsgi:
        argv = [
            sys.executable,
            "-m",
            "gunicorn",
            "django_site.wsgi:application",
            "--bind",
            f"127.0.0.1:{port}",
            "--workers",
            "1",
            "--log-level",
            "warning",
        ]
    else:
        argv = [sys.executable, "-m", "uvicorn", "django_site.asgi:application",
                "--host", "127.0.0.1", "--port", str(port), "--lifespan", "off",
                "--no-access-log", "--log-level", "warning"]  # fmt: skip
    env = _env(
        debug="1" if config.debug else "0",
        static_root=str(root),
        dirs=str(dirs),
        media_root=str(media),
        script_name=config.script_name,
        settings=json.dumps({**config.settings, **more}),
    )
    with appending(tempfile.TemporaryFile()) as log:
        proc = subprocess.Popen(argv, stdout=log, stderr=log, env=env, cwd=REPO)
        running = Running(config, port, proc, log, root, dirs)
        try:

            def up() -> bool:
                try:
                    return running.get("/app").status == 200
                except OSError:
                    return False

            if not wait_until(lambda: up() or proc.poll() is not None, 30, 0.1) or not up():
                pytest.fail(f"{config.name} did not start: {running.output()}")
            yield running
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def collected(dirs: pathlib.Path) -> Iterator[pathlib.Path]:
    """STATIC_ROOT after collectstatic with the compressing manifest storage."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "staticfiles"
        collectstatic(root, dirs, STORAGES["compressed-manifest"])
        media = pathlib.Path(tmp) / "media"
        media.mkdir()
        (media / "upload.3f9a1c2b.txt").write_bytes(b"an upload\n")
        yield root


@pytest.fixture(scope="module", params=CONFIGS, ids=[c.name for c in CONFIGS])
def server(
    request: pytest.FixtureRequest, collected: pathlib.Path, dirs: pathlib.Path
) -> Iterator[Running]:
    config: Config = request.param
    needs = "gunicorn" if config.wsgi else "uvicorn"
    if importlib.util.find_spec(needs) is None:
        pytest.skip(f"not installed: {needs}")
    # With DEBUG nothing is collected: the finders find every file.
    root = collected if not config.debug else collected.parent / "never-collected"
    with serving(config, root, dirs, collected.parent / "media") as running:
        yield running


def hashed(running: Running, name: str) -> str:
    with open(running.root / "staticfiles.json") as f:
        found: str = json.load(f)["paths"][name]
    return found


def test_the_django_under_test() -> None:
    # The servers' Django is the one asked for (the oldest, by its path).
    out = subprocess.run(
        [sys.executable, "-c", "import django; print(django.__file__)"],
        env=_env(), capture_output=True, text=True, check=True, timeout=60,
    )  # fmt: skip
    where = os.environ.get("QUORVA_TEST_DJANGO_PATH")
    if where:
        assert out.stdout.startswith(where), out.stdout
    else:
        found = importlib.util.find_spec("django")
        assert found is not None and out.stdout.strip() == found.origin


def test_the_apps_own_paths_are_djangos(server: Running) -> None:
    reply = server.get("/app")
    assert reply.status == 200 and reply.body == b"app"
    missing = server.get("/static/missing.css")
    assert missing.status == 404 and missing.headers.get("ETag") is None  # Django's own 404


@pytest.mark.parametrize("name", ["site/site.css", "admin/css/base.css", "vendor/lib.js",
                                  "big.txt", "digits.css"])  # fmt: skip
def test_files_are_served(server: Running, name: str) -> None:
    reply = server.get("/static/" + name)
    assert reply.status == 200, reply
    source = _source(server, name)
    assert reply.body == source.read_bytes()
    assert reply.headers["Content-Length"] == str(len(reply.body))
    assert reply.headers["ETag"] and reply.headers["Last-Modified"]
    # SecurityMiddleware, before this one, still adds its fields.
    assert reply.headers["X-Content-Type-Options"] == "nosniff"
    want = "max-age=0" if server.config.debug else "max-age=60"  # originals: short
    assert reply.headers["Cache-Control"] == want
    cors = None if "QUORVA_CORS" in server.config.settings else "*"
    assert reply.headers.get("Access-Control-Allow-Origin") == cors
    again = server.get("/static/" + name, {"If-None-Match": reply.headers["ETag"]})
    assert again.status == 304 and again.body == b""


def _source(server: Running, name: str) -> pathlib.Path:
    if not server.config.debug:
        return server.root / name
    if name.startswith("admin/"):
        import django  # the installed one: the servers' own, unless its path is given

        base = os.environ.get("QUORVA_TEST_DJANGO_PATH") or os.path.dirname(
            os.path.dirname(django.__file__)
        )
        return pathlib.Path(base) / "django/contrib/admin/static" / name
    if name.startswith("vendor/"):
        return server.dirs / name
    mine = pathlib.Path(TESTS) / "django_site/static" / name
    return mine if mine.exists() else server.dirs / "plain" / name


@pytest.mark.parametrize(
    "name", ["digits.css", "admin/css/base.css", "site/site.css", "chunk.3f9a1c2b.css"]
)
def test_hashed_names_get_the_year_by_the_manifest(server: Running, name: str) -> None:
    if server.config.debug:
        pytest.skip("DEBUG: no manifest, nothing cached for long")
    hashed_name = hashed(server, name)
    reply = server.get("/static/" + hashed_name)
    assert reply.status == 200
    assert reply.headers["Cache-Control"] == YEAR
    # The original, whatever its name looks like, gets the short max-age.
    assert server.get("/static/" + name).headers["Cache-Control"] == "max-age=60"


def test_all_digit_hashes_count(server: Running) -> None:
    # ManifestStaticFilesStorage's hash of digits.css is all digits, which
    # the fingerprint pattern (for projects without a manifest) does not take.
    if server.config.debug:
        pytest.skip("DEBUG: no manifest")
    assert hashed(server, "digits.css") == f"digits.{DIGITS_HASH}.css"
    reply = server.get(f"/static/digits.{DIGITS_HASH}.css")
    assert reply.headers["Cache-Control"] == YEAR


@pytest.mark.parametrize(("coding", "decode"), [("gzip", gzip.decompress), ("br", None)])
def test_precompressed_siblings(server: Running, coding: str, decode: object) -> None:
    name = "site/site.css"
    reply = server.get("/static/" + name, {"Accept-Encoding": coding})
    assert reply.status == 200
    if server.config.debug and coding != "gzip":
        # Sources have no siblings; only gzip is made on the fly.
        assert reply.headers["Content-Encoding"] is None
        return
    assert reply.headers["Content-Encoding"] == coding
    if decode is None:
        brotli = pytest.importorskip("brotli")
        body = brotli.decompress(reply.body)
    else:
        body = gzip.decompress(reply.body)
    assert body == _source(server, name).read_bytes()
    assert "Accept-Encoding" in reply.headers["Vary"]


def test_large_files_and_ranges(server: Running) -> None:
    # 300 KiB: sent from the file (gunicorn's file wrapper, or pieces under ASGI).
    reply = server.get("/static/big.txt")
    assert reply.status == 200 and reply.body == BIG
    part = server.get("/static/big.txt", {"Range": "bytes=1000-1999"})
    assert part.status == 206 and part.body == BIG[1000:2000]
    assert part.headers["Content-Range"] == f"bytes 1000-1999/{len(BIG)}"
    head = server.get("/static/big.txt", method="HEAD")
    assert head.status == 200 and head.body == b""
    assert head.headers["Content-Length"] == str(len(BIG))
    # Under ASGI the file goes in pieces read as they go, never as a list
    # Django would have to gather first (it warns when it must).
    assert "synchronous iterators" not in server.output()


def test_folders_and_their_index(server: Running) -> None:
    if server.config.settings.get("QUORVA_INDEX"):
        moved = server.get("/static/docs")
        assert moved.status == 301
        assert moved.headers["Location"] == server.config.script_name + "/static/docs/"
        index = server.get("/static/docs/")
        assert index.status == 200 and b"<title>docs</title>" in index.body
    else:
        # Off by default: Django answers folders.
        assert server.get("/static/docs/").status == 404
        assert server.get("/static/docs").status == 404


def test_media_by_a_setting(server: Running) -> None:
    reply = server.get("/media/upload.3f9a1c2b.txt")
    if not server.config.settings.get("QUORVA_SERVE_MEDIA"):
        assert reply.status == 404
        return
    assert reply.status == 200 and reply.body == b"an upload\n"
    # Uploads keep their names whatever they hold: never the year.
    assert reply.headers["Cache-Control"] == "max-age=60"


def test_debug_shows_edits_at_once(server: Running) -> None:
    if not server.config.debug:
        pytest.skip("without DEBUG, files come from STATIC_ROOT")
    live = server.dirs / "plain" / f"live-{server.config.name}.css"
    try:
        for i, text in enumerate((b"a { color: red }", b"a { color: blue }", b"a{}")):
            live.write_bytes(text)
            os.utime(live, (MTIME + i, MTIME + i))
            reply = server.get("/static/" + live.name)
            assert reply.status == 200 and reply.body == text
            assert reply.headers["Cache-Control"] == "max-age=0"
        live.unlink()
        assert server.get("/static/" + live.name).status == 404
    finally:
        live.unlink(missing_ok=True)


def test_a_cdn_static_url_steps_aside_with_one_warning(
    collected: pathlib.Path, dirs: pathlib.Path
) -> None:
    config = Config("asgi-uvicorn-cdn", wsgi=False, debug=False, settings={})
    cdn = "https://cdn.example.com/static/"
    with serving(config, collected, dirs, collected.parent / "media", STATIC_URL=cdn) as srv:
        for _ in range(3):
            assert srv.get("/app").body == b"app"
            assert srv.get("/static/site/site.css").status == 404  # not ours: Django's
        log = srv.output()
    assert log.count("STATIC_URL is a full URL (https://cdn.example.com/static/)") == 1, log


@pytest.mark.parametrize("follow", [False, True])
def test_a_linked_static_root_by_a_setting(
    tmp_path: pathlib.Path, dirs: pathlib.Path, follow: bool
) -> None:
    # collectstatic --link fills STATIC_ROOT with links to the apps' own
    # folders, every one of them out of STATIC_ROOT.
    root = tmp_path / "staticfiles"
    collectstatic(root, dirs, "django.contrib.staticfiles.storage.StaticFilesStorage", "--link")
    assert (root / "big.txt").is_symlink()
    config = Config("asgi-uvicorn", wsgi=False, debug=False, settings={})
    if importlib.util.find_spec("uvicorn") is None:
        pytest.skip("not installed: uvicorn")
    with serving(config, root, dirs, tmp_path, QUORVA_FOLLOW_SYMLINKS=follow) as running:
        reply = running.get("/static/big.txt")
        if follow:
            assert reply.status == 200 and reply.body == BIG
            assert reply.headers["ETag"]
        else:
            assert reply.status == 404 and reply.headers.get("ETag") is None  # Django's


def test_unknown_settings_are_refused(collected: pathlib.Path, dirs: pathlib.Path) -> None:
    out = subprocess.run(
        [sys.executable, "-c", "import django_site.wsgi"],
        env=_env(static_root=str(collected), settings=json.dumps({"QUORVA_MAXAGE": 5})),
        capture_output=True,
        text=True,
        cwd=REPO,
        timeout=60,
    )
    assert out.returncode != 0
    assert "unknown settings QUORVA_MAXAGE" in out.stderr


@pytest.mark.parametrize(
    ("manifest", "data"),
    [
        ("staticfiles.json", {"paths": {"a.css": "a.1234567890ab.css"}, "version": "1.1"}),
        ("manifest.json", {"a.css": "a.1234567890ab.css"}),
        ("manifest.json", {"src/a.css": {"file": "a.1234567890ab.css", "src": "src/a.css"}}),
    ],
)
def test_any_storages_manifest(tmp_path: pathlib.Path, manifest: str, data: object) -> None:
    (tmp_path / manifest).write_text(json.dumps(data))
    code = f"""
import django, json
django.setup()
from quorva.django import manifest_paths
print(json.dumps(manifest_paths({str(tmp_path)!r}, 60)))
"""
    out = subprocess.run(
        [sys.executable, "-c", code], env=_env(static_root=str(tmp_path)),
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert out.returncode == 0, out.stderr
    paths = json.loads(out.stdout)
    assert paths["/a.1234567890ab.css"] == YEAR
    assert set(paths.values()) == {YEAR, "max-age=60"}
