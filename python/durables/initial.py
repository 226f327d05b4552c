"""Initial states of simulated households, and the library's random numbers
they are drawn with.

Initial states (``initial``): a dict of arrays ``A``, ``S``, ``p`` (one per
household), or a table as in a model file's ``[simulation]`` table::

    [simulation]
    A = [0.5, 1.5]        # a number (every household) or [low, high] (uniform)
    S = 0.1
    p = "stationary"      # drawn from the chain's stationary distribution, or an index
    owners = 0.4          # with renting: the share that starts owning (S as above); the others rent (S = 0)

None takes the model file's table, else :data:`DEFAULT_INITIAL`.
"""

from __future__ import annotations

import ctypes
import math
import numbers
from typing import Any

import numpy as np

from . import _capi
from .errors import DURABLES_OK, BadArgument, ModelError

__all__ = ["initial_states", "initial_table", "owners_problem", "stationary_distribution", "random_words",
           "uniforms", "draw_index", "DEFAULT_INITIAL", "INITIAL_STREAM", "HOUSEHOLD_LIMIT"]

#: The initial households when neither ``initial`` nor the model file says:
#: assets of about one year's income, the smallest stock, the income state
#: drawn from the stationary distribution.
DEFAULT_INITIAL = {"A": [0.5, 1.5], "S": "lowest", "p": "stationary"}

# The stream of the counter that the initial states draw from (0 is the simulation's).
INITIAL_STREAM = 1
HOUSEHOLD_LIMIT = 2**62


def random_words(seed: int, period: int, stream: int, first: int, count: int) -> np.ndarray:
    """The library's random words: (count, 4) uint64 of the Philox4x64-10
    block of (household, period, stream, 0) under (seed, 0), households
    first .. first + count - 1 (docs/model.md, "Random numbers")."""
    out = np.empty((count, 4), dtype=np.uint64)
    lib = _capi.library()
    status = lib.durables_random_words(seed, period, stream, first, count,
                                       out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)))
    if status != DURABLES_OK:
        raise BadArgument(_capi.decode(lib.durables_last_error()))
    return out


def uniforms(words: np.ndarray) -> np.ndarray:
    """Uniform numbers in [0, 1) from random words: the top 53 bits times 2^-53."""
    return (words >> np.uint64(11)).astype(np.float64) * 2.0**-53


def draw_index(u: np.ndarray, probabilities: np.ndarray) -> np.ndarray:
    """The library's inverse-CDF draw: the first k with u < p[0] + ... + p[k]
    (summed from the left), or the last k with p[k] > 0 when rounding leaves
    u above the whole sum."""
    cumulative = np.cumsum(np.asarray(probabilities, dtype=np.float64))
    k = np.searchsorted(cumulative, u, side="right")
    positive = np.flatnonzero(np.asarray(probabilities) > 0)
    last = positive[-1] if positive.size else len(cumulative) - 1
    return np.where(k >= len(cumulative), last, k)


def stationary_distribution(transitionM: np.ndarray) -> np.ndarray:
    """The distribution pi with pi = pi P of the income chain (rows = today)."""
    P = np.asarray(transitionM, dtype=np.float64)
    n = P.shape[0]
    system = np.vstack([P.T - np.eye(n), np.ones((1, n))])
    target = np.zeros(n + 1)
    target[-1] = 1.0
    pi = np.linalg.lstsq(system, target, rcond=None)[0]
    pi = np.clip(pi, 0.0, None)
    return pi / pi.sum()


def _entry(where: str, key: str, value: Any, income: bool):
    """A checked entry of an initial-state table."""
    name = f"{where}{key}"
    if key == "owners":
        if (isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value)
                or not 0 <= value <= 1):
            raise ModelError(name, f"must be a share from 0 to 1, got {value!r}")
        return float(value)
    if income:
        if value == "stationary":
            return value
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
            raise ModelError(name, f'must be "stationary" or an income-state index, got {value!r}')
        return int(value)
    if key == "S" and value == "lowest":
        return value
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        if not math.isfinite(value):
            raise ModelError(name, f"must be finite, got {value!r}")
        entry: float | list[float] = float(value)
    elif (isinstance(value, (list, tuple)) and len(value) == 2
            and all(isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)
                    for v in value) and value[0] <= value[1]):
        entry = [float(value[0]), float(value[1])]
    else:
        raise ModelError(name, f"must be a number or a range [low, high] with low <= high, got {value!r}")
    if key == "S" and min(entry if isinstance(entry, list) else [entry]) < 0:
        raise ModelError(name, f"is {value!r}; a durable stock cannot be negative")
    return entry


def initial_table(table: dict | None) -> dict | None:
    """A ``[simulation]`` table checked (ModelError naming the key), or None."""
    if table is None:
        return None
    where = "simulation."
    if not isinstance(table, dict):
        raise ModelError("simulation", "must be a table")
    unknown = set(table) - {"A", "S", "p", "owners"}
    if unknown:
        raise ModelError(where + sorted(unknown)[0], "unknown key (the keys are A, S, p and owners)")
    out = dict(DEFAULT_INITIAL)
    for key, value in table.items():
        out[key] = _entry(where, key, value, key == "p")
    return out


def owners_problem(model, table: dict) -> str | None:
    """Why a table's ``owners`` share cannot start this model's households
    (it needs renting, and owners whose stock is above the renter's 0), or
    None."""
    if "owners" not in table:
        return None
    if not model.rent_grid.size:
        return "a share of owners needs renting (rent_grid); without it every household owns"
    given = table["S"]
    if given == "lowest" or min(given if isinstance(given, list) else [given]) <= 0:
        return f"the owners' stock S must be above 0 (the renter's), got {given!r}"
    return None


def initial_states(model, households: int, seed: int, initial=None, first: int = 0):
    """(A, S, p) of households first .. first + households - 1: the arrays
    of ``initial`` as given, or drawn from its table (see the module
    docstring) with the random numbers of stream 1."""
    if initial is None:
        initial = getattr(model, "simulation", None) or DEFAULT_INITIAL
    if isinstance(initial, dict) and all(isinstance(initial.get(k), np.ndarray) for k in ("A", "S", "p")):
        A = np.ascontiguousarray(initial["A"], dtype=np.float64)
        S = np.ascontiguousarray(initial["S"], dtype=np.float64)
        p = np.asarray(initial["p"])
        for name, arr in (("A", A), ("S", S), ("p", p)):
            if arr.shape != (households,):
                raise BadArgument(f"initial {name} must hold one value per household ({households}), "
                                  f"got shape {arr.shape}")
        if not np.issubdtype(p.dtype, np.integer):
            raise BadArgument("initial p must hold income-state indices (integers)")
        return A, S, np.ascontiguousarray(p, dtype=np.int64)
    if not isinstance(initial, dict):
        raise BadArgument("initial must be None, a dict of arrays A, S, p, or a table like [simulation]")
    try:
        table = initial_table(initial)
    except ModelError as exc:
        raise BadArgument(f"initial: {exc}") from None
    u = uniforms(random_words(seed, 0, INITIAL_STREAM, first, households))

    def level(given, draws):
        if given == "lowest":
            return np.full(households, float(model.Sstates[0]))
        if isinstance(given, list):
            lo, hi = given
            return lo + (hi - lo) * draws
        return np.full(households, given)

    A = level(table["A"], u[:, 1])
    S = level(table["S"], u[:, 2])
    if "owners" in table:
        problem = owners_problem(model, table)
        if problem:
            raise BadArgument(f"initial owners: {problem}")
        S = np.where(u[:, 3] < table["owners"], S, 0.0)  # word 3: owner or renter
    if table["p"] == "stationary":
        p = draw_index(u[:, 0], stationary_distribution(model.transitionM)).astype(np.int64)
    else:
        if table["p"] >= model.numPIstates:
            raise BadArgument(f"initial p = {table['p']} is outside 0 .. {model.numPIstates - 1}")
        p = np.full(households, table["p"], dtype=np.int64)
    return A, S, p
