"""Where the tasks of a sweep or an estimation run: Dask distributed.

:class:`Engine` runs one function over many items and returns the results
in the order of the items, with a progress bar over tasks:

* ``Engine()`` starts an embedded ``LocalCluster`` on this machine, bound to
  127.0.0.1: worker processes, each running one task at a time and solving
  it with a few threads (:func:`local_layout`: on 2 cores 2 workers x 1
  thread);
* ``Engine(scheduler="tcp://HOST:PORT")`` uses an existing cluster
  (``dask-scheduler`` and ``dask-worker``; docs/estimation.md);
* ``Engine.sequential()`` runs the tasks one after another in this process,
  the plain loop that the cluster's results are compared with.

The local cluster's workers are new processes (Python's "spawn"): a script
that starts an Engine must do so under ``if __name__ == "__main__":``.

Dask runs again elsewhere a task whose worker died, so a killed worker
loses nothing; a task that kills every worker it lands on is given up after
Dask's ``distributed.scheduler.allowed-failures`` tries, and reported
through the ``failed`` function of :meth:`Engine.map`.
"""

from __future__ import annotations

import logging
import os
import sys
import time
import uuid
from pathlib import Path
from typing import Any, Callable, Iterable

from . import _capi
from .errors import DurablesError
from .threads import default_threads

__all__ = ["Engine", "EngineLost", "local_layout", "TaskProgress", "usable_cores"]


class EngineLost(DurablesError):
    """The scheduler was lost (killed, its machine gone) while tasks ran.
    ``results``: the results of the items, in their order, None for those
    whose tasks had not come back; ``done``: how many had."""

    def __init__(self, message: str, results: list):
        super().__init__(message)
        self.results = results
        self.done = sum(r is not None for r in results)


# Dask's own loggers, silenced once the scheduler is lost: the client's
# reconnection attempts would print a traceback each.
_DASK_LOGGERS = ("distributed", "distributed.client", "distributed.comm", "distributed.core",
                 "distributed.batched", "distributed.utils", "tornado", "asyncio")


def _silence_dask() -> None:
    for name in _DASK_LOGGERS:
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


def usable_cores() -> int:
    """The threads this process may run (DURABLES_THREADS, else the CPUs
    it may use: durables.threads)."""
    return default_threads()[0]


def local_layout(cores: int | None = None) -> tuple[int, int]:
    """(worker processes, solve threads per worker) for a machine: one
    thread each up to 7 cores, two from 8 cores on (a solve gains little
    from more threads than a sweep gains from more workers)."""
    cores = usable_cores() if cores is None else max(1, cores)
    threads = 1 if cores < 8 else 2
    return max(1, cores // threads), threads


class TaskProgress:
    """A progress bar over tasks on stderr: one redrawn line on a terminal,
    a line at every tenth elsewhere."""

    def __init__(self, total: int, label: str = "tasks", stream=None, width: int = 30):
        self.total = total
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.start = time.monotonic()
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self._last_tenth = -1

    def __call__(self, done: int) -> None:
        share = done / self.total if self.total else 1.0
        if not self.tty:
            tenth = int(share * 10)
            if tenth == self._last_tenth:
                return
            self._last_tenth = tenth
        elapsed = time.monotonic() - self.start
        left = ""
        if 0 < done < self.total:
            left = f", about {elapsed / done * (self.total - done):.0f} s left"
        filled = int(round(share * self.width))
        line = (f"{self.label} [{'#' * filled}{'.' * (self.width - filled)}] "
                f"{done}/{self.total} tasks {share:4.0%} ({elapsed:.1f} s{left})")
        self.stream.write(("\r" + line + "\x1b[K") if self.tty else line + "\n")
        if self.tty and done >= self.total:
            self.stream.write("\n")
        self.stream.flush()


def _worker_environment() -> dict[str, str]:
    """What a worker process needs to import this package and load the
    library this process uses."""
    env = {_capi.LIBRARY_ENV: str(_capi.find_library().resolve())}
    package_parent = str(Path(__file__).resolve().parents[1])
    paths = [package_parent] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths))
    return env


class _Done:
    """The result of a task run in this process, shaped like a future."""

    def __init__(self, fn, item):
        self._value = fn(item)

    def result(self):
        return self._value


class Engine:
    """Runs tasks on Dask distributed (see the module docstring).

    workers, threads: the local cluster's worker processes and the threads
    each solve uses (default :func:`local_layout`); with a scheduler,
    ``threads`` is the threads per solve (default 1: start the workers with
    ``--nthreads 1`` and as many per machine as it has cores to spare).
    Use as a context manager, or call :meth:`close`.
    """

    def __init__(self, scheduler: str | None = None, workers: int | None = None,
                 threads: int | None = None, *, _sequential: bool = False):
        self.client = None
        self.cluster = None
        self.scheduler = scheduler
        self.lost = False
        if _sequential:
            self.workers, self.threads = 1, threads or 1
            return
        for name, value in (("workers", workers), ("threads", threads)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)
                                      or value < 1):
                raise ValueError(f"{name} must be a whole number >= 1, got {value!r}")
        from distributed import Client, LocalCluster

        if scheduler is not None:
            self.workers, self.threads = None, threads or 1
            self.client = Client(scheduler, timeout="20s")
            return
        default_workers, default_threads = local_layout()
        self.threads = threads or default_threads
        self.workers = workers or (default_workers if threads is None
                                   else max(1, usable_cores() // self.threads))
        self.cluster = LocalCluster(
            n_workers=self.workers, threads_per_worker=1, processes=True,
            host="127.0.0.1", scheduler_port=0,
            silence_logs=logging.ERROR, env=_worker_environment(),
            dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
        self.client = Client(self.cluster)

    @classmethod
    def sequential(cls, threads: int = 1) -> "Engine":
        """Tasks run one after another in this process."""
        return cls(threads=threads, _sequential=True)

    @property
    def is_sequential(self) -> bool:
        return self.client is None

    @property
    def total_threads(self) -> int:
        """Solve threads the engine can run at once (on an external
        cluster, of unknown size: one task's)."""
        return self.threads * (self.workers or 1)

    def __repr__(self) -> str:
        if self.is_sequential:
            return f"<Engine sequential, {self.threads} thread(s) per solve>"
        where = self.scheduler or f"local cluster {self.client.scheduler.address}"
        return f"<Engine {where}, {self.workers or '?'} worker(s) x {self.threads} thread(s)>"

    def describe(self) -> str:
        if self.is_sequential:
            return f"in this process, {self.threads} thread(s) per solve"
        if self.scheduler:
            n = len(self.client.scheduler_info().get("workers", {}))
            return f"the cluster at {self.scheduler} ({n} worker(s)), {self.threads} thread(s) per solve"
        return f"a local cluster of {self.workers} worker(s) x {self.threads} thread(s)"

    def close(self) -> None:
        if self.client is not None:
            try:
                self.client.close(timeout=5 if self.lost else None)
            except Exception:  # noqa: BLE001 - a lost scheduler cannot be said goodbye to
                if not self.lost:
                    raise
        if self.cluster is not None:
            # Leaving the cluster's context also stops its event-loop thread,
            # which close() alone leaves running in this process.
            self.cluster.__exit__(None, None, None)
        self.client = self.cluster = None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def pids(self) -> dict[str, int]:
        """Worker address -> process id (empty when sequential)."""
        if self.is_sequential:
            return {}
        return self.client.run(os.getpid)

    def submit(self, fn: Callable[[Any], Any], item: Any):
        """One task; the returned object's ``result()`` waits for it."""
        if self.is_sequential:
            return _Done(fn, item)
        return self.client.submit(fn, item, pure=False, key=f"durables-{uuid.uuid4().hex}")

    def map(self, fn: Callable[[Any], Any], items: Iterable[Any], *, label: str = "tasks",
            progress: bool | Callable[[int], Any] = True,
            failed: Callable[[Any, BaseException], Any] | None = None,
            on_result: Callable[[int, Any], Any] | None = None) -> list:
        """fn(item) for every item, in the order of the items.

        progress: a bar on stderr (True), none (False), or f(tasks_done).
        failed: gives the result of an item whose task could not be run to
        its end (every worker it ran on died); without it the error is
        raised. Exceptions raised by fn itself are always raised here.
        on_result: called as on_result(index, result) as each result comes
        back (in the order they come). A lost scheduler raises
        :class:`EngineLost`, which carries the results that came back.
        """
        items = list(items)
        report: Callable[[int], Any] | None
        if progress is True:
            report = TaskProgress(len(items), label)
        elif callable(progress):
            report = progress
        else:
            report = None
        if self.is_sequential:
            results = []
            for k, item in enumerate(items):
                results.append(fn(item))
                if on_result:
                    on_result(k, results[-1])
                if report:
                    report(k + 1)
            return results
        from concurrent.futures import CancelledError

        from distributed import as_completed
        from distributed.comm.core import CommClosedError
        from distributed.scheduler import KilledWorker

        results: list[Any] = [None] * len(items)
        done = 0
        futures = []
        try:
            futures = [self.submit(fn, item) for item in items]
            index = {f.key: k for k, f in enumerate(futures)}
            for future in as_completed(futures):
                k = index[future.key]
                try:
                    results[k] = future.result()
                except KilledWorker as exc:
                    if failed is None:
                        raise
                    results[k] = failed(items[k], exc)
                done += 1
                if on_result:
                    on_result(k, results[k])
                if report:
                    report(done)
        except (CancelledError, CommClosedError) as exc:
            raise self._lost(exc, results) from None
        finally:
            if not self.lost:
                for f in futures:
                    f.release()
        return results

    def _lost(self, exc: BaseException, results: list) -> EngineLost:
        """The error of a lost scheduler; Dask's loggers silenced from now on."""
        self.lost = True
        _silence_dask()
        where = self.scheduler or "the local cluster's scheduler"
        done = sum(r is not None for r in results)
        return EngineLost(f"lost the scheduler at {where} ({type(exc).__name__}) after {done} of "
                          f"{len(results)} task(s)", results)

    def result(self, future):
        """future.result(), with a lost scheduler raised as EngineLost."""
        from concurrent.futures import CancelledError

        from distributed.comm.core import CommClosedError

        try:
            return future.result()
        except (CancelledError, CommClosedError) as exc:
            if self.is_sequential:
                raise
            raise self._lost(exc, []) from None
