"""Simulated households: the solve's decisions on grid states, the random
numbers (independent of ranges and threads, the same as numpy's Philox,
frequencies by a chi-square test), initial states, and the end of life."""

import sys

import numpy as np
import pytest

import durables
import durables.initial  # noqa: F401
import durables.simulate  # noqa: F401 - the module, shadowed by the function in the package
from durables.panel import Panel

from conftest import needs_library

sim = sys.modules["durables.simulate"]
initial = sys.modules["durables.initial"]

pytestmark = needs_library


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64 if a.dtype == np.float64 else np.uint32)


def same_panels(a, b):
    return a.fields.keys() == b.fields.keys() and all(
        np.array_equal(bits(a.fields[k]), bits(b.fields[k])) for k in a.fields)


@pytest.fixture(scope="module")
def three_periods(small_model):
    """Three periods: both decision periods search fixed ranges, so the
    solve's rules there are the full search's."""
    model = small_model.replace(Tstates=np.arange(3.0))
    return durables.solve(model, threads=2, progress=False)


def test_households_on_grid_states_take_the_solves_decision(three_periods):
    solution = three_periods
    m = solution.model
    a, s, p = np.meshgrid(np.arange(m.numAstates), np.arange(m.numSstates), np.arange(m.numPIstates),
                          indexing="ij")
    a, s, p = a.ravel(), s.ravel(), p.ravel()
    initial = {"A": m.Astates[a], "S": m.Sstates[s], "p": p.astype(np.int64)}
    panel = durables.simulate(solution, households=a.size, initial=initial, threads=3)
    assert np.array_equal(bits(panel.value[:, 0]), bits(solution.value[a, s, p, 0]))
    feasible = panel.option[:, 0] != 3
    assert np.array_equal(bits(np.where(feasible, panel.c[:, 0], -1.0)), bits(solution.c_rule[a, s, p, 0]))
    assert np.array_equal(bits(np.where(feasible, panel.i[:, 0], -1.0)), bits(solution.i_rule[a, s, p, 0]))


def test_local_is_the_earlier_word_for_windowed(small_solution):
    windowed = durables.simulate(small_solution, households=200, seed=5, search="windowed")
    local = durables.simulate(small_solution, households=200, seed=5, search="local")
    full = durables.simulate(small_solution, households=200, seed=5, search="full")
    assert same_panels(windowed, local) and local.search == "windowed"
    assert not same_panels(windowed, full)


@pytest.mark.parametrize("search", ["full", "windowed"])
def test_ranges_and_threads_give_the_same_households(small_solution, search):
    whole = durables.simulate(small_solution, households=300, seed=11, search=search, threads=1)
    parts = [durables.simulate(small_solution, households=n, seed=11, search=search, threads=t, first=f)
             for f, n, t in ((0, 120, 4), (120, 1, 2), (121, 179, 7))]
    for name, arr in whole.fields.items():
        joined = np.concatenate([part.fields[name] for part in parts])
        assert np.array_equal(bits(arr), bits(joined)), name
    assert same_panels(whole, durables.simulate(small_solution, households=300, seed=11, search=search,
                                                threads=5))
    other = durables.simulate(small_solution, households=300, seed=12, search=search)
    assert not np.array_equal(whole.shock, other.shock)


def test_the_random_words_are_philox4x64_as_numpy_has_it():
    words = sim.random_words(2**64 - 5, 17, 1, 2**40, 3)
    for k in range(3):
        # numpy's Philox generates from its counter plus one.
        g = np.random.Philox(key=np.array([2**64 - 5, 0], dtype=np.uint64),
                             counter=np.array([2**40 + k - 1, 17, 1, 0], dtype=np.uint64))
        assert np.array_equal(g.random_raw(4), words[k])


def test_transitions_and_shocks_follow_their_probabilities(small_solution):
    """Chi-square tests at a fixed seed, 1% level: the next income state from
    each row of transitionM, the shock from TSprobabilities."""
    stats = pytest.importorskip("scipy.stats")
    m = small_solution.model
    panel = durables.simulate(small_solution, households=4000, seed=2024, search="local")
    now, later = panel.p[:, :-1].ravel(), panel.p[:, 1:].ravel()
    for row in range(m.numPIstates):
        counts = np.bincount(later[now == row], minlength=m.numPIstates)
        expected = m.transitionM[row] * counts.sum()
        keep = expected > 0
        assert counts[~keep].sum() == 0
        assert stats.chisquare(counts[keep], expected[keep]).pvalue > 0.01, row
    shocks = np.bincount(panel.shock.ravel(), minlength=m.numTSvals)
    assert stats.chisquare(shocks, m.TSprobabilities * shocks.sum()).pvalue > 0.01


def test_draws_by_inverse_cdf_from_the_left():
    p = np.array([0.25, 0.0, 0.5, 0.25])
    u = np.array([0.0, 0.2499999, 0.25, 0.7499999, 0.75, 0.9999999])
    assert initial.draw_index(u, p).tolist() == [0, 0, 2, 2, 3, 3]
    assert initial.draw_index(np.array([0.95]), np.array([0.3, 0.3, 0.3, 0.0])).tolist() == [2]


def test_initial_states_from_tables_and_arrays(small_solution):
    m = small_solution.model
    A, S, p = sim.initial_states(m, 20000, seed=3, initial={"A": [1.0, 2.0], "S": 0.5, "p": "stationary"})
    assert A.min() >= 1.0 and A.max() < 2.0 and abs(A.mean() - 1.5) < 0.01
    assert np.all(S == 0.5)
    pi = sim.stationary_distribution(m.transitionM)
    assert np.allclose(pi @ m.transitionM, pi)
    assert np.abs(np.bincount(p, minlength=m.numPIstates) / p.size - pi).max() < 0.015
    # The same households, drawn in two ranges.
    A2, _, p2 = sim.initial_states(m, 5, seed=3, initial={"A": [1.0, 2.0], "S": 0.5, "p": "stationary"},
                                   first=100)
    assert np.array_equal(A2, A[100:105]) and np.array_equal(p2, p[100:105])
    _, S0, p0 = sim.initial_states(m, 3, seed=0, initial={"p": 2})
    assert np.all(S0 == m.Sstates[0]) and np.all(p0 == 2)


@pytest.mark.parametrize("initial, message", [
    ({"A": [2.0, 1.0]}, "simulation.A"),
    ({"S": "most"}, "simulation.S"),
    ({"p": -1}, "simulation.p"),
    ({"q": 1}, "unknown key"),
    ({"p": 9}, "outside 0 .. 2"),
    ({"A": np.zeros(3), "S": np.zeros(3), "p": np.zeros(2, dtype=int)}, "one value per household"),
    ({"A": np.zeros(3), "S": np.zeros(3), "p": np.zeros(3)}, "integers"),
])
def test_bad_initial_states_are_named(small_solution, initial, message):
    with pytest.raises(durables.BadArgument, match=message):
        durables.simulate(small_solution, households=3, initial=initial)


@pytest.mark.parametrize("kwargs, message", [
    ({"seed": -1}, "seed"), ({"seed": 2**64}, "seed"), ({"seed": 1.5}, "seed"),
    ({"households": -2}, "households"), ({"first": -1}, "first"),
    ({"search": "sideways"}, "search"), ({"threads": -1}, "threads"),
])
def test_bad_arguments_are_named(small_solution, kwargs, message):
    with pytest.raises(durables.BadArgument, match=message):
        durables.simulate(small_solution, **{"households": 3, **kwargs})


def test_library_refusals_are_errors(small_solution):
    initial = {"A": np.array([np.inf]), "S": np.array([1.0]), "p": np.array([0])}
    with pytest.raises(durables.LibraryError, match="household 0: A is not finite") as info:
        durables.simulate(small_solution, households=1, initial=initial)
    assert info.value.invalid_input


def test_a_model_file_table_sets_the_initial_households(small_model, tmp_path):
    from conftest import SMALL
    text = SMALL.read_text() + '\n[simulation]\nA = 3.0\nS = [1.0, 2.0]\np = 1\n'
    model = durables.loads_model(text)
    assert model.simulation == {"A": 3.0, "S": [1.0, 2.0], "p": 1}
    solution = durables.solve(model, threads=2, progress=False)
    panel = durables.simulate(solution, households=50, seed=1)
    assert np.all(panel.A[:, 0] == 3.0) and np.all(panel.p[:, 0] == 1)
    assert panel.S[:, 0].min() >= 1.0 and panel.S[:, 0].max() < 2.0
    with pytest.raises(durables.ModelError, match="simulation.A"):
        durables.loads_model(SMALL.read_text() + '\n[simulation]\nA = "rich"\n')


def test_local_search_is_compared_with_full(small_solution):
    panel = durables.simulate(small_solution, households=200, seed=5, search="local", compare_local=True)
    assert panel.local_differs is not None and 0 <= panel.local_differs < 0.2
    assert durables.simulate(small_solution, households=5).local_differs is None


# ---------------------------------------------------------------- end of life

def test_end_of_life_left_out_changes_no_bit(small_model):
    plain = durables.solve(small_model, threads=2, progress=False)
    zeros = np.zeros(small_model.value_shape[:3])
    ones = np.ones(small_model.numTstates - 1)
    neutral = durables.solve(small_model, threads=3, progress=False, terminal_value=zeros, survival=ones)
    for name in ("value", "c_rule", "i_rule"):
        assert np.array_equal(bits(getattr(plain, name)), bits(getattr(neutral, name))), name


def test_a_bequest_and_survival_shape_the_end(small_model, tmp_path):
    bequest = durables.warm_glow_bequest(small_model, weight=10.0, shifter=1.0)
    survival = np.linspace(0.99, 0.8, small_model.numTstates - 1)
    solution = durables.solve(small_model, threads=2, progress=False, terminal_value=bequest,
                              survival=survival)
    assert np.array_equal(solution.value[..., -1], bequest)
    plain = durables.solve(small_model, threads=2, progress=False)
    initial = {"A": [1.0, 2.0]}
    end = durables.simulate(solution, households=500, seed=1, initial=initial).a_next[:, -1].mean()
    end_plain = durables.simulate(plain, households=500, seed=1, initial=initial).a_next[:, -1].mean()
    assert end > end_plain + 0.5  # a bequest motive keeps wealth to the end
    # Saved and loaded, the solution keeps its end of life, and simulates the same.
    path = solution.save(tmp_path / "solution.npz")
    loaded = durables.Solution.load(path)
    assert np.array_equal(loaded.survival, survival) and np.array_equal(loaded.terminal_value, bequest)
    assert same_panels(durables.simulate(loaded, households=20, seed=4),
                       durables.simulate(solution, households=20, seed=4))


def test_warm_glow_bequest_values(small_model):
    b = durables.warm_glow_bequest(small_model, weight=3.0, shifter=0.5, curvature=2.0)
    A, S = small_model.Astates[:, None, None], small_model.Sstates[None, :, None]
    wealth = A + S + 0.5
    expected = np.where(wealth > 0, 3.0 * np.where(wealth > 0, wealth, 1.0) ** -1.0 / -1.0, durables.MINUS_INFINITY)
    assert np.array_equal(b, np.broadcast_to(expected, b.shape))
    log = durables.warm_glow_bequest(small_model, weight=1.0, shifter=5.0, curvature=1.0)
    assert np.allclose(log[..., 0], np.log(A[..., 0] + S[..., 0] + 5.0))
    with pytest.raises(durables.BadArgument, match="weight"):
        durables.warm_glow_bequest(small_model, weight=-1.0)


@pytest.mark.parametrize("kwargs, message", [
    ({"survival": [1.5] * 7}, r"survival\[0\] = 1.5"),
    ({"survival": [1.0] * 6}, "shape"),
    ({"terminal_value": np.full((16, 8, 3), np.nan)}, "NaN"),
])
def test_bad_end_of_life_is_refused(small_model, kwargs, message):
    with pytest.raises(durables.BadArgument, match=message):
        durables.solve(small_model, progress=False, **kwargs)


def test_panel_files_round_trip(small_solution, tmp_path):
    pd = pytest.importorskip("pandas")
    panel = durables.simulate(small_solution, households=30, seed=9, search="windowed")
    frame = panel.to_frame()
    assert len(frame) == 30 * panel.periods
    assert len({c.lower() for c in frame.columns}) == len(frame.columns)
    row = frame.iloc[panel.periods + 2]  # household 1, period 2
    assert (row.household, row.period, row.age) == (1, 2, panel.ages[2])
    assert row.A == panel.A[1, 2] and row.option == panel.option[1, 2]
    back = pd.read_csv(panel.to_csv(tmp_path / "panel.csv"), float_precision="round_trip")
    assert list(back.columns) == list(frame.columns)
    assert np.array_equal(back["a_next"].to_numpy(), frame["a_next"].to_numpy())
    stata = pd.read_stata(panel.to_stata(tmp_path / "panel.dta"), convert_categoricals=False)
    assert np.array_equal(stata["c"].to_numpy(), frame["c"].to_numpy())
    loaded = Panel.load(panel.save(tmp_path / "panel.npz"))
    assert same_panels(loaded, panel) and loaded.seed == 9 and loaded.search == "windowed"
    (tmp_path / "bad.npz").write_bytes(b"not a zip")
    with pytest.raises(durables.DamagedFile):
        Panel.load(tmp_path / "bad.npz")


def test_panel_csv_is_the_text_pandas_writes(small_solution, tmp_path):
    # The library's lines against pandas' to_csv with "%.17g", cell for cell,
    # on awkward numbers and on blocks that split the households unevenly.
    pytest.importorskip("pandas")
    from durables import panel as panel_module

    panel = durables.simulate(small_solution, households=23, seed=4)
    odd = [np.nan, np.inf, -np.inf, -0.0, 5e-324, 0.1, 1e16, -1.7976931348623157e308]
    for name, arr in panel.fields.items():
        if arr.dtype == np.float64:
            arr[:2, :4] = np.reshape(odd, (2, 4))
    panel.fields["value"][3, 1] = -1.7976931348623157e308  # nothing feasible: an empty cell
    expected = panel._to_csv_through_pandas(tmp_path / "pandas.csv").read_bytes()
    seen = []
    old_block = panel_module._CSV_BLOCK_ROWS
    try:
        panel_module._CSV_BLOCK_ROWS = 5 * panel.periods
        path = panel.to_csv(tmp_path / "panel.csv", progress=lambda done, total: seen.append((done, total)))
    finally:
        panel_module._CSV_BLOCK_ROWS = old_block
    assert path.read_bytes() == expected
    assert seen == [(5, 23), (10, 23), (15, 23), (20, 23), (23, 23)]
    # Other dtypes: widened for the library (float32, int64, int16), or a
    # bool through pandas.
    plain = durables.simulate(small_solution, households=7, seed=5)
    for fields in ({"S": plain.S.astype(np.float32), "p": plain.p.astype(np.int64),
                    "option": plain.option.astype(np.int16)}, {"S": plain.S, "p": plain.p > 0}):
        other = Panel(fields, plain.ages)
        assert other.to_csv(tmp_path / "other.csv").read_bytes() == \
            other._to_csv_through_pandas(tmp_path / "other_pandas.csv").read_bytes()
