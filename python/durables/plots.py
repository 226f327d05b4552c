"""Plots of a solution (PNG, matplotlib with the Agg backend).

Three figures, each for one income state and one period (by default the
middle income state and the first period):

* ``consumption.png``: the consumption rule against assets for several
  durable stocks, the states where the stock is adjusted marked;
* ``durable_decision.png``: the durable decision over (assets, durable
  stock): the keep region (no purchase or sale, no fixed cost: the inaction
  band), the adjust region coloured by the stock chosen, the fallback
  states, and the states with no feasible choice;
* ``value.png``: the value function against assets for several stocks.

The asset axis is drawn on an asinh scale (linear near 0, logarithmic far
from it), which suits asset grids that are dense near 0. matplotlib is
imported only when a plot is drawn.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from .errors import BadArgument
from .formats import atomic_file
from .results import PLOT_FILES, writing
from .solution import Solution

__all__ = ["plot_consumption", "plot_durable_decision", "plot_value", "plot_check", "write_plots",
           "plot_to_folder", "pyplot", "PLOT_FILES"]


MONEY = "units of income"
KEEP_COLOUR = "#d9d9d9"
FALLBACK_COLOUR = "#fdd49e"
CORNERED_COLOUR = "#ef6548"
INFEASIBLE_COLOUR = "#4d0000"


def pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _choose(solution: Solution, p: int | None, t: int | None) -> tuple[int, int]:
    nP, nT = solution.PIstates.size, solution.numTstates
    p = nP // 2 if p is None else p
    t = 0 if t is None else t
    if isinstance(p, bool) or not isinstance(p, (int, np.integer)) or not 0 <= p < nP:
        raise BadArgument(f"income state {p!r} is outside 0 .. {nP - 1}")
    if isinstance(t, bool) or not isinstance(t, (int, np.integer)) or not 0 <= t < nT - 1:
        raise BadArgument(f"period {t!r} is outside the decision periods 0 .. {nT - 2}")
    return int(p), int(t)


def _where(solution: Solution, p: int, t: int) -> str:
    return (f"income state p = {p} (log income {solution.PIstates[p]:+.2f}), "
            f"period t = {t} (T = {solution.Tstates[t]:g}"
            + (f", age {solution.ages[t]:g})" if solution.model is not None and solution.model.start_age else ")"))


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


def _asinh_ticks(lo: float, hi: float, width: float, min_gap: float = 0.07) -> list[float]:
    """Round tick values (0, then 1, 2, 5 times powers of ten outwards)
    within lo .. hi, at least min_gap of the axis apart on the asinh scale
    of the given linear width."""
    f = lambda x: float(np.arcsinh(x / width))  # noqa: E731
    top = max(abs(lo), abs(hi), 1e-300)
    k0 = int(np.floor(np.log10(top)))
    mags = sorted((m * 10.0**k for k in range(k0 - 6, k0 + 1) for m in (1, 2, 5)), reverse=True)
    span = f(hi) - f(lo)
    chosen: list[float] = []
    for x in [0.0, lo, hi] + [v for m in mags for v in (m, -m)]:
        if lo <= x <= hi and all(abs(f(x) - f(c)) >= min_gap * span for c in chosen):
            chosen.append(x)
    return sorted(chosen)


def _asset_axis(ax, solution: Solution) -> None:
    from matplotlib.ticker import FuncFormatter, NullLocator

    A = solution.Astates
    span = float(A[-1] - A[0]) if A.size > 1 else 1.0
    if span > 0:
        width = max(span / 20.0, 1e-9)
        ax.set_xscale("asinh", linear_width=width)
        ax.set_xticks(_asinh_ticks(float(A[0]), float(A[-1]), width))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
        ax.set_xlabel(f"assets A ({MONEY}; asinh scale: linear near 0, logarithmic beyond)")
    else:
        ax.set_xlabel(f"assets A ({MONEY})")


def _figure(plt, ax, height=6.5, colorbar=False):
    """(figure, axes, legend axes): a new figure keeps a strip below the
    plot for the legend; a given axes takes the legend inside."""
    if ax is not None:
        return ax.figure, ax, None
    fig = plt.figure(figsize=(9, height), layout="constrained")
    grid = fig.add_gridspec(2, 1, height_ratios=[5, 1])
    ax = fig.add_subplot(grid[0])
    legend_ax = fig.add_subplot(grid[1])
    legend_ax.axis("off")
    return fig, ax, legend_ax


def _legend(ax, legend_ax, handles=None) -> None:
    if handles is None:
        handles, _ = ax.get_legend_handles_labels()
    if legend_ax is None:
        ax.legend(handles=handles, fontsize=9)
    else:
        legend_ax.legend(handles=handles, loc="center", ncol=2, fontsize=9, frameon=False)


def _masks(solution: Solution, p: int, t: int) -> dict[str, np.ndarray]:
    """Disjoint classes of the states (assets x stock) of income state p and
    period t: infeasible, cornered, fallback, adjust, keep."""
    feasible = solution.feasible[:, :, p, t]
    cornered = solution.cornered[:, :, p, t]
    fallback = (solution.fallback[:, :, p, t] if solution.model is not None
                else np.zeros_like(feasible)) & ~cornered
    adjust = solution.adjusts[:, :, p, t] & ~cornered & ~fallback
    keep = feasible & ~cornered & ~fallback & ~adjust
    return {"infeasible": ~feasible, "cornered": cornered, "fallback": fallback,
            "adjust": adjust, "keep": keep}


def plot_consumption(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """Consumption chosen against assets, one line per durable stock; dots
    mark the states where the household adjusts its stock. Fallback and
    infeasible states are left out."""
    p, t = _choose(solution, p, t)
    plt = pyplot()
    fig, ax, legend_ax = _figure(plt, ax)
    A = solution.Astates
    masks = _masks(solution, p, t)
    drawn = masks["keep"] | masks["adjust"]
    for s in _stock_indices(solution.Sstates.size):
        c = np.where(drawn[:, s], solution.c_rule[:, s, p, t], np.nan)
        line, = ax.plot(A, c, lw=1.6, label=f"stock S = {solution.Sstates[s]:.2f}")
        adj = masks["adjust"][:, s]
        ax.plot(A[adj], c[adj], "o", ms=3.5, color=line.get_color())
    ax.plot([], [], "o", ms=3.5, color="grey", label="dot: the stock is adjusted there")
    _asset_axis(ax, solution)
    ax.set_ylabel(f"consumption c ({MONEY} per period)")
    ax.set_title("Consumption rule\n" + _where(solution, p, t), fontsize=11)
    ax.grid(alpha=0.3)
    if np.any(~drawn):
        ax.text(0.01, 0.98, "gaps: fallback states (nothing searched was affordable)\n"
                "and states with no feasible choice", transform=ax.transAxes, ha="left",
                va="top", fontsize=8, color="dimgray")
    _legend(ax, legend_ax)
    return ax


def plot_durable_decision(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """The durable decision over (assets, current stock): keep (the
    inaction band), adjust coloured by the stock chosen, fallback states,
    states whose best choice still risks falling below the grids, and
    states with no feasible choice."""
    p, t = _choose(solution, p, t)
    plt = pyplot()
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    fig, ax, legend_ax = _figure(plt, ax, height=7)
    S = solution.Sstates
    xe, ye = _edges(solution.Astates), _edges(S)
    masks = {k: v.T for k, v in _masks(solution, p, t).items()}  # rows: stock

    def patch(mask, colour):
        ax.pcolormesh(xe, ye, np.where(mask, 1.0, np.nan), cmap=ListedColormap([colour]),
                      shading="flat")

    handles = []
    patch(masks["keep"], KEEP_COLOUR)
    handles.append(Patch(color=KEEP_COLOUR, label="keep: no purchase or sale (inaction)"))
    if np.any(masks["adjust"]):
        if solution.model is not None:
            chosen = np.where(masks["adjust"], solution.next_stock()[:, :, p, t].T, np.nan)
            mesh = ax.pcolormesh(xe, ye, chosen, cmap="viridis", shading="flat",
                                 vmin=S[0], vmax=S[-1])
            bar = fig.colorbar(mesh, ax=ax)
            bar.set_label(f"adjust: durable stock chosen S' ({MONEY})")
            colour = plt.get_cmap("viridis")(0.55)
        else:
            colour = "#3b75af"
            patch(masks["adjust"], colour)
        handles.append(Patch(color=colour, label="adjust: buy or sell (colour: stock chosen)"))
    extra = (("fallback", FALLBACK_COLOUR, "fallback: nothing searched is affordable"),
             ("cornered", CORNERED_COLOUR, "cornered: every choice risks leaving the grids"),
             ("infeasible", INFEASIBLE_COLOUR, "no feasible choice"))
    for key, colour, label in extra:
        if np.any(masks[key]):
            patch(masks[key], colour)
            handles.append(Patch(color=colour, label=label))
    ax.set_xlim(xe[0], xe[-1])
    ax.set_ylim(ye[0], ye[-1])
    _asset_axis(ax, solution)
    ax.set_ylabel(f"current durable stock S ({MONEY})")
    ax.set_title("Durable decision\n" + _where(solution, p, t), fontsize=11)
    _legend(ax, legend_ax, handles)
    return ax


def plot_value(solution: Solution, p: int | None = None, t: int | None = None, ax=None):
    """The value function against assets, one line per durable stock;
    fallback states dotted, states whose value is near minus infinity left out."""
    p, t = _choose(solution, p, t)
    plt = pyplot()
    fig, ax, legend_ax = _figure(plt, ax)
    A = solution.Astates
    masks = _masks(solution, p, t)
    ordinary = masks["keep"] | masks["adjust"]
    for s in _stock_indices(solution.Sstates.size):
        v = solution.value[:, s, p, t]
        line, = ax.plot(A, np.where(ordinary[:, s], v, np.nan), lw=1.6,
                        label=f"stock S = {solution.Sstates[s]:.2f}")
        fb = masks["fallback"][:, s]
        if np.any(fb):
            # Join the dotted part to the solid line where they meet.
            near = fb | np.convolve(fb, [1, 1, 1], mode="same").astype(bool) & ordinary[:, s]
            ax.plot(A, np.where(near, v, np.nan), ":", lw=1.6, color=line.get_color())
    if np.any(masks["fallback"]):
        ax.plot([], [], ":", color="grey", label="dotted: fallback states")
    hidden = masks["cornered"] | masks["infeasible"]
    if np.any(hidden):
        ax.text(0.99, 0.02, "not drawn: states whose value is near minus infinity\n"
                "(no feasible choice, or every choice risks falling below the grids)",
                transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="dimgray")
    _asset_axis(ax, solution)
    ax.set_ylabel("value V (utility units)")
    ax.set_title("Value function\n" + _where(solution, p, t), fontsize=11)
    ax.grid(alpha=0.3)
    _legend(ax, legend_ax)
    return ax


def write_plots(solution: Solution, out_dir: str | os.PathLike, p: int | None = None,
                t: int | None = None, dpi: int = 120) -> list[Path]:
    """Draws the three figures for income state p and period t into out_dir
    and returns the files written."""
    p, t = _choose(solution, p, t)
    plt = pyplot()
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for name, draw in zip(PLOT_FILES, (plot_consumption, plot_durable_decision, plot_value)):
        ax = draw(solution, p, t)
        path = out / name
        with atomic_file(path, "wb") as fh:
            ax.figure.savefig(fh, dpi=dpi, format="png")
        plt.close(ax.figure)
        written.append(path)
    return written


def plot_to_folder(solution: Solution, out: str | os.PathLike, p: int | None = None, t: int | None = None,
                   force: bool = False) -> list[Path]:
    """``durables plot``: the three figures written into the folder out
    (:mod:`durables.results`); returns the files written."""
    _choose(solution, p, t)  # a bad income state or period before the folder is touched
    with writing(out, PLOT_FILES, force, "set of plots", "no plot written") as folder:
        write_plots(solution, folder.staging, p=p, t=t)
    return folder.written


def plot_check(table, ax=None):
    """The check of a solve (the table of :func:`durables.check`). A
    windowed solve or a saved one: its loss against the full search by
    period (the largest and the mean consumption-equivalent loss, and the
    share of states whose rule differs). A full or continuous solve: its
    Euler-equation errors by age, and the grid convergence of its moments
    when the check measured it."""
    mode = table.attrs.get("search", "checked")
    if mode in ("full", "continuous") and "euler_mean" in table and table["euler_mean"].notna().any():
        return _plot_accuracy(table, ax)
    plt = pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(8.5, 5.0), layout="constrained")
    T = table["age"].to_numpy() if "age" in table else table["T"].to_numpy()
    ax.plot(T, table["loss_max_pct"].to_numpy(), lw=1.8, label="largest loss")
    ax.plot(T, table["loss_mean_pct"].to_numpy(), lw=1.8, label="mean loss")
    ax.set_xlabel("age" if "age" in table else "period (Tstates)")
    ax.set_ylabel("consumption-equivalent loss (%)")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    share = ax.twinx()
    share.plot(T, 100 * table["rules_differ"].to_numpy(), "--", lw=1.2, color="dimgray",
               label="rules that differ (right axis)")
    share.set_ylabel("states whose rule differs (%)")
    share.set_ylim(0, 100)
    handles = ax.get_legend_handles_labels()
    more = share.get_legend_handles_labels()
    ax.legend(handles[0] + more[0], handles[1] + more[1], loc="upper left", fontsize=9)
    mode = table.attrs.get("search", "checked")
    ax.set_title(f"The {mode} search against the full search, by period", fontsize=11)
    return ax


def _plot_accuracy(table, ax=None):
    """Euler errors by age (left) and, when measured, the moments' change
    under grid refinement by age (right). Returns the left axes."""
    plt = pyplot()
    convergence = table.attrs.get("convergence")
    right = None
    if ax is None:
        ncols = 2 if convergence is not None else 1
        fig, axes = plt.subplots(1, ncols, figsize=(8.5 if ncols == 1 else 13, 5.0), layout="constrained",
                                 squeeze=False)
        ax = axes[0, 0]
        right = axes[0, 1] if ncols == 2 else None
    T = table["T"].to_numpy()
    for column, label, style in (("euler_mean", "mean", "-"), ("euler_p90", "90th percentile", "--"),
                                 ("euler_keep", "keepers (mean)", ":"), ("euler_adjust", "adjusters (mean)", "-.")):
        ax.plot(T, table[column].to_numpy(), style, lw=1.6, label=label)
    ax.set_xlabel("period (Tstates)")
    ax.set_ylabel("log10 Euler-equation error")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left", fontsize=9)
    mode = table.attrs.get("search", "full")
    ax.set_title(f"Euler-equation errors of the simulated households, {mode} search", fontsize=11)
    if right is not None:
        for column, label in (("d_c", "mean consumption"), ("d_adjust", "adjuster share"),
                              ("d_next_stock", "mean next stock")):
            right.plot(convergence["T"].to_numpy(), convergence[column].to_numpy(), lw=1.4, label=label)
        right.set_xlabel("period (Tstates)")
        right.set_ylabel("change when every grid is refined (fine - coarse)")
        right.axhline(0, color="black", lw=0.8)
        right.grid(alpha=0.3)
        right.legend(loc="best", fontsize=9)
        right.set_title(f"Grid convergence of the rule moments (grids x{table.attrs.get('grids', 2)})",
                        fontsize=11)
    return ax
