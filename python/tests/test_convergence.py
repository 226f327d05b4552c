"""Grid convergence: refined grids, and a one-period model whose refined
rules are known by hand."""

import numpy as np
import pytest

import durables
from durables.convergence import refine_grid

from conftest import needs_library


def test_refined_grids_keep_every_point_and_cut_every_interval():
    np.testing.assert_array_equal(refine_grid([0.0, 1.0, 1.0, 3.0], 2), [0.0, 0.5, 1.0, 1.0, 2.0, 3.0])
    np.testing.assert_allclose(refine_grid([-6.0, -3.0, 0.0, 4.0], 3), [-6, -5, -4, -3, -2, -1, 0, 4 / 3, 8 / 3, 4])


@needs_library
def test_one_period_model_refined_by_hand(small_model):
    # One decision, nothing after it, no borrowing, next assets never below
    # the grid: c is the largest level of Cdec the assets afford (the lowest
    # at A = 0, the fallback's), 1, 1, 2 and 3 on the grid, 1, 1, 2.5 and 3.5
    # refined.
    model = small_model.replace(Tstates=np.array([0.0, 1.0]), Astates=np.array([0.0, 1.25, 2.5, 3.5]),
                                Cdec=np.array([1.0, 2.0, 3.0, 4.0]), Idec=np.array([0.0]), downpaymentR=1.0)
    table = durables.convergence(model, factor=2, threads=2)
    assert table["d_c"].tolist() == pytest.approx([2 - 7 / 4])
    assert table["d_adjust"].tolist() == [0] and table["d_next_stock"].tolist() == [0]
    assert table["rules_changed"].tolist() == pytest.approx([1 / 2])
    by_grid = table.attrs["by_grid"]
    assert by_grid["Cdec"]["c"] == pytest.approx(1 / 7) and by_grid["Astates"]["c"] == 0
    assert table.attrs["verdict"].startswith("WARNING: grid convergence (every grid x2): the mean consumption "
                                             "moves by up to 14%")
    assert table.attrs["verdict"].endswith("refining Cdec moves the moments most")


@needs_library
def test_check_reports_it_and_refuses_a_bad_factor(small_model):
    table = durables.check(small_model, euler=0, grids=2)
    assert table.attrs["convergence"] is not None
    assert any(v.split(": ", 1)[1].startswith("grid convergence") for v in table.attrs["verdicts"])
    with pytest.raises(durables.BadArgument, match="refinement factor"):
        durables.convergence(small_model, factor=1)
