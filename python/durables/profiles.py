"""Objective profiles: for each parameter, the objective along a line
through the estimate with the other parameters held there
(docs/estimation.md, "Checks of an estimate"). A profile that is flat
near the estimate, or lower elsewhere, shows what the standard errors
cannot: a parameter the moments hardly pin down, or another minimum.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

__all__ = ["profile_points", "profile_table", "plot_profiles", "PROFILE_POINTS"]

#: Points of each profile across the bounds (the estimate is added to them).
PROFILE_POINTS = 21


def profile_points(parameters, estimate: tuple[float, ...], count: int = PROFILE_POINTS):
    """[(key, point)]: for each parameter, ``count`` evenly spaced values
    across its bounds and the estimate, the others at the estimate."""
    out = []
    for k, p in enumerate(parameters):
        values = sorted(set(np.linspace(p.lower, p.upper, count).tolist()) | {float(estimate[k])})
        for v in values:
            point = list(estimate)
            point[k] = float(v)
            out.append((p.key, tuple(point)))
    return out


def profile_table(parameters, plan, objectives):
    """The profiles as a table: parameter, value, objective, and whether the
    row is the estimate itself."""
    import pandas as pd

    index = {p.key: k for k, p in enumerate(parameters)}
    rows = []
    for (key, point), q in zip(plan, objectives):
        rows.append({"parameter": key, "value": point[index[key]], "objective": q})
    return pd.DataFrame(rows)


def plot_profiles(table, estimates: dict, standard_errors: dict, labels: dict, path: str | os.PathLike) -> Path:
    """One panel per parameter: the objective against the parameter, the
    estimate marked and its 2 s.e. band shaded."""
    from .plots import pyplot

    plt = pyplot()
    keys = list(dict.fromkeys(table["parameter"]))
    cols = min(3, len(keys))
    rows = math.ceil(len(keys) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.3 * rows), squeeze=False)
    for ax, key in zip(axes.flat, keys):
        part = table[table["parameter"] == key].sort_values("value")
        finite = np.isfinite(part["objective"].to_numpy(dtype=float))
        ax.plot(part["value"][finite], part["objective"][finite], "o-", ms=3, color="tab:blue")
        shown = part["objective"][finite].to_numpy(dtype=float)
        if len(shown) and shown.min() > 0 and shown.max() > 100 * shown.min():
            ax.set_yscale("log")  # the minimum stays visible beside far larger values
        est, se = estimates[key], standard_errors.get(key, math.nan)
        ax.axvline(est, color="black", lw=1, label="estimate")
        if math.isfinite(se) and se > 0:
            ax.axvspan(est - 2 * se, est + 2 * se, color="tab:orange", alpha=0.2, label="2 s.e.")
        ax.set_xlabel(labels.get(key, key))
        ax.set_ylabel("objective")
        ax.set_title(f"profile of {labels.get(key, key)}", fontsize=9)
        ax.grid(alpha=0.3)
    for ax in list(axes.flat)[len(keys):]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=8)
    fig.suptitle("Objective along each parameter, the others at the estimate", fontsize=10)
    fig.tight_layout()
    path = Path(path)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
