"""The ``durables sweep`` and ``durables estimate`` subcommands.

    durables sweep MODEL.toml --set KEY=VALUES [--set ...] | --points CSV
                   [--simulate N] [--seed K] [--search MODE] --out DIR [--plot MOMENT] [--against KEY]
                   [--force]
    durables sweep --resume DIR           (the pending points of an interrupted sweep)
    durables estimate ESTIMATION.toml [--out DIR] [--force] [--strict] [--resume DIR]

Both run on an embedded local cluster bound to 127.0.0.1 unless
``--scheduler tcp://HOST:PORT`` names an existing one (docs/estimation.md).
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

from .cli_types import CommandError, positive_number, search_word, seed_number
from .engine import Engine
from .estimate import estimate_to_folder, load_estimation
from .parameters import ModelSource, grid_points, parse_set, read_points
from .sweep import resume_sweep, sweep_to_folder
from .tasks import COMPLETE, FAILED, INVALID

__all__ = ["sweep_arguments", "run_sweep", "estimate_arguments", "run_estimate"]

_SCHEDULER = re.compile(r"^(tcp|tls)://[A-Za-z0-9.\-]+:[0-9]{1,5}$|^(tcp|tls)://\[[0-9A-Fa-f:]+\]:[0-9]{1,5}$")


def _scheduler(value: str) -> str:
    if not _SCHEDULER.match(value):
        raise argparse.ArgumentTypeError(f"expected tcp://HOST:PORT or tls://HOST:PORT, got {value!r}")
    return value


def engine_arguments(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("engine (Dask distributed)")
    g.add_argument("--scheduler", type=_scheduler, metavar="tcp://HOST:PORT",
                   help="use this Dask scheduler (default: a local cluster on 127.0.0.1)")
    g.add_argument("--workers", type=positive_number, metavar="W",
                   help="worker processes of the local cluster (default: sized to the cores)")
    g.add_argument("--threads", type=positive_number, metavar="T",
                   help="threads of each solve (default: 1 or 2 on a local cluster, 1 on a scheduler)")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bar")


def _refuse_above_memory(source, tasks: int, households: int, args, hint: str) -> None:
    """Refuses, before the cluster starts, tasks that cannot run side by
    side in this machine's memory (a local cluster only: an external one's
    machines are its own)."""
    from .engine import local_layout
    from .modelfile import plan_model
    from .sizes import TaskEstimate, available_memory, work_estimate

    if args.scheduler:
        return
    workers, threads = local_layout()
    workers = args.workers or workers
    threads = args.threads or threads
    plan = plan_model(source.text, source.name)
    est = TaskEstimate(work_estimate(plan.counts, threads), households, tasks, min(tasks, workers))
    too_large = est.refusal(available_memory())
    if too_large:
        raise CommandError(f"{source.name}: {too_large}; {hint} shows the sizes")


def _engine(args):
    if args.scheduler and args.workers:
        raise CommandError("--workers sizes the local cluster; it cannot be used with --scheduler")
    try:
        return Engine(scheduler=args.scheduler, workers=args.workers, threads=args.threads)
    except (OSError, TimeoutError) as exc:
        where = args.scheduler or "the local cluster"
        raise CommandError(f"cannot start or reach {where}: {exc}", 1) from None


def sweep_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", metavar="MODEL.toml", nargs="?", help="the model file")
    p.add_argument("--resume", metavar="DIR",
                   help="run the pending points of the sweep in DIR (one a lost scheduler interrupted) and "
                        "write the table an uninterrupted sweep would have")
    points = p.add_mutually_exclusive_group()
    points.add_argument("--set", action="append", metavar="KEY=VALUES", dest="sets",
                        help="KEY=START:STOP:COUNT, KEY=V1,V2,... or KEY=V (repeat for the "
                             "cross product); dotted keys for generator tables, e.g. "
                             "income_process.persistence=0.9,0.95")
    points.add_argument("--points", metavar="CSV", help="a CSV of points: a header of keys, one point per row")
    p.add_argument("--simulate", type=positive_number, metavar="N",
                   help="simulate N households per point and take their moments (default: "
                        "moments of the solved rules)")
    p.add_argument("--seed", type=seed_number, default=0, metavar="K",
                   help="the seed of the simulation, the same at every point (default 0)")
    p.add_argument("--search", type=search_word, default="full", metavar="MODE",
                   help="the simulation's choice search: full (default) or windowed ('local' is windowed)")
    p.add_argument("--out", metavar="DIR", help="directory for sweep.csv and the plot")
    p.add_argument("--plot", metavar="MOMENT", help="the moment column to plot (default: the first)")
    p.add_argument("--against", metavar="KEY", help="the parameter on the plot's x axis (default: the first)")
    p.add_argument("--force", action="store_true",
                   help="replace an earlier sweep in DIR (its files are removed)")
    engine_arguments(p)


def run_sweep(args) -> int:
    if args.resume is not None:
        given = [name for name, value in (("MODEL.toml", args.model), ("--set", args.sets),
                                          ("--points", args.points), ("--out", args.out)) if value]
        if given:
            raise CommandError(f"--resume takes the sweep from its folder; leave out {', '.join(given)}")
        with _engine(args) as engine:
            table, written, plot_problem = resume_sweep(args.resume, engine=engine, progress=not args.quiet)
        keys = list(table.columns[:list(table.columns).index("status")])
        return _report_sweep(table, keys, written, plot_problem)
    if args.model is None or not (args.sets or args.points) or args.out is None:
        raise CommandError("give MODEL.toml, --set or --points, and --out (or --resume DIR)")
    source = ModelSource.of(args.model)
    points = grid_points([parse_set(s) for s in args.sets]) if args.sets else read_points(args.points)
    keys = list(points[0])
    for key in keys:
        source.value(key)
    if args.against is not None and args.against not in keys:
        raise CommandError(f"--against {args.against}: not a key of the sweep ({', '.join(keys)})")
    _refuse_above_memory(source, len(points), args.simulate or 0, args,
                         f"'durables info {source.name} --points {len(points)}"
                         + (f" --households {args.simulate}'" if args.simulate else "'"))
    with _engine(args) as engine:
        if not args.quiet:
            print(f"sweeping {source.name}: {len(points)} point(s) on {engine.describe()}",
                  file=sys.stderr)
        table, written, plot_problem = sweep_to_folder(
            source, points, args.out, plot=args.plot, against=args.against, force=args.force,
            households=args.simulate, seed=args.seed, search=args.search, engine=engine,
            progress=not args.quiet)
    return _report_sweep(table, keys, written, plot_problem)


def _report_sweep(table, keys, written, plot_problem) -> int:
    if plot_problem is not None:
        raise CommandError(f"--plot: {plot_problem}; sweep.csv is written")
    counts = {s: int((table["status"] == s).sum()) for s in (COMPLETE, INVALID, FAILED)}
    print(f"{len(table)} point(s): {counts[COMPLETE]} complete, {counts[INVALID]} invalid, "
          f"{counts[FAILED]} failed")
    for _, row in table[table["status"] != COMPLETE].head(5).iterrows():
        point = ", ".join(f"{k} = {row[k]:g}" for k in keys)
        print(f"  {row['status']}: {point}: {row['message']}")
    print("wrote " + ", ".join(str(p) for p in written))
    return 1 if counts[FAILED] else 0


def estimate_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("estimation", metavar="ESTIMATION.toml",
                   help="the estimation file (model, parameters, targets; docs/estimation.md)")
    p.add_argument("--out", metavar="DIR",
                   help="directory for the results (default: NAME_results beside the file)")
    p.add_argument("--force", action="store_true",
                   help="replace an earlier estimation in DIR (its files are removed)")
    p.add_argument("--resume", metavar="DIR",
                   help="continue the estimation whose scheduler was lost from the evaluations in DIR (its "
                        "evaluations.csv), to the results of an uninterrupted run; the results go to DIR")
    p.add_argument("--strict", action="store_true",
                   help="a WARNING (a capped best run, a rejected fit, unstable standard errors, an "
                        "estimate at a bound) is an error: exit status 3, the results written and flagged")
    engine_arguments(p)


def run_estimate(args) -> int:
    path = Path(args.estimation)
    problem = load_estimation(path)
    if args.resume and args.out and Path(args.out) != Path(args.resume):
        raise CommandError("--resume DIR writes its results to DIR; leave out --out")
    out = Path(args.resume or args.out or path.with_name(path.stem + "_results"))
    if problem.evaluate is None:
        _refuse_above_memory(problem.model, 1 + problem.sobol_points,
                             problem.households if problem.simulated else 0, args,
                             f"'durables info {args.estimation}'")
    with _engine(args) as engine:
        result, written = estimate_to_folder(problem, out, engine=engine, progress=not args.quiet,
                                             force=args.force, resume=bool(args.resume))
    table = result.table()
    width = max(len(k) for k in table["parameter"])
    for row in table.itertuples():
        print(f"{row.parameter:<{width}}  {row.estimate:.6g}  (s.e. {row.se:.3g})"
              + ("  at a bound" if row.at_bound else ""))
    print(f"objective {result.objective:.6g} after {len(result.trace)} evaluations on "
          f"{result.engine}")
    if result.j_statistic is not None:
        print(f"overidentification test: J = {result.j_statistic:.4g}, {result.j_dof} degrees of freedom, "
              f"p = {result.j_pvalue:.3g}")
    for r in result.runs:
        print(f"polish {r['run']}: objective {r['objective']:.6g} after {r['evaluations']} evaluations, "
              + ("converged" if r["converged"] else "stopped at its cap" if r["capped"] else "stopped early"))
    if result.worst is not None and len(result.worst) and result.worst["t"].notna().any():
        print("worst-fitting moments: " + "; ".join(
            f"{r.name}{'' if r.age != r.age else f' at age {r.age:g}'} t = {r.t:.2g}"
            for r in result.worst.head(3).itertuples()))
    for line in result.warnings:
        print("WARNING: " + line)
    print("wrote " + ", ".join(str(p) for p in written))
    if result.warnings and args.strict:
        print(f"durables: error: {len(result.warnings)} warning(s) and --strict: the estimate is not to be "
              f"trusted as it stands (its files, flagged, are in {out})", file=sys.stderr)
        return 3
    return 0
