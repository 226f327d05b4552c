"""The accuracy table of docs/model.md ("Continuous search") and the README:
grid sizes x search mode x Euler errors x rule moments x seconds, on the
default model and on a housing calibration.

    PYTHONPATH=python python3 bench/accuracy_table.py [--threads 8] [--households 1000]

The seconds are one solve's wall time on the threads given; the Euler
errors are those of the model's default initial households (seed 0).
"continuous + I" is the continuous search with continuous investment
(docs/model.md, "Continuous search"). --cost N prints instead the cost of
each continuous search over the full one: the best of N solves each,
alternated in this one process, in wall and processor time.
"""

import argparse
import os
import time

import numpy as np

import durables
from durables.convergence import GRIDS, refined_model, rule_moments


def housing(model):
    """The default model as a housing calibration: a slowly depreciating,
    costly-to-adjust durable with a larger weight in utility."""
    return model.replace(delta=0.02, FDC_multiplier=0.08, theta=0.3)


# The searches compared: label -> (search, continuous investment).
SEARCHES = {"full": ("full", False), "continuous": ("continuous", False), "continuous + I": ("continuous", True)}


def row(name, model, label, threads, households):
    search, investing = SEARCHES[label]
    model = model.replace(continuous_investment=investing)
    started = time.monotonic()
    solution = durables.solve(model, search=search, threads=threads, progress=False)
    seconds = time.monotonic() - started
    errors = durables.euler_errors(solution, households=households, threads=threads)
    m = rule_moments(model, solution)
    return (f"| {name} | {label} | {errors.mean():.2f} | {errors.percentile(90):.2f} | "
            f"{np.mean(m['c']):.4f} | {np.mean(m['adjust']):.4f} | {np.mean(m['next_stock']):.4f} | "
            f"{seconds:.2f} |")


def cost(threads, repeat):
    """Continuous over full, best of `repeat` solves each, alternated."""
    default = durables.default_model()
    for label, base in (("default", default), ("housing", housing(default))):
        best = {}
        for _ in range(repeat):
            for name, (search, investing) in SEARCHES.items():
                model = base.replace(continuous_investment=investing)
                wall, cpu = time.monotonic(), time.process_time()
                durables.solve(model, search=search, threads=threads, progress=False)
                wall, cpu = time.monotonic() - wall, time.process_time() - cpu
                w, c = best.get(name, (wall, cpu))
                best[name] = (min(w, wall), min(c, cpu))
        full = best["full"]
        print(f"{label}: full {full[0]:.2f} s; " + "; ".join(
            f"{name} {w / full[0]:.2f} x in wall time, {c / full[1]:.2f} x in processor time"
            for name, (w, c) in best.items() if name != "full"), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--households", type=int, default=1000)
    parser.add_argument("--factors", default="1,2", help="grid refinement factors (all grids)")
    parser.add_argument("--cost", type=int, default=0, help="the cost ratios, best of this many solves each")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores, {args.threads} threads, {args.households} households, "
          f"load average {os.getloadavg()[0]:.1f}")
    if args.cost:
        cost(args.threads, args.cost)
        return
    print("| model (grids) | search | Euler mean | Euler p90 | mean c | adjust share | next stock | seconds |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    default = durables.default_model()
    for label, base in (("default", default), ("housing", housing(default))):
        for factor in (int(f) for f in args.factors.split(",")):
            model = base if factor == 1 else refined_model(base, GRIDS, factor)
            sizes = f"{label} ({model.numAstates}x{model.numSstates} states, {model.numCdecs}x{model.numIdecs} choices)"
            for search in SEARCHES:
                print(row(sizes, model, search, args.threads, args.households), flush=True)


if __name__ == "__main__":
    main()
