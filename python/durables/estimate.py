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

from .diagnostics import J_LEVEL, STEP_TOLERANCE, j_test, step_disagreements, worst_moments
from .engine import Engine, EngineLost
from .errors import DurablesError
from .estimation_outputs import OUTPUT_FILES, plot_fit, write_results
from .estimation_problem import METHODS, Estimation, Parameter, Targets, load_estimation, load_targets
from .optimiser import Evaluator, search_parameters
from .profiles import profile_points, profile_table
from .results import writing
from .standard_errors import errors_of, jacobian, sandwich, step_rule

__all__ = ["Parameter", "Targets", "Estimation", "EstimationResult", "EstimationInterrupted", "load_estimation",
           "load_targets", "estimate", "estimate_to_folder", "read_evaluations", "write_results", "plot_fit",
           "OUTPUT_FILES", "EVALUATIONS_FILE", "METHODS"]

#: Every evaluation with its moments: what --resume continues from.
EVALUATIONS_FILE = "evaluations.csv"


class EstimationInterrupted(DurablesError):
    """The estimation stopped before its end (its scheduler was lost); its
    folder holds every evaluation done, and --resume continues from them."""


def read_evaluations(path: str | os.PathLike):
    """An evaluations.csv as written (numbers read back to the same doubles)."""
    import pandas as pd

    table = pd.read_csv(path, float_precision="round_trip", keep_default_na=False, na_values=[""])
    table["message"] = table["message"].fillna("").astype(str)
    table["status"] = table["status"].astype(str)
    return table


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
    #: The standard errors at twice the Jacobian steps (the check), and those steps.
    standard_errors_double: dict[str, float] = dataclasses.field(default_factory=dict)
    steps_double: dict[str, float] = dataclasses.field(default_factory=dict)
    #: The overidentification test: J, its degrees of freedom, its p-value (None: not defined).
    j_statistic: float | None = None
    j_dof: int | None = None
    j_pvalue: float | None = None
    #: The local runs: run, start_objective, objective, evaluations, converged, capped, message.
    runs: list = dataclasses.field(default_factory=list)
    #: The objective profiles (parameter, value, objective) and the worst-fitting moments.
    profiles: Any = None
    worst: Any = None
    #: WARNING lines: what makes the estimate doubtful (docs/estimation.md, "Checks of an estimate").
    warnings: list = dataclasses.field(default_factory=list)
    #: Every evaluation with its moments of the targets (evaluations.csv).
    evaluations: Any = None

    def table(self):
        """One row per parameter: estimate, standard error, start, bounds,
        the Jacobian step."""
        import pandas as pd

        rows = []
        for p in self.problem.parameters:
            at_bound = (self.estimates[p.key] <= p.lower or self.estimates[p.key] >= p.upper)
            rows.append({"parameter": p.key, "label": p.shown, "estimate": self.estimates[p.key],
                         "se": self.standard_errors[p.key], "start": p.start,
                         "lower": p.lower, "upper": p.upper, "jacobian_step": self.steps[p.key],
                         "se_double_step": self.standard_errors_double.get(p.key, math.nan),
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
                       force: bool = False, resume: bool = False) -> tuple[EstimationResult, list[Path]]:
    """``durables estimate``: the estimate with its files written into the
    folder out (:mod:`durables.results`), which is checked and held before
    the first evaluation. Returns the result and the files written. A lost
    scheduler leaves evaluations.csv (every evaluation done) in the folder
    and raises EstimationInterrupted; ``resume`` continues from that file
    (the same problem), evaluating only the points it does not hold, to the
    bits of an uninterrupted run."""
    if not isinstance(problem, Estimation):
        problem = load_estimation(problem)
    earlier = None
    if resume:
        try:
            earlier = read_evaluations(Path(out) / EVALUATIONS_FILE)
        except (OSError, ValueError, KeyError) as exc:
            raise EstimationInterrupted(f"{out} holds no evaluations to resume from ({exc})") from None
        force = True
    lost = None
    with writing(out, OUTPUT_FILES, force, "estimation", "no estimates written") as folder:
        try:
            result = _estimate(problem, engine, progress, earlier)
            write_results(result, folder.staging)
        except EngineLost as exc:
            # Straight into the folder (atomically): the staging folder goes with the failure.
            tmp = folder.path / f".durables-{EVALUATIONS_FILE}.{os.getpid()}"
            exc.evaluations.to_csv(tmp, index=False, float_format=None)
            os.replace(tmp, folder.path / EVALUATIONS_FILE)
            lost = EstimationInterrupted(
                f"{exc}; {folder.path / EVALUATIONS_FILE} holds the {len(exc.evaluations)} evaluation(s) done: "
                f"continue with 'durables estimate ESTIMATION.toml --resume {folder.path}'")
            raise lost from None
    return result, folder.written


def _estimate(problem, engine: Engine | None, progress: bool, earlier=None) -> EstimationResult:
    if not isinstance(problem, Estimation):
        problem = load_estimation(problem)
    problem.check_targets()
    own = engine is None
    engine = engine or Engine()
    evaluator = Evaluator(problem, engine)
    if earlier is not None:
        evaluator.resume_from(earlier)
    try:
        return _search_and_check(problem, engine, evaluator, progress)
    except EngineLost as exc:
        exc.evaluations = evaluator.evaluations()
        raise
    finally:
        if own:
            engine.close()


def _search_and_check(problem, engine, evaluator, progress) -> EstimationResult:
    import pandas as pd

    say = (lambda text: print(text, file=sys.stderr, flush=True)) if progress else (lambda text: None)
    evaluator, best, best_q = search_parameters(problem, engine, progress, say, evaluator)
    d = len(problem.parameters)
    G, steps, correction, cov, source = step_rule(problem, evaluator, best, progress, say)
    se = errors_of(cov, d)
    # The same at twice the steps: standard errors that still move with the
    # step come from moments too coarse or too curved near the estimate.
    steps_double = [2.0 * h for h in steps]
    se_double = errors_of(sandwich(problem, jacobian(problem, evaluator, best, progress, say, steps_double,
                                                     "the check at twice the steps"))[1], d)
    plan = profile_points(problem.parameters, best)
    say(f"objective profiles: {len(plan)} evaluations ({len(plan) // d} per parameter)")
    profiles = profile_table(problem.parameters, plan,
                             evaluator.many([point for _, point in plan], "profile", progress))
    model_m = evaluator.cache[best][1]
    fit = problem.targets.frame.copy()
    fit = fit.rename(columns={"value": "data"})
    fit.insert(3, "model", model_m)
    V, _ = problem.targets.data_covariance()
    omega = correction * V if V is not None else None
    fit["se"] = np.sqrt(np.diag(omega)) if omega is not None else math.nan
    j = j_test(model_m - problem.targets.values, G, problem.targets.W, omega) if omega is not None else None
    trace = pd.DataFrame(evaluator.trace)
    trace.insert(0, "evaluation", range(1, len(trace) + 1))
    result = EstimationResult(
        problem=problem, estimates=dict(zip(evaluator.keys, best)), objective=best_q,
        standard_errors=dict(zip(evaluator.keys, map(float, se))),
        covariance=cov if cov is not None else np.full((d, d), math.nan), jacobian=G,
        steps={p.key: steps[k] for k, p in enumerate(problem.parameters)},
        correction=correction, covariance_source=source, trace=trace, fit=fit,
        engine=engine.describe(),
        standard_errors_double=dict(zip(evaluator.keys, map(float, se_double))),
        steps_double={p.key: steps_double[k] for k, p in enumerate(problem.parameters)},
        j_statistic=j[0] if j else None, j_dof=j[1] if j else None, j_pvalue=j[2] if j else None,
        runs=evaluator.runs, profiles=profiles, worst=worst_moments(fit, omega),
        evaluations=evaluator.evaluations())
    result.warnings = estimate_warnings(result)
    return result


def _searches_continuously(problem) -> bool:
    try:
        return problem.model.with_values({}).search == "continuous"
    except Exception:  # a hint only: an unreadable model was reported where it was read
        return False


def estimate_warnings(result: EstimationResult) -> list[str]:
    """What makes an estimate doubtful, one line each (docs/estimation.md,
    "Checks of an estimate"): the best local run stopped at its cap, the
    overidentification test rejects at 1%, the standard errors differ by
    more than 41% (a factor sqrt 2) between the Jacobian steps and twice them, an estimate at
    a bound."""
    out = []
    problem = result.problem
    if result.runs:
        best = min(result.runs, key=lambda r: (r["objective"], r["run"]))
        if not best["converged"]:
            how = (f"stopped at its cap of {problem.max_evaluations} evaluations" if best["capped"]
                   else f"stopped early ({best['message']})")
            out.append(f"the best local run (polish {best['run']}, objective {best['objective']:.6g}) {how} "
                       "without meeting its tolerance: the estimate may not be a minimum; raise "
                       "search.max_evaluations, or start nearer")
    if result.j_pvalue is not None and result.j_pvalue < J_LEVEL:
        out.append(f"the overidentification test rejects the model at 1%: J = {result.j_statistic:.4g} with "
                   f"{result.j_dof} degrees of freedom, p = {result.j_pvalue:.3g}: the model does not fit "
                   "the targets within their errors (see the worst-fitting moments), or the estimate is "
                   "not the minimum")
    if _searches_continuously(problem):
        smoother = ("the solve already searches continuously: more simulated households "
                    "(simulation.households) or moments = \"distribution\" make the moments smoother")
    else:
        smoother = ("check the solve with `durables check`, and use the continuous search mode "
                    "(search = \"continuous\" in the model file) for moments that move smoothly")
    for key, share in step_disagreements(list(result.estimates), [result.standard_errors[k] for k in result.estimates],
                                         [result.standard_errors_double.get(k, math.nan) for k in result.estimates],
                                         STEP_TOLERANCE):
        a, b = result.standard_errors[key], result.standard_errors_double.get(key, math.nan)
        differ = "cannot be compared" if not math.isfinite(share) else f"differ by {share:.0%}"
        out.append(f"the standard error of {key} is {a:.3g} at the Jacobian step {result.steps[key]:.3g} and "
                   f"{b:.3g} at {result.steps_double[key]:.3g} ({differ}): its moments are too coarse "
                   "(step-like) or too curved there for a linear approximation; " + smoother)
    for p in problem.parameters:
        if result.estimates[p.key] <= p.lower or result.estimates[p.key] >= p.upper:
            out.append(f"{p.key} = {result.estimates[p.key]:.6g} is at a bound of [{p.lower:g}, {p.upper:g}]: "
                       "its standard error does not hold there")
    return out
