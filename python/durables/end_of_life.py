"""End-of-life values for :func:`durables.solve` (docs/model.md, "End of
life"): a terminal value for the last period, here a warm-glow bequest of
net worth, and the model file's ``[end_of_life]`` table.

    bequest = durables.warm_glow_bequest(model, weight=2.0, shifter=1.0)
    solution = durables.solve(model, terminal_value=bequest)

A model whose file has an ``[end_of_life]`` table carries its
:class:`~durables.model.Bequest` and survival probabilities (``model.bequest``,
``model.survival``); :func:`durables.solve` uses them unless it is given
others.
"""

from __future__ import annotations

import numpy as np

from .errors import BadArgument
from .model import MINUS_INFINITY

__all__ = ["warm_glow_bequest", "net_worth", "stock_value_of", "terminal_value_of"]

def stock_value_of(model, stock_value: float | str) -> float:
    """kappa, the value of a unit of stock in net worth: a number as it is,
    "book" 1, "sale" 1 - delta - FDC_multiplier (docs/model.md, "End of life")."""
    if isinstance(stock_value, str):
        if stock_value == "book":
            return 1.0
        if stock_value == "sale":
            return 1.0 - model.delta - model.FDC_multiplier
        raise BadArgument(f"stock_value is {stock_value!r}; expected \"sale\", \"book\" or a number")
    return float(stock_value)


def net_worth(model, stock_value: float | str = 1.0) -> np.ndarray:
    """A + kappa x S at every state (assets, stock, income state), kappa of
    :func:`stock_value_of`."""
    kappa = stock_value_of(model, stock_value)
    A = np.asarray(model.Astates, dtype=np.float64)[:, None, None]
    S = np.asarray(model.Sstates, dtype=np.float64)[None, :, None]
    return np.broadcast_to(A + kappa * S, model.value_shape[:3]).copy()


def warm_glow_bequest(model, weight: float, shifter: float = 0.0, curvature: float | None = None,
                      stock_value: float | str = 1.0) -> np.ndarray:
    """The warm-glow bequest value of net worth b = A + kappa x S,

        B(b) = weight x (b + shifter)^(1 - curvature) / (1 - curvature)
               (weight x log(b + shifter) when curvature is 1),

    at every state of the last period, shape (assets, stock, income state);
    the model's minus-infinity number where b + shifter <= 0 (a debt the
    estate cannot cover). curvature defaults to the model's rho; shifter > 0
    makes bequests a luxury (De Nardi 2004). weight >= 0. stock_value: kappa
    as a number (1, the default: book value), or "sale" for the stock's
    sale value after the fixed cost, 1 - delta - FDC_multiplier."""
    curvature = float(model.rho if curvature is None else curvature)
    for name, v in (("weight", weight), ("shifter", shifter), ("curvature", curvature)) + (
            () if isinstance(stock_value, str) else (("stock_value", stock_value),)):
        if not np.isfinite(v):
            raise BadArgument(f"{name} must be finite, got {v!r}")
    if weight < 0:
        raise BadArgument(f"weight must be >= 0, got {weight!r}")
    wealth = net_worth(model, stock_value) + shifter
    positive = wealth > 0
    safe = np.where(positive, wealth, 1.0)
    if curvature == 1:
        value = weight * np.log(safe)
    else:
        value = weight * safe ** (1 - curvature) / (1 - curvature)
    return np.where(positive, value, MINUS_INFINITY)


def terminal_value_of(model) -> np.ndarray | None:
    """The terminal value of the model's own bequest (None without one)."""
    b = model.bequest
    if b is None:
        return None
    return warm_glow_bequest(model, b.weight, b.shifter, b.curvature, b.stock_value)
