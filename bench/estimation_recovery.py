"""Recovery of beta, FDC_multiplier and theta of the small model from noisy
rule moments, on the grid (full search) and in continuous mode: over R
replications, the spread of the estimates against their reported standard
errors (a ratio near 1 when the errors are right).

    PYTHONPATH=python python3 bench/estimation_recovery.py [--replications 30] [--workers 4]

The targets are the rule moments at TRUTH plus normal noise of their stated
error (1% of the moment + 0.002), a new draw in each replication.
"""

import argparse
import os
from pathlib import Path

import numpy as np
import pandas as pd

import durables
from durables.engine import Engine
from durables.estimate import Estimation, Parameter, Targets, estimate
from durables.parameters import ModelSource
from durables.tasks import rule_moments

SMALL = Path(__file__).resolve().parents[1] / "examples" / "small.toml"
TRUTH = {"beta": 0.93, "FDC_multiplier": 0.12, "theta": 0.3}
BOUNDS = {"beta": (0.85, 0.99), "FDC_multiplier": (0.0, 0.3), "theta": (0.05, 0.5)}
START = {"beta": 0.90, "FDC_multiplier": 0.15, "theta": 0.2}


def targets(model, rng):
    solution = durables.solve(ModelSource.of(model).with_values(TRUTH), threads=1, progress=False)
    frame = pd.DataFrame([{"name": n, "age": a, "value": v} for (n, a), v in rule_moments(solution).items()])
    frame["se"] = 0.01 * frame["value"].abs() + 0.002
    frame["value"] = frame["value"] + rng.normal(0.0, frame["se"])
    frame["weight"] = 1.0 / frame["se"] ** 2
    return Targets(frame)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=30)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--searches", default="full,continuous", help="the search modes, in this order")
    parser.add_argument("--continuous-investment", action="store_true",
                        help="the continuous search with continuous investment (docs/model.md)")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores, {args.workers} workers, {args.replications} replications, truth {TRUTH}")
    params = [Parameter(k, START[k], *BOUNDS[k]) for k in TRUTH]
    with Engine(workers=args.workers, threads=1) as engine:
        for search in args.searches.split(","):
            model = durables.load_model(SMALL).replace(search=search,
                                                       continuous_investment=args.continuous_investment)
            rng = np.random.default_rng(7)
            rows = []
            for r in range(args.replications):
                problem = Estimation(model, params, targets(model, rng), households=0, sobol_points=16, polish=2,
                                     max_evaluations=80)
                result = estimate(problem, engine=engine, progress=False)
                rows.append({**{k: result.estimates[k] for k in TRUTH},
                             **{f"se_{k}": result.standard_errors[k] for k in TRUTH}})
            table = pd.DataFrame(rows)
            for k in TRUTH:
                spread = table[k].std(ddof=1)
                se = table[f"se_{k}"].mean()
                print(f"{search:10s} {k:15s} mean {table[k].mean():.4f} (truth {TRUTH[k]}) spread {spread:.4f} "
                      f"mean se {se:.4f} spread/se {spread / se:.2f}", flush=True)


if __name__ == "__main__":
    main()
