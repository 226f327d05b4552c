"""Life-cycle moments of a simulated panel (docs/model.md, "Moments").

:func:`moments` gives a tidy pandas DataFrame with the columns ``name``,
``age`` (the age of the period, start_age + Tstates: the time-state value
when start_age is 0; NaN for a moment of the whole panel) and ``value``:

* per age, for assets ``A``, stock ``S``, consumption ``c`` and income
  ``income``: ``X_mean`` and the percentiles ``X_p10``, ``X_p50``, ``X_p90``
  (``income`` is the income received at the start of the next period, the
  panel's ``income_next``: its profile at age x is the income of age x + 1);
* per age: ``adjuster_share`` (bought or sold), ``floor_share`` (at the asset
  floor), ``durable_income_ratio`` (mean stock over mean income);
* per age, with renting (docs/model.md, "Renting"): ``homeownership_rate``,
  the share of households that own (S > 0 at the start of the period, not
  renters);
* over the whole panel: ``adjust_hazard_d`` for d = 1, 2, ...: the share of
  households that adjust among those whose last adjustment was d periods
  before (households before their first adjustment are not at risk);
* whatever the ``extra`` functions return: a dict {name: value} (whole-panel
  moments) or a DataFrame with the columns name, age, value.

Percentiles are those of the inverted empirical distribution (the smallest
value whose share at or below it reaches the percentile; numpy's
"inverted_cdf"). :func:`simulate_moments` accumulates the same moments
range by range, for runs too large to hold as one panel: shares, the
hazard and the percentiles of c and income are the same numbers, means the
same up to the rounding of their sums; the percentiles of A and S, once
an age holds more than 4,096 distinct values, come from a histogram of
BINS bins, first over three spans of the grid, its width doubled until it
covers every household (those off the grid too): they are within half a
bin of the exact ones.
"""

from __future__ import annotations

import math
import sys
from typing import Callable, Iterable

import numpy as np

from .initial import HOUSEHOLD_LIMIT
from .panel import Panel
from .simulate import run, whole_number

__all__ = ["moments", "simulate_moments", "PROFILE_FIELDS", "PERCENTILES", "BINS"]

#: Fields with age profiles: name -> meaning.
PROFILE_FIELDS = {"A": "assets", "S": "durable stock", "c": "consumption", "income": "income"}
PERCENTILES = (10, 50, 90)
#: Histogram bins of A and S in simulate_moments.
BINS = 16384
# Distinct values per age kept exactly before a field falls back to its histogram.
_MAX_DISTINCT = 4096
_NEEDED = ("A", "S", "c", "income", "option", "flags")


def _percentile(keys: np.ndarray, counts: np.ndarray, percent: int) -> float:
    """The smallest key whose cumulative count reaches percent% of the total
    (integer arithmetic: no rounding decides it)."""
    total = int(counts.sum())
    if total == 0:
        return math.nan
    cumulative = np.cumsum(counts.astype(np.int64))
    k = int(np.searchsorted(cumulative * 100 >= percent * total, True))
    return float(keys[k])


class _Counts:
    """The sums and counts of the moments other than percentiles."""

    def __init__(self, periods: int, renting: bool = False):
        self.renting = renting
        self.owners = np.zeros(periods, dtype=np.int64)
        self.n = np.zeros(periods, dtype=np.int64)
        self.sums = {name: np.zeros(periods) for name in PROFILE_FIELDS}
        self.adjusters = np.zeros(periods, dtype=np.int64)
        self.floor = np.zeros(periods, dtype=np.int64)
        self.at_risk = np.zeros(periods + 1, dtype=np.int64)
        self.hazard = np.zeros(periods + 1, dtype=np.int64)

    def add(self, fields: dict[str, np.ndarray]) -> None:
        households, periods = fields["A"].shape
        self.n += households
        for name in PROFILE_FIELDS:
            self.sums[name] += fields[name].sum(axis=0)
        adjust = fields["option"] == 1
        self.adjusters += adjust.sum(axis=0)
        self.owners += (fields["S"] > 0).sum(axis=0)
        self.floor += ((fields["flags"] & 1) != 0).sum(axis=0)
        # Periods since the last adjustment before t (at risk only after a first one).
        t = np.arange(periods, dtype=np.int32)
        last = np.maximum.accumulate(np.where(adjust, t, np.int32(-1)), axis=1)
        before = np.concatenate([np.full((households, 1), -1, dtype=np.int32), last[:, :-1]], axis=1)
        risk = before >= 0
        since = t - before
        self.at_risk += np.bincount(since[risk], minlength=periods + 1)[: periods + 1]
        self.hazard += np.bincount(since[risk & adjust], minlength=periods + 1)[: periods + 1]

    def rows(self, ages: np.ndarray, percentiles: Callable[[str, int, int], float]) -> list[tuple]:
        out = []
        n = np.where(self.n > 0, self.n, np.nan)
        for name in PROFILE_FIELDS:
            mean = self.sums[name] / n
            for t, age in enumerate(ages):
                out.append((f"{name}_mean", age, float(mean[t])))
                for q in PERCENTILES:
                    out.append((f"{name}_p{q}", age, percentiles(name, t, q)))
        for t, age in enumerate(ages):
            out.append(("adjuster_share", age, float(self.adjusters[t] / n[t])))
            out.append(("floor_share", age, float(self.floor[t] / n[t])))  # NaN without households
            income = self.sums["income"][t]
            out.append(("durable_income_ratio", age, float(self.sums["S"][t] / income) if income else math.nan))
            if self.renting:
                out.append(("homeownership_rate", age, float(self.owners[t] / n[t])))
        for d in range(1, len(self.at_risk)):
            if self.at_risk[d]:
                out.append((f"adjust_hazard_{d}", math.nan, float(self.hazard[d] / self.at_risk[d])))
        return out


def _extra_rows(extra: Iterable[Callable] | Callable | None, panel) -> list[tuple]:
    if extra is None:
        return []
    functions = [extra] if callable(extra) else list(extra)
    rows = []
    for fn in functions:
        result = fn(panel)
        if isinstance(result, dict):
            rows.extend((str(k), math.nan, float(v)) for k, v in result.items())
        elif hasattr(result, "columns") and {"name", "age", "value"} <= set(result.columns):
            rows.extend((str(r.name), float(r.age), float(r.value)) for r in result.itertuples())
        else:
            raise TypeError(f"an extra moment function must return a dict or a DataFrame with the columns "
                            f"name, age, value; {getattr(fn, '__name__', fn)!r} returned {type(result).__name__}")
    return rows


def _frame(rows: list[tuple]):
    import pandas as pd

    return pd.DataFrame(rows, columns=["name", "age", "value"])


def moments(panel, extra=None):
    """The moments of the module docstring, exact, as a DataFrame (name, age, value)."""
    fields = {name: getattr(panel, name) for name in _NEEDED}
    counts = _Counts(panel.periods, "rented" in panel.fields)
    counts.add(fields)

    def percentile(name: str, t: int, q: int) -> float:
        keys, n = np.unique(fields[name][:, t], return_counts=True)
        return _percentile(keys, n, q)

    frame = _frame(counts.rows(panel.ages, percentile) + _extra_rows(extra, panel))
    frame.attrs["start_age"] = getattr(panel, "start_age", 0.0)
    return frame


class _Distribution:
    """The values of one field at one age: exact counts while they are few,
    else a histogram of BINS bins over [lo, hi] that doubles its width,
    merging pairs of bins, until it covers every value seen."""

    def __init__(self, lo: float | None, hi: float | None):
        self.lo, self.hi = lo, hi
        self.exact: dict[float, int] | None = {}
        self.histogram: np.ndarray | None = None

    def add(self, values: np.ndarray) -> None:
        if self.exact is not None:
            keys, counts = np.unique(values, return_counts=True)
            for k, c in zip(keys.tolist(), counts.tolist()):
                self.exact[k] = self.exact.get(k, 0) + c
            if len(self.exact) <= _MAX_DISTINCT or self.lo is None:
                return
            keys = np.fromiter(self.exact.keys(), float)
            weights = np.fromiter(self.exact.values(), np.int64)
            self.exact = None
            self.histogram = np.zeros(BINS, dtype=np.int64)
            self._bin(keys, weights)
            return
        self._bin(values, None)

    def _cover(self, low: float, high: float) -> None:
        """Doubles the range, up or down, until it holds [low, high]."""
        while high > self.hi or low < self.lo:
            width = self.hi - self.lo
            merged = self.histogram.reshape(-1, 2).sum(axis=1)
            self.histogram = np.zeros(BINS, dtype=np.int64)
            if high > self.hi:          # the old bins become the lower half
                self.histogram[: BINS // 2] = merged
                self.hi = self.lo + 2 * width
            else:                       # the upper half
                self.histogram[BINS // 2:] = merged
                self.lo = self.hi - 2 * width

    def _bin(self, values: np.ndarray, weights) -> None:
        values = np.asarray(values, dtype=np.float64)
        finite = values[np.isfinite(values)]
        if finite.size:
            self._cover(float(finite.min()), float(finite.max()))
        scaled = (values - self.lo) / (self.hi - self.lo) * BINS
        # Only an infinity, or the top of the range itself, lands beyond the bins.
        k = np.clip(np.floor(np.nan_to_num(scaled, nan=0.0, posinf=BINS, neginf=-1)), 0, BINS - 1).astype(np.int64)
        self.histogram += np.bincount(k, weights=weights, minlength=BINS).astype(np.int64)

    def percentile(self, q: int) -> float:
        if self.exact is not None:
            keys = np.array(sorted(self.exact))
            return _percentile(keys, np.array([self.exact[k] for k in keys]), q)
        mids = self.lo + (np.arange(BINS) + 0.5) * (self.hi - self.lo) / BINS
        return _percentile(mids, self.histogram, q)


def _ranges(model) -> dict[str, tuple[float | None, float | None]]:
    """Histogram ranges: three spans of each grid, centred on it."""
    def around(grid, extra_high=0.0):
        lo, hi = float(grid[0]), float(grid[-1]) + extra_high
        span = max(hi - lo, 1.0)
        return lo - span, hi + span

    return {"A": around(model.Astates), "S": around(model.Sstates, max(0.0, float(np.max(model.Idec)))),
            "c": (None, None), "income": (None, None)}


def simulate_moments(solution, households: int, seed: int = 0, initial=None, search: str = "full",
                     threads: int = 0, first: int = 0, chunk: int = 10000, extra=None, progress=None):
    """The moments of :func:`moments` for households first .. first +
    households - 1, simulated ``chunk`` households at a time (the same
    households, draw for draw, as one :func:`~durables.simulate` call): no
    more than one chunk's panel is held (10,000 households of the default
    model: about 20 MB). ``extra`` functions see each chunk
    as a Panel; their results are averaged over the chunks, weighted by
    their households (right for means and shares). progress: None, True (a
    line per chunk on stderr) or f(households_done, households_total)."""
    households = whole_number("households", households, 0, HOUSEHOLD_LIMIT)
    chunk = whole_number("chunk", chunk, 1, HOUSEHOLD_LIMIT)
    model = solution.model
    periods = model.numTstates - 1 if model is not None else 0
    counts = _Counts(periods, model is not None and model.rent_grid.size > 0)
    ranges = _ranges(model) if model is not None else {}
    dists = {name: [_Distribution(*ranges.get(name, (None, None))) for _ in range(periods)]
             for name in PROFILE_FIELDS}
    extra_sums: dict[tuple[str, float], float] = {}
    ages = np.asarray(solution.ages[:-1], dtype=np.float64)
    done = 0
    while done < households or (households == 0 and done == 0):
        n = min(chunk, households - done)
        part = initial
        if isinstance(initial, dict) and all(isinstance(initial.get(k), np.ndarray) for k in ("A", "S", "p")):
            part = {k: np.asarray(initial[k])[done:done + n] for k in ("A", "S", "p")}
        fields, _ = run(solution, n, seed, part, search, threads, first + done, _NEEDED)
        counts.add(fields)
        for name in PROFILE_FIELDS:
            for t in range(periods):
                dists[name][t].add(fields[name][:, t])
        for name, age, value in _extra_rows(extra, Panel(fields, ages, first=first + done, seed=seed,
                                                         search=search)):
            extra_sums[(name, age)] = extra_sums.get((name, age), 0.0) + value * n
        done += n
        if progress is True:
            print(f"simulated {done:,} of {households:,} households", file=sys.stderr)
        elif callable(progress):
            progress(done, households)
        if households == 0:
            break
    rows = counts.rows(ages, lambda name, t, q: dists[name][t].percentile(q))
    start_age = model.start_age if model is not None else 0.0
    rows += [(name, age, total / households) for (name, age), total in extra_sums.items()]
    frame = _frame(rows)
    frame.attrs["start_age"] = start_age
    return frame
