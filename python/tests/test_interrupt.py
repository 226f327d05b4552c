"""Ctrl-C and a second command, sent to real processes: a command stops with
exit status 130 and one "stopped" line (no traceback, nothing from a ctypes
callback), the Python calls raise KeyboardInterrupt, and a second command
writing into a folder that one is writing into is refused.

The model has many short periods, so a solve or simulation runs for seconds
and stops within a period.
"""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import durables
from durables.panel import Panel

from conftest import PYTHON_DIR, SMALL, interruptible, needs_library, run_cli

pytestmark = needs_library

ENV = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))


@pytest.fixture(scope="module")
def long_model(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long")
    model = folder / "long.toml"
    # Without the wage hike, which would end long before the 400 periods (a warning on stderr).
    model.write_text(durables.load_model(SMALL).replace(Tstates=np.arange(400.0), wageHike=[]).to_toml())
    solved = folder / "solved"
    assert run_cli("solve", model, "--out", solved, "--quiet", "--threads", "2").returncode == 0
    return model, solved


def interrupt_after(args, ready, seconds_allowed=20):
    """Starts ``args``, sends SIGINT once a line of stdout or stderr contains
    ``ready``, and returns (exit status, stdout, stderr after the signal)."""
    proc = subprocess.Popen(args, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=interruptible)
    try:
        stream = proc.stdout if ready.startswith("stdout:") else proc.stderr
        want = ready.removeprefix("stdout:")
        seen = ""
        while want not in seen:
            line = stream.readline()
            assert line, f"ended before {want!r}: {seen}{proc.stderr.read()}"
            seen += line
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert time.monotonic() - started < seconds_allowed
    return proc.returncode, (seen if stream is proc.stdout else "") + out, err


@pytest.mark.parametrize("command", ["simulate", "check"])
def test_ctrl_c_stops_a_command_with_one_line(tmp_path, long_model, command):
    model, solved = long_model
    out = tmp_path / "out"
    args = {"simulate": ["simulate", model, "--solution", solved, "--households", "3000", "--threads", "1",
                         "--out", out],
            "check": ["check", model, "--search", "windowed", "--threads", "1", "--out", out]}[command]
    status, _, err = interrupt_after([sys.executable, "-m", "durables", *map(str, args)], "] ")  # a progress bar
    assert status == 130, err
    lines = [line for line in err.splitlines() if not line.startswith(("simulating [", "windowed solve ["))]
    assert lines == [lines[0]] and lines[0].startswith("durables: stopped: interrupted (Ctrl-C)"), err
    assert f"{out} holds no" in lines[0]
    assert not out.exists()


@pytest.mark.parametrize("call", ["solve", "simulate"])
def test_ctrl_c_in_python_raises_keyboard_interrupt(long_model, call):
    model, solved = long_model
    script = f"""
import sys, durables
if {call!r} == "solve":
    run = lambda report: durables.solve(durables.load_model({str(model)!r}), threads=1, progress=report)
else:
    solution = durables.Solution.load({str(solved / "solution.npz")!r})
    run = lambda report: durables.simulate(solution, households=3000, threads=1, progress=report)
try:
    run(lambda done, total: print("running", flush=True) if done == 1 else None)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""
    status, out, err = interrupt_after([sys.executable, "-c", script], "stdout:running")
    assert status == 0 and out.splitlines()[-1] == "KeyboardInterrupt", out + err
    assert err == ""   # no "Exception ignored on calling ctypes callback function"


def test_a_second_simulate_into_a_folder_being_written_is_refused(tmp_path, long_model):
    model, solved = long_model
    out = tmp_path / "sim"
    first = subprocess.Popen([sys.executable, "-m", "durables", "simulate", str(model), "--solution", str(solved),
                              "--households", "2000", "--seed", "1", "--threads", "1", "--out", str(out)],
                             env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while "] " not in (line := first.stderr.readline()):   # a progress bar: the folder is held
            assert line, first.stderr.read()
        second = run_cli("simulate", model, "--solution", solved, "--households", "10", "--seed", "2",
                         "--out", out, "--quiet")
        stdout, stderr = first.communicate(timeout=120)
    finally:
        first.kill()
    assert second.returncode == 2 and second.stderr.count("\n") == 1
    assert "another durables command is writing into" in second.stderr
    assert first.returncode == 0, stderr
    assert Panel.load(out / "panel.npz").seed == 1 and not [p for p in os.listdir(out) if p.startswith(".")]
