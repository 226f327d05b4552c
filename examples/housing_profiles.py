"""The life-cycle profiles of examples/housing.toml and what its end of
life changes: the table of docs/model.md ("End of life: a worked example"),
the homeownership rates and times of the README and its figure
(docs/housing_profiles.png) come from here.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 examples/housing_profiles.py \
        [--model FILE] [--households N] [--threads N] [--figure PNG]

Households are simulated from one period to the next as docs/model.md
("Simulating households") says: survival enters their decisions, not their
number, so every profile is that of the households alive at each age. The
house is valued at the price of the household's state (1 without price
risk).
"""

import argparse
import dataclasses
import os
import time
from pathlib import Path

import numpy as np

import durables

HERE = Path(__file__).resolve().parent


#: The ages whose homeownership rate is reported.
OWNERSHIP_AGES = (25, 35, 50, 65, 80)


def prices(model, p):
    """The house price of each state in p (1 without price risk)."""
    return model.price[p] if model.price.size else np.ones(p.shape)


def last_decision(model, panel):
    """The share in debt (savings < 0) and the share that sells in the last
    decision period, and the mean net worth A' + P S' after it (at that
    period's price)."""
    return (float(np.mean(panel.savings[:, -1] < 0)), float(np.mean(panel.i[:, -1] < 0)),
            float(np.mean(panel.a_next[:, -1] + prices(model, panel.p[:, -1]) * panel.s_next[:, -1])))


def homeownership(model, panel):
    """{age: share of owners (S > 0)} at OWNERSHIP_AGES, or {} without renting."""
    if not model.rent_grid.size:
        return {}
    return {age: float(np.mean(panel.S[:, panel.ages == age] > 0)) for age in OWNERSHIP_AGES
            if np.any(panel.ages == age)}


def profiles_figure(model, panel, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    renting = model.rent_grid.size > 0
    fig, axes = plt.subplots(2, 3 if renting else 2, figsize=(11, 5.6) if renting else (8, 5.6), sharex=True)
    worth = panel.A + prices(model, panel.p) * panel.S
    series = [("owned housing S (0: renters)", panel.S), ("liquid assets A (cash on hand)", panel.A),
              ("net worth A + P S", worth), ("consumption c", panel.c)]
    if renting:
        series.insert(2, ("homeownership rate", None))
        series.append(("income (received at the next age)", panel.income))
    for ax, (title, x) in zip(axes.ravel(), series):
        if x is None:
            ax.plot(panel.ages, np.mean(panel.S > 0, axis=0), lw=2)
            ax.set_ylim(0, 1.02)
            ax.axvline(65, color="gray", lw=0.8, ls=":")
            ax.set_title(title, fontsize=10)
            ax.grid(alpha=0.3)
            continue
        ax.fill_between(panel.ages, np.percentile(x, 10, axis=0), np.percentile(x, 90, axis=0), alpha=0.25,
                        label="10th-90th percentile")
        ax.plot(panel.ages, x.mean(axis=0), lw=2, label="mean")
        ax.plot(panel.ages, np.median(x, axis=0), "--", lw=1.2, label="median")
        ax.axvline(65, color="gray", lw=0.8, ls=":")
        ax.axhline(0, color="black", lw=0.5)
        ax.set_title(title, fontsize=10)
        ax.grid(alpha=0.3)
    axes[0, 0].legend(fontsize=7)
    for ax in axes[-1]:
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
        debt, selling, worth = last_decision(m, panel)
        print(f"| {name} | {debt:.1%} | {selling:.1%} | {worth:.2f} |")
        if k == 0:
            owners = homeownership(m, panel)
            timing = (f"solve {solved:.2f} s, simulation of {args.households:,} households {simulated:.2f} s "
                      f"on {args.threads} threads (nproc {os.cpu_count()}, load average "
                      f"{os.getloadavg()[0]:.1f})")
            if args.figure:
                profiles_figure(m, panel, args.figure)
    if owners:
        print("homeownership: " + ", ".join(f"{age} {rate:.2f}" for age, rate in owners.items()))
    print(timing)


if __name__ == "__main__":
    main()
