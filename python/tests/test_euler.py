"""Euler-equation errors: a model whose next consumption is known, the
households' points, and the inputs refused."""

import numpy as np
import pytest

import durables

from conftest import needs_library

pytestmark = needs_library


def known_rule_model(small_model):
    """Three periods, nothing to buy or sell, no borrowing (downpaymentR = 1):
    the last decision consumes the largest Cdec level its assets afford, so
    the Euler error of period 0 follows from the rule by hand."""
    return small_model.replace(Tstates=np.arange(3.0), Idec=np.array([0.0]), downpaymentR=1.0)


# The known-rule model and its variants: borrowing at a rate of its own
# (savings on both sides of the kink at 0), period 0 without income risk,
# and renters (the stock 0, one quantity to rent, nothing to buy).
KNOWN_RULE_CASES = {
    "plain": {},
    "borrowing rate": {"downpaymentR": 0.4, "R_borrow": 1.09},
    "riskless period": {"riskless_income_from": 1},
    "renters": {"Sstates": "renting", "rent_grid": np.array([0.7]), "rent": 0.06, "R_borrow": 1.09},
}


@pytest.mark.parametrize("case", KNOWN_RULE_CASES)
def test_errors_match_the_known_next_rule(small_model, case):
    changes = dict(KNOWN_RULE_CASES[case])
    if changes.get("Sstates") == "renting":
        changes["Sstates"] = np.concatenate([[0.0], small_model.Sstates])
    model = known_rule_model(small_model).replace(**changes)
    solution = durables.solve(model, threads=2)
    errors = durables.euler_errors(solution, points="grid", threads=3)
    first = errors.t == 0
    renting = model.rent_grid.size > 0
    defined = first & errors.defined & ((errors.S == 0) if renting else True)
    assert defined.sum() > 20 and (first & (errors.kind == 2)).any()
    assert np.all(errors.kind[errors.t == 1] == 3)  # the last decision period

    C, P, w, eps = model.Cdec, model.transitionM, model.TSprobabilities, model.TSvals
    if model.riskless_income_from:
        P, w, eps = np.eye(len(P)), np.array([1.0]), np.array([1.0])
    th, rho, d = model.theta, model.rho, model.downpaymentR
    u_c = lambda c, S: (1 - th) * (S**th * c ** (1 - th)) ** (1 - rho) / c  # noqa: E731
    rate = lambda a: model.R_borrow if a < 0 and model.R_borrow else model.R  # noqa: E731
    rent = model.rent * model.rent_grid[0] if renting else 0.0
    saw_debt = False
    for k in np.flatnonzero(defined):
        A, S, p, c = errors.A[k], errors.S[k], errors.p[k], errors.c[k]
        # A renter rents and stays; an owner keeps its depreciated stock.
        services = model.rent_grid[0] if renting else S
        S_next = 0.0 if renting else max((1 - model.delta) * S, model.Sstates[0])
        S_last = 0.0 if renting else max((1 - model.delta) * S_next, model.Sstates[0])
        y = np.exp(model.lnIncomeLevel + model.PIstates[p] + model.PIgrowthR * 1)
        a = A - (c + rent)
        saw_debt |= a < 0
        A_next = rate(a) * a + eps * y
        # The last decision eats all it may: down to the floor of the stock it carries.
        c_next = np.array([C[C <= x - rent - S_last * (d - 1)].max() for x in A_next])
        next_services = services if renting else S_next
        rhs = model.beta * rate(a) * sum(P[p, i] * np.dot(w, u_c(c_next, next_services)) for i in range(len(P)))
        c_tilde = (rhs / ((1 - th) * services ** (th * (1 - rho)))) ** (1 / ((1 - th) * (1 - rho) - 1))
        assert errors.error[k] == pytest.approx(abs(1 - c_tilde / c), rel=1e-12, abs=1e-15)
    assert np.isnan(errors.error[~errors.defined]).all()
    assert saw_debt == (case == "borrowing rate")


def test_households_reprice_their_own_decisions(small_solution):
    panel = durables.simulate(small_solution, households=300, seed=4, threads=2)
    errors = durables.euler_errors(small_solution, panel=panel, threads=7)
    again = durables.euler_errors(small_solution, households=300, seed=4, threads=1)
    np.testing.assert_array_equal(errors.c, panel.c.ravel())
    np.testing.assert_array_equal(errors.error, again.error)  # any thread count, the same bits
    counts = errors.counts()
    assert counts["last"] == 300 and counts["keep"] > 0 and counts["adjust"] > 0
    table = errors.summary()
    assert set(table["kind"]) == {"keep", "adjust", "all"} and table["n"].sum() == 2 * errors.defined.sum()
    assert errors.verdict().startswith("ok: Euler errors (households, full search): mean log10 -")


@pytest.mark.parametrize("kwargs, message", [
    ({"points": "corners"}, "points must be"),
    ({"points": "grid", "grid_stride": 0}, "grid_stride"),
    ({"search": "exact"}, "search must be"),
])
def test_bad_arguments(small_solution, kwargs, message):
    with pytest.raises(durables.BadArgument, match=message):
        durables.euler_errors(small_solution, **kwargs)


def test_survival_is_refused(small_model):
    solution = durables.solve(small_model, threads=2, survival=np.full(7, 0.99))
    with pytest.raises(durables.LibraryError, match="survival"):
        durables.euler_errors(solution, households=10)
