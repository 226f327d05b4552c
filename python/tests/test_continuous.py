"""The continuous search: closed-form optima (of consumption, and of the
investment too), never below the full grid search, households that
reproduce the solve, its check, and the switch of continuous investment."""

import hashlib

import numpy as np
import pytest

import durables
from durables.modelfile import with_search

from conftest import SMALL, needs_library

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


def test_purchase_at_the_collateral_floor_in_closed_form(small_model):
    """Continuous investment (docs/model.md, "Continuous search"). Two
    decisions, log utility of consumption alone (theta = 0), no depreciation,
    R = 1, an income y: the last decision keeps and consumes c1 = 1/(beta b)
    where it is rich, so that V1 = const + beta b A + beta g S, linear (and
    interpolated exactly) wherever A + (1 - d) S is well above c1. With g > b
    the first decision borrows to its collateral floor, c = M - d I with
    M = A - f S + (1 - d) S, and log(M - d I) + beta V1(y - (1 - d)(S + I),
    S + I) is largest at c* = d / K, K = beta^2 (g - b (1 - d)), off both
    grids."""
    beta, d, b, g, f, y = 0.95, 0.5, 1.0, 2.0, 0.01, 4.0
    model = small_model.replace(
        Tstates=np.array([0.0, 1.0, 2.0]), rho=1.0, theta=0.0, beta=beta, delta=0.0, downpaymentR=d,
        FDC_multiplier=f, AfloorFnVersion=0, R=1.0, TSvals=np.array([1.0]), TSprobabilities=np.array([1.0]),
        PIstates=np.array([0.0]), transitionM=np.array([[1.0]]), lnIncomeLevel=float(np.log(y)), PIgrowthR=0.0,
        wageHike=np.array([]), Hikestart=0, Astates=np.linspace(-10.0, 20.0, 61),
        Sstates=np.linspace(0.5, 20.0, 40), Cdec=np.geomspace(0.05, 5.0, 60),
        Idec=np.concatenate([np.linspace(-4.0, 0.0, 9), np.linspace(0.5, 10.0, 20)]), continuous_investment=True)
    A, S = model.Astates[:, None, None], model.Sstates[None, :, None]
    terminal = np.broadcast_to(b * A + g * S, model.value_shape[:3]).copy()
    solution = durables.solve(model, search="continuous", terminal_value=terminal, threads=2, progress=False)
    grid = durables.solve(model, search="full", terminal_value=terminal, threads=2, progress=False)
    c1 = 1 / (beta * b)
    V1 = np.log(c1) + beta * b * (y - c1)  # + beta b A + beta g S
    rich = np.broadcast_to((A + (1 - d) * S > 2) & (A < 15), grid.value.shape[:3])
    np.testing.assert_allclose(solution.value[..., 1][rich], (V1 + beta * b * A + beta * g * S
                                                             + 0 * solution.value[..., 1])[rich], atol=1e-8)
    K = beta * beta * (g - b * (1 - d))
    c_star = d / K
    I_star = (A - f * S + (1 - d) * S - c_star) / d
    Snext = S + I_star
    value = np.log(c_star) + beta * (V1 + beta * b * (y - (1 - d) * Snext) + beta * g * Snext)
    c, I, v = solution.c_rule[..., 0], solution.i_rule[..., 0], solution.value[..., 0]
    inside = np.broadcast_to((I_star > 0.5) & (I_star < 9.5) & (Snext < 19), c.shape) & (I > 0)
    value = np.broadcast_to(value, c.shape)[inside]
    assert inside.sum() > 200
    assert np.mean(~np.isin(I[inside], model.Idec)) > 0.9
    # The search's own tolerance: parabolic steps in I, never above the optimum.
    np.testing.assert_allclose(c[inside], c_star, rtol=5e-3)
    np.testing.assert_allclose(I[inside], np.broadcast_to(I_star, c.shape)[inside], atol=5e-3)
    assert np.all(v[inside] <= value + 1e-9) and np.all(v[inside] > value - 1e-5)
    assert np.all(v[inside] > grid.value[..., 0][inside] + 1e-3)


@pytest.mark.parametrize("riskless, investing", [(False, False), (True, False), (False, True)])
def test_households_on_grid_states_reproduce_the_continuous_solve(small_model, riskless, investing):
    """Also where every period is without income risk (docs/model.md,
    "Retirement"): the households then search that period's own tables; and
    with continuous investment, whose levels they carry out."""
    model = small_model.replace(search="continuous", continuous_investment=investing)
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
    off_idec = np.mean(~np.isin(solution.i_rule[solution.i_rule != -1], model.Idec))
    assert off_idec > 0.1 if investing else off_idec == 0
    if investing:  # the next stock of what was carried out
        np.testing.assert_array_equal(panel.s_next[feasible, 0],
                                      np.maximum((1 - model.delta) * model.Sstates[s] + panel.i[:, 0],
                                                 model.Sstates[0])[feasible])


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


# The bits of the continuous search without continuous investment (value,
# c_rule, i_rule of the small model), since its continuation is built on the
# expected value rows. Change it only with a change of the continuous search
# made on purpose.
SMALL_CONTINUOUS_SHA256 = "f414287d4259a72b"


def test_continuous_investment_left_off_changes_no_bit(small_model):
    solution = durables.solve(small_model.replace(search="continuous"), threads=3, progress=False)
    digest = hashlib.sha256()
    for array in (solution.value, solution.c_rule, solution.i_rule):
        digest.update(np.ascontiguousarray(array).tobytes())
    assert digest.hexdigest()[:16] == SMALL_CONTINUOUS_SHA256
    assert small_model.continuous_investment is False


def test_continuous_investment_key_is_read_checked_and_written_back(tmp_path, small_model):
    text = "continuous_investment = true\n" + SMALL.read_text(encoding="utf-8")
    model = durables.loads_model(text)
    assert model.continuous_investment is True and model == small_model.replace(continuous_investment=True)
    # Written out (Model.to_toml, a solve's model.toml, a saved solution), it stays.
    assert durables.loads_model(model.to_toml()) == model
    assert durables.loads_model(with_search(text, model.replace(search="continuous"))).continuous_investment
    solution = durables.solve(model.replace(search="continuous"), threads=2, progress=False)
    saved = durables.Solution.load(solution.save(tmp_path / "s.npz"))
    assert saved.model.continuous_investment is True
    np.testing.assert_array_equal(saved.i_rule, solution.i_rule)
    for bad in ("1", '"yes"'):
        with pytest.raises(durables.ModelError, match="continuous_investment.*must be true or false"):
            durables.loads_model(f"continuous_investment = {bad}\n" + text.split("\n", 1)[1])
    with pytest.raises(durables.ModelError, match="continuous_investment"):
        small_model.replace(continuous_investment="yes")
    # Renting is not refined, with the investment or without.
    renting = durables.load_model(SMALL.parent / "housing.toml").replace(search="continuous",
                                                                         continuous_investment=True)
    with pytest.raises(durables.LibraryError, match="not available with renting"):
        durables.solve(renting, threads=2, progress=False)
