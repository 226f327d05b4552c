"""Coverage of the reported standard errors: data simulated at known
parameters of the small model, estimated again and again.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 bench/recovery_coverage.py \
        [--replications 20] [--data 2000] [--households 10000] [--cap 200] \
        [--search full|continuous] [--workers 4] [--threads 2] [--out coverage]

Each replication draws a data panel of --data households at the truth
(beta 0.95, FDC_multiplier 0.08; seed 1000 + r), takes its moments (mean
assets, mean stock and the adjuster share at ages 1 to 6) and their full
covariance (the covariance of the households' own contributions over the
sample size), and estimates both parameters from --households simulated
households (seed 0 at every evaluation; local runs of at most --cap
evaluations) with the efficient weighting W = V^-1. --search is the model's
search mode (the data's and the estimation's): "full" on the choice grids,
or "continuous". --workers replications run side by side, each on
--threads threads.

It reports how often the truth lies within 2 reported standard errors, per
parameter and for both, for the standard errors of the estimation (its
Jacobian step rule, docs/estimation.md) and, at the same estimates, for the
errors at fixed steps (1%, 2% and 5% of the bounds) and the larger of the
rule's and the check's (twice the rule's steps); the WARNINGs of the
estimation, and of the earlier check (2% against 1%, 25%); the J test's
rejections at 5%. coverage.csv has every replication.

The figures in docs/estimation.md ("The standard errors and their limits")
are of --households 5000 with the other defaults: 12 minutes on the grid
and 34 in continuous mode on a 15-core machine shared with other work.
"""

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

import durables
from durables.diagnostics import step_disagreements
from durables.estimate import Estimation, Parameter, Targets
from durables.optimiser import Evaluator
from durables.standard_errors import errors_of, jacobian, sandwich

ROOT = Path(__file__).resolve().parents[1]
TRUTH = {"beta": 0.95, "FDC_multiplier": 0.08}
BOUNDS = {"beta": (0.85, 0.99), "FDC_multiplier": (0.0, 0.3)}
AGES = range(1, 7)
#: Fixed Jacobian steps (shares of the bounds) whose errors are compared with the rule's.
FIXED_STEPS = (0.01, 0.02, 0.05)


def data_moments(model, households, seed, threads):
    """(targets frame, covariance) of one data panel at the truth."""
    import pandas as pd

    solution = durables.solve(model.replace(**TRUTH), threads=threads, progress=False)
    panel = durables.simulate(solution, households=households, seed=seed)
    columns, rows = [], []
    for name, field in (("A_mean", panel.A), ("S_mean", panel.S),
                        ("adjuster_share", (panel.option == 1).astype(float))):
        for age in AGES:
            t = int(np.flatnonzero(panel.ages == age)[0])
            columns.append(field[:, t])
            rows.append((name, float(age), float(field[:, t].mean())))
    z = np.column_stack(columns)
    V = np.cov(z, rowvar=False) / households
    frame = pd.DataFrame(rows, columns=["name", "age", "value"])
    frame["se"] = np.sqrt(np.diag(V))
    return frame, V


def replicate(r, args):
    """One replication, evaluated in this process (the replications run side by side)."""
    model = durables.load_model(ROOT / "examples" / "small.toml").replace(search=args.search)
    frame, V = data_moments(model, args.data, 1000 + r, args.threads)
    targets = Targets(frame.assign(weight=math.nan), weighting=np.linalg.inv(V), covariance=V,
                      data_households=args.data)
    problem = Estimation(
        model=model,
        parameters=[Parameter(k, (lo + hi) / 2, lo, hi) for k, (lo, hi) in BOUNDS.items()],
        targets=targets, households=args.households, seed=0, max_evaluations=args.cap)
    engine = durables.Engine.sequential(threads=args.threads)
    result = durables.estimate(problem, engine=engine, progress=False)
    at = tuple(result.estimates[k] for k in TRUTH)
    quiet = (lambda text: None)
    errors = {"rule": [result.standard_errors[k] for k in TRUTH],
              "double": [result.standard_errors_double[k] for k in TRUTH]}
    errors["larger"] = list(np.fmax(errors["rule"], errors["double"]))
    evaluator = Evaluator(problem, engine)
    for share in FIXED_STEPS:
        G = jacobian(problem, evaluator, at, False, quiet, [share * p.width for p in problem.parameters])
        errors[f"{share:g}"] = list(errors_of(sandwich(problem, G)[1], len(TRUTH)))
    row = {"replication": r, "objective": result.objective, "flagged": int(bool(result.warnings)),
           "step_flagged": int(any("Jacobian step" in w for w in result.warnings)),
           "old_step_flagged": int(bool(step_disagreements(list(TRUTH), errors["0.02"], errors["0.01"], 0.25)))}
    for key in TRUTH:
        row[f"{key}_step"] = result.steps[key]
    for name, se in errors.items():
        inside = []
        for k, (key, truth) in enumerate(TRUTH.items()):
            est = result.estimates[key]
            row[key] = est
            row[f"{key}_se_{name}"] = se[k]
            inside.append(abs(est - truth) <= 2 * se[k])
            row[f"{key}_covered_{name}"] = int(inside[-1])
        row[f"both_covered_{name}"] = int(all(inside))
    for name in ("j_statistic", "j_dof", "j_pvalue", "warnings"):
        value = getattr(result, name, None)
        row[name] = value if not isinstance(value, list) else " | ".join(value)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=20)
    parser.add_argument("--data", type=int, default=2000)
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--out", default="coverage")
    parser.add_argument("--cap", type=int, default=200, help="evaluations per local run")
    parser.add_argument("--search", choices=("full", "continuous"), default="full")
    parser.add_argument("--workers", type=int, default=4, help="replications side by side")
    parser.add_argument("--threads", type=int, default=2, help="threads of each replication")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    import pandas as pd
    from concurrent.futures import ProcessPoolExecutor, as_completed

    started = time.perf_counter()
    processes = max(1, min(args.replications, args.workers))
    print(f"nproc {os.cpu_count()}, {processes} replications side by side, {args.threads} threads each, "
          f"search {args.search}", file=sys.stderr)
    rows = []
    with ProcessPoolExecutor(processes) as pool:
        futures = [pool.submit(replicate, r, args) for r in range(args.replications)]
        for future in as_completed(futures):
            row = future.result()
            rows.append(row)
            pd.DataFrame(sorted(rows, key=lambda r: r["replication"])).to_csv(out / "coverage.csv", index=False)
            print(f"replication {row['replication'] + 1} ({time.perf_counter() - started:.0f} s): "
                  + ", ".join(f"{k} {row[k]:.4g} ({row[k + '_se_rule']:.2g})" for k in TRUTH)
                  + f", covered {row['both_covered_rule']}", file=sys.stderr, flush=True)
    rows.sort(key=lambda r: r["replication"])
    table = pd.DataFrame(rows)
    table.to_csv(out / "coverage.csv", index=False)
    n = len(table)
    print(f"{n} replications in {time.perf_counter() - started:.0f} s (search {args.search}, nproc {os.cpu_count()})")
    for key in TRUTH:
        print(f"{key}: estimates mean {table[key].mean():.4g}, spread {table[key].std(ddof=1):.3g}; "
              f"rule's steps {table[key + '_step'].mean():.3g} on average")
    names = ["rule", "double", "larger"] + [f"{s:g}" for s in FIXED_STEPS]
    for name in names:
        print(f"s.e. {name:>6}: within 2 s.e. "
              + ", ".join(f"{key} {int(table[f'{key}_covered_{name}'].sum())}/{n}" for key in TRUTH)
              + f", both {int(table[f'both_covered_{name}'].sum())}/{n}; mean s.e. "
              + ", ".join(f"{table[f'{key}_se_{name}'].mean():.3g}" for key in TRUTH))
    missed = table[table["both_covered_rule"] == 0]
    print(f"flagged by a WARNING: {int(table['flagged'].sum())}/{n} (the step check {int(table['step_flagged'].sum())}, "
          f"the earlier check at 2% and 1% {int(table['old_step_flagged'].sum())}); of the {len(missed)} missed, "
          f"{int(missed['flagged'].sum())} flagged")
    if "j_pvalue" in table and table["j_pvalue"].notna().any():
        print(f"J test rejects at 5% in {int((table['j_pvalue'] < 0.05).sum())}/{n}")


if __name__ == "__main__":
    main()
