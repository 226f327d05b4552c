"""The search of an estimation: a global stage of scrambled Sobol points
over the bounds (and the start), evaluated in parallel on the engine, then
a derivative-free polish (Nelder-Mead or Powell, on parameters scaled to
0..1 by their bounds) from the best few, run side by side. Simulated
moments of a discrete-choice model are step functions of the parameters, so
no gradient is used.

:class:`Evaluator` runs the points and remembers each one's objective
(docs/model.md, "Estimation by simulated moments"), moments and trace row.
"""

from __future__ import annotations

import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .diagnostics import basin_starts
from .engine import Engine, EngineLost, TaskProgress
from .errors import ModelError
from .estimation_problem import METHODS, Estimation
from .tasks import COMPLETE, PointResult, lost_point, run_task

__all__ = ["Evaluator", "search_parameters"]


class Evaluator:
    """Evaluates points on the engine, remembers every result (a point
    asked again is not run again) and the trace rows."""

    def __init__(self, problem: Estimation, engine: Engine):
        self.problem = problem
        self.engine = engine
        self.keys = [p.key for p in problem.parameters]
        self.targets = problem.targets
        self.W = problem.targets.W
        self.cache: dict[tuple[float, ...], tuple[float, np.ndarray | None, PointResult]] = {}
        self.trace: list[dict] = []
        self.lock = threading.Lock()
        # Threads of a task of the polish, whose few runs leave most workers
        # idle: their tasks may use the idle workers' threads (the results
        # are the same bits on any thread count).
        self.polish_threads = engine.threads
        # The polish's progress: f(evaluations done), None for none.
        self.polish_progress = None
        self.polish_done = 0
        # Each local run: start, objective, evaluations, converged or capped.
        self.runs: list[dict] = []
        # The results of an interrupted run of the same problem, by point:
        # taken in place of a task, so that a resumed estimation follows the
        # same path to the same bits.
        self.earlier: dict[tuple[float, ...], PointResult] = {}

    def _objective(self, result: PointResult) -> tuple[float, np.ndarray | None, str]:
        if result.status != COMPLETE:
            return math.inf, None, f"{result.status}: {result.message}"
        found = result.moment_dict()
        values = []
        for name, age in self.targets.keys:
            value = found.get((name, age))
            if value is None and math.isnan(age):
                value = next((v for (n, a), v in found.items() if n == name and math.isnan(a)), None)
            if value is None or not math.isfinite(value):
                where = "" if math.isnan(age) else f" at age {age:g}"
                return math.inf, None, f"moment {name}{where} is {'missing' if value is None else value}"
            values.append(value)
        m = np.array(values)
        g = m - self.targets.values
        return float(g @ self.W @ g), m, ""

    def _record(self, point: tuple[float, ...], result: PointResult) -> tuple[float, np.ndarray | None]:
        q, m, why = self._objective(result)
        self.cache[point] = (q, m, result)
        return q, m, why

    def _row(self, stage: str, run: int, point, q: float, why: str, seconds: float, cached: bool):
        with self.lock:
            self.trace.append({"stage": stage, "run": run, **dict(zip(self.keys, point)),
                               "objective": q, "status": "complete" if not why else why,
                               "seconds": seconds, "repeat": int(cached)})

    def many(self, points: list[tuple[float, ...]], stage: str, progress) -> list[float]:
        todo = [p for p in dict.fromkeys(points) if p not in self.cache]
        run = [p for p in todo if p not in self.earlier]
        tasks = [self.problem.task(dict(zip(self.keys, p)), self.engine.threads) for p in run]
        try:
            fresh = dict(zip(run, self.engine.map(run_task, tasks, label=stage, progress=progress,
                                                  failed=lost_point)))
        except EngineLost as exc:
            # What came back before the loss is kept for --resume.
            for p, r in zip(run, exc.results):
                if r is not None:
                    self._record(p, r)
            raise
        results = [fresh[p] if p in fresh else self.earlier[p] for p in todo]
        out = []
        for p, r in zip(todo, results):
            q, _, why = self._record(p, r)
            self._row(stage, 0, p, q, why, r.seconds, False)
        for p in points:
            out.append(self.cache[p][0])
        return out

    def one(self, point: tuple[float, ...], stage: str, run: int) -> float:
        with self.lock:
            hit = self.cache.get(point)
        if hit is not None:
            self._row(stage, run, point, hit[0], "" if math.isfinite(hit[0]) else "repeat", 0.0, True)
            return hit[0]
        task = self.problem.task(dict(zip(self.keys, point)), self.polish_threads)
        try:
            result = self.earlier.get(point) or self.engine.result(self.engine.submit(run_task, task))
        except Exception as exc:  # noqa: BLE001 - a task whose workers all died
            from distributed.scheduler import KilledWorker
            if not isinstance(exc, KilledWorker):
                raise
            result = lost_point(task, exc)
        with self.lock:
            q, _, why = self._record(point, result)
            self.polish_done += 1
            if self.polish_progress is not None:
                self.polish_progress(self.polish_done)
        self._row(stage, run, point, q, why, result.seconds, False)
        return q


    def evaluations(self):
        """Every point evaluated, with its result and its moments of the
        targets (a table: the parameters, status, message, seconds,
        solve_seconds, then one column per target moment, empty where the
        moment was missing): what --resume continues from."""
        import pandas as pd

        from .sweep import moment_column

        rows = []
        with self.lock:
            items = list(self.cache.items())
        for point, (_, _, result) in items:
            row = dict(zip(self.keys, point))
            row.update(status=result.status, message=result.message, seconds=result.seconds,
                       solve_seconds=result.solve_seconds)
            found = result.moment_dict()
            for name, age in self.targets.keys:
                if (name, age) in found:
                    row[moment_column(name, age)] = found[(name, age)]
            rows.append(row)
        columns = self.keys + ["status", "message", "seconds", "solve_seconds"] + \
            [moment_column(n, a) for n, a in self.targets.keys]
        return pd.DataFrame(rows, columns=columns)

    def resume_from(self, table) -> None:
        """Takes the evaluations of an interrupted run (:meth:`evaluations`,
        read back) as results of points not to run again."""
        from .sweep import moment_column

        columns = {moment_column(n, a): (n, a) for n, a in self.targets.keys}
        for row in table.to_dict("records"):
            point = tuple(float(row[k]) for k in self.keys)
            moments = tuple(((n, a), float(row[c])) for c, (n, a) in columns.items()
                            if c in row and not (isinstance(row[c], float) and math.isnan(row[c])))
            self.earlier[point] = PointResult(dict(zip(self.keys, point)), row["status"], row["message"],
                                              row["seconds"], row["solve_seconds"], moments)


def _scaled(problem: Estimation, unit: np.ndarray) -> tuple[float, ...]:
    """Parameters from a point of the unit cube (clipped into it)."""
    u = np.clip(np.asarray(unit, dtype=float), 0.0, 1.0)
    return tuple(float(p.lower + x * p.width) for p, x in zip(problem.parameters, u))


def _unit(problem: Estimation, point) -> np.ndarray:
    return np.array([(v - p.lower) / p.width for p, v in zip(problem.parameters, point)])


def _polish(problem: Estimation, evaluator: Evaluator, start: tuple[float, ...], run: int):
    from scipy.optimize import minimize

    d = len(problem.parameters)
    x0 = _unit(problem, start)
    f = lambda u: evaluator.one(_scaled(problem, u), "polish", run)  # noqa: E731
    bounds = [(0.0, 1.0)] * d
    if problem.method == "nelder-mead":
        # A first simplex a tenth of the bounds wide: wide enough to step over
        # the flat pieces of simulated moments.
        simplex = [x0]
        for k in range(d):
            v = x0.copy()
            v[k] = v[k] + 0.1 if v[k] + 0.1 <= 1.0 else v[k] - 0.1
            simplex.append(v)
        return minimize(f, x0, method="Nelder-Mead", bounds=bounds,
                        options={"initial_simplex": np.array(simplex), "maxfev": problem.max_evaluations,
                                 "xatol": problem.tolerance, "fatol": 1e-12})
    return minimize(f, x0, method="Powell", bounds=bounds,
                    options={"maxfev": problem.max_evaluations, "xtol": problem.tolerance,
                             "ftol": 1e-12})


def search_parameters(problem: Estimation, engine: Engine, progress, say,
                      evaluator: Evaluator | None = None) -> tuple[Evaluator, tuple[float, ...], float]:
    """(the evaluator with the trace in a fixed order, the best point, its
    objective): the global stage and the polish (on ``evaluator``, default
    a new one)."""
    import pandas as pd
    from scipy.stats import qmc

    evaluator = evaluator or Evaluator(problem, engine)
    d = len(problem.parameters)
    start = tuple(float(p.start) for p in problem.parameters)
    sobol = qmc.Sobol(d, scramble=True, seed=problem.sobol_seed).random(problem.sobol_points)
    points = [start] + [_scaled(problem, u) for u in sobol]
    say(f"global stage: {len(points)} points (the start and {problem.sobol_points} Sobol "
        f"points) on {engine.describe()}")
    values = evaluator.many(points, "global", progress)
    # The starts: the best point and the lowest points of other neighbourhoods
    # (diagnostics.basin_starts), so that the runs explore distinct basins.
    unit = np.array([_unit(problem, p) for p in points])
    chosen = basin_starts(unit, np.array(values), problem.polish)
    starts = [points[k] for k in chosen]
    if not starts:
        raise ModelError(None, "no point of the global stage could be evaluated; the first "
                         "error: " + next(r["status"] for r in evaluator.trace
                                           if r["status"] != "complete"))
    say(f"polish: {METHODS[problem.method]} from {len(starts)} point(s) in distinct basins, objective "
        + ", ".join(f"{values[k]:.6g}" for k in chosen))
    workers = 1 if engine.is_sequential else len(starts)
    evaluator.polish_threads = max(engine.threads, engine.total_threads // workers)
    bar = None
    if progress is True:
        bar = TaskProgress(len(starts) * problem.max_evaluations, "polish")
        evaluator.polish_progress = bar
    elif callable(progress):
        evaluator.polish_progress = progress
    with ThreadPoolExecutor(max_workers=workers) as pool:
        runs = list(pool.map(lambda a: _polish(problem, evaluator, a[1], a[0] + 1),
                             enumerate(starts)))
    if bar is not None:
        bar(bar.total)  # runs that converged early leave the bar short of its cap
    for k, r in enumerate(runs):
        converged = bool(r.success)
        capped = not converged and int(r.status) in (1, 2)  # scipy: the evaluation or iteration cap
        evaluator.runs.append({"run": k + 1, "start_objective": values[chosen[k]], "objective": float(r.fun),
                               "evaluations": int(r.nfev), "converged": converged, "capped": capped,
                               "message": str(r.message)})
        say(f"  polish {k + 1}: objective {r.fun:.6g} after {r.nfev} evaluations, "
            + ("converged (tolerances met)" if converged else
               f"stopped at its cap of {problem.max_evaluations} evaluations without meeting its tolerance"
               if capped else f"stopped without meeting its tolerance ({r.message})"))
    # The trace in a fixed order (stage, run, then each run's own order:
    # its rows come from one thread), whatever the timing of the runs;
    # the best point is the earliest of equals in it.
    trace = pd.DataFrame(evaluator.trace)
    trace = trace.assign(_s=trace["stage"].map({"global": 0, "polish": 1})).sort_values(
        ["_s", "run"], kind="stable").drop(columns="_s").reset_index(drop=True)
    k_best = int(np.argmin(trace["objective"].to_numpy()))
    best_q = float(trace["objective"].iloc[k_best])
    best = tuple(float(trace[key].iloc[k_best]) for key in evaluator.keys)
    if not math.isfinite(best_q):
        raise ModelError(None, "no point could be evaluated")
    evaluator.trace = trace.to_dict("records")
    return evaluator, best, best_q
