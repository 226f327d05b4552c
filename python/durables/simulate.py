"""Households simulated from a solution: the library's durables_simulate.

    panel = durables.simulate(solution, households=10000, seed=0)
    panel.to_frame()                 # one row per household and period
    durables.moments(panel)          # life-cycle moments

A household starts in period 0 at its initial assets A, stock S and income
state p (:mod:`durables.initial`) and takes, in every decision period, the
solve's decision at its own (A, S) (docs/model.md, "Simulating households").
The random numbers are a counter-based generator of (seed, household,
period): household h follows the same path whether it is simulated alone, in
a range starting at ``first``, or among a million, on any thread count and
machine.

The search modes are the solve's words (docs/model.md, "Search modes"):
"full" searches the whole choice grids at the household's own state,
"windowed" the model's windows around the solved rules of the grid states
that bracket it. "local", the earlier word for "windowed", is accepted.
"""

from __future__ import annotations

import ctypes
import numbers
from typing import Any, Callable

import numpy as np

from . import _capi
from .errors import BadArgument
from .initial import (DEFAULT_INITIAL, HOUSEHOLD_LIMIT, INITIAL_STREAM, draw_index, initial_states, initial_table,
                      random_words, stationary_distribution, uniforms)
from .panel import PANEL_FIELDS, RENTING_FIELDS, Panel
from .progress import progress_report, run_with_progress
from .sizes import check_threads
from .threads import resolve as resolve_threads

# The initial states and random numbers live in durables.initial; their
# names stay here for the callers that took them from this module.
__all__ = ["simulate", "initial_states", "initial_table", "stationary_distribution", "random_words",
           "uniforms", "draw_index", "INITIAL_STREAM", "HOUSEHOLD_LIMIT",
           "DEFAULT_INITIAL", "PANEL_FIELDS", "FIELDS", "SEARCHES", "SEARCH_ALIASES"]

#: The panel's fields, under their earlier name.
FIELDS = PANEL_FIELDS

#: The search modes of a simulation, and the library's code of each.
SEARCHES = {"full": _capi.DURABLES_SIM_FULL, "windowed": _capi.DURABLES_SIM_LOCAL,
            "continuous": _capi.DURABLES_SIM_CONTINUOUS}
#: Earlier words still accepted: word -> the mode it means.
SEARCH_ALIASES = {"local": "windowed"}


def search_mode(search, solution=None) -> str:
    """The mode a search word means ("local" is "windowed"); BadArgument for
    others. None: the search that reproduces the solution's solve
    ("continuous" for a continuous solve, else "full")."""
    if search is None:
        return "continuous" if getattr(solution, "search", None) == "continuous" else "full"
    mode = SEARCH_ALIASES.get(search, search) if isinstance(search, str) else search
    if mode not in SEARCHES:
        raise BadArgument(f"search must be 'full', 'windowed' ('local' is windowed) or 'continuous', "
                          f"got {search!r}")
    return mode


def library_search(mode: str, model) -> int:
    """The library's code of a search mode for a solution of ``model``: its
    continuous search refines the investment too when the model says so."""
    if mode == "continuous" and model.continuous_investment:
        return _capi.DURABLES_SIM_CONTINUOUS_INVESTMENT
    return SEARCHES[mode]


def whole_number(name: str, value, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not low <= value <= high:
        raise BadArgument(f"{name} must be a whole number from {low} to {high}, got {value!r}")
    return int(value)


def run(solution, households: int, seed: int, initial, search: str, threads: int, first: int,
        fields, progress=None, compare_local: bool = False):
    """One call of durables_simulate: (the recorded arrays by field, the
    stats). ``fields``: the names to record (see :data:`PANEL_FIELDS`)."""
    if solution.model is None:
        raise BadArgument("simulate needs a solution with its model (one read from CSV has only the grids)")
    model = solution.model
    households = whole_number("households", households, 0, HOUSEHOLD_LIMIT)
    first = whole_number("first", first, 0, HOUSEHOLD_LIMIT - households)
    seed = whole_number("seed", seed, 0, 2**64 - 1)
    check_threads(threads)
    threads, _ = resolve_threads(threads)
    mode = search_mode(search, solution)
    A, S, p = initial_states(model, households, seed, initial, first)
    A = _capi.checked_doubles("initial A", A, (households,))
    S = _capi.checked_doubles("initial S", S, (households,))
    p = _capi.checked_integers("initial p", p, (households,))
    value, c_rule, i_rule = _capi.solution_buffers(model, solution)
    lib = _capi.library()
    cm = _capi.CModel(model, solution.terminal_value, solution.survival)
    periods = model.numTstates - 1
    # The library writes period-major (periods x households); the panel's
    # arrays are their (households x periods) views.
    buffers = {name: np.empty((periods, households), dtype=PANEL_FIELDS[name][0]) for name in fields}
    panel = _capi.DurablesPanel()
    for name, arr in buffers.items():
        pointer = _capi._dp if arr.dtype == np.float64 else _capi._ip
        setattr(panel, name, arr.ctypes.data_as(pointer) if arr.size else None)
    opts = _capi.DurablesSimOptions()
    lib.durables_default_sim_options(ctypes.byref(opts))
    opts.threads = threads
    opts.search = library_search(mode, model)
    opts.compare_local = int(bool(compare_local))
    stats = _capi.DurablesSimStats()

    def call(function) -> int:
        opts.progress = function
        return lib.durables_simulate(cm.ref, _capi.doubles(value), _capi.doubles(c_rule), _capi.doubles(i_rule),
                                     first, households, A.ctypes.data_as(_capi._dp),
                                     S.ctypes.data_as(_capi._dp),
                                     p.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)), seed,
                                     ctypes.byref(opts), ctypes.byref(panel), ctypes.byref(stats))

    run_with_progress(call, progress, "simulation", periods)
    return {name: arr.T for name, arr in buffers.items()}, stats


def simulate(solution, households: int = 10000, seed: int = 0, initial=None, search: str | None = None,
             threads: int = 0, first: int = 0, progress: bool | Callable[[int, int], Any] = False,
             compare_local: bool = False):
    """Simulates households ``first .. first + households - 1`` of a
    solution and returns a :class:`~durables.panel.Panel`.

    seed: a whole number 0 .. 2^64 - 1, the key of the random numbers.
    initial: see :mod:`durables.initial`. search: "full" (the whole choice
    grids), "continuous" (the full search refined as a continuous solve
    refines it, the investment too when the model's continuous_investment
    is true) or "windowed" (the model's windows around the solved rules
    of the grid states that bracket the household; "local" is accepted for
    it); None (the default): "continuous" for a continuous solve, else "full";
    compare_local=True also searches in full and stores the share of
    decisions where the two differ in ``panel.local_differs``. threads: 0
    for the default of :mod:`durables.threads` (DURABLES_THREADS, a Dask
    worker's threads or the CPUs this process may use); the results are the same bits for every count.
    progress: True for a progress bar on stderr, or f(periods_done,
    periods_total). Ctrl-C stops the simulation after the period it is in
    and raises KeyboardInterrupt.
    """
    report, bar = progress_report(progress, "simulating")
    try:
        renting = solution.model is not None and solution.model.rent_grid.size > 0
        fields = tuple(name for name in PANEL_FIELDS if renting or name not in RENTING_FIELDS)
        arrays, stats = run(solution, households, seed, initial, search, threads, first, fields,
                            report, compare_local)
    finally:
        if bar is not None:
            bar.close()
    differs = (stats.local_differs / stats.local_compared) if stats.local_compared else None
    return Panel(arrays, ages=np.asarray(solution.ages[:-1], dtype=np.float64), first=first, seed=seed,
                 search=search_mode(search, solution), local_differs=differs,
                 start_age=solution.model.start_age if solution.model is not None else 0.0)
