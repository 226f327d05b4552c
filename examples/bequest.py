"""What the end-of-life options change on the default model: the share of
last-decision states that end in debt and the simulated assets at the end,
without an end of life, with warm-glow bequests of net worth, and with
survival risk. The table of docs/model.md ("End of life") comes from here.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 examples/bequest.py [--households N]
"""

import argparse

import numpy as np

import durables


def summary(solution, households, seed):
    m = solution.model
    t = m.numTstates - 2
    A = m.Astates[:, None, None]
    S = m.Sstates[None, :, None]
    c, i = solution.c_rule[..., t], solution.i_rule[..., t]
    feasible = c != -1
    savings = A - c - i - np.where(i != 0, m.FDC_multiplier * S, 0.0)
    in_debt = float(np.mean(savings[feasible] < 0))
    panel = durables.simulate(solution, households=households, seed=seed, search="windowed", threads=0)
    return in_debt, float(panel.savings[:, -1].mean()), float(panel.a_next[:, -1].mean())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--model", default=None, help="a model file (default: the default model)")
    args = parser.parse_args()
    model = durables.load_model(args.model) if args.model else durables.default_model()
    n = model.numTstates - 1
    # Survival from 0.999 at the start to 0.95 in the last decision period.
    survival = np.linspace(0.999, 0.95, n)
    cases = [("no end of life (the export's model)", {})]
    for weight in (1.0, 5.0, 20.0):
        bequest = durables.warm_glow_bequest(model, weight=weight, shifter=1.0)
        cases.append((f"bequest weight {weight:g}, shifter 1", {"terminal_value": bequest}))
    cases.append(("bequest weight 5, shifter 1, survival 0.999 .. 0.95",
                  {"terminal_value": durables.warm_glow_bequest(model, weight=5.0, shifter=1.0),
                   "survival": survival}))
    print("| case | last-decision states in debt | mean savings, last decision | mean assets at the end |")
    print("| --- | --- | --- | --- |")
    for name, options in cases:
        solution = durables.solve(model, progress=False, **options)
        debt, savings, end = summary(solution, args.households, args.seed)
        print(f"| {name} | {debt:.1%} | {savings:.2f} | {end:.2f} |")


if __name__ == "__main__":
    main()
