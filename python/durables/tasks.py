"""One task of a sweep or an estimation: a model at one parameter point,
solved (and simulated, when asked), reduced to its moments.

A :class:`PointTask` carries the model file's text, the point and the
settings, and :func:`run_point` returns a small :class:`PointResult`
(status, message, seconds, moments), so that only these travel between a
worker and the client. Moments are ``((name, age), value)`` pairs, age NaN
for a moment of the whole panel.

Without a simulation, the moments come from a function of the solution
(``PointTask.moments``; default :func:`rule_moments`, the rules averaged
over the grid states; :func:`distribution_moments`, a simulation's moments
without its noise). With ``households`` set, the model is simulated
with ``durables.simulate`` at the task's seed, the same at every point
(common random numbers), and reduced by ``durables.moments`` with the
task's ``moments`` function passed as its ``extra``.
"""

from __future__ import annotations

import dataclasses
import math
import time
from typing import Any, Callable, Mapping

import numpy as np

from .errors import DurablesError, ModelError
from .moments import moments
from .parameters import ModelSource
from .simulate import simulate
from .solve import solve

__all__ = ["PointTask", "CallTask", "PointResult", "run_point", "run_task", "lost_point", "rule_moments",
           "distribution_moments", "moment_pairs",
           "COMPLETE", "INVALID", "FAILED"]

COMPLETE = "complete"
INVALID = "invalid"   # the point makes no valid model: its message says why
FAILED = "failed"     # the solve or the simulation failed, or its worker died


@dataclasses.dataclass(frozen=True)
class PointTask:
    source: ModelSource
    values: Mapping[str, float]
    threads: int = 1
    households: int | None = None
    seed: int = 0
    moments: Callable | None = None
    search: str = "full"


@dataclasses.dataclass(frozen=True)
class PointResult:
    values: Mapping[str, float]
    status: str
    message: str
    seconds: float
    solve_seconds: float
    moments: tuple[tuple[tuple[str, float], float], ...]

    def moment_dict(self) -> dict[tuple[str, float], float]:
        return dict(self.moments)


def moment_pairs(moments: Any) -> tuple[tuple[tuple[str, float], float], ...]:
    """Moments as ((name, age), value) pairs from a DataFrame with the
    columns name, age, value, or from a mapping {(name, age) or name: value}."""
    if hasattr(moments, "columns"):
        rows = zip(moments["name"], moments["age"], moments["value"])
    else:
        rows = ((k[0], k[1], v) if isinstance(k, tuple) else (k, math.nan, v)
                for k, v in dict(moments).items())
    pairs = []
    for name, age, value in rows:
        age = float(age) if age is not None else math.nan
        pairs.append(((str(name), age), float(value)))
    return tuple(pairs)


def rule_moments(solution) -> dict[tuple[str, float], float]:
    """Moments of the solved rules at fixed states (the rule moments of
    docs/model.md, "Estimation by simulated moments"): for each decision
    period (age = start_age + its Tstates value), over the grid states with a feasible
    choice, each weighted equally: the mean consumption (``rule_c``), the
    share that adjusts the stock (``rule_adjust``) and the mean stock
    carried into the next period (``rule_next_stock``)."""
    feasible = solution.feasible
    next_stock = solution.next_stock()
    adjusts = solution.adjusts
    out: dict[tuple[str, float], float] = {}
    for t in range(solution.numTstates - 1):
        ok = feasible[..., t]
        n = int(ok.sum())
        age = float(solution.ages[t])
        if n == 0:
            for name in ("rule_c", "rule_adjust", "rule_next_stock"):
                out[(name, age)] = math.nan
            continue
        out[("rule_c", age)] = float(np.sum(solution.c_rule[..., t][ok]) / n)
        out[("rule_adjust", age)] = float(np.sum(adjusts[..., t][ok]) / n)
        out[("rule_next_stock", age)] = float(np.sum(next_stock[..., t][ok]) / n)
    return out


def distribution_moments(solution):
    """The moments of :func:`durables.distribution` (the distribution over
    the grid states moved with the solved rules, from the model file's
    initial states): those of a simulation, without its noise. One thread:
    the engine runs many points side by side."""
    from .distribution import distribution

    return distribution(solution, threads=1)


def run_point(task: PointTask) -> PointResult:
    """Solves (and simulates) the model at the task's point. Errors are
    reported in the result: an invalid point as INVALID, anything else that
    goes wrong (including in a moment function) as FAILED."""
    started = time.perf_counter()
    solve_seconds = math.nan
    try:
        model = task.source.with_values(task.values)
        solution = solve(model, threads=task.threads, progress=False)
        solve_seconds = solution.seconds
        if task.households:
            # A continuous solve's households refine as it does (its full search).
            search = "continuous" if task.search == "full" and solution.search == "continuous" else task.search
            panel = simulate(solution, households=task.households, seed=task.seed,
                             search=search, threads=task.threads)
            pairs = moment_pairs(moments(panel, extra=task.moments))
        else:
            pairs = moment_pairs((task.moments or rule_moments)(solution))
    except DurablesError as exc:
        status = INVALID if isinstance(exc, ModelError) or getattr(exc, "invalid_input", False) \
            else FAILED
        return PointResult(dict(task.values), status, str(exc), time.perf_counter() - started,
                           solve_seconds, ())
    except Exception as exc:  # noqa: BLE001 - a fault of a moment function: reported, not lost
        return PointResult(dict(task.values), FAILED, f"{type(exc).__name__}: {exc}",
                           time.perf_counter() - started, solve_seconds, ())
    return PointResult(dict(task.values), COMPLETE, "", time.perf_counter() - started,
                       solve_seconds, pairs)


@dataclasses.dataclass(frozen=True)
class CallTask:
    """A task that calls a user's ``evaluate(values) -> moments`` (a
    DataFrame with name, age, value, or a mapping; see :func:`moment_pairs`)."""

    evaluate: Callable[[Mapping[str, float]], Any]
    values: Mapping[str, float]


def run_task(task: "PointTask | CallTask") -> PointResult:
    """Runs either kind of task."""
    if isinstance(task, PointTask):
        return run_point(task)
    started = time.perf_counter()
    try:
        pairs = moment_pairs(task.evaluate(dict(task.values)))
    except ModelError as exc:
        return PointResult(dict(task.values), INVALID, str(exc), time.perf_counter() - started,
                           math.nan, ())
    except Exception as exc:  # noqa: BLE001 - reported in the result
        return PointResult(dict(task.values), FAILED, f"{type(exc).__name__}: {exc}",
                           time.perf_counter() - started, math.nan, ())
    return PointResult(dict(task.values), COMPLETE, "", time.perf_counter() - started,
                       math.nan, pairs)


def lost_point(task: PointTask, exc: BaseException) -> PointResult:
    """The result of a task whose workers all died."""
    return PointResult(dict(task.values), FAILED, f"every worker that ran it died ({exc})",
                       math.nan, math.nan, ())
