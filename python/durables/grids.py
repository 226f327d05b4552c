"""Grids and processes: evenly and geometrically spaced grids, the durable
investment grid, AR(1) income by Rouwenhorst's or Tauchen's method, and
lognormal transitory shocks by Gauss-Hermite quadrature.

Each generator returns plain float64 numpy arrays, or raises a
:class:`~durables.errors.ModelError` saying which argument is wrong or what
overflowed (no numpy warnings). A grid of one point is its start, in every
generator. The model-file reader (:mod:`durables.modelfile`) calls these for
the generator tables of a file.
"""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from .errors import ModelError

__all__ = ["linspace_grid", "log_grid", "investment_grid", "rouwenhorst", "tauchen", "price_risk_states",
           "riskless_price_moves",
           "lognormal_shocks", "MAX_PROCESS_STATES", "MAX_QUADRATURE_NODES"]

#: The most states the income generators make (their matrices grow with the
#: square of the count).
MAX_PROCESS_STATES = 1000
#: The most Gauss-Hermite nodes: numpy's quadrature overflows from 372 on.
MAX_QUADRATURE_NODES = 300


def _bad(problem: str) -> ModelError:
    return ModelError(None, problem)


def _computed(what: str, compute: Callable[[], tuple]) -> tuple:
    """Runs a generator's arithmetic without numpy warnings and refuses a
    result that is not finite, saying what overflowed."""
    with np.errstate(all="ignore"):
        arrays = compute()
    for arr in arrays:
        if not np.all(np.isfinite(arr)):
            raise _bad(f"{what} overflows: the generated values are not all finite")
    return arrays


def _count(count, limit: int | None = None) -> int:
    n = int(count)
    if n < 1:
        raise _bad("count must be at least 1")
    if limit is not None and n > limit:
        raise _bad(f"count is {n}; at most {limit}")
    return n


def linspace_grid(start: float, stop: float, count: int) -> np.ndarray:
    """``count`` evenly spaced points from start to stop (both included; one
    point: start)."""
    n = _count(count)
    start, stop = float(start), float(stop)
    return _computed("stop - start", lambda: (np.linspace(start, stop, n),))[0]


def log_grid(start: float, stop: float, count: int, shift: float = 0.0) -> np.ndarray:
    """Points from start to stop whose distance from ``start - shift`` grows
    geometrically, so they are densest near start (one point: start).

    With shift 0 this is a geometric sequence (start must be positive);
    e.g. ``log_grid(0, 40, 60, shift=1)`` runs from 0 to 40, densest near 0.
    """
    n = _count(count)
    start, stop, shift = float(start), float(stop), float(shift)
    lo, hi = start + shift, stop + shift
    if not lo > 0 or not hi > 0:
        raise _bad("start + shift and stop + shift must be positive")

    def compute():
        grid = np.geomspace(lo, hi, n) - shift
        grid[-1] = stop
        grid[0] = start
        return (grid,)

    return _computed("start + shift or stop + shift", compute)[0]


def investment_grid(most_negative: float, sales: int, largest: float, purchases: int) -> np.ndarray:
    """Durable investments: ``sales`` evenly spaced sales from most_negative up
    to (not including) 0, an exact 0, and ``purchases`` evenly spaced
    purchases up to largest. The 0 is at index ``sales``."""
    if sales < 0 or purchases < 0:
        raise _bad("the counts must not be negative")
    if sales and not most_negative < 0:
        raise _bad("the largest sale must be negative")
    if purchases and not largest > 0:
        raise _bad("the largest purchase must be positive")

    def compute():
        down = np.linspace(float(most_negative), 0.0, int(sales) + 1)[:-1]
        up = np.linspace(0.0, float(largest), int(purchases) + 1)[1:]
        return (np.concatenate([down, [0.0], up]),)

    return _computed("the sales or purchases", compute)[0]


def _ar1_checks(persistence: float, sigma: float, sigma_positive: bool) -> None:
    if not abs(persistence) < 1:
        raise _bad("persistence must lie strictly between -1 and 1")
    if sigma_positive and not sigma > 0:
        raise _bad("sigma must be positive")
    if not sigma >= 0:
        raise _bad("sigma must not be negative")


def price_risk_states(PIstates, transitionM, levels, transition) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The joint exogenous states of income and the durable's price
    (docs/model.md, "House-price risk"): state p * n + q (n price levels) has
    income state p and price levels[q], and moves by the product of the two
    chains. Returns (PIstates, transitionM, price) of the joint states."""
    levels = np.asarray(levels, dtype=np.float64)
    transition = np.asarray(transition, dtype=np.float64)
    PIstates = np.asarray(PIstates, dtype=np.float64)
    return (np.repeat(PIstates, levels.size), np.kron(np.asarray(transitionM, dtype=np.float64), transition),
            np.tile(levels, PIstates.size))


def riskless_price_moves(income_states: int, transition) -> np.ndarray:
    """The transition of the joint states of price_risk_states in a period
    without income risk (docs/model.md, "House-price risk"): the income state
    kept, the price moving by its own chain."""
    return np.kron(np.eye(income_states), np.asarray(transition, dtype=np.float64))


def rouwenhorst(count: int, persistence: float, sigma: float) -> tuple[np.ndarray, np.ndarray]:
    """Rouwenhorst's discretisation of z' = persistence z + e, e ~ N(0, sigma^2).

    Returns (states, transition) with transition[i, j] = P(j next | i now).
    The chain's stationary mean is 0 and its stationary variance is
    sigma^2 / (1 - persistence^2), as for the process itself.
    """
    n = _count(count, MAX_PROCESS_STATES)
    _ar1_checks(persistence, sigma, sigma_positive=False)
    if n == 1:
        return np.zeros(1), np.ones((1, 1))

    def compute():
        p = (1.0 + persistence) / 2.0
        P = np.array([[p, 1.0 - p], [1.0 - p, p]])
        for m in range(3, n + 1):
            Q = np.zeros((m, m))
            Q[:-1, :-1] += p * P
            Q[:-1, 1:] += (1.0 - p) * P
            Q[1:, :-1] += (1.0 - p) * P
            Q[1:, 1:] += p * P
            Q[1:-1, :] /= 2.0
            P = Q
        psi = math.sqrt(n - 1) * sigma / math.sqrt(1.0 - persistence**2)
        return np.linspace(-psi, psi, n), P

    return _computed("the state range sqrt(states - 1) sigma / sqrt(1 - persistence^2)", compute)


def _normal_cdf(x: np.ndarray) -> np.ndarray:
    return 0.5 * np.vectorize(math.erfc, otypes=[float])(-np.asarray(x, dtype=float) / math.sqrt(2.0))


def tauchen(count: int, persistence: float, sigma: float, width: float = 3.0) -> tuple[np.ndarray, np.ndarray]:
    """Tauchen's discretisation of z' = persistence z + e, e ~ N(0, sigma^2),
    on ``count`` evenly spaced states within ``width`` stationary standard
    deviations of 0. Returns (states, transition) as :func:`rouwenhorst`."""
    n = _count(count, MAX_PROCESS_STATES)
    _ar1_checks(persistence, sigma, sigma_positive=True)
    if not width > 0:
        raise _bad("width must be positive")
    if n == 1:
        return np.zeros(1), np.ones((1, 1))

    def compute():
        sd = sigma / math.sqrt(1.0 - persistence**2)
        z = np.linspace(-width * sd, width * sd, n)
        half = (z[1] - z[0]) / 2.0
        mean = persistence * z[:, None]
        upper = _normal_cdf((z[None, :] + half - mean) / sigma)
        lower = _normal_cdf((z[None, :] - half - mean) / sigma)
        P = upper - lower
        P[:, 0] = upper[:, 0]
        P[:, -1] = 1.0 - lower[:, -1]
        return z, P

    return _computed("the state range width sigma / sqrt(1 - persistence^2)", compute)


def lognormal_shocks(count: int, sigma: float, mu: float | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Gauss-Hermite quadrature of a lognormal shock, log e ~ N(mu, sigma^2).

    Returns (values, probabilities), values ascending, probabilities summing
    to 1. mu defaults to -sigma^2/2, which gives the shock mean 1.
    """
    n = _count(count, MAX_QUADRATURE_NODES)
    if not sigma >= 0:
        raise _bad("sigma must not be negative")
    if mu is None:
        mu = -0.5 * sigma * sigma
        if not math.isfinite(mu):
            raise _bad("the default mu = -sigma^2/2 overflows; give a smaller sigma")

    def compute():
        nodes, weights = np.polynomial.hermite.hermgauss(n)
        values = np.exp(mu + math.sqrt(2.0) * sigma * nodes)
        return values, weights / weights.sum()

    return _computed("exp(mu + sqrt(2) sigma node) at the outermost node", compute)
