"""The durables command end to end (subprocesses)."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import durables

from conftest import PYTHON_DIR, SMALL, interruptible, needs_library, run_cli


@needs_library
def test_solve_then_plot_a_small_model(tmp_path):
    out = tmp_path / "results"
    run = run_cli("solve", SMALL, "--out", out, "--threads", "2", "--csv")
    assert run.returncode == 0, run.stderr
    for name in ("simworld.log", "model.toml", "solution.npz", "solution.csv"):
        assert (out / name).stat().st_size > 0, name
    assert (out / "model.toml").read_text() == SMALL.read_text()
    assert "windowed" not in run.stdout
    assert "Cdec (length: 30)" in (out / "simworld.log").read_text()
    assert "7/7 periods" in run.stderr
    assert "solved 2,688 states" in run.stdout
    assert "states with no feasible choice: 0.00%" in run.stdout
    assert str(out / "solution.npz") in run.stdout
    solution = durables.Solution.load(out / "solution.npz")
    assert solution.model == durables.load_model(SMALL)

    plot = run_cli("plot", out, "--income", "0", "--period", "2")
    assert plot.returncode == 0, plot.stderr
    for name in ("consumption.png", "durable_decision.png", "value.png"):
        png = (out / name).read_bytes()
        assert png.startswith(b"\x89PNG") and len(png) > 20_000, name


@needs_library
def test_quiet_solve_prints_no_progress(tmp_path):
    run = run_cli("solve", SMALL, "--out", tmp_path, "--quiet")
    assert run.returncode == 0 and run.stderr == ""


@pytest.mark.parametrize("args, words", [
    (["solve", "{missing}", "--out", "{tmp}"], "cannot read the model file"),
    (["solve", "{bad}", "--out", "{tmp}"], "key 'cWindowUp': a search window cannot be negative"),
    (["info", "{bad}"], "key 'cWindowUp'"),
    (["plot", "{tmp}"], "no solution there"),
    (["solve", "--out", "{tmp}", "--threads", "-1"], "--threads"),
    (["solve", "--out", "{tmp}", "--threads", "2147483648"], "--threads: must be 0 (the default) to 1024"),
    (["info", "--threads", "1025"], "--threads: must be 0 (the default) to 1024"),
    (["plot", "{tmp}", "--income", "x"], "--income"),
])
def test_bad_input_is_one_line_and_exit_status_2(tmp_path, args, words):
    bad = tmp_path / "bad.toml"
    bad.write_text(SMALL.read_text().replace("cWindowUp = 3", "cWindowUp = -3"))
    fill = {"missing": tmp_path / "nope.toml", "bad": bad, "tmp": tmp_path / "out"}
    run = run_cli(*[a.format(**fill) for a in args])
    assert run.returncode == 2
    assert words in run.stderr and "Traceback" not in run.stderr
    # One line of error (argparse writes its usage lines before it).
    errors = [line for line in run.stderr.splitlines() if not line.startswith(("usage:", " "))]
    assert len(errors) == 1, run.stderr


@needs_library
def test_plot_refuses_an_income_state_outside_the_grid(tmp_path):
    assert run_cli("solve", SMALL, "--out", tmp_path, "--quiet").returncode == 0
    run = run_cli("plot", tmp_path, "--income", "3")
    assert run.returncode == 2 and "income state 3 is outside 0 .. 2" in run.stderr
    assert run.stderr.count("\n") == 1


def test_missing_library_is_a_clear_error(tmp_path):
    run = run_cli("solve", SMALL, "--out", tmp_path,
                  env={"DURABLES_LIBRARY": str(tmp_path / "libnothing.so")})
    assert run.returncode == 1
    assert "DURABLES_LIBRARY" in run.stderr and run.stderr.count("\n") == 1


def test_example_prints_the_default_model():
    run = run_cli("example")
    assert run.returncode == 0
    assert run.stdout == durables.default_model_text()
    assert durables.loads_model(run.stdout) == durables.default_model()


def test_info_reports_sizes_memory_and_work():
    run = run_cli("info", SMALL)
    assert run.returncode == 0, run.stderr
    m = durables.load_model(SMALL)
    assert f"{m.states_per_period:,} per period" in run.stdout
    assert "MiB for the results" in run.stdout
    assert f"{m.interpolations():.3g} value interpolations" in run.stdout
    default = run_cli("info")
    assert default.returncode == 0 and "the default model" in default.stdout


@needs_library
def test_ctrl_c_stops_the_solve_cleanly(tmp_path):
    # Many short periods: the solve runs for seconds and stops within a period.
    long = durables.load_model(SMALL).replace(Tstates=np.arange(3000.0),
                                              Astates=durables.log_grid(-2.0, 12.0, 60, 3.0))
    model = tmp_path / "long.toml"
    model.write_text(long.to_toml())
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    proc = subprocess.Popen([sys.executable, "-m", "durables", "solve", str(model), "--out", str(out),
                             "--threads", "1"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    try:
        first = proc.stderr.readline()          # "solving ..." header
        progress = proc.stderr.readline()       # the first progress line: the solve runs
        assert "periods" in progress, first + progress
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        stdout, rest = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert time.monotonic() - started < 10
    assert proc.returncode == 130, rest
    assert "interrupted (Ctrl-C)" in rest and "no solution written" in rest
    assert "Traceback" not in rest
    assert not (out / "solution.npz").exists()


@needs_library
def test_a_model_file_from_a_fifo_is_read_once(tmp_path):
    # As `durables solve <(generate-model)` passes it: readable once only.
    fifo = tmp_path / "model.toml"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"cat '{SMALL}' > '{fifo}'"])
    try:
        run = run_cli("solve", fifo, "--out", tmp_path / "out", "--quiet", timeout=60)
    finally:
        writer.kill()
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out" / "model.toml").read_text() == SMALL.read_text()


def test_info_threads_0_means_the_usable_cpus_as_in_solve():
    cores = durables.threads.usable_cpus()
    for args in ([], ["--threads", "0"]):
        run = run_cli("info", SMALL, *args)
        assert run.returncode == 0, run.stderr
        assert f"on {cores} thread(s)" in run.stdout
    assert "on 3 thread(s)" in run_cli("info", SMALL, "--threads", "3").stdout
