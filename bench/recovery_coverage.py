"""Coverage of the reported standard errors: data simulated at known
parameters of the small model, estimated again and again.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 bench/recovery_coverage.py \
        [--replications 20] [--data 2000] [--households 10000] [--out coverage]

Each replication draws a data panel of --data households at the truth
(beta 0.95, FDC_multiplier 0.08; seed 1000 + r), takes its moments (mean
assets, mean stock and the adjuster share at ages 1 to 6) and their full
covariance (the covariance of the households' own contributions over the
sample size), and estimates both parameters from --households simulated
households (seed 0 at every evaluation; the full search, as the data's;
local runs of at most --cap evaluations) with the efficient weighting W = V^-1.
It reports how often the truth lies within 2 reported standard errors, per
parameter and for both, and the J test's rejections at 5%.
"""

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

import durables
from durables.estimate import Estimation, Parameter, Targets

ROOT = Path(__file__).resolve().parents[1]
TRUTH = {"beta": 0.95, "FDC_multiplier": 0.08}
BOUNDS = {"beta": (0.85, 0.99), "FDC_multiplier": (0.0, 0.3)}
AGES = range(1, 7)


def data_moments(model, households, seed):
    """(targets frame, covariance) of one data panel at the truth."""
    import pandas as pd

    solution = durables.solve(model.replace(**TRUTH), threads=2, progress=False)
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
    model = durables.load_model(ROOT / "examples" / "small.toml")
    frame, V = data_moments(model, args.data, 1000 + r)
    targets = Targets(frame.assign(weight=math.nan), weighting=np.linalg.inv(V), covariance=V,
                      data_households=args.data)
    problem = Estimation(
        model=ROOT / "examples" / "small.toml",
        parameters=[Parameter(k, (lo + hi) / 2, lo, hi) for k, (lo, hi) in BOUNDS.items()],
        targets=targets, households=args.households, seed=0, max_evaluations=args.cap,
        jacobian_step=args.jacobian_step)
    result = durables.estimate(problem, engine=durables.Engine.sequential(threads=2), progress=False)
    row = {"replication": r, "objective": result.objective, "flagged": int(bool(result.warnings))}
    inside = []
    for key, truth in TRUTH.items():
        est, se = result.estimates[key], result.standard_errors[key]
        row.update({key: est, f"{key}_se": se})
        inside.append(abs(est - truth) <= 2 * se)
        row[f"{key}_covered"] = int(inside[-1])
    row["both_covered"] = int(all(inside))
    for name in ("j_statistic", "j_dof", "j_pvalue", "warnings"):
        value = getattr(result, name, None)
        row[name] = value if not isinstance(value, list) else " | ".join(value)
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--replications", type=int, default=20)
    parser.add_argument("--data", type=int, default=2000)
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--out", default="coverage")
    parser.add_argument("--cap", type=int, default=200, help="evaluations per local run")
    parser.add_argument("--jacobian-step", type=float, default=0.02, help="the Jacobian's step, a share of the bounds")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    from concurrent.futures import ProcessPoolExecutor

    started = time.perf_counter()
    processes = max(1, min(args.replications, os.cpu_count() // 2))
    print(f"nproc {os.cpu_count()}, {processes} replications side by side, 2 threads each", file=sys.stderr)
    import pandas as pd
    from concurrent.futures import as_completed

    rows = []
    with ProcessPoolExecutor(processes) as pool:
        futures = [pool.submit(replicate, r, args) for r in range(args.replications)]
        for future in as_completed(futures):
            row = future.result()
            rows.append(row)
            pd.DataFrame(sorted(rows, key=lambda r: r["replication"])).to_csv(out / "coverage.csv", index=False)
            print(f"replication {row['replication'] + 1} ({time.perf_counter() - started:.0f} s): "
                  + ", ".join(f"{k} {row[k]:.4g} ({row[k + '_se']:.2g})" for k in TRUTH)
                  + f", covered {row['both_covered']}", file=sys.stderr, flush=True)
    rows.sort(key=lambda r: r["replication"])
    table = pd.DataFrame(rows)
    table.to_csv(out / "coverage.csv", index=False)
    n = len(table)
    print(f"{n} replications in {time.perf_counter() - started:.0f} s")
    for key in TRUTH:
        print(f"{key}: truth within 2 s.e. in {int(table[key + '_covered'].sum())}/{n}")
    print(f"both: {int(table['both_covered'].sum())}/{n}")
    missed = table[table["both_covered"] == 0]
    print(f"flagged by a WARNING: {int(table['flagged'].sum())}/{n}; of the {len(missed)} missed, "
          f"{int(missed['flagged'].sum())} flagged")
    if "j_pvalue" in table and table["j_pvalue"].notna().any():
        print(f"J test rejects at 5% in {int((table['j_pvalue'] < 0.05).sum())}/{n}")


if __name__ == "__main__":
    main()
