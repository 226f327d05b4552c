"""Standard errors of an estimate: a numerical Jacobian of the moments, its
step chosen by the step rule below, and the sandwich formula (docs/model.md,
"Estimation by simulated moments"; docs/estimation.md, "The standard errors
and their limits").

The step rule. Simulated moments of a model solved on grids are step
functions of the parameters, and the estimate tends to sit next to one of
their jumps (that is where the moments are matched), so a central
difference over a short step catches that jump and too steep a slope:
standard errors too small. The sandwich formula needs the slope of the
moments over the range where the estimate varies, and a difference that
averages their steps has to be wide against that range (for non-smooth
moments the step must shrink more slowly than the standard errors). So each
parameter's step is ``STEP_IN_SE`` of its own standard errors (found in a
few rounds: the errors at one step give the next), and never below
``jacobian_step`` of its bounds, which keeps a precisely estimated
parameter's step across several of the grid's jumps; a parameter whose
column is flat (no moment moved) gets twice its step. docs/estimation.md
gives the coverage this was chosen on. The check compares the errors at the
chosen steps with those at twice them.
"""

from __future__ import annotations

import math

import numpy as np

from .estimation_problem import Estimation
from .optimiser import Evaluator

__all__ = ["jacobian", "jacobian_points", "sandwich", "step_rule", "STEP_IN_SE", "MAX_STEP_SHARE",
           "STEP_ROUNDS"]

#: A Jacobian step is this many standard errors of its parameter (at least).
STEP_IN_SE = 4.0
#: ... and at most this share of its bounds.
MAX_STEP_SHARE = 0.25
#: Rounds of the rule at most (each one Jacobian: 2 evaluations per parameter).
STEP_ROUNDS = 4
#: A step short of its target by at most this share is kept (the rounds end).
STEP_SLACK = 0.2


def jacobian_points(problem: Estimation, at: tuple[float, ...], steps: list[float]):
    """(points, [(step, denominator)]): central differences with the given
    step of each parameter, one-sided where a step would leave the bounds."""
    points, plan = [], []
    for k, p in enumerate(problem.parameters):
        h = steps[k]
        up = min(at[k] + h, p.upper)
        down = max(at[k] - h, p.lower)
        hi, lo = list(at), list(at)
        hi[k], lo[k] = up, down
        points += [tuple(hi), tuple(lo)]
        plan.append((h, up - down))
    return points, plan


def jacobian(problem: Estimation, evaluator: Evaluator, at: tuple[float, ...], progress, say,
             steps: list[float] | None = None, purpose: str = "the Jacobian"):
    """G = d moments / d parameters at ``at``, evaluated on the evaluator's
    engine, with the given step of each parameter (default ``jacobian_step``
    of its bounds); a column is NaN where a point could not be evaluated.
    purpose: what the progress line says the evaluations are for."""
    if steps is None:
        steps = [problem.jacobian_step * p.width for p in problem.parameters]
    points, plan = jacobian_points(problem, at, steps)
    shares = ", ".join(f"{h / p.width:.3g}" for h, p in zip(steps, problem.parameters))
    say(f"standard errors: {len(points)} evaluations for {purpose} (steps {shares} of the bounds)")
    evaluator.many(points, "jacobian", progress)
    columns = []
    for k in range(len(problem.parameters)):
        m_hi = evaluator.cache[points[2 * k]][1]
        m_lo = evaluator.cache[points[2 * k + 1]][1]
        if m_hi is None or m_lo is None:
            columns.append(np.full(len(problem.targets.keys), math.nan))
        else:
            columns.append((m_hi - m_lo) / plan[k][1])
    return np.column_stack(columns)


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


def errors_of(cov: np.ndarray | None, count: int) -> np.ndarray:
    """The standard errors of a covariance (NaN for none)."""
    if cov is None:
        return np.full(count, math.nan)
    return np.sqrt(np.maximum(np.diag(cov), 0.0))


def step_rule(problem: Estimation, evaluator: Evaluator, at: tuple[float, ...], progress, say):
    """(G, steps, correction, covariance, source of V) at the steps of the
    rule (module docstring): from ``jacobian_step`` of the bounds, each
    round sets a step short of STEP_IN_SE standard errors to that many
    (a flat column: twice the step), up to MAX_STEP_SHARE of the bounds (or
    ``jacobian_step``, when larger); no step shrinks."""
    widths = [p.width for p in problem.parameters]
    caps = [max(MAX_STEP_SHARE, problem.jacobian_step) * w for w in widths]
    steps = [problem.jacobian_step * w for w in widths]
    for round in range(1, STEP_ROUNDS + 1):
        G = jacobian(problem, evaluator, at, progress, say, steps)
        correction, cov, source = sandwich(problem, G)
        se = errors_of(cov, len(steps))
        wanted = []
        for k, h in enumerate(steps):
            column = G[:, k]
            if not np.all(np.isfinite(column)):
                target = h  # a point that could not be evaluated: a wider step would not help
            elif not np.any(column):
                target = 2.0 * h
            elif math.isfinite(se[k]) and STEP_IN_SE * se[k] > h / (1.0 - STEP_SLACK):
                target = STEP_IN_SE * se[k]
            else:
                target = h
            wanted.append(max(h, min(target, caps[k])))
        if wanted == steps or round == STEP_ROUNDS:
            return G, steps, correction, cov, source
        steps = wanted
