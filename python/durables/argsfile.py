"""Arguments files of ffi-host: the 39 arguments of the legacy export, one
line ``name: v1 v2 ...`` each, in the export's order.

The outputs (valueOut, cRuleOut, iRuleOut) are named with no values, the
counts are derived from the arrays, and IdecZeroIndex is counted from 1 as
the export counts it. Every double is written so that it reads back to the
same bits.

The export always searches windows. A model with ``search = "full"`` is
written with every window at least as wide as its grid, which searches the
whole grids with the same bits as the full mode (docs/model.md, "Search
modes").

The functions take a :class:`~durables.model.Model` (whose methods
``args_values``, ``to_args_text`` and ``write_args`` call them); this module
imports no model, so that the model can.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from ._atomic import atomic_write_text

__all__ = ["args_values", "args_text", "write_args"]


def args_values(model) -> list[tuple[str, list]]:
    """The 39 arguments of the legacy export in order, as (name, values);
    the three outputs have no values, IdecZeroIndex is counted from 1, and
    the windows of a full-search model cover the grids."""
    vec = lambda a: [float(x) for x in np.asarray(a).ravel()]  # noqa: E731
    c_down, c_up, i_down, i_up = model.cWindowDown, model.cWindowUp, model.iWindowDown, model.iWindowUp
    if model.search != "windowed":  # the export has no continuous search: it solves these in full
        c_down, c_up = max(c_down, model.numCdecs - 1), max(c_up, model.numCdecs - 1)
        i_down, i_up = max(i_down, model.numIdecs - 1), max(i_up, model.numIdecs - 1)
    return [
        ("Tstates", vec(model.Tstates)), ("numTstates", [model.numTstates]),
        ("Astates", vec(model.Astates)), ("numAstates", [model.numAstates]),
        ("Sstates", vec(model.Sstates)), ("numSstates", [model.numSstates]),
        ("PIstates", vec(model.PIstates)), ("numPIstates", [model.numPIstates]),
        ("Cdec", vec(model.Cdec)), ("numCdecs", [model.numCdecs]),
        ("Idec", vec(model.Idec)), ("numIdecs", [model.numIdecs]),
        ("TSvals", vec(model.TSvals)), ("numTSvals", [model.numTSvals]),
        ("cWindowDown", [c_down]), ("cWindowUp", [c_up]),
        ("iWindowDown", [i_down]), ("iWindowUp", [i_up]),
        ("IdecZeroIndex", [model.IdecZeroIndex + 1]),
        ("downpaymentR", [model.downpaymentR]), ("delta", [model.delta]), ("R", [model.R]),
        ("PIgrowthR", [model.PIgrowthR]), ("PIgrowthStop", [model.PIgrowthStop]),
        ("wageHike", vec(model.wageHike)), ("wageHikeLength", [model.wageHikeLength]),
        ("Hikestart", [model.Hikestart]), ("incomeLevelAtHike", [model.incomeLevelAtHike]),
        ("theta", [model.theta]), ("rho", [model.rho]), ("beta", [model.beta]),
        ("FDC_multiplier", [model.FDC_multiplier]),
        ("transitionM", vec(model.transitionM)),
        ("TSprobabilities", vec(model.TSprobabilities)),
        ("AfloorFnVersion", [model.AfloorFnVersion]),
        ("valueOut", []), ("cRuleOut", []), ("iRuleOut", []),
        ("lnIncomeLevel", [model.lnIncomeLevel]),
    ]


def args_text(model) -> str:
    """The model as an arguments file of ffi-host: 39 lines
    ``name: v1 v2 ...`` in the export's order, every double written so
    that it reads back to the same bits."""
    lines = []
    for name, values in args_values(model):
        text = " ".join(str(v) if isinstance(v, int) else repr(float(v)) for v in values)
        lines.append(f"{name}: {text}".rstrip())
    return "\n".join(lines) + "\n"


def write_args(model, path: str | os.PathLike) -> Path:
    """Writes the arguments file (under a temporary name, then renamed)."""
    path = Path(path)
    atomic_write_text(path, args_text(model))
    return path
