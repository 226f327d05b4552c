"""Estimation problems and their files: the parameters to estimate, the
target moments, and how each evaluation runs (docs/estimation.md).

    problem = durables.load_estimation("estimation.toml")
"""

from __future__ import annotations

import dataclasses
import io
import math
import os
import tomllib
from pathlib import Path
from typing import Any, Callable, Mapping

import numpy as np

from .catalogue import KINDS, check_known
from .diagnostics import default_label, global_stage_size
from .errors import ModelError
from .formats import InputError, read_input
from .initial import HOUSEHOLD_LIMIT
from .parameters import ModelSource
from .tasks import CallTask, PointTask, distribution_moments

__all__ = ["Parameter", "Targets", "Estimation", "load_estimation", "load_targets", "METHODS"]

METHODS = {"nelder-mead": "Nelder-Mead", "powell": "Powell"}


@dataclasses.dataclass(frozen=True)
class Parameter:
    """A model-file key to estimate, its bounds, its start and its label in
    the tables (LaTeX; default the model's symbol, docs/model.md)."""

    key: str
    start: float
    lower: float
    upper: float
    label: str | None = None

    def __post_init__(self) -> None:
        for name in ("start", "lower", "upper"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) \
                    or not math.isfinite(value):
                raise ModelError(f"parameters.{self.key}", f"{name} must be a finite number, "
                                 f"got {value!r}")
        if not self.lower < self.upper:
            raise ModelError(f"parameters.{self.key}", f"bounds [{self.lower!r}, {self.upper!r}]"
                             " must have lower < upper")
        if not self.lower <= self.start <= self.upper:
            raise ModelError(f"parameters.{self.key}", f"start {self.start!r} lies outside "
                             f"the bounds [{self.lower!r}, {self.upper!r}]")

    @property
    def width(self) -> float:
        return self.upper - self.lower

    @property
    def shown(self) -> str:
        """The label of the tables."""
        return self.label if self.label is not None else default_label(self.key)


@dataclasses.dataclass
class Targets:
    """The data moments: ``frame`` with the columns name, age (NaN for a
    moment of the whole panel), value, weight and optionally se (the
    standard error of the data moment). ``weighting``: a full weighting
    matrix in the order of the rows (instead of the weights);
    ``covariance``: the covariance matrix of the data moments (instead of
    se). ``data_households``: the size of the data sample behind them."""

    frame: Any
    weighting: np.ndarray | None = None
    covariance: np.ndarray | None = None
    data_households: int | None = None
    #: The file the rows come from (its line r + 2 holds row r, after the header).
    source: str | None = None

    def where(self, row: int) -> str:
        """The file and line of a row (the row's number without a file)."""
        return f"line {row + 2}" if self.source else f"target row {row + 1}"

    def __post_init__(self) -> None:
        try:
            self._check()
        except ModelError as exc:
            raise (exc if exc.source or not self.source else exc.with_source(self.source)) from None

    def _check(self) -> None:
        import pandas as pd

        frame = pd.DataFrame(self.frame).reset_index(drop=True)
        missing = {"name", "value"} - set(frame.columns)
        if missing:
            raise ModelError(None, f"target moments need the columns name, age, value, weight; "
                             f"missing {sorted(missing)}")
        given_age = "age" in frame
        if not given_age:
            frame["age"] = math.nan
        if "weight" not in frame:
            if self.weighting is None:
                raise ModelError(None, "target moments need a weight column or a weighting matrix")
            frame["weight"] = math.nan
        frame["name"] = frame["name"].astype(str)
        for column in ("age", "value", "weight") + (("se",) if "se" in frame else ()):
            raw = frame[column]
            frame[column] = pd.to_numeric(raw, errors="coerce").astype(float)
            bad = frame[column].isna() & raw.notna() & (raw.astype(str).str.strip() != "")
            if bad.any():
                row = int(bad.idxmax())
                raise ModelError(None, f"{self.where(row)}: {column} {raw.iloc[row]!r} is not a number")
        for row in np.flatnonzero(frame["value"].isna().to_numpy()):
            raise ModelError(None, f"{self.where(int(row))}: target moment {_label(frame, int(row))} has no value")
        for row in np.flatnonzero(np.isinf(frame["value"].to_numpy())):
            raise ModelError(None, f"{self.where(int(row))}: target moment {_label(frame, int(row))} has the "
                             f"value {frame['value'].iloc[row]!r}; a target must be finite")
        seen: dict[tuple, int] = {}
        for row, key in enumerate(zip(frame["name"], frame["age"].fillna(-math.inf))):
            if key in seen:
                why = ("the file has no age column, so each name may appear once" if not given_age
                       else f"given on {self.where(seen[key])} too")
                raise ModelError(None, f"{self.where(row)}: target moment {_label(frame, row)} is given "
                                 f"twice ({why})")
            seen[key] = row
        k = len(frame)
        if self.weighting is None:
            w = frame["weight"].to_numpy()
            for row in range(k):
                if not (math.isfinite(w[row]) and w[row] >= 0):
                    raise ModelError(None, f"{self.where(row)}: weight {w[row]!r} of {_label(frame, row)} "
                                     "must be finite and at least 0")
            if not np.any(w > 0):
                raise ModelError(None, "every weight is 0: give at least one moment a positive weight")
        else:
            self.weighting = _square("weighting matrix", self.weighting, k)
        if self.covariance is not None:
            self.covariance = _square("covariance matrix", self.covariance, k)
        if "se" in frame:
            se = frame["se"].to_numpy()
            for row in range(k):
                if not (math.isfinite(se[row]) and se[row] > 0):
                    raise ModelError(None, f"{self.where(row)}: se {se[row]!r} of {_label(frame, row)} must be "
                                     "a positive finite number (a zero error would make that moment exact "
                                     "and shrink every other error with it)")
        if self.data_households is not None and not (isinstance(self.data_households, int)
                                                     and self.data_households > 0):
            raise ModelError("targets.data_households", "must be a whole number >= 1, got "
                             f"{self.data_households!r}")
        self.frame = frame

    @property
    def keys(self) -> list[tuple[str, float]]:
        return list(zip(self.frame["name"], self.frame["age"]))

    @property
    def values(self) -> np.ndarray:
        return self.frame["value"].to_numpy()

    @property
    def W(self) -> np.ndarray:
        if self.weighting is not None:
            return self.weighting
        return np.diag(self.frame["weight"].to_numpy())

    def data_covariance(self) -> tuple[np.ndarray | None, str]:
        """(V, where it comes from): the covariance of the data moments,
        from the covariance matrix, the se column, or else W^-1 (the
        weights taken as efficient); None when W cannot be inverted."""
        if self.covariance is not None:
            return self.covariance, "the covariance matrix given"
        if "se" in self.frame:
            return np.diag(self.frame["se"].to_numpy() ** 2), "the standard errors given (se)"
        try:
            return np.linalg.inv(self.W), "the inverse of the weighting matrix (weights taken as efficient)"
        except np.linalg.LinAlgError:
            return None, "none: the weighting matrix is singular and no se was given"


def _square(what: str, matrix: Any, k: int) -> np.ndarray:
    m = np.asarray(matrix, dtype=float)
    if m.shape != (k, k):
        raise ModelError(None, f"the {what} must be {k} x {k} (one row per target moment), "
                         f"got shape {m.shape}")
    if not np.all(np.isfinite(m)) or not np.allclose(m, m.T, rtol=0, atol=1e-12 * np.abs(m).max()):
        raise ModelError(None, f"the {what} must be finite and symmetric")
    return m


def _label(frame, row: int) -> str:
    age = frame["age"].iloc[row]
    return frame["name"].iloc[row] + ("" if math.isnan(age) else f" at age {age:g}")


def load_targets(path: str | os.PathLike, **kwargs) -> Targets:
    """Targets from a CSV file of name, age, value, weight [, se]."""
    import pandas as pd

    path = Path(path)
    try:
        frame = pd.read_csv(io.BytesIO(read_input(path, "targets file")), float_precision="round_trip",
                            skipinitialspace=True)
    except InputError as exc:
        raise ModelError(None, str(exc)) from None
    except (OSError, ValueError) as exc:
        raise ModelError(None, f"cannot read the target moments: {exc}", str(path)) from None
    return Targets(frame, source=str(path), **kwargs)


def _matrix_file(path: Path) -> np.ndarray:
    try:
        return np.loadtxt(io.BytesIO(read_input(path, "matrix file")), delimiter=",", ndmin=2)
    except InputError as exc:
        raise ModelError(None, str(exc)) from None
    except (OSError, ValueError) as exc:
        raise ModelError(None, f"cannot read the matrix: {exc}", str(path)) from None


@dataclasses.dataclass
class Estimation:
    """An estimation problem (see :func:`load_estimation` for its file).

    model: a model file's path, a Model or a ModelSource. households: the
    households simulated per evaluation (seed ``seed`` at every evaluation:
    common random numbers); 0 or None for moments of the solution itself
    (``moments``, default :func:`durables.tasks.rule_moments`). moments:
    with a simulation, the extra moment function of ``durables.moments``.
    evaluate: instead of all that, any picklable ``evaluate(values) ->
    moments``.
    """

    model: Any
    parameters: list[Parameter]
    targets: Targets
    households: int | None = 10_000
    seed: int = 0
    search: str = "full"
    moments: Callable | None = None
    evaluate: Callable[[Mapping[str, float]], Any] | None = None
    sobol_points: int | None = None
    sobol_seed: int = 0
    polish: int = 3
    method: str = "nelder-mead"
    max_evaluations: int = 200
    tolerance: float = 1e-3
    jacobian_step: float = 0.02
    threads: int | None = None
    #: How the moments come: "simulated", "rules" or "distribution" (None:
    #: from households and moments, as before the kinds had names).
    kind: str | None = None

    def __post_init__(self) -> None:
        if self.kind is None:
            self.kind = "simulated" if self.households else "rules"
        if self.kind not in KINDS:
            raise ModelError("moments", f"is {self.kind!r}; expected one of {', '.join(KINDS)}")
        if self.kind == "distribution":
            self.households = 0
            self.moments = self.moments or distribution_moments
        if self.sobol_points is None:
            self.sobol_points = global_stage_size(len(self.parameters))
        if self.evaluate is None:
            self.model = ModelSource.of(self.model)
        if not self.parameters:
            raise ModelError("parameters", "name at least one parameter to estimate")
        keys = [p.key for p in self.parameters]
        if len(set(keys)) != len(keys):
            raise ModelError("parameters", f"a parameter is named twice: {keys}")
        if self.evaluate is None:
            for key in keys:
                self.model.value(key)
        if self.search not in ("full", "windowed", "local"):
            raise ModelError("simulation.search", f"is {self.search!r}; expected \"full\" or \"windowed\" "
                             "(\"local\" is windowed)")
        if self.method not in METHODS:
            raise ModelError("search.method", f"is {self.method!r}; expected one of "
                             f"{', '.join(METHODS)}")
        for name, minimum in (("sobol_points", 1), ("polish", 1), ("max_evaluations", 1)):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
                raise ModelError(f"search.{name}", f"must be a whole number >= {minimum}, "
                                 f"got {value!r}")
        if not 0 < self.jacobian_step <= 0.5:
            raise ModelError("search.jacobian_step", "must lie in (0, 0.5] (a share of the bounds)")
        # Checked here, before the global stage: the simulation would refuse them only then.
        if self.households is not None and (isinstance(self.households, bool)
                                            or not isinstance(self.households, int)
                                            or not 0 <= self.households <= HOUSEHOLD_LIMIT):
            raise ModelError("simulation.households", f"must be a whole number from 0 to 2^62, got "
                             f"{self.households!r}")
        if (isinstance(self.seed, bool) or not isinstance(self.seed, int)
                or not 0 <= self.seed < 2**64):
            raise ModelError("simulation.seed", f"must be a whole number from 0 to 2^64 - 1, got "
                             f"{self.seed!r}")

    def check_targets(self) -> None:
        """Refuses a target the moments cannot give (its name, or its age),
        naming its file and line, before any solve. A moment function of the
        user's own may give any name, so its targets are taken as they are."""
        if self.evaluate is None and self.moments in (None, distribution_moments):
            model = self.model.with_values({})
            try:
                check_known(self.targets.frame, self.kind, model.ages[:-1], self.targets.where,
                            renting=model.rent_grid.size > 0)
            except ModelError as exc:
                raise (exc.with_source(self.targets.source) if self.targets.source else exc) from None

    @property
    def simulated(self) -> bool:
        return self.evaluate is None and bool(self.households)

    def simulation_ratio(self) -> float | None:
        """S: households simulated per household of the data (None when
        the moments are not simulated or the data size is not given)."""
        if not self.simulated or self.targets.data_households is None:
            return None
        return self.households / self.targets.data_households

    def task(self, values: Mapping[str, float], threads: int):
        if self.evaluate is not None:
            return CallTask(self.evaluate, dict(values))
        return PointTask(self.model, dict(values), self.threads or threads,
                         self.households or None, self.seed, self.moments, self.search)


_ESTIMATION_KEYS = {"model", "parameters", "targets", "simulation", "search", "moments"}


def load_estimation(path: str | os.PathLike) -> Estimation:
    """Reads an estimation file (TOML); paths in it are relative to it::

        model = "small.toml"
        moments = "simulated"          # or "rules": the rule moments of the solution;
                                       # or "distribution": a simulation's moments without its noise

        [parameters]                   # any scalar model-file key; dotted keys quoted
        beta = {start = 0.92, bounds = [0.85, 0.99], label = "$\\beta$"}   # label: optional
        "income_process.persistence" = {start = 0.9, bounds = [0.5, 0.99]}

        [targets]
        file = "targets.csv"           # name, age, value, weight [, se]
        weighting = "W.csv"            # optional: a full weighting matrix
        covariance = "V.csv"           # optional: the data moments' covariance
        data_households = 2000         # the data's sample size (for 1 + 1/S)

        [simulation]
        households = 10000
        seed = 0
        search = "full"                # or "local"

        [search]
        sobol_points = 128 (default: 64 per parameter, rounded up to a power of 2),
        sobol_seed = 0, polish = 3, method = "nelder-mead",
        max_evaluations = 200, tolerance = 1e-3, jacobian_step = 0.02
    """
    path = Path(path)
    where = str(path)
    try:
        doc = tomllib.loads(read_input(path, "estimation file").decode("utf-8"))
    except InputError as exc:
        raise ModelError(None, str(exc)) from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ModelError(None, f"cannot read the estimation file: {exc}", where) from None
    except tomllib.TOMLDecodeError as exc:
        raise ModelError(None, f"not valid TOML: {exc}", where) from None
    try:
        problem = _estimation_from(doc, path.parent)
        problem.check_targets()
        return problem
    except ModelError as exc:
        raise (exc if exc.source else exc.with_source(where)) from None


def _table(doc: dict, name: str, known: set[str]) -> dict:
    table = doc.get(name, {})
    if not isinstance(table, dict):
        raise ModelError(name, "must be a table")
    for key in table:
        if key not in known:
            raise ModelError(f"{name}.{key}", f"unknown key; expected one of {', '.join(sorted(known))}")
    return table


def _flatten_parameters(table: dict, prefix: str = "") -> list[Parameter]:
    out = []
    for key, entry in table.items():
        full = prefix + key
        if not isinstance(entry, dict):
            raise ModelError(f"parameters.{full}", "must be a table {start = x, bounds = [lo, hi]}")
        if "start" in entry or "bounds" in entry:
            extra = set(entry) - {"start", "bounds", "label"}
            if extra:
                raise ModelError(f"parameters.{full}", f"unknown key(s) {sorted(extra)}")
            bounds = entry.get("bounds")
            if not isinstance(bounds, list) or len(bounds) != 2 or "start" not in entry:
                raise ModelError(f"parameters.{full}", "needs start = x and bounds = [lo, hi]")
            label = entry.get("label")
            if label is not None and not isinstance(label, str):
                raise ModelError(f"parameters.{full}.label", "must be a string (LaTeX, e.g. \"$\\beta$\")")
            out.append(Parameter(full, entry["start"], bounds[0], bounds[1], label))
        else:
            out.extend(_flatten_parameters(entry, full + "."))
    return out


def _estimation_from(doc: dict, base: Path) -> Estimation:
    for key in doc:
        if key not in _ESTIMATION_KEYS:
            raise ModelError(key, f"unknown key; expected one of {', '.join(sorted(_ESTIMATION_KEYS))}")
    if not isinstance(doc.get("model"), str):
        raise ModelError("model", "must name the model file, e.g. model = \"mymodel.toml\"")
    kind = doc.get("moments", "simulated")
    if kind not in KINDS:
        raise ModelError("moments", f"is {kind!r}; expected one of {', '.join(KINDS)}")
    targets_t = _table(doc, "targets", {"file", "weighting", "covariance", "data_households"})
    if "file" not in targets_t:
        raise ModelError("targets.file", "missing (a CSV of name, age, value, weight)")
    matrices = {k: _matrix_file(base / targets_t[k]) for k in ("weighting", "covariance")
                if k in targets_t}
    targets = load_targets(base / targets_t["file"], data_households=targets_t.get("data_households"),
                           **matrices)
    sim = _table(doc, "simulation", {"households", "seed", "search"})
    search = _table(doc, "search", {"sobol_points", "sobol_seed", "polish", "method",
                                    "max_evaluations", "tolerance", "jacobian_step"})
    return Estimation(
        model=base / doc["model"],
        parameters=_flatten_parameters(_table(doc, "parameters", set(doc.get("parameters", {})))),
        targets=targets,
        households=sim.get("households", 10_000) if kind == "simulated" else 0,
        kind=kind,
        seed=sim.get("seed", 0),
        search=sim.get("search", "full"),
        **{k: v for k, v in search.items()})
