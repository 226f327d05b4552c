"""The package's lists of model fields against the library's field table
(src/model/model_fields.def): the ctypes mirror of durables_model, the
fields a Model holds, and the 39 arguments of an arguments file."""

import ctypes
import dataclasses
import re

import pytest

import durables
from durables import _capi
from durables.model import FIELDS, MODEL_ONLY

from conftest import REPO

TABLE = REPO / "src" / "model" / "model_fields.def"
ENTRY = re.compile(r"DURABLES_(COUNT|VECTOR|SETTING|REAL|OUTPUT)\((\w+), (\d+), (\w+), (\w+)\)")

C_TYPE = {"count": ctypes.c_int64, "setting": ctypes.c_int64,
          "real": ctypes.c_double, "vector": ctypes.POINTER(ctypes.c_double)}
PYTHON_KIND = {"setting": "int", "real": "float", "vector": "vector"}


def table():
    """(name, argument, kind, against, rule) of every field, in table order.
    Every line is a comment, a preprocessor line or an entry: anything else
    fails, so that the parse cannot skip a field."""
    if not TABLE.is_file():
        pytest.skip(f"{TABLE} is not in this tree")
    rows = []
    for number, line in enumerate(TABLE.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith(("//", "#")):
            continue
        m = ENTRY.fullmatch(line)
        assert m, f"{TABLE.name}:{number}: not a field entry: {line}"
        kind, name, argument, against, rule = m.groups()
        rows.append((name, int(argument), kind.lower(), against, rule))
    return rows


def test_table_holds_the_export_arguments_in_order():
    rows = table()
    assert [a for _, a, *_ in rows if a] == list(range(1, 40))
    names = {name for name, *_ in rows}
    assert len(names) == len(rows)
    assert all(against in names for *_, against, _ in rows if against != "none")


# Optional fields of durables_model after the export's, not in the table
# (docs/model.md, "End of life" and "Retirement"): NULL or 0 when not given.
END_OF_LIFE = {"terminal_value": ctypes.POINTER(ctypes.c_double), "survival": ctypes.POINTER(ctypes.c_double),
               "riskless_income_from": ctypes.c_int64}
# Added in 3.0 after the fields only the C API takes.
SINCE_3_0 = {"riskless_transitionM": ctypes.POINTER(ctypes.c_double)}


def test_ctypes_mirror_has_every_c_api_field_with_its_type():
    expected = {name: C_TYPE[kind] for name, _, kind, _, _ in table() if kind != "output"}
    assert dict(_capi.DurablesModel._fields_) == {**expected, **END_OF_LIFE, **SINCE_3_0}
    # The struct grows only at its end: the end of life, then the fields
    # only the C API takes (argument 0), in table order, then those of 3.0.
    only_api = [name for name, argument, kind, _, _ in table() if not argument and kind != "output"]
    names = [name for name, _ in _capi.DurablesModel._fields_]
    tail = list(END_OF_LIFE) + only_api + list(SINCE_3_0)
    assert names[len(names) - len(tail):] == tail


def test_model_knows_every_field_it_holds():
    # A Model holds vectors, settings and reals; counts follow from its arrays.
    expected = [(name, "matrix" if rule == "squareMatrix" else PYTHON_KIND[kind], argument)
                for name, argument, kind, _, rule in table() if kind in PYTHON_KIND]
    assert [(name, kind, argument) for name, (kind, _, argument) in FIELDS.items()] == expected
    # search is how the model is solved (durables_options), not a field of
    # durables_model; the others are the optional quantities the export lacks.
    assert {f.name for f in dataclasses.fields(durables.Model)} == set(FIELDS) | {"search"} | set(MODEL_ONLY)


def test_arguments_file_lists_the_export_arguments(small_model):
    exported = [name for name, argument, *_ in table() if argument]
    assert [name for name, _ in small_model.args_values()] == exported
    lines = small_model.to_args_text().splitlines()
    assert [line.split(":")[0] for line in lines] == exported
