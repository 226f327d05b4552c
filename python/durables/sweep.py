"""Parameter sweeps: one model solved (and simulated) at many points, one
task per point on the engine, one row per point.

    import durables
    table = durables.sweep("examples/small.toml",
                           {"beta": [0.90, 0.93, 0.96], "FDC_multiplier": [0.02, 0.05]})
    table.to_csv("sweep.csv", index=False)

The table (:func:`sweep`) has the parameter columns, ``status``
(``complete``, ``invalid``: the point makes no valid model, or ``failed``),
``message`` (why, for the others), ``seconds`` (the whole task on its
worker), ``solve_seconds`` and one column per moment, named ``NAME@AGE``
(``NAME`` for a moment of the whole panel). Rows are in the order of the
points, whatever worker ran them; every column but the two times is the
same bits on any number of workers.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import numpy as np

from .engine import Engine
from .errors import ModelError
from .parameters import ModelSource, grid_points
from .plots import pyplot
from .results import writing
from .tasks import COMPLETE, PointTask, lost_point, run_point

__all__ = ["sweep", "sweep_to_folder", "moment_column", "write_sweep", "plot_sweep", "SWEEP_FILE",
           "SWEEP_FILES"]

SWEEP_FILE = "sweep.csv"
#: The files of a sweep's folder; the table first: it is what makes one.
SWEEP_FILES = (SWEEP_FILE, "model.toml", "sweep.png")
FIXED_COLUMNS = ("status", "message", "seconds", "solve_seconds")


def moment_column(name: str, age: float) -> str:
    return name if math.isnan(age) else f"{name}@{age:g}"


def _points(points: Any) -> list[dict[str, float]]:
    if hasattr(points, "to_dict") and hasattr(points, "columns"):
        return [dict(r) for r in points.to_dict("records")]
    if isinstance(points, Mapping):
        return grid_points([(k, list(v)) for k, v in points.items()])
    points = [dict(p) for p in points]
    if points and any(p.keys() != points[0].keys() for p in points):
        raise ModelError(None, "every point must set the same keys")
    return points


def sweep(model, points: Iterable[Mapping[str, float]] | Mapping[str, Iterable[float]] | Any, *,
          households: int | None = None, seed: int = 0, moments: Callable | None = None,
          search: str = "full", engine: Engine | None = None, threads: int | None = None,
          progress: bool | Callable[[int], Any] = True):
    """Solves the model at every point and returns the table (a pandas
    DataFrame; see the module docstring).

    model: a model file's path, a Model or a ModelSource. points: a list of
    {key: value} (keys as in :mod:`durables.parameters`), a DataFrame with
    one column per key, or {key: values} for the cross product.
    households: simulate that many households per point (seed ``seed``, the
    same at every point) and take ``durables.moments`` of the panel, with
    ``moments`` as its extra moment function; without it ``moments`` is a
    function of the solution (default :func:`durables.tasks.rule_moments`).
    search: the simulation's choice search ("full" or "windowed"; "local"
    is windowed).
    engine: where to run (default: a local cluster started and stopped
    here); threads: per solve (default the engine's).
    """
    import pandas as pd

    if search not in ("full", "windowed", "local"):
        raise ModelError(None, f"search must be \"full\" or \"windowed\" (\"local\" is windowed), got {search!r}")
    source = ModelSource.of(model)
    points = _points(points)
    if not points:
        raise ModelError(None, "no points to sweep")
    keys = list(points[0])
    for key in keys:
        source.value(key)  # a key that is not in the model fails here, before any task
    own = engine is None
    engine = engine or Engine()
    try:
        tasks = [PointTask(source, p, threads or engine.threads, households, seed, moments, search)
                 for p in points]
        results = engine.map(run_point, tasks, label="sweep", progress=progress,
                             failed=lost_point)
    finally:
        if own:
            engine.close()
    rows = []
    columns: dict[str, None] = {}
    for result in results:
        row: dict[str, Any] = dict(result.values)
        row.update(status=result.status, message=result.message, seconds=result.seconds,
                   solve_seconds=result.solve_seconds)
        for (name, age), value in result.moments:
            column = moment_column(name, age)
            columns.setdefault(column)
            row[column] = value
        rows.append(row)
    return pd.DataFrame(rows, columns=keys + list(FIXED_COLUMNS) + list(columns))


def write_sweep(table, out: str | os.PathLike) -> Path:
    """Writes ``sweep.csv`` into the directory out (numbers that read back
    to the same doubles)."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    path = out / SWEEP_FILE
    tmp = path.with_name(path.name + ".part")
    table.to_csv(tmp, index=False, float_format=None)
    os.replace(tmp, path)
    return path


def plot_sweep(table, moment: str, against: str, path: str | os.PathLike) -> Path:
    """A PNG of one moment column against one parameter column, one line
    for each combination of the other parameters (at most 12; more are
    drawn as points)."""
    for column, what in ((moment, "moment"), (against, "parameter")):
        if column not in table.columns:
            raise ValueError(f"no {what} column {column!r} in the sweep; columns: "
                             f"{', '.join(table.columns)}")
    plt = pyplot()
    ok = table[table["status"] == COMPLETE]
    keys = [c for c in table.columns[:list(table.columns).index("status")] if c != against]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    groups = list(ok.groupby(keys if len(keys) > 1 else keys[0], sort=True)) if keys else [((), ok)]
    for label, group in groups:
        group = group.sort_values(against)
        label = label if isinstance(label, tuple) else (label,)
        text = ", ".join(f"{k} = {v:g}" for k, v in zip(keys, label)) or None
        style = "o-" if len(groups) <= 12 else "."
        ax.plot(group[against], group[moment], style, ms=3, label=text if len(groups) <= 12 else None)
    failed = table[table["status"] != COMPLETE]
    if len(failed):
        ax.set_title(f"{len(failed)} point(s) without a result are left out", fontsize=9)
    ax.set_xlabel(against)
    ax.set_ylabel(moment)
    if keys and len(groups) <= 12:
        ax.legend(fontsize=8)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    path = Path(path)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


def default_plot_moment(table) -> str | None:
    """The first moment column with a value: what the command plots unless told."""
    start = list(table.columns).index("solve_seconds") + 1
    for column in table.columns[start:]:
        if np.isfinite(table[column].to_numpy(dtype=float)).any():
            return column
    return None


def sweep_to_folder(source: ModelSource, points: list[dict[str, float]], out: str | os.PathLike, *,
                    plot: str | None = None, against: str | None = None, force: bool = False,
                    **options) -> tuple[Any, list[Path], str | None]:
    """``durables sweep``: the table of :func:`sweep` (``options`` are its
    keywords), the model file and the plot of one moment column (``plot``,
    default :func:`default_plot_moment`) against one parameter (``against``,
    default the first) written into the folder out (:mod:`durables.results`).
    Returns the table, the files written and why the plot could not be
    drawn (None when it was)."""
    with writing(out, SWEEP_FILES, force, "sweep", "no sweep written") as folder:
        table = sweep(source, points, **options)
        write_sweep(table, folder.staging)
        folder.write("model.toml", lambda p: p.write_text(source.text, encoding="utf-8"))
        moment = plot or default_plot_moment(table)
        problem = None
        if moment is not None:
            try:
                plot_sweep(table, moment, against or list(points[0])[0], folder.temporary("sweep.png"))
            except ValueError as exc:
                problem = str(exc)
    return table, folder.written, problem
