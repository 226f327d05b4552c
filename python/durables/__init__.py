"""durables: life-cycle household models with a durable good, solved by the
C library through ctypes.

A household in period t holds assets A, a durable stock S and an income
state p, and picks consumption c and a durable investment I (paying the
fixed cost F = f S when it adjusts) to reach

    V_t(A, S, p) = max { u(c, S) + beta * sum_i P[p, i] * sum_j w_j * V_{t+1}(A'_j, S', i) }
    A'_j = R (A - c - I - F) + eps_j * y_{t+1}(p),    S' = max((1 - delta) S + I, S_0),

subject to A - c - I - F at or above the asset floor, with V_{N-1} = 0 in the
last period (no decision there). The options, search windows, income and the
floor are in docs/model.md.

    import durables
    model = durables.load_model("examples/default.toml")   # or durables.default_model()
    solution = durables.solve(model, threads=2)
    solution.value.shape          # (assets, durable stock, income state, period)
    solution.axes                 # the grid of each axis: a, s, p, t
    solution.nearest(A=2.0, S=1.0, t=0)

Modules by job: errors (the exceptions and the library's status codes),
grids (grids and processes), model (the Model record), modelfile (TOML model
files), argsfile (arguments files of the legacy export), solve (the solve
call), progress (the progress bar and Ctrl-C), solution (the result),
formats (.npz and CSV files), results (the results-folder protocol of every
command), initial (initial states and random numbers), simulate
(households simulated from a solution), panel (the simulated panel and its
files), simulation_results (the folder of ``durables simulate``), moments
(life-cycle moments), distribution (moments without simulation noise),
end_of_life (bequest values), panel_plots (profiles
of a panel), sizes (memory and time from the counts), plausibility
(warnings), check (the accuracy check of a solve), plots, info, parameters
(model-file keys and points), engine (Dask distributed), tasks (one point
solved to its moments), sweep, estimate (simulated method of moments, with
estimation_problem, optimiser, standard_errors and estimation_outputs),
cli (the ``durables`` command, with cli_types and cli_estimation); _capi
(private) is the library plumbing. Every error of the package is a
:class:`DurablesError`.

The model and its notation are in docs/model.md (in an installed package:
durables/model.md, beside this file).
"""

import importlib
import sys

try:
    importlib.import_module("numpy")
except ImportError as _missing:
    _hint = "numpy is not installed (durables needs it): install it with 'apt-get install python3-numpy'"
    # Started as the command (python3 -m durables, or the installed script): one line, no traceback.
    if sys.argv[:1] == ["-m"] or sys.argv[0].endswith(("/durables", "\\durables.exe")):
        raise SystemExit(f"durables: error: {_hint}") from None
    raise ImportError(_hint) from _missing

from ._capi import package_version as _package_version  # noqa: E402

# From the checkout's CMakeLists.txt or the installed package's metadata.
__version__ = _package_version() or "unknown"

from .errors import (  # noqa: E402
    BadArgument,
    Cancelled,
    DamagedFile,
    DurablesError,
    FolderRefused,
    LibraryError,
    LibraryNotFound,
    ModelError,
    OutputError,
    UnknownField,
)
from .grids import (  # noqa: E402
    investment_grid,
    linspace_grid,
    log_grid,
    lognormal_shocks,
    rouwenhorst,
    tauchen,
)
from .check import check  # noqa: E402
from .model import MINUS_INFINITY, SEARCH_MODES, Bequest, Model  # noqa: E402
from .plausibility import PlausibilityWarning  # noqa: E402
from .modelfile import default_model, default_model_text, load_model, loads_model  # noqa: E402
from .solution import Solution, State  # noqa: E402
from .solve import library_version, solve, validate  # noqa: E402
from .simulate import simulate  # noqa: E402
from .euler import EulerErrors, euler_errors  # noqa: E402
from .convergence import convergence  # noqa: E402
from .panel import Panel  # noqa: E402
from .moments import moments, simulate_moments  # noqa: E402
from .distribution import distribution  # noqa: E402
from .end_of_life import warm_glow_bequest  # noqa: E402
from .engine import Engine  # noqa: E402
from .estimate import Estimation, Parameter, Targets, estimate, load_estimation  # noqa: E402
from .sweep import sweep  # noqa: E402

__all__ = [
    "__version__",
    "BadArgument",
    "Bequest",
    "Cancelled",
    "DamagedFile",
    "DurablesError",
    "Engine",
    "EulerErrors",
    "Estimation",
    "FolderRefused",
    "LibraryError",
    "LibraryNotFound",
    "MINUS_INFINITY",
    "Model",
    "ModelError",
    "SEARCH_MODES",
    "OutputError",
    "Panel",
    "Parameter",
    "PlausibilityWarning",
    "Solution",
    "State",
    "Targets",
    "UnknownField",
    "check",
    "convergence",
    "default_model",
    "default_model_text",
    "distribution",
    "estimate",
    "euler_errors",
    "investment_grid",
    "library_version",
    "load_estimation",
    "linspace_grid",
    "load_model",
    "loads_model",
    "log_grid",
    "lognormal_shocks",
    "moments",
    "rouwenhorst",
    "simulate",
    "simulate_moments",
    "solve",
    "sweep",
    "tauchen",
    "validate",
    "warm_glow_bequest",
]
