"""Retirement in model files (docs/model.md, "Retirement"): the keys
``retirement_age``, ``replacement_rate`` and ``income_risk_in_retirement``
turned into the model's own quantities, and the check that a ``wageHike``
list covers the periods whose income it sets.

    retirement_age = 65            # an age: the period is retirement_age - start_age
    replacement_rate = 0.68        # of the last working income of the same income state
    income_risk_in_retirement = false

The replacement rate becomes the wage-hike increments from the retirement
period on (``Hikestart`` and ``wageHike``, so that the legacy export's income
equation is unchanged); switching income risk off sets
``riskless_income_from``.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from .errors import ModelError

__all__ = ["Retirement", "retirement_hike", "last_income_period", "wage_hike_gap", "growth_term"]


class Retirement(NamedTuple):
    """What the retirement keys set: Hikestart, wageHike (None: left to the
    file) and riskless_income_from."""

    Hikestart: int | None
    wageHike: np.ndarray | None
    riskless_income_from: int


def last_income_period(Tstates) -> int:
    """The last income period the solve reads: int(T_t) + 1 over the
    decision periods (the income after the last decision)."""
    T = np.asarray(Tstates, dtype=np.float64)
    if T.size < 2:
        return 0
    return int(max(math.trunc(x) for x in T[:-1])) + 1


def growth_term(k: int, PIgrowthStop: int) -> int:
    """The growth periods of income period k: min(k, PIgrowthStop - 1), as
    the solver counts them."""
    return k if k < PIgrowthStop else PIgrowthStop - 1


def retirement_hike(Tstates, start_age: float, retirement_age: float, replacement_rate: float | None,
                    PIgrowthR: float, PIgrowthStop: int, income_risk: bool = True) -> Retirement:
    """The quantities the retirement keys set; ModelError naming the key.

    The retirement period is k_r = retirement_age - start_age (a whole
    number, at least 1). From k_r on, the log income of state p is that of
    the last working period k_r - 1 plus log(replacement_rate):
    h_k = log(rate) - g x (min(k, G - 1) - min(k_r - 1, G - 1)), for every
    income period k_r .. K the solve reads."""
    periods = retirement_age - start_age
    if not float(periods).is_integer():
        raise ModelError("retirement_age", f"is {retirement_age!r}, {periods!r} periods after start_age = "
                         f"{start_age!r}; it must be a whole number of periods after it")
    k_r = int(periods)
    last = last_income_period(Tstates)
    if k_r < 1:
        raise ModelError("retirement_age", f"is {retirement_age!r}, period {k_r}; retirement income starts "
                         f"at period 1 or later (start_age = {start_age!r} is period 0)")
    if k_r > last:
        raise ModelError("retirement_age", f"is {retirement_age!r}, period {k_r}, after the last income "
                         f"of the model (period {last}, age {start_age + last:g})")
    riskless = 0 if income_risk else k_r
    if replacement_rate is None:
        return Retirement(None, None, riskless)
    if not replacement_rate > 0:
        raise ModelError("replacement_rate", f"is {replacement_rate!r}; it must be positive")
    base = growth_term(k_r - 1, PIgrowthStop)
    hike = [math.log(replacement_rate) - PIgrowthR * (growth_term(k, PIgrowthStop) - base)
            for k in range(k_r, last + 1)]
    return Retirement(k_r, np.array(hike, dtype=np.float64), riskless)


def wage_hike_gap(model) -> str | None:
    """A warning when the solve reads a wageHike list and then income
    periods after its end, whose income falls back to the profile without
    the hike (often a list typed for a shorter model)."""
    n = model.wageHikeLength
    if n == 0 or model.numTstates < 2:
        return None
    read = {math.trunc(x) + 1 for x in model.Tstates[:-1]}
    start, end = model.Hikestart, model.Hikestart + n - 1
    if not any(start <= k <= end for k in read) or max(read) <= end:
        return None
    last = max(read)
    ages = f" (ages {model.start_age + end:g} and {model.start_age + end + 1:g})" if model.start_age else ""
    return (f"wageHike ends at period {end} (Hikestart = {start}, {n} entries) but the model reads income "
            f"up to period {last}: from period {end + 1} on{ages} the income goes back to its level without "
            f"the hike. Give {last - start + 1} entries, or retirement_age with replacement_rate")
