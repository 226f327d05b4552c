"""The files of an estimation: the estimates, summaries in Markdown and
LaTeX (a booktabs table), the trace of every evaluation, the fit, the
Jacobian, the local runs and the objective profiles. The WARNING lines of
the estimate head both summaries and the table's notes.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

from .diagnostics import row_digits
from .plots import pyplot
from .profiles import plot_profiles

__all__ = ["write_results", "plot_fit", "OUTPUT_FILES"]

OUTPUT_FILES = ("estimates.csv", "summary.md", "summary.tex", "trace.csv", "fit.csv",
                "fit.png", "jacobian.csv", "polish.csv", "profiles.csv", "profiles.png", "evaluations.csv")


def _notes(result) -> list[str]:
    p = result.problem
    S = p.simulation_ratio()
    notes = [f"Objective (weighted squared distance of {len(p.targets.keys)} moments): "
             f"{result.objective:.6g}."]
    if p.simulated:
        notes.append(f"{p.households:,} simulated households, seed {p.seed} at every evaluation.")
        notes.append(f"Simulation correction 1 + 1/S = {result.correction:.4g} (S = {S:.4g} "
                     "simulated per data household)." if S else
                     "No simulation correction: the data's sample size (data_households) was "
                     "not given.")
    else:
        notes.append("Moments of the solved model (not simulated): no simulation correction.")
    notes.append("Standard errors: sandwich formula, numerical Jacobian with steps "
                 + ", ".join(f"{k} {v:.3g}" for k, v in result.steps.items())
                 + f"; data covariance from {result.covariance_source}.")
    if result.j_statistic is not None:
        notes.append(f"Overidentification test: J = {result.j_statistic:.4g}, {result.j_dof} degrees of "
                     f"freedom, p = {result.j_pvalue:.3g}.")
    else:
        notes.append("Overidentification test: not defined (as many moments as parameters, or no data "
                     "covariance).")
    runs = result.runs
    if runs:
        converged = sum(r["converged"] for r in runs)
        notes.append(f"Local runs: {converged} of {len(runs)} converged (tolerances met)"
                     + ("" if converged == len(runs) else
                        f", {len(runs) - converged} stopped at their cap of {p.max_evaluations} evaluations"
                        if all(r["converged"] or r["capped"] for r in runs) else ", the others stopped early")
                     + f"; global stage of {p.sobol_points} Sobol points.")
    return notes


def _number(x: float, digits: int = 4) -> str:
    return "n/a" if not math.isfinite(x) else f"{x:.{digits}g}"


def _markdown(result, table, notes) -> str:
    lines = [f"**WARNING:** {w}" for w in result.warnings]
    if lines:
        lines.append("")
    lines += ["| parameter | estimate | s.e. |", "|---|---:|---:|"]
    for r in table.itertuples():
        est, se = row_digits(r.estimate, r.se)
        lines.append(f"| `{r.parameter}` | {est} | ({se}) |")
    lines += ["", *notes]
    if result.runs:
        lines += ["", "Local runs:", "", "| run | start objective | objective | evaluations | ended |",
                  "|---:|---:|---:|---:|---|"]
        for r in result.runs:
            ended = "converged" if r["converged"] else "at its cap" if r["capped"] else "early"
            lines.append(f"| {r['run']} | {r['start_objective']:.6g} | {r['objective']:.6g} | "
                         f"{r['evaluations']} | {ended} |")
    if result.worst is not None and len(result.worst):
        lines += ["", "Worst-fitting moments (t = (model - data) / s.e. of the difference):", "",
                  "| moment | age | data | model | s.e. | t |", "|---|---:|---:|---:|---:|---:|"]
        for r in result.worst.itertuples():
            age = "" if not math.isfinite(r.age) else f"{r.age:g}"
            lines.append(f"| {r.name} | {age} | {r.data:.4g} | {r.model:.4g} | {_number(r.se, 3)} | "
                         f"{_number(r.t, 3)} |")
    return "\n".join(lines) + "\n"


def _tex(s: str) -> str:
    return s.replace("\\", r"\textbackslash{}").replace("_", r"\_").replace("%", r"\%") \
            .replace("&", r"\&").replace("#", r"\#").replace("`", "")


def _latex(result, table, notes) -> str:
    """A booktabs table: labels, estimates and errors at the same decimals,
    the notes (warnings first) in the table's last row."""
    rows = []
    for r in table.itertuples():
        est, se = row_digits(r.estimate, r.se)
        rows.append(f"{r.label} & {est} & ({se}) \\\\")
    text = " ".join([r"\textbf{Warning:} " + _tex(w) + "." for w in result.warnings] + [_tex(n) for n in notes])
    return ("% durables estimate: needs \\usepackage{booktabs}\n"
            "\\begin{tabular}{lrr}\n\\toprule\n"
            "Parameter & Estimate & S.E. \\\\\n\\midrule\n"
            + "\n".join(rows) + "\n\\bottomrule\n"
            f"\\multicolumn{{3}}{{p{{0.8\\linewidth}}}}{{\\footnotesize \\textit{{Notes:}} {text}}} \\\\\n"
            "\\end{tabular}\n")


def write_results(result, out: str | os.PathLike) -> list[Path]:
    """Writes :data:`OUTPUT_FILES` into the directory out. estimates.csv,
    what makes a result, is removed first and written last, so that a
    folder left by a failed write never looks complete."""
    import pandas as pd

    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    table = result.table()
    written = []
    (out / "estimates.csv").unlink(missing_ok=True)

    def put(name: str, text: str) -> None:
        path = out / name
        tmp = path.with_name(name + ".part")
        tmp.write_text(text, encoding="utf-8")
        os.replace(tmp, path)
        written.append(path)

    put("trace.csv", result.trace.to_csv(index=False))
    put("fit.csv", result.fit.to_csv(index=False))
    jac = result.problem.targets.frame[["name", "age"]].copy()
    for k, p in enumerate(result.problem.parameters):
        jac[f"d/d {p.key}"] = result.jacobian[:, k]
    put("jacobian.csv", jac.to_csv(index=False))
    if result.evaluations is not None:
        put("evaluations.csv", result.evaluations.to_csv(index=False, float_format=None))
    put("polish.csv", pd.DataFrame(result.runs, columns=["run", "start_objective", "objective", "evaluations",
                                                         "converged", "capped", "message"]).to_csv(index=False))
    if result.profiles is not None:
        put("profiles.csv", result.profiles.to_csv(index=False))
        labels = {p.key: p.key for p in result.problem.parameters}
        written.append(plot_profiles(result.profiles, result.estimates, result.standard_errors, labels,
                                     out / "profiles.png"))
    notes = _notes(result)
    put("summary.md", _markdown(result, table, notes))
    put("summary.tex", _latex(result, table, notes))
    written.append(plot_fit(result.fit, out / "fit.png"))
    put("estimates.csv", table.to_csv(index=False))
    return written


def plot_fit(fit, path: str | os.PathLike) -> Path:
    """Model against data moments: one panel per moment with ages (by age),
    and one panel of the moments of the whole panel."""
    plt = pyplot()
    by_age = [n for n in dict.fromkeys(fit["name"]) if fit.loc[fit["name"] == n, "age"].notna().all()]
    whole = fit[fit["age"].isna()]
    panels = len(by_age) + (1 if len(whole) else 0)
    cols = min(3, panels)
    rows = math.ceil(panels / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.2 * rows), squeeze=False)
    bars = "se" in fit and np.isfinite(fit["se"].to_numpy(dtype=float)).all()
    for ax, name in zip(axes.flat, by_age):
        part = fit[fit["name"] == name].sort_values("age")
        if bars:
            ax.errorbar(part["age"], part["data"], yerr=2 * part["se"], fmt="o", ms=3, color="black",
                        capsize=2, label="data ± 2 s.e.")
        else:
            ax.plot(part["age"], part["data"], "o", ms=3, color="black", label="data")
        ax.plot(part["age"], part["model"], "-", color="tab:blue", label="model")
        ax.set_title(name, fontsize=9)
        ax.set_xlabel("age")
        ax.grid(alpha=0.3)
    if len(whole):
        ax = axes.flat[len(by_age)]
        x = np.arange(len(whole))
        if bars:
            ax.errorbar(x, whole["data"], yerr=2 * whole["se"], fmt="o", color="black", capsize=2)
        else:
            ax.plot(x, whole["data"], "o", color="black", label="data")
        ax.plot(x, whole["model"], "x", color="tab:blue", label="model")
        ax.set_xticks(x, whole["name"], rotation=45, ha="right", fontsize=7)
        ax.set_title("whole panel", fontsize=9)
        ax.grid(alpha=0.3)
    for ax in list(axes.flat)[panels:]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=8)
    fig.tight_layout()
    path = Path(path)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
