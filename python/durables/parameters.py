"""Model parameters by model-file key, and points of a parameter space.

A parameter is any scalar key of a model file: a top-level quantity such as
``beta`` or ``FDC_multiplier``, or a key of a generator table by dotted key,
such as ``income_process.persistence`` or ``transitory_shocks.sigma``. A
model with new values is read again from its file with those values put in,
so that a generator key regenerates the arrays it drives (the income states
and ``transitionM`` for ``income_process.persistence``).

Points are written on the command line as ``KEY=VALUES`` (:func:`parse_set`):

* ``beta=0.9:0.99:10``: 10 evenly spaced values from 0.9 to 0.99, both ends
  included;
* ``FDC_multiplier=0.02,0.05,0.1``: a list;
* ``theta=0.2``: one value.

Several such settings give their cross product (:func:`grid_points`);
a CSV file with one column per key gives a list of points
(:func:`read_points`).
"""

from __future__ import annotations

import copy
import csv
import io
import itertools
import os
from pathlib import Path
from typing import Any, Mapping

import numpy as np

from .errors import ModelError
from .model import FIELDS, Model
from . import modelfile

__all__ = ["ModelSource", "parse_set", "grid_points", "read_points"]


class ModelSource:
    """A model file's text, from which models with other parameter values
    are made (:meth:`with_values`). Small enough to travel with every task
    of a sweep or an estimation.

    ``ModelSource.of(x)`` accepts a path to a model file, a ModelSource or a
    :class:`~durables.model.Model` (written out with explicit lists: its
    top-level keys can then be set, but it has no generator tables).
    """

    def __init__(self, text: str, name: str = "<model>"):
        self.text = text
        self.name = name
        self._document = modelfile._parse(text, name)

    @classmethod
    def of(cls, model: "str | os.PathLike | Model | ModelSource") -> "ModelSource":
        if isinstance(model, ModelSource):
            return model
        if isinstance(model, Model):
            return cls(model.to_toml(), "<model>")
        return cls(modelfile.read_model_text(model), str(model))

    def __getstate__(self) -> dict:
        return {"text": self.text, "name": self.name}

    def __setstate__(self, state: dict) -> None:
        self.__init__(state["text"], state["name"])

    def value(self, key: str) -> float | int | None:
        """The value of a scalar key in the file (None when a top-level key
        is left to its default); ModelError for a key that is not a scalar
        of this file."""
        table, leaf = self._locate(self._document, key)
        return table.get(leaf)

    def with_values(self, values: Mapping[str, Any]) -> Model:
        """The model with these keys set; ModelError naming the key when a
        key or a value is wrong, or the model they make is invalid."""
        doc = copy.deepcopy(self._document)
        for key, value in values.items():
            table, leaf = self._locate(doc, key)
            table[leaf] = _typed(key, leaf, table.get(leaf), value)
        return modelfile.ModelPlan(doc, self.name).build()

    def _locate(self, doc: dict, key: str) -> tuple[dict, str]:
        if not isinstance(key, str) or not key:
            raise ModelError(None, f"a parameter key must be a non-empty string, got {key!r}")
        parts = key.split(".")
        table = doc
        for k, part in enumerate(parts[:-1]):
            inner = table.get(part)
            if not isinstance(inner, dict):
                where = ".".join(parts[:k + 1])
                raise ModelError(key, f"'{where}' is not a table of {self.name}")
            table = inner
        leaf = parts[-1]
        if table is doc:
            extra = modelfile.EXTRA_KEYS.get(leaf)
            if extra is not None:
                if extra[0] == "bool":
                    raise ModelError(key, "is true or false; only numeric keys can be set")
                if extra[0] == "matrix":
                    raise ModelError(key, "is an array; only scalar keys can be set")
                return table, leaf
            if leaf not in FIELDS:
                if isinstance(doc.get(leaf), dict):
                    raise ModelError(key, f"is a table; name one of its keys, such as "
                                     f"{leaf}.{next(iter(doc[leaf]))}")
                raise ModelError(key, "is not a quantity of the model (docs/model.md lists them)")
            if FIELDS[leaf][0] not in ("int", "float"):
                raise ModelError(key, "is an array; only scalar keys can be set")
        else:
            current = table.get(leaf)
            if isinstance(current, bool) or not isinstance(current, (int, float)):
                raise ModelError(key, f"is not a numeric key of {self.name}")
        return table, leaf


def _typed(key: str, leaf: str, current: Any, value: Any) -> int | float:
    """The value in the type the file reader expects at that key."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                      np.floating)):
        raise ModelError(key, f"must be a number, got {value!r}")
    whole = isinstance(current, int) or (key in FIELDS and FIELDS[key][0] == "int") or (
        modelfile.EXTRA_KEYS.get(key, ("",))[0] == "int")
    if whole:
        if not float(value).is_integer():
            raise ModelError(key, f"must be a whole number, got {value!r}")
        return int(value)
    return float(value)


def _number(text: str, setting: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ModelError(None, f"--set {setting}: {text!r} is not a number") from None


def parse_set(setting: str) -> tuple[str, list[float]]:
    """``KEY=START:STOP:COUNT``, ``KEY=V1,V2,...`` or ``KEY=V`` as (key, values)."""
    key, sep, rest = setting.partition("=")
    key = key.strip()
    if not sep or not key or not rest.strip():
        raise ModelError(None, f"--set {setting}: expected KEY=START:STOP:COUNT, KEY=V1,V2,... "
                         "or KEY=VALUE")
    if ":" in rest:
        pieces = rest.split(":")
        if len(pieces) != 3:
            raise ModelError(None, f"--set {setting}: a range is START:STOP:COUNT")
        start, stop = _number(pieces[0], setting), _number(pieces[1], setting)
        try:
            count = int(pieces[2])
        except ValueError:
            raise ModelError(None, f"--set {setting}: COUNT {pieces[2]!r} is not a whole number") from None
        if count < 1:
            raise ModelError(None, f"--set {setting}: COUNT must be at least 1")
        if count == 1 and start != stop:
            raise ModelError(None, f"--set {setting}: one value cannot span {start!r} .. {stop!r}")
        return key, [float(v) for v in np.linspace(start, stop, count)]
    return key, [_number(v.strip(), setting) for v in rest.split(",")]


def grid_points(settings: list[tuple[str, list[float]]]) -> list[dict[str, float]]:
    """The cross product of the values of each key, the last key fastest."""
    keys = [k for k, _ in settings]
    if len(set(keys)) != len(keys):
        raise ModelError(None, f"a key is set twice: {keys}")
    return [dict(zip(keys, combo)) for combo in itertools.product(*(v for _, v in settings))]


def read_points(path: str | os.PathLike) -> list[dict[str, float]]:
    """Points from a CSV file: a header of keys, one point per row."""
    path = Path(path)
    from .formats import InputError, read_input

    try:  # a byte-order mark is no part of a key
        rows = list(csv.reader(io.StringIO(read_input(path, "points file").decode("utf-8-sig"),
                                           newline="")))
    except InputError as exc:
        raise ModelError(None, str(exc)) from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ModelError(None, f"cannot read the points file: {exc}", str(path)) from None
    rows = [r for r in rows if any(cell.strip() for cell in r)]
    if len(rows) < 2:
        raise ModelError(None, "needs a header of keys and at least one row of values", str(path))
    keys = [k.strip() for k in rows[0]]
    if len(set(keys)) != len(keys) or not all(keys):
        raise ModelError(None, f"the header must name each key once: {rows[0]}", str(path))
    points = []
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != len(keys):
            raise ModelError(None, f"line {line} has {len(row)} cells, the header {len(keys)}",
                             str(path))
        try:
            points.append({k: float(v) for k, v in zip(keys, row)})
        except ValueError:
            raise ModelError(None, f"line {line}: every cell must be a number", str(path)) from None
    return points
