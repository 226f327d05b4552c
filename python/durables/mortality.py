"""Survival probabilities of a model file's ``[end_of_life]`` table
(docs/model.md, "End of life"): a number, a list, a CSV file, or the
Gompertz law.

    survival = 0.99                              # every decision period
    survival = [0.995, 0.994, ...]               # one per decision period
    survival = {csv = "survival.csv"}            # a column "survival" (with "age": matched by age)
    survival = {gompertz = {a = 2.6e-5, b = 0.095}}

Under the Gompertz law the mortality hazard at age x is mu(x) = a exp(b x),
and the probability of living from the age x_t of period t to the age
x_{t+1} of period t + 1 is exp(-(a / b) (exp(b x_{t+1}) - exp(b x_t))).
"""

from __future__ import annotations

import csv
import math
import os
from pathlib import Path
from typing import Any

import numpy as np

from .errors import ModelError

__all__ = ["gompertz_survival", "survival_from_file", "read_survival"]

_KEY = "end_of_life.survival"


def gompertz_survival(ages, a: float, b: float) -> np.ndarray:
    """exp(-integral of a exp(b x) from ages[t] to ages[t + 1]) for t = 0 ..
    len(ages) - 2: the probability of living from one age to the next."""
    x = np.asarray(ages, dtype=np.float64)
    if not (math.isfinite(a) and a >= 0):
        raise ModelError(f"{_KEY}.gompertz.a", f"is {a!r}; the hazard level must be a number >= 0")
    if not math.isfinite(b):
        raise ModelError(f"{_KEY}.gompertz.b", f"is {b!r}; it must be a finite number")
    steps = np.diff(x)
    if np.any(steps <= 0):
        k = int(np.flatnonzero(steps <= 0)[0])
        raise ModelError(_KEY, f"the Gompertz law needs rising ages; period {k + 1} has age {x[k + 1]:g}, "
                         f"period {k} {x[k]:g}")
    if b == 0:
        hazard = a * steps
    else:
        # a/b (e^{b x1} - e^{b x0}) = a/b e^{b x0} (e^{b (x1 - x0)} - 1), without cancellation
        hazard = a / b * np.exp(b * x[:-1]) * np.expm1(b * steps)
    return np.exp(-hazard)


def survival_from_file(path: Path, ages: np.ndarray) -> np.ndarray:
    """Survival probabilities from a CSV file: a header naming a column
    ``survival`` (and optionally ``age``: then the rows are matched to the
    ages of the decision periods), or one number per line, one per decision
    period."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            rows = [r for r in csv.reader(fh) if any(cell.strip() for cell in r)]
    except (OSError, UnicodeDecodeError) as exc:
        raise ModelError(f"{_KEY}.csv", f"cannot read {path}: {exc}") from None
    if not rows:
        raise ModelError(f"{_KEY}.csv", f"{path} is empty")
    header = [cell.strip().lower() for cell in rows[0]]
    try:
        float(header[0])
        numeric = True
    except ValueError:
        numeric = False
    if numeric:
        table, column, age_column = rows, 0, None
    else:
        if "survival" not in header:
            raise ModelError(f"{_KEY}.csv", f"{path}: the header {rows[0]} names no column 'survival'")
        table, column = rows[1:], header.index("survival")
        age_column = header.index("age") if "age" in header else None
    values, file_ages = [], []
    for line, row in enumerate(table, start=1 if numeric else 2):
        try:
            values.append(float(row[column]))
            if age_column is not None:
                file_ages.append(float(row[age_column]))
        except (ValueError, IndexError):
            raise ModelError(f"{_KEY}.csv", f"{path} line {line}: not a number where one is expected") from None
    values = np.array(values, dtype=np.float64)
    if age_column is None:
        if values.size != ages.size:
            raise ModelError(f"{_KEY}.csv", f"{path} has {values.size} probabilities; the model has "
                             f"{ages.size} decision periods")
        return values
    by_age = dict(zip(file_ages, values))
    missing = [x for x in ages if x not in by_age]
    if missing:
        raise ModelError(f"{_KEY}.csv", f"{path} has no row for age {missing[0]:g} (the decision "
                         f"periods have ages {ages[0]:g} .. {ages[-1]:g})")
    return np.array([by_age[x] for x in ages], dtype=np.float64)


def read_survival(value: Any, ages: np.ndarray, base: Path | None) -> np.ndarray:
    """The survival probabilities of the key's value, one per decision
    period; ``ages`` are the ages of every period (start_age + Tstates),
    ``base`` the folder a relative CSV path starts from."""
    decisions = ages[:-1]
    if isinstance(value, bool):
        raise ModelError(_KEY, f"must be a number, a list or a table, got {value!r}")
    if isinstance(value, (int, float)):
        return np.full(decisions.size, float(value))
    if isinstance(value, list):
        if not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in value):
            raise ModelError(_KEY, "a list of survival probabilities must hold numbers only")
        if len(value) != decisions.size:
            raise ModelError(_KEY, f"has {len(value)} probabilities; the model has {decisions.size} "
                             "decision periods (one each, from period 0 to the last decision)")
        return np.array(value, dtype=np.float64)
    if isinstance(value, dict) and set(value) == {"csv"}:
        name = value["csv"]
        if not isinstance(name, str):
            raise ModelError(f"{_KEY}.csv", f"must be a file name, got {name!r}")
        path = Path(os.path.expanduser(name))
        if not path.is_absolute() and base is not None:
            path = base / path
        return survival_from_file(path, decisions)
    if isinstance(value, dict) and set(value) == {"gompertz"}:
        law = value["gompertz"]
        if not isinstance(law, dict) or set(law) != {"a", "b"}:
            raise ModelError(f"{_KEY}.gompertz", "must be a table {a = hazard at age 0, b = its growth "
                             f"per year of age}}, got {law!r}")
        for k in ("a", "b"):
            if isinstance(law[k], bool) or not isinstance(law[k], (int, float)):
                raise ModelError(f"{_KEY}.gompertz.{k}", f"must be a number, got {law[k]!r}")
        return gompertz_survival(ages, float(law["a"]), float(law["b"]))
    raise ModelError(_KEY, "must be a number, a list of one probability per decision period, "
                     "{csv = \"file.csv\"} or {gompertz = {a = ..., b = ...}}; got " f"{value!r}")
