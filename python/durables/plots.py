"""Plots of a solution (PNG, matplotlib with the Agg backend).

Three figures, each for one income state and one period (by default the
middle income state and the first period):

* ``consumption.png``: the consumption rule against assets for several
  durable stocks;
* ``durable_decision.png``: the durable decision over (assets, durable
  stock): the keep region (no purchase, no fixed cost: the inaction band),
  the adjust region coloured by the stock chosen, and the states with no
  feasible choice;
* ``value.png``: the value function against assets for several stocks.

matplotlib is imported only when a plot is drawn.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from .solution import Solution

__all__ = ["plot_consumption", "plot_durable_decision", "plot_value", "write_plots",
           "PLOT_FILES"]

PLOT_FILES = ("consumption.png", "durable_decision.png", "value.png")

# Values below this come from the minus-infinity number (no feasible
# choice, or a chance of ending below the grids); they are not drawn.
_DRAWN_VALUE_FLOOR = -1e100

MONEY = "units of income"
KEEP_COLOUR = "#d9d9d9"
CORNERED_COLOUR = "#f4a582"
INFEASIBLE_COLOUR = "#7f0000"


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _choose(solution: Solution, p: int | None, t: int | None) -> tuple[int, int]:
    nP, nT = solution.PIstates.size, solution.numTstates
    p = nP // 2 if p is None else p
    t = 0 if t is None else t
    if not 0 <= p < nP:
        raise ValueError(f"income state {p} is outside 0 .. {nP - 1}")
    if not 0 <= t < nT - 1:
        raise ValueError(f"period {t} is outside the decision periods 0 .. {nT - 2}")
    return p, t


def _where(solution: Solution, p: int, t: int) -> str:
    return (f"income state p = {p} (log income {solution.PIstates[p]:+.2f}), "
            f"period t = {t} (T = {solution.Tstates[t]:g})")


def _stock_indices(n: int, count: int = 5) -> list[int]:
    if n <= count:
        return list(range(n))
    return sorted({int(round(x)) for x in np.linspace(0, n - 1, count)})


def _edges(grid: np.ndarray) -> np.ndarray:
    """Cell edges around grid points (midpoints inside, half steps outside)."""
    if grid.size == 1:
        return np.array([grid[0] - 0.5, grid[0] + 0.5])
    mid = (grid[1:] + grid[:-1]) / 2
    return np.concatenate([[grid[0] - (mid[0] - grid[0])], mid, [grid[-1] + (grid[-1] - mid[-1])]])


def plot_consumption(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """Consumption chosen against assets, one line per durable stock; the
    states where the household adjusts its stock are marked."""
    p, t = _choose(solution, p, t)
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(8, 5.5), layout="constrained")
    A = solution.Astates
    for s in _stock_indices(solution.Sstates.size):
        c = solution.c_rule[:, s, p, t].copy()
        drawn = solution.feasible[:, s, p, t] & ~solution.cornered[:, s, p, t]
        adjusts = solution.adjusts[:, s, p, t] & drawn
        c[~drawn] = np.nan
        line, = ax.plot(A, c, lw=1.6, label=f"stock S = {solution.Sstates[s]:.2f}")
        ax.plot(A[adjusts], c[adjusts], "o", ms=3, color=line.get_color())
    ax.plot([], [], "o", ms=3, color="grey", label="dots: the stock is adjusted")
    ax.set_xlabel(f"assets A ({MONEY})")
    ax.set_ylabel(f"consumption c ({MONEY} per period)")
    ax.set_title("Consumption rule\n" + _where(solution, p, t), fontsize=11)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=9)
    return ax


def plot_durable_decision(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """The durable decision over (assets, current stock): keep (the inaction
    band), adjust coloured by the stock chosen, states whose best choice
    still risks falling below the grids, and states with no feasible choice."""
    p, t = _choose(solution, p, t)
    plt = _pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    if ax is None:
        _, ax = plt.subplots(figsize=(8.5, 6), layout="constrained")
    A, S = solution.Astates, solution.Sstates
    # Rows: stock, columns: assets.
    feasible = solution.feasible[:, :, p, t].T
    cornered = solution.cornered[:, :, p, t].T
    adjusts = solution.adjusts[:, :, p, t].T & ~cornered
    keeps = feasible & ~adjusts & ~cornered
    xe, ye = _edges(A), _edges(S)

    def patch(mask, colour):
        ax.pcolormesh(xe, ye, np.where(mask, 1.0, np.nan), cmap=ListedColormap([colour]),
                      shading="flat")

    handles = []
    patch(keeps, KEEP_COLOUR)
    handles.append(Patch(color=KEEP_COLOUR, label="keep: no purchase or sale (inaction)"))
    if np.any(adjusts):
        if solution.model is not None:
            chosen = np.where(adjusts, solution.next_stock()[:, :, p, t].T, np.nan)
            mesh = ax.pcolormesh(xe, ye, chosen, cmap="viridis", shading="flat",
                                 vmin=S[0], vmax=S[-1])
            bar = plt.colorbar(mesh, ax=ax)
            bar.set_label(f"adjust: durable stock chosen S' ({MONEY})")
            colour = plt.get_cmap("viridis")(0.6)
        else:
            colour = "#3b75af"
            patch(adjusts, colour)
        handles.append(Patch(color=colour, label="adjust: buy or sell (colour: stock chosen)"))
    if np.any(cornered):
        patch(cornered, CORNERED_COLOUR)
        handles.append(Patch(color=CORNERED_COLOUR,
                             label="cornered: every choice risks falling below the grids"))
    if np.any(~feasible):
        patch(~feasible, INFEASIBLE_COLOUR)
        handles.append(Patch(color=INFEASIBLE_COLOUR, label="no feasible choice"))
    ax.set_xlim(xe[0], xe[-1])
    ax.set_ylim(ye[0], ye[-1])
    ax.set_xlabel(f"assets A ({MONEY})")
    ax.set_ylabel(f"current durable stock S ({MONEY})")
    ax.set_title("Durable decision\n" + _where(solution, p, t), fontsize=11)
    ax.legend(handles=handles, loc="upper left", fontsize=9, framealpha=0.9)
    return ax


def plot_value(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """The value function against assets, one line per durable stock."""
    p, t = _choose(solution, p, t)
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(8, 5.5), layout="constrained")
    A = solution.Astates
    hidden = False
    for s in _stock_indices(solution.Sstates.size):
        v = solution.value[:, s, p, t].copy()
        low = v < _DRAWN_VALUE_FLOOR
        hidden |= bool(np.any(low))
        v[low] = np.nan
        ax.plot(A, v, lw=1.6, label=f"stock S = {solution.Sstates[s]:.2f}")
    ax.set_xlabel(f"assets A ({MONEY})")
    ax.set_ylabel("value V (utility units)")
    title = "Value function\n" + _where(solution, p, t)
    ax.set_title(title, fontsize=11)
    if hidden:
        ax.text(0.99, 0.02, "not drawn: states with no feasible choice or a chance of\n"
                "falling below the grids (value near minus infinity)",
                transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="dimgray")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=9)
    return ax


def write_plots(solution: Solution, out_dir: str | os.PathLike, p: int | None = None,
                t: int | None = None, dpi: int = 120) -> list[Path]:
    """Draws the three figures for income state p and period t into out_dir
    and returns the files written."""
    p, t = _choose(solution, p, t)
    plt = _pyplot()
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for name, draw in zip(PLOT_FILES, (plot_consumption, plot_durable_decision, plot_value)):
        ax = draw(solution, p, t)
        path = out / name
        ax.figure.savefig(path, dpi=dpi)
        plt.close(ax.figure)
        written.append(path)
    return written
