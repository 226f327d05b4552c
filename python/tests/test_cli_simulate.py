"""durables simulate end to end (subprocesses), and the bequest example."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd

import durables
from durables.panel import Panel

from conftest import EXAMPLES, PYTHON_DIR, SMALL, needs_library, run_cli

pytestmark = needs_library


def test_simulate_writes_the_panel_moments_and_plots(tmp_path):
    solved = tmp_path / "solved"
    assert run_cli("solve", SMALL, "--out", solved, "--threads", "2", "-q").returncode == 0
    out = tmp_path / "sim"
    run = run_cli("simulate", SMALL, "--solution", solved, "--households", "300", "--seed", "7", "--out", out,
                  "--threads", "3", "--search", "windowed", "--ages", "0,3", "--compare-local")
    assert run.returncode == 0, run.stderr
    assert "windowed search differs from full search in" in run.stdout
    assert "7/7 periods" in run.stderr and "simulated 300 households x 7 periods" in run.stdout
    panel = Panel.load(out / "panel.npz")
    assert panel.households == 300 and panel.seed == 7 and panel.search == "windowed"
    again = durables.simulate(durables.Solution.load(solved / "solution.npz"), households=300, seed=7,
                              search="local")
    assert np.array_equal(panel.a_next, again.a_next)
    frame = pd.read_csv(out / "panel.csv")
    assert len(frame) == 300 * 7 and "a_next" in frame
    moments = pd.read_csv(out / "moments.csv")
    assert list(moments.columns) == ["name", "age", "value"] and "adjuster_share" in set(moments.name)
    for name in ("profiles.png", "adjuster_share.png", "wealth_distribution.png"):
        assert (out / name).read_bytes().startswith(b"\x89PNG"), name


def test_simulate_refuses_a_solution_of_another_model_and_bad_arguments(tmp_path):
    solved = tmp_path / "solved"
    assert run_cli("solve", SMALL, "--out", solved, "-q").returncode == 0
    other = run_cli("simulate", EXAMPLES / "log_utility.toml", "--solution", solved, "--out", tmp_path / "x")
    assert other.returncode == 2 and "solved for another model" in other.stderr
    missing = run_cli("simulate", SMALL, "--solution", tmp_path / "nothing", "--out", tmp_path / "x")
    assert missing.returncode == 2 and "no solution there" in missing.stderr
    seed = run_cli("simulate", SMALL, "--solution", solved, "--out", tmp_path / "x", "--seed", "-3")
    assert seed.returncode == 2 and "--seed" in seed.stderr
    ages = run_cli("simulate", SMALL, "--solution", solved, "--out", tmp_path / "x", "--ages", "99")
    assert ages.returncode == 2 and "--ages: 99" in ages.stderr
    assert not (tmp_path / "x" / "panel.npz").exists()


def test_the_bequest_example_runs():
    run = subprocess.run([sys.executable, str(EXAMPLES / "bequest.py"), "--model", str(SMALL), "--households",
                          "200"], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    assert run.returncode == 0, run.stderr
    rows = [line for line in run.stdout.splitlines() if line.startswith("| ") and "%" in line]
    assert len(rows) == 5


def test_solve_with_an_end_of_life(tmp_path):
    survival = tmp_path / "survival.txt"
    survival.write_text("\n".join(["0.99"] * 7) + "\n")
    out = tmp_path / "ended"
    run = run_cli("solve", SMALL, "--out", out, "-q", "--bequest", "5,1", "--survival", survival)
    assert run.returncode == 0, run.stderr
    solution = durables.Solution.load(out / "solution.npz")
    model = durables.load_model(SMALL)
    assert np.array_equal(solution.terminal_value, durables.warm_glow_bequest(model, 5.0, 1.0))
    assert np.array_equal(solution.survival, np.full(7, 0.99))
    bad = run_cli("solve", SMALL, "--out", tmp_path / "bad", "-q", "--survival", "1.5")
    assert bad.returncode == 2 and "survival[0] = 1.5" in bad.stderr
    assert run_cli("solve", SMALL, "--out", tmp_path / "bad", "-q", "--bequest", "x").returncode == 2


def test_simulate_writes_the_formats_asked_for(tmp_path):
    from durables.panel import parquet_missing
    from durables.simulation_results import CSV_BY_DEFAULT_UP_TO, default_formats

    solved = tmp_path / "solved"
    assert run_cli("solve", SMALL, "--out", solved, "-q", "--formats", "npz,csv").returncode == 0
    assert (solved / "solution.csv").is_file()
    bad = run_cli("solve", SMALL, "--out", tmp_path / "x", "--formats", "dta")
    assert bad.returncode == 2 and "'dta' is not a format of a solution" in bad.stderr
    out = tmp_path / "sim"
    first = run_cli("simulate", SMALL, "--solution", solved, "--households", "50", "--out", out)
    assert first.returncode == 0 and (out / "panel.csv").is_file()
    assert "writing panel.csv [" in first.stderr and "50/50 households" in first.stderr
    run = run_cli("simulate", SMALL, "--solution", solved, "--households", "50", "--out", out, "--force",
                  "--formats", "dta,parquet", "-q")
    assert run.returncode == 0, run.stderr
    # The earlier result's CSV goes with it; the .npz is always written.
    assert not (out / "panel.csv").exists() and (out / "panel.npz").is_file()
    frame = pd.read_stata(out / "panel.dta")
    assert len(frame) == 50 * 7
    if parquet_missing():
        assert f"parquet skipped: {parquet_missing()}" in run.stderr
        assert not (out / "panel.parquet").exists()
    else:
        assert list(pd.read_parquet(out / "panel.parquet").columns) == list(frame.columns)
    bad = run_cli("simulate", SMALL, "--solution", solved, "--out", out, "--formats", "npz,xls")
    assert bad.returncode == 2 and "'xls' is not a format" in bad.stderr
    # Above the stated size, the .npz alone unless asked.
    periods = 49
    assert default_formats(CSV_BY_DEFAULT_UP_TO // periods, periods) == ("npz", "csv")
    assert default_formats(CSV_BY_DEFAULT_UP_TO // periods + 1, periods) == ("npz",)
