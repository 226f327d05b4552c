"""Plausibility warnings: values the solver accepts that are seldom meant.

Each may be intended (a growth model with beta >= 1, say), so they are
warnings, not errors: ``durables info`` and ``durables solve`` print them
(``--strict`` makes them errors), and :func:`durables.solve` issues them as
:class:`PlausibilityWarning`. The README lists them.
"""

from __future__ import annotations

import warnings

from .errors import ModelError

__all__ = ["PlausibilityWarning", "plausibility_warnings", "warn_or_raise"]


class PlausibilityWarning(UserWarning):
    """A model value that the solver accepts but that is seldom meant."""


def _tstates_text(model) -> str | None:
    T = [int(x) for x in model.Tstates]  # the solver truncates Tstates to integers
    if T[0] in (0, 1):
        return None
    n = len(T)
    shown = [k for k in (0, 1, n - 2) if 0 <= k < n - 1]
    maps = ", ".join(f"t = {k} -> {T[k] + 1}" for k in dict.fromkeys(shown))
    return (f"Tstates starts at {model.Tstates[0]:g}, not at 0 or 1: Tstates are model periods, "
            f"not ages. The income after decision period t is that of period int(Tstates[t]) + 1 "
            f"({maps}), counted against PIgrowthStop = {model.PIgrowthStop} and Hikestart = "
            f"{model.Hikestart}, and the no-debt floor uses the same values; for ages give "
            "Tstates = 0, 1, ..., N-1 and count the income profile from 0")


def plausibility_warnings(model) -> list[str]:
    """The warnings for a model, one sentence each naming the field."""
    out = []
    if model.beta >= 1:
        out.append(f"beta = {model.beta!r} is not below 1: the future weighs as much as the present "
                   "or more (a discount factor is usually 0.9 .. 0.99)")
    if model.R < 1:
        out.append(f"R = {model.R!r} is below 1: R is the gross return, 1 + r (for a 3% rate, "
                   "R = 1.03); savings lose value every period")
    elif model.R > 1.5:
        out.append(f"R = {model.R!r} is a gross return above 50% a period")
    if model.AfloorFnVersion == 0 and not 0 <= model.downpaymentR <= 1:
        out.append(f"downpaymentR = {model.downpaymentR!r} lies outside 0 .. 1: the collateral "
                   "constraint lets the household borrow (1 - downpaymentR) of its stock "
                   + ("or more; and a larger purchase then raises the borrowing limit by more "
                      "than it costs, so a purchase can be affordable above one that is not, "
                      "where the search stops: the full search is then not the exact optimum on "
                      "the grids (docs/model.md, \"Search modes\")"
                      if model.downpaymentR < 0 else "and forces it to save beyond it"))
    if model.FDC_multiplier >= 1:
        out.append(f"FDC_multiplier = {model.FDC_multiplier!r}: adjusting costs at least the whole "
                   "durable stock held (a few percent is usual)")
    text = _tstates_text(model)
    if text:
        out.append(text)
    from .retirement import wage_hike_gap
    text = wage_hike_gap(model)
    if text:
        out.append(text)
    return out


def warn_or_raise(model, strict: bool, stacklevel: int = 3) -> list[str]:
    """Issues the model's warnings, or raises the first as a ModelError when
    strict; returns them."""
    found = plausibility_warnings(model)
    if strict and found:
        raise ModelError(None, f"{found[0]} (an error under strict checking)")
    for text in found:
        warnings.warn(text, PlausibilityWarning, stacklevel=stacklevel)
    return found
