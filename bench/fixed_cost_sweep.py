"""The small model's rule moments along FDC_multiplier 0.10 .. 0.16 (61
points), full and continuous search: docs/img/fixed_cost_sweep.png and the
largest step between neighbouring points.

    PYTHONPATH=python python3 bench/fixed_cost_sweep.py [OUT.png]
"""

import sys
from pathlib import Path

import numpy as np

import durables
from durables.convergence import MOMENTS, rule_moments
from durables.plots import pyplot

ROOT = Path(__file__).resolve().parents[1]


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "img" / "fixed_cost_sweep.png"
    model = durables.load_model(ROOT / "examples" / "small.toml")
    costs = np.linspace(0.10, 0.16, 61)
    plt = pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(13, 4), layout="constrained")
    labels = {"c": "mean consumption", "adjust": "adjuster share", "next_stock": "mean next stock"}
    for search, style in (("full", "-"), ("continuous", "-")):
        series = {name: [] for name in MOMENTS}
        for f in costs:
            solution = durables.solve(model.replace(FDC_multiplier=float(f)), search=search, threads=4,
                                      progress=False)
            for name, values in rule_moments(model, solution).items():
                series[name].append(values.mean())
        for ax, name in zip(axes, MOMENTS):
            ax.plot(costs, series[name], style, lw=1.4, marker=".", ms=3, label=search)
            ax.set_title(f"{labels[name]} (all ages)", fontsize=10)
            ax.set_xlabel("FDC_multiplier")
            ax.grid(alpha=0.3)
        steps = {name: float(np.max(np.abs(np.diff(v)))) for name, v in series.items()}
        print(search, "largest step between neighbours:", {k: f"{v:.2g}" for k, v in steps.items()})
    axes[0].legend()
    fig.suptitle("Rule moments of examples/small.toml along the fixed cost", fontsize=11)
    fig.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main()
