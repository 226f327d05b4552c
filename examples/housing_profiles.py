"""The life-cycle profiles of examples/housing.toml and what its end of
life changes: the table of docs/model.md ("End of life: a worked example")
and the figure of the README (docs/housing_profiles.png) come from here.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 examples/housing_profiles.py \
        [--model FILE] [--households N] [--threads N] [--figure PNG]

Households are simulated from one period to the next as docs/model.md
("Simulating households") says: survival enters their decisions, not their
number, so every profile is that of the households alive at each age.
"""

import argparse
import dataclasses
import time
from pathlib import Path

import numpy as np

import durables

HERE = Path(__file__).resolve().parent


def last_decision(panel):
    """The share in debt (savings < 0) and the share that sells in the last
    decision period, and the mean net worth A' + S' after it."""
    return (float(np.mean(panel.savings[:, -1] < 0)), float(np.mean(panel.i[:, -1] < 0)),
            float(np.mean(panel.a_next[:, -1] + panel.s_next[:, -1])))


def profiles_figure(panel, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(8, 5.6), sharex=True)
    series = (("housing S", panel.S), ("liquid assets A (cash on hand)", panel.A),
              ("net worth A + S", panel.A + panel.S), ("consumption c", panel.c))
    for ax, (title, x) in zip(axes.ravel(), series):
        ax.fill_between(panel.ages, np.percentile(x, 10, axis=0), np.percentile(x, 90, axis=0), alpha=0.25,
                        label="10th-90th percentile")
        ax.plot(panel.ages, x.mean(axis=0), lw=2, label="mean")
        ax.plot(panel.ages, np.median(x, axis=0), "--", lw=1.2, label="median")
        ax.axvline(65, color="gray", lw=0.8, ls=":")
        ax.axhline(0, color="black", lw=0.5)
        ax.set_title(title, fontsize=10)
        ax.grid(alpha=0.3)
    axes[0, 0].legend(fontsize=7)
    for ax in axes[1]:
        ax.set_xlabel("age")
    fig.suptitle(f"examples/housing.toml: {panel.households:,} households (units of income at 25)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=72)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default=str(HERE / "housing.toml"))
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--figure", default=None, help="write the profiles to this PNG")
    args = parser.parse_args()
    model = durables.load_model(args.model)
    cases = [("the model file's: survival, bequest at sale value", model)]
    if model.bequest is not None:
        book = dataclasses.replace(model.bequest, stock_value="book")
        cases.append(("survival, the same bequest at book value", model.replace(bequest=book)))
    cases.append(("no end of life (value 0 after the last decision)", model.replace(bequest=None, survival=None)))
    print("| end of life | in debt, last decision | selling, last decision | mean net worth after it |")
    print("| --- | --- | --- | --- |")
    for k, (name, m) in enumerate(cases):
        started = time.perf_counter()
        solution = durables.solve(m, threads=args.threads, progress=False)
        solved = time.perf_counter() - started
        started = time.perf_counter()
        panel = durables.simulate(solution, households=args.households, seed=args.seed, threads=args.threads)
        simulated = time.perf_counter() - started
        debt, selling, worth = last_decision(panel)
        print(f"| {name} | {debt:.1%} | {selling:.1%} | {worth:.2f} |")
        if k == 0:
            timing = (f"solve {solved:.2f} s, simulation of {args.households:,} households {simulated:.2f} s "
                      f"on {args.threads} threads")
            if args.figure:
                profiles_figure(panel, args.figure)
    print(timing)


if __name__ == "__main__":
    main()
