"""How many threads a solve, a simulation or a sweep runs when asked for 0
(the default), and why:

* ``DURABLES_THREADS``, where it is set (1 .. 1024);
* inside a Dask worker's task, the worker's threads (``--nthreads``);
* elsewhere the CPUs this process may use, as the library counts them
  (``durables_usable_cpus``: its CPU affinity, capped by a cgroup CPU quota).

The library reads no environment variable: the package resolves the count
here and passes it to the library explicitly.
"""

from __future__ import annotations

import os
import sys

from . import _capi
from .errors import BadArgument, LibraryNotFound
from .sizes import MAX_THREADS

__all__ = ["resolve", "default_threads", "usable_cpus", "MAX_THREADS", "ENVIRONMENT_VARIABLE"]

ENVIRONMENT_VARIABLE = "DURABLES_THREADS"


def usable_cpus() -> int:
    """The CPUs this process may use, as the library counts them."""
    try:
        return max(1, int(_capi.library().durables_usable_cpus()))
    except LibraryNotFound:
        # Sizes are estimated before the library is built: the affinity alone.
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _from_environment() -> int | None:
    text = os.environ.get(ENVIRONMENT_VARIABLE, "").strip()
    if not text:
        return None
    try:
        n = int(text)
    except ValueError:
        n = 0
    if not 1 <= n <= MAX_THREADS:
        raise BadArgument(f"{ENVIRONMENT_VARIABLE}={text!r}: must be a whole number from 1 to "
                          f"{MAX_THREADS} (or unset)")
    return n


def _dask_worker_threads() -> int | None:
    """The threads of the Dask worker this runs on; None outside one."""
    distributed = sys.modules.get("distributed")  # not imported: not in a worker
    if distributed is None:
        return None
    try:
        worker = distributed.get_worker()
    except ValueError:
        return None
    n = getattr(getattr(worker, "state", None), "nthreads", None)
    return int(n) if n else None


def default_threads() -> tuple[int, str]:
    """(threads, why) for a request of 0."""
    n = _from_environment()
    if n is not None:
        return n, f"{ENVIRONMENT_VARIABLE}={n}"
    n = _dask_worker_threads()
    if n is not None:
        return n, "the Dask worker's threads"
    return usable_cpus(), "the CPUs this process may use"


def resolve(requested: int | None) -> tuple[int, str]:
    """(threads, why): a request of 1 or more as it is, 0 or None as
    :func:`default_threads`."""
    if requested:
        return int(requested), "as asked"
    return default_threads()
