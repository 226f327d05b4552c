"""The checks of an estimate (docs/estimation.md, "Checks of an estimate"):
the size of the global stage, the starts of the local runs in distinct
basins, the overidentification test, the standard errors at two Jacobian
steps, the worst-fitting moments, and the parameter labels and digits of
the tables.

Pure functions of arrays and tables: the estimation calls them and writes
what they find as WARNING lines, in its output and in its summaries.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["global_stage_size", "basin_starts", "j_test", "step_disagreements", "worst_moments",
           "SYMBOLS", "default_label", "row_digits", "STEP_TOLERANCE", "J_LEVEL"]

#: Standard errors at the Jacobian's steps and at twice them may differ by
#: this share before a warning: by a factor of sqrt(2), an elasticity of 1/2
#: to the step, halfway between moments that are smooth (the errors do not
#: move: elasticity 0) and a single jump inside the step (the slope falls
#: as 1/step, the errors are the step's own: elasticity 1).
STEP_TOLERANCE = math.sqrt(2.0) - 1.0
#: The overidentification test's level for a warning.
J_LEVEL = 0.01

#: The model's symbols (docs/model.md) of the keys an estimation usually frees, as LaTeX.
SYMBOLS = {
    "beta": r"$\beta$", "theta": r"$\theta$", "rho": r"$\rho$", "delta": r"$\delta$", "R": r"$R$",
    "FDC_multiplier": r"$f$", "downpaymentR": r"$d$", "PIgrowthR": r"$g$", "lnIncomeLevel": r"$\ell$",
    "income_process.persistence": r"$\rho_z$", "income_process.sigma": r"$\sigma_e$",
    "transitory_shocks.sigma": r"$\sigma$", "transitory_shocks.mu": r"$\mu$",
}


def default_label(key: str) -> str:
    """The model's symbol of a key, else the key itself (escaped for LaTeX)."""
    if key in SYMBOLS:
        return SYMBOLS[key]
    return r"\texttt{" + key.replace("_", r"\_") + "}"


def global_stage_size(parameters: int) -> int:
    """Sobol points of the global stage for q parameters: 64 q rounded up
    to a power of 2 (which balances the Sobol sequence): 64, 128, 256, 256,
    512, ..."""
    return 1 << max(0, math.ceil(math.log2(64 * max(1, parameters))))


def basin_starts(unit_points: np.ndarray, values: np.ndarray, count: int) -> list[int]:
    """Indices of the starts of ``count`` local runs among the global
    stage's points (in the unit cube): the best point, then the best points
    with no better point within the radius r = 2 n^(-1/q) (each the lowest
    of its own neighbourhood, so a basin of its own); when fewer of those
    exist, the best points at least r from every start chosen; then any.
    Points with an infinite objective are never starts."""
    x = np.asarray(unit_points, dtype=float)
    v = np.asarray(values, dtype=float)
    n, q = x.shape
    finite = [k for k in sorted(range(n), key=lambda k: (v[k], k)) if math.isfinite(v[k])]
    if not finite:
        return []
    radius = 2.0 * n ** (-1.0 / q)
    distance = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    lowest = [k for k in finite if not any(v[j] < v[k] for j in np.flatnonzero(distance[k] < radius) if j != k)]
    chosen = [finite[0]]
    for pool in (lowest, finite):
        for k in pool:
            if len(chosen) >= count:
                return chosen
            if k not in chosen and all(distance[k, c] >= radius for c in chosen):
                chosen.append(k)
    for k in finite:
        if len(chosen) >= count:
            break
        if k not in chosen:
            chosen.append(k)
    return chosen


def j_test(g: np.ndarray, G: np.ndarray, W: np.ndarray, omega: np.ndarray):
    """The overidentification test at the estimate: (J, degrees of freedom,
    p-value), or None when there are no more moments than parameters or
    the inputs are not finite. g: model minus data moments; G: the Jacobian;
    W: the weighting; omega: the covariance of g at the truth ((1 + 1/S) V).
    J = g' [Var g]^+ g with Var g = M omega M', M = I - G (G'WG)^-1 G'W, its
    pseudo-inverse taken on its k - q largest eigenvalues (J = g' omega^-1 g
    when W = omega^-1); chi-square with k - q degrees of freedom."""
    from scipy.stats import chi2

    k, q = G.shape
    dof = k - q
    if dof <= 0 or not (np.all(np.isfinite(g)) and np.all(np.isfinite(G)) and np.all(np.isfinite(omega))):
        return None
    try:
        M = np.eye(k) - G @ np.linalg.solve(G.T @ W @ G, G.T @ W)
    except np.linalg.LinAlgError:
        return None
    var = M @ omega @ M.T
    var = (var + var.T) / 2
    eigenvalues, vectors = np.linalg.eigh(var)
    top = np.argsort(eigenvalues)[::-1][:dof]
    if not np.all(eigenvalues[top] > 0):
        return None
    projected = vectors[:, top].T @ g
    J = float(np.sum(projected ** 2 / eigenvalues[top]))
    return J, dof, float(chi2.sf(J, dof))


def step_disagreements(keys, se_one, se_other, tolerance: float = STEP_TOLERANCE) -> list[tuple[str, float]]:
    """(key, relative difference) of the standard errors that differ by more
    than ``tolerance`` between the two Jacobian steps (or that are missing
    at either)."""
    out = []
    for key, a, b in zip(keys, se_one, se_other):
        if not (math.isfinite(a) and math.isfinite(b)) or max(a, b) <= 0:
            out.append((key, math.inf))
            continue
        difference = abs(a - b) / min(a, b) if min(a, b) > 0 else math.inf
        if difference > tolerance:
            out.append((key, difference))
    return out


def worst_moments(fit, omega: np.ndarray | None, count: int = 5):
    """The moments that fit worst: the fit table (name, age, data, model)
    with ``se`` (the square root of omega's diagonal, the standard error of
    model minus data) and ``t`` = (model - data) / se, the ``count`` largest
    |t| first (the largest |model - data| when omega is not known)."""
    table = fit[["name", "age", "data", "model"]].copy()
    gap = table["model"] - table["data"]
    if omega is not None and np.all(np.isfinite(np.diag(omega))):
        table["se"] = np.sqrt(np.maximum(np.diag(omega), 0))
        table["t"] = np.where(table["se"] > 0, gap / table["se"].where(table["se"] > 0, 1.0), math.inf)
        order = np.argsort(-np.abs(table["t"].to_numpy()), kind="stable")
    else:
        table["se"] = math.nan
        table["t"] = math.nan
        order = np.argsort(-np.abs(gap.to_numpy()), kind="stable")
    return table.iloc[order[:count]].reset_index(drop=True)


def row_digits(estimate: float, se: float) -> tuple[str, str]:
    """An estimate and its standard error at the same decimals: the error
    to two significant digits, the estimate to the same place (four
    significant digits without an error)."""
    if not math.isfinite(estimate):
        return "n/a", "n/a"
    if not math.isfinite(se) or se <= 0:
        return f"{estimate:.4g}", "n/a"
    decimals = max(0, 1 - math.floor(math.log10(se)))
    return f"{estimate:.{decimals}f}", f"{se:.{decimals}f}"
