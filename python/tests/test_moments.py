"""Moments of a panel computed by hand, and the same moments accumulated
range by range."""

import math

import numpy as np
import pytest

import durables
from durables.moments import BINS
from durables.panel import Panel

from conftest import needs_library

pd = pytest.importorskip("pandas")


def hand_panel():
    """Four households, three periods (ages 30, 31, 32)."""
    f = np.float64
    fields = {
        "A": np.array([[1, 2, 3], [3, 2, 1], [5, 5, 5], [7, 0, -1]], f),
        "S": np.array([[1, 1, 2], [2, 2, 2], [0, 4, 4], [1, 1, 1]], f),
        "c": np.array([[0.5, 0.5, 1], [1, 1, 1], [2, 2, 2], [0.5, 1, 2]], f),
        "income": np.array([[1, 1, 2], [2, 2, 2], [1, 1, 1], [2, 2, 1]], f),
        # adjust at: h0 t0,t2; h1 never; h2 t0,t1; h3 t1
        "option": np.array([[1, 0, 1], [0, 0, 0], [1, 1, 0], [0, 1, 2]], np.int32),
        "flags": np.array([[1, 0, 0], [0, 0, 1], [0, 0, 0], [1, 1, 1]], np.int32),
    }
    return Panel(fields, ages=[30.0, 31.0, 32.0])


def value(frame, name, age=None):
    rows = frame[(frame.name == name) & (frame.age.isna() if age is None else frame.age == age)]
    assert len(rows) == 1, (name, age)
    return float(rows.value.iloc[0])


def test_moments_of_a_hand_computed_panel():
    m = durables.moments(hand_panel())
    assert list(m.columns) == ["name", "age", "value"]
    assert value(m, "A_mean", 30) == 4.0
    # Inverted empirical distribution: the smallest value whose share at or below reaches q.
    assert (value(m, "A_p10", 30), value(m, "A_p50", 30), value(m, "A_p90", 30)) == (1.0, 3.0, 7.0)
    assert (value(m, "A_p10", 32), value(m, "A_p50", 32), value(m, "A_p90", 32)) == (-1.0, 1.0, 5.0)
    assert value(m, "S_mean", 31) == 2.0 and value(m, "c_p50", 30) == 0.5
    assert value(m, "income_mean", 32) == 1.5
    assert value(m, "adjuster_share", 30) == 0.5 and value(m, "adjuster_share", 31) == 0.5
    assert value(m, "floor_share", 32) == 0.5
    assert value(m, "durable_income_ratio", 32) == 9 / 6
    # At risk after a first adjustment: d = 1: h0 t1 (no), h2 t1 (yes), h2... t2 (no), h3 t2 (no);
    # d = 2: h0 t2 (yes).
    assert value(m, "adjust_hazard_1") == pytest.approx(1 / 4)
    assert value(m, "adjust_hazard_2") == 1.0
    assert not (m.name == "adjust_hazard_3").any()
    assert math.isnan(m[m.name == "adjust_hazard_1"].age.iloc[0])
    assert not (m.name == "homeownership_rate").any()  # no renting
    # With renting (a panel that records the quantity rented), the owners' share: S > 0.
    fields = dict(hand_panel().fields, rented=np.where(hand_panel().S == 0, 1.0, 0.0))
    m = durables.moments(Panel(fields, ages=[30.0, 31.0, 32.0]))
    assert (value(m, "homeownership_rate", 30), value(m, "homeownership_rate", 31)) == (0.75, 1.0)


def test_extra_moment_functions():
    def rich(panel):
        return {"share_rich_at_30": float(np.mean(panel.A[:, 0] > 4))}

    def by_age(panel):
        return pd.DataFrame({"name": "c_max", "age": panel.ages, "value": panel.c.max(axis=0)})

    m = durables.moments(hand_panel(), extra=[rich, by_age])
    assert value(m, "share_rich_at_30") == 0.5
    assert value(m, "c_max", 32) == 2.0
    with pytest.raises(TypeError, match="dict or a DataFrame"):
        durables.moments(hand_panel(), extra=lambda panel: 3.0)


@needs_library
def test_moments_accumulated_by_ranges_match_the_whole_panel(small_solution):
    panel = durables.simulate(small_solution, households=900, seed=4, search="local")
    whole = durables.moments(panel, extra=lambda p: {"mean_c": float(p.c.mean())})
    chunked = durables.simulate_moments(small_solution, 900, seed=4, search="local", chunk=250,
                                        extra=lambda p: {"mean_c": float(p.c.mean())})
    both = whole.merge(chunked, on=["name", "age"], how="outer", suffixes=("_whole", "_chunked"))
    assert not both.isna()[["value_whole", "value_chunked"]].any().any()
    # Means to rounding, the others exactly; A and S percentiles within half a bin.
    binned = both.name.str.match(r"^[AS]_p\d+$")
    exact = both[~binned]
    assert np.allclose(exact.value_whole, exact.value_chunked, rtol=1e-12, atol=1e-12)
    m = small_solution.model
    widest = 3 * max(m.Astates[-1] - m.Astates[0], m.Sstates[-1] - m.Sstates[0] + m.Idec.max(), 1.0) / BINS
    assert (both[binned].value_whole - both[binned].value_chunked).abs().max() <= widest / 2


def renting(model):
    return model.replace(Sstates=np.concatenate([[0.0], model.Sstates]), rent_grid=np.array([0.5, 1.0, 2.0]),
                         rent=0.5)


@needs_library
def test_renting_households_rent_and_their_homeownership_is_counted_and_drawn(small_model):
    model = renting(small_model)
    assert durables.loads_model(model.to_toml()) == model
    solution = durables.solve(model, threads=2, progress=False)
    panel = durables.simulate(solution, households=600, seed=3, initial={"A": [0.5, 3.0], "S": "lowest",
                                                                          "p": "stationary"})
    renter = panel.S == 0
    assert renter[:, 0].all()  # the lowest stock is the renter's
    assert np.array_equal(panel.rented > 0, renter) and np.isin(panel.rented[renter], model.rent_grid).all()
    whole = durables.moments(panel)
    chunked = durables.simulate_moments(solution, 600, seed=3, chunk=250, initial={"A": [0.5, 3.0], "S": "lowest",
                                                                                 "p": "stationary"})
    rate = whole[whole.name == "homeownership_rate"].value.to_numpy()
    assert np.array_equal(rate, chunked[chunked.name == "homeownership_rate"].value.to_numpy())
    assert rate[0] == 0 and rate.max() > 0  # renters buy
    # The profiles show it, in a panel of its own; a model without renting keeps its four.
    from durables.panel_plots import plot_profiles
    fig = plot_profiles(whole)
    owned = [ax for ax in fig.axes if ax.get_title().startswith("homeownership")]
    assert len(fig.axes) == 5 and len(owned) == 1
    assert np.array_equal(owned[0].lines[0].get_ydata(), rate)
    without = plot_profiles(whole[whole.name != "homeownership_rate"])
    assert len(without.axes) == 4 and not any(ax.get_title().startswith("homeownership") for ax in without.axes)


@needs_library
def test_a_share_of_owners_starts_owning_and_the_others_rent(small_model):
    from durables.distribution import initial_distribution
    from durables.simulate import initial_states
    model = renting(small_model)
    table = {"A": [0.5, 3.0], "S": [1.0, 2.0], "p": "stationary"}
    A, S, p = initial_states(model, 20000, seed=3, initial={**table, "owners": 0.4})
    A0, S0, p0 = initial_states(model, 20000, seed=3, initial=table)
    owner = S > 0
    # 4 standard deviations of a binomial share (0.0035); A and p are the draws without owners.
    assert abs(owner.mean() - 0.4) < 0.014
    assert np.array_equal(A, A0) and np.array_equal(p, p0) and np.array_equal(S[owner], S0[owner])
    mass = initial_distribution(model, {**table, "owners": 0.4})
    assert math.isclose(mass[:, 0, :].sum(), 0.6, rel_tol=1e-12) and math.isclose(mass.sum(), 1.0, rel_tol=1e-12)
    # In a model file; refused without renting, for owners of no stock, and outside [0, 1].
    text = model.to_toml() + '\n[simulation]\nA = [0.5, 3.0]\nS = [1.0, 2.0]\nowners = 0.4\n'
    solution = durables.solve(durables.loads_model(text), threads=2, progress=False)
    panel = durables.simulate(solution, households=2000, seed=3)
    assert np.array_equal(panel.S[:, 0], S[:2000])
    exact = durables.distribution(solution, threads=2)
    assert math.isclose(exact[exact.name == "homeownership_rate"].value.iloc[0], 0.4, rel_tol=1e-12)
    for bad, message in ((small_model.to_toml() + '\n[simulation]\nS = 1.0\nowners = 0.4\n', "needs renting"),
                         (text.replace("S = [1.0, 2.0]", 'S = "lowest"'), "must be above 0"),
                         (text.replace("owners = 0.4", "owners = 1.5"), "share from 0 to 1")):
        with pytest.raises(durables.ModelError, match=f"simulation.owners.*{message}"):
            durables.loads_model(bad)
    with pytest.raises(durables.BadArgument, match="initial owners: a share of owners needs renting"):
        durables.simulate(durables.solve(small_model, threads=2, progress=False), households=3,
                          initial={**table, "owners": 0.4})
