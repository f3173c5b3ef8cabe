"""Several worker processes on one port, and the supervisor that keeps them.

The parent binds one listening socket per worker slot, all on the same
port with SO_REUSEPORT, so that the kernel spreads new connections over the
slots; where the system refuses SO_REUSEPORT, the slots share one socket.
The parent only holds the sockets (it never accepts) and forks a worker per
slot, which serves its slot's socket on an event loop of its own and shares
nothing else: every worker has its own caches.

Because the parent holds every socket, a socket outlives the workers that
serve it: a connection that arrives while its slot's worker is restarting
waits in the socket's queue for the next one and is never refused.  That is
what makes the restarts safe:

- a worker that dies is replaced, at once the first time and after a
  back-off of 0.1 s doubling up to 5 s while its slot's workers keep dying
  young (a crash at start-up must not spin), and each death is logged;
- SIGHUP replaces the workers one slot at a time: the new worker starts on
  the slot's socket, says it is ready, and only then is the old one
  retired, after which the next slot follows.  A retiring worker stops
  accepting at once and finishes the answers it has begun, a long download
  included, for up to the reload timeout (minutes, where a stop's grace is
  seconds); the parent kills one still there a margin after that;
- SIGTERM and SIGINT go on to every worker; the parent waits for them (the
  grace period, and a margin), kills what is left, and returns 0.

Each worker watches its end of a socket pair with the parent: it writes a
byte there once it accepts connections, it retires when the parent writes
"q" there, and it stops gently when the parent's end closes (the parent is
gone).  A SIGTERM that reaches a retiring worker (the parent's stop) cuts
its long bound to the grace period.
"""

from __future__ import annotations

import os
import selectors
import signal
import socket
import sys
import time
import traceback
from collections.abc import Callable
from typing import Final, TextIO

from quorva.server import tcp_socket

__all__ = ["Supervisor", "count_workers", "listening_sockets"]

# A worker that lived this long died of something other than its start: it
# is replaced at once and its slot's back-off starts over.
_HEALTHY: Final = 10.0
_BACKOFF_FIRST: Final = 0.1
_BACKOFF_MAX: Final = 5.0
# What the parent allows beyond the grace period for the workers' own
# closing (their final cut, the log's last write) before it kills them.
_KILL_MARGIN: Final = 5.0
_SIGNALS: Final = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGCHLD)

Work = Callable[[socket.socket, socket.socket], None]


def count_workers(value: int | str) -> int:
    """A worker count: a positive number, or "auto" for the CPUs this
    process may run on."""
    if value == "auto":
        return len(os.sched_getaffinity(0))
    n = int(value)
    if n < 1:
        raise ValueError(f"workers must be at least 1 or 'auto', not {value!r}")
    return n


def listening_sockets(host: str, port: int, count: int) -> list[socket.socket]:
    """`count` listening sockets on one port (the first one's, for port 0);
    the same socket `count` times where SO_REUSEPORT is refused."""
    socks: list[socket.socket] = []
    addr: tuple[object, ...] | None = None
    try:
        for _ in range(count):
            sock, first = tcp_socket(host, port)
            socks.append(sock)
            addr = addr or first
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            except (AttributeError, OSError):
                if len(socks) > 1:
                    raise
                sock.bind(addr)
                sock.listen(1024)
                return [sock] * count
            sock.bind(addr)
            sock.listen(1024)
            addr = sock.getsockname()  # the port the first one was given
    except BaseException:
        for sock in socks:
            sock.close()
        raise
    return socks


class _Worker:
    __slots__ = ("chan", "kill_at", "pid", "ready", "replaces", "retiring", "slot", "started")

    def __init__(self, pid: int, slot: int, chan: socket.socket, replaces: _Worker | None) -> None:
        self.pid = pid
        self.slot = slot
        self.chan = chan
        self.started = time.monotonic()
        self.ready = False
        self.retiring = False  # asked to stop; its death is expected
        self.kill_at: float | None = None  # retiring: when it is killed if still there
        self.replaces = replaces  # the worker it takes over from, once ready


class _Slot:
    __slots__ = ("current", "failures", "replaces", "restart_at", "sock")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.current: _Worker | None = None
        self.failures = 0
        self.restart_at: float | None = None
        self.replaces: _Worker | None = None  # carried to the restarted worker


class Supervisor:
    """Runs `work(sock, chan)` in one forked process per socket, and keeps
    them running until SIGTERM or SIGINT (see the module's docstring)."""

    def __init__(
        self,
        sockets: list[socket.socket],
        work: Work,
        grace: float,
        log: TextIO | None,
        reload_grace: float = 300.0,
    ) -> None:
        self.slots = [_Slot(sock) for sock in sockets]
        self.work = work
        self.grace = grace
        self.reload_grace = reload_grace
        self.log = log
        self.workers: dict[int, _Worker] = {}
        self.stopping = False
        self.interrupted = False  # stopped by SIGINT (Ctrl-C)
        self.kill_at = 0.0
        self.reloads: list[int] = []  # slots waiting to be replaced
        self.reloading: int | None = None
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = os.pipe()

    # -- the parent's loop -------------------------------------------------

    def run(self, on_ready: Callable[[], None] = lambda: None) -> int:
        """Serves until stopped; calls `on_ready` once every slot has a
        worker accepting connections."""
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._sel.register(self._wake_r, selectors.EVENT_READ)
        old_wake = signal.set_wakeup_fd(self._wake_w, warn_on_full_buffer=False)
        old = {sig: signal.signal(sig, _noted) for sig in _SIGNALS}
        announced = False
        try:
            for i in range(len(self.slots)):
                self._spawn(i, None)
            while self.workers or not self.stopping:
                for key, _ in self._sel.select(self._timeout()):
                    if key.fileobj == self._wake_r:
                        self._signals()
                    else:
                        self._heard(key.data)
                self._reap()
                self._timers()
                if not announced and all(s.current and s.current.ready for s in self.slots):
                    announced = True
                    on_ready()
        finally:
            signal.set_wakeup_fd(old_wake)
            for sig, handler in old.items():
                signal.signal(sig, handler)
            for worker in self.workers.values():
                worker.chan.close()
            self._sel.close()
            os.close(self._wake_r)
            os.close(self._wake_w)
            for sock in {id(s.sock): s.sock for s in self.slots}.values():
                sock.close()
        return 0

    def _timeout(self) -> float | None:
        times = [s.restart_at for s in self.slots if s.restart_at is not None]
        times += [w.kill_at for w in self.workers.values() if w.kill_at is not None]
        if self.stopping:
            times.append(self.kill_at)
        if not times:
            return None
        return max(0.0, min(times) - time.monotonic())

    def _signals(self) -> None:
        try:
            data = os.read(self._wake_r, 512)
        except BlockingIOError:
            return
        for signum in data:
            if signum in (signal.SIGTERM, signal.SIGINT):
                self._stop(signal.Signals(signum))
            elif signum == signal.SIGHUP and not self.stopping:
                self._say("reloading: the workers are replaced one at a time")
                pending = {*self.reloads, self.reloading}
                self.reloads += [i for i in range(len(self.slots)) if i not in pending]
                self._next_reload()

    def _stop(self, sig: signal.Signals) -> None:
        self.interrupted = self.interrupted or sig == signal.SIGINT
        hurry = self.stopping or sig == signal.SIGINT
        if not self.stopping:
            self.stopping = True
            self.reloads.clear()
            for slot in self.slots:
                slot.restart_at = None
        # A second signal, or SIGINT, asks the workers not to wait.
        self.kill_at = time.monotonic() + (0.0 if hurry else self.grace) + _KILL_MARGIN
        for worker in self.workers.values():
            worker.kill_at = None  # the stop's own bound holds for all
            self._signal(worker, signal.SIGINT if hurry else signal.SIGTERM)

    def _timers(self) -> None:
        now = time.monotonic()
        if self.stopping:
            if now >= self.kill_at:
                for worker in self.workers.values():
                    self._say(f"worker {worker.pid} still there after the grace period: killed")
                    self._signal(worker, signal.SIGKILL)
                self.kill_at = now + _KILL_MARGIN
            return
        for worker in self.workers.values():
            if worker.kill_at is not None and now >= worker.kill_at:
                worker.kill_at = None
                self._say(f"worker {worker.pid} still retiring after the reload timeout: killed")
                self._signal(worker, signal.SIGKILL)
        for i, slot in enumerate(self.slots):
            if slot.restart_at is not None and now >= slot.restart_at:
                slot.restart_at = None
                replaces, slot.replaces = slot.replaces, None
                self._spawn(i, replaces)

    # -- workers ---------------------------------------------------------

    def _spawn(self, i: int, replaces: _Worker | None) -> None:
        slot = self.slots[i]
        mine, theirs = socket.socketpair()
        try:
            pid = os.fork()
        except OSError as exc:
            mine.close()
            theirs.close()
            self._died_young(slot, f"could not start a worker: {exc}")
            slot.replaces = replaces
            return
        if pid == 0:  # the worker
            code = 1
            try:
                mine.close()
                self._leave_parent(slot)
                self.work(slot.sock, theirs)
                code = 0
            except SystemExit as exc:
                code = exc.code if isinstance(exc.code, int) else 1
            except BaseException:
                traceback.print_exc()
            finally:
                for stream in (sys.stdout, sys.stderr):
                    try:
                        stream.flush()
                    except (OSError, ValueError):
                        pass
                os._exit(code)
        theirs.close()
        worker = _Worker(pid, i, mine, replaces)
        self.workers[pid] = worker
        slot.current = worker
        self._sel.register(mine, selectors.EVENT_READ, worker)

    def _leave_parent(self, slot: _Slot) -> None:
        """In a new worker: drops the parent's signal set-up and every
        descriptor that belongs to the parent or to another worker."""
        signal.set_wakeup_fd(-1)
        for sig in _SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
        self._sel.close()  # the child's copy only: nothing is unregistered
        os.close(self._wake_r)
        os.close(self._wake_w)
        for worker in self.workers.values():
            worker.chan.close()
        for other in self.slots:
            if other.sock is not slot.sock:
                other.sock.close()

    def _heard(self, worker: _Worker) -> None:
        try:
            data = worker.chan.recv(64)
        except OSError:
            data = b""
        if not data:  # the worker is gone; _reap learns how
            self._sel.unregister(worker.chan)
            return
        if worker.ready or self.stopping:
            return
        worker.ready = True
        old, worker.replaces = worker.replaces, None
        if old is not None and old.pid in self.workers:
            self._retire(old)
        if self.reloading == worker.slot:
            self.reloading = None
            self._next_reload()

    def _retire(self, worker: _Worker) -> None:
        """Has a worker whose successor accepts stop accepting and finish."""
        worker.retiring = True
        worker.kill_at = time.monotonic() + self.reload_grace + _KILL_MARGIN
        try:
            worker.chan.send(b"q")
        except OSError:
            self._signal(worker, signal.SIGTERM)

    def _next_reload(self) -> None:
        if self.reloading is not None or not self.reloads or self.stopping:
            return
        i = self.reloading = self.reloads.pop(0)
        slot = self.slots[i]
        if slot.current is not None:
            self._spawn(i, slot.current)
        # else: the slot is waiting out a back-off; its restart is the reload

    def _reap(self) -> None:
        while self.workers:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            worker = self.workers.pop(pid, None)
            if worker is None:
                continue
            try:
                self._sel.unregister(worker.chan)
            except KeyError:
                pass
            worker.chan.close()
            slot = self.slots[worker.slot]
            for other in self.workers.values():
                if other.replaces is worker:
                    other.replaces = None
            if slot.replaces is worker:
                slot.replaces = None
            if self.stopping or worker.retiring or slot.current is not worker:
                continue
            slot.current = None
            how = _how(status)
            if time.monotonic() - worker.started >= _HEALTHY:
                slot.failures = 0
            self._died_young(slot, f"worker {pid} {how}")
            slot.replaces = worker.replaces

    def _died_young(self, slot: _Slot, what: str) -> None:
        delay = 0.0 if slot.failures == 0 else _BACKOFF_FIRST * 2 ** (slot.failures - 1)
        delay = min(delay, _BACKOFF_MAX)
        slot.failures += 1
        slot.restart_at = time.monotonic() + delay
        self._say(f"{what}; another starts in {delay:.1f} s")

    def _signal(self, worker: _Worker, sig: signal.Signals) -> None:
        try:
            os.kill(worker.pid, sig)
        except ProcessLookupError:
            pass

    def _say(self, text: str) -> None:
        if self.log is not None:
            try:
                self.log.write(f"quorva: {text}\n")
                self.log.flush()
            except (OSError, ValueError):
                pass


def _noted(signum: int, frame: object) -> None:
    """The signal's number reaches the loop through the wake-up pipe."""


def _how(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"was killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exited with status {os.waitstatus_to_exitcode(status)}"
