"""The solve call: a model to the C library and back as a Solution, with a
progress bar and Ctrl-C handling (:mod:`durables.progress`).

:func:`solve` passes a :class:`~durables.model.Model` to the library, which
solves it by backward induction (docs/model.md), and returns a
:class:`~durables.solution.Solution` around the buffers the library wrote
(allocated by numpy, no copy).
"""

from __future__ import annotations

import ctypes
import math
import os
import time
import warnings
from pathlib import Path
from typing import Any, Callable

import numpy as np

from . import _capi
from ._capi import end_of_life_arrays
from ._atomic import atomic_write_text
from .errors import DURABLES_ERROR_INTERNAL, DURABLES_OK, BadArgument, FolderRefused, LibraryError, OutputError
from .model import SEARCH_MODES, Model
from .plausibility import PlausibilityWarning, warn_or_raise
from .progress import ProgressBar, progress_report, run_with_progress
from .results import CSV_FILE, DUMP_FILE, MODEL_COPY, RESULT_FILES, SOLUTION_FILE, writing
from .sizes import check_threads, size_text, work_estimate
from .threads import resolve as resolve_threads
from .solution import Solution

# check_threads and ProgressBar live in durables.sizes and durables.progress.
__all__ = ["solve", "solve_to_folder", "validate", "check_threads", "library_version", "ProgressBar",
           "end_of_life_arrays"]


def library_version() -> str:
    """Version of the loaded C library ("MAJOR.MINOR.PATCH")."""
    return _capi.decode(_capi.library().durables_version())


def validate(model: Model, strict: bool = False) -> list[str]:
    """Checks the model in Python and then as the library does, without
    solving; raises ModelError or LibraryError. Returns the plausibility
    warnings, which it also issues (strict: raises the first)."""
    lib = _capi.library()
    cm = _capi.CModel(model)
    status = lib.durables_validate(cm.ref)
    if status != DURABLES_OK:
        raise _capi.error(lib, status)
    return warn_or_raise(model, strict)


def solve(model: Model, threads: int | None = None, progress: bool | Callable[[int, int], Any] = True,
          dump_path: str | os.PathLike | None = None,
          progress_log_path: str | os.PathLike | None = None, strict: bool = False,
          search: str | None = None, terminal_value=None, survival=None) -> "Solution":
    """Solves the model by backward induction (docs/model.md) and returns
    a :class:`Solution`.

    threads: worker threads, 0 .. 1024; None or 0 for DURABLES_THREADS, a
    Dask worker's threads or the CPUs this process may use (durables.threads;
    the results are the same bits for every count). search: "full" (the whole
    choice grids every period) or "windowed" (the model's windows, the
    legacy export's bits); None for the model's own ``search``; the
    solution's model records the mode used. progress: True for a progress bar on stderr,
    False for none, or a function ``f(periods_done, periods_total)`` called
    after each period; a true return value stops the solve (as :class:`Cancelled`),
    an exception in it stops the solve and is raised again here.
    dump_path: the library writes its parameter dump there before solving.
    progress_log_path: a progress log the library appends to.
    strict: raise the plausibility warnings (durables.plausibility) as a
    ModelError instead of issuing them as PlausibilityWarning.
    terminal_value: the value of the last period, shape (assets, stock,
    income), in place of 0 (for example :func:`durables.warm_glow_bequest`);
    survival: numTstates - 1 probabilities of living from period t to t + 1.
    Both optional (docs/model.md, "End of life"); left out, the model's own
    (``model.bequest`` and ``model.survival``, from a model file's
    ``[end_of_life]`` table) are used, and without those every bit is the
    plain solve's.

    The solve runs on a helper thread with the interpreter lock released;
    Ctrl-C (in the main thread) asks the library to stop after the period it
    is working on and then raises KeyboardInterrupt; a second Ctrl-C raises
    it at once (:mod:`durables.progress`). Invalid input raises ModelError (from the
    Python checks) or LibraryError (from the library) before anything runs.
    """
    if threads is None:
        threads = 0
    check_threads(threads)
    threads, _ = resolve_threads(threads)
    if search is None:
        search = model.search
    if search not in SEARCH_MODES:
        raise BadArgument(f"search must be \"full\", \"windowed\" or \"continuous\", got {search!r}")
    lib = _capi.library()
    if terminal_value is None and model.bequest is not None:
        from .end_of_life import terminal_value_of
        terminal_value = terminal_value_of(model)
    if survival is None:
        survival = model.survival
    terminal_value, survival = end_of_life_arrays(model, terminal_value, survival)
    cm = _capi.CModel(model, terminal_value, survival)
    status = lib.durables_validate(cm.ref)
    if status != DURABLES_OK:
        raise _capi.error(lib, status)
    warn_or_raise(model, strict)
    nvalue = lib.durables_value_length(cm.ref)
    nrule = lib.durables_rule_length(cm.ref)
    if nvalue != math.prod(model.value_shape) or nrule != math.prod(model.rule_shape):
        raise LibraryError(DURABLES_ERROR_INTERNAL,
                           f"the library sizes the results {nvalue} and {nrule}, not "
                           f"{model.value_shape} and {model.rule_shape}")
    value = np.empty(model.value_shape, dtype=np.float64)
    c_rule = np.empty(model.rule_shape, dtype=np.float64)
    i_rule = np.empty(model.rule_shape, dtype=np.float64)
    # Windowed, the two last periods search every choice and take longest.
    report, bar = progress_report(progress, "solving", full_periods=2 if search == "windowed" else 0)

    opts = _capi.DurablesOptions()
    lib.durables_default_options(ctypes.byref(opts))
    opts.threads = threads
    opts.search = {"full": _capi.DURABLES_SEARCH_FULL, "windowed": _capi.DURABLES_SEARCH_WINDOWED,
                   "continuous": _capi.DURABLES_SEARCH_CONTINUOUS_INVESTMENT if model.continuous_investment
                   else _capi.DURABLES_SEARCH_CONTINUOUS}[search]
    keep = []
    if dump_path is not None:
        keep.append(os.fsencode(os.fspath(dump_path)))
        opts.dump_path = keep[-1]
    if progress_log_path is not None:
        keep.append(os.fsencode(os.fspath(progress_log_path)))
        opts.progress_log_path = keep[-1]

    def call(function) -> int:
        opts.progress = function
        return lib.durables_solve(cm.ref, ctypes.byref(opts), _capi.doubles(value), _capi.doubles(c_rule),
                                  _capi.doubles(i_rule))

    started = time.monotonic()
    try:
        run_with_progress(call, report, "solve", model.numTstates - 1)
    finally:
        if bar is not None:
            bar.close()
    seconds = time.monotonic() - started
    if model.search != search:
        model = model.replace(search=search)
    return Solution(model=model, value=value, c_rule=c_rule, i_rule=i_rule,
                    seconds=seconds, threads=threads, terminal_value=terminal_value, survival=survival)


def solve_to_folder(model: Model, out: str | os.PathLike, model_text: str, *, threads: int = 0,
                    force: bool = False, csv: bool = False, progress=True, announce: Callable[[], None] | None = None,
                    terminal_value=None, survival=None) -> tuple[Solution, list[Path]]:
    """``durables solve``: solves the model into the results folder out
    (:mod:`durables.results`): the parameter dump, ``model_text`` as the
    model file, the .npz solution and, with csv, the CSV. Returns the
    solution and the files written. The folder is checked and held before
    the solve, and refused (FolderRefused) when its disk has too little
    room; ``announce`` is called just before the solve starts. The
    plausibility warnings are not issued (the command prints them)."""
    check_threads(threads)
    estimate = work_estimate(model.counts(), resolve_threads(threads)[0])
    _capi.library()  # a missing library is reported before anything is written
    with writing(out, RESULT_FILES, force, "result", "no solution written") as folder:
        free, need = folder.free_bytes(), estimate.file_bytes(csv, model)
        if free is not None and need > free:
            raise FolderRefused(f"{folder.path} has {size_text(free)} free; the results need at least "
                                f"{size_text(need)}")
        if announce is not None:
            announce()
        dump = folder.temporary(DUMP_FILE)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", PlausibilityWarning)
                solution = solve(model, threads=threads, progress=progress, dump_path=dump,
                                 terminal_value=terminal_value, survival=survival)
            _check_dump(dump, folder.final(DUMP_FILE))
            folder.write(MODEL_COPY, lambda p: atomic_write_text(p, model_text))
            folder.write(SOLUTION_FILE, solution.save)
            if csv:
                folder.write(CSV_FILE, solution.to_csv)
        except MemoryError:
            raise MemoryError(f"out of memory while solving or saving ({size_text(estimate.memory_bytes)} "
                              "estimated); shrink the grids or use fewer --threads") from None
    return solution, folder.written


def _check_dump(path: Path, final: Path) -> None:
    """The library writes the dump as it can and says nothing when it
    cannot: a complete dump ends with its asset-floor line."""
    try:
        with open(path, "rb") as fh:
            fh.seek(0, 2)
            fh.seek(max(0, fh.tell() - 200))
            tail = fh.read()
    except OSError as exc:
        raise OutputError(f"cannot read back {final}: {exc.strerror}") from None
    last = tail.rstrip(b"\n").rsplit(b"\n", 1)[-1]
    if not (tail.endswith(b"\n") and last.startswith(b"AfloorFnVersion:")):
        raise OutputError(f"cannot write {final}: the parameter dump is incomplete (a full disk?)")
