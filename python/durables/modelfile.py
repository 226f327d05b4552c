"""Model files (TOML): reading, with the generator tables, and writing.

A model file's top-level keys are the names of the model's quantities (the
table in docs/model.md gives the symbol of each), and the common quantities
may be given by a generator instead of a list:

* a grid as ``{linspace = [start, stop, count]}``, or
  ``{logspace = [start, stop, count], shift = k}`` for points whose distance
  from ``start - k`` grows geometrically (``shift`` defaults to 0 and
  ``start + shift`` must be positive), or as a list that joins numbers and
  such tables in order;
* durable investments as ``{sales = [most_negative, count],
  purchases = [largest, count]}``: ``count`` evenly spaced sales, an exact 0,
  ``count`` evenly spaced purchases;
* the income states and their transition matrix by an ``[income_process]``
  table (AR(1) by Rouwenhorst's or Tauchen's method);
* the transitory shocks and their probabilities by a ``[transitory_shocks]``
  table (lognormal, Gauss-Hermite quadrature);
* retirement by ``retirement_age``, ``replacement_rate`` and
  ``income_risk_in_retirement`` (:mod:`durables.retirement`), and the ages
  of the periods by ``start_age``;
* the end of life by an ``[end_of_life]`` table: a warm-glow bequest and
  survival probabilities (:mod:`durables.end_of_life`,
  :mod:`durables.mortality`).

A grid of one point is its start, in every generator; the income generators
make at most 1000 states, Gauss-Hermite at most 300 nodes. A file may start
with a UTF-8 byte-order mark.

Every array's length is known from the counts before anything is generated
(:class:`ModelPlan`), so a file whose arrays would exceed the library's
limits or the available memory is refused before any allocation.

``examples/default.toml`` shows every key. Errors in a file are raised as
:class:`~durables.errors.ModelError` naming the key, before any solve.
"""

from __future__ import annotations

import dataclasses
import difflib
import math
import os
import re
import tomllib
from importlib import resources
from pathlib import Path
from typing import Any, Callable, NamedTuple

import numpy as np

from .errors import ModelError
from .initial import initial_table, owners_problem
from .grids import (MAX_PROCESS_STATES, MAX_QUADRATURE_NODES, investment_grid, linspace_grid, log_grid, lognormal_shocks,
                    price_risk_states, riskless_price_moves, rouwenhorst, tauchen)
from .model import DEFAULTS, DEFAULT_SEARCH, FIELDS, INT32_LIMIT, SEARCH_MODES, Bequest, Model, model_text
from .mortality import read_survival
from .retirement import retirement_hike
from .sizes import Counts, available_memory, check_counts, size_text

__all__ = ["load_model", "loads_model", "plan_model", "read_model_text", "ModelPlan", "default_model",
           "default_model_text", "model_text", "with_search"]

_INCOME_TABLE = "income_process"
_SHOCKS_TABLE = "transitory_shocks"
_PRICE_TABLE = "price_process"
_TABLE_KEYS = {
    _INCOME_TABLE: {"method", "states", "persistence", "sigma", "width"},
    _SHOCKS_TABLE: {"method", "states", "sigma", "mu"},
    _PRICE_TABLE: {"levels", "transition"},
}
_REQUIRED_KEYS = {_INCOME_TABLE: ("method", "states", "sigma"), _SHOCKS_TABLE: ("states", "sigma"),
                  _PRICE_TABLE: ("levels", "transition")}
_END_TABLE = "end_of_life"
_END_KEYS = {"bequest_weight", "bequest_shifter", "bequest_curvature", "stock_value", "survival"}
_SEARCH_KEY = "search"
# The initial households of `durables simulate` (durables.simulate reads it);
# not a part of the model.
SIMULATION_TABLE = "simulation"
#: Top-level keys that are not export quantities: name -> (kind, meaning).
#: riskless_income_from is what retirement_age with income_risk_in_retirement
#: = false sets; a model written out (Model.to_toml) gives it directly.
EXTRA_KEYS: dict[str, tuple[str, str]] = {
    "start_age": ("float", "age of the time-state value 0"),
    "retirement_age": ("float", "age of the first retirement income (a period when start_age is 0)"),
    "replacement_rate": ("float", "retirement income over the last working income of the same income state"),
    "income_risk_in_retirement": ("bool", "whether income shocks and transitions go on in retirement"),
    "riskless_income_from": ("int", "first income period without income risk (0: none)"),
    "riskless_transitionM": ("matrix", "transition of the income states without income risk (a [price_process] "
                             "table sets it)"),
    "continuous_investment": ("bool", "with search = \"continuous\": the investment refined off Idec too"),
}
_KNOWN_KEYS = (set(FIELDS) | set(_TABLE_KEYS) | set(EXTRA_KEYS)
               | {_SEARCH_KEY, SIMULATION_TABLE, _END_TABLE})


def _unknown(key: str, known: set[str], where: str = "") -> ModelError:
    close = difflib.get_close_matches(key, sorted(known), n=1)
    hint = f" (did you mean '{close[0]}'?)" if close else ""
    return ModelError(where + key, f"unknown key{hint}")


def _number(key: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelError(key, f"must be a number, got {value!r}")
    if not math.isfinite(value):
        raise ModelError(key, f"must be a finite number, got {value!r}")
    return float(value)


def _count(key: str, value: Any, minimum: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ModelError(key, f"must be a whole number, got {value!r}")
    if value < minimum:
        raise ModelError(key, f"must be at least {minimum}, got {value}")
    if value > INT32_LIMIT:
        raise ModelError(key, f"must be at most {INT32_LIMIT}")
    return value


class _Planned(NamedTuple):
    """What a key will generate: its element count, known before anything
    is generated, and the function that generates it."""

    count: int
    make: Callable[[], Any]


def _generating(key: str, make: Callable[[], Any]) -> Callable[[], Any]:
    """make, with a generator's own complaint put under this key."""
    def run():
        try:
            return make()
        except ModelError as exc:
            raise ModelError(key, exc.problem) from None
    return run


def _generated_vector(key: str, table: dict) -> _Planned:
    kinds = [k for k in ("linspace", "logspace", "sales") if k in table]
    if "purchases" in table and "sales" not in table:
        kinds.append("sales")
    if len(kinds) != 1:
        raise ModelError(key, "a generator table needs exactly one of linspace = [start, stop, "
                         "count], logspace = [start, stop, count] or sales = [...] with "
                         f"purchases = [...]; got keys {sorted(table)}")
    kind = kinds[0]
    allowed = {"linspace": {"linspace"}, "logspace": {"logspace", "shift"},
               "sales": {"sales", "purchases"}}[kind]
    for extra in table:
        if extra not in allowed:
            raise _unknown(extra, allowed, key + ".")
    if kind in ("linspace", "logspace"):
        args = table[kind]
        where = f"{key}.{kind}"
        if not isinstance(args, list) or len(args) != 3:
            raise ModelError(where, f"must be [start, stop, count], got {args!r}")
        start, stop = _number(where, args[0]), _number(where, args[1])
        count = _count(where, args[2])
        if stop < start:
            raise ModelError(where, f"stop ({stop!r}) is below start ({start!r})")
        if kind == "linspace":
            return _Planned(count, _generating(where, lambda: linspace_grid(start, stop, count)))
        shift = _number(f"{key}.shift", table.get("shift", 0.0))
        if not start + shift > 0:
            raise ModelError(where, f"needs start + shift > 0 (start {start!r}, "
                             f"shift {shift!r}); set shift to log-space a grid starting at 0 "
                             "or below")
        return _Planned(count, _generating(where, lambda: log_grid(start, stop, count, shift)))
    parts = {}
    for side in ("sales", "purchases"):
        args = table.get(side, [0.0, 0])
        if not isinstance(args, list) or len(args) != 2:
            raise ModelError(f"{key}.{side}", f"must be [{'most_negative' if side == 'sales' else 'largest'}"
                             f", count], got {args!r}")
        parts[side] = (_number(f"{key}.{side}", args[0]), _count(f"{key}.{side}", args[1], 0))
    (low, n_low), (high, n_high) = parts["sales"], parts["purchases"]
    if n_low and not low < 0:
        raise ModelError(f"{key}.sales", f"the largest sale must be negative, got {low!r}")
    if n_high and not high > 0:
        raise ModelError(f"{key}.purchases", f"the largest purchase must be positive, got {high!r}")
    return _Planned(n_low + 1 + n_high,
                    _generating(key, lambda: investment_grid(low, n_low, high, n_high)))


def _vector(key: str, value: Any) -> _Planned:
    """A list of numbers and generator tables, or one generator table."""
    if isinstance(value, dict):
        return _generated_vector(key, value)
    if not isinstance(value, list):
        raise ModelError(key, "must be a list of numbers or a generator table such as "
                         f"{{linspace = [start, stop, count]}}, got {value!r}")
    pieces: list[_Planned] = []
    for k, item in enumerate(value):
        if isinstance(item, dict):
            pieces.append(_generated_vector(f"{key}[{k}]", item))
        elif isinstance(item, bool) or not isinstance(item, (int, float)):
            raise ModelError(key, f"element {k} is {item!r}; expected a number or a generator table")
        else:
            number = float(item)
            pieces.append(_Planned(1, lambda number=number: np.array([number])))
    count = sum(piece.count for piece in pieces)

    def make():
        return np.concatenate([piece.make() for piece in pieces]) if pieces else np.zeros(0)

    return _Planned(count, make)


def _matrix(key: str, value: Any) -> np.ndarray:
    if not isinstance(value, list) or not all(isinstance(r, list) for r in value) or not value:
        raise ModelError(key, "must be a list of rows, e.g. [[0.9, 0.1], [0.1, 0.9]]")
    widths = {len(r) for r in value}
    if len(widths) != 1:
        raise ModelError(key, f"rows have different lengths {sorted(widths)}")
    for i, row in enumerate(value):
        for j, x in enumerate(row):
            if isinstance(x, bool) or not isinstance(x, (int, float)):
                raise ModelError(key, f"element [{i}][{j}] is {x!r}; expected a number")
    return np.array(value, dtype=np.float64)


def _check_table_keys(name: str, table: Any) -> dict:
    if not isinstance(table, dict):
        raise ModelError(name, "must be a table ([" + name + "] with its keys)")
    for key in table:
        if name == _INCOME_TABLE and key == "rho":
            raise ModelError(f"{name}.{key}", "unknown key (did you mean 'persistence'?)")
        if key in FIELDS or key in EXTRA_KEYS or key == _SEARCH_KEY:
            raise ModelError(f"{name}.{key}", f"'{key}' is a top-level key, not one of [{name}]: "
                             "move it above the first [table] line")
        if key not in _TABLE_KEYS[name]:
            raise _unknown(key, _TABLE_KEYS[name], name + ".")
    for key in _REQUIRED_KEYS[name]:
        if key not in table:
            raise ModelError(f"{name}.{key}", "missing")
    return table


def _price_process(table: Any) -> tuple[np.ndarray, np.ndarray]:
    """The [price_process] table: (levels, transition) of the durable's price."""
    t = _check_table_keys(_PRICE_TABLE, table)
    levels = t["levels"]
    if (not isinstance(levels, list) or not levels
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in levels)):
        raise ModelError(f"{_PRICE_TABLE}.levels", "must be a list of prices (numbers)")
    levels = np.array(levels, dtype=np.float64)
    if not np.all(np.isfinite(levels) & (levels > 0)):
        raise ModelError(f"{_PRICE_TABLE}.levels", "prices must be finite and > 0")
    transition = _matrix(f"{_PRICE_TABLE}.transition", t["transition"])
    if transition.shape != (levels.size, levels.size):
        raise ModelError(f"{_PRICE_TABLE}.transition", f"must be {levels.size} x {levels.size} (one row and "
                         f"column per price level), got shape {transition.shape}")
    if np.any(transition < 0) or np.any(np.abs(transition.sum(axis=1) - 1) > 1e-9):
        raise ModelError(f"{_PRICE_TABLE}.transition", "rows must be probabilities summing to 1")
    return levels, transition


def _states(table: str, value: Any, limit: int) -> int:
    n = _count(f"{table}.states", value)
    if n > limit:
        raise ModelError(f"{table}.states", f"is {n}; this generator makes at most {limit} states")
    return n


def _income(table: dict) -> _Planned:
    t = _check_table_keys(_INCOME_TABLE, table)
    method = t["method"]
    n = _states(_INCOME_TABLE, t["states"], MAX_PROCESS_STATES)
    sigma = _number(f"{_INCOME_TABLE}.sigma", t["sigma"])
    persistence = _number(f"{_INCOME_TABLE}.persistence", t.get("persistence", 0.0))
    if not abs(persistence) < 1:
        raise ModelError(f"{_INCOME_TABLE}.persistence",
                         f"is {persistence!r}; it must lie strictly between -1 and 1")
    if method == "rouwenhorst":
        if "width" in t:
            raise ModelError(f"{_INCOME_TABLE}.width", "applies to method = \"tauchen\" only")
        if not sigma >= 0:
            raise ModelError(f"{_INCOME_TABLE}.sigma", f"is {sigma!r}; it cannot be negative")
        return _Planned(n, _generating(_INCOME_TABLE, lambda: rouwenhorst(n, persistence, sigma)))
    if method == "tauchen":
        width = _number(f"{_INCOME_TABLE}.width", t.get("width", 3.0))
        if not sigma > 0:
            raise ModelError(f"{_INCOME_TABLE}.sigma", f"is {sigma!r}; it must be positive")
        if not width > 0:
            raise ModelError(f"{_INCOME_TABLE}.width", f"is {width!r}; it must be positive")
        return _Planned(n, _generating(_INCOME_TABLE, lambda: tauchen(n, persistence, sigma, width)))
    raise ModelError(f"{_INCOME_TABLE}.method",
                     f"is {method!r}; expected \"rouwenhorst\" or \"tauchen\"")


def _shocks(table: dict) -> _Planned:
    t = _check_table_keys(_SHOCKS_TABLE, table)
    method = t.get("method", "gauss-hermite")
    if method != "gauss-hermite":
        raise ModelError(f"{_SHOCKS_TABLE}.method", f"is {method!r}; expected \"gauss-hermite\"")
    n = _states(_SHOCKS_TABLE, t["states"], MAX_QUADRATURE_NODES)
    sigma = _number(f"{_SHOCKS_TABLE}.sigma", t["sigma"])
    if not sigma >= 0:
        raise ModelError(f"{_SHOCKS_TABLE}.sigma", f"is {sigma!r}; it cannot be negative")
    mu = _number(f"{_SHOCKS_TABLE}.mu", t["mu"]) if "mu" in t else None
    return _Planned(n, _generating(_SHOCKS_TABLE, lambda: lognormal_shocks(n, sigma, mu)))


_GENERATION_COPIES = 4


class ModelPlan:
    """A model file read and checked, with its sizes known and nothing
    generated yet: ``counts`` for the estimate, :meth:`build` for the Model."""

    def __init__(self, doc: dict, source: str | None = None):
        self.source = source
        try:
            self._plan(doc)
        except ModelError as exc:
            raise exc.with_source(source) if source else exc from None

    def _plan(self, doc: dict) -> None:
        for key in doc:
            if key not in _KNOWN_KEYS:
                raise _unknown(key, _KNOWN_KEYS)
        self.simulation = initial_table(doc.get(SIMULATION_TABLE))
        self.price_process = _price_process(doc[_PRICE_TABLE]) if _PRICE_TABLE in doc else None
        for key in ("price", "riskless_transitionM"):
            if self.price_process is not None and key in doc:
                raise ModelError(key, f"given both explicitly and by [{_PRICE_TABLE}]; keep one")
        planned: dict[str, Any] = {}   # name -> _Planned, array, int or float
        pairs = ((_INCOME_TABLE, ("PIstates", "transitionM"), _income),
                 (_SHOCKS_TABLE, ("TSvals", "TSprobabilities"), _shocks))
        self._pairs: list[tuple[tuple[str, str], _Planned]] = []
        for table, names, plan in pairs:
            if table in doc:
                for name in names:
                    if name in doc:
                        raise ModelError(name, f"given both explicitly and by [{table}]; keep one")
                self._pairs.append((names, plan(doc[table])))
        paired = {name for names, _ in self._pairs for name in names}
        for name, (kind, desc, _) in FIELDS.items():
            if name in paired:
                continue
            if name not in doc:
                if name in DEFAULTS:
                    continue
                via = {"PIstates": f" (or an [{_INCOME_TABLE}] table)",
                       "transitionM": f" (or an [{_INCOME_TABLE}] table)",
                       "TSvals": f" (or a [{_SHOCKS_TABLE}] table)",
                       "TSprobabilities": f" (or a [{_SHOCKS_TABLE}] table)"}.get(name, "")
                raise ModelError(name, f"missing ({desc}){via}")
            value = doc[name]
            if kind == "vector":
                planned[name] = _vector(name, value)
            elif kind == "matrix":
                planned[name] = _matrix(name, value)
            elif kind == "int":
                if isinstance(value, bool) or not isinstance(value, int):
                    raise ModelError(name, f"must be a whole number, got {value!r}")
                planned[name] = value
            else:
                planned[name] = _number(name, value)
        self._planned = planned
        self._plan_extras(doc)
        self.search = doc.get(_SEARCH_KEY, DEFAULT_SEARCH)
        if self.search not in SEARCH_MODES:
            raise ModelError(_SEARCH_KEY, f"is {self.search!r}; expected \"full\" (the whole choice "
                             "grids every period), \"windowed\" (the windows around the choices "
                             "of the period after) or \"continuous\" (full, consumption refined "
                             "between the levels)")
        self.counts = self._counts(doc)
        # Refused here, before anything is generated: the library's element
        # limits, and arrays that could not even be generated.
        problem = check_counts(self.counts, INT32_LIMIT)
        if problem:
            raise ModelError(None, f"{problem} ({self._count_text()})")
        # Generating and checking an array takes a few copies of it.
        available = available_memory()
        inputs = 8 * self.counts.input_elements
        if available is not None and _GENERATION_COPIES * inputs > available:
            raise ModelError(None, f"the grids alone would take {size_text(inputs)}, and generating "
                             f"them about {_GENERATION_COPIES} times that, more than the "
                             f"{size_text(available)} available ({self._count_text()})")

    def _plan_extras(self, doc: dict) -> None:
        """The keys of retirement, ages and the end of life, checked; used by build."""
        extras: dict[str, Any] = {}
        for key, (kind, _) in EXTRA_KEYS.items():
            if key not in doc:
                continue
            value = doc[key]
            if kind == "bool":
                if not isinstance(value, bool):
                    raise ModelError(key, f"must be true or false, got {value!r}")
                extras[key] = value
            elif kind == "int":
                if isinstance(value, bool) or not isinstance(value, int):
                    raise ModelError(key, f"must be a whole number, got {value!r}")
                extras[key] = value
            elif kind == "matrix":
                extras[key] = _matrix(key, value)
            else:
                extras[key] = _number(key, value)
        if "retirement_age" not in extras:
            for key in ("replacement_rate", "income_risk_in_retirement"):
                if key in extras:
                    raise ModelError(key, "needs retirement_age (the age of the first retirement income)")
        if "replacement_rate" in extras:
            for key in ("wageHike", "Hikestart"):
                if key in doc:
                    raise ModelError(key, "given with replacement_rate, which sets the income of "
                                     "retirement; keep one (wageHike and Hikestart, or retirement_age "
                                     "with replacement_rate)")
        if "riskless_income_from" in extras and "income_risk_in_retirement" in extras:
            raise ModelError("riskless_income_from", "given with income_risk_in_retirement, which sets it; "
                             "keep one")
        self._extras = extras
        end = doc.get(_END_TABLE)
        if end is not None:
            if not isinstance(end, dict):
                raise ModelError(_END_TABLE, f"must be a table ([{_END_TABLE}] with its keys)")
            for key in end:
                if key in FIELDS or key in EXTRA_KEYS or key == _SEARCH_KEY:
                    raise ModelError(f"{_END_TABLE}.{key}", f"'{key}' is a top-level key, not one of "
                                     f"[{_END_TABLE}]: move it above the first [table] line")
                if key not in _END_KEYS:
                    raise _unknown(key, _END_KEYS, _END_TABLE + ".")
            if "bequest_weight" not in end:
                for key in ("bequest_shifter", "bequest_curvature", "stock_value"):
                    if key in end:
                        raise ModelError(f"{_END_TABLE}.{key}", "needs bequest_weight")
            for key in ("bequest_weight", "bequest_shifter", "bequest_curvature"):
                if key in end:
                    _number(f"{_END_TABLE}.{key}", end[key])
            stock = end.get("stock_value", "sale")
            if not (stock in ("sale", "book") or (not isinstance(stock, (bool, str))
                                                  and isinstance(stock, (int, float)))):
                raise ModelError(f"{_END_TABLE}.stock_value", f"is {stock!r}; expected \"sale\" (what "
                                 "selling the stock raises after the fixed cost), \"book\" or a number")
        self._end = end

    def _build_extras(self, fields: dict[str, Any]) -> dict[str, Any]:
        """The Model keywords of retirement, ages and the end of life."""
        x = self._extras
        out: dict[str, Any] = {}
        start_age = x.get("start_age", 0.0)
        if "start_age" in x:
            out["start_age"] = start_age
        if "riskless_income_from" in x:
            out["riskless_income_from"] = x["riskless_income_from"]
        if "riskless_transitionM" in x:
            out["riskless_transitionM"] = x["riskless_transitionM"]
        if "continuous_investment" in x:
            out["continuous_investment"] = x["continuous_investment"]
        if "retirement_age" in x:
            r = retirement_hike(fields["Tstates"], start_age, x["retirement_age"], x.get("replacement_rate"),
                                fields.get("PIgrowthR", 0.0), fields.get("PIgrowthStop", 0),
                                x.get("income_risk_in_retirement", True))
            if r.wageHike is not None:
                fields["Hikestart"], fields["wageHike"] = r.Hikestart, r.wageHike
            out["riskless_income_from"] = r.riskless_income_from
        end = self._end
        if end is not None:
            if "bequest_weight" in end:
                try:
                    out["bequest"] = Bequest(float(end["bequest_weight"]), float(end.get("bequest_shifter", 0.0)),
                                             float(end["bequest_curvature"]) if "bequest_curvature" in end
                                             else None, end.get("stock_value", "sale"))
                except ModelError as exc:
                    raise ModelError(_END_TABLE, exc.problem) from None
            if "survival" in end:
                ages = start_age + np.asarray(fields["Tstates"], dtype=np.float64)
                base = Path(self.source).parent if self.source and Path(self.source).is_file() else None
                out["survival"] = read_survival(end["survival"], ages, base)
        return out

    def _length(self, name: str) -> int:
        for names, plan in self._pairs:
            if name == names[0]:
                return plan.count
        value = self._planned.get(name)
        if isinstance(value, _Planned):
            return value.count
        if isinstance(value, np.ndarray):
            return len(value)
        return 0

    def _counts(self, doc: dict) -> Counts:
        n = {name: self._length(name) for name in
             ("Tstates", "Astates", "Sstates", "PIstates", "Cdec", "Idec", "TSvals", "wageHike")}
        ints = {name: (v if isinstance(v, int) and v >= 0 else 0) for name, v in
                ((k, self._planned.get(k)) for k in ("cWindowDown", "cWindowUp", "iWindowDown",
                                                      "iWindowUp"))}
        zero = self._planned.get("IdecZeroIndex")
        idec = doc.get("Idec")
        if zero is None and isinstance(idec, dict) and "sales" in idec:
            zero = self._length("Idec") - 1 - int(idec.get("purchases", [0, 0])[1])
        if not isinstance(zero, int) or not 0 <= zero < max(1, n["Idec"]):
            zero = None
        if self.price_process is not None:  # the joint states of income and price
            n["PIstates"] *= self.price_process[0].size
        return Counts(n["Tstates"], n["Astates"], n["Sstates"], n["PIstates"], n["Cdec"],
                      n["Idec"], n["TSvals"], n["wageHike"], zero,
                      (ints["cWindowDown"], ints["cWindowUp"], ints["iWindowDown"], ints["iWindowUp"]),
                      self.search != "windowed")

    def set_search(self, mode: str) -> None:
        """Solves the model in this search mode, whatever the file says."""
        if mode not in SEARCH_MODES:
            raise ModelError(_SEARCH_KEY, f"is {mode!r}; expected \"full\", \"windowed\" or \"continuous\"")
        self.search = mode
        self.counts = dataclasses.replace(self.counts, full=mode != "windowed")

    def _count_text(self) -> str:
        c = self.counts
        return (f"Tstates {c.Tstates:,}, Astates {c.Astates:,}, Sstates {c.Sstates:,}, "
                f"PIstates {c.PIstates:,}, Cdec {c.Cdec:,}, Idec {c.Idec:,}, TSvals {c.TSvals:,}")

    def build(self) -> Model:
        """Generates the grids and processes and returns the checked Model."""
        try:
            fields: dict[str, Any] = {}
            for names, plan in self._pairs:
                fields[names[0]], fields[names[1]] = plan.make()
            for name, value in self._planned.items():
                fields[name] = value.make() if isinstance(value, _Planned) else value
            incomes = np.asarray(fields["PIstates"]).size
            if self.price_process is not None:
                fields["PIstates"], fields["transitionM"], fields["price"] = price_risk_states(
                    fields["PIstates"], fields["transitionM"], *self.price_process)
            extras = self._build_extras(fields)
            if self.price_process is not None and extras.get("riskless_income_from", 0):
                # Without income risk the income part stays, the price moves on.
                extras["riskless_transitionM"] = riskless_price_moves(incomes, self.price_process[1])
            model = Model(**fields, **extras, search=self.search)
            # The file's initial households, for durables.simulate; not a model field.
            problem = owners_problem(model, self.simulation) if self.simulation else None
            if problem:
                raise ModelError(f"{SIMULATION_TABLE}.owners", problem)
            model.simulation = self.simulation
            return model
        except ModelError as exc:
            raise exc.with_source(self.source) if self.source else exc from None


def _parse(text: str, source: str | None) -> dict:
    # A byte-order mark, as some editors write, is not part of the TOML.
    if text.startswith("\ufeff"):
        text = text[1:]
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ModelError(None, f"not valid TOML: {exc}", source) from None


def plan_model(text: str, source: str | None = None) -> ModelPlan:
    """The plan of a model file's text: checked, sized, not generated."""
    return ModelPlan(_parse(text, source), source)


def read_model_text(path: str | os.PathLike) -> str:
    """The text of a model file, read once (a FIFO or process substitution
    can be read only once); ModelError when it cannot be read."""
    from .formats import InputError, read_input

    try:
        return read_input(path, "model file").decode("utf-8")
    except InputError as exc:
        raise ModelError(None, str(exc)) from None
    except UnicodeDecodeError as exc:
        raise ModelError(None, f"cannot read the model file: {exc}", os.fsdecode(path)) from None


def loads_model(text: str, source: str | None = None) -> Model:
    """A model from the text of a model file; ModelError on a bad file."""
    return plan_model(text, source).build()


def load_model(path: str | os.PathLike) -> Model:
    """Reads a model file (TOML); see the module docstring for its keys."""
    return loads_model(read_model_text(path), str(path))


def default_model_text() -> str:
    """The text of the embedded default model file."""
    return resources.files("durables").joinpath("data/default.toml").read_text(encoding="utf-8")


def default_model() -> Model:
    """The embedded default model (the same file as examples/default.toml)."""
    return loads_model(default_model_text(), "<default model>")


_SEARCH_LINE = re.compile(r"^search\s*=.*$", re.MULTILINE)
_TABLE_LINE = re.compile(r"^\[", re.MULTILINE)


def _reads_back(text: str, model: Model) -> bool:
    try:
        return loads_model(text) == model
    except ModelError:
        return False


def with_search(text: str, model: Model) -> str:
    """The text of ``model``'s file, solved in ``model.search``: the text
    itself when it reads back to the model (its own mode or the default),
    else with the file's ``search`` line replaced or one added before the
    first table. Falls back to :func:`model_text` when the edited text would
    not read back to the same model."""
    if _reads_back(text, model):
        return text
    table = _TABLE_LINE.search(text)
    head, tail = (text[:table.start()], text[table.start():]) if table else (text, "")
    if _SEARCH_LINE.search(head):
        head = _SEARCH_LINE.sub(f'{_SEARCH_KEY} = "{model.search}"', head, count=1)
    else:
        if head and not head.endswith("\n"):
            head += "\n"
        head += f'{_SEARCH_KEY} = "{model.search}"\n' + ("\n" if tail else "")
    edited = head + tail
    return edited if _reads_back(edited, model) else model_text(model)
