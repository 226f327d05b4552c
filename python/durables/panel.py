"""A simulated panel: households x periods of every recorded field, with
the ages (start_age + Tstates of the decision periods), and its
files: a tidy CSV and a Stata .dta (one row per household and period), and
.npz.

    panel.A                    # (households, periods) assets
    panel.ages                 # ages of the decision periods (start_age + Tstates)
    panel.income_next          # the field income: received at the start of the next period
    panel.to_frame()           # pandas DataFrame, one row per household-period
    panel.to_csv("panel.csv"); panel.to_stata("panel.dta"); panel.save("panel.npz")
"""

from __future__ import annotations

import os
import zipfile
from pathlib import Path
from typing import Any, Callable

import numpy as np

from .errors import BadArgument, DamagedFile
from .formats import atomic_file, write_arrays

__all__ = ["Panel", "PANEL_FIELDS", "OPTIONS", "FLAGS", "COLUMNS", "RENAMED", "parquet_missing"]

#: The recorded fields of a simulated panel: name -> (dtype, meaning), in the order of durables_panel.
PANEL_FIELDS: dict[str, tuple[type, str]] = {
    "A": (np.float64, "assets at the start of the period"),
    "S": (np.float64, "durable stock at the start of the period"),
    "p": (np.int32, "income state"),
    "c": (np.float64, "consumption"),
    "i": (np.float64, "durable investment (the no-purchase choice unless the household adjusts)"),
    "option": (np.int32, "0 keep, 1 adjust, 2 fallback, 3 nothing feasible, 4 sold out (renting)"),
    "income": (np.float64, "income received next period (set by today's income state)"),
    "shock": (np.int32, "transitory shock index drawn for next period"),
    "savings": (np.float64, "A - c - i - fixed cost (the asset floor when nothing was affordable)"),
    "a_next": (np.float64, "assets of the next period"),
    "s_next": (np.float64, "durable stock of the next period"),
    "value": (np.float64, "value of the decision"),
    "flags": (np.int32, "bits: 1 at the floor, 2 next assets below the grid, 4 above it, "
                        "8 next stock above its grid, 16 nothing feasible"),
    "rented": (np.float64, "quantity rented by a renter (S = 0), 0 for an owner; recorded with renting only"),
}

#: Fields recorded only when the model rents (docs/model.md, "Renting").
RENTING_FIELDS = ("rented",)

#: Codes of the option field.
OPTIONS = {0: "keep", 1: "adjust", 2: "fallback", 3: "infeasible", 4: "sell_out"}

#: The flag bits, as the 0/1 columns of the tables.
FLAGS = {"at_floor": 1, "a_next_below_grid": 2, "a_next_above_grid": 4, "s_next_above_grid": 8,
         "infeasible": 16}

#: Fields whose table column says more than the field's name: the income
#: recorded in period t is received at the start of period t + 1.
RENAMED = {"income": "income_next"}

#: Columns of to_frame, to_csv and to_stata, in order; distinct without regard to case.
COLUMNS = (("household", "household index"), ("period", "period index t, from 0"),
           ("age", "age of the period: start_age + Tstates (Tstates when start_age is 0)"),
           *((RENAMED.get(name, name), PANEL_FIELDS[name][1]) for name in PANEL_FIELDS if name != "flags"),
           *((name, f"1 when flag bit {bit} is set") for name, bit in FLAGS.items()))

# Stata holds doubles up to about 8.988e307: the minus-infinity number is written as missing.
_STATA_LIMIT = 8.9e307

# Rows of the CSV formatted at a time (about 30 MB of buffer for the panel's 20 columns).
_CSV_BLOCK_ROWS = 60_000
# (dtype kind, size) -> durables_column_kind (see _csv_columns for what reaches the library).
_CSV_KINDS = {("f", 8): 0, ("i", 4): 1, ("i", 8): 2}


def parquet_missing() -> str | None:
    """Why Panel.to_parquet cannot write here, or None when it can."""
    import importlib.util

    if importlib.util.find_spec("pyarrow") is None:
        return "pyarrow is not installed (Debian 12 has no python3-pyarrow package)"
    return None


class Panel:
    """Households x periods of the recorded fields (see
    :data:`PANEL_FIELDS`), each an attribute: ``panel.A[h, t]``
    is household ``first + h`` in decision period t, whose age (time-state
    value) is ``panel.ages[t]``. ``seed``, ``search`` and ``first`` say how
    it was simulated; ``local_differs`` is the share of decisions where local
    search differed from full (when compared)."""

    def __init__(self, fields: dict[str, np.ndarray], ages: np.ndarray, first: int = 0, seed: int | None = None,
                 search: str | None = None, local_differs: float | None = None, start_age: float = 0.0):
        self.fields = dict(fields)
        # The ages are start_age + Tstates; kept to label plots "age" once it is set.
        self.start_age = float(start_age)
        self.ages = np.asarray(ages, dtype=np.float64)
        shapes = {arr.shape for arr in self.fields.values()}
        if len(shapes) != 1 or len(next(iter(shapes))) != 2 or next(iter(shapes))[1] != self.ages.size:
            raise BadArgument(f"every field must have the shape (households, {self.ages.size}); got "
                              f"{sorted(shapes)}")
        self.first = int(first)
        self.seed = seed
        self.search = search
        self.euler = None  # the EulerErrors of the panel, when measured (simulate_to_folder)
        self.local_differs = local_differs

    def __getattr__(self, name: str) -> np.ndarray:
        fields = self.__dict__.get("fields", {})
        if name in fields:
            return fields[name]
        for field, column in RENAMED.items():
            if name == column and field in fields:
                return fields[field]
        raise AttributeError(f"Panel has no field {name!r} (it has {', '.join(fields)})")

    def __repr__(self) -> str:
        return (f"<Panel {self.households} households x {self.periods} periods, ages "
                f"{self.ages[0]:g} .. {self.ages[-1]:g}, seed {self.seed}, {self.search} search>"
                if self.periods else f"<Panel {self.households} households, no periods>")

    @property
    def households(self) -> int:
        return next(iter(self.fields.values())).shape[0]

    @property
    def periods(self) -> int:
        return int(self.ages.size)

    @property
    def household_index(self) -> np.ndarray:
        """The index of each row's household (first .. first + households - 1)."""
        return np.arange(self.first, self.first + self.households, dtype=np.int64)

    @property
    def adjusts(self) -> np.ndarray:
        """True where the household bought or sold (paid the fixed cost)."""
        return self.option == 1

    def flag(self, name: str) -> np.ndarray:
        """True where the flag (a key of :data:`FLAGS`) is set."""
        return (self.flags & FLAGS[name]) != 0

    # -- tables -----------------------------------------------------------
    def to_frame(self):
        """A pandas DataFrame, one row per household and period (household
        slowest), with the columns of :data:`COLUMNS`."""
        import pandas as pd

        h, t = self.households, self.periods
        data = {"household": np.repeat(self.household_index, t), "period": np.tile(np.arange(t), h),
                "age": np.tile(self.ages, h)}
        for name in PANEL_FIELDS:
            if name != "flags" and name in self.fields:
                data[RENAMED.get(name, name)] = self.fields[name].reshape(-1)
        if "flags" in self.fields:
            for name, bit in FLAGS.items():
                data[name] = ((self.flags.reshape(-1) & bit) != 0).astype(np.int8)
        return pd.DataFrame(data)

    def to_csv(self, path: str | os.PathLike, progress: Callable[[int, int], Any] | None = None) -> Path:
        """Writes the table of :meth:`to_frame` as CSV, numbers as ``%.17g``
        (read back to the same doubles); the value of a decision with
        nothing feasible is an empty cell. The library formats the lines, a
        block of households at a time; progress(households written, all)
        after each block."""
        columns = self._csv_columns()
        if columns is None:  # a field of a dtype the library does not format
            return self._to_csv_through_pandas(path)
        from . import _capi

        t = self.periods
        block = max(1, _CSV_BLOCK_ROWS // max(1, t))
        with atomic_file(path, "wb") as fh:
            fh.write((",".join(name for name, _ in columns) + "\n").encode("utf-8"))
            for h0 in range(0, self.households, block):
                h1 = min(self.households, h0 + block)
                arrays = [cells(h0, h1) for _, cells in columns]
                fh.write(_capi.format_csv([(a, _CSV_KINDS[a.dtype.kind, a.dtype.itemsize], None) for a in arrays],
                                          (h1 - h0) * t))
                if progress is not None:
                    progress(h1, self.households)
        return Path(path)

    def _csv_columns(self):
        """(name, cells(h0, h1)) of every column of :meth:`to_frame`, each
        giving households h0 .. h1 - 1 as a contiguous array the library
        formats; None when a field has another dtype."""
        t = self.periods
        columns = [("household", lambda h0, h1: np.repeat(np.arange(self.first + h0, self.first + h1,
                                                                    dtype=np.int64), t)),
                   ("period", lambda h0, h1: np.tile(np.arange(t, dtype=np.int64), h1 - h0)),
                   ("age", lambda h0, h1: np.tile(self.ages, h1 - h0))]

        def field(name):
            arr = self.fields[name]
            if arr.dtype.kind == "f" and arr.dtype.itemsize <= 8:
                if name == "value":  # the minus-infinity number: an empty cell
                    def cells(h0, h1):
                        v = np.asarray(arr[h0:h1], dtype=np.float64).reshape(-1)
                        return np.where(v > -_STATA_LIMIT, v, np.nan)
                    return cells
                return lambda h0, h1: np.ascontiguousarray(arr[h0:h1], dtype=np.float64).reshape(-1)
            if arr.dtype.kind == "i" or (arr.dtype.kind == "u" and arr.dtype.itemsize < 8):
                wide = np.int32 if arr.dtype.itemsize < 4 or arr.dtype == np.int32 else np.int64
                return lambda h0, h1: np.ascontiguousarray(arr[h0:h1], dtype=wide).reshape(-1)
            return None

        for name in PANEL_FIELDS:
            if name != "flags" and name in self.fields:
                cells = field(name)
                if cells is None:
                    return None
                columns.append((RENAMED.get(name, name), cells))
        if "flags" in self.fields:
            if self.flags.dtype.kind not in "iu":
                return None
            for name, bit in FLAGS.items():
                columns.append((name, lambda h0, h1, bit=bit: (
                    (np.asarray(self.flags[h0:h1]).reshape(-1) & bit) != 0).astype(np.int32)))
        return columns

    def _to_csv_through_pandas(self, path: str | os.PathLike) -> Path:
        frame = self.to_frame()
        if "value" in frame:
            frame["value"] = frame["value"].where(frame["value"] > -_STATA_LIMIT)
        with atomic_file(path, "w", encoding="utf-8", newline="") as fh:
            frame.to_csv(fh, index=False, float_format="%.17g")
        return Path(path)

    def to_stata(self, path: str | os.PathLike) -> Path:
        """Writes the table of :meth:`to_frame` as a Stata .dta (version 118)
        with variable labels and the option codes labelled; numbers beyond
        Stata's range (the minus-infinity value) are missing."""
        frame = self.to_frame()
        for column in frame.columns:
            if frame[column].dtype == np.float64:
                frame[column] = frame[column].where(frame[column].abs() <= _STATA_LIMIT)
        labels = dict(COLUMNS)
        with atomic_file(path, "wb") as fh:
            frame.to_stata(fh, write_index=False, version=118,
                           variable_labels={c: labels[c][:80] for c in frame.columns},
                           value_labels={"option": OPTIONS} if "option" in frame else None)
        return Path(path)

    def to_parquet(self, path: str | os.PathLike) -> Path:
        """Writes the table of :meth:`to_frame` as Parquet (pandas, through
        pyarrow: :func:`parquet_missing` says when it is not installed); the
        value of a decision with nothing feasible is missing."""
        frame = self.to_frame()
        if "value" in frame:
            frame["value"] = frame["value"].where(frame["value"] > -_STATA_LIMIT)
        with atomic_file(path, "wb") as fh:
            frame.to_parquet(fh, engine="pyarrow", index=False)
        return Path(path)

    # -- .npz -------------------------------------------------------------
    def save(self, path: str | os.PathLike) -> Path:
        """Writes every field, the ages and how the panel was made to .npz."""
        arrays = {f"field.{name}": arr for name, arr in self.fields.items()}
        arrays["ages"] = self.ages
        arrays["first"] = np.int64(self.first)
        arrays["seed"] = np.uint64(self.seed if self.seed is not None else 0)
        arrays["search"] = np.str_(self.search or "")
        arrays["local_differs"] = np.float64(np.nan if self.local_differs is None else self.local_differs)
        if self.start_age:
            arrays["start_age"] = np.float64(self.start_age)
        with atomic_file(path, "wb") as fh:
            write_arrays(fh, arrays)
        return Path(path)

    @classmethod
    def load(cls, path: str | os.PathLike) -> "Panel":
        """Reads a file written by :meth:`save`; DamagedFile when it is not one."""
        try:
            with np.load(path, allow_pickle=False) as data:
                fields = {n[len("field."):]: data[n] for n in data.files if n.startswith("field.")}
                if not fields or "ages" not in data.files:
                    raise DamagedFile(path, "not a durables panel (no fields or no ages)")
                for name, arr in fields.items():
                    if name not in PANEL_FIELDS:
                        raise DamagedFile(path, f"field.{name} is not a field of a panel")
                    # Numbers only; the codes, indices and flag bits whole numbers.
                    kinds = "biu" if PANEL_FIELDS[name][0] == np.int32 else "biuf"
                    if arr.dtype.kind not in kinds:
                        raise DamagedFile(path, f"field.{name} holds {arr.dtype}, not "
                                          + ("whole numbers" if kinds == "biu" else "numbers"))
                differs = float(data["local_differs"])
                return cls(fields, data["ages"], first=int(data["first"]), seed=int(data["seed"]),
                           search=str(data["search"]) or None,
                           local_differs=None if np.isnan(differs) else differs,
                           start_age=float(data["start_age"]) if "start_age" in data.files else 0.0)
        except DamagedFile:
            raise
        except (zipfile.BadZipFile, EOFError, ValueError, KeyError, OSError, BadArgument) as exc:
            raise DamagedFile(path, f"cannot be read as a panel ({type(exc).__name__}: {exc})") from None
