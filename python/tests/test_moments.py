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


@needs_library
def test_renting_households_rent_and_their_homeownership_is_counted(small_model):
    model = small_model.replace(Sstates=np.concatenate([[0.0], small_model.Sstates]),
                                rent_grid=np.array([0.5, 1.0, 2.0]), rent=0.5)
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
