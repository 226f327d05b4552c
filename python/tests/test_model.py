"""Model files, the Model object and the argument-file writer."""

import math
import warnings
import re

import numpy as np
import pytest

import durables
from durables.model import FIELDS

from conftest import EXAMPLES, PYTHON_DIR, SMALL


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def test_embedded_default_is_the_example_file():
    embedded = (PYTHON_DIR / "durables" / "data" / "default.toml").read_bytes()
    assert embedded == (EXAMPLES / "default.toml").read_bytes()
    assert durables.default_model() == durables.load_model(EXAMPLES / "default.toml")


@pytest.mark.parametrize("name, changes", [
    ("log_utility", {"rho": 1.0}),
    ("no_borrowing", {"downpaymentR": 1.0}),
    ("no_liquidity_constraint", {"AfloorFnVersion": 1, "Tstates": np.arange(1.0, 51.0),
                                 "PIgrowthStop": 27, "Hikestart": 41, "lnIncomeLevel": -0.02}),
])
def test_variants_differ_from_the_default_only_where_they_say(name, changes):
    variant = durables.load_model(EXAMPLES / f"{name}.toml")
    assert variant == durables.default_model().replace(**changes)


def log_income(m, t):
    """Log income received after decision period t, less the income state
    (docs/model.md, Income)."""
    T = int(m.Tstates[t]) + 1
    k = T - m.Hikestart
    hike = m.wageHike[k] if 0 <= k < m.wageHikeLength else 0.0
    return m.lnIncomeLevel + m.PIgrowthR * min(T, m.PIgrowthStop - 1) + hike


def test_the_floor_example_earns_the_default_income_in_every_period():
    default = durables.default_model()
    variant = durables.load_model(EXAMPLES / "no_liquidity_constraint.toml")
    for t in range(default.numTstates - 1):
        assert log_income(variant, t) == pytest.approx(log_income(default, t), abs=1e-12), t


def test_default_model_is_economically_sane():
    m = durables.default_model()
    assert m.Cdec[0] > 0 and m.Sstates[0] > 0
    assert m.Idec[m.IdecZeroIndex] == 0.0 and m.Idec[0] < 0 < m.Idec[-1]
    assert np.all(m.Tstates == np.arange(m.numTstates))
    assert 0.94 <= m.beta <= 0.97 and m.rho == 2.0 and 0.1 <= m.delta <= 0.2
    assert m.downpaymentR == 0.2 and 0 < m.FDC_multiplier < 0.1
    assert m.TSprobabilities @ m.TSvals == pytest.approx(1.0, rel=1e-9)


def test_generators_in_a_file_equal_their_explicit_lists():
    text = """
        Tstates = {linspace = [0, 3, 4]}
        Astates = [-1.0, {linspace = [0, 2, 3]}, {logspace = [3, 12, 3]}]
        Sstates = {logspace = [0, 4, 5], shift = 1}
        Cdec = {logspace = [0.1, 10, 3]}
        Idec = {sales = [-1, 2], purchases = [2, 4]}
        cWindowDown = 1
        cWindowUp = 1
        iWindowDown = 1
        iWindowUp = 1
        beta = 0.9
        rho = 2
        theta = 0.2
        R = 1.03
        delta = 0.1
        downpaymentR = 0.2
        FDC_multiplier = 0.05
        [income_process]
        method = "tauchen"
        states = 3
        persistence = 0.9
        sigma = 0.1
        width = 2
        [transitory_shocks]
        states = 3
        sigma = 0.2
        mu = 0.1
    """
    m = durables.loads_model(text)
    assert m.Astates.tolist() == [-1.0, 0.0, 1.0, 2.0, 3.0, 6.0, 12.0]
    np.testing.assert_allclose(m.Sstates, np.geomspace(1, 5, 5) - 1)
    assert m.Sstates[0] == 0.0 and m.Sstates[-1] == 4.0
    np.testing.assert_allclose(m.Cdec, [0.1, 1.0, 10.0])
    assert m.Idec.tolist() == [-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0] and m.IdecZeroIndex == 2
    z, P = durables.tauchen(3, 0.9, 0.1, 2.0)
    assert np.array_equal(m.PIstates, z) and np.array_equal(m.transitionM, P)
    v, p = durables.lognormal_shocks(3, 0.2, 0.1)
    assert np.array_equal(m.TSvals, v) and np.array_equal(m.TSprobabilities, p)
    # Defaults of the optional keys.
    assert m.wageHike.size == 0 and m.AfloorFnVersion == 0 and m.lnIncomeLevel == 0.0


def test_model_file_round_trips_through_to_toml(small_model):
    again = durables.loads_model(small_model.to_toml())
    assert again == small_model
    changed = small_model.replace(beta=0.95)
    assert durables.loads_model(changed.to_toml()) != small_model
    windowed = small_model.replace(search="windowed")
    assert windowed != small_model and durables.loads_model(windowed.to_toml()) == windowed


SMALL_TEXT = SMALL.read_text()


def edit(old, new):
    assert old in SMALL_TEXT, old
    return SMALL_TEXT.replace(old, new, 1)


def explicit_income(pi, matrix):
    text = edit('[income_process]\nmethod = "rouwenhorst"\nstates = 3\npersistence = 0.95\n'
                'sigma = 0.13\n', '')
    return f"PIstates = {pi}\ntransitionM = {matrix}\n" + text


BAD_FILES = [
    # (model file text, key named, words of the problem)
    ("betta = 0.9\n" + SMALL_TEXT, "betta", "did you mean 'beta'"),
    (edit("beta = 0.96\n", "") + "beta = 0.96\n", "transitory_shocks.beta", "top-level key"),
    (edit("beta = 0.96\n", ""), "beta", "missing"),
    (edit("beta = 0.96", 'beta = "high"'), "beta", "number"),
    (edit("AfloorFnVersion = 0", "AfloorFnVersion = true"), "AfloorFnVersion", "whole number"),
    (edit("cWindowDown = 3", "cWindowDown = 1.5"), "cWindowDown", "whole number"),
    (edit("cWindowDown = 3", "cWindowDown = -1"), "cWindowDown", "negative"),
    (edit("theta = 0.2", "theta = 1.5"), "theta", "0 .. 1"),
    (edit("PIgrowthStop = 5", "PIgrowthStop = 2000000"), "PIgrowthStop", "1000000"),
    (edit("Tstates = {linspace = [0, 7, 8]}", "Tstates = [0, 1, 2, 3e7]"), "Tstates", "1000000"),
    (edit("Astates = [", "Astates = [3.0, "), "Astates", "must not decrease"),
    (edit("Astates = [", 'Astates = ["low", '), "Astates", "element 0"),
    (edit("Sstates = {logspace = [0.1, 4.0, 8], shift = 0.5}", "Sstates = {linspace = [0, 4]}"),
     "Sstates.linspace", "[start, stop, count]"),
    (edit("Sstates = {logspace = [0.1, 4.0, 8], shift = 0.5}", "Sstates = {logspace = [0, 4, 8]}"),
     "Sstates.logspace", "shift"),
    (edit("shift = 0.5}", "shift = 0.5, linspace = [0, 1, 2]}"), "Sstates", "exactly one"),
    (edit("shift = 0.5}", "shift = 0.5, step = 2}"), "Sstates.step", "unknown key"),
    (edit("Sstates = {logspace = [0.1, 4.0, 8], shift = 0.5}", "Sstates = [-1.0, 1.0]"),
     "Sstates", "negative"),
    (edit("Cdec = {logspace = [0.05, 5.0, 30]}", "Cdec = [-0.5, 1.0]"), "Cdec", "negative"),
    (edit("Idec = {sales = [-3.0, 4], purchases = [3.0, 6]}", "Idec = [-1.0, 1.0, 2.0]"),
     "Idec", "0"),
    (edit("Idec = {sales = [-3.0, 4], purchases = [3.0, 6]}", "Idec = {sales = [3.0, 4]}"),
     "Idec.sales", "negative"),
    (SMALL_TEXT.replace("cWindowDown", "IdecZeroIndex = 11\ncWindowDown", 1), "IdecZeroIndex",
     "0 .. 10"),
    (SMALL_TEXT.replace("cWindowDown", "IdecZeroIndex = 3\ncWindowDown", 1), "IdecZeroIndex",
     "must be 0"),
    (edit("wageHike = [-0.357, -0.357]", 'wageHike = "none"'), "wageHike", "list of numbers"),
    (explicit_income("[-0.1, 0.0, 0.1]", "[[0.5, 0.5], [0.5, 0.5]]"), "transitionM", "3 x 3"),
    (explicit_income("[-0.1, 0.0, 0.1]", "[[1, 0, 0], [0.5, 0.6, 0], [0, 0, 1]]"),
     "transitionM", "row 1 sums"),
    (explicit_income("[-0.1, 0.0, 0.1]", "[[1, 0, 0], [0, 1], [0, 0, 1]]"), "transitionM",
     "different lengths"),
    ("PIstates = [0.0]\n" + SMALL_TEXT, "PIstates", "both"),
    ('search = "fast"\n' + SMALL_TEXT, "search", 'expected "full"'),
    (SMALL_TEXT + 'search = "full"\n', "transitory_shocks.search", "top-level key"),
    (edit('method = "rouwenhorst"', 'method = "markov"'), "income_process.method", "tauchen"),
    (edit("persistence = 0.95", "persistence = 1.0"), "income_process.persistence", "between -1 and 1"),
    (edit("persistence = 0.95", "rho = 0.95"), "income_process.rho", "unknown key"),
    (edit("sigma = 0.13", "sigma = 0.13\nwidth = 3"), "income_process.width", "tauchen"),
    (edit("states = 3\nsigma = 0.2", "states = 3"), "transitory_shocks.sigma", "missing"),
    (edit("states = 3\nsigma = 0.2", "states = 0\nsigma = 0.2"), "transitory_shocks.states",
     "at least 1"),
    ("TSvals = [1.0]\n" + edit("[transitory_shocks]\nmethod = \"gauss-hermite\"\nstates = 3\n"
                               "sigma = 0.2\n", ""), "TSprobabilities", "missing"),
    ("TSvals = [0.9, 1.1]\nTSprobabilities = [0.5, 0.25, 0.25]\n"
     + edit("[transitory_shocks]\nmethod = \"gauss-hermite\"\nstates = 3\nsigma = 0.2\n", ""),
     "TSprobabilities", "3 elements"),
    ("TSvals = [0.9, 1.1]\nTSprobabilities = [0.5, 0.6]\n"
     + edit("[transitory_shocks]\nmethod = \"gauss-hermite\"\nstates = 3\nsigma = 0.2\n", ""),
     "TSprobabilities", "sum to 1.1"),
    # Generators that overflow name their own key and what overflowed.
    (edit("sigma = 0.13", "sigma = 1e308"), "income_process", "state range"),
    (edit("sigma = 0.13", "sigma = 1e308\nwidth = 3").replace('"rouwenhorst"', '"tauchen"'),
     "income_process", "overflows"),
    (edit("states = 3\nsigma = 0.2", "states = 3\nsigma = 1e200"), "transitory_shocks",
     "mu = -sigma^2/2 overflows"),
    (edit("states = 3\nsigma = 0.2", "states = 3\nsigma = 1000\nmu = 0"), "transitory_shocks",
     "exp(mu + sqrt(2) sigma node)"),
    (edit("states = 3\nsigma = 0.2", "states = 400\nsigma = 0.2"), "transitory_shocks.states",
     "at most 300"),
    (edit("Sstates = {logspace = [0.1, 4.0, 8], shift = 0.5}",
          "Sstates = {linspace = [-1e308, 1e308, 3]}"), "Sstates.linspace", "stop - start overflows"),
    (edit("Sstates = {logspace = [0.1, 4.0, 8], shift = 0.5}",
          "Sstates = {logspace = [0.1, 1e308, 3], shift = 1e308}"), "Sstates.logspace", "overflows"),
    (edit("beta = 0.96", "beta = inf"), "beta", "finite"),
]


@pytest.mark.parametrize("text, key, problem", BAD_FILES,
                         ids=[f"{k}:{p}" for _, k, p in BAD_FILES])
def test_bad_model_file_names_the_key(tmp_path, text, key, problem):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no numpy warning on the way
        with pytest.raises(durables.ModelError) as info:
            durables.load_model(path)
    message = str(info.value)
    assert info.value.key == key
    assert f"'{key}'" in message and problem in message
    assert message.startswith(str(path))
    assert "\n" not in message


def test_invalid_toml_and_unreadable_files(tmp_path):
    path = tmp_path / "broken.toml"
    path.write_text("beta = 0.9\nrho = \n")
    with pytest.raises(durables.ModelError, match=r"not valid TOML.*line 2"):
        durables.load_model(path)
    with pytest.raises(durables.ModelError, match="cannot read"):
        durables.load_model(tmp_path / "missing.toml")


@pytest.mark.parametrize("changes, key", [
    ({"transitionM": np.eye(2)}, "transitionM"),
    ({"transitionM": [0.2, 0.3, 0.5]}, "transitionM"),
    ({"Astates": [[0.0, 1.0]]}, "Astates"),
    ({"Astates": []}, "Astates"),
    ({"Sstates": [0.1, np.nan]}, "Sstates"),
    ({"Idec": [1.0, 2.0]}, "Idec"),
    ({"TSprobabilities": [1.0]}, "TSprobabilities"),
    ({"beta": "0.9"}, "beta"),
    ({"iWindowUp": 2.5}, "iWindowUp"),
    ({"delta": math.inf}, "delta"),
])
def test_model_object_checks_name_the_field(small_model, changes, key):
    with pytest.raises(durables.ModelError) as info:
        small_model.replace(**changes)
    assert info.value.key == key and isinstance(info.value, ValueError)


def test_args_text_lists_the_export_arguments_exactly(small_model):
    m = small_model.replace(Astates=small_model.Astates + 1e-13, wageHike=[])
    lines = m.to_args_text().splitlines()
    names = [line.split(":")[0] for line in lines]
    assert len(lines) == 39
    assert names[0] == "Tstates" and names[18] == "IdecZeroIndex" and names[32] == "transitionM"
    assert names[35:] == ["valueOut", "cRuleOut", "iRuleOut", "lnIncomeLevel"]
    values = {n: line.split(":", 1)[1].split() for n, line in zip(names, lines)}
    assert values["valueOut"] == [] and values["wageHike"] == [] and values["wageHikeLength"] == ["0"]
    assert values["IdecZeroIndex"] == [str(m.IdecZeroIndex + 1)]
    for name in ("Astates", "Cdec", "TSprobabilities"):
        assert np.array_equal(bits([float(v) for v in values[name]]), bits(getattr(m, name)))
    assert np.array_equal(bits([float(v) for v in values["transitionM"]]), bits(m.transitionM.ravel()))
    assert all(re.fullmatch(r"-?\d+", v) for v in values["numAstates"] + values["AfloorFnVersion"])


def test_work_estimate_counts_the_full_search_periods(small_model):
    m = small_model.replace(search="windowed")
    nT, nC, nI, z = m.numTstates, m.numCdecs, m.numIdecs, m.IdecZeroIndex
    assert m.candidates_per_state(nT - 2) == nC * (z + 2)
    assert m.candidates_per_state(nT - 3) == nC * (nI + 1)
    cw = m.cWindowDown + m.cWindowUp + 1
    iw = m.iWindowDown + m.iWindowUp + 1
    assert m.candidates_per_state(0) == cw * (iw + 1)
    full = small_model
    assert full.search == "full"
    assert full.candidates_per_state(0) == nC * (nI + 1)
    assert full.candidates_per_state(nT - 2) == nC * (z + 2)
    assert m.result_bytes() == 8 * m.states_per_period * (3 * nT - 2)
    assert set(FIELDS) >= {"Tstates", "lnIncomeLevel"}


def test_a_byte_order_mark_is_accepted(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbf" + SMALL.read_bytes())
    assert durables.load_model(path) == durables.load_model(SMALL)


def test_replace_suggests_the_nearest_field(small_model):
    with pytest.raises(durables.UnknownField, match="did you mean 'delta'") as info:
        small_model.replace(detla=0.1)
    assert isinstance(info.value, TypeError) and info.value.key == "detla"
    with pytest.raises(durables.UnknownField, match="no such model field$"):
        small_model.replace(zzzzzz=1)
