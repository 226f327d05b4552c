"""Benchmarks of the engine: sweep throughput by workers, the overhead per
task beyond its solve, and a 2-parameter estimation of the default model.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python /usr/bin/python3 bench/sweep_bench.py
    ... bench/sweep_bench.py --workers 1,2,7,14 --skip-estimation

Throughput: a sweep of at least 4 W points of a medium model (the default
model's grids over 15 periods) on a local cluster of W workers x 1 thread,
against W times the rate of one worker; target at least 0.8. Overhead: a
sweep of the small model (examples/small.toml, a solve of about 10 ms) on
one worker; the wall time per task beyond its solve, target under 50 ms.
Estimation: beta and FDC_multiplier of the default model, simulated
households when the package has the simulation (moments of the solved
rules otherwise), on the default local cluster.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import durables  # noqa: E402
from durables.engine import Engine, local_layout, usable_cores  # noqa: E402
from durables.estimate import Estimation, Parameter, Targets, estimate  # noqa: E402
from durables.parameters import ModelSource  # noqa: E402
from durables.sweep import sweep  # noqa: E402
from durables.tasks import rule_moments  # noqa: E402


SOLVE_SEARCH = "windowed"


def default_text() -> str:
    """The default model, solved in the search mode of the benchmark."""
    text = durables.default_model_text()
    return re.sub(r'^search = .*$', f'search = "{SOLVE_SEARCH}"', text, flags=re.M)


def medium_source() -> ModelSource:
    text = default_text()
    text = re.sub(r"^Tstates = .*$", "Tstates = {linspace = [0, 14, 15]}", text, flags=re.M)
    text = re.sub(r"^PIgrowthStop = .*$", "PIgrowthStop = 10", text, flags=re.M)
    text = re.sub(r"^Hikestart = .*$", "Hikestart = 12", text, flags=re.M)
    return ModelSource(text, "<medium: the default model over 15 periods>")


def throughput(workers: list[int]) -> None:
    source = medium_source()
    rates = {}
    for w in workers:
        points = {"beta": list(np.linspace(0.90, 0.97, 4 * w))}
        with Engine(workers=w, threads=1) as engine:
            sweep(source, {"beta": [0.93] * w}, engine=engine, progress=False)  # warm the workers
            started = time.perf_counter()
            table = sweep(source, points, engine=engine, progress=False)
            wall = time.perf_counter() - started
        assert (table["status"] == "complete").all()
        rates[w] = len(table) / wall
        line = (f"  {w:2d} worker(s) x 1 thread: {len(table)} points in {wall:6.1f} s, "
                f"{rates[w]:.3f} points/s, mean solve {table['solve_seconds'].mean():.2f} s")
        if 1 in rates and w != 1:
            line += f", {rates[w] / (w * rates[1]):.2f} x W x one worker's rate"
        print(line, flush=True)


def overhead(tasks: int) -> None:
    source = ModelSource.of(REPO / "examples" / "small.toml")
    points = {"beta": list(np.linspace(0.90, 0.97, tasks))}
    with Engine(workers=1, threads=1) as engine:
        sweep(source, {"beta": [0.93]}, engine=engine, progress=False)
        started = time.perf_counter()
        table = sweep(source, points, engine=engine, progress=False)
        wall = time.perf_counter() - started
    solve = table["solve_seconds"].sum()
    on_worker = (table["seconds"] - table["solve_seconds"]).mean()
    print(f"  {tasks} tasks of the small model on 1 worker: {wall:.2f} s, solves {solve:.2f} s; "
          f"overhead {1e3 * (wall - solve) / tasks:.1f} ms per task "
          f"(of which {1e3 * on_worker:.1f} ms on the worker: model, moments)", flush=True)


def estimation(households: int, max_evaluations: int, workers: int | None,
               threads: int | None, search: str) -> None:
    source = ModelSource(default_text(), "<default model>")
    truth = {"beta": 0.96, "FDC_multiplier": 0.05}
    simulated = hasattr(durables, "simulate")
    solution = durables.solve(source.with_values(truth), threads=0, progress=False)
    if simulated:
        panel = durables.simulate(solution, households=households, seed=1, search=search)
        frame = durables.moments(panel)
        keep = ("A_mean", "S_mean", "c_mean", "adjuster_share", "durable_income_ratio")
        frame = frame[frame["name"].isin(keep) & frame["value"].notna()].reset_index(drop=True)
    else:
        frame = pd.DataFrame([{"name": n, "age": a, "value": v}
                              for (n, a), v in rule_moments(solution).items()])
    frame["weight"] = 1.0 / (0.01 * frame["value"].abs() + 0.002) ** 2
    problem = Estimation(source, [Parameter("beta", 0.93, 0.90, 0.99),
                                  Parameter("FDC_multiplier", 0.10, 0.0, 0.2)],
                         Targets(frame, data_households=households),
                         households=households if simulated else 0,
                         search=search, sobol_points=16, polish=2, max_evaluations=max_evaluations)
    with Engine(workers=workers, threads=threads) as engine:
        started = time.perf_counter()
        result = estimate(problem, engine=engine, progress=False)
        wall = time.perf_counter() - started
        where = engine.describe()
    what = (f"{households:,} simulated households, {search} search" if simulated
            else "moments of the solved rules")
    print(f"  2-parameter estimation of the default model ({what}) on {where}: "
          f"{wall:.0f} s, {len(result.trace)} evaluations; estimates "
          + ", ".join(f"{k} {v:.4g}" for k, v in result.estimates.items()), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    layout = local_layout()
    parser.add_argument("--workers", default=f"1,{layout[0]}",
                        help="worker counts of the throughput runs (default 1 and the local layout's)")
    parser.add_argument("--tasks", type=int, default=200, help="tasks of the overhead run")
    parser.add_argument("--households", type=int, default=10_000)
    parser.add_argument("--max-evaluations", type=int, default=60, help="per polish run")
    parser.add_argument("--solve-search", choices=("windowed", "full"), default="windowed",
                        help="the search mode of the solves (default windowed, as the export)")
    parser.add_argument("--skip-estimation", action="store_true")
    parser.add_argument("--skip-sweeps", action="store_true")
    parser.add_argument("--estimation-workers", type=int, default=None,
                        help="workers of the estimation (default: the local layout)")
    parser.add_argument("--estimation-threads", type=int, default=None)
    parser.add_argument("--search", choices=("full", "windowed", "local"), default="full",
                        help="the simulation's choice search in the estimation")
    args = parser.parse_args()
    global SOLVE_SEARCH
    SOLVE_SEARCH = args.solve_search
    print(f"durables {durables.__version__}, library {durables.library_version()}, "
          f"{usable_cores()} usable cores (nproc), local layout {layout[0]} x {layout[1]}, "
          f"{SOLVE_SEARCH} solves")
    if not args.skip_sweeps:
        print("sweep throughput:", flush=True)
        throughput(sorted({int(w) for w in args.workers.split(",")}))
        print("overhead per task:", flush=True)
        overhead(args.tasks)
    if not args.skip_estimation:
        print("estimation:", flush=True)
        estimation(args.households, args.max_evaluations, args.estimation_workers,
                   args.estimation_threads, args.search)


if __name__ == "__main__":
    main()
