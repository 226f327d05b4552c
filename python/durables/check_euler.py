"""The Euler-equation errors in the accuracy check (:mod:`durables.check`):
the errors of households simulated from the checked solve, by period, and
their verdict (docs/model.md, "Euler-equation errors").
"""

from __future__ import annotations

import numpy as np

from .solution import Solution

__all__ = ["EULER_HOUSEHOLDS", "EULER_WARNING", "check_households", "euler_columns", "euler_lines", "survival_risk"]

#: Households whose Euler-equation errors the check measures (by default).
EULER_HOUSEHOLDS = 1000
#: A mean log10 Euler error above this is a warning (errors of 3% and more).
EULER_WARNING = -1.5


def check_households(model, checked, mode, households, threads):
    """(solution, panel): households simulated from the checked solve (the
    model's initial states, seed 0), whose Euler errors and grid edges the
    check reports; (solution, None) when households is 0."""
    from .simulate import simulate

    solution = checked if checked.model is not None else Solution(checked.value, checked.c_rule,
                                                                   checked.i_rule, model=model)
    if not households:
        return solution, None
    # A windowed solve's households search the windows around its rules.
    return solution, simulate(solution, households=households, seed=0, search=mode, threads=threads or 0)


def euler_columns(model, solution, panel, threads, table):
    """The Euler-equation errors of the checked solve's households into the
    table's euler_* columns; None without households or under survival risk."""
    from .euler import euler_errors

    if panel is None or survival_risk(model):
        return None
    if solution.survival is not None and np.any(solution.survival != 1):
        return None  # the Euler errors are defined without survival risk only
    errors = euler_errors(solution, panel=panel, threads=threads or 0)
    log10 = errors.log10
    for name, mask in (("euler_mean", errors.defined), ("euler_keep", errors.kind == 0),
                       ("euler_adjust", errors.kind == 1), ("euler_p90", errors.defined)):
        column = np.full(len(table), np.nan)
        for t in range(len(table)):
            values = log10[mask & (errors.t == t)]
            if values.size:
                column[t] = np.percentile(values, 90) if name == "euler_p90" else values.mean()
        table[name] = column
    return errors


def survival_risk(model) -> bool:
    """Whether the model's end of life has survival below 1, under which the
    Euler errors are not defined (docs/model.md, "Euler-equation errors")."""
    return model.survival is not None and bool(np.any(model.survival < 1))


def euler_verdict(errors, mode) -> str:
    line = errors.verdict()
    if line.startswith("ok:") and errors.mean() > EULER_WARNING:
        hint = ("finer state grids (Astates) lower them" if mode == "continuous" else
                "a finer consumption grid or search = \"continuous\" lowers them")
        line = "WARNING:" + line[3:] + "; " + hint
    return line


def euler_lines(model, mode, errors) -> list[str]:
    """The check's verdict on the Euler errors (none without them, unless
    survival risk is why)."""
    lines = []
    if errors is not None:
        lines.append(euler_verdict(errors, mode))
    elif survival_risk(model):
        lines.append("ok: Euler-equation errors: not computed, they are defined without survival risk and "
                     "the model's survival is below 1")
    return lines
