"""durables: life-cycle household models with a durable good, solved by the
C library through ctypes.

    import durables
    model = durables.load_model("examples/default.toml")   # or durables.default_model()
    solution = durables.solve(model, threads=2)
    solution.value.shape          # (assets, durable stock, income state, period)
    solution.nearest(A=2.0, S=1.0, t=0)

The model and its notation are in docs/model.md.
"""

__version__ = "1.0.0"

from .model import (  # noqa: E402
    MINUS_INFINITY,
    Model,
    ModelError,
    default_model,
    default_model_text,
    investment_grid,
    linspace_grid,
    load_model,
    loads_model,
    log_grid,
    lognormal_shocks,
    rouwenhorst,
    tauchen,
)
from .solution import (  # noqa: E402
    Cancelled,
    DurablesError,
    Solution,
    State,
    library_version,
    solve,
    validate,
)
from ._capi import LibraryNotFound  # noqa: E402

__all__ = [
    "__version__",
    "Cancelled",
    "DurablesError",
    "LibraryNotFound",
    "MINUS_INFINITY",
    "Model",
    "ModelError",
    "Solution",
    "State",
    "default_model",
    "default_model_text",
    "investment_grid",
    "library_version",
    "linspace_grid",
    "load_model",
    "loads_model",
    "log_grid",
    "lognormal_shocks",
    "rouwenhorst",
    "solve",
    "tauchen",
    "validate",
]
