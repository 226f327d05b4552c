"""The checks of an estimate: the J test's size, the basins of the starts,
the digits of the tables."""

import math

import numpy as np
import pytest

from durables.diagnostics import (basin_starts, global_stage_size, j_test, row_digits, step_disagreements,
                                  worst_moments)

pd = pytest.importorskip("pandas")


@pytest.mark.parametrize("efficient", [True, False])
def test_j_test_rejects_at_its_level_when_the_model_is_right(efficient):
    # A linear moment model m(theta) = G theta with moments of covariance omega,
    # estimated by minimum distance with the efficient or an arbitrary weighting:
    # at the 5% level J rejects 5% of 2000 replications (fixed seed; within 4
    # binomial standard errors), and nearly always when one moment is biased.
    rng = np.random.default_rng(7)
    k, q, reps = 6, 2, 2000
    G = rng.normal(size=(k, q))
    root = rng.normal(size=(k, k)) * 0.3 + np.eye(k)
    omega = root @ root.T
    W = np.linalg.inv(omega) if efficient else np.diag(rng.uniform(0.5, 2.0, k))
    truth = np.array([0.4, -1.0])

    def rejection_rate(bias):
        rejected = 0
        for _ in range(reps):
            data = G @ truth + root @ rng.normal(size=k) + bias
            theta = np.linalg.solve(G.T @ W @ G, G.T @ W @ data)
            J, dof, p = j_test(G @ theta - data, G, W, omega)
            assert dof == k - q
            rejected += p < 0.05
        return rejected / reps

    assert abs(rejection_rate(0.0) - 0.05) < 4 * math.sqrt(0.05 * 0.95 / reps)
    assert rejection_rate(np.array([0, 0, 6.0, 0, 0, 0])) > 0.9


def test_j_test_needs_more_moments_than_parameters():
    G = np.eye(2)
    assert j_test(np.zeros(2), G, np.eye(2), np.eye(2)) is None


def test_starts_come_from_distinct_basins():
    # Two basins: a deep narrow one at (0.8, 0.8) and a wide shallow one at (0.2, 0.3);
    # the best few points all sit in the deep one, the second start must not.
    from scipy.stats import qmc

    x = qmc.Sobol(2, scramble=True, seed=1).random(128)
    deep = 50 * ((x - [0.8, 0.8]) ** 2).sum(axis=1) - 1.0
    wide = 2 * ((x - [0.2, 0.3]) ** 2).sum(axis=1) - 0.5
    values = np.minimum(deep, wide)
    values[5] = math.inf  # a point that failed is never a start
    starts = basin_starts(x, values, 3)
    assert starts[0] == int(np.argmin(values))
    assert len(set(starts)) == 3 and 5 not in starts
    near = lambda k, c: np.linalg.norm(x[k] - c) < 0.3  # noqa: E731
    assert near(starts[0], [0.8, 0.8]) and any(near(k, [0.2, 0.3]) for k in starts[1:])


@pytest.mark.parametrize("q, points", [(1, 64), (2, 128), (3, 256), (4, 256), (5, 512)])
def test_global_stage_grows_with_the_parameters(q, points):
    assert global_stage_size(q) == points


@pytest.mark.parametrize("estimate, se, text", [
    (0.13264, 0.00221, ("0.1326", "0.0022")),
    (0.925, 0.0314, ("0.925", "0.031")),
    (12.3456, 1.5, ("12.3", "1.5")),
    (1234.5, 250.0, ("1234", "250")),
    (0.5, math.nan, ("0.5", "n/a")),
    (math.nan, 0.1, ("n/a", "n/a")),
])
def test_estimate_and_error_share_their_decimals(estimate, se, text):
    assert row_digits(estimate, se) == text


def test_step_disagreements_and_worst_moments():
    # A factor of sqrt 2 (1.414) is allowed, in either direction.
    assert step_disagreements(["a", "b", "c", "d"], [1.0, 1.0, 0.0, 1.5], [1.4, 1.5, 0.0, 1.0]) == [
        ("b", pytest.approx(0.5)), ("c", math.inf), ("d", pytest.approx(0.5))]
    fit = pd.DataFrame({"name": ["x", "y", "z"], "age": [1.0, 2.0, math.nan], "data": [1.0, 2.0, 3.0],
                        "model": [1.1, 2.0, 2.0]})
    worst = worst_moments(fit, np.diag([0.01, 1.0, 4.0]), count=2)
    assert list(worst["name"]) == ["x", "z"] and worst["t"].iloc[1] == pytest.approx(-0.5)
