"""Plots of simulated households (PNG, matplotlib with the Agg backend):

* ``profiles.png``: life-cycle profiles of assets, stock, consumption and
  income: the mean, the median and the 10-90 percentile band by age; with
  renting also the homeownership rate by age;
* ``adjuster_share.png``: the share of households that buy or sell, by age;
* ``wealth_distribution.png``: histograms of assets at chosen ages.

The profiles are drawn from a moments table (:func:`durables.moments` or
:func:`durables.simulate_moments`), the distribution from a panel.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from .errors import BadArgument
from .formats import atomic_file
from .moments import PROFILE_FIELDS

__all__ = ["plot_profiles", "plot_adjuster_share", "plot_wealth_distribution", "write_panel_plots",
           "PANEL_PLOT_FILES"]

PANEL_PLOT_FILES = ("profiles.png", "adjuster_share.png", "wealth_distribution.png")


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def age_label(start_age: float) -> str:
    """The label of an age axis: ages are start_age + Tstates, the
    time-state values themselves while start_age is 0."""
    return "age" if start_age else "age (time-state value T)"


def _next_ages(age: np.ndarray) -> np.ndarray:
    """The age of the period after each one (the last: one step on)."""
    if age.size < 2:
        return age + 1
    return np.append(age[1:], age[-1] + (age[-1] - age[-2]))


def _series(moments, name: str):
    rows = moments[moments.name == name].sort_values("age")
    return rows.age.to_numpy(), rows.value.to_numpy()


def plot_profiles(moments, fig=None):
    """A 2 x 2 figure: for A, S, c and income the mean, the median and the
    band from the 10th to the 90th percentile, by age. Income is drawn at
    the age it is received, the period after the one that records it. With
    renting (a ``homeownership_rate`` in the moments) a fifth panel, 2 x 3,
    shows the homeownership rate by age (top right)."""
    plt = _pyplot()
    renting = bool((moments.name == "homeownership_rate").any())
    columns = 3 if renting else 2
    fig = fig or plt.figure(figsize=(15, 7) if renting else (10, 7))
    label = age_label(moments.attrs.get("start_age", 0.0))
    if renting:
        ax = fig.add_subplot(2, columns, 3)
        age, rate = _series(moments, "homeownership_rate")
        ax.plot(age, rate, lw=2)
        ax.set_ylim(0, 1.02)
        ax.set_title("homeownership rate (share with S > 0)")
        ax.set_xlabel(label)
        ax.grid(alpha=0.3)
    places = (1, 2, 4, 5) if renting else (1, 2, 3, 4)
    for k, (field, meaning) in enumerate(PROFILE_FIELDS.items()):
        ax = fig.add_subplot(2, columns, places[k])
        age, mean = _series(moments, f"{field}_mean")
        if field == "income":
            age = _next_ages(age)
            meaning = "income (at the age it is received)"
        _, lo = _series(moments, f"{field}_p10")
        _, med = _series(moments, f"{field}_p50")
        _, hi = _series(moments, f"{field}_p90")
        ax.fill_between(age, lo, hi, alpha=0.25, label="10th-90th percentile")
        ax.plot(age, mean, lw=2, label="mean")
        ax.plot(age, med, "--", lw=1.2, label="median")
        ax.set_title(meaning)
        ax.set_xlabel(label)
        ax.grid(alpha=0.3)
        if k == 0:
            ax.legend(fontsize=8)
    fig.suptitle("Life-cycle profiles of the simulated households (units of income)")
    fig.tight_layout()
    return fig


def plot_adjuster_share(moments, fig=None):
    """The share of households that adjust their durable stock, by age."""
    plt = _pyplot()
    fig = fig or plt.figure(figsize=(8, 4.5))
    ax = fig.add_subplot(1, 1, 1)
    age, share = _series(moments, "adjuster_share")
    ax.plot(age, share, marker="o", ms=3)
    drawn = share[~np.isnan(share)]  # NaN: an age without households
    ax.set_ylim(0, max(1e-9, float(drawn.max())) * 1.05 if drawn.size else 1)
    ax.set_xlabel(age_label(moments.attrs.get("start_age", 0.0)))
    ax.set_ylabel("share that buys or sells")
    ax.set_title("Durable adjusters by age")
    ax.grid(alpha=0.3)
    return fig


def plot_wealth_distribution(panel, ages=None, bins: int = 60, fig=None):
    """Histograms of assets A at the given ages (panel.ages: start_age +
    Tstates; by default the first, middle and last decision periods)."""
    plt = _pyplot()
    if panel.periods == 0:
        raise BadArgument("the panel has no periods")
    if ages is None:
        columns = sorted({0, panel.periods // 2, panel.periods - 1})
    else:
        columns = []
        for age in ages:
            hits = np.flatnonzero(panel.ages == age)
            if hits.size == 0:
                raise BadArgument(f"age {age!r} is not one of the panel's ages "
                                  f"({panel.ages[0]:g} .. {panel.ages[-1]:g})")
            columns.append(int(hits[0]))
    fig = fig or plt.figure(figsize=(8, 4.5))
    ax = fig.add_subplot(1, 1, 1)
    values = panel.A[:, columns]
    edges = np.linspace(np.min(values), np.max(values), bins + 1) if values.size else bins
    for t in columns:
        ax.hist(panel.A[:, t], bins=edges, histtype="step", lw=1.5, density=panel.households > 0,
                label=f"age {panel.ages[t]:g}")
    ax.set_xlabel("assets A (units of income)")
    ax.set_ylabel("density")
    ax.set_title(f"Wealth distribution of {panel.households:,} households")
    ax.legend()
    ax.grid(alpha=0.3)
    return fig


def write_panel_plots(panel, moments, out_dir: str | os.PathLike, ages=None, dpi: int = 120) -> list[Path]:
    """Draws the three figures into out_dir; returns the files written."""
    plt = _pyplot()
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for name, fig in zip(PANEL_PLOT_FILES, (plot_profiles(moments), plot_adjuster_share(moments),
                                            plot_wealth_distribution(panel, ages))):
        path = out / name
        with atomic_file(path, "wb") as fh:
            fig.savefig(fh, dpi=dpi, format="png")
        plt.close(fig)
        written.append(path)
    return written
