"""The accuracy check of a solve: how far a windowed solve (or a saved
solution) is from the full search, which choices sit on the edge of a window
or a grid, and how much one unit in the last place of ``beta`` moves.

:func:`check` returns a pandas DataFrame with one row per decision period
(the columns are listed in :data:`COLUMNS` and in docs/model.md, "Checking a
solve"); ``table.attrs`` holds the search mode checked, the verdict lines
and the totals. :func:`write_check` writes the table as CSV and a plot of
the loss by period as PNG.
"""

from __future__ import annotations

import math
import os
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from . import formats
from .check_edges import edge_columns, edge_verdicts, percent, reached_edges, share_by_period, window_edges
from .check_euler import EULER_HOUSEHOLDS, check_households, euler_columns, euler_lines
from .errors import DamagedFile, DurablesError
from .model import NO_CHOICE, Model
from .plausibility import PlausibilityWarning
from .plots import plot_check, pyplot
from .progress import ProgressBar
from .results import writing
from .solution import CORNERED_VALUE, Solution
from .solve import solve

__all__ = ["check", "write_check", "check_to_folder", "CheckFailed", "COLUMNS", "PROBE_TOLERANCE",
           "CHECK_CSV", "CHECK_PNG", "CHECK_FILES", "EULER_HOUSEHOLDS"]

#: A value "moves" in the one-ulp probe when it changes by more than this,
#: relative to its size.
PROBE_TOLERANCE = 1e-9
#: The same for the continuous search, whose levels are found to a relative
#: tolerance near 6e-5: a value moves beyond 1e-5, a rule when its
#: investment changes or its consumption by more than 1e-3 relative.
PROBE_TOLERANCE_CONTINUOUS = 1e-5
PROBE_RULE_TOLERANCE_CONTINUOUS = 1e-3

CHECK_CSV = "check.csv"
CHECK_PNG = "check.png"
#: The files of a check's folder; the table first: it is what makes one.
CHECK_FILES = (CHECK_CSV, CHECK_PNG)

#: The columns of the table, one row per decision period.
COLUMNS = {
    "t": "period index",
    "T": "time-state value of the period (Tstates)",
    "age": "age of the period, start_age + T (only when start_age is set)",
    "states": "states of the period",
    "rules_differ": "share of states whose rule (c, I) differs from the full search's",
    "full_better": "share of states where the full search's value is strictly higher",
    "lost": "share of states with an ordinary value in the full search but none checked "
            "(no feasible choice, or a value reached from minus infinity)",
    "loss_max": "largest value loss, full minus checked, in utility units",
    "loss_mean": "mean value loss over the states with ordinary values in both",
    "loss_max_pct": "largest loss as a consumption equivalent, percent",
    "loss_mean_pct": "mean loss as a consumption equivalent, percent",
    "window_edge": "share of the windowed choices that sit on an edge of their window "
                   "(empty: no window this period)",
    "c_top": "share of states choosing the top of Cdec",
    "i_top": "share of states choosing the top of Idec (a purchase)",
    "i_bottom": "share of states choosing the bottom of Idec (a sale)",
    "s_above": "share of states whose next stock lies above the Sstates grid",
    "a_above": "share of states whose next assets lie above the Astates grid with positive "
               "probability",
    "a_below": "share of states whose next assets lie below the Astates grid with positive "
               "probability",
    "euler_mean": "mean log10 Euler-equation error of the simulated households (keepers and adjusters)",
    "euler_p90": "90th percentile of the log10 Euler-equation error",
    "euler_keep": "mean log10 Euler-equation error of the keepers",
    "euler_adjust": "mean log10 Euler-equation error of the adjusters",
    "probe_moved": "values that move by more than 1e-9 relative when beta moves by one ulp",
    "probe_rules": "rules that change when beta moves by one ulp",
}


class CheckFailed(DurablesError, ValueError):
    """The check cannot run: a saved solution is missing, unreadable, or
    from another model."""


# --------------------------------------------------------------------------
# Pieces of the model the check needs (docs/model.md)
# --------------------------------------------------------------------------

def _utility(model: Model, c: float, s: float) -> float:
    """u(c, S) of docs/model.md, "Utility"."""
    q = s ** model.theta * c ** (1 - model.theta)
    return math.log(q) if model.rho == 1 else q ** (1 - model.rho) / (1 - model.rho)


def _discount_sums(model: Model) -> np.ndarray:
    """D_t = sum of beta^k for k = 0 .. N-2-t: the weight of a utility
    received in every remaining decision period, by period t."""
    n = model.numTstates - 1
    powers = model.beta ** np.arange(n)
    return np.cumsum(powers)[::-1].copy()


def _ordinary(model: Model, value: np.ndarray) -> np.ndarray:
    """True where a decision-period value comes from utilities alone: it is
    at least D_t times the lowest utility on the grids (less a margin for
    probabilities that sum to 1 within 1e-9). A value below that bound
    has a term reached from minus infinity (a state or an outcome below the
    grids) and is left out of the losses."""
    c = model.Cdec[model.Cdec > 0]
    s = model.Sstates[model.Sstates > 0]
    v = value[..., :-1]
    if c.size == 0 or s.size == 0:
        return np.zeros(v.shape, dtype=bool)
    try:
        lowest = _utility(model, float(c[0]), float(s[0]))
    except (OverflowError, ZeroDivisionError):
        lowest = -math.inf
    with np.errstate(over="ignore", invalid="ignore"):
        bound = _discount_sums(model) * lowest
        bound = bound - 1e-3 * np.abs(bound)
    # A utility beyond the doubles: fall back on the package's own threshold.
    bound = np.where(np.isfinite(bound), bound, CORNERED_VALUE)
    return v >= bound


def consumption_equivalent(model: Model, full: np.ndarray, checked: np.ndarray) -> np.ndarray:
    """The consumption-equivalent loss lambda of docs/model.md, "Checking a
    solve", in percent, for decision-period values (last axis the period):
    the proportional rise of consumption in every remaining period that lifts
    the checked value to the full one. NaN where theta = 1 (consumption
    does not enter utility) or the ratio is not positive."""
    nT = full.shape[-1]
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if model.theta >= 1:
            return np.full(full.shape, np.nan)
        if model.rho == 1:
            d = _discount_sums(model)[:nT]
            lam = np.expm1((full - checked) / ((1 - model.theta) * d))
        else:
            ratio = full / checked
            lam = np.expm1(np.log(ratio) / ((1 - model.theta) * (1 - model.rho)))
            lam = np.where(ratio > 0, lam, np.nan)
    return 100.0 * lam + 0.0  # + 0.0: no "-0" in the table


# --------------------------------------------------------------------------
# The check
# --------------------------------------------------------------------------

def _load_solution(where: str | os.PathLike) -> Solution:
    path = Path(where)
    if path.is_dir():
        path = path / "solution.npz"
    if not path.is_file():
        raise CheckFailed(f"{path}: no solution there (write one with 'durables solve --out DIR')")
    try:
        solution = Solution.load(path)
    except DamagedFile as exc:  # names the file and what is wrong
        raise CheckFailed(str(exc)) from None
    except (OSError, ValueError, KeyError) as exc:
        raise CheckFailed(f"{path}: cannot read the solution: {exc}") from None
    if solution.model is None:
        raise CheckFailed(f"{path}: the solution carries no model to solve again")
    return solution


def _differing_fields(a: Model, b: Model) -> list[str]:
    da, db = a.to_dict(), b.to_dict()
    return [k for k in da if k != "search" and not (
        np.array_equal(np.asarray(da[k]), np.asarray(db[k])) if isinstance(da[k], np.ndarray)
        else da[k] == db[k])]


def _solve(model: Model, search: str, threads, progress: bool, label: str,
           end_of_life: dict) -> Solution:
    bar = ProgressBar(label=label, full_periods=2 if search == "windowed" else 0) if progress else None
    try:
        return solve(model, threads=threads, progress=bar if bar is not None else False,
                     search=search, **end_of_life)
    finally:
        if bar is not None:
            bar.close()


def check(model: Model | None, solution: Solution | str | os.PathLike | None = None,
          search: str | None = None, threads: int | None = None,
          progress: bool = False, euler: int = EULER_HOUSEHOLDS, grids: int | None = None):
    """Checks a solve against the full search and returns the table
    (pandas DataFrame, one row per decision period; see :data:`COLUMNS`).

    Without ``solution`` the model is solved in ``search`` mode (default:
    the model's own) and in full; with one (a Solution, a .npz file or a
    directory of ``durables solve``) that solution is checked, in the mode
    it was solved in, against a fresh full solve of its model. ``model``
    may then be None; when given it must be the solution's model (the
    search mode aside). The one-ulp probe solves once more in the checked
    mode with ``beta`` moved up by one unit in the last place.

    ``euler``: the households (simulated from the model's initial states,
    seed 0) whose Euler-equation errors and grid edges are measured; 0:
    none (the edges are then judged on the grid states). ``grids``: a
    refinement factor (2 or more) for the grid convergence of
    :func:`durables.convergence` (its table in ``attrs["convergence"]``,
    its verdict among the verdicts); None: not measured.

    ``table.attrs``: "search" (the mode checked), "verdicts" (one line per
    finding), "totals" (the shares over all state-periods and counts),
    "model", "euler" (the :class:`~durables.euler.EulerErrors`, or None).
    """
    import pandas as pd

    if solution is not None:
        checked = solution if isinstance(solution, Solution) else _load_solution(solution)
        if checked.model is None:
            raise CheckFailed("the solution carries no model to solve again")
        if model is not None:
            differ = _differing_fields(model, checked.model)
            if differ:
                raise CheckFailed("the solution was solved from another model: it differs in "
                                  + ", ".join(differ))
        model = checked.model
        mode = checked.search
        if search is not None and search != mode:
            raise CheckFailed(f"the solution was solved with the {mode} search, not {search}")
    else:
        if model is None:
            raise CheckFailed("give a model or a solution to check")
        mode = search or model.search
        model = model.replace(search=mode) if mode != model.search else model
        checked = None
    # A saved solution is compared with solves of the same end of life.
    end_of_life = ({} if checked is None else
                   {"terminal_value": checked.terminal_value, "survival": checked.survival})
    steps = 2 + (checked is None and mode != "full")
    step = iter(range(1, steps + 1))
    if checked is None:
        if mode != "full":
            checked = _solve(model, mode, threads, progress, f"{mode} solve ({next(step)}/{steps})",
                             end_of_life)
            full = _solve(model, "full", threads, progress, f"full solve ({next(step)}/{steps})",
                          end_of_life)
        else:
            full = checked = _solve(model, "full", threads, progress,
                                    f"full solve ({next(step)}/{steps})", end_of_life)
    else:
        full = _solve(model, "full", threads, progress, f"full solve ({next(step)}/{steps})",
                      end_of_life)
    with warnings.catch_warnings():
        # The model's own warnings were given; one ulp more says nothing new.
        warnings.simplefilter("ignore", PlausibilityWarning)
        nudged = model.replace(beta=float(np.nextafter(model.beta, np.inf)))
        probe = _solve(nudged, mode, threads, progress, f"one-ulp probe ({next(step)}/{steps})",
                       end_of_life)

    windows = window_edges(model, checked) if mode == "windowed" else None
    table = _table(model, checked, full, probe, windows, pd, mode)
    households, panel = check_households(model, checked, mode, euler, threads)
    reached = reached_edges(model, panel) if panel is not None else None
    errors = euler_columns(model, households, panel, threads, table)
    table.attrs["search"] = mode
    table.attrs["model"] = model
    table.attrs["euler"] = errors
    table.attrs["totals"] = _totals(checked, windows, table)
    if mode == "continuous":
        table.attrs["totals"].update(_continuous_gains(model, checked, full))
    table.attrs["verdicts"] = _verdicts(model, mode, table.attrs["totals"], errors, reached)
    table.attrs["convergence"] = None
    if grids is not None:
        from .convergence import add_to_check

        add_to_check(table, model, grids, mode, threads, checked, progress)
    return table


def _table(model, checked, full, probe, windows, pd, mode="full"):
    nA, nS, nP, nT = checked.value.shape
    periods = nT - 1
    differ = (checked.c_rule != full.c_rule) | (checked.i_rule != full.i_rule)
    vc, vf = checked.value[..., :-1], full.value[..., :-1]
    ord_c, ord_f = _ordinary(model, checked.value), _ordinary(model, full.value)
    both = ord_c & ord_f
    loss = np.where(both, vf - vc, np.nan)
    ce = np.where(both, consumption_equivalent(model, vf, vc), np.nan)
    if mode == "continuous":
        moved = np.abs(probe.value - checked.value) > PROBE_TOLERANCE_CONTINUOUS * np.abs(checked.value)
        probe_rules = ((np.abs(probe.c_rule - checked.c_rule) > PROBE_RULE_TOLERANCE_CONTINUOUS
                        * np.abs(checked.c_rule)) | (probe.i_rule != checked.i_rule))
    else:
        moved = np.abs(probe.value - checked.value) > PROBE_TOLERANCE * np.abs(checked.value)
        probe_rules = (probe.c_rule != checked.c_rule) | (probe.i_rule != checked.i_rule)
    rows: dict[str, Any] = {
        "t": np.arange(periods),
        "T": model.Tstates[:-1],
        **({"age": model.ages[:-1]} if model.start_age else {}),
        "states": np.full(periods, nA * nS * nP),
        "rules_differ": share_by_period(differ),
        "full_better": share_by_period(vf > vc),
        "lost": share_by_period(ord_f & ~ord_c),
    }

    def stat(fn, x):
        out = np.full(periods, np.nan)
        has = np.any(~np.isnan(x), axis=(0, 1, 2))
        if has.any():
            out[has] = fn(x[..., has], axis=(0, 1, 2))
        return out

    rows["loss_max"] = stat(np.nanmax, loss)
    rows["loss_mean"] = stat(np.nanmean, loss)
    rows["loss_max_pct"] = stat(np.nanmax, ce)
    rows["loss_mean_pct"] = stat(np.nanmean, ce)
    rows["window_edge"] = np.full(periods, np.nan)
    if windows is not None:
        on_edge, known = windows
        n_known = known.sum(axis=(0, 1, 2))
        has = n_known > 0
        rows["window_edge"][has] = on_edge.sum(axis=(0, 1, 2))[has] / n_known[has]
    rows.update(edge_columns(model, checked))
    rows["probe_moved"] = moved[..., :-1].sum(axis=(0, 1, 2))
    rows["probe_rules"] = probe_rules.sum(axis=(0, 1, 2))
    return pd.DataFrame(rows, columns=[c for c in COLUMNS if c in rows])


def _continuous_gains(model, checked, full) -> dict[str, Any]:
    """The share of decision states where the continuous value is above the
    full search's, and the largest gain as a consumption equivalent (as a
    negative loss, in percent)."""
    vc, vf = checked.value[..., :-1], full.value[..., :-1]
    both = _ordinary(model, checked.value) & _ordinary(model, full.value)
    ce = np.where(both, consumption_equivalent(model, vf, vc), np.nan)
    return {"continuous_better": float(np.mean(vc > vf)) if vc.size else 0.0,
            "loss_min_pct": float(np.nanmin(ce)) if np.any(~np.isnan(ce)) else math.nan}


def _totals(checked, windows, table) -> dict[str, Any]:
    states = table["states"].to_numpy()
    weight = states / states.sum() if states.sum() else states

    def over_all(col):
        return float(np.sum(table[col].to_numpy() * weight))

    totals = {name: over_all(name) for name in ("rules_differ", "full_better", "lost", "c_top",
                                                 "i_top", "i_bottom", "s_above", "a_above",
                                                 "a_below")}
    totals["state_periods"] = int(states.sum())
    feasible = checked.c_rule != NO_CHOICE
    totals["infeasible"] = float(np.mean(~feasible)) if feasible.size else 0.0
    totals["rules_differ_count"] = int(round(totals["rules_differ"] * states.sum()))
    for col in ("loss_max", "loss_max_pct"):
        x = table[col].to_numpy()
        totals[col] = float(np.nanmax(x)) if np.any(~np.isnan(x)) else math.nan
        totals[col + "_t"] = int(np.nanargmax(x)) if np.any(~np.isnan(x)) else None
    if windows is not None:
        on_edge, known = windows
        totals["window_edge"] = float(on_edge.sum() / known.sum()) if known.sum() else math.nan
        windowed = checked.c_rule[..., : max(checked.numTstates - 3, 0)] != NO_CHOICE
        totals["window_known"] = float(known.sum() / windowed.sum()) if windowed.sum() else math.nan
    values = checked.value[..., :-1].size
    totals["probe_moved"] = int(table["probe_moved"].sum())
    totals["probe_moved_share"] = totals["probe_moved"] / values if values else 0.0
    totals["probe_rules"] = int(table["probe_rules"].sum())
    return totals


def _verdicts(model, mode, tot, errors=None, reached=None) -> list[str]:
    lines = []
    T = model.Tstates
    if tot["state_periods"] and tot["infeasible"] == 1:
        # Every finding below would be about states that choose nothing.
        return ["WARNING: feasibility: 100% of state-periods have no feasible choice: every "
                "asset level is below the floor or no choice is affordable; nothing else is "
                "checked (docs/model.md, \"The Bellman equation\")"]

    def at(key):
        t = tot.get(key + "_t")
        return "" if t is None else f" at t = {t} (T = {T[t]:g})"

    if mode == "full" and tot["rules_differ"] == 0 and tot["full_better"] == 0:
        pass  # the full search against itself: nothing to say
    elif mode == "continuous":
        gain = -tot["loss_min_pct"] if not math.isnan(tot.get("loss_min_pct", math.nan)) else math.nan
        if tot["full_better"] == 0:
            lines.append(f"ok: continuous search: every value at least the full search's, higher at "
                         f"{percent(tot['continuous_better'])} of state-periods"
                         + (f" (by up to {gain:.3g}% of consumption)" if not math.isnan(gain) else ""))
        else:
            lines.append(f"WARNING: continuous search: the full search's value is higher at "
                         f"{percent(tot['full_better'])} of state-periods")
    elif tot["rules_differ"] == 0 and tot["full_better"] == 0:
        lines.append("ok: window misses: none, the windowed rules and values equal the full "
                     "search's")
    else:
        loss = (f"; the full search is better at {percent(tot['full_better'])} of state-periods, "
                f"by up to {tot['loss_max']:.3g} in value{at('loss_max')}"
                if not math.isnan(tot["loss_max"]) else "")
        ce = (f", {tot['loss_max_pct']:.3g}% of consumption{at('loss_max_pct')}"
              if not math.isnan(tot["loss_max_pct"]) else "")
        lost = (f"; {percent(tot['lost'])} of state-periods lose their ordinary value"
                if tot["lost"] else "")
        lines.append(f"WARNING: window misses: rules differ from the full search at "
                     f"{percent(tot['rules_differ'])} of state-periods "
                     f"({tot['rules_differ_count']:,}){loss}{ce}{lost}")
    if mode == "windowed":
        share = tot["window_edge"]
        known = (f" (of the {percent(tot['window_known'])} whose window the rules show)"
                 if not math.isnan(tot.get("window_known", math.nan)) else "")
        if math.isnan(share):
            lines.append("ok: window edges: no windowed period")
        elif share > 0:
            lines.append(f"WARNING: window edges: {percent(share)} of the windowed choices{known} "
                         "sit on an edge of their window: a wider window may find better")
        else:
            lines.append(f"ok: window edges: no windowed choice{known} sits on an edge of its window")
    lines.append(f"ok: feasibility: {percent(tot['infeasible'])} of state-periods have no feasible "
                 "choice" if tot["infeasible"] else "ok: feasibility: every state has a feasible choice")
    lines += edge_verdicts(model, tot, reached)
    lines += euler_lines(model, mode, errors)
    tolerance = PROBE_TOLERANCE_CONTINUOUS if mode == "continuous" else PROBE_TOLERANCE
    if tot["probe_moved"]:
        lines.append(f"WARNING: one-ulp probe: moving beta by one unit in the last place moves "
                     f"{tot['probe_moved']:,} values ({percent(tot['probe_moved_share'])}) by more "
                     f"than {tolerance:g} relative and changes {tot['probe_rules']:,} rules"
                     + (": the windowed results hang on near-ties; the full search confines a "
                        "near-tie to one rule" if mode == "windowed" else ""))
    else:
        turned = (f"; {tot['probe_rules']:,} rules change between near-tied choices"
                  if tot["probe_rules"] else "")
        lines.append(f"ok: one-ulp probe: moving beta by one unit in the last place moves no "
                     f"value by more than {tolerance:g} relative{turned}")
    return lines


def write_check(table, out_dir: str | os.PathLike, dpi: int = 120) -> list[Path]:
    """Writes ``check.csv`` (the table) and ``check.png`` (the loss by
    period) into out_dir and returns the two paths."""
    out = Path(out_dir)
    csv = out / CHECK_CSV
    formats.atomic_write_text(csv, table.to_csv(index=False, float_format="%.10g"))
    ax = plot_check(table)
    png = out / CHECK_PNG
    try:
        with formats.atomic_file(png, "wb") as fh:
            ax.figure.savefig(fh, format="png", dpi=dpi)
    finally:
        pyplot().close(ax.figure)
    return [csv, png]


def check_to_folder(model: Model | None, out: str | os.PathLike, solution=None, search: str | None = None,
                    threads: int | None = None, progress: bool = False, force: bool = False,
                    euler: int = EULER_HOUSEHOLDS, grids: int | None = None):
    """``durables check``: the check of :func:`check` with its table and
    plot written into the folder out (:mod:`durables.results`), which is
    checked and held before the first solve. Returns the table and the
    files written."""
    with writing(out, CHECK_FILES, force, "check", "no check written") as folder:
        table = check(model, solution=solution, search=search, threads=threads, progress=progress, euler=euler,
                      grids=grids)
        write_check(table, folder.staging)
    return table, folder.written
