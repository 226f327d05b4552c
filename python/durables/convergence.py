"""Grid convergence: the model solved again with its grids refined
(docs/model.md, "Grid convergence").

    table = durables.convergence(model, factor=2)
    table.attrs["verdict"]      # one line: how far the moments move, and which grid moves them most

Every interval of a grid is cut into ``factor`` equal parts, so the refined
grid spans the same range and holds every point of the original: the
refined solution is read at the original states exactly, without
interpolation.
"""

from __future__ import annotations

import numpy as np

from .errors import BadArgument
from .model import MINUS_INFINITY, NO_CHOICE

__all__ = ["convergence", "add_to_check", "refine_grid", "rule_moments", "GRIDS", "MOMENTS"]

#: The grids refined, one at a time and all together.
GRIDS = ("Astates", "Sstates", "Cdec", "Idec")
#: The moments compared, per period, over the original grid's feasible states.
MOMENTS = ("c", "adjust", "next_stock")
#: A moment that moves by more than this (relative, or absolute for the
#: adjuster share) under refinement is a warning.
MOMENT_TOLERANCE = 0.01


def refine_grid(grid, factor: int) -> np.ndarray:
    """Each interval of the grid cut into ``factor`` equal parts (its points
    kept; an interval between repeated points is not cut)."""
    return _refine(grid, factor)[0]


def _refine(grid, factor: int):
    """The refined grid and the index of each original point in it."""
    g = np.asarray(grid, dtype=np.float64)
    points, where = [], []
    for k in range(g.size):
        where.append(len(points))
        points.append(g[k])
        if k + 1 < g.size and g[k + 1] != g[k]:
            step = g[k + 1] - g[k]
            points.extend(g[k] + step * j / factor for j in range(1, factor))
    return np.array(points), np.array(where, dtype=np.int64)


def refined_model(model, grids, factor: int):
    changes = {name: refine_grid(getattr(model, name), factor) for name in grids}
    if "Idec" in changes:
        # The no-purchase choice is a point of the original grid, so of the refined one.
        changes["IdecZeroIndex"] = int(_refine(model.Idec, factor)[1][model.IdecZeroIndex])
    return model.replace(**changes)


def _original_states(model, grids, factor: int):
    """Indices of the original grid points in the refined grids (A, S)."""
    return [_refine(getattr(model, name), factor)[1] if name in grids else np.arange(len(getattr(model, name)))
            for name in ("Astates", "Sstates")]


def rule_moments(model, solution, a_index=None, s_index=None):
    """By decision period: the mean consumption, the adjuster share and the
    mean next stock over the feasible states of the original grids
    (docs/model.md, the rule moments), read at indices a_index, s_index of
    the solution's grids (default: all of them)."""
    c, i = solution.c_rule, solution.i_rule
    if a_index is not None:
        c, i = c[a_index][:, s_index], i[a_index][:, s_index]
    S = np.asarray(model.Sstates, dtype=np.float64)
    feasible = c != NO_CHOICE
    s_next = np.maximum((1 - model.delta) * S[None, :, None, None] + i, S[0])
    n = np.maximum(feasible.sum(axis=(0, 1, 2)), 1)
    zero = model.Idec[model.IdecZeroIndex]
    return {
        "c": np.where(feasible, c, 0).sum(axis=(0, 1, 2)) / n,
        "adjust": (feasible & (i != zero)).sum(axis=(0, 1, 2)) / n,
        "next_stock": np.where(feasible, s_next, 0).sum(axis=(0, 1, 2)) / n,
    }


def _moment_change(coarse, fine):
    """Largest change over the periods, relative for c and the stock, absolute for the share."""
    out = {}
    for name in MOMENTS:
        d = np.abs(fine[name] - coarse[name])
        if name != "adjust":
            d = d / np.maximum(np.abs(coarse[name]), 1e-300)
        out[name] = float(np.max(d)) if d.size else 0.0
    return out


def convergence(model, factor: int = 2, search: str | None = None, threads: int = 0, solution=None,
                progress: bool = False):
    """The grid convergence of a model: solved on its grids and with every
    grid refined by ``factor`` (one at a time, then all together), in
    ``search`` mode (default: the model's). Returns a DataFrame by period:
    the largest relative change of the ordinary values at the original
    states (``d_value``), the share of those states whose investment or
    whose consumption (by more than 1%) changes (``rules_changed``), and the
    change of each rule moment, fine minus coarse (``d_c``, ``d_adjust``,
    ``d_next_stock``), all for every grid refined. ``attrs``: "verdict",
    "by_grid" (each grid alone: the largest change of each moment), "factor".
    """
    import pandas as pd

    from .solve import solve

    if isinstance(factor, bool) or not isinstance(factor, (int, np.integer)) or not 2 <= factor <= 16:
        raise BadArgument(f"the refinement factor must be a whole number from 2 to 16, got {factor!r}")
    factor = int(factor)
    search = search or model.search
    coarse = solution if solution is not None else solve(model, search=search, threads=threads, progress=progress)
    base = rule_moments(model, coarse)

    def solve_refined(grids):
        fine_model = refined_model(model, grids, factor)
        fine = solve(fine_model, search=search, threads=threads, progress=progress)
        a, s = _original_states(model, grids, factor)
        return fine_model, fine, a, s

    by_grid = {}
    for name in GRIDS:
        fine_model, fine, a, s = solve_refined((name,))
        by_grid[name] = _moment_change(base, rule_moments(model, fine, a, s))
    fine_model, fine, a, s = solve_refined(GRIDS)
    moments = rule_moments(model, fine, a, s)

    vc = coarse.value[..., :-1]
    vf = fine.value[a][:, s][..., :-1]
    ordinary = (vc > 0.5 * MINUS_INFINITY) & (vf > 0.5 * MINUS_INFINITY) & np.isfinite(vc) & np.isfinite(vf)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(ordinary, np.abs(vf - vc) / np.abs(vc), np.nan)
    cc, cf = coarse.c_rule, fine.c_rule[a][:, s]
    ic, i_f = coarse.i_rule, fine.i_rule[a][:, s]
    feasible = cc != NO_CHOICE
    with np.errstate(divide="ignore", invalid="ignore"):
        changed = feasible & ((ic != i_f) | (np.abs(cf - cc) > 0.01 * np.abs(cc)))
    periods = model.numTstates - 1
    n = np.maximum(feasible.sum(axis=(0, 1, 2)), 1)
    d_value = np.full(periods, np.nan)
    has = np.any(ordinary, axis=(0, 1, 2))
    d_value[has] = np.nanmax(rel[..., has], axis=(0, 1, 2))
    table = pd.DataFrame({
        "t": np.arange(periods), "T": np.asarray(model.Tstates[:-1], dtype=np.float64),
        "d_value": d_value, "rules_changed": changed.sum(axis=(0, 1, 2)) / n,
        **{f"d_{name}": moments[name] - base[name] for name in MOMENTS},
    })
    overall = _moment_change(base, moments)
    worst = max(by_grid, key=lambda g: max(by_grid[g][m] / (MOMENT_TOLERANCE) for m in MOMENTS))
    moved = max(overall.values())
    text = (f"grid convergence (every grid x{factor}): the mean consumption moves by up to "
            f"{100 * overall['c']:.2g}%, the adjuster share by {overall['adjust']:.3g}, the next stock by "
            f"{100 * overall['next_stock']:.2g}% in a period; values by up to "
            f"{np.nanmax(d_value) if has.any() else 0:.2g} relative; refining {worst} moves the moments most")
    table.attrs["verdict"] = ("WARNING: " if moved > MOMENT_TOLERANCE else "ok: ") + text
    table.attrs["by_grid"] = by_grid
    table.attrs["factor"] = factor
    return table


def add_to_check(table, model, factor: int, search: str, threads, solution, progress: bool) -> None:
    """The grid convergence of a checked solve (:mod:`durables.check`) into
    the check's table: its own table in attrs["convergence"], the factor in
    attrs["grids"], its verdict before the check's last verdict (the probe's)."""
    refined = convergence(model, factor=factor, search=search, threads=threads or 0, solution=solution,
                          progress=progress)
    table.attrs["convergence"] = refined
    table.attrs["grids"] = factor
    table.attrs["verdicts"].insert(len(table.attrs["verdicts"]) - 1, refined.attrs["verdict"])
