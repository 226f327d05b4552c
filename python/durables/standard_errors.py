"""Standard errors of an estimate: a numerical Jacobian of the moments with
steps wide enough to span many of the steps of simulated moments
(``jacobian_step``, a share of each parameter's bounds), and the sandwich
formula (docs/model.md, "Estimation by simulated moments").
"""

from __future__ import annotations

import math

import numpy as np

from .estimation_problem import Estimation
from .optimiser import Evaluator

__all__ = ["jacobian", "jacobian_points", "sandwich"]


def jacobian_points(problem: Estimation, at: tuple[float, ...], share: float | None = None):
    """(points, steps, denominators): central differences with the step
    ``share`` (default ``jacobian_step``) of each parameter's bounds,
    one-sided where a step would leave the bounds."""
    share = problem.jacobian_step if share is None else share
    points, plan = [], []
    for k, p in enumerate(problem.parameters):
        h = share * p.width
        up = min(at[k] + h, p.upper)
        down = max(at[k] - h, p.lower)
        hi, lo = list(at), list(at)
        hi[k], lo[k] = up, down
        points += [tuple(hi), tuple(lo)]
        plan.append((h, up - down))
    return points, plan


def jacobian(problem: Estimation, evaluator: Evaluator, at: tuple[float, ...], progress, say,
             share: float | None = None):
    """(G = d moments / d parameters at ``at``, the step of each parameter),
    evaluated on the evaluator's engine, with the step ``share`` of the
    bounds (default ``jacobian_step``); a column is NaN where a point could
    not be evaluated."""
    points, plan = jacobian_points(problem, at, share)
    share = problem.jacobian_step if share is None else share
    say(f"standard errors: {len(points)} evaluations for the Jacobian (step {share:g} of the bounds)")
    evaluator.many(points, "jacobian", progress)
    columns = []
    for k in range(len(problem.parameters)):
        m_hi = evaluator.cache[points[2 * k]][1]
        m_lo = evaluator.cache[points[2 * k + 1]][1]
        if m_hi is None or m_lo is None:
            columns.append(np.full(len(problem.targets.keys), math.nan))
        else:
            columns.append((m_hi - m_lo) / plan[k][1])
    return np.column_stack(columns), [h for h, _ in plan]


def sandwich(problem: Estimation, G: np.ndarray) -> tuple[float, np.ndarray | None, str]:
    """(1 + 1/S, Var(estimates), the source of V):
    (1 + 1/S) (G'WG)^-1 G'W V W G (G'WG)^-1 (docs/model.md)."""
    S = problem.simulation_ratio()
    correction = 1.0 + 1.0 / S if S else 1.0
    V, source = problem.targets.data_covariance()
    W = problem.targets.W
    if V is None or not np.all(np.isfinite(G)):
        return correction, None, source
    bread = G.T @ W @ G
    try:
        inverse = np.linalg.inv(bread)
    except np.linalg.LinAlgError:
        return correction, None, source + "; G'WG is singular (a parameter moves no moment)"
    cov = correction * inverse @ (G.T @ W @ V @ W @ G) @ inverse
    return correction, cov, source
