"""Distribution moments against simulated households: exact where the law of
motion stays on the grid, within a stated grid error where it does not."""

import numpy as np
import pytest

import durables
from durables.distribution import distribution, initial_distribution

from conftest import needs_library

pd = pytest.importorskip("pandas")

# Every quantity a multiple of 1/8 (income exp(0) = 1, R = 1, no
# depreciation, no debt): next assets and stocks land exactly on grid points,
# so households never leave them and the distribution is their exact law.
LATTICE = """
Tstates = {linspace = [0, 6, 7]}
beta = 0.95
rho = 2.0
theta = 0.3
R = 1.0
AfloorFnVersion = 0
downpaymentR = 1.0
delta = 0.0
FDC_multiplier = 0.5
Astates = {linspace = [0.0, 12.0, 97]}
Sstates = {linspace = [0.25, 3.25, 13]}
Cdec = {linspace = [0.125, 3.0, 24]}
Idec = [-0.5, -0.25, 0.0, 0.25, 0.5]
PIstates = [0.0]
transitionM = [[1.0]]
TSvals = [0.5, 1.0, 1.5]
TSprobabilities = [0.25, 0.5, 0.25]
cWindowDown = 2
cWindowUp = 2
iWindowDown = 1
iWindowUp = 1
search = "full"
"""

HOUSEHOLDS = 20000
# Moments compared, with the panel field whose mean (or share) they are.
COMPARED = {"A_mean": "A", "S_mean": "S", "c_mean": "c", "income_mean": "income",
            "adjuster_share": "adjust", "floor_share": "floor"}


def panel_moments(solution, households, initial, seed):
    """The compared moments of a simulated panel with their Monte Carlo
    standard errors, by (name, age)."""
    panel = durables.simulate(solution, households=households, seed=seed, initial=initial, threads=2)
    fields = {"A": panel.A, "S": panel.S, "c": panel.c, "income": panel.income,
              "adjust": (panel.option == 1).astype(float), "floor": ((panel.flags & 1) != 0).astype(float),
              "owner": (panel.S > 0).astype(float)}
    compared = dict(COMPARED)
    if solution.model.rent_grid.size:
        compared["homeownership_rate"] = "owner"
    out = {}
    for name, field in compared.items():
        x = fields[field]
        for t, age in enumerate(panel.ages):
            out[(name, float(age))] = (x[:, t].mean(), x[:, t].std(ddof=1) / np.sqrt(households))
    return out


def by_key(frame):
    return {(r.name, float(r.age)): r.value for r in frame.itertuples()}


def compare(frame, simulated, tolerance):
    """Each moment's gap beyond 4 Monte Carlo standard errors plus its grid
    tolerance; returns the failures."""
    exact = by_key(frame)
    failures = []
    for key, (mean, se) in simulated.items():
        allowed = 4 * se + tolerance(key[0], mean)
        if not abs(exact[key] - mean) <= allowed:
            failures.append((key, exact[key], mean, se))
    return failures


# Renters on the same lattice: the stock 0, rents and sales of the whole
# stock in multiples of 1/8 too.
RENTING_LATTICE = (LATTICE.replace("Sstates = {linspace = [0.25, 3.25, 13]}",
                                   "Sstates = [0.0, {linspace = [0.25, 3.25, 13]}]")
                   + "rent_grid = [0.5, 1.0]\nrent = 0.25\n")


@needs_library
@pytest.mark.parametrize("text", [LATTICE, RENTING_LATTICE], ids=["owners", "renting"])
def test_on_a_lattice_the_distribution_is_the_households_exact_law(text):
    model = durables.loads_model(text)
    solution = durables.solve(model, threads=2, progress=False)
    k = np.arange(HOUSEHOLDS)
    owned = model.Sstates[1] if model.rent_grid.size else model.Sstates[0]  # a third rent, with renting
    initial = {"A": 0.5 + 0.125 * (k % 9), "S": np.where(k % 3 == 0, model.Sstates[0], owned),
               "p": np.zeros(HOUSEHOLDS, np.int64)}
    frame = distribution(solution, initial=initial, threads=3)
    simulated = panel_moments(solution, HOUSEHOLDS, initial, seed=5)
    assert compare(frame, simulated, lambda name, mean: 0.0) == []
    # Something to compare: households adjust and hit the floor, and never leave the grids.
    values = by_key(frame)
    assert max(values[("adjuster_share", a)] for a in range(6)) > 0.05
    assert max(values[("floor_share", a)] for a in range(6)) > 0.05
    assert frame[frame.name.str.startswith("edge_")].value.max() == 0
    if model.rent_grid.size:  # renters buy and owners sell out
        owned = [values[("homeownership_rate", a)] for a in range(6)]
        assert 0 < min(owned) and max(owned) < 1 and len(set(owned)) > 1


# The grid error of examples/small.toml (16 asset points, 8 stock points):
# means within 10% of the simulated mean, shares within 0.1. The default
# model's grids make it smaller (bench/distribution_default.py).
def small_grid_tolerance(name, mean):
    return 0.1 * abs(mean) if name.endswith("_mean") else 0.1


@needs_library
def test_small_model_within_monte_carlo_and_grid_error(small_solution):
    table = {"A": [0.5, 1.5], "S": "lowest", "p": "stationary"}
    frame = distribution(small_solution, initial=table)
    simulated = panel_moments(small_solution, HOUSEHOLDS, table, seed=3)
    assert compare(frame, simulated, small_grid_tolerance) == []
    # Income follows the chain alone: no grid error at all.
    assert compare(frame[frame.name == "income_mean"], {k: v for k, v in simulated.items()
                                                        if k[0] == "income_mean"}, lambda n, m: 0.0) == []


@needs_library
def test_the_table_has_the_shape_of_a_panels_moments(small_solution):
    frame, masses = distribution(small_solution, states=True)
    again, masses_again = distribution(small_solution, states=True, threads=5)
    assert frame.equals(again) and np.array_equal(masses, masses_again)  # the same bits on any thread count
    panel_names = set(durables.moments(durables.simulate(small_solution, households=50)).name)
    names = set(frame.name)
    assert {"A_mean", "c_p50", "income_p90", "adjuster_share", "durable_income_ratio"} <= names & panel_names
    assert names - panel_names == {"edge_A_below", "edge_A_above", "edge_S_above"}
    assert list(frame.columns) == ["name", "age", "value"]
    assert masses.shape == small_solution.value.shape
    np.testing.assert_allclose(masses.sum(axis=(0, 1, 2)), 1.0, rtol=1e-12)


def test_initial_table_is_put_on_the_grid_exactly(small_model):
    m = small_model
    mass = initial_distribution(m, {"A": [0.5, 1.5], "S": "lowest", "p": 1})
    assert mass.sum() == pytest.approx(1.0, rel=1e-14)
    # The hat functions keep the mean of a uniform draw inside the grid.
    assert (mass.sum(axis=(1, 2)) @ m.Astates) == pytest.approx(1.0, rel=1e-14)
    assert mass[:, 0, 1].sum() == pytest.approx(1.0) and mass[:, 1:, :].sum() == 0
    # A range reaching below the grid puts that part on the first point.
    low = initial_distribution(m, {"A": [m.Astates[0] - 1, m.Astates[0]], "S": 0.3, "p": 0})
    assert low.sum(axis=(1, 2))[0] == pytest.approx(1.0 - 0.0) and low[:, :, 1:].sum() == 0


@pytest.mark.parametrize("initial, message", [
    (np.ones((2, 2, 2)), "shape"),
    ("uniform", "initial must be"),
    ({"A": [2, 1]}, "low <= high"),
    ({"A": np.array([1.0]), "S": np.array([0.1]), "p": np.array([9])}, "income-state indices"),
])
def test_bad_initial_distributions_are_refused(small_model, initial, message):
    with pytest.raises(durables.BadArgument, match=message):
        initial_distribution(small_model, initial)


@needs_library
def test_negative_mass_is_refused(small_solution):
    mass = initial_distribution(small_solution.model)
    mass[0, 0, 0] = -1e-9
    with pytest.raises(durables.BadArgument, match="finite masses >= 0"):
        distribution(small_solution, initial=mass)


@needs_library
def test_a_continuous_solution_reports_its_own_consumption_levels(small_model):
    solution = durables.solve(small_model.replace(search="continuous"), threads=2, progress=False)
    frame, masses = distribution(solution, initial={"A": [0.5, 1.5], "S": "lowest", "p": "stationary"}, states=True)
    c_mean = frame[frame.name == "c_mean"].value.to_numpy()
    rule = np.where(solution.feasible, solution.c_rule, solution.model.Cdec[0])
    expected = [(masses[..., t] * rule[..., t]).sum() / masses[..., t].sum() for t in range(rule.shape[3])]
    np.testing.assert_allclose(c_mean, expected, rtol=1e-12)
    assert not np.isin(solution.c_rule[solution.feasible], solution.model.Cdec).all()  # levels off the grid
