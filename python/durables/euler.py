"""Euler-equation errors of a solution (docs/model.md, "Euler-equation errors").

    errors = durables.euler_errors(solution)            # over simulated households
    errors = durables.euler_errors(solution, points="grid")
    errors.summary()      # by age and kind: count, mean log10 error, percentiles
    errors.verdict()      # one line

The library prices each point and its next states with the simulation's own
decision (durables_euler_errors); this module picks the points, and formats.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

import numpy as np

from . import _capi
from .errors import DURABLES_OK, BadArgument
from .model import MINUS_INFINITY

__all__ = ["euler_errors", "EulerErrors", "KINDS"]

#: kind code -> name (the top-of-grid bit aside).
KINDS = {
    _capi.DURABLES_EULER_KEEP: "keep",
    _capi.DURABLES_EULER_ADJUST: "adjust",
    _capi.DURABLES_EULER_AT_FLOOR: "floor",
    _capi.DURABLES_EULER_LAST_PERIOD: "last",
    _capi.DURABLES_EULER_UNDEFINED: "undefined",
}
PERCENTILES = (5, 50, 90, 95)
# log10 of an error that is exactly 0: the smallest relative step of a double.
LOG10_FLOOR = float(np.log10(np.finfo(np.float64).eps))


@dataclass
class EulerErrors:
    """Per-point results: period t, age T, state (A, S, p), consumption c,
    kind (see :data:`KINDS`), top (c at the top of Cdec), error |1 - c~/c|
    (NaN where not defined) and log10 of it."""

    t: np.ndarray
    T: np.ndarray
    A: np.ndarray
    S: np.ndarray
    p: np.ndarray
    c: np.ndarray
    kind: np.ndarray
    top: np.ndarray
    error: np.ndarray
    points: str
    search: str
    #: The shares of the panel's household-periods at each grid edge (set by durables.check).
    reached: dict | None = None

    @property
    def log10(self) -> np.ndarray:
        with np.errstate(divide="ignore"):
            return np.maximum(np.log10(self.error), LOG10_FLOOR)

    @property
    def defined(self) -> np.ndarray:
        return (self.kind == _capi.DURABLES_EULER_KEEP) | (self.kind == _capi.DURABLES_EULER_ADJUST)

    def counts(self) -> dict[str, int]:
        """Points by kind, and the defined points at the top of Cdec."""
        out = {name: int(np.count_nonzero(self.kind == code)) for code, name in KINDS.items()}
        out["top_of_grid"] = int(np.count_nonzero(self.top & self.defined))
        return out

    def mean(self, kind: str | None = None) -> float:
        """Mean log10 error over the defined points (of one kind: "keep" or "adjust")."""
        mask = self.defined if kind is None else self.kind == {v: k for k, v in KINDS.items()}[kind]
        return float(np.mean(self.log10[mask])) if mask.any() else float("nan")

    def percentile(self, q: float) -> float:
        mask = self.defined
        return float(np.percentile(self.log10[mask], q)) if mask.any() else float("nan")

    def summary(self):
        """A DataFrame by age and kind (keep, adjust, all): the defined points,
        the mean and percentiles of the log10 error, and by age the points
        left out (at the floor, last period, undefined) and at the top of Cdec."""
        import pandas as pd

        rows = []
        log10 = self.log10
        for T in np.unique(self.T):
            at = self.T == T
            excluded = {name: int(np.count_nonzero(at & (self.kind == code)))
                        for code, name in KINDS.items() if name not in ("keep", "adjust")}
            for name, mask in (("keep", self.kind == _capi.DURABLES_EULER_KEEP),
                               ("adjust", self.kind == _capi.DURABLES_EULER_ADJUST),
                               ("all", self.defined)):
                values = log10[at & mask]
                row = {"T": T, "kind": name, "n": values.size,
                       "mean": float(values.mean()) if values.size else np.nan}
                for q in PERCENTILES:
                    row[f"p{q}"] = float(np.percentile(values, q)) if values.size else np.nan
                row["top_of_grid"] = int(np.count_nonzero(at & mask & self.top))
                row.update({f"n_{k}": v for k, v in excluded.items()})
                rows.append(row)
        return pd.DataFrame(rows)

    def verdict(self) -> str:
        """One line: the mean and 90th percentile of the log10 error, by kind, and what was left out."""
        n = self.counts()
        defined = n["keep"] + n["adjust"]
        if defined == 0:
            return f"WARNING: Euler errors: no {self.points} point has one (of {self.kind.size})"
        top = f", {n['top_of_grid']} at the top of the consumption grid" if n["top_of_grid"] else ""
        return (f"ok: Euler errors ({self.points}, {self.search} search): mean log10 {self.mean():.2f}, "
                f"p90 {self.percentile(90):.2f} (keep {self.mean('keep'):.2f}, adjust {self.mean('adjust'):.2f}) "
                f"over {defined} points; left out {n['floor']} at the floor, {n['last']} in the last "
                f"period, {n['undefined']} undefined{top}")


def _grid_points(solution, stride: int):
    """Every stride-th feasible grid state (a, s, p) of every decision period."""
    model = solution.model
    nA, nS, nP, nT = solution.value.shape
    a, s, p = np.meshgrid(np.arange(nA), np.arange(nS), np.arange(nP), indexing="ij")
    a, s, p = a.ravel()[::stride], s.ravel()[::stride], p.ravel()[::stride]
    t_list, a_list, s_list, p_list = [], [], [], []
    for t in range(nT - 1):
        feasible = solution.value[a, s, p, t] > MINUS_INFINITY
        t_list.append(np.full(np.count_nonzero(feasible), t))
        a_list.append(a[feasible])
        s_list.append(s[feasible])
        p_list.append(p[feasible])
    t = np.concatenate(t_list)
    return (t, np.asarray(model.Astates, dtype=np.float64)[np.concatenate(a_list)],
            np.asarray(model.Sstates, dtype=np.float64)[np.concatenate(s_list)], np.concatenate(p_list))


def euler_errors(solution, points: str = "households", households: int = 2000, seed: int = 0, initial=None,
                 search: str | None = None, threads: int = 0, grid_stride: int = 1, panel=None) -> EulerErrors:
    """Euler-equation errors of a solution at every household-period of a
    simulated panel (``points="households"``: ``households`` households
    from ``initial``, or the ``panel`` given) or at the grid states
    (``points="grid"``: every ``grid_stride``-th feasible state of every
    decision period). ``search``: how the decisions are found, as in
    :func:`durables.simulate` (by default the one that reproduces the solve)."""
    from .simulate import library_search, search_mode, simulate
    from .sizes import check_threads

    if solution.model is None:
        raise BadArgument("euler_errors needs a solution with its model (one read from CSV has only the grids)")
    search = search_mode(panel.search if search is None and panel is not None else search, solution)
    check_threads(threads)
    model = solution.model
    if points == "households":
        if panel is None:
            panel = simulate(solution, households=households, seed=seed, initial=initial, search=search,
                             threads=threads)
        n, periods = panel.A.shape
        t = np.broadcast_to(np.arange(periods), (n, periods)).ravel()
        A, S, p = panel.A.ravel(), panel.S.ravel(), panel.p.ravel()
    elif points == "grid":
        if isinstance(grid_stride, bool) or not isinstance(grid_stride, (int, np.integer)) or grid_stride < 1:
            raise BadArgument(f"grid_stride must be a whole number >= 1, got {grid_stride!r}")
        t, A, S, p = _grid_points(solution, int(grid_stride))
    else:
        raise BadArgument(f"points must be 'households' or 'grid', got {points!r}")
    count = np.asarray(t).size
    t = _capi.checked_integers("t", np.ravel(t), (count,))
    A = _capi.checked_doubles("A", np.ravel(A), (count,))
    S = _capi.checked_doubles("S", np.ravel(S), (count,))
    p = _capi.checked_integers("p", np.ravel(p), (count,))
    error = np.empty(count)
    c = np.empty(count)
    kind = np.empty(count, dtype=np.int32)

    lib = _capi.library()
    cm = _capi.CModel(model, solution.terminal_value, solution.survival)
    opts = _capi.DurablesSimOptions()
    lib.durables_default_sim_options(ctypes.byref(opts))
    opts.threads = threads
    opts.search = library_search(search, model)
    value, c_rule, i_rule = _capi.solution_buffers(model, solution)
    dp = lambda a: a.ctypes.data_as(_capi._dp) if a.size else None  # noqa: E731
    ip64 = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)) if a.size else None  # noqa: E731
    status = lib.durables_euler_errors(cm.ref, dp(value), dp(c_rule), dp(i_rule), count, ip64(t), dp(A), dp(S),
                                       ip64(p), ctypes.byref(opts), dp(error), dp(c),
                                       kind.ctypes.data_as(_capi._ip) if count else None)
    if status != DURABLES_OK:
        raise _capi.error(lib, status)
    top = (kind & _capi.DURABLES_EULER_TOP_OF_GRID) != 0
    kind = kind & ~np.int32(_capi.DURABLES_EULER_TOP_OF_GRID)
    ages = np.asarray(solution.Tstates, dtype=np.float64)
    return EulerErrors(t=t, T=ages[t], A=A, S=S, p=p, c=c, kind=kind, top=top, error=error, points=points,
                       search=search)
