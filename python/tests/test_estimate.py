"""Estimation by simulated moments: the recovery of known parameters, the
standard errors on a linear fixture, the estimation file and the command.
The cluster runs are on a local Dask cluster of two workers started and
stopped here (127.0.0.1)."""

import functools
import math
import sys

import numpy as np
import pandas as pd
import pytest

from conftest import SMALL, needs_library, run_cli

import durables
from durables.engine import Engine
from durables.errors import ModelError
from durables.estimate import (OUTPUT_FILES, Estimation, Parameter, Targets, _searches_continuously,
                               estimate, load_estimation, load_targets)
from durables.parameters import ModelSource
from durables.standard_errors import sandwich
from durables.tasks import rule_moments, run_task

pytest.importorskip("distributed")
pytest.importorskip("scipy")
import cloudpickle  # noqa: E402

cloudpickle.register_pickle_by_value(sys.modules[__name__])

TRUTH = {"beta": 0.95, "theta": 0.25, "FDC_multiplier": 0.08}
BOUNDS = {"beta": (0.85, 0.99), "theta": (0.05, 0.5), "FDC_multiplier": (0.0, 0.3)}
START = {"beta": 0.90, "theta": 0.15, "FDC_multiplier": 0.15}


@pytest.fixture(scope="module")
def cluster():
    with Engine(workers=2, threads=1) as engine:
        yield engine


def _rule_targets(values):
    """Moments of the solved rules of the small model at values, with a
    stated measurement error: se = 1% of the moment + 0.002."""
    solution = durables.solve(ModelSource.of(SMALL).with_values(values), threads=1, progress=False)
    frame = pd.DataFrame([{"name": n, "age": a, "value": v}
                          for (n, a), v in rule_moments(solution).items()])
    frame["se"] = 0.01 * frame["value"].abs() + 0.002
    frame["weight"] = 1.0 / frame["se"] ** 2
    return frame


def _parameters(keys):
    return [Parameter(k, START[k], *BOUNDS[k]) for k in keys]


@needs_library
def test_recovers_beta_theta_and_the_adjustment_cost(cluster):
    # Moments of the solved rules at fixed states (the rules averaged over
    # the grid states of each age); the "data" are those at TRUTH, with the
    # se above as their sampling error. Recovery: each estimate within two
    # of its standard errors of the truth, and those standard errors small
    # against the bounds (so the test is not passed by wide errors). The
    # data hold no noise, so an estimator that works lands on the truth up
    # to the flat pieces of the moments (a few hundredths of a standard
    # error here); two standard errors is the tolerance a study would use.
    problem = Estimation(SMALL, _parameters(TRUTH), Targets(_rule_targets(TRUTH)), households=0,
                         sobol_points=32, polish=3, max_evaluations=150)
    result = estimate(problem, engine=cluster, progress=False)
    for key, truth in TRUTH.items():
        lo, hi = BOUNDS[key]
        se = result.standard_errors[key]
        assert 0 < se < 0.05 * (hi - lo), key
        assert abs(result.estimates[key] - truth) < 2 * se, (key, result.estimates[key], se)
        assert abs(START[key] - truth) > 5 * se  # the start was far away
    assert result.objective < 1.0
    stages = result.trace["stage"].value_counts()
    assert stages["global"] == 33 and stages["polish"] > 30
    assert result.correction == 1.0  # no simulation, no correction


SIMULATED_MOMENTS = ("A_mean", "S_mean", "c_mean", "adjuster_share", "durable_income_ratio",
                     "adjust_hazard_1", "adjust_hazard_2", "adjust_hazard_3")


def _simulated_targets(values, data_households, replications):
    """Data moments: one panel of data_households at values (seed 1), and
    the standard error of each moment from `replications` more panels of
    the same size (seeds 2, 3, ...). Moments without spread are left out."""
    solution = durables.solve(ModelSource.of(SMALL).with_values(values), threads=1, progress=False)

    def table(seed):
        panel = durables.simulate(solution, households=data_households, seed=seed, threads=1)
        frame = durables.moments(panel)
        return frame[frame["name"].isin(SIMULATED_MOMENTS)].set_index(["name", "age"])["value"]

    data = table(1)
    spread = pd.concat([table(2 + r) for r in range(replications)], axis=1).std(axis=1, ddof=1)
    frame = pd.DataFrame({"value": data, "se": spread.reindex(data.index)}).reset_index()
    frame = frame[(frame["se"] > 0) & frame["value"].notna()].reset_index(drop=True)
    frame["weight"] = 1.0 / frame["se"] ** 2
    return frame


@needs_library
@pytest.mark.skipif(not hasattr(durables, "simulate"), reason="needs the households simulation")
def test_recovers_parameters_from_simulated_households(cluster):
    # "Data": 2,000 households of the small model at the true beta and
    # adjustment cost, drawn with other seeds than the estimation's 10,000
    # (S = 5, so the errors carry the factor 1 + 1/5). The data moments'
    # standard errors come from 20 more data panels. The estimates must lie
    # within two standard errors of the truth: for two parameters with
    # correct errors that holds with probability about 0.9, and here at
    # fixed seeds it holds or fails the same way on every run.
    truth = {"beta": 0.95, "FDC_multiplier": 0.08}
    targets = Targets(_simulated_targets(truth, 2000, 20), data_households=2000)
    problem = Estimation(SMALL, _parameters(truth), targets, households=10_000, seed=0,
                         sobol_points=16, polish=2, max_evaluations=60)
    result = estimate(problem, engine=cluster, progress=False)
    assert result.correction == pytest.approx(1.2)
    for key, value in truth.items():
        se = result.standard_errors[key]
        lo, hi = BOUNDS[key]
        assert 0 < se < 0.1 * (hi - lo), key
        assert abs(result.estimates[key] - value) < 2 * se, (key, result.estimates[key], se)


@needs_library
def test_estimation_same_on_a_cluster_and_in_a_loop(cluster):
    truth = {k: TRUTH[k] for k in ("beta", "FDC_multiplier")}
    problem = Estimation(SMALL, _parameters(truth), Targets(_rule_targets(truth)), households=0,
                         sobol_points=8, polish=2, max_evaluations=25)
    a = estimate(problem, engine=cluster, progress=False)
    b = estimate(problem, engine=Engine.sequential(), progress=False)
    assert a.estimates == b.estimates and a.objective == b.objective
    cols = ["stage", "run", "beta", "FDC_multiplier", "objective", "status"]
    assert a.trace[cols].equals(b.trace[cols])
    assert np.array_equal(a.covariance, b.covariance)


def linear_moments(values):
    """m(theta) = A theta + b: a fixture whose standard errors are known."""
    x = np.array([values["x"], values["y"]])
    A = np.array([[1.0, 0.0], [0.5, 2.0], [0.0, 1.0]])
    m = A @ x + np.array([0.1, 0.2, 0.3])
    return {("m", float(k)): float(v) for k, v in enumerate(m)}


def test_standard_errors_of_a_linear_model():
    A = np.array([[1.0, 0.0], [0.5, 2.0], [0.0, 1.0]])
    data = linear_moments({"x": 0.3, "y": -0.2})
    se = np.array([0.1, 0.2, 0.05])
    frame = pd.DataFrame({"name": "m", "age": [0.0, 1.0, 2.0], "value": list(data.values()),
                          "se": se, "weight": [1.0, 1.0, 1.0]})  # W = I: not efficient
    problem = Estimation(None, [Parameter("x", 0.8, -1.0, 1.0), Parameter("y", 0.5, -1.0, 1.0)],
                         Targets(frame), evaluate=linear_moments, sobol_points=16, polish=2,
                         max_evaluations=300, tolerance=1e-9)
    result = estimate(problem, engine=Engine.sequential(), progress=False)
    assert result.estimates["x"] == pytest.approx(0.3, abs=1e-6)
    assert result.estimates["y"] == pytest.approx(-0.2, abs=1e-6)
    assert result.jacobian == pytest.approx(A, rel=1e-9)
    V = np.diag(se ** 2)
    bread = np.linalg.inv(A.T @ A)
    want = bread @ A.T @ V @ A @ bread
    assert result.covariance == pytest.approx(want, rel=1e-6)
    # The step rule: each step four standard errors (above the 2% of the
    # bounds it starts from); moments this smooth give the same errors at
    # twice the steps, and no warning.
    assert result.steps == pytest.approx({k: 4 * math.sqrt(want[i, i]) for i, k in enumerate("xy")}, rel=1e-9)
    assert result.standard_errors_double == pytest.approx(result.standard_errors, rel=1e-9)
    assert result.warnings == []
    # A simulated problem scales the same covariance by 1 + 1/S (S = 4 here).
    sim = Estimation(SMALL, [Parameter("beta", 0.9, 0.8, 0.99), Parameter("theta", 0.2, 0.1, 0.3)],
                     Targets(frame, data_households=2500), households=10_000)
    correction, cov, source = sandwich(sim, A)
    assert correction == 1.25 and cov == pytest.approx(1.25 * want, rel=1e-12)
    assert "se" in source


STAIR_SLOPES = (1.0, 0.5, 2.0)


def stair_moments(jump, values):
    """m_k = a_k x on a staircase of ``jump`` (the three offset by thirds of
    it, as moments whose households cross grid points at different x)."""
    x = values["x"]
    return {("m", float(k)): a * (jump * math.floor(x / jump + k / 3) if jump else x)
            for k, a in enumerate(STAIR_SLOPES)}


@pytest.mark.parametrize("jump, warns", [
    (0.0, False),    # smooth
    (0.01, False),   # fine steps: hundreds inside the Jacobian's step (about 0.1)
    (0.1, False),    # jumps of 0.033 (a third of it): the step spans several
    (0.2, True),     # one or two jumps inside the step: the errors are the step's
    (0.4, True),
    (0.6, True),     # no jump inside the first step (a flat column): the rule doubles it
])
def test_standard_errors_of_step_like_moments_warn_only_when_coarse(jump, warns):
    # The moments' own standard error of x is 0.024 (W = V^-1): where the
    # check stays quiet, the reported error is within 25% of it.
    se = np.array([0.1, 0.2, 0.05])
    frame = pd.DataFrame({"name": "m", "age": [0.0, 1.0, 2.0], "se": se, "weight": 1 / se ** 2,
                          "value": list(stair_moments(0.0, {"x": 0.3}).values())})
    problem = Estimation(None, [Parameter("x", 0.8, -1.0, 1.0)], Targets(frame),
                         evaluate=functools.partial(stair_moments, jump), sobol_points=16, polish=1)
    result = estimate(problem, engine=Engine.sequential(), progress=False)
    step_warnings = [w for w in result.warnings if "Jacobian step" in w]
    assert bool(step_warnings) == warns, (result.standard_errors, result.standard_errors_double)
    assert math.isfinite(result.standard_errors["x"])
    if not warns:
        assert result.standard_errors["x"] == pytest.approx(0.0242, rel=0.25)


@needs_library
def test_standard_errors_of_a_tiny_grid_warn(tmp_path):
    # The small model with five consumption levels and five investments:
    # its rule moments step with the fixed cost, and the errors at the
    # Jacobian's steps and at twice them differ by more than a factor sqrt 2.
    text = SMALL.read_text()
    grids = {"Cdec = {logspace = [0.05, 5.0, 30]}": "Cdec = {logspace = [0.05, 5.0, 5]}",
             "Idec = {sales = [-3.0, 4], purchases = [3.0, 6]}": "Idec = {sales = [-3.0, 2], purchases = [3.0, 3]}"}
    for old, new in grids.items():
        assert old in text
        text = text.replace(old, new)
    model = tmp_path / "tiny.toml"
    model.write_text(text)
    truth = {"beta": 0.95, "FDC_multiplier": 0.08}
    solution = durables.solve(ModelSource.of(model).with_values(truth), threads=1, progress=False)
    frame = pd.DataFrame([{"name": n, "age": a, "value": v} for (n, a), v in rule_moments(solution).items()])
    frame["se"] = 0.01 * frame["value"].abs() + 0.002
    frame["weight"] = 1.0 / frame["se"] ** 2
    problem = Estimation(model, [Parameter(k, (BOUNDS[k][0] + BOUNDS[k][1]) / 2, *BOUNDS[k]) for k in truth],
                         Targets(frame), households=0, sobol_points=16, polish=1, max_evaluations=60)
    result = estimate(problem, engine=Engine.sequential(), progress=False)
    step = [w for w in result.warnings if "standard error of FDC_multiplier" in w and "Jacobian step" in w]
    assert step and 'search = "continuous"' in step[0], result.warnings
    # A solve that already searches continuously is pointed to smoother moments instead.
    continuous = tmp_path / "tiny_continuous.toml"
    continuous.write_text('search = "continuous"\n' + text)
    assert _searches_continuously(Estimation(continuous, problem.parameters, Targets(frame), households=0))
    assert not _searches_continuously(problem)


EXAMPLE = SMALL.parent / "small_estimation.toml"


@needs_library
def test_example_estimation_file_and_command(tmp_path):
    problem = load_estimation(EXAMPLE)
    assert [p.key for p in problem.parameters] == ["beta", "FDC_multiplier"]
    assert problem.households == 0 and problem.sobol_points == 128  # 64 per parameter
    out = tmp_path / "out"
    r = run_cli("estimate", EXAMPLE, "--out", out, "--workers", "2", "--threads", "1", timeout=240)
    assert r.returncode == 0, r.stderr
    assert "WARNING" not in r.stdout + r.stderr  # its estimate is fine, and it says nothing else
    for name in OUTPUT_FILES:
        assert (out / name).stat().st_size > 0, name
    table = pd.read_csv(out / "estimates.csv")
    assert list(table["parameter"]) == ["beta", "FDC_multiplier"]
    # The example's targets are the moments at beta 0.95, FDC_multiplier 0.08.
    for key, truth in (("beta", 0.95), ("FDC_multiplier", 0.08)):
        row = table[table["parameter"] == key].iloc[0]
        assert abs(row["estimate"] - truth) < 2 * row["se"], key
    tex = (out / "summary.tex").read_text()
    assert "\\toprule" in tex and "$f$ &" in tex and "Overidentification test: J =" in tex
    assert "Notes:" in tex and "\n%" not in tex.split("\n", 1)[1]  # the notes in the table, not in comments
    trace = pd.read_csv(out / "trace.csv")
    assert trace["evaluation"].tolist() == list(range(1, len(trace) + 1))
    fit = pd.read_csv(out / "fit.csv")
    assert {"name", "age", "data", "model"} <= set(fit.columns)
    assert "global stage" in r.stderr


def _edited_example(tmp_path, old, new):
    text = EXAMPLE.read_text()
    assert old in text
    path = tmp_path / "estimation.toml"
    path.write_text(text.replace(old, new).replace('"small', f'"{EXAMPLE.parent.as_posix()}/small'))
    return path


@pytest.mark.parametrize("edit, key", [
    (("start = 0.90", "start = 0.80"), "parameters.beta"),       # start outside the bounds
    (("[0.85, 0.99]", "[0.99, 0.85]"), "parameters.beta"),       # bounds upside down
    (("beta =", "nosuch ="), "nosuch"),                          # not a key of the model
    (("polish = 2", "sobol_points = 0"), "search.sobol_points"),
    (("polish = 2", "method = \"bfgs\""), "search.method"),
    (('file = "small_targets.csv"', 'file = "missing.csv"'), "missing.csv"),
    (('moments = "rules"', 'moments = "rule"'), "moments"),
    (("[search]", "[serach]"), "serach"),
])
def test_estimation_file_refused(tmp_path, edit, key):
    path = _edited_example(tmp_path, *edit)
    with pytest.raises(ModelError, match=key.replace(".", r"\.")):
        load_estimation(path)


def test_targets_refused():
    good = {"name": ["a", "b"], "age": [0.0, math.nan], "value": [1.0, 2.0], "weight": [1.0, 1.0]}
    for change, problem in (({"value": [1.0, math.nan]}, "target row 2: target moment b has no value"),
                            ({"name": ["a", "a"], "age": [0.0, 0.0]}, "row 2: .*given twice"),
                            ({"weight": [-1.0, 1.0]}, "row 1: weight -1.0 of a at age 0 must be finite"),
                            ({"weight": [0.0, 0.0]}, "every weight is 0")):
        with pytest.raises(ModelError, match=problem):
            Targets(pd.DataFrame({**good, **change}))
    with pytest.raises(ModelError, match="2 x 2"):
        Targets(pd.DataFrame(good), weighting=np.eye(3))
    with pytest.raises(ModelError, match="symmetric"):
        Targets(pd.DataFrame(good), covariance=np.array([[1.0, 0.5], [0.0, 1.0]]))


@pytest.mark.parametrize("csv, message", [
    # A zero or missing se would make its moment exact and shrink the others' errors.
    ("rule_c,0,1.0,1,0.01\nrule_c,1,1.1,1,0\n", "line 3: se 0.0 of rule_c at age 1 must be a positive"),
    ("rule_c,0,1.0,1,0.01\nrule_c,1,1.1,1,\n", "line 3: se nan of rule_c at age 1"),
    ("rule_c,0,1.0,1,0.01\nrule_c,1,x,1,0.01\n", "line 3: value 'x' is not a number"),
    ("rule_c,0,1.0,1,0.01\nrule_c,0,1.1,1,0.01\n", "line 3: target moment rule_c at age 0 is given twice "
                                                   "\\(given on line 2 too\\)"),
    # Found before any solve: an unknown name, an age the model does not have.
    ("rule_c,0,1.0,1,0.01\nrule_cc,1,1.1,1,0.01\n", "line 3: unknown moment 'rule_cc' for moments = \"rules\""),
    ("rule_c,0,1.0,1,0.01\nrule_c,9,1.1,1,0.01\n", "line 3: rule_c at age 9: the model has no decision period"),
])
def test_target_file_errors_name_the_file_and_line(tmp_path, csv, message):
    (tmp_path / "t.csv").write_text("name,age,value,weight,se\n" + csv)
    path = _edited_example(tmp_path, 'file = "small_targets.csv"', f'file = "{(tmp_path / "t.csv").as_posix()}"')
    with pytest.raises(ModelError, match=message) as caught:
        load_estimation(path)
    assert str(caught.value).startswith(str(tmp_path / "t.csv") + ": ")


def test_target_file_without_an_age_column_says_so(tmp_path):
    (tmp_path / "t.csv").write_text("name,value,weight\nrule_c,1.0,1\nrule_c,1.1,1\n")
    with pytest.raises(ModelError, match="line 3: .*twice \\(the file has no age column"):
        load_targets(tmp_path / "t.csv")


@needs_library
def test_homeownership_targets_at_the_ages_of_a_renting_model(tmp_path):
    # Targets name moments at the ages of the moment tables, start_age +
    # Tstates: here 20 .. 26, past the Tstates values 0 .. 6 themselves.
    base = durables.load_model(SMALL)
    model = base.replace(Sstates=np.concatenate([[0.0], base.Sstates]), rent_grid=np.array([0.5, 1.0, 2.0]),
                         rent=0.5, start_age=20.0)
    path = tmp_path / "renting.toml"
    path.write_text(model.to_toml())
    panel = durables.simulate(durables.solve(model, threads=1, progress=False), households=300, seed=4, threads=1)
    table = durables.moments(panel)
    frame = table[table.name == "homeownership_rate"].assign(weight=1.0, se=0.02).reset_index(drop=True)
    assert frame.age.max() == 26 and frame.value.max() > 0
    rent = [Parameter("rent", 0.5, 0.2, 0.8)]
    problem = Estimation(path, rent, Targets(frame), households=300, seed=4)
    problem.check_targets()
    Estimation(path, rent, Targets(frame), kind="distribution").check_targets()
    result = run_task(problem.task({"rent": 0.5}, 1))
    assert [result.moment_dict()[(n, a)] for n, a in zip(frame.name, frame.age)] == frame.value.tolist()
    # Refused before any solve: an age before start_age, the moment of a model that
    # does not rent, or of moments that are not simulated.
    young = frame.assign(age=frame.age - 20.0)
    for where, targets, kind, message in ((path, young, "simulated", "at age 0: the model has no decision period"),
                                          (SMALL, frame, "simulated", "unknown moment 'homeownership_rate'"),
                                          (path, frame, "rules", "unknown moment 'homeownership_rate'")):
        with pytest.raises(ModelError, match=message):
            parameters = rent if where == path else _parameters(["beta"])
            Estimation(where, parameters, Targets(targets), households=300, kind=kind).check_targets()


@needs_library
def test_distribution_moments_recover_the_truth_without_noise():
    # Targets: the distribution moments of the small model at the truth, with
    # a stated error; estimated with moments = "distribution" (no simulation,
    # no correction): the truth is recovered, the fit passes its test.
    truth = {"beta": 0.95, "FDC_multiplier": 0.08}
    solution = durables.solve(ModelSource.of(SMALL).with_values(truth), threads=1, progress=False)
    moments = durables.distribution(solution)
    frame = moments[moments.name.isin(["A_mean", "S_mean", "adjuster_share"]) & (moments.age > 0)]
    frame = frame.assign(se=0.01 * frame["value"].abs() + 0.002)
    frame = frame.assign(weight=1.0 / frame["se"] ** 2)
    problem = Estimation(SMALL, _parameters(truth), Targets(frame), kind="distribution", polish=2)
    assert problem.households == 0 and not problem.simulated
    result = estimate(problem, engine=Engine.sequential(), progress=False)
    for key, value in truth.items():
        assert abs(result.estimates[key] - value) < 2 * result.standard_errors[key], key
    assert result.objective < 1.0 and result.j_pvalue > 0.05
    assert result.correction == 1.0


@needs_library
def test_a_capped_best_run_is_flagged_and_strict_makes_it_an_error(tmp_path):
    # Three evaluations per local run: no run can meet its tolerance.
    path = _edited_example(tmp_path, "max_evaluations = 300", "max_evaluations = 3")
    result = estimate(load_estimation(path), engine=Engine.sequential(), out=tmp_path / "est", progress=False)
    assert result.runs and not any(r["converged"] for r in result.runs) and all(r["capped"] for r in result.runs)
    capped = [w for w in result.warnings if "stopped at its cap of 3 evaluations" in w]
    assert len(capped) == 1
    assert "**WARNING:** the best local run" in (tmp_path / "est" / "summary.md").read_text()
    assert "\\textbf{Warning:} the best local run" in (tmp_path / "est" / "summary.tex").read_text()
    polish = pd.read_csv(tmp_path / "est" / "polish.csv")
    assert polish["capped"].all() and (polish["evaluations"] >= 3).all()
    strict = run_cli("estimate", path, "--out", tmp_path / "strict", "--strict", "--workers", "1", "--threads", "1",
                     "-q", timeout=240)
    assert strict.returncode == 3, strict.stderr
    assert "WARNING: the best local run" in strict.stdout and "--strict" in strict.stderr
    assert (tmp_path / "strict" / "estimates.csv").is_file()  # written, and flagged


class _LosesItsScheduler(Engine):
    """A sequential engine whose scheduler is lost after ``tasks`` tasks."""

    def __init__(self, tasks):
        super().__init__(threads=1, _sequential=True)
        self.left = tasks

    def _spend(self, n):
        from durables.engine import EngineLost

        if self.left < n:
            raise EngineLost("lost the scheduler at tcp://127.0.0.1:1 (test)", [])
        self.left -= n

    def map(self, fn, items, **kwargs):
        from durables.engine import EngineLost

        items = list(items)
        results = [None] * len(items)
        for k, item in enumerate(items):
            if self.left == 0:
                raise EngineLost("lost the scheduler at tcp://127.0.0.1:1 (test)", results)
            self.left -= 1
            results[k] = fn(item)
        return results

    def submit(self, fn, item):
        self._spend(1)
        return super().submit(fn, item)


@needs_library
@pytest.mark.parametrize("lost_after", [60, 200])  # in the global stage, in the polish
def test_resumed_estimation_has_the_bits_of_an_uninterrupted_one(tmp_path, lost_after):
    from durables.estimate import EstimationInterrupted, estimate_to_folder

    problem = load_estimation(_edited_example(tmp_path, "max_evaluations = 300", "max_evaluations = 40"))
    whole, _ = estimate_to_folder(problem, tmp_path / "whole", engine=Engine.sequential(), progress=False)
    out = tmp_path / "cut"
    with pytest.raises(EstimationInterrupted, match="--resume") as caught:
        estimate_to_folder(problem, out, engine=_LosesItsScheduler(lost_after), progress=False)
    assert "lost the scheduler" in str(caught.value)
    assert not (out / "estimates.csv").exists() and (out / "evaluations.csv").is_file()
    counted = _LosesItsScheduler(10**6)
    resumed, _ = estimate_to_folder(problem, out, engine=counted, progress=False, resume=True)
    assert 10**6 - counted.left < len(whole.evaluations)  # only what the cut run had not done
    for name in ("estimates.csv", "fit.csv", "jacobian.csv", "polish.csv", "profiles.csv", "summary.tex"):
        assert (out / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name
    drop = ["seconds", "repeat"]
    assert pd.read_csv(out / "trace.csv").drop(columns=drop).equals(
        pd.read_csv(tmp_path / "whole" / "trace.csv").drop(columns=drop))
