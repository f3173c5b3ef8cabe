"""The security boundary, in process: each rule of quorva.resolve a row."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

import quorva.resolve
from quorva.files import read_fd
from quorva.resolve import Refused, Resolver, listing_href, origin_form, redirect_path, shown


@pytest.fixture(params=["openat2", "walk"])
def lookup(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Every rule holds on both paths: the kernel's one-call lookup where it
    takes the path, and the walk alone (a kernel without openat2)."""
    if request.param == "walk":
        monkeypatch.setattr(quorva.resolve, "_open_beneath", None)
    elif quorva.resolve._open_beneath is None:
        pytest.skip("built without openat2")
    return str(request.param)


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    base = tmp_path_factory.mktemp("resolve")
    root = base / "site"
    private = base / "site-private"  # shares the root's name as a prefix
    for d in (root, private, root / "dir", root / "dir" / "sub", root / ".git"):
        d.mkdir()
    # Names that are not UTF-8 (Latin-1 "café"), as bytes on disk.
    latin = os.fsdecode(b"caf\xe9")
    (root / (latin + ".txt")).write_bytes(b"latin-1 name")
    (root / latin).mkdir()
    (root / latin / "in.txt").write_bytes(b"in a latin-1 folder")
    (root / ".well-known").mkdir()
    (root / ".well-known" / "security.txt").write_bytes(b"Contact: x")
    (root / ".well-known" / ".secret").write_bytes(b"x")
    (root / "dir" / ".well-known").mkdir()
    (root / "dir" / ".well-known" / "x").write_bytes(b"x")
    os.symlink(root / ".git" / "config", root / ".well-known" / "git-link")
    (root / "a.txt").write_bytes(b"a")
    (root / "%2e.txt").write_bytes(b"literal percent name")
    (root / "dir" / "b.txt").write_bytes(b"b")
    (root / "été.txt").write_bytes(b"accented")
    (root / ".env").write_bytes(b"SECRET=1")
    (root / ".git" / "config").write_bytes(b"x")
    (root / "locked.txt").write_bytes(b"x")
    os.chmod(root / "locked.txt", 0)
    (private / "key.txt").write_bytes(b"private")
    (private / "a.txt").write_bytes(b"private, with a name the root has too")
    (base / "outside.txt").write_bytes(b"outside")
    os.symlink(base / "outside.txt", root / "out-link")
    os.symlink(private, root / "prefix-link")
    os.symlink(root / "a.txt", root / "in-link")
    os.symlink(root / ".env", root / "hidden-link")
    os.symlink(root / "dir", root / "dir-link")
    os.mkfifo(root / "fifo")
    return root


def status(resolver: Resolver, raw: bytes) -> int:
    try:
        parts, _ = resolver.parts(raw)
        opened = resolver.open_parts(parts)
    except Refused as exc:
        return exc.status
    os.close(opened.fd)
    return 200


CASES = [
    # rule 2: one percent-decoding, and only of well-formed escapes
    (b"/a.txt", 200),
    (b"/%61.txt", 200),
    (b"/%2e.txt", 404),  # decoded once: ".txt", a dot-name
    (b"/%252e.txt", 200),  # decoded once: the file named "%2e.txt"
    (b"/a%2", 400),
    (b"/a%zz", 400),
    # rule 3: strict UTF-8, no control characters, no backslash, no "//"
    (b"/%C3%A9t%C3%A9.txt", 200),
    (b"/%C3%A9t%C3%A9", 404),
    (b"/%C0%AE%C0%AE/outside.txt", 400),  # overlong "."
    (b"/%ff", 400),
    (b"/a.txt%00", 400),
    (b"/a%0a.txt", 400),
    (b"/dir%5cb.txt", 400),
    (b"/..%5c..%5coutside.txt", 400),
    (b"//etc/passwd", 400),
    (b"/%2f%2fetc/passwd", 400),
    # ... but bytes that are not UTF-8 are the file system's, where they name
    # something; else they are refused as before
    (b"/caf%E9.txt", 200),
    (b"/caf%e9/in.txt", 200),
    (b"/caf%E9/", 200),
    (b"/caf%E8.txt", 400),
    (b"/caf%E9/%ff", 400),
    (b"/caf%E9%00.txt", 400),  # every other rule still holds
    (b"/caf%E9/..%2fcaf%E9.txt", 400),
    # rule 4: "." and empty segments dropped, ".." and drive letters refused
    (b"/./dir//b.txt", 200),
    (b"/dir/../a.txt", 400),
    (b"/%2e%2e/outside.txt", 400),
    (b"/C:/Windows", 400),
    (b"/c%3a/x", 400),
    # rule 5: dot-names are not found
    (b"/.env", 404),
    (b"/.git/config", 404),
    (b"/dir/.hidden", 404),
    # ... except a leading .well-known (RFC 8615), and only its own names
    (b"/.well-known/security.txt", 200),
    (b"/.well-known/", 200),
    (b"/%2ewell-known/security.txt", 200),
    (b"/.well-known/.secret", 404),
    (b"/.well-known/git-link", 404),  # leads into .git
    (b"/.WELL-KNOWN/security.txt", 404),
    (b"/.well-knownx/security.txt", 404),
    (b"/dir/.well-known/x", 404),
    # rule 6: the real path stays inside the root, in whole components
    (b"/out-link", 404),
    (b"/prefix-link/key.txt", 404),  # site-private shares the root's prefix
    (b"/prefix-link/a.txt", 404),  # not the root's a.txt either
    (b"/in-link", 200),
    (b"/hidden-link", 404),  # resolves to a dot-name
    (b"/dir-link/b.txt", 200),
    (b"/missing", 404),
    # rule 8: only regular files and directories are opened
    (b"/fifo", 404),
    (b"/locked.txt", 403),
    (b"/dir/", 200),
    (b"/", 200),
]


@pytest.mark.parametrize(("raw", "want"), CASES)
def test_rules(tree: Path, raw: bytes, want: int, lookup: str) -> None:
    resolver = Resolver(tree)
    try:
        assert status(resolver, raw) == want
    finally:
        resolver.close()


@pytest.mark.parametrize(("raw", "want"), [(b"/.env", 200), (b"/.git/config", 200)])
def test_hidden_serves_dot_names(tree: Path, raw: bytes, want: int, lookup: str) -> None:
    resolver = Resolver(tree, hidden=True)
    try:
        assert status(resolver, raw) == want
    finally:
        resolver.close()


def test_a_link_swapped_in_after_the_check_is_not_followed(
    tree: Path, tmp_path: Path, lookup: str
) -> None:
    # The real path is checked first; if a component becomes a link before
    # the walk down opens it, O_NOFOLLOW refuses it instead of following.
    # The kernel's lookup refuses the link itself and hands the path to the
    # walk, which then meets the same swap.
    root = tmp_path / "r"
    (root / "d").mkdir(parents=True)
    (root / "d" / "f").write_bytes(b"inside")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "f").write_bytes(b"outside")
    resolver = Resolver(root)
    try:
        real = os.path.realpath(root / "d" / "f")
        os.rename(root / "d", root / "d-old")
        os.symlink(tmp_path / "elsewhere", root / "d")
        orig = os.path.realpath
        try:
            os.path.realpath = lambda p, strict=False: real  # type: ignore[assignment]
            with pytest.raises(Refused) as exc:
                resolver.open(str(root / "d" / "f"))
        finally:
            os.path.realpath = orig
        assert exc.value.status == 404
    finally:
        resolver.close()


@pytest.mark.parametrize("follow", [False, True])
@pytest.mark.parametrize("name", [".env", ".git/config", "dir/.well-known/x"])
def test_open_refuses_dot_names_asked_for_directly(
    tree: Path, name: str, lookup: str, follow: bool
) -> None:
    # What open is handed is checked as what a request names is.
    resolver = Resolver(tree, follow_symlinks=follow)
    try:
        with pytest.raises(Refused) as exc:
            resolver.open(str(tree / name))
        assert exc.value.status == 404
    finally:
        resolver.close()


@pytest.fixture(scope="module")
def linked(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A root whose links lead out of it, as a Nix or Bazel tree's do, and
    into dot-named folders, as a pnpm node_modules' do."""
    base = tmp_path_factory.mktemp("linked")
    root, out = base / "site", base / "outside"
    for d in (root, out, out / "sub", out / ".git", base / ".cache", root / "node_modules"):
        d.mkdir()
    (root / "a.txt").write_bytes(b"a")
    (root / ".env").write_bytes(b"SECRET=1")
    (out / "file.txt").write_bytes(b"outside")
    (out / "sub" / "b.txt").write_bytes(b"b")
    (out / "index-less").mkdir()
    (out / ".git" / "config").write_bytes(b"x")
    (out / "locked.txt").write_bytes(b"x")
    os.chmod(out / "locked.txt", 0)
    os.mkfifo(out / "fifo")
    (base / ".cache" / "built.js").write_bytes(b"built")
    pkg = root / "node_modules" / ".pnpm" / "pkg@1.0.0"
    pkg.mkdir(parents=True)
    (pkg / "index.js").write_bytes(b"pkg")
    links: dict[str, str | Path] = {
        "out-link": out / "file.txt",
        "out-dir": out,
        "rel-out": "../outside/sub/b.txt",  # a relative target with ".." in it
        "chain-1": "chain-2",  # in the root, out of it, then to the file
        "chain-2": out / "chain-3",
        "dangling": out / "nothing",
        "loop-a": "loop-b",
        "loop-b": "loop-a",
        "fifo-link": out / "fifo",
        "dev-link": "/dev/null",
        "locked-link": out / "locked.txt",
        "env-link": ".env",  # a visible name for a dot-named file
        "cache-link": base / ".cache" / "built.js",  # a dot-named folder on the way
        ".dot-link": "a.txt",  # a dot-name of its own
        "node_modules/pkg": ".pnpm/pkg@1.0.0",
    }
    for name, target in links.items():
        os.symlink(target, root / name)
    os.symlink(out / "file.txt", out / "chain-3")
    return root


# (path, status by default, status with follow_symlinks)
LINK_CASES = [
    (b"/a.txt", 200, 200),  # no link at all: as ever
    (b"/out-link", 404, 200),
    (b"/out-dir/", 404, 200),
    (b"/out-dir/sub/b.txt", 404, 200),
    (b"/out-dir/index-less/", 404, 200),
    (b"/rel-out", 404, 200),
    (b"/chain-1", 404, 200),
    (b"/cache-link", 404, 200),  # the target's path is not held to rule 5
    (b"/node_modules/pkg/index.js", 404, 200),
    (b"/env-link", 404, 200),  # nor is its own name: the link's is
    (b"/dangling", 404, 404),
    (b"/loop-a", 404, 404),
    (b"/fifo-link", 404, 404),  # rule 8 holds for the target
    (b"/dev-link", 404, 404),
    (b"/locked-link", 404, 403),
    (b"/.dot-link", 404, 404),  # rule 5 holds for the names in the URL
    (b"/.env", 404, 404),
    (b"/out-dir/.git/config", 404, 404),
    (b"/node_modules/.pnpm/pkg@1.0.0/index.js", 404, 404),
    (b"/out-dir/../a.txt", 400, 400),  # rule 4: ".." is refused, never resolved
    (b"/out-dir/%2e%2e/file.txt", 400, 400),
    (b"/out-dir/sub/b.txt%00", 400, 400),
]


@pytest.mark.parametrize("follow", [False, True])
@pytest.mark.parametrize(("raw", "refused", "followed"), LINK_CASES)
def test_links_that_lead_out(
    linked: Path, raw: bytes, refused: int, followed: int, follow: bool, lookup: str
) -> None:
    resolver = Resolver(linked, follow_symlinks=follow)
    try:
        assert status(resolver, raw) == (followed if follow else refused)
    finally:
        resolver.close()


def test_a_followed_link_opens_its_target(linked: Path, lookup: str) -> None:
    resolver = Resolver(linked, follow_symlinks=True)
    try:
        for raw, data in ((b"/chain-1", b"outside"), (b"/cache-link", b"built")):
            opened = resolver.open_parts(resolver.parts(raw)[0])
            try:
                assert os.pread(opened.fd, 100, 0) == data
                assert opened.real == os.path.realpath(linked / raw.decode()[1:])
                assert not opened.real.startswith(str(linked) + os.sep)
            finally:
                os.close(opened.fd)
    finally:
        resolver.close()


@pytest.mark.parametrize(
    "asked", ["/etc/hostname", "{base}/outside/file.txt", "{root}/node_modules/../a.txt"]
)
def test_open_takes_only_paths_below_the_root_as_written(
    linked: Path, asked: str, lookup: str
) -> None:
    # Links are followed from names below the root, never from a path
    # handed over that lies elsewhere already.  (With `hidden`, so that
    # rule 5 does not refuse ".." first.)
    resolver = Resolver(linked, follow_symlinks=True, hidden=True)
    try:
        with pytest.raises(Refused) as exc:
            resolver.open(asked.format(base=linked.parent, root=linked))
        assert exc.value.status == 404
    finally:
        resolver.close()


def syscalls(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The lookups a resolver makes: each one-call open and each real path
    asked for (the walk's first step)."""
    seen: list[str] = []
    beneath, realpath = quorva.resolve._open_beneath, os.path.realpath
    assert beneath is not None

    def counted_beneath(dirfd: int, path: str, flags: int) -> int:
        seen.append("openat2 " + path)
        return beneath(dirfd, path, flags)

    def counted_realpath(path: str, strict: bool = False) -> str:
        seen.append("realpath")
        return realpath(path, strict=strict)

    monkeypatch.setattr(quorva.resolve, "_open_beneath", counted_beneath)
    monkeypatch.setattr(os.path, "realpath", counted_realpath)
    return seen


@pytest.mark.parametrize(
    ("raw", "want", "calls"),
    [
        (b"/a.txt", 200, []),  # in the root: no folder to open
        (b"/dir/sub/", 200, ["openat2 dir"]),
        (b"/caf%e9/in.txt", 200, ["openat2 caf\udce9"]),
        (b"/dir/missing/x", 404, ["openat2 dir/missing"]),  # no walk needed to know
        (b"/in-link", 200, ["realpath"]),  # a link: the walk decides
        (b"/dir-link/b.txt", 200, ["openat2 dir-link", "realpath"]),
        (b"/prefix-link/key.txt", 404, ["openat2 prefix-link", "realpath"]),
    ],
)
def test_the_kernel_takes_paths_without_links_in_one_call(
    tree: Path, monkeypatch: pytest.MonkeyPatch, raw: bytes, want: int, calls: list[str]
) -> None:
    if quorva.resolve._open_beneath is None:
        pytest.skip("built without openat2")
    seen = syscalls(monkeypatch)
    resolver = Resolver(tree)
    try:
        seen.clear()  # the root's own realpath
        assert status(resolver, raw) == want
        assert seen == calls
    finally:
        resolver.close()


@pytest.mark.parametrize(
    ("raw", "calls"),
    [
        (b"/a.txt", []),
        (b"/dir/sub/", ["openat2 dir"]),
        (b"/out-link", ["realpath"]),  # a link: the walk follows it
        (b"/prefix-link/key.txt", ["openat2 prefix-link", "realpath"]),
    ],
)
def test_following_links_leaves_paths_without_links_to_the_kernel(
    tree: Path, monkeypatch: pytest.MonkeyPatch, raw: bytes, calls: list[str]
) -> None:
    if quorva.resolve._open_beneath is None:
        pytest.skip("built without openat2")
    seen = syscalls(monkeypatch)
    resolver = Resolver(tree, follow_symlinks=True)
    try:
        seen.clear()
        assert status(resolver, raw) == 200
        assert seen == calls
    finally:
        resolver.close()


@pytest.mark.parametrize(
    ("target", "want"),
    [
        (b"http://example.com/a.txt?x", b"/a.txt?x"),
        (b"HTTPS://example.com", b"/"),
        (b"http://example.com//evil", b"//evil"),  # then refused by rule 3
        (b"ftp://example.com/a", None),
        (b"*", None),
        (b"a.txt", None),
    ],
)
def test_origin_form(target: bytes, want: bytes | None) -> None:
    assert origin_form(target) == want


@pytest.mark.parametrize(
    ("parts", "want"),
    [
        (["dir"], b"/dir/"),
        (["a b", "c"], b"/a%20b/c/"),
        (["\\evil"], b"/%5Cevil/"),
        (["été"], b"/%C3%A9t%C3%A9/"),
        (["?x#y"], b"/%3Fx%23y/"),
        ([os.fsdecode(b"caf\xe9")], b"/caf%E9/"),
    ],
)
def test_redirect_path_never_leaves_the_host(parts: list[str], want: bytes) -> None:
    loc = redirect_path(parts)
    assert loc == want
    assert not loc.startswith((b"//", b"/\\"))


@pytest.mark.parametrize(
    ("name", "href", "text"),
    [
        ("a.txt", "./a.txt", "a.txt"),
        ("sub/", "./sub/", "sub/"),
        ("javascript:alert(document.domain)", "./javascript%3Aalert%28document.domain%29", None),
        ('<b>&"x".txt', "./%3Cb%3E%26%22x%22.txt", None),
        ("été", "./%C3%A9t%C3%A9", "été"),
        (os.fsdecode(b"caf\xe9.txt"), "./caf%E9.txt", "caf\ufffd.txt"),
    ],
)
def test_listing_links_stay_in_the_folder(name: str, href: str, text: str | None) -> None:
    assert listing_href(name) == href
    if text is not None:
        assert shown(name) == text


# What a process that cannot override file permissions answers for files by
# their mode and owner, through both lookups.  The suite may run as root,
# which opens any file: the child then gives up the two capabilities that
# let it (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as a server run as its own
# user has neither, and "another user" is nobody.
_CHILD = """
import ctypes, json, os, sys
if os.getuid() == 0:
    class Head(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
    class Data(ctypes.Structure):
        _fields_ = [(f, ctypes.c_uint32) for f in ("effective", "permitted", "inheritable")]
    libc = ctypes.CDLL(None, use_errno=True)
    head, data = Head(0x20080522, 0), (Data * 2)()  # _LINUX_CAPABILITY_VERSION_3
    keep = ~((1 << 1) | (1 << 2)) & 0xFFFFFFFF
    if libc.capget(ctypes.byref(head), data) != 0:
        sys.exit(3)
    data[0].effective &= keep
    data[0].permitted &= keep
    if libc.capset(ctypes.byref(head), data) != 0:
        sys.exit(3)
import quorva.resolve
from quorva.app import App
if sys.argv[2] == "walk":
    quorva.resolve._open_beneath = None
app = App(sys.argv[1])
out = {}
for name in sys.argv[3:]:
    resp = app.respond(b"GET", b"/" + name.encode(), {})
    out[name] = resp.status
    resp.close()
print(json.dumps(out))
"""

# name -> (mode, owned by the server's user, status)
_MODES = {
    "own-0600.txt": (0o600, True, 200),  # read by its owner alone: still served
    "own-0640.txt": (0o640, True, 200),
    "own-0400.txt": (0o400, True, 200),
    "own-0200.txt": (0o200, True, 403),  # the server cannot open it: EACCES
    "other-0600.txt": (0o600, False, 403),  # another user's, for its owner alone
    "other-0644.txt": (0o644, False, 200),
}


@pytest.mark.parametrize("how", ["openat2", "walk"])
def test_served_by_what_the_server_may_open(tmp_path: Path, how: str) -> None:
    root_run = os.getuid() == 0
    names = []
    for name, (mode, own, _) in _MODES.items():
        if not own and not root_run:
            continue  # another user's file takes root to make
        path = tmp_path / name
        path.write_bytes(b"x")
        if not own:
            os.chown(path, 65534, 65534)  # nobody's
        path.chmod(mode)
        names.append(name)
    argv = [sys.executable, "-c", _CHILD, str(tmp_path), how, *names]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if done.returncode == 3:
        pytest.skip("root here cannot give up its capabilities (capset)")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {name: _MODES[name][2] for name in names}


# -- a file read again ---------------------------------------------------------


def _in_place(path: Path) -> None:
    st = path.stat()
    path.write_bytes(b"B" * st.st_size)  # the same size
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # and the same mtime


def _renamed_over(path: Path) -> None:
    other = path.with_name("new")
    other.write_bytes(path.read_bytes())  # the same bytes, another inode
    os.replace(other, path)


def _linked(path: Path) -> None:
    os.replace(path, path.with_name("moved"))
    os.symlink(path.with_name("moved"), path)


def _folder(path: Path) -> None:
    path.unlink()
    path.mkdir()


# What happens to the file after its version was taken, and whether it is
# still that version.
CHANGES = [
    ("unchanged", lambda p: None, True),
    ("appended to", lambda p: p.write_bytes(p.read_bytes() + b"more"), False),
    ("rewritten in place, size and mtime kept", _in_place, False),
    ("replaced by a rename", _renamed_over, False),
    ("removed", lambda p: p.unlink(), False),
    ("a link in its place", _linked, False),
    ("a folder in its place", _folder, False),
]


@pytest.mark.parametrize(
    ("change", "same"), [(f, s) for _, f, s in CHANGES], ids=[c[0] for c in CHANGES]
)
def test_a_file_is_read_again_only_as_the_version_described(
    tmp_path: Path, change: Callable[[Path], object], same: bool
) -> None:
    # The native read (open, fstat, pread, close in one call) against the
    # reference: reopen, then read_fd.
    path = tmp_path / "a.txt"
    data = b"A" * 5000
    path.write_bytes(data)
    st = path.stat()
    version = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    change(path)
    resolver = Resolver(tmp_path)
    try:
        fd = resolver.reopen(str(path), *version)
        want = None
        if fd >= 0:
            want = read_fd(fd, st.st_size)
            os.close(fd)
        assert want == (data if same else None)
        assert resolver.read_again(str(path), *version) == want
    finally:
        resolver.close()


def test_a_file_read_again_that_ends_before_its_size_is_not_it() -> None:
    # A sysfs attribute says 4096 bytes and has a few: what a file cut
    # between the look at its size and the read gives.  The reference reads
    # what there is; the native read must not hand back fewer bytes than
    # the size it was asked for, nor a body padded to it.
    path = "/sys/devices/system/cpu/online"
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            there = f.read()
    except OSError:
        pytest.skip("no sysfs")
    if len(there) >= st.st_size:
        pytest.skip("a sysfs that sizes its attributes")
    resolver = Resolver("/")
    try:
        version = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        assert resolver.read_again(path, *version) is None
    finally:
        resolver.close()


def test_a_file_read_again_out_of_descriptors_is_503(tmp_path: Path) -> None:
    # Not the file's fault: Refused(503), as reopen says it, not "another
    # version", which would send the path to be looked up anew and answered
    # 404 when that lookup fails too.
    path = tmp_path / "a.txt"
    path.write_bytes(b"a")
    st = path.stat()
    version = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    resolver = Resolver(tmp_path)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    lowest = os.dup(0)
    os.close(lowest)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, hard))  # no descriptor left
        try:
            with pytest.raises(Refused) as got:
                resolver.read_again(str(path), *version)
            with pytest.raises(Refused) as ref:
                resolver.reopen(str(path), *version)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert got.value.status == ref.value.status == 503
        assert resolver.read_again(str(path), *version) == b"a"  # descriptors again
    finally:
        resolver.close()
