"""Plausibility warnings: odd economics is said once, and --strict refuses it."""

import warnings

import numpy as np
import pytest

import durables

from conftest import SMALL, needs_library, run_cli

ODD = [
    # (changes, words of the warning); none of them is an error
    ({"beta": 1.0}, "beta = 1.0 is not below 1"),
    ({"beta": 1.5}, "beta = 1.5"),
    ({"R": 0.02}, "R = 0.02 is below 1: R is the gross return"),
    ({"R": 1.6}, "above 50%"),
    ({"downpaymentR": 20.0}, "downpaymentR = 20.0 lies outside 0 .. 1"),
    ({"downpaymentR": -0.2}, "downpaymentR = -0.2"),
    ({"FDC_multiplier": 5.0}, "FDC_multiplier = 5.0"),
    ({"Tstates": np.arange(25.0, 33.0)}, "Tstates starts at 25, not at 0 or 1"),
    # The small model's two entries cover periods 6 and 7; Tstates 1 .. 8 reads income up to 8.
    ({"Tstates": np.arange(1.0, 9.0)}, "wageHike ends at period 7 (Hikestart = 6, 2 entries) but the "
                                       "model reads income up to period 8: from period 8 on"),
    ({"wageHike": [0.1], "Hikestart": 3}, "wageHike ends at period 3"),
]


@pytest.mark.parametrize("changes, words", ODD, ids=[w.split(" ")[0] + str(k) for k, (_, w) in enumerate(ODD)])
def test_each_odd_value_gets_one_warning(small_model, changes, words):
    found = small_model.replace(**changes).plausibility_warnings()
    assert len(found) == 1 and words in found[0], found


def test_plausible_models_get_none(small_model):
    for model in (small_model, durables.default_model(),
                  small_model.replace(Tstates=np.arange(1.0, 9.0), wageHike=[-0.357] * 3),
                  small_model.replace(downpaymentR=20.0, AfloorFnVersion=1),  # floor unused
                  small_model.replace(beta=0.999, R=1.0, downpaymentR=1.0, FDC_multiplier=0.99)):
        assert model.plausibility_warnings() == []


def test_tstates_as_ages_says_which_income_period_each_gets(small_model):
    text, = small_model.replace(Tstates=np.arange(25.0, 33.0)).plausibility_warnings()
    assert "t = 0 -> 26, t = 1 -> 27, t = 6 -> 32" in text
    assert "PIgrowthStop = 5 and Hikestart = 6" in text


@needs_library
def test_the_python_api_warns_and_strict_raises(small_model):
    odd = small_model.replace(R=0.02)
    with pytest.warns(durables.PlausibilityWarning, match="R = 0.02"):
        durables.solve(odd, progress=False)
    with pytest.warns(durables.PlausibilityWarning, match="R = 0.02"):
        assert durables.validate(odd) == odd.plausibility_warnings()
    with pytest.raises(durables.ModelError, match="R = 0.02"):
        durables.solve(odd, progress=False, strict=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        durables.solve(small_model, progress=False, strict=True)


@needs_library
def test_info_and_solve_print_warnings_and_strict_makes_them_errors(tmp_path):
    odd = tmp_path / "odd.toml"
    odd.write_text(SMALL.read_text().replace("R = 1.03", "R = 0.03"))
    assert "R = 0.03" in odd.read_text()
    cases = ((["info", odd], ["info", odd, "--strict"]),
             (["solve", odd, "--out", tmp_path / "a", "-q"],
              ["solve", odd, "--out", tmp_path / "b", "-q", "--strict"]))
    for plain, strict in cases:
        run = run_cli(*plain)
        assert run.returncode == 0, run.stderr
        assert run.stderr.count("durables: warning: R = 0.03 is below 1") == 1
        refused = run_cli(*strict)
        assert refused.returncode == 2 and "which --strict makes errors" in refused.stderr
    assert not (tmp_path / "b").exists()
