"""Simulated method of moments: parameters chosen so that the model's
moments match target moments, with standard errors.

The objective, the weighting and the standard errors are stated in
docs/model.md ("Estimation by simulated moments"); how to run an estimation
on one machine or a cluster is in docs/estimation.md.

    import durables
    problem = durables.load_estimation("estimation.toml")
    result = durables.estimate(problem, out="results/estimation")
    result.table()              # parameter, estimate, standard error, ...

The jobs, one module each: the problem and its files
(:mod:`durables.estimation_problem`), the search (:mod:`durables.optimiser`),
the standard errors (:mod:`durables.standard_errors`) and the files written
(:mod:`durables.estimation_outputs`); this module runs them in order and
keeps their public names.
"""

from __future__ import annotations

import dataclasses
import math
import os
import sys
from pathlib import Path
from typing import Any

import numpy as np

from .engine import Engine
from .estimation_outputs import OUTPUT_FILES, plot_fit, write_results
from .estimation_problem import METHODS, Estimation, Parameter, Targets, load_estimation, load_targets
from .optimiser import search_parameters
from .results import writing
from .standard_errors import jacobian, sandwich

__all__ = ["Parameter", "Targets", "Estimation", "EstimationResult", "load_estimation",
           "load_targets", "estimate", "estimate_to_folder", "write_results", "plot_fit", "OUTPUT_FILES",
           "METHODS"]


@dataclasses.dataclass
class EstimationResult:
    """What :func:`estimate` found. ``trace``: every evaluation (a
    DataFrame); ``fit``: data and model moments at the estimate;
    ``jacobian``: d moments / d parameters at the estimate (rows in the
    order of the targets); ``covariance``: of the estimates."""

    problem: Estimation
    estimates: dict[str, float]
    objective: float
    standard_errors: dict[str, float]
    covariance: np.ndarray
    jacobian: np.ndarray
    steps: dict[str, float]
    correction: float
    covariance_source: str
    trace: Any
    fit: Any
    engine: str = ""

    def table(self):
        """One row per parameter: estimate, standard error, start, bounds,
        the Jacobian step."""
        import pandas as pd

        rows = []
        for p in self.problem.parameters:
            at_bound = (self.estimates[p.key] <= p.lower or self.estimates[p.key] >= p.upper)
            rows.append({"parameter": p.key, "estimate": self.estimates[p.key],
                         "se": self.standard_errors[p.key], "start": p.start,
                         "lower": p.lower, "upper": p.upper, "jacobian_step": self.steps[p.key],
                         "at_bound": int(at_bound)})
        return pd.DataFrame(rows)


def estimate(problem: "Estimation | str | os.PathLike", *, engine: Engine | None = None,
             out: str | os.PathLike | None = None,
             progress: bool = True) -> EstimationResult:
    """Estimates the parameters of problem (an Estimation or the path of
    an estimation file) and, with out, writes the results there
    (:data:`OUTPUT_FILES`, by :func:`estimate_to_folder`, replacing an
    earlier estimation). engine: where the evaluations run (default a
    local cluster started and stopped here)."""
    if out is not None:
        return estimate_to_folder(problem, out, engine=engine, progress=progress, force=True)[0]
    return _estimate(problem, engine, progress)


def estimate_to_folder(problem: "Estimation | str | os.PathLike", out: str | os.PathLike, *,
                       engine: Engine | None = None, progress: bool = True,
                       force: bool = False) -> tuple[EstimationResult, list[Path]]:
    """``durables estimate``: the estimate with its files written into the
    folder out (:mod:`durables.results`), which is checked and held before
    the first evaluation. Returns the result and the files written."""
    if not isinstance(problem, Estimation):
        problem = load_estimation(problem)
    with writing(out, OUTPUT_FILES, force, "estimation", "no estimates written") as folder:
        result = _estimate(problem, engine, progress)
        write_results(result, folder.staging)
    return result, folder.written


def _estimate(problem, engine: Engine | None, progress: bool) -> EstimationResult:
    import pandas as pd

    if not isinstance(problem, Estimation):
        problem = load_estimation(problem)
    own = engine is None
    engine = engine or Engine()
    say = (lambda text: print(text, file=sys.stderr, flush=True)) if progress else (lambda text: None)
    try:
        evaluator, best, best_q = search_parameters(problem, engine, progress, say)
        d = len(problem.parameters)
        G, steps = jacobian(problem, evaluator, best, progress, say)
        correction, cov, source = sandwich(problem, G)
        se = np.sqrt(np.diag(cov)) if cov is not None else np.full(d, math.nan)
        model_m = evaluator.cache[best][1]
        fit = problem.targets.frame.copy()
        fit = fit.rename(columns={"value": "data"})
        fit.insert(3, "model", model_m)
        trace = pd.DataFrame(evaluator.trace)
        trace.insert(0, "evaluation", range(1, len(trace) + 1))
        result = EstimationResult(
            problem=problem, estimates=dict(zip(evaluator.keys, best)), objective=best_q,
            standard_errors=dict(zip(evaluator.keys, map(float, se))),
            covariance=cov if cov is not None else np.full((d, d), math.nan), jacobian=G,
            steps={p.key: steps[k] for k, p in enumerate(problem.parameters)},
            correction=correction, covariance_source=source, trace=trace, fit=fit,
            engine=engine.describe())
    finally:
        if own:
            engine.close()
    return result
