"""Estimation problems and their files: the parameters to estimate, the
target moments, and how each evaluation runs (docs/estimation.md).

    problem = durables.load_estimation("estimation.toml")
"""

from __future__ import annotations

import dataclasses
import math
import os
import tomllib
from pathlib import Path
from typing import Any, Callable, Mapping

import numpy as np

from .errors import ModelError
from .parameters import ModelSource
from .tasks import CallTask, PointTask

__all__ = ["Parameter", "Targets", "Estimation", "load_estimation", "load_targets", "METHODS"]

METHODS = {"nelder-mead": "Nelder-Mead", "powell": "Powell"}


@dataclasses.dataclass(frozen=True)
class Parameter:
    """A model-file key to estimate, its bounds and its start."""

    key: str
    start: float
    lower: float
    upper: float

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

    def __post_init__(self) -> None:
        import pandas as pd

        frame = pd.DataFrame(self.frame).reset_index(drop=True)
        missing = {"name", "value"} - set(frame.columns)
        if missing:
            raise ModelError(None, f"target moments need the columns name, age, value, weight; "
                             f"missing {sorted(missing)}")
        if "age" not in frame:
            frame["age"] = math.nan
        if "weight" not in frame:
            if self.weighting is None:
                raise ModelError(None, "target moments need a weight column or a weighting matrix")
            frame["weight"] = math.nan
        frame["name"] = frame["name"].astype(str)
        for column in ("age", "value", "weight") + (("se",) if "se" in frame else ()):
            frame[column] = pd.to_numeric(frame[column], errors="coerce").astype(float)
        if frame["value"].isna().any():
            raise ModelError(None, f"target moment {_label(frame, int(frame['value'].isna().idxmax()))}"
                             " has no value")
        keys = list(zip(frame["name"], frame["age"].fillna(-math.inf)))
        if len(set(keys)) != len(keys):
            raise ModelError(None, "a target moment (name, age) is given twice")
        k = len(frame)
        if self.weighting is None:
            w = frame["weight"].to_numpy()
            if not np.all(np.isfinite(w)) or np.any(w < 0) or not np.any(w > 0):
                raise ModelError(None, "weights must be finite, at least 0, and not all 0")
        else:
            self.weighting = _square("weighting matrix", self.weighting, k)
        if self.covariance is not None:
            self.covariance = _square("covariance matrix", self.covariance, k)
        if "se" in frame and (frame["se"].isna().any() or (frame["se"] < 0).any()):
            raise ModelError(None, "se must be given and at least 0 for every target moment")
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
        frame = pd.read_csv(path)
    except (OSError, ValueError) as exc:
        raise ModelError(None, f"cannot read the target moments: {exc}", str(path)) from None
    try:
        return Targets(frame, **kwargs)
    except ModelError as exc:
        raise exc.with_source(str(path)) from None


def _matrix_file(path: Path) -> np.ndarray:
    try:
        return np.loadtxt(path, delimiter=",", ndmin=2)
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
    sobol_points: int = 32
    sobol_seed: int = 0
    polish: int = 3
    method: str = "nelder-mead"
    max_evaluations: int = 200
    tolerance: float = 1e-3
    jacobian_step: float = 0.02
    threads: int | None = None

    def __post_init__(self) -> None:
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
        if self.households is not None and (isinstance(self.households, bool)
                                            or not isinstance(self.households, int)
                                            or self.households < 0):
            raise ModelError("simulation.households", f"must be a whole number >= 0, got "
                             f"{self.households!r}")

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
        moments = "simulated"          # or "rules": moments of the solution itself

        [parameters]                   # any scalar model-file key; dotted keys quoted
        beta = {start = 0.92, bounds = [0.85, 0.99]}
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
        sobol_points = 32, sobol_seed = 0, polish = 3, method = "nelder-mead",
        max_evaluations = 200, tolerance = 1e-3, jacobian_step = 0.02
    """
    path = Path(path)
    where = str(path)
    try:
        doc = tomllib.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError) as exc:
        raise ModelError(None, f"cannot read the estimation file: {exc}", where) from None
    except tomllib.TOMLDecodeError as exc:
        raise ModelError(None, f"not valid TOML: {exc}", where) from None
    try:
        return _estimation_from(doc, path.parent)
    except ModelError as exc:
        raise exc.with_source(where) from None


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
            extra = set(entry) - {"start", "bounds"}
            if extra:
                raise ModelError(f"parameters.{full}", f"unknown key(s) {sorted(extra)}")
            bounds = entry.get("bounds")
            if not isinstance(bounds, list) or len(bounds) != 2 or "start" not in entry:
                raise ModelError(f"parameters.{full}", "needs start = x and bounds = [lo, hi]")
            out.append(Parameter(full, entry["start"], bounds[0], bounds[1]))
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
    if kind not in ("simulated", "rules"):
        raise ModelError("moments", f"is {kind!r}; expected \"simulated\" or \"rules\"")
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
        households=0 if kind == "rules" else sim.get("households", 10_000),
        seed=sim.get("seed", 0),
        search=sim.get("search", "full"),
        **{k: v for k, v in search.items()})
