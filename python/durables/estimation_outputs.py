"""The files of an estimation: the estimates, summaries in Markdown and
LaTeX, the trace of every evaluation, the fit and the Jacobian.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

from .plots import pyplot

__all__ = ["write_results", "plot_fit", "OUTPUT_FILES"]

OUTPUT_FILES = ("estimates.csv", "summary.md", "summary.tex", "trace.csv", "fit.csv",
                "fit.png", "jacobian.csv")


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
    return notes


def _number(x: float, digits: int = 4) -> str:
    return "n/a" if not math.isfinite(x) else f"{x:.{digits}g}"


def write_results(result, out: str | os.PathLike) -> list[Path]:
    """Writes :data:`OUTPUT_FILES` into the directory out. estimates.csv,
    what makes a result, is removed first and written last, so that a
    folder left by a failed write never looks complete."""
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
    notes = _notes(result)
    md = ["| parameter | estimate | s.e. |", "|---|---:|---:|"]
    md += [f"| `{r.parameter}` | {_number(r.estimate)} | ({_number(r.se)}) |"
           for r in table.itertuples()]
    put("summary.md", "\n".join(md) + "\n\n" + "\n".join(notes) + "\n")

    def tex(s: str) -> str:
        return s.replace("\\", r"\textbackslash{}").replace("_", r"\_").replace("%", r"\%") \
                .replace("&", r"\&").replace("#", r"\#")

    rows = "\n".join(f"\\texttt{{{tex(r.parameter)}}} & {_number(r.estimate)} & "
                     f"({_number(r.se)}) \\\\" for r in table.itertuples())
    put("summary.tex", "\\begin{tabular}{lrr}\n\\hline\nParameter & Estimate & S.E. \\\\\n"
        f"\\hline\n{rows}\n\\hline\n\\end{{tabular}}\n"
        + "".join(f"% {tex(n)}\n" for n in notes))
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
    for ax, name in zip(axes.flat, by_age):
        part = fit[fit["name"] == name].sort_values("age")
        ax.plot(part["age"], part["data"], "o", ms=3, color="black", label="data")
        ax.plot(part["age"], part["model"], "-", color="tab:blue", label="model")
        ax.set_title(name, fontsize=9)
        ax.set_xlabel("age")
        ax.grid(alpha=0.3)
    if len(whole):
        ax = axes.flat[len(by_age)]
        x = np.arange(len(whole))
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
