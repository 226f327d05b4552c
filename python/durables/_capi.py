"""The library plumbing: the ctypes binding of the C API declared in
include/durables/durables.h, finding and loading the shared library, and
the helpers every call uses (a model as the C struct, pointers, the error
of a failed call).

The structures below mirror the header field by field, in the header's order
and with the header's types; the prototypes give every exported function its
argument and result types. Every array handed to the library goes through
``checked_doubles`` or ``checked_integers`` (the shape the model's counts
give, C order, the library's element type). The status codes live in
:mod:`durables.errors` (with the exceptions they become) and are imported
here under their C names.

The shared library is loaded on first use (``library()``), so that models can
be read, checked and inspected without it.
"""

from __future__ import annotations

import ctypes
import importlib.metadata
import os
import re
import sys
import threading
from pathlib import Path

import numpy as np

from .errors import DURABLES_OK, BadArgument, LibraryError, LibraryNotFound
from .model import FIELDS

# --------------------------------------------------------------------------
# Structures and constants (one block, in the order of durables.h)
# --------------------------------------------------------------------------

_dp = ctypes.POINTER(ctypes.c_double)
_i64 = ctypes.c_int64


class DurablesModel(ctypes.Structure):
    """struct durables_model."""

    _fields_ = [
        ("Tstates", _dp), ("numTstates", _i64),
        ("Astates", _dp), ("numAstates", _i64),
        ("Sstates", _dp), ("numSstates", _i64),
        ("PIstates", _dp), ("numPIstates", _i64),
        ("Cdec", _dp), ("numCdecs", _i64),
        ("Idec", _dp), ("numIdecs", _i64),
        ("TSvals", _dp), ("numTSvals", _i64),
        ("TSprobabilities", _dp),
        ("transitionM", _dp),
        ("wageHike", _dp), ("wageHikeLength", _i64),
        ("cWindowDown", _i64), ("cWindowUp", _i64),
        ("iWindowDown", _i64), ("iWindowUp", _i64),
        ("IdecZeroIndex", _i64),
        ("downpaymentR", ctypes.c_double),
        ("delta", ctypes.c_double),
        ("R", ctypes.c_double),
        ("PIgrowthR", ctypes.c_double),
        ("PIgrowthStop", _i64),
        ("Hikestart", _i64),
        ("incomeLevelAtHike", ctypes.c_double),
        ("theta", ctypes.c_double),
        ("rho", ctypes.c_double),
        ("beta", ctypes.c_double),
        ("FDC_multiplier", ctypes.c_double),
        ("AfloorFnVersion", _i64),
        ("lnIncomeLevel", ctypes.c_double),
        ("terminal_value", _dp),
        ("survival", _dp),
        ("riskless_income_from", _i64),
        ("R_borrow", ctypes.c_double),
        ("rent_grid", _dp), ("numRentGrid", _i64),
        ("rent", ctypes.c_double),
        ("price", _dp),
        ("riskless_transitionM", _dp),
    ]


# typedef int (*durables_progress_fn)(void* user, int64_t periods_done, int64_t periods_total);
PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _i64, _i64)


class DurablesOptions(ctypes.Structure):
    """struct durables_options."""

    _fields_ = [
        ("threads", ctypes.c_int),
        ("dump_path", ctypes.c_char_p),
        ("progress_log_path", ctypes.c_char_p),
        ("progress", PROGRESS_FN),
        ("progress_user", ctypes.c_void_p),
        ("search", ctypes.c_int),
    ]


# enum durables_search
DURABLES_SEARCH_WINDOWED = 0
DURABLES_SEARCH_FULL = 1
DURABLES_SEARCH_CONTINUOUS = 2
DURABLES_SEARCH_CONTINUOUS_INVESTMENT = 3

# enum durables_sim_search
DURABLES_SIM_FULL = 0
DURABLES_SIM_LOCAL = 1
DURABLES_SIM_CONTINUOUS = 2
DURABLES_SIM_CONTINUOUS_INVESTMENT = 3

# enum durables_option
DURABLES_OPTION_KEEP = 0
DURABLES_OPTION_ADJUST = 1
DURABLES_OPTION_FALLBACK = 2
DURABLES_OPTION_INFEASIBLE = 3
DURABLES_OPTION_SELL_OUT = 4

# DURABLES_EULER_* kinds
DURABLES_EULER_KEEP = 0
DURABLES_EULER_ADJUST = 1
DURABLES_EULER_AT_FLOOR = 2
DURABLES_EULER_LAST_PERIOD = 3
DURABLES_EULER_UNDEFINED = 4
DURABLES_EULER_TOP_OF_GRID = 8

# DURABLES_FLAG_* bits
DURABLES_FLAG_AT_FLOOR = 1
DURABLES_FLAG_ASSETS_BELOW = 2
DURABLES_FLAG_ASSETS_ABOVE = 4
DURABLES_FLAG_STOCK_ABOVE = 8
DURABLES_FLAG_INFEASIBLE = 16

_ip = ctypes.POINTER(ctypes.c_int32)


class DurablesPanel(ctypes.Structure):
    """struct durables_panel."""

    _fields_ = [
        ("A", _dp), ("S", _dp), ("p", _ip), ("c", _dp), ("i", _dp), ("option", _ip),
        ("income", _dp), ("shock", _ip), ("savings", _dp), ("a_next", _dp), ("s_next", _dp),
        ("value", _dp), ("flags", _ip), ("rented", _dp),
    ]


class DurablesSimOptions(ctypes.Structure):
    """struct durables_sim_options."""

    _fields_ = [
        ("threads", ctypes.c_int),
        ("search", ctypes.c_int),
        ("compare_local", ctypes.c_int),
        ("progress", PROGRESS_FN),
        ("progress_user", ctypes.c_void_p),
    ]


# enum durables_column_kind
DURABLES_COLUMN_DOUBLE = 0
DURABLES_COLUMN_INT32 = 1
DURABLES_COLUMN_INT64 = 2
DURABLES_COLUMN_SHORTEST = 3


class DurablesColumn(ctypes.Structure):
    """struct durables_column."""

    _fields_ = [("data", ctypes.c_void_p), ("kind", ctypes.c_int), ("empty", ctypes.c_void_p)]


def csv_row_bytes(columns: int) -> int:
    """DURABLES_CSV_ROW_BYTES."""
    return 25 * columns + 1


def format_csv(columns, rows: int) -> memoryview:
    """CSV lines of ``rows`` rows by durables_format_csv. columns: (array,
    kind, empty) each: a contiguous array of rows elements of the kind
    (float64 for the DOUBLE kinds, int32, int64), and None or a uint8 array
    whose nonzero rows are empty cells."""
    lib = library()
    table = (DurablesColumn * max(1, len(columns)))()
    for k, (arr, kind, empty) in enumerate(columns):
        table[k] = DurablesColumn(arr.ctypes.data, kind, None if empty is None else empty.ctypes.data)
    out = np.empty(csv_row_bytes(len(columns)) * max(1, rows), dtype=np.uint8)
    written = _i64()
    status = lib.durables_format_csv(table, len(columns), rows, out.ctypes.data, out.size, ctypes.byref(written))
    if status != 0:
        raise error(lib, status)
    return memoryview(out)[:written.value]


class DurablesSimStats(ctypes.Structure):
    """struct durables_sim_stats."""

    _fields_ = [
        ("household_periods", _i64),
        ("infeasible", _i64),
        ("local_compared", _i64),
        ("local_differs", _i64),
    ]


class DurablesDistOptions(ctypes.Structure):
    """struct durables_dist_options."""

    _fields_ = [
        ("threads", ctypes.c_int),
        ("progress", PROGRESS_FN),
        ("progress_user", ctypes.c_void_p),
    ]


class DurablesDistMoments(ctypes.Structure):
    """struct durables_dist_moments."""

    _fields_ = [
        ("mass", _dp), ("A", _dp), ("S", _dp), ("c", _dp), ("income", _dp), ("adjust", _dp),
        ("floor", _dp), ("infeasible", _dp), ("a_below", _dp), ("a_above", _dp), ("s_above", _dp),
        ("incomes", _dp),
    ]


# (name, restype, argtypes) of every exported function.
_PROTOTYPES = (
    ("durables_default_options", None, [ctypes.POINTER(DurablesOptions)]),
    ("durables_solve", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), ctypes.POINTER(DurablesOptions), _dp, _dp, _dp]),
    ("durables_validate", ctypes.c_int, [ctypes.POINTER(DurablesModel)]),
    ("durables_value_length", _i64, [ctypes.POINTER(DurablesModel)]),
    ("durables_rule_length", _i64, [ctypes.POINTER(DurablesModel)]),
    ("durables_status_message", ctypes.c_char_p, [ctypes.c_int]),
    ("durables_last_error", ctypes.c_char_p, []),
    ("durables_version", ctypes.c_char_p, []),
    ("durables_usable_cpus", ctypes.c_int, []),
    ("durables_format_csv", ctypes.c_int,
     [ctypes.POINTER(DurablesColumn), ctypes.c_int32, _i64, ctypes.c_void_p, _i64, ctypes.POINTER(_i64)]),
    ("durables_default_sim_options", None, [ctypes.POINTER(DurablesSimOptions)]),
    ("durables_simulate", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), _dp, _dp, _dp, _i64, _i64, _dp, _dp, ctypes.POINTER(_i64),
      ctypes.c_uint64, ctypes.POINTER(DurablesSimOptions), ctypes.POINTER(DurablesPanel),
      ctypes.POINTER(DurablesSimStats)]),
    ("durables_default_dist_options", None, [ctypes.POINTER(DurablesDistOptions)]),
    ("durables_distribution", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), _dp, _dp, _dp, _dp, ctypes.POINTER(DurablesDistOptions),
      ctypes.POINTER(DurablesDistMoments), _dp]),
    ("durables_euler_errors", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), _dp, _dp, _dp, _i64, ctypes.POINTER(_i64), _dp, _dp, ctypes.POINTER(_i64),
      ctypes.POINTER(DurablesSimOptions), _dp, _dp, _ip]),
    ("durables_random_words", ctypes.c_int,
     [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, _i64, _i64, ctypes.POINTER(ctypes.c_uint64)]),
    ("durables_budget", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), _i64, _dp, _dp, ctypes.POINTER(_i64), ctypes.POINTER(_i64), _dp, _dp,
      ctypes.POINTER(ctypes.c_int32), _dp, _dp, _dp, _dp, _dp, _dp]),
    ("durables_budget_rented", ctypes.c_int,
     [ctypes.POINTER(DurablesModel), _i64, _dp, _dp, ctypes.POINTER(_i64), ctypes.POINTER(_i64), _dp, _dp,
      ctypes.POINTER(ctypes.c_int32), _dp, _dp, _dp, _dp, _dp, _dp, _dp]),
    ("durables_rented_rule", ctypes.c_int, [ctypes.POINTER(DurablesModel), _dp, _dp, _dp, _dp]),
)

# --------------------------------------------------------------------------
# Finding and loading the shared library
# --------------------------------------------------------------------------

LIBRARY_ENV = "DURABLES_LIBRARY"
BUILD_DIR_ENV = "DURABLES_BUILD_DIR"


def library_file_name(stem: str = "durables_api") -> str:
    if sys.platform == "win32":
        return f"{stem}.dll"
    if sys.platform == "darwin":
        return f"lib{stem}.dylib"
    return f"lib{stem}.so"


_BUILD_COMMAND = "cmake --preset release && cmake --build --preset release"


def checkout_root() -> Path | None:
    """The source checkout this package was imported from; None when installed.

    A checkout holds the package at ``python/durables/`` beside
    ``python/pyproject.toml``, under a top ``CMakeLists.txt`` that declares
    ``project(durables ...)``. No other folder is looked at.
    """
    python_dir = Path(__file__).resolve().parent.parent
    root = python_dir.parent
    cmake_lists = root / "CMakeLists.txt"
    if python_dir.name != "python" or not (python_dir / "pyproject.toml").is_file():
        return None
    try:
        text = cmake_lists.read_text(errors="replace")
    except OSError:
        return None
    return root if _PROJECT_LINE.search(text) else None


_PROJECT_LINE = re.compile(r"^project\(durables\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", re.M)


def package_version() -> str | None:
    """This package's version: the checkout's project() version, or the
    installed distribution's; None when neither is known."""
    root = checkout_root()
    if root is not None:
        return _PROJECT_LINE.search((root / "CMakeLists.txt").read_text(errors="replace")).group(1)
    try:
        return importlib.metadata.version("durables")
    except importlib.metadata.PackageNotFoundError:
        return None


def _build_trees(root: Path, name: str) -> list[Path]:
    """The checkout's build presets: build/release first, then the others."""
    build = root / "build"
    if not build.is_dir():
        return []
    others = sorted(d for d in build.iterdir() if d.is_dir() and d.name != "release")
    return [build / "release" / name] + [d / name for d in others]


def find_library(stem: str = "durables_api") -> Path:
    """Path of the shared library; see _locate for the order."""
    return _locate(stem)[0]


def _locate(stem: str) -> tuple[Path, str]:
    """The shared library and the variable that named it ("" for none),
    searched in this order:

    1. the package's own copy (an installed package);
    2. ``$DURABLES_LIBRARY``, a file or a folder holding the library;
    3. ``$DURABLES_BUILD_DIR``, a build folder;
    4. only when imported from a checkout: its ``build/release/``, then its
       other ``build/*/`` presets.

    A set variable that names no library is an error of its own, never
    skipped for another copy. LibraryNotFound says how to fix each case.
    """
    name = library_file_name(stem)
    own = Path(__file__).resolve().parent / name
    if own.is_file():
        return own, ""
    env = os.environ.get(LIBRARY_ENV)
    if env:
        given = Path(env)
        path = given / name if given.is_dir() else given
        if not path.is_file():
            where = f"that folder holds no {name}" if given.is_dir() else "no such file"
            raise LibraryNotFound(f"{LIBRARY_ENV}={env}: {where}; set it to the path of {name} or unset it")
        return path, LIBRARY_ENV
    build_env = os.environ.get(BUILD_DIR_ENV)
    if build_env:
        folder = Path(build_env)
        if not folder.is_dir():
            raise LibraryNotFound(f"{BUILD_DIR_ENV}={build_env} is not a folder; set it to a build folder "
                                  f"such as build/release (made by '{_BUILD_COMMAND}') or unset it")
        if not (folder / name).is_file():
            raise LibraryNotFound(f"{BUILD_DIR_ENV}={build_env} holds no {name}; build it with "
                                  f"'cmake --build {build_env}' or unset {BUILD_DIR_ENV}")
        return folder / name, BUILD_DIR_ENV
    root = checkout_root()
    if root is not None:
        for path in _build_trees(root, name):
            if path.is_file():
                return path, ""
        raise LibraryNotFound(f"the durables library ({name}) is not built; build it with "
                              f"'{_BUILD_COMMAND}' in {root}, or set {LIBRARY_ENV} to its path")
    raise LibraryNotFound(f"this durables package has no {name}; reinstall it with "
                          f"'pip install --no-build-isolation ./python' from a checkout, "
                          f"or set {LIBRARY_ENV} to the library's path")


_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def load(path: str | os.PathLike, origin: str = "") -> ctypes.CDLL:
    """Loads the library at path and declares the prototypes; origin is the
    variable that named the path, if any, for the message when it is unusable."""
    if origin == LIBRARY_ENV:
        fix = f"set {LIBRARY_ENV} to a {library_file_name()} built from this project, or unset it"
    elif origin == BUILD_DIR_ENV:
        fix = f"rebuild it with 'cmake --build {Path(path).parent}', or unset {BUILD_DIR_ENV}"
    else:
        fix = f"rebuild it, or set {LIBRARY_ENV} to a {library_file_name()} built from this project"
    try:
        lib = ctypes.CDLL(os.fspath(path))
    except OSError as exc:
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise LibraryNotFound(f"{path} is not a loadable library ({reason}); {fix}") from exc
    for name, restype, argtypes in _PROTOTYPES:
        try:
            fn = getattr(lib, name)
        except AttributeError as exc:
            raise LibraryNotFound(f"{path} does not export {name}; {fix}") from exc
        fn.restype = restype
        fn.argtypes = argtypes
    # The structures above mirror the header of this package's own major version.
    version = lib.durables_version().decode()
    expected = package_version()
    if expected is not None and version.split(".")[0] != expected.split(".")[0]:
        raise LibraryNotFound(f"{path} is version {version}; this package (version {expected}) "
                              f"needs version {expected.split('.')[0]}.x; {fix}")
    return lib


def library() -> ctypes.CDLL:
    """The loaded library (loaded on the first call)."""
    global _library
    with _lock:
        if _library is None:
            _library = load(*_locate("durables_api"))
        return _library


def decode(raw: bytes | None) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def error(lib: ctypes.CDLL, status: int) -> LibraryError:
    """The LibraryError of a failed call; durables_last_error is per
    thread, so this runs on the thread that made the call."""
    return LibraryError(status, decode(lib.durables_last_error()) or decode(lib.durables_status_message(status)))


def doubles(arr: np.ndarray):
    """A double* to arr's data (None for an empty array)."""
    return arr.ctypes.data_as(_dp) if arr.size else None


def _converted(name: str, array, dtype, shape: tuple[int, ...]) -> np.ndarray:
    try:
        raw = np.asarray(array)
    except (TypeError, ValueError):
        raise BadArgument(f"{name} must be an array of numbers") from None
    if raw.dtype.kind not in "biuf":
        raise BadArgument(f"{name} must hold numbers, not {raw.dtype}")
    if raw.shape != shape:
        raise BadArgument(f"{name} must have shape {shape}, got {raw.shape}")
    return np.ascontiguousarray(raw, dtype=dtype)


# The library reads every array at the length the model's counts give
# (include/durables/durables.h), never at the array's own: a shorter array,
# another dtype or Fortran order would be read past its end or in the wrong
# order. Every array the package passes goes through one of these.

def checked_doubles(name: str, array, shape: tuple[int, ...]) -> np.ndarray:
    """array as the library reads a double*: C-contiguous float64 of exactly
    shape, or BadArgument naming it."""
    return _converted(name, array, np.float64, shape)


def checked_integers(name: str, array, shape: tuple[int, ...], dtype=np.int64) -> np.ndarray:
    """array as the library reads an integer array: whole numbers only."""
    raw = np.asarray(array)
    if raw.dtype.kind not in "biu":
        raise BadArgument(f"{name} must hold whole numbers, not {raw.dtype}")
    return _converted(name, raw, dtype, shape)


def solution_buffers(model, solution) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(value, c_rule, i_rule) of a solution at the lengths ``model``'s counts give."""
    return (checked_doubles("value", solution.value, model.value_shape),
            checked_doubles("c_rule", solution.c_rule, model.rule_shape),
            checked_doubles("i_rule", solution.i_rule, model.rule_shape))


def end_of_life_arrays(model, terminal_value=None, survival=None):
    """The two end-of-life arrays as the library takes them (float64, C
    order, the model's shapes), or None; BadArgument naming what is wrong."""
    tv = sv = None
    if terminal_value is not None:
        tv = checked_doubles("terminal_value", terminal_value, model.value_shape[:3])
        if np.isnan(tv).any():
            raise BadArgument("terminal_value holds NaN")
    if survival is not None:
        sv = checked_doubles("survival", survival, (model.numTstates - 1,))
        inside = (sv >= 0) & (sv <= 1)
        if not inside.all():
            k = int(np.flatnonzero(~inside)[0])
            raise BadArgument(f"survival[{k}] = {sv[k]!r}: a survival probability must be from 0 to 1")
    return tv, sv


class CModel:
    """A durables_model struct pointing into arrays it keeps alive, each at
    the length the model's counts give."""

    def __init__(self, model, terminal_value=None, survival=None):
        model.validate()
        self.arrays = {}
        s = DurablesModel()
        shapes = {"transitionM": (model.numPIstates, model.numPIstates),
                  "TSprobabilities": (model.numTSvals,)}
        if np.asarray(model.price).size:
            shapes["price"] = (model.numPIstates,)
        for name, (kind, _, _) in FIELDS.items():
            value = getattr(model, name)
            if kind in ("vector", "matrix"):
                arr = checked_doubles(f"model.{name}", value, shapes.get(name, (np.asarray(value).size,)))
                self.arrays[name] = arr
                setattr(s, name, doubles(arr))
            else:
                setattr(s, name, value)
        s.numTstates, s.numAstates, s.numSstates = model.numTstates, model.numAstates, model.numSstates
        s.numPIstates, s.numCdecs, s.numIdecs = model.numPIstates, model.numCdecs, model.numIdecs
        s.numTSvals, s.wageHikeLength = model.numTSvals, model.wageHikeLength
        terminal_value, survival = end_of_life_arrays(model, terminal_value, survival)
        s.numRentGrid = model.rent_grid.size
        for name, arr in (("terminal_value", terminal_value), ("survival", survival)):
            if arr is not None:
                self.arrays[name] = arr
                setattr(s, name, arr.ctypes.data_as(_dp))
        s.riskless_income_from = model.riskless_income_from
        if model.riskless_transitionM is not None:
            arr = checked_doubles("model.riskless_transitionM", model.riskless_transitionM,
                                  (model.numPIstates, model.numPIstates))
            self.arrays["riskless_transitionM"] = arr
            s.riskless_transitionM = doubles(arr)
        self.struct = s

    @property
    def ref(self):
        return ctypes.byref(self.struct)


# The fields durables_budget writes, in its order; a_next has one column per shock.
BUDGET_FIELDS = ("savings", "asset_floor", "fixed_cost", "s_next", "income", "a_next")


def budget(model, A, S, p, t, c, i, option, rented=None) -> dict[str, np.ndarray]:
    """durables_budget of the choices given as equal-length arrays (option
    of durables_option; with renting, ``rented`` the quantity a renter's
    choice rents, through durables_budget_rented): each field of
    BUDGET_FIELDS, a_next (count, numTSvals). LibraryError when the library
    refuses them."""
    n = np.asarray(A).size
    A, S, c, i = (checked_doubles(name, np.ravel(x), (n,)) for name, x in (("A", A), ("S", S), ("c", c), ("i", i)))
    p, t = (checked_integers(name, np.ravel(x), (n,)) for name, x in (("p", p), ("t", t)))
    option = checked_integers("option", np.ravel(option), (n,), np.int32)
    out = {name: np.empty(n) for name in BUDGET_FIELDS[:-1]}
    out["a_next"] = np.empty((n, model.numTSvals))
    lib = library()
    cm = CModel(model)
    choices = (cm.ref, n, doubles(A), doubles(S), p.ctypes.data_as(ctypes.POINTER(_i64)),
               t.ctypes.data_as(ctypes.POINTER(_i64)), doubles(c), doubles(i),
               option.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
    outputs = tuple(doubles(out[name]) for name in BUDGET_FIELDS)
    if rented is None:
        status = lib.durables_budget(*choices, *outputs)
    else:
        rented = checked_doubles("rented", np.ravel(rented), (n,))
        status = lib.durables_budget_rented(*choices, doubles(rented), *outputs)
    if status != DURABLES_OK:
        raise error(lib, status)
    return out


def rented_rule(solution) -> np.ndarray:
    """durables_rented_rule: the quantity each grid state's solved rule rents
    (the rules' shape; 0 for owners), with renting (docs/model.md, "Renting")."""
    model = solution.model
    value, c_rule, i_rule = solution_buffers(model, solution)
    out = np.empty(model.rule_shape)
    lib = library()
    cm = CModel(model, solution.terminal_value, solution.survival)
    status = lib.durables_rented_rule(cm.ref, doubles(value), doubles(c_rule), doubles(i_rule), doubles(out))
    if status != DURABLES_OK:
        raise error(lib, status)
    return out
