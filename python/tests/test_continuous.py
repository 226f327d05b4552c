"""The continuous search: a closed-form optimum, never below the full grid
search, households that reproduce the solve, and its check."""

import numpy as np
import pytest

import durables

from conftest import needs_library

pytestmark = needs_library


def test_one_period_optimum_in_closed_form(small_model):
    """One decision, log utility, a bequest linear in assets (interpolated
    exactly), no income: u = theta log S + (1 - theta) log c + beta b (A - c)
    has its optimum at c = (1 - theta) / (beta b)."""
    b = 0.8
    model = small_model.replace(Tstates=np.array([0.0, 1.0]), rho=1.0, Idec=np.array([0.0]), TSvals=np.array([0.0]),
                                TSprobabilities=np.array([1.0]), R=1.0, downpaymentR=1.0,
                                Astates=np.linspace(0.0, 12.0, 25), Cdec=np.geomspace(0.05, 5.0, 30))
    terminal = np.broadcast_to(b * model.Astates[:, None, None], model.value_shape[:3]).copy()
    solution = durables.solve(model, search="continuous", terminal_value=terminal, threads=2)
    grid = durables.solve(model, search="full", terminal_value=terminal, threads=2)
    c_star = (1 - model.theta) / (model.beta * b)
    A = model.Astates[:, None, None]
    S = model.Sstates[None, :, None]
    interior = np.broadcast_to(A > c_star + 0.2, model.value_shape[:3])  # well inside the budget
    value = (model.theta * np.log(S) + (1 - model.theta) * np.log(c_star) + model.beta * b * (A - c_star))
    c = solution.c_rule[..., 0]
    assert interior.sum() > 100
    np.testing.assert_allclose(c[interior], c_star, rtol=2e-5)
    np.testing.assert_allclose(solution.value[..., 0][interior], np.broadcast_to(value, c.shape)[interior],
                               rtol=0, atol=1e-10)
    # The grid's best is a level of Cdec, up to half a step away.
    assert np.all(np.isin(grid.c_rule[..., 0][interior], model.Cdec))
    assert np.all(solution.value[..., 0] >= grid.value[..., 0])


@pytest.mark.parametrize("riskless", [False, True])
def test_households_on_grid_states_reproduce_the_continuous_solve(small_model, riskless):
    """Also where every period is without income risk (docs/model.md,
    "Retirement"): the households then search that period's own tables."""
    model = small_model.replace(search="continuous")
    if riskless:
        model = model.replace(riskless_income_from=int(model.Tstates[0]) + 1)
    solution = durables.solve(model, threads=3)
    nA, nS, nP = model.value_shape[:3]
    a, s, p = (x.ravel() for x in np.meshgrid(np.arange(nA), np.arange(nS), np.arange(nP), indexing="ij"))
    initial = {"A": model.Astates[a].astype(float), "S": model.Sstates[s].astype(float), "p": p.astype(np.int64)}
    panel = durables.simulate(solution, households=a.size, initial=initial, threads=2)
    assert panel.search == "continuous"
    feasible = solution.c_rule[a, s, p, 0] != -1
    np.testing.assert_array_equal(panel.c[feasible, 0], solution.c_rule[a, s, p, 0][feasible])
    np.testing.assert_array_equal(panel.i[feasible, 0], solution.i_rule[a, s, p, 0][feasible])
    np.testing.assert_array_equal(panel.value[:, 0], solution.value[a, s, p, 0])
    # Levels off the grid of Cdec: the rules are continuous.
    assert np.mean(~np.isin(solution.c_rule[solution.c_rule != -1], model.Cdec)) > 0.5


def test_check_compares_with_the_full_search(small_model):
    table = durables.check(small_model.replace(search="continuous"), euler=200)
    assert table.attrs["search"] == "continuous" and (table["full_better"] == 0).all()
    assert table.attrs["verdicts"][0].startswith("ok: continuous search: every value at least the full")


@pytest.mark.parametrize("parameter, values, tolerance", [
    ("FDC_multiplier", np.linspace(0.10, 0.16, 31), 1e-3),
    ("beta", np.linspace(0.93, 0.99, 31), 5e-4),
])
def test_mean_consumption_is_smooth_in_the_parameters(small_model, parameter, values, tolerance):
    """The rule moment of consumption along a parameter: each step between
    neighbouring values departs from the median step (the trend the sampling
    explains) by less than the tolerance with continuous levels, and the
    grid's levels make it jump by more than twice that departure (the
    adjuster share stays a count of discrete choices in both)."""
    from durables.convergence import rule_moments

    def jumps(search):
        means = [rule_moments(small_model, durables.solve(small_model.replace(**{parameter: float(x)}),
                                                          search=search, threads=2, progress=False))["c"].mean()
                 for x in values]
        steps = np.diff(means)
        return np.abs(steps - np.median(steps))

    continuous, full = jumps("continuous"), jumps("full")
    assert continuous.max() < tolerance
    assert full.max() > 2 * continuous.max()
