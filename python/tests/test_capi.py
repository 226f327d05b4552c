"""The ctypes layer against the C header, and finding the library."""

import ctypes
import re

import pytest

import durables
from durables import _capi, errors

from conftest import REPO, needs_library

HEADER = REPO / "include" / "durables" / "durables.h"

C_TYPES = {
    "const double*": ctypes.POINTER(ctypes.c_double),
    "double*": ctypes.POINTER(ctypes.c_double),
    "int32_t*": ctypes.POINTER(ctypes.c_int32),
    "int64_t": ctypes.c_int64,
    "double": ctypes.c_double,
    "int": ctypes.c_int,
    "const char*": ctypes.c_char_p,
    "durables_progress_fn": _capi.PROGRESS_FN,
    "void*": ctypes.c_void_p,
    "const void*": ctypes.c_void_p,
    "const uint8_t*": ctypes.c_void_p,
}


def header_text():
    if not HEADER.is_file():
        pytest.skip(f"{HEADER} is not in this tree")
    text = HEADER.read_text()
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def header_struct(name):
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), header_text(), re.S)
    assert body, f"struct {name} not found in {HEADER}"
    fields = []
    for decl in body.group(1).split(";"):
        decl = " ".join(decl.split())
        if not decl:
            continue
        m = re.fullmatch(r"((?:const )?[a-z_0-9]+\*?) (.+)", decl.replace(" *", "* "))
        assert m, decl
        for field in m.group(2).split(","):
            fields.append((field.strip(), m.group(1)))
    return fields


@pytest.mark.parametrize("c_name, structure", [("durables_model", _capi.DurablesModel),
                                                ("durables_options", _capi.DurablesOptions),
                                                ("durables_panel", _capi.DurablesPanel),
                                                ("durables_sim_options", _capi.DurablesSimOptions),
                                                ("durables_sim_stats", _capi.DurablesSimStats),
                                                ("durables_column", _capi.DurablesColumn),
                                                ("durables_dist_options", _capi.DurablesDistOptions),
                                                ("durables_dist_moments", _capi.DurablesDistMoments)])
def test_structures_mirror_the_header(c_name, structure):
    expected = [(name, C_TYPES[ctype]) for name, ctype in header_struct(c_name)]
    assert [(n, t) for n, t in structure._fields_] == expected


def test_status_codes_mirror_the_header():
    enum = re.search(r"typedef enum durables_status \{(.*?)\} durables_status;", header_text(), re.S)
    codes = {name: int(value) for name, value in re.findall(r"(DURABLES_\w+) = (\d+)", enum.group(1))}
    assert codes == {name: code for code, name in errors.STATUS_NAMES.items()}
    assert all(getattr(errors, name) == code for name, code in codes.items())


def test_every_declared_function_has_a_prototype():
    declared = set(re.findall(r"DURABLES_API [^;]*?\b(durables_\w+)\(", header_text()))
    assert declared == {name for name, _, _ in _capi._PROTOTYPES}


@needs_library
def test_library_reports_its_version_and_messages():
    assert durables.library_version() == durables.__version__
    lib = _capi.library()
    for code in errors.STATUS_NAMES:
        assert _capi.decode(lib.durables_status_message(code))
    assert _capi.decode(lib.durables_status_message(999))
