"""Parameter sweeps: one model solved (and simulated) at many points, one
task per point on the engine, one row per point.

    import durables
    table = durables.sweep("examples/small.toml",
                           {"beta": [0.90, 0.93, 0.96], "FDC_multiplier": [0.02, 0.05]})
    table.to_csv("sweep.csv", index=False)

The table (:func:`sweep`) has the parameter columns, ``status``
(``complete``, ``invalid``: the point makes no valid model, ``failed``, or
``pending``: not run yet, in a table written while the sweep runs),
``message`` (why, for the others), ``seconds`` (the whole task on its
worker), ``solve_seconds`` and one column per moment, named ``NAME@AGE``
(``NAME`` for a moment of the whole panel). Rows are in the order of the
points, whatever worker ran them; every column but the two times is the
same bits on any number of workers.

``durables sweep`` writes ``sweep.csv`` into its folder as points complete
(atomically: the table with every point, those not done yet ``pending``),
so that a lost scheduler loses no completed point; ``--resume DIR``
(:func:`resume_sweep`) runs the pending points and writes the table an
uninterrupted sweep would have written.
"""

from __future__ import annotations

import json
import math
import os
import time
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import numpy as np

from ._atomic import TEMP_PREFIX
from .engine import Engine, EngineLost
from .errors import DurablesError, ModelError
from .parameters import ModelSource, grid_points
from .plots import pyplot
from .results import writing
from .tasks import COMPLETE, PointResult, PointTask, lost_point, run_point

__all__ = ["sweep", "sweep_to_folder", "resume_sweep", "read_sweep", "moment_column", "write_sweep", "plot_sweep",
           "SweepInterrupted", "SWEEP_FILE", "SWEEP_FILES", "PENDING"]

SWEEP_FILE = "sweep.csv"
#: What --resume needs besides the table and the model: the sweep's settings.
SETTINGS_FILE = "sweep.json"
#: The files of a sweep's folder; the table first: it is what makes one.
SWEEP_FILES = (SWEEP_FILE, "model.toml", "sweep.png", SETTINGS_FILE)
FIXED_COLUMNS = ("status", "message", "seconds", "solve_seconds")
PENDING = "pending"


class SweepInterrupted(DurablesError):
    """The sweep stopped before every point was run (its scheduler was
    lost); its folder holds the completed points and --resume finishes it."""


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
          progress: bool | Callable[[int], Any] = True, on_table: Callable[[Any], Any] | None = None,
          done: Mapping[int, PointResult] | None = None):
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
    is windowed; "full" on a model whose search is "continuous" refines as
    its solve does).
    engine: where to run (default: a local cluster started and stopped
    here); threads: per solve (default the engine's). on_table: called with
    the table (pending rows included) as each point completes. done: the
    results of points already run, by index (they are not run again). A
    lost scheduler raises EngineLost with the table so far as its ``table``.
    """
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
    results: list[PointResult | None] = [done.get(k) if done else None for k in range(len(points))]
    todo = [k for k in range(len(points)) if results[k] is None]

    def arrived(j: int, result: PointResult) -> None:
        results[todo[j]] = result
        if on_table is not None:
            on_table(_table(keys, points, results))

    try:
        tasks = [PointTask(source, points[k], threads or engine.threads, households, seed, moments, search)
                 for k in todo]
        try:
            engine.map(run_point, tasks, label="sweep", progress=progress, failed=lost_point, on_result=arrived)
        except EngineLost as exc:
            exc.table = _table(keys, points, results)
            raise
    finally:
        if own:
            engine.close()
    return _table(keys, points, results)


def _table(keys, points, results):
    """The table of the points, in their order; a point without a result is pending."""
    import pandas as pd

    rows = []
    columns: dict[str, None] = {}
    for point, result in zip(points, results):
        if result is None:
            row: dict[str, Any] = dict(point)
            row.update(status=PENDING, message="", seconds=math.nan, solve_seconds=math.nan)
            rows.append(row)
            continue
        row = dict(result.values)
        row.update(status=result.status, message=result.message, seconds=result.seconds,
                   solve_seconds=result.solve_seconds)
        for (name, age), value in result.moments:
            column = moment_column(name, age)
            columns.setdefault(column)
            row[column] = value
        rows.append(row)
    return pd.DataFrame(rows, columns=keys + list(FIXED_COLUMNS) + list(columns))


def read_sweep(path: str | os.PathLike):
    """A sweep.csv as written (numbers read back to the same doubles, empty
    messages as empty strings)."""
    import pandas as pd

    table = pd.read_csv(path, float_precision="round_trip", keep_default_na=False, na_values=[""])
    table["message"] = table["message"].fillna("").astype(str)
    table["status"] = table["status"].astype(str)
    return table


def _results_of(table, keys) -> dict[int, PointResult]:
    """The points a table holds a result for (every row not pending), as results."""
    start = list(table.columns).index("solve_seconds") + 1
    moment_columns = list(table.columns[start:])
    done = {}
    for k, row in enumerate(table.to_dict("records")):
        if row["status"] == PENDING:
            continue
        moments = []
        for column in moment_columns:
            value = row[column]
            if isinstance(value, float) and math.isnan(value):
                continue
            name, _, age = column.rpartition("@")
            moments.append(((name, float(age)) if name else (column, math.nan), float(value)))
        done[k] = PointResult({key: row[key] for key in keys}, row["status"], row["message"],
                              row["seconds"], row["solve_seconds"], tuple(moments))
    return done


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
    title = f"{_moment_words(moment)} against {against}"
    if len(failed):
        title += f"\n({len(failed)} point(s) without a result left out)"
    ax.set_title(title, fontsize=10)
    ax.set_xlabel(against)
    ax.set_ylabel(_moment_words(moment))
    if keys and len(groups) <= 12:
        ax.legend(fontsize=8)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    path = Path(path)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


def _moment_words(column: str) -> str:
    """A moment column in words: adjuster_share@30 -> "adjuster share at age 30"."""
    name, at, age = column.rpartition("@")
    if not at:
        name, age = column, ""
    words = name.replace("_mean", " (mean)").replace("_p", " p").replace("_", " ")
    return f"{words} at age {age}" if age else words


def default_plot_moment(table) -> str | None:
    """The first moment column with a value: what the command plots unless told."""
    start = list(table.columns).index("solve_seconds") + 1
    for column in table.columns[start:]:
        if np.isfinite(table[column].to_numpy(dtype=float)).any():
            return column
    return None


def _write_now(folder: Path, name: str, write) -> None:
    """Writes a file straight into the folder, atomically (a temporary name,
    then a rename): what a lost scheduler or a killed command leaves."""
    tmp = folder / f"{TEMP_PREFIX}{name}.{os.getpid()}"
    write(tmp)
    os.replace(tmp, folder / name)


def sweep_to_folder(source: ModelSource, points: list[dict[str, float]], out: str | os.PathLike, *,
                    plot: str | None = None, against: str | None = None, force: bool = False,
                    done: Mapping[int, PointResult] | None = None, **options) -> tuple[Any, list[Path], str | None]:
    """``durables sweep``: the table of :func:`sweep` (``options`` are its
    keywords), the model file and the plot of one moment column (``plot``,
    default :func:`default_plot_moment`) against one parameter (``against``,
    default the first) written into the folder out (:mod:`durables.results`).
    While the points run, sweep.csv (pending rows included), model.toml and
    sweep.json are kept in the folder as they stand; a lost scheduler
    raises SweepInterrupted with them in place. Returns the table, the
    files written and why the plot could not be drawn (None when it was)."""
    settings = {"keys": list(points[0]), "model": source.name, "households": options.get("households"), "seed": options.get("seed", 0),
                "search": options.get("search", "full"), "plot": plot, "against": against}
    interrupted = None
    with writing(out, SWEEP_FILES, force, "sweep", "no sweep written") as folder:
        where = folder.path
        _write_now(where, "model.toml", lambda p: p.write_text(source.text, encoding="utf-8"))
        _write_now(where, SETTINGS_FILE, lambda p: p.write_text(json.dumps(settings, indent=1), encoding="utf-8"))
        last = [0.0]

        def keep(table, final: bool = False) -> None:
            # At most one rewrite a second while points stream in: the table
            # at a loss is written in full below.
            now = time.monotonic()
            if final or now - last[0] >= 1.0:
                last[0] = now
                _write_now(where, SWEEP_FILE, lambda p: table.to_csv(p, index=False, float_format=None))

        keys = settings["keys"]
        keep(_table(keys, points, [done.get(k) if done else None for k in range(len(points))]), True)
        try:
            table = sweep(source, points, on_table=keep, done=done, **options)
        except EngineLost as exc:
            keep(exc.table, True)
            table = exc.table
            interrupted = exc
        write_sweep(table, folder.staging)
        folder.write("model.toml", lambda p: p.write_text(source.text, encoding="utf-8"))
        folder.write(SETTINGS_FILE, lambda p: p.write_text(json.dumps(settings, indent=1), encoding="utf-8"))
        moment = plot or default_plot_moment(table)
        problem = None
        if moment is not None:
            try:
                plot_sweep(table, moment, against or keys[0], folder.temporary("sweep.png"))
            except ValueError as exc:
                problem = str(exc)
    if interrupted is not None:
        complete = int((table["status"] != PENDING).sum())
        raise SweepInterrupted(f"{interrupted}; {folder.path / SWEEP_FILE} holds the {complete} point(s) done "
                               f"(the other {len(table) - complete} pending): finish them with "
                               f"'durables sweep --resume {folder.path}'")
    return table, folder.written, problem


def resume_sweep(out: str | os.PathLike, **options) -> tuple[Any, list[Path], str | None]:
    """``durables sweep --resume DIR``: runs the pending points of the sweep
    in DIR (its sweep.csv, model.toml and sweep.json) and writes the folder
    as an uninterrupted sweep would have (``options``: engine, threads,
    progress)."""
    folder = Path(out)
    try:
        settings = json.loads((folder / SETTINGS_FILE).read_text(encoding="utf-8"))
        source = ModelSource((folder / "model.toml").read_text(encoding="utf-8"), settings["model"])
        table = read_sweep(folder / SWEEP_FILE)
    except (OSError, ValueError, KeyError) as exc:
        raise ModelError(None, f"{folder} holds no sweep to resume ({exc})") from None
    keys = settings["keys"]
    points = [{k: row[k] for k in keys} for row in table[keys].to_dict("records")]
    return sweep_to_folder(source, points, folder, plot=settings["plot"], against=settings["against"], force=True,
                           done=_results_of(table, keys), households=settings["households"],
                           seed=settings["seed"], search=settings["search"], **options)
