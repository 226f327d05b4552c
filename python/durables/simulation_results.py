"""The results folder of ``durables simulate``: the panel (.npz and CSV),
its moments and its profile plots, written by the protocol of
:mod:`durables.results`.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

from ._atomic import atomic_file
from .moments import moments
from .panel import Panel
from .panel_plots import PANEL_PLOT_FILES, write_panel_plots
from .progress import progress_report
from .results import writing
from .solution import Solution
from .simulate import simulate

__all__ = ["simulate_to_folder", "SIMULATION_FILES", "PANEL_FILE"]

PANEL_FILE = "panel.npz"
#: The files of a simulation's folder; the panel first: it is what makes one.
SIMULATION_FILES = (PANEL_FILE, "panel.csv", "moments.csv") + PANEL_PLOT_FILES


def simulate_to_folder(solution: Solution, out: str | os.PathLike, *, households: int, seed: int,
                       search: str = "full", threads: int = 0, compare_local: bool = False, ages=None,
                       force: bool = False, progress=True) -> tuple[Panel, float, list[Path]]:
    """Simulates households of the solution into the folder out; returns
    the panel, the seconds the simulation took and the files written."""
    with writing(out, SIMULATION_FILES, force, "simulation", "no panel written") as folder:
        report, bar = progress_report(progress, "simulating")
        started = time.monotonic()
        try:
            panel = simulate(solution, households=households, seed=seed, search=search, threads=threads,
                             progress=report or False, compare_local=compare_local)
        finally:
            if bar is not None:
                bar.close()
        seconds = time.monotonic() - started
        table = moments(panel)
        folder.write(PANEL_FILE, panel.save)
        folder.write("panel.csv", panel.to_csv)

        def write_moments(path):
            with atomic_file(path, "w", encoding="utf-8", newline="") as fh:
                table.to_csv(fh, index=False, float_format="%.17g")
        folder.write("moments.csv", write_moments)
        write_panel_plots(panel, table, folder.staging, ages=ages)
    return panel, seconds, folder.written
