"""Solving through the C API: agreement with the legacy export, the
solution object and its files, progress, cancellation and errors."""


import numpy as np
import pytest

import durables
from durables import errors

from conftest import EXAMPLES, needs_host, needs_library, run_export

pytestmark = needs_library


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(bits(a), bits(b))


def tiny(small_model, periods, **changes):
    return small_model.replace(Tstates=np.arange(float(periods)), **changes)


def model_cases(small):
    z, P = durables.tauchen(2, 0.8, 0.2)
    return {
        "small": small,
        # No liquidity constraint, log utility, Tauchen income, no wage hike.
        "unconstrained-log": small.replace(AfloorFnVersion=1, rho=1.0, wageHike=[], PIstates=z,
                                           transitionM=P),
        # A zero stock (minus-infinity utility: states with no feasible choice)
        # and windows wider than the grids.
        "zero-stock-wide-windows": small.replace(Sstates=np.r_[0.0, small.Sstates[1:]],
                                                 cWindowDown=100, iWindowUp=100),
        "one-period": tiny(small, 1),
        "two-periods": tiny(small, 2),
        "three-periods": tiny(small, 3),
        "four-periods": tiny(small, 4, downpaymentR=1.0),
    }


@needs_host
@pytest.mark.parametrize("search", ["windowed", "full"])
@pytest.mark.parametrize("case", ["small", "unconstrained-log", "zero-stock-wide-windows",
                                  "one-period", "two-periods", "three-periods", "four-periods"])
def test_package_and_legacy_export_give_the_same_bits(small_model, tmp_path, case, search):
    # Windowed: the export's own bits. Full: the arguments file widens the
    # windows to the grids, which must search exactly what the full mode does.
    model = model_cases(small_model)[case].replace(search=search)
    solution = durables.solve(model, threads=2, progress=False)
    assert solution.search == search
    export = run_export(model, tmp_path)
    for name, ours in (("value", solution.value), ("crule", solution.c_rule),
                       ("irule", solution.i_rule)):
        theirs = export[name]
        assert theirs.size == ours.size, name
        assert same_bits(ours, theirs.reshape(ours.shape)), name


def test_result_arrays_are_the_buffers_in_the_documented_layout(small_model, small_solution):
    m, s = small_model, small_solution
    assert s.value.shape == m.value_shape and s.c_rule.shape == s.i_rule.shape == m.rule_shape
    for arr in (s.value, s.c_rule, s.i_rule):
        assert arr.flags.c_contiguous and arr.flags.owndata and arr.dtype == np.float64
    assert np.all(s.value[..., -1] == 0.0)
    # Rules are levels of the choice grids (or -1).
    assert np.all(np.isin(s.c_rule, np.r_[m.Cdec, -1.0]))
    assert np.all(np.isin(s.i_rule, np.r_[m.Idec, -1.0]))
    assert 0 < s.adjusts.mean() < 1


def test_thread_count_does_not_change_the_bits(small_model, small_solution):
    for threads in (1, 3, None):
        other = durables.solve(small_model, threads=threads, progress=False)
        assert same_bits(other.value, small_solution.value)
        assert same_bits(other.c_rule, small_solution.c_rule)
        assert same_bits(other.i_rule, small_solution.i_rule)


def test_infeasible_states_carry_the_markers(small_model):
    model = small_model.replace(Sstates=np.r_[0.0, small_model.Sstates[1:]])
    s = durables.solve(model, progress=False)
    none = ~s.feasible
    assert none.any() and np.all(none[:, 0]) and not none[:, 1:].any()
    assert np.all(s.value[..., :-1][none] == durables.MINUS_INFINITY)
    assert np.all(s.i_rule[none] == -1.0)
    assert 0 < s.infeasible_share() < 1
    state = s.at(0, 0, 0, 0)
    assert not state.feasible and state.c == -1.0 and not state.adjusts


def test_progress_reports_every_period_and_can_stop(small_model):
    seen = []
    durables.solve(small_model, progress=lambda done, total: seen.append((done, total)))
    n = small_model.numTstates - 1
    assert seen == [(k, n) for k in range(1, n + 1)]

    with pytest.raises(durables.Cancelled) as info:
        durables.solve(small_model, progress=lambda done, total: done >= 2)
    assert info.value.status == errors.DURABLES_CANCELLED
    assert info.value.periods_done == 2 and not info.value.interrupted
    assert isinstance(info.value, durables.DurablesError)

    class Boom(Exception):
        pass

    for when in (1, n):  # the first period, and the last (when stopping is too late)
        def explode(done, total):
            if done == when:
                raise Boom("from the progress function")

        with pytest.raises(Boom):
            durables.solve(small_model, progress=explode)


def test_progress_bar_writes_plain_lines_when_not_a_terminal(capsys, small_model):
    durables.solve(small_model, progress=True)
    err = capsys.readouterr().err
    assert "7/7 periods 100%" in err and "\r" not in err


def test_library_refusals_raise_durables_error(small_model, monkeypatch):
    # Skip the Python checks so that the library's own validation answers.
    monkeypatch.setattr(durables.Model, "validate", lambda self: None)
    cases = [({"cWindowDown": -1}, errors.DURABLES_ERROR_WINDOW, "cWindowDown"),
             ({"Astates": small_model.Astates[::-1].copy()}, errors.DURABLES_ERROR_GRID, "Astates"),
             ({"PIgrowthStop": 2_000_000}, errors.DURABLES_ERROR_SETTING, "PIgrowthStop")]
    for changes, status, field in cases:
        model = small_model.replace(**changes)
        with pytest.raises(durables.DurablesError) as info:
            durables.solve(model, progress=False)
        err = info.value
        assert err.status == status and err.invalid_input and field in err.message
        assert err.status_name in str(err)
        with pytest.raises(durables.DurablesError):
            durables.validate(model)
    for threads in (-1, 2**31, 1025, 2.0):
        with pytest.raises(durables.BadArgument, match="threads must be a whole number from 0"):
            durables.solve(small_model, threads=threads)


def test_dump_and_progress_log_are_written(small_model, tmp_path):
    dump, log = tmp_path / "simworld.log", tmp_path / "progress.log"
    durables.solve(small_model, progress=False, dump_path=dump, progress_log_path=log)
    assert "Cdec (length: 30)" in dump.read_text()
    assert log.stat().st_size > 0


def test_lookups(small_model, small_solution):
    s, m = small_solution, small_model
    state = s.at(3, 2, 1, 0)
    assert (state.A, state.S, state.PI, state.T) == (m.Astates[3], m.Sstates[2], m.PIstates[1], 0.0)
    assert state.value == s.value[3, 2, 1, 0] and state.c == s.c_rule[3, 2, 1, 0]
    assert state.adjusts == (state.i != 0.0)
    last = s.at(-1, -1, -1, -1)
    assert last.t == m.numTstates - 1 and last.c is None and last.value == 0.0
    between = (m.Astates[5] * 0.7 + m.Astates[6] * 0.3)
    near = s.nearest(A=between, S=m.Sstates[4] + 1e-6, PI=m.PIstates[2] + 0.01, t=1)
    assert (near.a, near.s, near.p, near.t) == (5, 4, 2, 1)
    assert s.nearest(A=0.0, S=0.0).p == m.numPIstates // 2
    with pytest.raises(IndexError, match="t = 8"):
        s.at(0, 0, 0, 8)
    with pytest.raises(TypeError):
        s.at(0.5, 0, 0, 0)


def test_npz_round_trip_keeps_bits_and_model(small_solution, tmp_path):
    path = small_solution.save(tmp_path / "solution.npz")
    again = durables.Solution.load(path)
    for name in ("value", "c_rule", "i_rule", "Astates", "Tstates"):
        assert same_bits(getattr(again, name), getattr(small_solution, name))
    assert again.model == small_solution.model and again.search == "full"


def test_a_solution_knows_its_search_mode(small_model, small_solution, tmp_path):
    windowed = durables.solve(small_model, search="windowed", progress=False)
    assert windowed.search == "windowed" and small_model.search == "full"
    assert durables.Solution.load(windowed.save(tmp_path / "w.npz")).search == "windowed"
    # A file from before the mode was recorded: windowed was the only mode.
    with np.load(tmp_path / "w.npz") as data:
        old = {k: data[k] for k in data.files if k != "model.search"}
    np.savez(tmp_path / "old.npz", **old)
    assert durables.Solution.load(tmp_path / "old.npz").search == "windowed"
    assert not same_bits(windowed.value, small_solution.value)
    with pytest.raises(ValueError, match="search"):
        durables.solve(small_model, search="fast", progress=False)


def test_csv_is_long_format_and_reads_back(small_model, tmp_path):
    model = small_model.replace(Sstates=np.r_[0.0, small_model.Sstates[1:]])
    s = durables.solve(model, progress=False)
    path = s.to_csv(tmp_path / "solution.csv")
    lines = path.read_text().splitlines()
    assert lines[0] == "t,T,a,A,s,S,p,PI,feasible,adjust,value,c,i"
    assert len(lines) == 1 + s.value.size
    row = lines[1].split(",")
    assert row[:8] == ["0", "0.0", "0", repr(model.Astates[0]), "0", "0.0", "0",
                       repr(model.PIstates[0])]
    assert row[8:] == ["0", "", "", "", ""]           # stock 0: no feasible choice
    last = lines[-1].split(",")
    assert last[0] == str(model.numTstates - 1) and last[8:] == ["1", "", "0.0", "", ""]
    again = durables.Solution.from_csv(path)
    assert again.model is None
    for name in ("value", "c_rule", "i_rule", "Astates", "Sstates", "PIstates", "Tstates"):
        assert same_bits(getattr(again, name), getattr(s, name)), name


def test_solution_repr_is_short_and_axes_are_labelled(small_solution):
    s = small_solution
    text = repr(s)
    assert len(text) < 200 and "Astates[" in text and "value(" in text
    assert list(s.axes) == ["a", "s", "p", "t"]
    for (index, grid), n in zip(s.axes.items(), s.value.shape):
        assert grid.size == n, index
    assert s.axes["t"] is s.Tstates


def test_every_error_of_the_package_is_a_durables_error():
    for error in (durables.ModelError, durables.LibraryError, durables.Cancelled,
                  durables.LibraryNotFound, durables.DamagedFile, durables.OutputError):
        assert issubclass(error, durables.DurablesError), error
    # The standard bases callers already catch stay.
    assert issubclass(durables.ModelError, ValueError)
    assert issubclass(durables.LibraryNotFound, OSError)
    assert issubclass(durables.LibraryError, RuntimeError)


def test_the_no_debt_floor_binds_at_the_last_decision_only_when_tstates_reach_n(tmp_path):
    # The example counts Tstates from 1 for this; from 0 the floor applies nowhere.
    example = durables.load_model(EXAMPLES / "no_liquidity_constraint.toml")
    small = dict(Cdec=durables.log_grid(0.05, 8.0, 40), Sstates=durables.log_grid(0.1, 8.0, 8, 0.5))
    for model, floored in ((example.replace(**small), True),
                           (example.replace(Tstates=np.arange(50.0), **small), False)):
        s = durables.solve(model, progress=False)
        t = model.numTstates - 2
        # The fallback (lowest consumption, saving at the floor whatever it costs) aside.
        chosen = s.feasible[..., t] & ~s.fallback[..., t]
        cost = np.where(s.i_rule[..., t] != 0, model.FDC_multiplier * model.Sstates[None, :, None], 0)
        savings = model.Astates[:, None, None] - s.c_rule[..., t] - s.i_rule[..., t] - cost
        assert (savings[chosen].min() >= -1e-12) == floored


@needs_library
def test_the_borrowing_rate_is_read_from_model_files_and_r_gives_todays_bits(small_model):
    text = small_model.to_toml()
    assert "R_borrow" not in text  # unused, the file is as it was
    plain = durables.solve(small_model, threads=2, progress=False)
    same = durables.loads_model(text + f"R_borrow = {small_model.R!r}\n")
    dearer = durables.loads_model(text + f"R_borrow = {small_model.R + 0.1!r}\n")
    assert dearer.R_borrow == small_model.R + 0.1
    assert durables.loads_model(dearer.to_toml()) == dearer
    same_solution = durables.solve(same, threads=2, progress=False)
    for name in ("value", "c_rule", "i_rule"):
        assert getattr(same_solution, name).tobytes() == getattr(plain, name).tobytes()
    costly = durables.solve(dearer, threads=2, progress=False)
    assert not np.array_equal(costly.c_rule, plain.c_rule)
    with pytest.raises(durables.ModelError, match="R_borrow"):
        small_model.replace(R_borrow=-1.0)


@needs_library
def test_house_price_risk_is_a_joint_state_of_income_and_price(small_model):
    text = small_model.to_toml()
    plain = durables.solve(small_model, threads=2, progress=False)
    # One price state at 1: today's bits.
    one = durables.loads_model(text + "[price_process]\nlevels = [1.0]\ntransition = [[1.0]]\n")
    assert np.array_equal(one.price, np.ones(small_model.numPIstates))
    same = durables.solve(one, threads=2, progress=False)
    for name in ("value", "c_rule", "i_rule"):
        assert getattr(same, name).tobytes() == getattr(plain, name).tobytes()
    # Two price levels: state p * 2 + q has income state p and price levels[q].
    risky = durables.loads_model(text + "[price_process]\nlevels = [0.8, 1.25]\n"
                                 "transition = [[0.9, 0.1], [0.2, 0.8]]\n")
    nP = small_model.numPIstates
    assert risky.numPIstates == 2 * nP and np.array_equal(risky.price, np.tile([0.8, 1.25], nP))
    assert np.array_equal(risky.PIstates, np.repeat(small_model.PIstates, 2))
    assert risky.transitionM[1, 2] == small_model.transitionM[0, 1] * 0.2
    assert durables.loads_model(risky.to_toml()) == risky
    solved = durables.solve(risky, threads=2, progress=False)
    # Dearer stock, smaller purchases: the mean purchase at the high price is below the low price's.
    bought = solved.i_rule[..., 0]
    assert bought[:, :, 1::2].mean() < bought[:, :, 0::2].mean()
    with pytest.raises(durables.ModelError, match="price_process.transition"):
        durables.loads_model(text + "[price_process]\nlevels = [1.0, 2.0]\ntransition = [[1.0]]\n")


@needs_library
def test_house_price_risk_moves_on_in_retirement_without_income_risk(small_model):
    text = small_model.to_toml()
    k = int(small_model.Tstates[-1])  # the last decision period draws no income risk
    retired = small_model.replace(riskless_income_from=k)
    plain = durables.solve(retired, threads=2, progress=False)
    # One price state at 1: the identity, today's bits.
    one = durables.loads_model(text + f"riskless_income_from = {k}\n"
                               "[price_process]\nlevels = [1.0]\ntransition = [[1.0]]\n")
    assert np.array_equal(one.riskless_transitionM, np.eye(small_model.numPIstates))
    same = durables.solve(one, threads=2, progress=False)
    for name in ("value", "c_rule", "i_rule"):
        assert getattr(same, name).tobytes() == getattr(plain, name).tobytes()
    # Two: the income part kept, the price moving by its own chain; written out and read back.
    chain = np.array([[0.9, 0.1], [0.2, 0.8]])
    risky = durables.loads_model(text + f"riskless_income_from = {k}\n"
                                 "[price_process]\nlevels = [0.8, 1.25]\ntransition = [[0.9, 0.1], [0.2, 0.8]]\n")
    assert np.array_equal(risky.riskless_transitionM, np.kron(np.eye(small_model.numPIstates), chain))
    assert durables.loads_model(risky.to_toml()) == risky
    durables.solve(risky, threads=2, progress=False)
    # Given price states by hand, the riskless transition must be given too.
    with pytest.raises(durables.ModelError, match="price.*needs riskless_transitionM"):
        risky.replace(riskless_transitionM=None)
    with pytest.raises(durables.ModelError, match="riskless_transitionM"):
        risky.replace(riskless_transitionM=np.eye(2))


