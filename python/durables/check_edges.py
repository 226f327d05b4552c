"""The edges of the grids and windows that a solve's choices reach, for the
accuracy check (:mod:`durables.check`; docs/model.md, "Checking a solve"):
the ends of the choice grids, next stocks and assets beyond the state
grids, the windowed search's choices on an edge of their window, the
households that reach each, and the verdict lines on them.
"""

from __future__ import annotations

import numpy as np

from . import _capi
from .model import NO_CHOICE, Model
from .solution import Solution

__all__ = ["EDGE_NAMES", "edge_columns", "edge_verdicts", "next_assets_outside", "percent", "reached_edges",
           "share_by_period", "window_edges"]

EDGE_NAMES = {"c_top": "the top of Cdec", "i_top": "the largest purchase", "i_bottom": "the largest sale",
              "s_above": "a stock above Sstates", "a_above": "assets above Astates",
              "a_below": "assets below Astates"}


def share_by_period(mask: np.ndarray) -> np.ndarray:
    """Share of the states of each period (the last axis) where mask holds."""
    return mask.mean(axis=(0, 1, 2)) if mask.size else np.zeros(mask.shape[-1])


def percent(x: float) -> str:
    """A share as a percentage for the verdicts (two digits below 1%)."""
    if x == 0:
        return "0%"
    return f"{100 * x:.2g}%" if x < 0.01 else f"{100 * x:.1f}%"


def _indices(grid: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """Grid index of each rule level (-1 for no choice)."""
    idx = np.searchsorted(grid, levels)
    idx = np.clip(idx, 0, grid.size - 1)
    return np.where(grid[idx] == levels, idx, -1)


def next_assets_outside(model: Model, solution: Solution) -> tuple[np.ndarray, np.ndarray]:
    """(above, below): whether next period's assets lie above the top or
    below the bottom of Astates for some shock of positive probability, by
    state of the decision periods: the budget of the solved choices from the
    library (docs/model.md, "Choices", "Income"), the bits the solve priced."""
    m = model
    nA, nS, nP, nT = solution.value.shape
    A, S, p = np.meshgrid(m.Astates, m.Sstates, np.arange(nP), indexing="ij")
    option = np.where(solution.adjusts, _capi.DURABLES_OPTION_ADJUST, _capi.DURABLES_OPTION_KEEP)
    drawn = m.TSprobabilities > 0
    above = np.zeros(solution.c_rule.shape, dtype=bool)
    below = np.zeros(solution.c_rule.shape, dtype=bool)
    rented = None
    if m.rent_grid.size:
        # A renter's rented quantity, as its rule rents it; an owner's sale
        # of the whole stock (docs/model.md, "Renting").
        rented = _capi.rented_rule(solution)
        sells_out = (S[..., None] > 0) & (solution.i_rule == -((1 - m.delta) * S[..., None])) & solution.feasible
        option = np.where(sells_out, _capi.DURABLES_OPTION_SELL_OUT, option)
        option = np.where(solution.feasible, option, _capi.DURABLES_OPTION_INFEASIBLE)  # nothing rented
    for t in range(nT - 1):  # a period at a time: the next assets of every shock of one period
        budget = _capi.budget(m, A, S, p, np.full(A.shape, t), solution.c_rule[..., t], solution.i_rule[..., t],
                              option[..., t], None if rented is None else rented[..., t])
        nxt = budget["a_next"][:, drawn].reshape(A.shape + (-1,))
        above[..., t] = (nxt > m.Astates[-1]).any(axis=-1)
        below[..., t] = (nxt < m.Astates[0]).any(axis=-1)
    return above & solution.feasible, below & solution.feasible


def window_edges(model: Model, solution: Solution) -> tuple[np.ndarray, np.ndarray]:
    """(on_edge, known) by state of the decision periods. A windowed period
    t <= N-4 searches around the same option's choice of period t+1; the
    rules show that choice when the state chose the same option (keep: no
    investment; adjust: an investment) in both periods. A choice is on an
    edge when it is at an end of its window that is not an end of the grid."""
    m = model
    nT = solution.numTstates
    ci = _indices(m.Cdec, solution.c_rule)
    ii = _indices(m.Idec, solution.i_rule)
    shape = solution.c_rule.shape
    on_edge = np.zeros(shape, dtype=bool)
    known = np.zeros(shape, dtype=bool)
    if nT < 4:
        return on_edge, known
    nC, nI = m.numCdecs, m.numIdecs

    def edge(j, k, down, up, n):
        lo, hi = np.maximum(k - down, 0), np.minimum(k + up, n - 1)
        return ((j == lo) & (lo > 0)) | ((j == hi) & (hi < n - 1))

    j_c, j_i = ci[..., : nT - 3], ii[..., : nT - 3]
    k_c, k_i = ci[..., 1 : nT - 2], ii[..., 1 : nT - 2]
    z = m.IdecZeroIndex
    ok = (j_c >= 0) & (k_c >= 0) & (j_i >= 0) & (k_i >= 0)
    keep = ok & (j_i == z) & (k_i == z)
    adjust = ok & (j_i != z) & (k_i != z)
    on_keep = keep & edge(j_c, k_c, m.cWindowDown, m.cWindowUp, nC)
    on_adjust = adjust & (edge(j_c, k_c, m.cWindowDown, m.cWindowUp, nC)
                          | edge(j_i, k_i, m.iWindowDown, m.iWindowUp, nI))
    on_edge[..., : nT - 3] = on_keep | on_adjust
    known[..., : nT - 3] = keep | adjust
    return on_edge, known


def edge_columns(model: Model, solution: Solution) -> dict:
    """The check table's grid-edge columns (c_top ... a_below), by period."""
    rows = {}
    above, below = next_assets_outside(model, solution)
    feasible = solution.c_rule != NO_CHOICE
    snext = solution.next_stock()
    c, i = solution.c_rule, solution.i_rule
    rows["c_top"] = share_by_period(feasible & (c == model.Cdec[-1]) & (model.Cdec[-1] > model.Cdec[0]))
    rows["i_top"] = share_by_period(feasible & (i == model.Idec[-1]) & (model.Idec[-1] > 0))
    rows["i_bottom"] = share_by_period(feasible & (i == model.Idec[0]) & (model.Idec[0] < 0))
    with np.errstate(invalid="ignore"):
        rows["s_above"] = share_by_period(feasible & (snext > model.Sstates[-1]))
    rows["a_above"] = share_by_period(above)
    rows["a_below"] = share_by_period(below)
    return rows


def reached_edges(model, panel) -> dict[str, float]:
    """The shares of the simulated household-periods at each grid edge of
    the table (the next assets as drawn, not with positive probability)."""
    acted = panel.option != 3
    flags = panel.flags
    return {
        "c_top": float(np.mean(acted & (panel.c >= model.Cdec[-1]) & (model.Cdec[-1] > model.Cdec[0]))),
        "i_top": float(np.mean(acted & (panel.i == model.Idec[-1]) & (model.Idec[-1] > 0))),
        "i_bottom": float(np.mean(acted & (panel.i == model.Idec[0]) & (model.Idec[0] < 0))),
        "s_above": float(np.mean((flags & 8) != 0)),
        "a_above": float(np.mean((flags & 4) != 0)),
        "a_below": float(np.mean((flags & 2) != 0)),
    }


def edge_verdicts(model: Model, tot: dict, reached: dict | None) -> list[str]:
    """One line per grid edge: a warning where states reach it, or, with
    households simulated (``reached``: of :func:`reached_edges`), where they
    reach it; grid states beyond their reach are reported, not warned about."""
    lines = []
    edges = (
        ("c_top", f"consumption grid: {{}} of state-periods choose the top of Cdec "
                  f"({model.Cdec[-1]:g}); extend Cdec upward",
         "consumption grid: no state chooses the top of Cdec"),
        ("i_top", f"investment grid: {{}} of state-periods choose the largest purchase "
                  f"({model.Idec[-1]:g}); extend Idec upward",
         "investment grid: no state chooses the largest purchase"),
        ("i_bottom", f"investment grid: {{}} of state-periods choose the largest sale "
                     f"({model.Idec[0]:g}); extend Idec downward",
         "investment grid: no state chooses the largest sale"),
        ("s_above", f"stock grid: {{}} of state-periods carry a stock above the top of Sstates "
                    f"({model.Sstates[-1]:g}), valued as if at the top; extend Sstates",
         "stock grid: no next stock lies above Sstates"),
        ("a_above", f"asset grid: {{}} of state-periods may reach assets above the top of "
                    f"Astates ({model.Astates[-1]:g}), valued as if at the top; extend Astates",
         "asset grid: no next assets lie above Astates"),
        ("a_below", f"asset grid: {{}} of state-periods may reach assets below the bottom of "
                    f"Astates ({model.Astates[0]:g}), valued as minus infinity",
         "asset grid: no next assets lie below Astates"),
    )
    for key, bad, good in edges:
        share = tot[key]
        warn = share > 0 if reached is None else reached[key] > 0
        if warn:
            line = f"WARNING: {bad.format(percent(share))}"
            if reached is not None:
                line += f" ({percent(reached[key])} of the simulated household-periods)"
        elif share > 0:
            line = (f"ok: {good.split(': ', 1)[0]}: no simulated household reaches {EDGE_NAMES[key]} "
                    f"({percent(share)} of the grid's state-periods do, beyond the households' reach)")
        else:
            line = f"ok: {good}"
        lines.append(line)
    return lines
