"""The small model's rule moments along a parameter (61 points), full and
continuous search: FDC_multiplier 0.10 .. 0.16 (docs/img/fixed_cost_sweep.png)
and beta 0.93 .. 0.99 (docs/img/beta_sweep.png), with the largest step
between neighbouring points.

    PYTHONPATH=python python3 bench/parameter_sweeps.py [FDC_multiplier|beta ...]
"""

import sys
from pathlib import Path

import numpy as np

import durables
from durables.convergence import MOMENTS, rule_moments
from durables.plots import pyplot

ROOT = Path(__file__).resolve().parents[1]

# parameter: (values, plot file, what the title calls it)
SWEEPS = {
    "FDC_multiplier": (np.linspace(0.10, 0.16, 61), "fixed_cost_sweep.png", "the fixed cost"),
    "beta": (np.linspace(0.93, 0.99, 61), "beta_sweep.png", "the discount factor"),
}


def sweep(model, parameter):
    values, file, title = SWEEPS[parameter]
    out = ROOT / "docs" / "img" / file
    plt = pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(13, 4), layout="constrained")
    labels = {"c": "mean consumption", "adjust": "adjuster share", "next_stock": "mean next stock"}
    for search in ("full", "continuous"):
        series = {name: [] for name in MOMENTS}
        for x in values:
            solution = durables.solve(model.replace(**{parameter: float(x)}), search=search, threads=4,
                                      progress=False)
            for name, moment in rule_moments(model, solution).items():
                series[name].append(moment.mean())
        for ax, name in zip(axes, MOMENTS):
            ax.plot(values, series[name], "-", lw=1.4, marker=".", ms=3, label=search)
            ax.set_title(f"{labels[name]} (all ages)", fontsize=10)
            ax.set_xlabel(parameter)
            ax.grid(alpha=0.3)
        steps = {name: float(np.max(np.abs(np.diff(v)))) for name, v in series.items()}
        print(parameter, search, "largest step between neighbours:", {k: f"{v:.2g}" for k, v in steps.items()})
    axes[0].legend()
    fig.suptitle(f"Rule moments of examples/small.toml along {title}", fontsize=11)
    fig.savefig(out, dpi=110)
    print("wrote", out)


def main():
    model = durables.load_model(ROOT / "examples" / "small.toml")
    for parameter in sys.argv[1:] or SWEEPS:
        sweep(model, parameter)


if __name__ == "__main__":
    main()
