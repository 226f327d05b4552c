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


def test_errors_match_the_known_next_rule(small_model):
    model = known_rule_model(small_model)
    solution = durables.solve(model, threads=2)
    errors = durables.euler_errors(solution, points="grid", threads=3)
    first = errors.t == 0
    defined = first & errors.defined
    assert defined.sum() > 20 and (first & (errors.kind == 2)).any()
    assert np.all(errors.kind[errors.t == 1] == 3)  # the last decision period

    C, P, w, eps = model.Cdec, model.transitionM, model.TSprobabilities, model.TSvals
    th, rho = model.theta, model.rho
    u_c = lambda c, S: (1 - th) * (S**th * c ** (1 - th)) ** (1 - rho) / c  # noqa: E731
    for k in np.flatnonzero(defined):
        A, S, p, c = errors.A[k], errors.S[k], errors.p[k], errors.c[k]
        S_next = max((1 - model.delta) * S, model.Sstates[0])
        y = np.exp(model.lnIncomeLevel + model.PIstates[p] + model.PIgrowthR * 1)
        A_next = model.R * (A - c) + eps * y
        c_next = np.array([C[C <= a].max() for a in A_next])  # eat everything, on the grid
        rhs = model.beta * model.R * sum(P[p, i] * np.dot(w, u_c(c_next, S_next)) for i in range(len(P)))
        c_tilde = (rhs / ((1 - th) * S ** (th * (1 - rho)))) ** (1 / ((1 - th) * (1 - rho) - 1))
        assert errors.error[k] == pytest.approx(abs(1 - c_tilde / c), rel=1e-12, abs=1e-15)
    assert np.isnan(errors.error[~errors.defined]).all()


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
