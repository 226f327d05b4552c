"""Life-cycle moments without simulation noise: the distribution of
households over the grid states moved forward with the solved rules
(docs/model.md, "Distributions without simulation noise").

    table = durables.distribution(solution)               # name, age, value
    table, mass = durables.distribution(solution, states=True)   # mass: value_shape

The table has the shape of :func:`durables.moments` for the moments a
distribution over grid states gives exactly: per age ``X_mean`` of A, S, c
and income, the percentiles of c and income, ``adjuster_share``,
``floor_share`` and ``durable_income_ratio`` (with renting also
``homeownership_rate``); and the shares of the mass that
left the grids and were moved to their edge points (``edge_A_below``,
``edge_A_above``, ``edge_S_above``: next assets below or above the asset grid,
next stock above the stock grid). The percentiles of A and S (which sit on
grid points here, not between them) and the adjustment hazard (which needs
each household's history) are not given.

The initial distribution (``initial``) is the one a simulation would start
from, put on the grid with the same linear weights: a ``[simulation]``-style
table (A, S a number or a uniform range, integrated exactly over the hat
functions of the grid; p "stationary" or an index; with renting, a share
``owners`` of owners whose stock is S, the rest renters at S = 0), a dict
of household arrays A, S, p (each split between its bracketing grid
points), or an array of masses of the shape (assets, stock, income state).
"""

from __future__ import annotations

import ctypes
import math

import numpy as np

from . import _capi
from .errors import BadArgument
from .initial import DEFAULT_INITIAL, initial_table, owners_problem, stationary_distribution
from .progress import run_with_progress
from .sizes import check_threads
from .threads import resolve as resolve_threads

__all__ = ["distribution", "initial_distribution", "EDGE_MOMENTS"]

#: The edge rows: name -> meaning.
EDGE_MOMENTS = {
    "edge_A_below": "share of the mass whose next assets fell below the asset grid (moved to its first point)",
    "edge_A_above": "share of the mass whose next assets rose above the asset grid (moved to its last point)",
    "edge_S_above": "share of the mass whose next stock rose above the stock grid (moved to its last point)",
}

_MEANS = ("A", "S", "c", "income")
_PERCENTILES = (10, 50, 90)


def _point_weights(grid: np.ndarray, x: np.ndarray) -> np.ndarray:
    """Each point x split between the grid points that bracket it, as the
    library splits next assets: the weight (x - g[lo]) / (g[hi] - g[lo]) on
    hi; off the grid all on the edge point. Returns (len(x), len(grid))."""
    grid = np.asarray(grid, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    n = len(grid)
    out = np.zeros((len(x), n))
    if n == 1:
        out[:, 0] = 1.0
        return out
    lo = np.clip(np.searchsorted(grid, x, side="right") - 1, 0, n - 2)
    hi = lo + 1
    gap = grid[hi] - grid[lo]
    weight = np.where(gap > 0, (x - grid[lo]) / np.where(gap > 0, gap, 1.0), 1.0)
    weight = np.clip(weight, 0.0, 1.0)  # off the grid: all on the edge point
    rows = np.arange(len(x))
    np.add.at(out, (rows, lo), 1.0 - weight)
    np.add.at(out, (rows, hi), weight)
    return out


def _uniform_weights(grid: np.ndarray, low: float, high: float) -> np.ndarray:
    """The expected split of a uniform draw on [low, high]: the mean over
    the range of each grid point's hat function (the edge points take what
    lies beyond the grid)."""
    grid = np.asarray(grid, dtype=np.float64)
    if not high > low:
        return _point_weights(grid, np.array([low]))[0]
    n = len(grid)
    weights = np.zeros(n)
    weights[0] += max(0.0, min(high, grid[0]) - low)
    weights[-1] += max(0.0, high - max(low, grid[-1]))
    if n > 1:
        left, right = grid[:-1], grid[1:]
        u = np.maximum(low, left)
        v = np.minimum(high, right)
        inside = (v > u) & (right > left)
        gap = np.where(inside, right - left, 1.0)
        # Integral of (x - left) / gap over [u, v]: the weight of the right point.
        upper = np.where(inside, ((v - left) ** 2 - (u - left) ** 2) / (2 * gap), 0.0)
        np.add.at(weights, np.arange(1, n), upper)
        np.add.at(weights, np.arange(n - 1), np.where(inside, v - u, 0.0) - upper)
    return weights / (high - low)


def initial_distribution(model, initial=None) -> np.ndarray:
    """The initial masses (assets, stock, income state) of ``initial`` (see
    the module docstring); None takes the model file's ``[simulation]`` table,
    else the simulation's default."""
    shape = (model.numAstates, model.numSstates, model.numPIstates)
    if initial is None:
        initial = getattr(model, "simulation", None) or DEFAULT_INITIAL
    if isinstance(initial, np.ndarray):
        if initial.shape != shape:
            raise BadArgument(f"an initial distribution must have the shape (assets, stock, income state) = "
                              f"{shape}, got {initial.shape}")
        mass = np.ascontiguousarray(initial, dtype=np.float64)
        if not np.all(np.isfinite(mass)) or np.any(mass < 0) or not mass.sum() > 0:
            raise BadArgument("an initial distribution must hold finite masses >= 0 with a positive sum")
        return mass
    if not isinstance(initial, dict):
        raise BadArgument("initial must be None, a table like [simulation], a dict of arrays A, S, p, "
                          "or an array of masses")
    if all(isinstance(initial.get(k), np.ndarray) for k in ("A", "S", "p")):
        A, S, p = (np.asarray(initial[k]) for k in ("A", "S", "p"))
        if not (A.shape == S.shape == p.shape and A.ndim == 1 and len(A) > 0):
            raise BadArgument("initial A, S and p must be arrays of one value per household, of one length")
        if not np.issubdtype(p.dtype, np.integer) or p.min() < 0 or p.max() >= model.numPIstates:
            raise BadArgument(f"initial p must hold income-state indices 0 .. {model.numPIstates - 1}")
        if not (np.all(np.isfinite(A)) and np.all(np.isfinite(S))):
            raise BadArgument("initial A and S must be finite")
        wa = _point_weights(model.Astates, A)
        ws = _point_weights(model.Sstates, S)
        mass = np.zeros(shape)
        for k in range(model.numPIstates):
            at = p == k
            if at.any():
                mass[:, :, k] = wa[at].T @ ws[at]
        return mass
    try:
        table = initial_table(initial)
    except Exception as exc:  # ModelError: said as an argument error here
        raise BadArgument(f"initial: {exc}") from None

    def marginal(grid, given):
        if given == "lowest":
            return _point_weights(grid, np.array([grid[0]]))[0]
        if isinstance(given, list):
            return _uniform_weights(grid, given[0], given[1])
        return _point_weights(grid, np.array([given]))[0]

    wa = marginal(model.Astates, table["A"])
    ws = marginal(model.Sstates, table["S"])
    if "owners" in table:  # the owners' stock as drawn, the renters' at S = 0
        problem = owners_problem(model, table)
        if problem:
            raise BadArgument(f"initial owners: {problem}")
        ws = table["owners"] * ws + (1.0 - table["owners"]) * _point_weights(model.Sstates, np.zeros(1))[0]
    if table["p"] == "stationary":
        wp = stationary_distribution(model.transitionM)
    else:
        if table["p"] >= model.numPIstates:
            raise BadArgument(f"initial p = {table['p']} is outside 0 .. {model.numPIstates - 1}")
        wp = np.zeros(model.numPIstates)
        wp[table["p"]] = 1.0
    return wa[:, None, None] * ws[None, :, None] * wp[None, None, :]


def _percentiles_of(levels: np.ndarray, weights: np.ndarray) -> list[float]:
    """For each of _PERCENTILES, the smallest level whose share of the mass at
    or below it reaches it (levels ascending, one weight each)."""
    cumulative = np.cumsum(weights)
    total = cumulative[-1] if len(cumulative) else 0.0
    if not total > 0:
        return [math.nan for _ in _PERCENTILES]
    return [float(levels[min(int(np.searchsorted(cumulative * 100 >= q * total, True)), len(levels) - 1)])
            for q in _PERCENTILES]


def distribution(solution, initial=None, threads: int = 0, states: bool = False, progress=None):
    """The moments of the module docstring as a DataFrame (name, age, value);
    with ``states=True`` also the mass of every state and period (the shape of
    ``solution.value``). threads: 0 for the default of :mod:`durables.threads`
    (DURABLES_THREADS, a Dask worker's threads or the CPUs this process may
    use); the results are the same bits for every count. progress: f(periods_done, periods_total)."""
    import pandas as pd

    if solution.model is None:
        raise BadArgument("distribution needs a solution with its model (one read from CSV has only the grids)")
    check_threads(threads)
    model = solution.model
    mass0 = initial_distribution(model, initial)
    periods = model.numTstates - 1
    names = ("mass", "A", "S", "c", "income", "adjust", "floor", "infeasible", "a_below", "a_above", "s_above")
    buffers = {name: np.full(periods, np.nan) for name in names}
    incomes = np.full((periods, model.numPIstates), np.nan)
    masses = np.full(model.value_shape, np.nan)
    moments = _capi.DurablesDistMoments()
    for name, arr in buffers.items():
        setattr(moments, name, arr.ctypes.data_as(_capi._dp) if arr.size else None)
    moments.incomes = incomes.ctypes.data_as(_capi._dp) if incomes.size else None
    opts = _capi.DurablesDistOptions()
    lib = _capi.library()
    lib.durables_default_dist_options(ctypes.byref(opts))
    opts.threads = resolve_threads(threads)[0]
    cm = _capi.CModel(model, solution.terminal_value, solution.survival)
    arrays = _capi.solution_buffers(model, solution)
    mass0 = _capi.checked_doubles("the initial distribution", mass0, model.value_shape[:3])

    def call(function) -> int:
        opts.progress = function
        return lib.durables_distribution(cm.ref, *(_capi.doubles(a) for a in arrays),
                                         mass0.ctypes.data_as(_capi._dp), ctypes.byref(opts),
                                         ctypes.byref(moments), masses.ctypes.data_as(_capi._dp))

    run_with_progress(call, progress, "distribution", periods)

    ages = np.asarray(solution.ages[:-1], dtype=np.float64)
    # Consumption of every state: its rule, the lowest choice where nothing is feasible.
    c_levels = np.where(np.asarray(solution.c_rule) < 0, float(model.Cdec[0]), solution.c_rule)
    c_keys, c_index = np.unique(c_levels.reshape(-1, periods), return_inverse=True)
    c_index = c_index.reshape(-1, periods)
    flat_mass = masses.reshape(-1, model.numTstates)
    by_income = masses.sum(axis=(0, 1))
    rows = []
    for name in _MEANS:
        for t, age in enumerate(ages):
            rows.append((f"{name}_mean", age, float(buffers[name][t])))
            if name == "c":
                weights = np.bincount(c_index[:, t], weights=flat_mass[:, t], minlength=len(c_keys))
                levels = c_keys
            elif name == "income":
                order = np.argsort(incomes[t], kind="stable")
                levels, weights = incomes[t][order], by_income[order, t]
            else:
                continue
            rows.extend((f"{name}_p{q}", age, v) for q, v in zip(_PERCENTILES, _percentiles_of(levels, weights)))
    for t, age in enumerate(ages):
        rows.append(("adjuster_share", age, float(buffers["adjust"][t])))
        rows.append(("floor_share", age, float(buffers["floor"][t])))
        income = buffers["income"][t]
        rows.append(("durable_income_ratio", age, float(buffers["S"][t] / income) if income else math.nan))
        if model.rent_grid.size:  # the mass at an owned stock (docs/model.md, "Renting")
            rows.append(("homeownership_rate", age, float(masses[:, 1:, :, t].sum() / buffers["mass"][t])))
    for name, key in (("edge_A_below", "a_below"), ("edge_A_above", "a_above"), ("edge_S_above", "s_above")):
        rows.extend((name, age, float(buffers[key][t])) for t, age in enumerate(ages))
    frame = pd.DataFrame(rows, columns=["name", "age", "value"])
    frame.attrs["start_age"] = model.start_age
    return (frame, masses) if states else frame
