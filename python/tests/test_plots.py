"""Plots, drawn from a hand-made solution (no library needed)."""

import numpy as np
import pytest

import durables
from durables import plots


@pytest.fixture(scope="module")
def made_solution(small_model):
    """A solution of the small model's shape with every kind of state:
    keep, adjust, fallback, cornered and no feasible choice."""
    m = small_model
    rng = np.random.default_rng(7)
    value = -np.abs(rng.normal(10, 2, m.value_shape))
    value[..., -1] = 0.0
    c = rng.choice(m.Cdec[1:], m.rule_shape)
    i = np.where(rng.random(m.rule_shape) < 0.5, 0.0, rng.choice(m.Idec, m.rule_shape))
    c[0, :, :, :], i[0, :, :, :] = m.Cdec[0], 0.0              # fallback at the lowest assets
    value[1, :, :, :-1] = -1e305                                # cornered
    c[2, 0, :, :], i[2, 0, :, :] = -1.0, -1.0                   # no feasible choice
    value[2, 0, :, :-1] = durables.MINUS_INFINITY
    return durables.Solution(value=value, c_rule=c, i_rule=i, model=m)


def test_state_classes_partition_the_grid(made_solution):
    masks = plots._masks(made_solution, 1, 0)
    stacked = np.stack(list(masks.values())).astype(int)
    assert np.all(stacked.sum(axis=0) == 1)
    assert masks["fallback"][0].all() and masks["cornered"][1].all()
    assert masks["infeasible"][2, 0] and not masks["infeasible"][2, 1:].any()
    assert masks["adjust"].any() and masks["keep"].any()


def test_plots_are_written(made_solution, tmp_path):
    files = plots.write_plots(made_solution, tmp_path / "png")
    assert [f.name for f in files] == list(plots.PLOT_FILES)
    for f in files:
        data = f.read_bytes()
        assert data.startswith(b"\x89PNG") and len(data) > 20_000, f.name


def test_plots_of_a_solution_read_from_csv(made_solution, tmp_path):
    # Without the model there is no chosen stock or fallback class, but the plots still draw.
    path = made_solution.to_csv(tmp_path / "s.csv")
    bare = durables.Solution.from_csv(path)
    files = plots.write_plots(bare, tmp_path, p=0, t=made_solution.numTstates - 2)
    assert all(f.stat().st_size > 20_000 for f in files)


@pytest.mark.parametrize("p, t, words", [(3, 0, "income state 3"), (0, 7, "period 7"),
                                         (-1, 0, "income state -1")])
def test_choice_of_state_outside_the_grid_is_refused(made_solution, tmp_path, p, t, words):
    with pytest.raises(ValueError, match=words):
        plots.write_plots(made_solution, tmp_path, p=p, t=t)


def test_asset_ticks_are_round_and_spread():
    ticks = plots._asinh_ticks(-4.0, 40.0, 2.2)
    assert {-4.0, 0.0, 1.0, 10.0, 40.0} <= set(ticks)
    f = np.arcsinh(np.array(ticks) / 2.2)
    assert np.all(np.diff(f) >= 0.07 * (f[-1] - f[0]) - 1e-12)
