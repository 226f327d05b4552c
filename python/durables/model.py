"""The model record: every quantity of the solver under its own name, with
the checks the solver relies on.

A :class:`Model` holds the quantities of docs/model.md, each under the name
of the legacy export's argument (the table :data:`FIELDS` gives its kind, a
description and the argument number). Model files are read by
:mod:`durables.modelfile` and written by :func:`model_text` here, arguments
files by :mod:`durables.argsfile`, and the grids and processes come from
:mod:`durables.grids`.
"""

from __future__ import annotations

import dataclasses
import difflib
import json
import math
import operator
import os
from pathlib import Path
from typing import Any

import numpy as np

from .argsfile import args_text, args_values, write_args
from .errors import ModelError, UnknownField
from .plausibility import plausibility_warnings
from .sizes import Counts

__all__ = ["Model", "ModelError", "FIELDS", "MODEL_ONLY", "MINUS_INFINITY", "NO_CHOICE", "SEARCH_MODES", "Bequest",
           "model_text"]

#: The number the solver uses for minus infinity (minus the largest double).
MINUS_INFINITY = -np.finfo(np.float64).max

#: The rule value of a state with no feasible choice.
NO_CHOICE = -1.0

INT32_LIMIT = 2**31 - 1
SETTING_LIMIT = 1_000_000

# name -> (kind, description, export argument number); kinds: "vector",
# "matrix", "int", "float". Order: the order of the legacy export.
FIELDS: dict[str, tuple[str, str, int]] = {
    "Tstates": ("vector", "time-state value of each period", 1),
    "Astates": ("vector", "asset grid", 3),
    "Sstates": ("vector", "durable-stock grid", 5),
    "PIstates": ("vector", "log permanent-income states", 7),
    "Cdec": ("vector", "consumption choices", 9),
    "Idec": ("vector", "durable investment choices (sales negative, first)", 11),
    "TSvals": ("vector", "transitory-shock multipliers of income", 13),
    "cWindowDown": ("int", "consumption indices searched below the previous choice", 15),
    "cWindowUp": ("int", "consumption indices searched above the previous choice", 16),
    "iWindowDown": ("int", "investment indices searched below the previous choice", 17),
    "iWindowUp": ("int", "investment indices searched above the previous choice", 18),
    "IdecZeroIndex": ("int", "index of the no-purchase choice in Idec, from 0", 19),
    "downpaymentR": ("float", "down-payment ratio of the collateral constraint", 20),
    "delta": ("float", "depreciation rate of the durable stock", 21),
    "R": ("float", "gross return on savings", 22),
    "PIgrowthR": ("float", "growth of log income per period", 23),
    "PIgrowthStop": ("int", "period from which log income stops growing", 24),
    "wageHike": ("vector", "log-income increments from Hikestart on", 25),
    "Hikestart": ("int", "first period of the wage hike", 27),
    "incomeLevelAtHike": ("float", "carried into the parameter dump only", 28),
    "theta": ("float", "weight of the durable stock in utility", 29),
    "rho": ("float", "curvature of utility (1: logarithmic)", 30),
    "beta": ("float", "discount factor", 31),
    "FDC_multiplier": ("float", "fixed adjustment cost per unit of current durable stock", 32),
    "transitionM": ("matrix", "income transition matrix, row = today, column = tomorrow", 33),
    "TSprobabilities": ("vector", "probabilities of the transitory shocks", 34),
    "AfloorFnVersion": ("int", "0: collateral constraint; otherwise no liquidity constraint", 35),
    "lnIncomeLevel": ("float", "constant added to log income", 39),
    # Housing (docs/model.md); not arguments of the export. 0: not used.
    "R_borrow": ("float", "gross rate on negative savings (0: R)", 0),
    "rent_grid": ("vector", "quantities a renter may rent (empty: no renting; Sstates[0] = 0 is the renter)", 0),
    "rent": ("float", "rent per unit rented and period", 0),
    "price": ("vector", "price of the durable in each income state (empty: 1; see [price_process])", 0),
}

#: How the choice grids are searched (docs/model.md, "Search modes"): "full"
#: searches the whole grids every period, "windowed" the windows around the
#: choices of the period after (as the legacy export does), "continuous" the
#: full search with each decision's consumption refined between the levels.
SEARCH_MODES = ("full", "windowed", "continuous")
DEFAULT_SEARCH = "full"

#: Quantities of a Model that the legacy export does not have, all optional:
#: name -> description. Left at their defaults, a solve is the export's.
MODEL_ONLY: dict[str, str] = {
    "riskless_income_from": "first income period without income risk (0: none; docs/model.md, \"Retirement\")",
    "riskless_transitionM": ("transition of the income states in a period without income risk (None: every "
                             "state kept; with price risk the price moves on, docs/model.md, \"House-price risk\")"),
    "start_age": "age of the time-state value 0 (labels only; docs/model.md, \"Ages\")",
    "bequest": "warm-glow bequest of the last period (docs/model.md, \"End of life\"); None: 0",
    "survival": "probabilities of living from period t to t + 1; None: 1",
    "continuous_investment": ("with search = \"continuous\": the adjust option's investment refined off Idec "
                              "too (docs/model.md, \"Continuous search\"); other searches ignore it"),
}

# Fields with a default (all others are required).
DEFAULTS: dict[str, Any] = {
    "wageHike": (),
    "Hikestart": 0,
    "incomeLevelAtHike": 0.0,
    "PIgrowthR": 0.0,
    "PIgrowthStop": 0,
    "AfloorFnVersion": 0,
    "lnIncomeLevel": 0.0,
    "R_borrow": 0.0,
    "rent_grid": (),
    "rent": 0.0,
    "price": (),
    "IdecZeroIndex": None,  # derived: the index of the 0 in Idec
}


#: The stock values a bequest may name: "sale" is what selling the whole
#: stock raises after the fixed cost, (1 - delta - FDC_multiplier) per unit;
#: "book" counts it at 1.
STOCK_VALUES = ("sale", "book")


@dataclasses.dataclass(frozen=True)
class Bequest:
    """The warm-glow bequest of a model file: B = weight x (b + shifter)^(1 -
    curvature) / (1 - curvature) of net worth b = A + kappa x S, kappa from
    ``stock_value`` ("sale", "book" or a number); curvature None is the
    model's rho."""

    weight: float
    shifter: float = 0.0
    curvature: float | None = None
    stock_value: float | str = "sale"

    def __post_init__(self) -> None:
        numbers = [("weight", self.weight), ("shifter", self.shifter)]
        if self.curvature is not None:
            numbers.append(("curvature", self.curvature))
        if not isinstance(self.stock_value, str):
            numbers.append(("stock_value", self.stock_value))
        elif self.stock_value not in STOCK_VALUES:
            raise ModelError("bequest", f"stock_value is {self.stock_value!r}; expected \"sale\", \"book\" or a number")
        for name, v in numbers:
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
                raise ModelError("bequest", f"bequest {name} must be a finite number, got {v!r}")
        if self.weight < 0:
            raise ModelError("bequest", f"bequest weight must be >= 0, got {self.weight!r}")

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @classmethod
    def from_json(cls, text: str) -> "Bequest":
        return cls(**json.loads(text))


def _f(default=dataclasses.MISSING):
    return dataclasses.field(default=default)


@dataclasses.dataclass(kw_only=True, eq=False)
class Model:
    """One household model; see docs/model.md for every quantity.

    Arrays are stored as contiguous float64 numpy arrays (``transitionM`` as
    a square matrix, row = today's income state); integer settings as int.
    ``IdecZeroIndex`` may be left out: it is then the position of the 0 in
    ``Idec``. Building a Model checks it and raises :class:`ModelError`
    naming the field; call :meth:`validate` again after changing a field in
    place.

    ``search`` is not a quantity of the model but how it is solved: one of
    :data:`SEARCH_MODES`, "full" unless given.

    The quantities of :data:`MODEL_ONLY` are not the export's and are all
    optional: ``riskless_income_from`` (retirement without income risk),
    ``start_age`` (labels), and the end of life, ``bequest`` (a
    :class:`Bequest`) and ``survival``, which :func:`durables.solve` uses
    when it is not given others.
    """

    Tstates: np.ndarray
    Astates: np.ndarray
    Sstates: np.ndarray
    PIstates: np.ndarray
    transitionM: np.ndarray
    Cdec: np.ndarray
    Idec: np.ndarray
    TSvals: np.ndarray
    TSprobabilities: np.ndarray
    cWindowDown: int
    cWindowUp: int
    iWindowDown: int
    iWindowUp: int
    beta: float
    rho: float
    theta: float
    R: float
    delta: float
    downpaymentR: float
    FDC_multiplier: float
    IdecZeroIndex: int | None = _f(None)
    AfloorFnVersion: int = _f(0)
    PIgrowthR: float = _f(0.0)
    PIgrowthStop: int = _f(0)
    wageHike: np.ndarray = _f(())
    Hikestart: int = _f(0)
    incomeLevelAtHike: float = _f(0.0)
    lnIncomeLevel: float = _f(0.0)
    R_borrow: float = _f(0.0)
    rent_grid: np.ndarray = _f(())
    rent: float = _f(0.0)
    price: np.ndarray = _f(())
    search: str = _f(DEFAULT_SEARCH)
    riskless_income_from: int = _f(0)
    riskless_transitionM: np.ndarray | None = _f(None)
    start_age: float = _f(0.0)
    bequest: Bequest | None = _f(None)
    survival: np.ndarray | None = _f(None)
    continuous_investment: bool = _f(False)

    def __post_init__(self) -> None:
        for name, (kind, _, _) in FIELDS.items():
            value = getattr(self, name)
            if name == "IdecZeroIndex" and value is None:
                continue
            object.__setattr__(self, name, _coerce(name, kind, value))
        self.riskless_income_from = _coerce("riskless_income_from", "int", self.riskless_income_from)
        self.start_age = _coerce("start_age", "float", self.start_age)
        if isinstance(self.continuous_investment, np.bool_):
            self.continuous_investment = bool(self.continuous_investment)
        if self.survival is not None:
            self.survival = _coerce("survival", "vector", self.survival)
        if self.riskless_transitionM is not None:
            self.riskless_transitionM = _coerce("riskless_transitionM", "matrix", self.riskless_transitionM)
        if self.IdecZeroIndex is None:
            zeros = np.flatnonzero(self.Idec == 0.0)
            if zeros.size != 1:
                raise ModelError("Idec", "must contain exactly one 0 (the no-purchase choice) "
                                 "when IdecZeroIndex is not given"
                                 if zeros.size == 0 else
                                 "contains several zeros; give IdecZeroIndex")
            self.IdecZeroIndex = int(zeros[0])
        self.validate()

    # -- sizes ------------------------------------------------------------
    @property
    def numTstates(self) -> int:
        return int(self.Tstates.size)

    @property
    def numAstates(self) -> int:
        return int(self.Astates.size)

    @property
    def numSstates(self) -> int:
        return int(self.Sstates.size)

    @property
    def numPIstates(self) -> int:
        return int(self.PIstates.size)

    @property
    def numCdecs(self) -> int:
        return int(self.Cdec.size)

    @property
    def numIdecs(self) -> int:
        return int(self.Idec.size)

    @property
    def numTSvals(self) -> int:
        return int(self.TSvals.size)

    @property
    def wageHikeLength(self) -> int:
        return int(self.wageHike.size)

    @property
    def value_shape(self) -> tuple[int, int, int, int]:
        """Shape of the value array: (assets, stock, income state, period)."""
        return (self.numAstates, self.numSstates, self.numPIstates, self.numTstates)

    @property
    def rule_shape(self) -> tuple[int, int, int, int]:
        """Shape of the rule arrays: one period fewer than the value."""
        return (self.numAstates, self.numSstates, self.numPIstates, self.numTstates - 1)

    @property
    def states_per_period(self) -> int:
        return self.numAstates * self.numSstates * self.numPIstates

    def result_bytes(self) -> int:
        """Bytes of the three result arrays."""
        return 8 * (math.prod(self.value_shape) + 2 * math.prod(self.rule_shape))

    def counts(self):
        """The array lengths and windows (:class:`durables.sizes.Counts`)."""
        return Counts.of(self)

    def candidates_per_state(self, t: int) -> int:
        """Upper bound of the (consumption, investment) pairs tried in one
        state of decision period t (keep and adjust options together)."""
        return self.counts().candidates_per_state(t)

    def interpolations(self) -> int:
        """Upper bound of the value interpolations of a whole solve: each
        candidate of each state takes one for every pair of next income
        state and transitory shock."""
        return self.counts().interpolations()[0]

    # -- checking ---------------------------------------------------------
    def validate(self) -> None:
        """Checks shapes, ranges and the settings the solver relies on;
        raises ModelError naming the field."""
        if self.search not in SEARCH_MODES:
            raise ModelError("search", f"is {self.search!r}; expected \"full\", \"windowed\" or \"continuous\"")
        if not isinstance(self.continuous_investment, (bool, np.bool_)):
            raise ModelError("continuous_investment", f"must be true or false, got {self.continuous_investment!r}")
        for name, (kind, _, _) in FIELDS.items():
            value = getattr(self, name)
            if kind in ("vector", "matrix"):
                if not isinstance(value, np.ndarray) or value.dtype != np.float64:
                    raise ModelError(name, "must be a float64 numpy array (build a new Model "
                                     "or assign an array)")
                if not np.all(np.isfinite(value)):
                    bad = int(np.flatnonzero(~np.isfinite(value.ravel()))[0])
                    raise ModelError(name, f"element {bad} is {value.ravel()[bad]!r}; "
                                     "values must be finite")
            elif kind == "float" and not math.isfinite(value):
                raise ModelError(name, f"must be a finite number, got {value!r}")
        for name in ("Tstates", "Astates", "Sstates", "PIstates", "Cdec", "Idec", "TSvals",
                     "TSprobabilities"):
            arr = getattr(self, name)
            if arr.ndim != 1:
                raise ModelError(name, f"must be one-dimensional, got shape {arr.shape}")
            if arr.size < 1:
                raise ModelError(name, "must have at least one element")
            if arr.size > INT32_LIMIT:
                raise ModelError(name, f"has {arr.size} elements; at most {INT32_LIMIT}")
        if self.price.size and (self.price.shape != (self.numPIstates,) or np.any(self.price <= 0)):
            raise ModelError("price", f"must hold one price > 0 for each of the {self.numPIstates} income states")
        if self.rent_grid.size:
            if self.rent_grid.ndim != 1 or np.any(self.rent_grid <= 0):
                raise ModelError("rent_grid", "must be a list of rented quantities, each > 0")
            if self.rent < 0:
                raise ModelError("rent", f"is {self.rent!r}; the rent cannot be negative")
            if self.numSstates < 2 or self.Sstates[0] != 0 or not self.Sstates[1] > 0:
                raise ModelError("Sstates", "must start with 0 (the renter's stock) and an owned stock "
                                 "above 0 when rent_grid is given (docs/model.md, \"Renting\")")
        if self.wageHike.ndim != 1:
            raise ModelError("wageHike", f"must be one-dimensional, got shape {self.wageHike.shape}")
        for name in ("Astates", "Sstates", "Cdec", "Idec"):
            _non_decreasing(name, getattr(self, name))
        if np.any(np.abs(self.Tstates) > SETTING_LIMIT):
            raise ModelError("Tstates", f"values must lie within -{SETTING_LIMIT} .. {SETTING_LIMIT}")
        if self.Sstates[0] < 0:
            raise ModelError("Sstates", "a durable stock cannot be negative")
        if self.Cdec[0] < 0:
            raise ModelError("Cdec", "consumption cannot be negative")
        if np.any(self.TSvals < 0):
            raise ModelError("TSvals", "shock multipliers of income cannot be negative")
        nP = self.numPIstates
        if self.transitionM.shape != (nP, nP):
            raise ModelError("transitionM", f"must be {nP} x {nP} (one row and one column per "
                             f"income state), got shape {self.transitionM.shape}")
        _probabilities("transitionM", self.transitionM)
        if self.TSprobabilities.size != self.numTSvals:
            raise ModelError("TSprobabilities", f"has {self.TSprobabilities.size} elements; "
                             f"TSvals has {self.numTSvals}")
        _probabilities("TSprobabilities", self.TSprobabilities[None, :])
        for name in ("cWindowDown", "cWindowUp", "iWindowDown", "iWindowUp"):
            if getattr(self, name) < 0:
                raise ModelError(name, "a search window cannot be negative")
            if getattr(self, name) > INT32_LIMIT:
                raise ModelError(name, f"must be at most {INT32_LIMIT}")
        if not 0 <= self.IdecZeroIndex < self.numIdecs:
            raise ModelError("IdecZeroIndex", f"is {self.IdecZeroIndex}; it must index Idec "
                             f"(0 .. {self.numIdecs - 1}, counted from 0)")
        if self.Idec[self.IdecZeroIndex] != 0.0:
            raise ModelError("IdecZeroIndex", f"Idec[{self.IdecZeroIndex}] is "
                             f"{self.Idec[self.IdecZeroIndex]!r}; the no-purchase choice must be 0")
        for name in ("PIgrowthStop", "Hikestart", "AfloorFnVersion"):
            if abs(getattr(self, name)) > SETTING_LIMIT:
                raise ModelError(name, f"must lie within -{SETTING_LIMIT} .. {SETTING_LIMIT}")
        checks = (
            ("beta", self.beta > 0, "the discount factor must be positive"),
            ("rho", self.rho >= 0, "the curvature of utility cannot be negative"),
            ("theta", 0 <= self.theta <= 1, "the weight of the durable stock must lie in 0 .. 1"),
            ("R", self.R > 0, "the gross return must be positive"),
            ("R_borrow", self.R_borrow >= 0, "the gross borrowing rate must be positive (0: R)"),
            ("delta", 0 <= self.delta <= 1, "the depreciation rate must lie in 0 .. 1"),
            ("FDC_multiplier", self.FDC_multiplier >= 0, "the fixed cost cannot be negative"),
        )
        for name, ok, problem in checks:
            if not ok:
                raise ModelError(name, f"is {getattr(self, name)!r}; {problem}")
        elements = math.prod(self.value_shape)
        if elements > INT32_LIMIT:
            raise ModelError(None, f"the value array would have {elements} elements "
                             f"(assets x stock x income x periods); at most {INT32_LIMIT}")
        if self.numCdecs * self.numTSvals > INT32_LIMIT:
            raise ModelError("Cdec", f"numCdecs x numTSvals exceeds {INT32_LIMIT}")
        self._validate_model_only()

    def _validate_model_only(self) -> None:
        if not 0 <= self.riskless_income_from <= SETTING_LIMIT:
            raise ModelError("riskless_income_from", f"is {self.riskless_income_from}; it must lie "
                             f"within 0 (income risk in every period) .. {SETTING_LIMIT}")
        moves = self.riskless_transitionM
        if moves is not None:
            nP = self.numPIstates
            if not isinstance(moves, np.ndarray) or moves.dtype != np.float64 or moves.shape != (nP, nP):
                raise ModelError("riskless_transitionM", f"must be {nP} x {nP} (one row and one column per "
                                 f"income state), got shape {getattr(moves, 'shape', None)}")
            if not np.all(np.isfinite(moves)):
                raise ModelError("riskless_transitionM", "values must be finite")
            _probabilities("riskless_transitionM", moves)
        if self.riskless_income_from and np.asarray(self.price).size and moves is None:
            raise ModelError("price", "with riskless_income_from needs riskless_transitionM: a period without "
                             "income risk keeps the exogenous state, so the price would stop moving "
                             "(docs/model.md, \"House-price risk\"; a [price_process] table gives it)")
        if not (math.isfinite(self.start_age) and abs(self.start_age) <= SETTING_LIMIT):
            raise ModelError("start_age", f"is {self.start_age!r}; it must be a finite number "
                             f"within -{SETTING_LIMIT} .. {SETTING_LIMIT}")
        if self.survival is not None:
            s = self.survival
            if not isinstance(s, np.ndarray) or s.dtype != np.float64 or s.shape != (self.numTstates - 1,):
                raise ModelError("survival", f"must hold {self.numTstates - 1} probabilities (one per "
                                 f"decision period), got shape {getattr(s, 'shape', None)}")
            bad = np.flatnonzero(~((s >= 0) & (s <= 1)))
            if bad.size:
                raise ModelError("survival", f"element {int(bad[0])} is {s[bad[0]]!r}; a survival "
                                 "probability must be from 0 to 1")
        if self.bequest is not None:
            if not isinstance(self.bequest, Bequest):
                raise ModelError("bequest", f"must be a durables.Bequest, got "
                                 f"{type(self.bequest).__name__}")

    @property
    def ages(self) -> np.ndarray:
        """The age of every period: start_age + Tstates (docs/model.md, "Ages")."""
        return self.start_age + self.Tstates

    def plausibility_warnings(self) -> list[str]:
        """Values the solver accepts but that are seldom meant (see
        :mod:`durables.plausibility`), one sentence each."""
        return plausibility_warnings(self)

    # -- conversions ------------------------------------------------------
    def to_dict(self) -> dict[str, Any]:
        """Every field, arrays copied, and the search mode."""
        fields = {name: (getattr(self, name).copy() if FIELDS[name][0] in ("vector", "matrix")
                         else getattr(self, name)) for name in FIELDS}
        fields["search"] = self.search
        for name in MODEL_ONLY:
            value = getattr(self, name)
            fields[name] = value.copy() if isinstance(value, np.ndarray) else value
        return fields

    def replace(self, **changes: Any) -> "Model":
        """A checked copy with some fields changed (IdecZeroIndex is derived
        again from Idec when Idec changes and IdecZeroIndex is not given)."""
        for name in changes:
            if name not in FIELDS and name != "search" and name not in MODEL_ONLY:
                close = difflib.get_close_matches(name, list(FIELDS), n=1)
                hint = f"; did you mean '{close[0]}'?" if close else ""
                raise UnknownField(name, f"no such model field{hint}")
        fields = self.to_dict()
        if "Idec" in changes and "IdecZeroIndex" not in changes:
            fields["IdecZeroIndex"] = None
        fields.update(changes)
        return Model(**fields)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Model):
            return NotImplemented
        for name, (kind, _, _) in FIELDS.items():
            a, b = getattr(self, name), getattr(other, name)
            if kind in ("vector", "matrix"):
                if a.shape != b.shape or not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
                    return False
            elif a != b:
                return False
        for name in ("survival", "riskless_transitionM"):
            a, b = getattr(self, name), getattr(other, name)
            if (a is None) != (b is None) or (
                    a is not None and (a.shape != b.shape or not np.array_equal(a.view(np.uint64),
                                                                                b.view(np.uint64)))):
                return False
        return (self.search == other.search and self.riskless_income_from == other.riskless_income_from
                and self.start_age == other.start_age and self.bequest == other.bequest
                and bool(self.continuous_investment) == bool(other.continuous_investment))

    __hash__ = None  # type: ignore[assignment]

    def args_values(self) -> list[tuple[str, list]]:
        """The 39 arguments of the legacy export (see :mod:`durables.argsfile`)."""
        return args_values(self)

    def to_args_text(self) -> str:
        """The model as an arguments file of ffi-host (see :mod:`durables.argsfile`)."""
        return args_text(self)

    def write_args(self, path: str | os.PathLike) -> Path:
        return write_args(self, path)

    def to_toml(self) -> str:
        """The model as a model file with explicit lists (reads back to an
        equal Model; :mod:`durables.modelfile` reads it)."""
        return model_text(self)


def _coerce(name: str, kind: str, value: Any) -> Any:
    if kind in ("vector", "matrix"):
        if isinstance(value, (str, bytes, dict)):
            raise ModelError(name, f"must be an array of numbers, got {type(value).__name__}")
        try:
            arr = np.array(value, dtype=np.float64, order="C")
        except (TypeError, ValueError) as exc:
            raise ModelError(name, f"must be an array of numbers ({exc})") from None
        if arr.dtype != np.float64:
            raise ModelError(name, "must be an array of numbers")
        if kind == "vector" and arr.ndim != 1:
            raise ModelError(name, f"must be a list (one-dimensional), got shape {arr.shape}")
        if kind == "matrix" and arr.ndim != 2:
            raise ModelError(name, "must be a matrix (a list of rows), got "
                             f"{arr.ndim} dimension(s)")
        return np.ascontiguousarray(arr)
    if isinstance(value, (bool, np.bool_)):
        raise ModelError(name, f"must be a number, got {value!r}")
    if kind == "int":
        if isinstance(value, (float, np.floating)):
            if not float(value).is_integer():
                raise ModelError(name, f"must be a whole number, got {value!r}")
            return int(value)
        try:
            return operator.index(value)
        except TypeError:
            raise ModelError(name, f"must be a whole number, got {value!r}") from None
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    raise ModelError(name, f"must be a number, got {value!r}")


def _non_decreasing(name: str, arr: np.ndarray) -> None:
    drops = np.flatnonzero(np.diff(arr) < 0)
    if drops.size:
        k = int(drops[0])
        raise ModelError(name, f"must not decrease, but {name}[{k + 1}] = {arr[k + 1]!r} "
                         f"< {name}[{k}] = {arr[k]!r}")


def _probabilities(name: str, rows: np.ndarray) -> None:
    if np.any(rows < 0) or np.any(rows > 1):
        raise ModelError(name, "probabilities must lie in 0 .. 1")
    sums = rows.sum(axis=1)
    bad = np.flatnonzero(np.abs(sums - 1.0) > 1e-9)
    if bad.size:
        where = f"row {int(bad[0])} sums" if rows.shape[0] > 1 else "the probabilities sum"
        raise ModelError(name, f"{where} to {sums[bad[0]]!r}, not 1")


def model_text(model: Model) -> str:
    """The model as a model file with explicit lists (reads back to an
    equal Model)."""
    def num(v: Any) -> str:
        if isinstance(v, (int, np.integer)):
            return str(int(v))
        return repr(float(v))

    lines = ["# durables model file, written by durables.Model.to_toml()"]
    for name, (kind, desc, argument) in FIELDS.items():
        value = getattr(model, name)
        if argument == 0 and (value.size == 0 if kind == "vector" else value == DEFAULTS[name]):
            continue  # an option of the C API left unused
        lines.append(f"# {desc}")
        if kind == "vector":
            lines.append(f"{name} = [{', '.join(num(v) for v in value)}]")
        elif kind == "matrix":
            rows = ",\n  ".join("[" + ", ".join(num(v) for v in row) + "]" for row in value)
            lines.append(f"{name} = [\n  {rows},\n]")
        else:
            lines.append(f"{name} = {num(value)}")
    lines.append("# how the choice grids are searched: \"full\", \"windowed\" or \"continuous\"")
    lines.append(f'search = "{model.search}"')
    if model.continuous_investment:
        lines.append(f"# {MODEL_ONLY['continuous_investment']}")
        lines.append("continuous_investment = true")
    for name in ("start_age", "riskless_income_from"):
        if getattr(model, name):
            lines.append(f"# {MODEL_ONLY[name]}")
            lines.append(f"{name} = {num(getattr(model, name))}")
    if model.riskless_transitionM is not None:
        lines.append(f"# {MODEL_ONLY['riskless_transitionM']}")
        rows = ",\n  ".join("[" + ", ".join(num(v) for v in row) + "]" for row in model.riskless_transitionM)
        lines.append(f"riskless_transitionM = [\n  {rows},\n]")
    if model.bequest is not None or model.survival is not None:
        lines.append("[end_of_life]")
        b = model.bequest
        if b is not None:
            lines.append(f"bequest_weight = {num(b.weight)}")
            lines.append(f"bequest_shifter = {num(b.shifter)}")
            if b.curvature is not None:
                lines.append(f"bequest_curvature = {num(b.curvature)}")
            stock = f'"{b.stock_value}"' if isinstance(b.stock_value, str) else num(b.stock_value)
            lines.append(f"stock_value = {stock}")
        if model.survival is not None:
            lines.append(f"survival = [{', '.join(num(v) for v in model.survival)}]")
    return "\n".join(lines) + "\n"
