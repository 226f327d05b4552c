"""Distribution moments of the default model: their cost against simulating
households on the same threads, and their gap to a large simulation in
Monte Carlo standard errors (docs/model.md, "Distributions without
simulation noise").

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 bench/distribution_default.py \
        [--threads 8] [--timed 100000] [--validate 1000000]

Times are the best of --repeat wall-clock runs. The validation simulates
--validate households in chunks (the same households as one call) and
compares each mean and share of durables.distribution with the simulated
one: the gap, its Monte Carlo standard error, and the gap beyond 2 of them
(what the grid adds).
"""

import argparse
import os
import time

import numpy as np

import durables
from durables.distribution import distribution

COMPARED = {"A_mean": "A", "S_mean": "S", "c_mean": "c", "income_mean": "income",
            "adjuster_share": "adjust", "floor_share": "floor"}


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def simulated_moments(solution, households, threads, chunk=50000, seed=0):
    """Means and Monte Carlo standard errors of the compared moments by (name, t)."""
    sums, squares, done = {}, {}, 0
    while done < households:
        n = min(chunk, households - done)
        panel = durables.simulate(solution, households=n, seed=seed, first=done, threads=threads)
        fields = {"A": panel.A, "S": panel.S, "c": panel.c, "income": panel.income,
                  "adjust": (panel.option == 1).astype(float), "floor": ((panel.flags & 1) != 0).astype(float)}
        for name, field in COMPARED.items():
            x = fields[field]
            sums[name] = sums.get(name, 0) + x.sum(axis=0)
            squares[name] = squares.get(name, 0) + (x * x).sum(axis=0)
        done += n
    out = {}
    for name in COMPARED:
        mean = sums[name] / households
        var = np.maximum(squares[name] / households - mean * mean, 0) * households / (households - 1)
        out[name] = (mean, np.sqrt(var / households))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--timed", type=int, default=100000, help="households simulated for the time ratio")
    parser.add_argument("--validate", type=int, default=1000000, help="households of the validation (0: none)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    model = durables.default_model()
    solution = durables.solve(model, threads=args.threads, progress=False)
    distribution(solution, threads=args.threads)  # imports and first-call costs out of the timing
    t_dist = best(lambda: distribution(solution, threads=args.threads), args.repeat)
    t_sim = best(lambda: durables.simulate_moments(solution, args.timed, threads=args.threads, chunk=args.timed),
                 1)
    print(f"nproc {os.cpu_count()}, threads {args.threads}, load average {os.getloadavg()[0]:.1f}")
    print(f"distribution moments: {t_dist:.3f} s; simulate_moments of {args.timed:,} households: {t_sim:.2f} s; "
          f"ratio {t_sim / t_dist:.0f}x")
    if args.validate <= 0:
        return
    frame = distribution(solution, threads=args.threads)
    exact = {(r.name, r.age): r.value for r in frame.itertuples()}
    ages = np.asarray(solution.Tstates[:-1], dtype=float)
    start = time.perf_counter()
    sim = simulated_moments(solution, args.validate, args.threads)
    print(f"simulated {args.validate:,} households in {time.perf_counter() - start:.1f} s")
    print(f"{'moment':16} {'max |gap|':>10} {'max |gap|/se':>13} {'over 2 se':>9} {'max excess':>11} "
          f"{'rel. excess':>11}")
    for name in COMPARED:
        mean, se = sim[name]
        d = np.array([exact[(name, a)] for a in ages])
        gap = np.abs(d - mean)
        ratio = np.where(se > 0, gap / np.where(se > 0, se, 1), np.where(gap > 0, np.inf, 0))
        excess = np.maximum(gap - 2 * se, 0)
        scale = np.maximum(np.abs(mean), 1e-12)
        print(f"{name:16} {gap.max():10.4g} {ratio.max():13.3g} {int((ratio > 2).sum()):6d}/{len(ages)} "
              f"{excess.max():11.4g} {(excess / scale).max() if name.endswith('_mean') else float('nan'):11.3g}")


if __name__ == "__main__":
    main()
