"""Ages, retirement and the end of life in model files (docs/model.md,
"Ages", "Retirement", "End of life"), and the housing example."""

import math
import subprocess
import sys

import numpy as np
import pytest

import durables
from durables.mortality import gompertz_survival

from conftest import EXAMPLES, PYTHON_DIR, SMALL, needs_host, needs_library, run_cli, run_export

SMALL_TEXT = SMALL.read_text()
# The small model without its wageHike lines, to be given retirement instead.
NO_HIKE = "\n".join(line for line in SMALL_TEXT.splitlines()
                    if not line.startswith(("wageHike", "Hikestart")))


def with_keys(top: str = "", tables: str = "", text: str = SMALL_TEXT) -> str:
    """The small model's text with top-level keys put before its first table
    and tables appended."""
    head, sep, tail = text.partition("\n[")
    return head + "\n" + top + "\n" + sep + tail + "\n" + tables + "\n"


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(np.ascontiguousarray(a).view(np.uint64),
                                                 np.ascontiguousarray(b).view(np.uint64))


# -- mortality ------------------------------------------------------------

def test_gompertz_survival_is_the_integrated_hazard():
    a, b = 2.6e-5, 0.095
    # Uneven steps: 65 -> 66 -> 68.
    want = [math.exp(-(a / b) * (math.exp(b * 66) - math.exp(b * 65))),
            math.exp(-(a / b) * (math.exp(b * 68) - math.exp(b * 66)))]
    assert gompertz_survival([65, 66, 68], a, b) == pytest.approx(want, rel=1e-13)
    assert want[0] == pytest.approx(0.98698, abs=5e-6)       # docs/model.md's figure
    assert gompertz_survival([30, 31.5], 0.01, 0.0) == pytest.approx([math.exp(-0.015)], rel=1e-15)
    # In a model file the ages are start_age + Tstates.
    model = durables.loads_model(with_keys("start_age = 60", "[end_of_life]\nsurvival = {gompertz = {a = 2.6e-5, "
                                           "b = 0.095}}"))
    assert same_bits(model.survival, gompertz_survival(60 + np.arange(8.0), a, b))
    assert np.all(np.diff(model.survival) < 0)


@pytest.mark.parametrize("survival, words", [
    ("{gompertz = {a = -1e-5, b = 0.1}}", "end_of_life.survival.gompertz.a"),
    ("{gompertz = {a = 1e-5}}", "must be a table {a = hazard at age 0"),
    ("[0.9, 0.9]", "has 2 probabilities; the model has 7 decision periods"),
    ("1.5", "element 0 is 1.5"),
    ("{csv = \"missing.csv\"}", "cannot read"),
    ("\"0.9\"", "must be a number, a list"),
])
def test_bad_survival_is_named(survival, words):
    with pytest.raises(durables.ModelError, match=words.replace("{", r"\{").replace("[", r"\[")):
        durables.loads_model(with_keys(tables=f"[end_of_life]\nsurvival = {survival}"))


def test_survival_from_csv_by_age_or_by_line(tmp_path):
    by_age = tmp_path / "life.csv"
    # Ages of the decision periods are 20 .. 26; extra rows are ignored, order does not matter.
    by_age.write_text("age,survival\n" + "".join(f"{x},{0.99 - 0.01 * (x - 20)}\n" for x in range(30, 18, -1)))
    plain = tmp_path / "plain.csv"
    plain.write_text("".join(f"{0.9 + 0.01 * k}\n" for k in range(7)))
    (tmp_path / "m.toml").write_text(with_keys("start_age = 20", "[end_of_life]\nsurvival = {csv = \"life.csv\"}"))
    (tmp_path / "p.toml").write_text(with_keys(tables="[end_of_life]\nsurvival = {csv = \"plain.csv\"}"))
    assert durables.load_model(tmp_path / "m.toml").survival == pytest.approx(0.99 - 0.01 * np.arange(7))
    assert durables.load_model(tmp_path / "p.toml").survival == pytest.approx(0.9 + 0.01 * np.arange(7))
    (tmp_path / "m.toml").write_text(with_keys("start_age = 25", "[end_of_life]\nsurvival = {csv = \"life.csv\"}"))
    with pytest.raises(durables.ModelError, match="no row for age 31"):
        durables.load_model(tmp_path / "m.toml")


# -- the bequest ------------------------------------------------------------

@needs_library
def test_bequest_counts_the_stock_at_its_sale_value():
    model = durables.loads_model(with_keys(tables="[end_of_life]\nbequest_weight = 2.0\nbequest_shifter = 0.5"))
    solution = durables.solve(model, threads=2, progress=False)
    # State a = 6, s = 3 of the small model; delta 0.15 and FDC_multiplier 0.05: kappa = 0.8.
    A, S = model.Astates[6], model.Sstates[3]
    assert (A, S) == pytest.approx((0.5941719193990245, 0.9229102443636337), rel=1e-15)
    worth = 0.5941719193990245 + 0.8 * 0.9229102443636337
    assert solution.value[6, 3, 1, -1] == pytest.approx(2.0 * (worth + 0.5) ** (1 - 2.0) / (1 - 2.0), rel=1e-14)
    # Book value, and a debt the estate cannot cover.
    book = durables.end_of_life.net_worth(model, "book")
    assert book[6, 3, 0] == A + S
    assert solution.value[0, 0, 0, -1] == durables.MINUS_INFINITY
    # The file's bequest is the Python API's with the same numbers, bit for bit.
    same = durables.solve(model.replace(bequest=None), threads=2, progress=False,
                          terminal_value=durables.warm_glow_bequest(model, 2.0, 0.5, stock_value="sale"))
    assert same_bits(solution.value, same.value) and same_bits(solution.c_rule, same.c_rule)


@pytest.mark.parametrize("table, words", [
    ("bequest_shifter = 1.0", "end_of_life.bequest_shifter.: needs bequest_weight"),
    ("bequest_weight = -1.0", "weight must be >= 0"),
    ("bequest_weight = 1.0\nstock_value = \"market\"", "expected \"sale\""),
    ("bequest_wieght = 1.0", "did you mean 'bequest_weight'"),
    ("beta = 0.9", "'beta' is a top-level key"),
])
def test_bad_end_of_life_tables_are_named(table, words):
    with pytest.raises(durables.ModelError, match=words):
        durables.loads_model(with_keys(tables="[end_of_life]\n" + table))


# -- retirement -----------------------------------------------------------

RETIRED = with_keys("retirement_age = 5\nreplacement_rate = 0.6\nincome_risk_in_retirement = false", text=NO_HIKE)


def test_replacement_rate_is_of_the_last_working_income():
    model = durables.loads_model(RETIRED)
    assert (model.Hikestart, model.riskless_income_from, model.wageHikeLength) == (5, 5, 3)

    def log_income(k):  # docs/model.md, "Income", less the income state
        d = k - model.Hikestart
        hike = model.wageHike[d] if 0 <= d < model.wageHikeLength else 0.0
        return hike + model.PIgrowthR * min(k, model.PIgrowthStop - 1) + model.lnIncomeLevel

    working = log_income(4)
    assert working == pytest.approx(0.02 * 4)
    for k in (5, 6, 7):
        assert log_income(k) == pytest.approx(working + math.log(0.6), abs=1e-15)
    # With risk on and an age, the same income from the same quantities.
    aged = durables.loads_model(with_keys("start_age = 60\nretirement_age = 65\nreplacement_rate = 0.6",
                                          text=NO_HIKE))
    assert aged.riskless_income_from == 0
    assert aged == model.replace(riskless_income_from=0, start_age=60)
    # Written out, it reads back the same.
    assert durables.loads_model(model.to_toml()) == model


@pytest.mark.parametrize("top, words", [
    ("replacement_rate = 0.6", "replacement_rate.: needs retirement_age"),
    ("retirement_age = 5\nreplacement_rate = 0.6\nHikestart = 6", "Hikestart.: given with replacement_rate"),
    ("start_age = 20\nretirement_age = 25.5", "a whole number of periods"),
    ("retirement_age = 9", "after the last income of the model"),
    ("retirement_age = 0", "starts at period 1 or later"),
    ("retirement_age = 5\nreplacement_rate = 0.0", "it must be positive"),
    ("retirement_age = 5\nincome_risk_in_retirement = 0", "must be true or false"),
    ("riskless_income_from = -2", "riskless_income_from"),
])
def test_bad_retirement_is_named(top, words):
    with pytest.raises(durables.ModelError, match=words):
        durables.loads_model(with_keys(top, text=NO_HIKE))


@needs_library
def test_retired_households_keep_their_state_and_take_no_shock():
    model = durables.loads_model(RETIRED)
    solution = durables.solve(model, threads=2, progress=False)
    panel = durables.simulate(solution, households=400, seed=3, threads=2)
    retired = np.trunc(model.Tstates[:-1]) + 1 >= 5          # decision periods 4, 5, 6
    assert retired.tolist() == [False] * 4 + [True] * 3
    assert np.all(panel.p[:, 5:] == panel.p[:, 4:5])
    assert np.all(panel.shock[:, retired] == 0)
    assert same_bits(panel.a_next[:, retired], model.R * panel.savings[:, retired] + panel.income[:, retired])
    # The pension: 0.6 of the income of the last working year in the same state.
    pension = 0.6 * np.exp(model.PIstates[panel.p[:, 4]] + 0.02 * 4)
    assert panel.income_next[:, 4] == pytest.approx(pension, rel=1e-13)
    # Before retirement both the state and the shock move.
    assert np.any(panel.p[:, 1:4] != panel.p[:, :3]) and np.any(panel.shock[:, ~retired] != 0)


@needs_library
def test_the_distribution_keeps_the_income_state_in_retirement():
    from durables.distribution import distribution
    model = durables.loads_model(RETIRED)
    solution = durables.solve(model, threads=2, progress=False)
    _, masses = distribution(solution, initial={"A": 1.0, "S": "lowest", "p": 0}, threads=2, states=True)
    by_income = masses.sum(axis=(0, 1))          # (income state, period)
    assert np.all(by_income[1:, 1] > 0)          # risk before retirement spreads the mass
    for t in (5, 6, 7):                          # after the decision periods 4 .. 6 without risk
        assert by_income[:, t] == pytest.approx(by_income[:, 4], rel=1e-12, abs=1e-15)
    assert not np.allclose(by_income[:, 4], by_income[:, 3])


def test_a_short_wage_hike_is_a_warning_and_strict_refuses(tmp_path):
    long = tmp_path / "long.toml"
    long.write_text(SMALL_TEXT.replace("linspace = [0, 7, 8]", "linspace = [0, 9, 10]"))
    warned = run_cli("info", long)
    assert warned.returncode == 0 and "wageHike ends at period 7" in warned.stderr + warned.stdout
    strict = run_cli("info", long, "--strict")
    assert strict.returncode != 0 and "wageHike ends at period 7" in strict.stderr


# -- unused, the export's bits ----------------------------------------------

@needs_host
def test_neutral_new_keys_give_the_exports_bits(tmp_path):
    # Ages label, retirement without a rate marks nothing, survival 1 mixes nothing.
    text = with_keys("start_age = 25\nretirement_age = 30", "[end_of_life]\nsurvival = 1.0")
    model = durables.loads_model(text).replace(search="windowed")
    assert model.riskless_income_from == 0 and model.bequest is None
    solution = durables.solve(model, threads=2, progress=False)
    export = run_export(model, tmp_path)
    for name, ours in (("value", solution.value), ("crule", solution.c_rule), ("irule", solution.i_rule)):
        assert same_bits(ours, export[name].reshape(ours.shape)), name


# -- ages -------------------------------------------------------------------

@needs_library
def test_ages_label_the_panel_moments_and_check(tmp_path):
    model = durables.loads_model(with_keys("start_age = 25"))
    solution = durables.solve(model, threads=2, progress=False)
    panel = durables.simulate(solution, households=50, seed=0, threads=2)
    assert panel.ages.tolist() == list(range(25, 32))
    frame = panel.to_frame()
    assert "income_next" in frame and "income" not in frame and frame.age.min() == 25
    header = panel.to_csv(tmp_path / "panel.csv").read_text().splitlines()[0].split(",")
    assert header == list(frame.columns)
    assert sorted(set(durables.moments(panel).age.dropna())) == list(range(25, 32))
    back = durables.Panel.load(panel.save(tmp_path / "panel.npz"))
    assert back.start_age == 25 and same_bits(back.income_next, panel.income)
    table = durables.check(model, threads=2, progress=False)
    assert table.age.tolist() == list(range(25, 32))
    # Saved and read back, the solution keeps its model's new quantities (with
    # price risk, the riskless periods' price transition, a matrix).
    for prices in ("", "\n[price_process]\nlevels = [0.9, 1.1]\ntransition = [[0.9, 0.1], [0.1, 0.9]]"):
        retired = durables.loads_model(with_keys("start_age = 60", "[end_of_life]\nbequest_weight = 1.0\n"
                                                 "survival = 0.95" + prices,
                                                 text=RETIRED.replace("retirement_age = 5", "retirement_age = 65")))
        assert (retired.riskless_transitionM is not None) == bool(prices)
        saved = durables.solve(retired, threads=2, progress=False)
        assert durables.Solution.load(saved.save(tmp_path / "s.npz")).model == retired


# -- the housing example ------------------------------------------------------

@needs_library
def test_the_housing_example_checks_clean(tmp_path):
    run = run_cli("check", EXAMPLES / "housing.toml", "--out", tmp_path / "check", "--quiet", timeout=900)
    assert run.returncode == 0, run.stderr
    verdicts = [line for line in run.stdout.splitlines() if line.startswith(("ok:", "WARNING:"))]
    # Its households reach no grid edge: the richest grid owners who sell beyond Astates are
    # reported in an ok: line (the Euler errors are not defined under its survival risk).
    assert verdicts and not [v for v in verdicts if v.startswith("WARNING")], verdicts
    assert any(v.startswith("ok: asset grid: no simulated household reaches") for v in verdicts), verdicts
    model = durables.load_model(EXAMPLES / "housing.toml")
    assert (model.start_age, model.Hikestart, model.riskless_income_from) == (25, 40, 40)
    assert model.bequest.stock_value == "sale" and model.survival.size == 70
    assert model.Sstates[0] == 0 and model.rent_grid.size and model.numPIstates == 15
    assert model.simulation["owners"] == 0.35


@needs_library
@pytest.mark.parametrize("renting", [False, True])
def test_the_housing_profiles_script_runs_on_a_small_model(tmp_path, renting):
    small = tmp_path / "small.toml"
    text = RETIRED.replace("retirement_age = 5", "retirement_age = 65")
    tables = "[end_of_life]\nbequest_weight = 1.0\nsurvival = 0.97"
    if renting:  # renters, owners and house prices, as examples/housing.toml
        text = text.replace("Sstates = {logspace", "Sstates = [0.0, {logspace").replace(
            "shift = 0.5}", "shift = 0.5}]")
        tables += ("\n[price_process]\nlevels = [0.9, 1.1]\ntransition = [[0.9, 0.1], [0.1, 0.9]]\n"
                   "[simulation]\nA = [0.5, 1.5]\nS = [1.0, 2.0]\nowners = 0.4\n")
    small.write_text(with_keys("start_age = 60" + ("\nrent = 0.1\nrent_grid = [0.5, 1.0, 2.0]" if renting else ""),
                               tables, text=text))
    assert (durables.load_model(small).rent_grid.size > 0) == renting
    run = subprocess.run([sys.executable, str(EXAMPLES / "housing_profiles.py"), "--model", str(small),
                          "--households", "100", "--threads", "2", "--figure", str(tmp_path / "p.png")],
                         capture_output=True, text=True, timeout=300, env={"PYTHONPATH": str(PYTHON_DIR),
                                                                           **_env()})
    assert run.returncode == 0, run.stderr
    assert len([line for line in run.stdout.splitlines() if line.startswith("| ") and "%" in line]) == 3
    # Homeownership at the ages the model has (60 .. 66: the table's 65).
    assert ("homeownership: 65 " in run.stdout) == renting
    assert (tmp_path / "p.png").stat().st_size > 0


def _env():
    import os
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


@pytest.mark.parametrize("path", sorted(p.name for p in EXAMPLES.glob("*.toml") if "estimation" not in p.name))
def test_every_example_model_reads_without_warnings(path):
    assert durables.load_model(EXAMPLES / path).plausibility_warnings() == []


def test_sweeps_and_estimations_set_the_new_keys():
    from durables.parameters import ModelSource
    source = ModelSource(with_keys("start_age = 60\nretirement_age = 65\nreplacement_rate = 0.6",
                                   "[end_of_life]\nbequest_weight = 1.0\nsurvival = {gompertz = {a = 2.6e-5, b = 0.095}}",
                                   text=NO_HIKE))
    m = source.with_values({"replacement_rate": 0.5, "retirement_age": 66, "end_of_life.bequest_weight": 3.0,
                            "end_of_life.survival.gompertz.b": 0.09})
    assert (m.Hikestart, m.bequest.weight) == (6, 3.0)
    assert m.wageHike[0] == pytest.approx(math.log(0.5))
    assert m.survival == pytest.approx(gompertz_survival(60 + np.arange(8.0), 2.6e-5, 0.09), rel=1e-14)
    with pytest.raises(durables.ModelError, match="only numeric keys"):
        source.with_values({"income_risk_in_retirement": 0})
