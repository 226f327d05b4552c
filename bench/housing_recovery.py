"""The housing recovery: data made at known parameters of
examples/housing/housing.toml (FDC_multiplier 0.06, theta 0.25), estimated
again by `durables estimate`.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 bench/housing_recovery.py \
        [--out housing_recovery] [--data 2000] [--households 10000] [--estimate]

Writes into --out: targets.csv (adjuster shares at six ages and
durable-to-income ratios at three, from --data households simulated at the
truth with seed 777; se from 50 batches), covariance.csv (the batches'
covariance of the nine moments), and estimation.toml (both parameters
started away from the truth, --households simulated households per
evaluation with the local search). With --estimate it runs the estimation
into OUT/results and prints whether the truth lies within 2 s.e.
"""

import argparse
import subprocess
import sys
from pathlib import Path

import numpy as np

import durables

ROOT = Path(__file__).resolve().parents[1]
MODEL = ROOT / "examples" / "housing" / "housing.toml"
TRUTH = {"FDC_multiplier": 0.06, "theta": 0.25}
ADJUSTER_AGES = (2, 5, 8, 12, 16, 20)
RATIO_AGES = (5, 12, 20)
BATCHES = 50


def batch_moments(panel):
    """The nine target moments of a panel (a batch or all of it)."""
    ages = list(panel.ages)
    out = []
    for age in ADJUSTER_AGES:
        out.append(float((panel.option[:, ages.index(age)] == 1).mean()))
    for age in RATIO_AGES:
        t = ages.index(age)
        out.append(float(panel.S[:, t].mean() / panel.income[:, t].mean()))
    return np.array(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default="housing_recovery")
    parser.add_argument("--data", type=int, default=2000)
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--estimate", action="store_true")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    model = durables.load_model(MODEL).replace(**TRUTH)
    solution = durables.solve(model, threads=0, progress=False)
    panel = durables.simulate(solution, households=args.data, seed=777, search="local")
    values = batch_moments(panel)
    size = args.data // BATCHES
    # The batches are the panel's households in 50 ranges (the same draws).
    batches = np.array([batch_moments(durables.simulate(solution, households=size, seed=777, first=b * size,
                                                        search="local"))
                        for b in range(BATCHES)])
    covariance = np.cov(batches, rowvar=False) / BATCHES
    se = np.sqrt(np.diag(covariance))
    names = [("adjuster_share", a) for a in ADJUSTER_AGES] + [("durable_income_ratio", a) for a in RATIO_AGES]
    lines = ["name,age,value,weight,se"]
    for (name, age), v, s in zip(names, values, se):
        lines.append(f"{name},{age},{v!r},{1 / s**2!r},{s!r}")
    (out / "targets.csv").write_text("\n".join(lines) + "\n")
    np.savetxt(out / "covariance.csv", covariance, delimiter=",", fmt="%.17g")
    (out / "estimation.toml").write_text(f"""# The housing recovery (bench/housing_recovery.py): truth FDC_multiplier 0.06, theta 0.25.
model = "{MODEL}"
moments = "simulated"

[parameters]
FDC_multiplier = {{start = 0.12, bounds = [0.0, 0.2]}}
theta = {{start = 0.30, bounds = [0.1, 0.4]}}

[targets]
file = "targets.csv"
covariance = "covariance.csv"
data_households = {args.data}

[simulation]
households = {args.households}
seed = 0
search = "local"
""")
    print(f"wrote {out}/targets.csv, covariance.csv, estimation.toml")
    if not args.estimate:
        return
    results = out / "results"
    run = subprocess.run([sys.executable, "-m", "durables", "estimate", str(out / "estimation.toml"), "--out",
                          str(results), "--force"], text=True)
    if run.returncode not in (0, 3):
        sys.exit(run.returncode)
    import pandas as pd

    table = pd.read_csv(results / "estimates.csv")
    for row in table.itertuples():
        truth = TRUTH[row.parameter]
        inside = abs(row.estimate - truth) <= 2 * row.se
        print(f"{row.parameter}: estimate {row.estimate:.4g} (s.e. {row.se:.2g}), truth {truth}: "
              f"{'within' if inside else 'NOT within'} 2 s.e.")


if __name__ == "__main__":
    main()
