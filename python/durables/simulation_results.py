"""The results folder of ``durables simulate``: the panel (.npz and CSV),
its moments and its profile plots, written by the protocol of
:mod:`durables.results`.
"""

from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Callable

from ._atomic import atomic_file
from .moments import moments
from .errors import BadArgument, FolderRefused, LibraryError
from .initial import HOUSEHOLD_LIMIT
from .panel import Panel, parquet_missing
from .panel_plots import PANEL_PLOT_FILES, write_panel_plots
from .progress import progress_report
from .results import writing
from .sizes import available_memory, simulation_estimate, size_text
from .solution import Solution
from .simulate import simulate, whole_number

__all__ = ["simulate_to_folder", "SIMULATION_FILES", "PANEL_FILE", "PANEL_FORMATS", "default_formats",
           "CSV_BY_DEFAULT_UP_TO", "EULER_FILE"]

PANEL_FILE = "panel.npz"
#: The panel's formats: their files and writers. The .npz is always written:
#: it is what makes a result.
PANEL_FORMATS = {"npz": (PANEL_FILE, Panel.save), "csv": ("panel.csv", Panel.to_csv),
                 "dta": ("panel.dta", Panel.to_stata), "parquet": ("panel.parquet", Panel.to_parquet)}
#: The files of a simulation's folder; the panel first: it is what makes one.
SIMULATION_FILES = tuple(file for file, _ in PANEL_FORMATS.values()) + ("moments.csv",) + PANEL_PLOT_FILES
#: Household-periods up to which the CSV is written by default (about 100 MB
#: of CSV); a larger panel gets its .npz alone unless formats are given.
CSV_BY_DEFAULT_UP_TO = 500_000
#: With euler=True: the panel's Euler-equation errors by age (EulerErrors.summary).
EULER_FILE = "euler.csv"


def default_formats(households: int, periods: int) -> tuple[str, ...]:
    return ("npz", "csv") if households * periods <= CSV_BY_DEFAULT_UP_TO else ("npz",)


def simulate_to_folder(solution: Solution, out: str | os.PathLike, *, households: int, seed: int,
                       search: str | None = None, threads: int = 0, compare_local: bool = False, ages=None,
                       force: bool = False, progress=True, formats: tuple[str, ...] | None = None,
                       euler: bool = False,
                       announce: Callable[[], None] | None = None) -> tuple[Panel, float, list[Path]]:
    """Simulates households of the solution into the folder out; returns
    the panel, the seconds the simulation took and the files written.
    formats: keys of PANEL_FORMATS (npz is always written; None:
    :func:`default_formats`); parquet needs pyarrow (see
    durables.panel.parquet_missing). euler: also the panel's Euler-equation
    errors, into euler.csv and ``panel.euler``. Refused before any work
    (BadArgument, FolderRefused) when the estimate
    (:class:`durables.sizes.SimulationEstimate`) exceeds the available memory
    (unless ``force``) or the folder's free disk; ``announce`` is called just
    before the simulation starts."""
    unknown = [f for f in formats or () if f not in PANEL_FORMATS]
    if unknown:
        raise BadArgument(f"unknown panel format {unknown[0]!r}; the formats are {', '.join(PANEL_FORMATS)}")
    if formats is not None and "parquet" in formats and parquet_missing():
        raise BadArgument(f"parquet: {parquet_missing()}")
    if solution.model is None:
        raise BadArgument("simulate needs a solution with its model (one read from CSV has only the grids)")
    households = whole_number("households", households, 0, HOUSEHOLD_LIMIT)
    periods = solution.model.numTstates - 1
    chosen = default_formats(households, periods) if formats is None else tuple(formats)
    est = simulation_estimate(solution.model.counts(), households, threads, chosen)
    hint = f"; 'durables info MODEL.toml --households {households}' shows the sizes"
    too_large = est.refusal(available_memory())
    if too_large and not force:
        raise BadArgument(too_large + hint)
    files = SIMULATION_FILES + ((EULER_FILE,) if euler else ())
    with writing(out, files, force, "simulation", "no panel written") as folder:
        free, need = folder.free_bytes(), est.file_bytes()
        if free is not None and need > free:
            raise FolderRefused(f"{folder.path} has {size_text(free)} free; the panel of {households:,} "
                                f"households needs about {size_text(need)}" + hint)
        if announce is not None:
            announce()
        try:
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
            for key in PANEL_FORMATS:
                if key == "npz" or key in chosen:
                    file, writer = PANEL_FORMATS[key]
                    _write_with_progress(folder, file, panel, writer, progress is True)

            def write_moments(path):
                with atomic_file(path, "w", encoding="utf-8", newline="") as fh:
                    table.to_csv(fh, index=False, float_format="%.17g")
            folder.write("moments.csv", write_moments)
            write_panel_plots(panel, table, folder.staging, ages=ages)
        except (MemoryError, LibraryError) as exc:
            if isinstance(exc, LibraryError) and exc.status_name != "DURABLES_ERROR_OUT_OF_MEMORY":
                raise
            raise MemoryError(f"out of memory simulating {households:,} households (about "
                              f"{size_text(est.memory_bytes)} estimated); simulate fewer --households"
                              + hint) from None
        if euler:
            from .euler import euler_errors

            panel.euler = euler_errors(solution, panel=panel, threads=threads)

            def write_euler(path):
                with atomic_file(path, "w", encoding="utf-8", newline="") as fh:
                    panel.euler.summary().to_csv(fh, index=False, float_format="%.10g")
            folder.write(EULER_FILE, write_euler)
    return panel, seconds, folder.written


def _write_with_progress(folder, file: str, panel: Panel, writer, bar_wanted: bool) -> None:
    """One panel file, with a bar over households for the CSV (which the
    library writes a block of households at a time) and a line for the
    others."""
    report, bar = progress_report(bar_wanted, f"writing {file}", unit="households")
    try:
        if writer is Panel.to_csv:
            folder.write(file, lambda path: panel.to_csv(path, progress=report))
        else:
            folder.write(file, lambda path: writer(panel, path))
            if report is not None:
                report(panel.households, panel.households)
    finally:
        if bar is not None:
            bar.close()
