"""durables.check and `durables check`: windowed against full on models
whose misses are known, grid edges, the one-ulp probe, saved solutions."""

import math

import numpy as np
import pytest

import durables
from durables import _capi
from durables.check import CheckFailed

from conftest import SMALL, needs_library, run_cli

pytestmark = needs_library

BETA = 0.9
CDEC = np.arange(1, 9) * 0.5           # 0.5, 1.0, ..., 4.0
FULL_PATH = [3.0, 3.0, 3.0, 1.0, 1.0]  # consumption chosen in t = 0 .. 4
WINDOWED_PATH = [2.5, 2.0, 1.5, 1.0, 1.0]


def jump_model(incomes=(3.25, 3.25, 3.25, 1.25, 1.25), rho=2.0, search="windowed"):
    """One state per period (assets 0, stock 1, one income state, one
    shock), no borrowing limit, R = 1: next assets are y - c, and below 0
    they fall off the grid. So each period consumes the largest c <= y of
    the choices it searches. Income y_{t+1} (incomes[t]) is 1.25 at the end
    and jumps to 3.25 before: the full search takes c = 3, while the
    windowed search (one consumption point either side of the next period's
    choice) can only climb one point a period from c = 1."""
    return durables.Model(
        Tstates=np.arange(6.0), Astates=[0.0], Sstates=[1.0], PIstates=[0.0],
        transitionM=[[1.0]], Cdec=CDEC, Idec=[0.0], TSvals=[1.0], TSprobabilities=[1.0],
        cWindowDown=1, cWindowUp=1, iWindowDown=0, iWindowUp=0,
        beta=BETA, rho=rho, theta=0.5, R=1.0, delta=0.0, downpaymentR=0.2, FDC_multiplier=0.05,
        AfloorFnVersion=1, Hikestart=1, wageHike=np.log(incomes), search=search)


def utility(c, rho):
    q = math.sqrt(c)  # stock 1, theta = 1/2
    return math.log(q) if rho == 1 else q ** (1 - rho) / (1 - rho)


def path_value(path, rho, scale=1.0):
    return sum(BETA ** k * utility(scale * c, rho) for k, c in enumerate(path))


@pytest.mark.parametrize("rho", [2.0, 1.0])
def test_known_window_misses(rho):
    table = durables.check(jump_model(rho=rho))
    assert table.attrs["search"] == "windowed"
    assert table["rules_differ"].tolist() == [1, 1, 1, 0, 0]
    assert table["full_better"].tolist() == [1, 1, 1, 0, 0]
    # Every windowed choice climbs to the top of its window.
    assert table["window_edge"].tolist()[:3] == [1, 1, 1]
    assert table["window_edge"][3:].isna().all()  # the last two periods search everything
    assert table["a_above"].tolist() == [1] * 5 and table["lost"].tolist() == [0] * 5
    for t in range(5):
        loss = path_value(FULL_PATH[t:], rho) - path_value(WINDOWED_PATH[t:], rho)
        assert table["loss_max"][t] == pytest.approx(loss, rel=1e-12, abs=1e-15)
        assert table["loss_mean"][t] == table["loss_max"][t]
        # The consumption equivalent: scaling the windowed consumption of
        # every remaining period by 1 + lambda reaches the full value.
        lam = table["loss_max_pct"][t] / 100
        assert path_value(WINDOWED_PATH[t:], rho, 1 + lam) == pytest.approx(
            path_value(FULL_PATH[t:], rho), rel=1e-12)
    verdicts = table.attrs["verdicts"]
    assert verdicts[0].startswith("WARNING: window misses: rules differ from the full search at "
                                  "60.0% of state-periods (3)")
    assert verdicts[1].startswith("WARNING: window edges: 100.0% of the windowed choices")


def test_full_mode_reports_no_misses():
    table = durables.check(jump_model(search="full"))
    assert table.attrs["search"] == "full"
    assert (table["rules_differ"] == 0).all() and (table["full_better"] == 0).all()
    assert (table["loss_max"] == 0).all() and (table["loss_max_pct"] == 0).all()
    assert table["window_edge"].isna().all()
    assert not any("window misses" in v for v in table.attrs["verdicts"])  # nothing to compare
    assert any(v.startswith(("ok: Euler errors", "WARNING: Euler errors")) for v in table.attrs["verdicts"])
    assert not any("window edges" in v for v in table.attrs["verdicts"])


@pytest.mark.parametrize("incomes, column, expected", [
    # A last income of 10: the last decision takes the top of Cdec.
    ((3.25, 3.25, 3.25, 1.25, 10.0), "c_top", [0, 0, 0, 0, 1]),
    # An income of 0.25 in t = 2, below every choice: assets below the grid.
    ((3.25, 3.25, 0.25, 1.25, 1.25), "a_below", [0, 0, 1, 0, 0]),
    ((3.25, 3.25, 0.25, 1.25, 1.25), "a_above", [1, 1, 0, 1, 1]),
    ((3.25, 3.25, 3.25, 1.25, 1.25), "c_top", [0] * 5),
])
def test_grid_edges(incomes, column, expected):
    table = durables.check(jump_model(incomes, search="full"), euler=0)  # the grid's states alone
    assert table[column].tolist() == expected
    verdict = [v for v in table.attrs["verdicts"]
               if ("Cdec" if column == "c_top" else "Astates") in v
               and ("below" in v) == (column == "a_below")]
    assert len(verdict) == 1 and verdict[0].startswith("WARNING" if any(expected) else "ok")


def test_a_below_grid_value_is_left_out_of_the_losses():
    # Falling off the grid in t = 2 makes V_0 .. V_2 come from minus infinity.
    table = durables.check(jump_model((3.25, 3.25, 0.25, 1.25, 1.25)))
    assert table["loss_max"][:3].isna().all() and table["lost"].sum() == 0


def probe_model(small, search):
    """The small example on finer grids: its windowed solve holds near-ties
    that one unit in the last place of beta turns (found by trying)."""
    A = np.r_[np.linspace(-2.0, -0.5, 4), durables.log_grid(0.0, 12.0, 16, 1.0)]
    return small.replace(Tstates=np.arange(12.0), Hikestart=10, Astates=A,
                         Cdec=durables.log_grid(0.05, 5.0, 50), search=search)


def test_one_ulp_probe_sees_the_windowed_cascade_and_not_the_full_search(small_model):
    windowed = durables.check(probe_model(small_model, "windowed"), threads=2)
    full = durables.check(probe_model(small_model, "full"), threads=2)
    assert windowed.attrs["totals"]["probe_moved"] > 10
    assert windowed.attrs["verdicts"][-1].startswith("WARNING: one-ulp probe")
    assert full.attrs["totals"]["probe_moved"] == 0
    assert full.attrs["verdicts"][-1].startswith("ok: one-ulp probe")


def test_a_saved_solution_is_checked_in_its_own_mode(tmp_path):
    model = jump_model()
    saved = durables.solve(model, progress=False)
    saved.save(tmp_path / "solution.npz")
    fresh = durables.check(model)
    for where in (tmp_path, saved):
        from_saved = durables.check(None, solution=where)
        assert from_saved.attrs["search"] == "windowed"
        assert from_saved.equals(fresh)
    # The model given must be the solution's (its search mode aside).
    assert durables.check(model.replace(search="full"), solution=tmp_path).equals(fresh)
    with pytest.raises(CheckFailed, match="differs in beta"):
        durables.check(model.replace(beta=0.95), solution=tmp_path)
    with pytest.raises(CheckFailed, match="solved with the windowed search, not full"):
        durables.check(None, solution=tmp_path, search="full")
    with pytest.raises(CheckFailed, match="no solution there"):
        durables.check(None, solution=tmp_path / "nothing")


def test_check_command_writes_the_table_and_the_plot(tmp_path):
    path = tmp_path / "jump.toml"
    path.write_text(jump_model().to_toml())
    run = run_cli("check", path, "--out", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("WARNING: window misses") and lines[-1].startswith("wrote ")
    assert all(x.startswith(("ok: ", "WARNING: ")) for x in lines[:-1])
    assert "windowed solve (1/3)" in run.stderr and "one-ulp probe (3/3)" in run.stderr
    csv = (tmp_path / "out" / "check.csv").read_text().splitlines()
    assert csv[0].startswith("t,T,states,rules_differ,full_better") and len(csv) == 6
    png = (tmp_path / "out" / "check.png").read_bytes()
    assert png.startswith(b"\x89PNG") and len(png) > 20_000


def test_windowed_solve_points_to_the_check_and_the_check_reads_the_result(tmp_path):
    out = tmp_path / "results"
    run = run_cli("solve", SMALL, "--out", out, "--search", "windowed", "--quiet")
    assert run.returncode == 0, run.stderr
    hint = [x for x in run.stdout.splitlines() if x.startswith("windowed search")]
    assert len(hint) == 1 and f"durables check {SMALL} --solution {out}" in hint[0]
    assert durables.load_model(out / "model.toml").search == "windowed"
    assert durables.Solution.load(out / "solution.npz").search == "windowed"
    run = run_cli("check", SMALL, "--solution", out, "--quiet")
    assert run.returncode == 0, run.stderr
    assert (out / "check.csv").is_file() and (out / "check.png").is_file()


@pytest.mark.parametrize("args, words", [
    (["--solution", "{tmp}/none"], "no solution there"),
    (["{other}", "--solution", "{saved}"], "differs in beta"),
    (["--solution", "{saved}", "--search", "full"], "not full"),
])
def test_check_command_refuses_in_one_line(tmp_path, args, words):
    saved = tmp_path / "saved"
    assert run_cli("solve", SMALL, "--out", saved, "--search", "windowed", "--quiet").returncode == 0
    other = tmp_path / "other.toml"
    other.write_text(SMALL.read_text().replace("beta = 0.96", "beta = 0.95"))
    run = run_cli("check", *[a.format(tmp=tmp_path, saved=saved, other=other) for a in args])
    assert run.returncode == 2 and words in run.stderr
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr


def renting_model(small_model):
    """The small example with renters, price risk and retirement without
    income risk (the last two decision periods)."""
    text = small_model.replace(Sstates=np.r_[0.0, small_model.Sstates], rent_grid=np.array([0.6, 1.5]),
                               rent=0.05, R_borrow=1.08).to_toml()
    return durables.loads_model(text + f"riskless_income_from = {int(small_model.Tstates[-2])}\n"
                                "[price_process]\nlevels = [0.8, 1.25]\ntransition = [[0.9, 0.1], [0.2, 0.8]]\n")


@needs_library
@pytest.mark.parametrize("floor_rule, search, renting", [(0, "full", False), (1, "full", False),
                                                         (0, "windowed", False), (0, "full", True)])
def test_budget_from_the_library_is_the_simulations(small_model, floor_rule, search, renting):
    # check.py's next assets come from durables_budget: fed a simulated
    # panel, it gives the panel's savings, next stock, income and next
    # assets (under the drawn shock) bit for bit, for keep, adjust and
    # fallback choices alike; with renting, renters' choices given what they
    # rent and owners' sales of the whole stock.
    model = (renting_model(small_model) if renting else small_model).replace(AfloorFnVersion=floor_rule)
    panel = durables.simulate(durables.solve(model, progress=False), households=400, seed=3, search=search)
    f = panel.fields
    periods = np.broadcast_to(np.arange(f["A"].shape[1]), f["A"].shape)
    got = _capi.budget(model, f["A"], f["S"], f["p"], periods, f["c"], f["i"], f["option"],
                       f["rented"] if renting else None)
    if renting:
        assert {0, 1, 4} <= set(np.unique(f["option"])) and (f["S"] == 0).any()
    for name in ("savings", "s_next", "income"):
        assert got[name].tobytes() == np.ascontiguousarray(f[name], dtype=np.float64).ravel().tobytes(), name
    drawn = got["a_next"][np.arange(got["a_next"].shape[0]), f["shock"].ravel()]
    assert drawn.tobytes() == np.ascontiguousarray(f["a_next"]).ravel().tobytes()
    assert set(np.unique(f["option"])) >= {0, 1}


@needs_library
def test_renters_are_in_the_asset_edges(small_model):
    # With renting the check forms every state's budget, renters' included
    # (the quantity their rule rents), and reports Euler errors.
    model = renting_model(small_model)
    solution = durables.solve(model, progress=False)
    rented = solution.rented_rule()
    renter = np.zeros(rented.shape, dtype=bool)
    renter[:, 0] = True
    assert np.all(np.isin(rented[renter & solution.feasible], model.rent_grid)) and np.all(rented[~renter] == 0)
    # The next stock of the rules: a renter's purchase, an owner's stock above Sstates[1], 0 after a sale.
    nxt = solution.next_stock()[solution.feasible]
    assert np.all((nxt == 0) | (nxt >= model.Sstates[1])) and (nxt == 0).any() and (nxt > 0).any()
    table = durables.check(model, solution, euler=200)
    assert table["a_above"].notna().all() and table["a_above"].iloc[0] > 0
    assert any(v.startswith(("ok: Euler errors", "WARNING: Euler errors")) for v in table.attrs["verdicts"])
