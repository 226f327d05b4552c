"""Every command against hostile and careless input: edited solution files,
end-of-life arrays in odd layouts, sizes before work, models with nothing
feasible, undecodable paths, inputs that never end, and the small faults
of the simulation, the sweep and the estimation."""

import os
import subprocess
import sys

import numpy as np
import pytest

import durables
from durables.errors import BadArgument, DamagedFile, ModelError
from durables.panel import Panel

from conftest import EXAMPLES, PYTHON_DIR, SMALL, needs_library, run_cli

pytestmark = needs_library


def edited(source, target, **changes):
    """A copy of an .npz file with some arrays replaced."""
    with np.load(source) as data:
        arrays = {name: data[name] for name in data.files}
    arrays.update(changes)
    np.savez(target, **arrays)
    return target


@pytest.fixture(scope="module")
def solved(tmp_path_factory):
    out = tmp_path_factory.mktemp("solved") / "small"
    run = run_cli("solve", SMALL, "--out", out, "-q", "--threads", "2")
    assert run.returncode == 0, run.stderr
    return out


def one_line_error(run, *words):
    assert run.returncode == 2, (run.stdout, run.stderr)
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith("durables: error:"), run.stderr
    for word in words:
        assert word in lines[0], lines[0]


# --------------------------------------------------------------------------
# The library is handed only arrays of the lengths the model implies
# --------------------------------------------------------------------------

@pytest.mark.parametrize("field, value", [
    ("model.Astates", np.linspace(-2.0, 12.0, 60)),        # more points than the arrays
    ("model.Sstates", np.linspace(0.1, 4.0, 3)),            # fewer
    ("model.Tstates", np.arange(9.0)),                      # another life
    ("model.PIstates", np.array([-0.3, 0.0, 0.3])),           # as many points, other values
])
def test_an_edited_solution_file_is_refused_naming_the_field(solved, tmp_path, field, value):
    path = edited(solved / "solution.npz", tmp_path / "solution.npz", **{field: value})
    with pytest.raises(DamagedFile, match=field.split(".")[1]):
        durables.Solution.load(path)
    one_line_error(run_cli("check", "--solution", path, "-q"), field.split(".")[1])
    one_line_error(run_cli("simulate", "--solution", path, "--households", "50", "--out", tmp_path / "sim"),
                   field.split(".")[1])
    assert not (tmp_path / "sim" / "panel.npz").exists()


def test_arrays_of_any_layout_reach_the_library_as_the_model_implies(small_solution):
    """Fortran order, float32 and strided views are converted; a wrong
    length is refused before the call."""
    model = small_solution.model
    base = durables.simulate(small_solution, households=200, seed=3, threads=2)
    fortran = durables.Solution(model=model, value=np.asfortranarray(small_solution.value),
                                c_rule=np.asfortranarray(small_solution.c_rule),
                                i_rule=small_solution.i_rule[::-1][::-1])
    again = durables.simulate(fortran, households=200, seed=3, threads=2)
    assert all(np.array_equal(base.fields[k], again.fields[k]) for k in base.fields)
    with pytest.raises(BadArgument, match="model.Astates has 16 points but the arrays' Astates 15"):
        durables.Solution(model=model, value=small_solution.value[:-1], c_rule=small_solution.c_rule[:-1],
                          i_rule=small_solution.i_rule[:-1], Astates=model.Astates[:-1])
    with pytest.raises(BadArgument, match="value must have shape"):
        durables.Solution(model=model, value=small_solution.value[..., :-1], c_rule=small_solution.c_rule,
                          i_rule=small_solution.i_rule)
    from durables import _capi
    with pytest.raises(BadArgument, match="c must have shape"):   # one choice short
        _capi.budget(model, [1.0, 2.0], [1.0, 1.0], [0, 0], [0, 0], [0.5], [0.0, 0.0], [0, 0])


def test_end_of_life_arrays_in_any_layout(small_model):
    bequest = durables.warm_glow_bequest(small_model, 2.0, 1.0)
    survival = np.full(small_model.numTstates - 1, 0.95)
    solution = durables.solve(small_model, threads=2, progress=False, terminal_value=bequest, survival=survival)
    base = durables.simulate(solution, households=300, seed=1, threads=2)
    narrow = np.clip(bequest, -1e30, None).astype(np.float32)
    layouts = [
        (np.asfortranarray(bequest), survival[::-1].copy()[::-1]),        # Fortran order, a reversed view
        (narrow.astype(np.float64), survival),                              # float32 read as float64
    ]
    for terminal_value, surv in layouts:
        other = durables.Solution(model=small_model, value=solution.value, c_rule=solution.c_rule,
                                  i_rule=solution.i_rule, terminal_value=terminal_value, survival=surv)
        panel = durables.simulate(other, households=300, seed=1, threads=2)
        if terminal_value.flags.f_contiguous and not terminal_value.flags.c_contiguous:
            assert all(np.array_equal(base.fields[k], panel.fields[k]) for k in base.fields)
    single = durables.Solution(model=small_model, value=solution.value, c_rule=solution.c_rule,
                               i_rule=solution.i_rule, terminal_value=narrow)
    assert single.terminal_value.dtype == np.float64 and single.terminal_value.flags.c_contiguous
    durables.simulate(single, households=50, seed=1, threads=2)
    for bad in (bequest[:-1], bequest.ravel(), bequest[..., None]):
        with pytest.raises(BadArgument, match="terminal_value"):
            durables.Solution(model=small_model, value=solution.value, c_rule=solution.c_rule,
                              i_rule=solution.i_rule, terminal_value=bad)
    with pytest.raises(BadArgument, match="terminal_value"):
        durables.solve(small_model, progress=False, terminal_value=np.asfortranarray(bequest)[:, :, :1])


def test_check_of_a_solution_with_an_end_of_life_solves_with_it(tmp_path):
    out = tmp_path / "ended"
    assert run_cli("solve", SMALL, "--out", out, "-q", "--bequest", "2,1", "--survival", "0.9").returncode == 0
    run = run_cli("check", "--solution", out, "-q", "--threads", "2")
    assert run.returncode == 0, run.stderr
    assert "WARNING: window misses" not in run.stdout and "ok: one-ulp probe" in run.stdout, run.stdout


# --------------------------------------------------------------------------
# Sizes before work
# --------------------------------------------------------------------------

def test_info_sizes_a_simulation_a_sweep_and_an_estimation():
    run = run_cli("info", SMALL, "--households", "1000000")
    assert run.returncode == 0, run.stderr
    assert "simulation" in run.stdout and "1,000,000 households x 7 periods" in run.stdout
    sweep = run_cli("info", SMALL, "--points", "30")
    assert sweep.returncode == 0 and "sweep" in sweep.stdout and "30 point" in sweep.stdout
    est = run_cli("info", EXAMPLES / "small_estimation.toml")
    assert est.returncode == 0, est.stderr
    assert "estimation" in est.stdout and "evaluations" in est.stdout


def test_simulate_refuses_a_panel_above_the_memory_or_the_disk_before_work(solved, tmp_path, small_tmpfs):
    run = run_cli("simulate", SMALL, "--solution", solved, "--households", str(10**11), "--out", tmp_path / "sim")
    one_line_error(run, "the panel", "100,000,000,000 households x 7 periods", "durables info")
    assert not (tmp_path / "sim").exists()
    disk = small_tmpfs(2 * 2**20)
    run = run_cli("simulate", SMALL, "--solution", solved, "--households", "20000", "--out", disk / "sim")
    one_line_error(run, "free", "20,000 households", "durables info")
    assert not (disk / "sim" / "panel.npz").exists()


def test_running_out_of_memory_while_simulating_names_the_households(solved, tmp_path, monkeypatch, capsys):
    from durables import cli, simulation_results

    def short_of_memory(*args, **kwargs):
        raise MemoryError
    monkeypatch.setattr(simulation_results, "simulate", short_of_memory)
    assert cli.main(["simulate", str(SMALL), "--solution", str(solved), "--households", "1000",
                     "--out", str(tmp_path / "sim"), "-q"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "1,000 households" in err[0] and "durables info" in err[0], err


def test_a_sweep_or_an_estimation_above_the_memory_is_refused_before_the_cluster_starts(tmp_path):
    sweep = run_cli("sweep", SMALL, "--set", "beta=0.9,0.95", "--simulate", str(10**10), "--out", tmp_path / "s")
    one_line_error(sweep, "task(s) at once", "10,000,000,000 households", "durables info")
    text = (EXAMPLES / "small_estimation.toml").read_text().replace('"small.toml"', repr(str(SMALL)))
    text = text.replace('moments = "rules"', 'moments = "simulated"') + f"\n[simulation]\nhouseholds = {10**10}\n"
    (tmp_path / "small_targets.csv").write_text("name,age,value,weight\nA_mean,0,1.0,1\n")
    (tmp_path / "e.toml").write_text(text)
    one_line_error(run_cli("estimate", tmp_path / "e.toml", "--out", tmp_path / "e"), "task(s) at once",
                   "durables info")
    assert not (tmp_path / "s").exists() and not (tmp_path / "e").exists()


def test_a_full_disk_while_saving_a_panel_is_one_clean_error(small_solution, small_tmpfs):
    panel = durables.simulate(small_solution, households=20000, seed=0, threads=2)
    where = small_tmpfs(256 * 1024)
    script = (f"import durables, sys\n"
              f"from durables.panel import Panel\n"
              f"p = Panel.load({str(where.parent / 'p.npz')!r})\n"
              f"try:\n    p.save({str(where / 'panel.npz')!r})\n"
              f"except OSError as e:\n    print('refused', e)\n")
    panel.save(where.parent / "p.npz")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    assert "refused" in run.stdout and "panel.npz" in run.stdout
    assert "Exception ignored" not in run.stderr, run.stderr
    assert os.listdir(where) == []


def test_the_csv_disk_estimate_is_near_what_is_written(tmp_path, small_model):
    from durables.sizes import work_estimate

    out = tmp_path / "csv"
    assert run_cli("solve", SMALL, "--out", out, "-q", "--csv").returncode == 0
    written = sum(f.stat().st_size for f in out.iterdir())
    guess = work_estimate(small_model.counts()).file_bytes(True, small_model)
    assert 0.8 * written <= guess <= 1.25 * written


# --------------------------------------------------------------------------
# Verdicts on models with nothing feasible
# --------------------------------------------------------------------------

def test_check_says_when_no_state_has_a_feasible_choice(tmp_path):
    """Zero the only consumption: its utility is minus infinity everywhere."""
    path = tmp_path / "none.toml"
    path.write_text(SMALL.read_text().replace("Cdec = {logspace = [0.05, 5.0, 30]}", "Cdec = [0.0]"))
    run = run_cli("check", path, "-q", "--out", tmp_path / "c", "--threads", "2")
    assert run.returncode == 0, run.stderr
    assert "WARNING: feasibility: 100% of state-periods have no feasible choice" in run.stdout
    assert run.stdout.count("ok:") == 0, run.stdout


def test_simulate_warns_when_every_household_starts_below_the_asset_grid(solved, tmp_path):
    model = tmp_path / "below.toml"
    model.write_text(SMALL.read_text() + "\n[simulation]\nA = -50.0\n")
    run = run_cli("simulate", model, "--solution", solved, "--households", "100", "--out", tmp_path / "sim", "-q")
    assert run.returncode == 0, run.stderr
    assert "warning: every household starts below the asset grid" in run.stderr


# --------------------------------------------------------------------------
# Paths, encodings, inputs that never end
# --------------------------------------------------------------------------

def test_an_undecodable_out_path_under_a_strict_stdout(solved, tmp_path):
    out = os.fsdecode(bytes(tmp_path) + b"/out\xff")
    env = {"PYTHONIOENCODING": "utf-8:strict", "LC_ALL": "C.UTF-8"}
    for args in (("solve", SMALL, "--out", out, "-q"), ("plot", out),
                 ("simulate", SMALL, "--solution", out, "--households", "50", "--out", out + "/sim", "-q"),
                 ("check", "--solution", out, "-q", "--threads", "2")):
        run = run_cli(*args, env=env)
        assert run.returncode == 0 and "Traceback" not in run.stderr, (args, run.stderr)
        assert "out\\udcff" in run.stdout, run.stdout


def test_a_fifo_nobody_writes_into_or_a_device_as_an_input_is_refused(tmp_path, monkeypatch, capsys):
    from durables import cli, formats

    monkeypatch.setattr(formats, "INPUT_WAIT", 0.5)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for source in (fifo, "/dev/zero"):
        for args in (["info", str(source)],
                     ["solve", str(SMALL), "--out", str(tmp_path / "out"), "-q", "--survival", str(source)]):
            assert cli.main(args) == 2, args
            err = capsys.readouterr().err.strip().splitlines()
            assert len(err) == 1 and str(source) in err[0], err
    assert not (tmp_path / "out").exists()
    # A FIFO that is written into is read to its end.
    writer = subprocess.Popen(["sh", "-c", f"sleep 0.2; printf '0.9\\n%.0s' 1 2 3 4 5 6 7 > '{fifo}'"])
    try:
        assert cli.main(["solve", str(SMALL), "--out", str(tmp_path / "out"), "-q", "--survival", str(fifo)]) == 0
    finally:
        writer.wait(timeout=30)
    assert np.array_equal(durables.Solution.load(tmp_path / "out" / "solution.npz").survival, np.full(7, 0.9))
    # info reads a model from a FIFO once.
    writer = subprocess.Popen(["sh", "-c", f"cat '{SMALL}' > '{fifo}'"])
    try:
        assert cli.main(["info", str(fifo), "--households", "10"]) == 0
    finally:
        writer.wait(timeout=30)
    assert "10 households x 7 periods" in capsys.readouterr().out


# --------------------------------------------------------------------------
# Moments
# --------------------------------------------------------------------------

def test_accumulated_percentiles_of_households_off_the_grid_are_exact(small_solution):
    initial = {"A": [40.0, 400.0], "S": 0.5, "p": "stationary"}   # far above Astates (top 12)
    panel = durables.simulate(small_solution, households=6000, seed=2, initial=initial, threads=2)
    exact = durables.moments(panel).set_index(["name", "age"])["value"]
    chunked = durables.simulate_moments(small_solution, 6000, seed=2, initial=initial, threads=2,
                                        chunk=1000).set_index(["name", "age"])["value"]
    for name in ("A_p10", "A_p50", "A_p90", "S_p10", "S_p90"):
        got, want = chunked.xs(name, level="name"), exact.xs(name, level="name")
        spread = exact.xs("A_p90", level="name") - exact.xs("A_p10", level="name")
        assert np.all(np.abs(got - want) <= 1e-3 * np.maximum(spread, 1.0)), (name, got, want)


# --------------------------------------------------------------------------
# Small faults
# --------------------------------------------------------------------------

def test_the_local_search_never_prices_an_unaffordable_adjustment(small_model):
    """One consumption level: a local adjust row narrows to the lowest
    level, the fallback's window; it must not be priced at the floor."""
    for c in (0.3, 0.5, 1.0):
        model = small_model.replace(Cdec=[c])
        solution = durables.solve(model, threads=2, progress=False)
        panel = durables.simulate(solution, households=20000, seed=1, search="local", threads=2)
        adjusts = panel.option == 1
        stock = np.maximum((1 - model.delta) * panel.S + panel.i, model.Sstates[0])
        floor = stock * (model.downpaymentR - 1)
        unaffordable = adjusts & (panel.A - floor < panel.c + (panel.i + model.FDC_multiplier * panel.S))
        assert adjusts.any() and not unaffordable.any(), (c, int(unaffordable.sum()))


def test_a_negative_down_payment_warns_that_the_full_search_may_miss(small_model):
    with pytest.warns(durables.PlausibilityWarning, match="exact optimum"):
        durables.solve(small_model.replace(downpaymentR=-1.0), threads=2, progress=False)


@pytest.mark.parametrize("table, key", [
    ("S = [-1.0, 1.0]", "simulation.S"),
    ("S = -0.5", "simulation.S"),
])
def test_initial_states_the_library_would_refuse_are_named(solved, tmp_path, table, key):
    model = tmp_path / "m.toml"
    model.write_text(SMALL.read_text() + f"\n[simulation]\n{table}\n")
    one_line_error(run_cli("simulate", model, "--solution", solved, "--out", tmp_path / "sim"), key)


def test_zero_households(solved, tmp_path):
    run = run_cli("simulate", SMALL, "--solution", solved, "--households", "0", "--out", tmp_path / "sim", "-q")
    assert run.returncode == 0 and "nan" not in run.stdout and "Warning" not in run.stderr, run
    assert "simulated 0 households" in run.stdout


def test_a_panel_with_flags_stored_as_strings_is_refused(small_solution, tmp_path):
    panel = durables.simulate(small_solution, households=20, seed=0, threads=2)
    panel.save(tmp_path / "p.npz")
    for field, value in (("field.flags", panel.flags.astype(str)), ("field.A", panel.A.astype(str)),
                         ("field.option", panel.option.astype(np.float64))):
        edited(tmp_path / "p.npz", tmp_path / "bad.npz", **{field: value})
        with pytest.raises(DamagedFile, match=field.split(".")[1]):
            Panel.load(tmp_path / "bad.npz")


def test_check_finds_an_unwritable_output_folder_before_solving(tmp_path):
    (tmp_path / "file").write_text("x")
    run = run_cli("check", SMALL, "--out", tmp_path / "file" / "sub")   # with its progress bars
    one_line_error(run, "file")   # and no line of a solve before it


def test_a_points_file_with_a_byte_order_mark(tmp_path):
    from durables.parameters import read_points

    path = tmp_path / "points.csv"
    path.write_bytes("\ufeffbeta,theta\n0.9,0.2\n".encode("utf-8"))
    assert read_points(path) == [{"beta": 0.9, "theta": 0.2}]


@pytest.mark.parametrize("edit, key", [
    ("targets_value_inf", "inf"),
    ("seed = -1", "simulation.seed"),
    ("seed = 1.5", "simulation.seed"),
    ("households = 5000000000000000000", "simulation.households"),
])
def test_an_invalid_estimation_is_refused_before_the_global_stage(tmp_path, edit, key):
    from durables.estimate import load_estimation

    text = (EXAMPLES / "small_estimation.toml").read_text().replace('"small.toml"', repr(str(SMALL)))
    targets = (EXAMPLES / "small_targets.csv").read_text()
    if edit == "targets_value_inf":
        lines = targets.splitlines()
        header = lines[0].split(",")
        cells = lines[1].split(",")
        cells[header.index("value")] = "inf"
        lines[1] = ",".join(cells)
        targets = "\n".join(lines) + "\n"
    else:
        text = text.replace('moments = "rules"', 'moments = "simulated"') + f"\n[simulation]\n{edit}\n"
    (tmp_path / "small_targets.csv").write_text(targets)
    (tmp_path / "e.toml").write_text(text)
    with pytest.raises(ModelError, match=key):
        load_estimation(tmp_path / "e.toml")
