"""The moments each kind of moments gives, by name and age: what target
moments may name, checked before any solve.

``simulated``: :func:`durables.moments` of a panel; ``rules``: the rule
moments of :func:`durables.tasks.rule_moments`; ``distribution``:
:func:`durables.distribution`. A moment by age exists at the age
of every decision period (``start_age + Tstates[:-1]``, the ages of the
moment tables); a moment of the whole panel (the adjustment hazard) has no
age. With renting, simulated and distribution moments also give
``homeownership_rate``.
"""

from __future__ import annotations

import math

from .errors import ModelError

__all__ = ["moment_names", "check_known", "KINDS"]

KINDS = ("simulated", "rules", "distribution")
_PERCENTILES = (10, 50, 90)


def moment_names(kind: str, periods: int, renting: bool = False) -> tuple[set[str], set[str]]:
    """(names by age, names of the whole panel) of a kind, for a model of
    ``periods`` decision periods (that rents, or not)."""
    if kind == "rules":
        return {"rule_c", "rule_adjust", "rule_next_stock"}, set()
    shares = {"adjuster_share", "floor_share", "durable_income_ratio"}
    if kind == "distribution":
        means = {f"{f}_mean" for f in ("A", "S", "c", "income")}
        percentiles = {f"{f}_p{q}" for f in ("c", "income") for q in _PERCENTILES}
        edges = {"edge_A_below", "edge_A_above", "edge_S_above"}
        owners = {"homeownership_rate"} if renting else set()
        return means | percentiles | shares | edges | owners, set()
    by_age = {f"{f}_{s}" for f in ("A", "S", "c", "income") for s in ("mean", "p10", "p50", "p90")}
    if renting:
        by_age.add("homeownership_rate")
    return by_age | shares, {f"adjust_hazard_{d}" for d in range(1, periods + 1)}


def check_known(frame, kind: str, ages, where, renting: bool = False) -> None:
    """Refuses the first target row whose moment the kind does not give, or
    whose age is not one of the model's decision periods. ``ages``: the
    model's ages without the last, ``start_age + Tstates[:-1]``; ``where(row)``:
    the file and line of a row; ``renting``: whether the model rents."""
    ages = {float(a) for a in ages}
    by_age, whole = moment_names(kind, len(ages), renting)
    for row, (name, age) in enumerate(zip(frame["name"], frame["age"])):
        if name in by_age:
            if math.isnan(age):
                raise ModelError(None, f"{where(row)}: {name} is a moment by age, but its age is empty")
            if float(age) not in ages:
                shown = sorted(ages)
                span = f"{shown[0]:g} .. {shown[-1]:g}" if shown else "none"
                raise ModelError(None, f"{where(row)}: {name} at age {age:g}: the model has no decision "
                                 f"period of that age (its ages, start_age + Tstates without the last: {span})")
        elif name in whole:
            if not math.isnan(age):
                raise ModelError(None, f"{where(row)}: {name} is a moment of the whole panel: leave its age "
                                 "empty")
        else:
            listed = ", ".join(sorted(by_age)[:8] + sorted(whole)[:1])
            raise ModelError(None, f"{where(row)}: unknown moment {name!r} for moments = \"{kind}\" "
                             f"(they include {listed}, ...; docs/estimation.md)")
