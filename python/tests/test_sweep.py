"""Sweeps: points by model-file key, the engine (a local Dask cluster of two
workers started and stopped here, on 127.0.0.1), a killed worker, and the
command."""

import os
import signal
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import SMALL, needs_library, run_cli

import durables
from durables.engine import Engine, local_layout
from durables.errors import ModelError
from durables.parameters import ModelSource, grid_points, parse_set, read_points
from durables.sweep import sweep
from durables.tasks import rule_moments

pytest.importorskip("distributed")
import cloudpickle  # noqa: E402  (comes with distributed)

# The workers get this module's functions by value: it is not importable there.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

TIMES = ("seconds", "solve_seconds")


@pytest.fixture(scope="module")
def cluster():
    with Engine(workers=2, threads=1) as engine:
        yield engine


def _same(a, b):
    """Equal tables, bit for bit, but for the times."""
    cols = [c for c in a.columns if c not in TIMES]
    assert list(a.columns) == list(b.columns)
    for c in cols:
        x, y = a[c].to_numpy(), b[c].to_numpy()
        if x.dtype.kind == "f":
            assert np.array_equal(x.view(np.uint64), y.view(np.uint64)), c
        else:
            assert list(x) == list(y), c


# -- points ---------------------------------------------------------------

@pytest.mark.parametrize("setting, key, values", [
    ("beta=0.9:0.99:4", "beta", [0.9, 0.93, 0.96, 0.99]),
    ("FDC_multiplier=0.02,0.05,0.1", "FDC_multiplier", [0.02, 0.05, 0.1]),
    ("theta=0.2", "theta", [0.2]),
    ("income_process.persistence=0.5:0.5:1", "income_process.persistence", [0.5]),
])
def test_parse_set(setting, key, values):
    k, v = parse_set(setting)
    assert k == key
    assert v == pytest.approx(values, abs=1e-15)
    assert v[0] == values[0] and v[-1] == values[-1]  # the ends exactly


@pytest.mark.parametrize("setting, problem", [
    ("beta", "expected KEY="), ("beta=", "expected KEY="), ("=0.9", "expected KEY="),
    ("beta=0.9:0.99", "START:STOP:COUNT"), ("beta=0.9:0.99:x", "not a whole number"),
    ("beta=0.9:0.99:0", "at least 1"), ("beta=0.9:0.99:1", "cannot span"),
    ("beta=0.9,abc", "not a number"),
])
def test_parse_set_refuses(setting, problem):
    with pytest.raises(ModelError, match=problem):
        parse_set(setting)


def test_grid_points_and_points_file(tmp_path):
    pts = grid_points([("beta", [0.9, 0.95]), ("theta", [0.1, 0.2, 0.3])])
    assert len(pts) == 6 and pts[1] == {"beta": 0.9, "theta": 0.2}
    with pytest.raises(ModelError, match="set twice"):
        grid_points([("beta", [0.9]), ("beta", [0.95])])
    f = tmp_path / "points.csv"
    f.write_text("beta,FDC_multiplier\n0.9,0.02\n\n0.95,0.1\n")
    assert read_points(f) == [{"beta": 0.9, "FDC_multiplier": 0.02},
                              {"beta": 0.95, "FDC_multiplier": 0.1}]
    for text, problem in (("beta\n", "at least one row"), ("beta,beta\n1,2\n", "each key once"),
                          ("beta,theta\n0.9\n", "line 2 has 1 cells"), ("beta\nx\n", "line 2")):
        f.write_text(text)
        with pytest.raises(ModelError, match=problem):
            read_points(f)


def test_keys_set_through_the_file_reader():
    source = ModelSource.of(SMALL)
    text = SMALL.read_text()
    # A generator key regenerates what it drives, as the edited file would.
    model = source.with_values({"income_process.persistence": 0.5, "beta": 0.9})
    edited = durables.loads_model(text.replace("persistence = 0.95", "persistence = 0.5")
                                      .replace("beta = 0.96", "beta = 0.9"))
    assert model == edited
    assert source.with_values({}) == durables.load_model(SMALL)
    assert source.with_values({"cWindowUp": 2.0}).cWindowUp == 2  # a whole float for an int key
    assert source.with_values({"PIgrowthR": 0.01}).PIgrowthR == 0.01  # not in the file: a default
    for values, problem in (({"nosuch": 1.0}, "not a quantity"), ({"Astates": 1.0}, "an array"),
                            ({"riskless_transitionM": 1.0}, "an array"),
                            ({"income_process": 1.0}, "is a table"),
                            ({"income_process.method": 1.0}, "not a numeric key"),
                            ({"income.rho": 1.0}, "'income' is not a table"),
                            ({"cWindowUp": 2.5}, "whole number"), ({"beta": "x"}, "a number"),
                            ({"beta": -1.0}, "discount factor must be positive")):
        with pytest.raises(ModelError, match=problem):
            source.with_values(values)


def test_local_layout():
    assert local_layout(1) == (1, 1)
    assert local_layout(2) == (2, 1)
    assert local_layout(15) == (7, 2)


# -- the engine -------------------------------------------------------------

POINTS = {"beta": [0.9, 0.96, -1.0], "FDC_multiplier": [0.02, 0.1]}


@needs_library
def test_sweep_same_on_one_and_two_workers_and_a_loop(cluster):
    plain = sweep(SMALL, POINTS, engine=Engine.sequential(), progress=False)
    with Engine(workers=1, threads=1) as one:
        single = sweep(SMALL, POINTS, engine=one, progress=False)
    calls = []
    two = sweep(SMALL, POINTS, engine=cluster, progress=calls.append)
    _same(plain, single)
    _same(plain, two)
    assert sorted(calls) == list(range(1, 7))
    # The invalid points carry their error; the others are complete.
    assert list(two["status"]) == ["complete"] * 4 + ["invalid"] * 2
    assert all("beta" in m and "positive" in m for m in two["message"][4:])
    assert two.iloc[4:, 6:].isna().all().all()
    # The file's own values give the moments of the plain solve of the file.
    at_file = sweep(SMALL, [{"beta": 0.96}], engine=cluster, progress=False)
    direct = rule_moments(durables.solve(durables.load_model(SMALL), threads=1, progress=False))
    for (name, age), value in direct.items():
        assert at_file[f"{name}@{age:g}"][0] == value


@needs_library
@pytest.mark.skipif(not hasattr(durables, "simulate"), reason="needs the households simulation")
def test_simulated_sweep_same_on_two_workers_and_a_loop(cluster):
    points = {"beta": [0.9, 0.96], "income_process.persistence": [0.8, 0.95]}
    plain = sweep(SMALL, points, households=500, seed=7, engine=Engine.sequential(), progress=False)
    two = sweep(SMALL, points, households=500, seed=7, engine=cluster, progress=False)
    _same(plain, two)
    assert (two["status"] == "complete").all()
    assert "adjuster_share@3" in two.columns and "adjust_hazard_1" in two.columns
    # Common random numbers: the same seed gives the panel of a plain simulate.
    model = ModelSource.of(SMALL).with_values({"beta": 0.9, "income_process.persistence": 0.8})
    panel = durables.simulate(durables.solve(model, threads=1, progress=False), households=500,
                              seed=7, threads=1)
    direct = durables.moments(panel)
    row = direct[(direct["name"] == "c_mean") & (direct["age"] == 2.0)]
    assert two["c_mean@2"][0] == row["value"].iloc[0]


def kill_once(marker):
    """A moment function whose first call kills its worker (as the kernel
    would a worker out of memory)."""
    def moments(solution):
        if not os.path.exists(marker):
            Path(marker).write_text(str(os.getpid()))
            os.kill(os.getpid(), signal.SIGKILL)
        return rule_moments(solution)
    return moments


@needs_library
def test_killed_worker_loses_nothing(tmp_path):
    marker = tmp_path / "killed"
    points = {"beta": list(np.linspace(0.90, 0.97, 8))}
    plain = sweep(SMALL, points, engine=Engine.sequential(), progress=False)
    with Engine(workers=2, threads=1) as engine:
        before = set(engine.pids().values())
        table = sweep(SMALL, points, moments=kill_once(str(marker)), engine=engine, progress=False)
        after = set(engine.pids().values())
    killed = int(marker.read_text())
    assert killed in before and killed not in after
    assert list(table["status"]) == ["complete"] * 8
    _same(plain, table)


@needs_library
def test_local_cluster_listens_on_loopback_only_and_leaves_nothing_behind():
    psutil = pytest.importorskip("psutil")
    threads = set(threading.enumerate())
    engine = Engine(workers=2, threads=1)
    pids = list(engine.pids().values())
    addresses = [w for w in engine.client.scheduler_info()["workers"]]
    assert all(a.startswith("tcp://127.0.0.1:") for a in addresses)
    assert engine.client.scheduler.address.startswith("tcp://127.0.0.1:")
    # Every socket that this process and its workers listen on (the
    # scheduler, nannies, workers and their diagnostics pages) is on loopback.
    me = psutil.Process()
    listening = [c.laddr.ip for p in [me] + me.children(recursive=True)
                 for c in p.connections(kind="inet") if c.status == psutil.CONN_LISTEN]
    assert listening and set(listening) == {"127.0.0.1"}
    engine.close()
    # Nor a thread: a signal sent to this process must still reach the main thread.
    for _ in range(100):  # Dask's profiling thread notices within its sampling interval
        if set(threading.enumerate()) <= threads:
            break
        time.sleep(0.05)
    assert set(threading.enumerate()) <= threads
    for pid in pids:
        if psutil.pid_exists(pid):
            psutil.Process(pid).wait(timeout=10)
        assert not psutil.pid_exists(pid)


# -- the command ------------------------------------------------------------

@needs_library
def test_sweep_command(tmp_path):
    out = tmp_path / "out"
    r = run_cli("sweep", SMALL, "--set", "beta=0.9:0.96:3", "--set", "FDC_multiplier=0.02,-0.1",
                "--out", out, "--workers", "2", "--threads", "1", "--plot", "rule_adjust@0",
                timeout=180)
    assert r.returncode == 0, r.stderr
    assert "6 point(s): 3 complete, 3 invalid, 0 failed" in r.stdout
    import pandas as pd
    table = pd.read_csv(out / "sweep.csv")
    assert len(table) == 6 and list(table.columns[:4]) == ["beta", "FDC_multiplier", "status", "message"]
    plain = sweep(SMALL, {"beta": [0.9, 0.93, 0.96], "FDC_multiplier": [0.02, -0.1]},
                  engine=Engine.sequential(), progress=False)
    assert np.array_equal(table["rule_c@3"].to_numpy(), plain["rule_c@3"].to_numpy(), equal_nan=True)
    assert (out / "sweep.png").stat().st_size > 0
    assert "sweep [" in r.stderr  # the progress bar


@pytest.mark.parametrize("args, problem", [
    (["--set", "beta"], "expected KEY="),
    (["--set", "nosuch=1"], "nosuch"),
    (["--set", "beta=0.9", "--against", "theta"], "--against theta"),
    (["--set", "beta=0.9", "--scheduler", "http://x"], "tcp://HOST:PORT"),
    (["--set", "beta=0.9", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"], "--workers"),
])
def test_sweep_command_refuses(tmp_path, args, problem):
    r = run_cli("sweep", SMALL, *args, "--out", tmp_path / "out")
    assert r.returncode == 2
    assert problem in r.stderr.strip().splitlines()[-1]  # one line says what is wrong
    assert not (tmp_path / "out" / "sweep.csv").exists()


@needs_library
def test_sweep_on_an_external_scheduler(tmp_path):
    # dask-scheduler and dask-worker as a user starts them (on loopback),
    # and the sweep pointed at the scheduler.
    import json
    import subprocess
    import time as clock

    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, PYTHONPATH=str(Path(durables.__file__).parents[1]))
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                               "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                               "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(200):
            if scheduler_file.exists() and scheduler_file.stat().st_size:
                break
            clock.sleep(0.05)
        address = json.loads(scheduler_file.read_text())["address"]
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       address, "--nworkers", "1", "--nthreads", "1", "--host",
                                       "127.0.0.1", "--local-directory", str(tmp_path)],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Engine(scheduler=address) as engine:
            engine.client.wait_for_workers(1, timeout=60)
            table = sweep(SMALL, POINTS, engine=engine, progress=False)
    finally:
        for proc in reversed(procs):
            proc.terminate()
        for proc in reversed(procs):
            proc.wait(timeout=30)
    _same(sweep(SMALL, POINTS, engine=Engine.sequential(), progress=False), table)


@needs_library
def test_killed_scheduler_keeps_the_points_done_and_resume_finishes_them(tmp_path):
    # An external scheduler on loopback, killed once half the points are in
    # sweep.csv: one line says so, the completed points stay, and --resume
    # (here on a local cluster) writes the table of an uninterrupted sweep.
    import json
    import subprocess

    from durables.sweep import PENDING, read_sweep

    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, PYTHONPATH=str(Path(durables.__file__).parents[1]))
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--dashboard-address", "127.0.0.1:0", "--scheduler-file",
                                  str(scheduler_file)], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    procs = [scheduler]
    out = tmp_path / "out"
    args = ["--set", "beta=0.90:0.97:12", "--simulate", "20000", "--seed", "3"]
    try:
        for _ in range(400):
            if scheduler_file.exists() and scheduler_file.stat().st_size:
                break
            time.sleep(0.05)
        address = json.loads(scheduler_file.read_text())["address"]
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers",
                                       "2", "--nthreads", "1", "--host", "127.0.0.1", "--local-directory",
                                       str(tmp_path)], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        full_env = dict(os.environ, PYTHONPATH=env["PYTHONPATH"])
        command = subprocess.Popen([sys.executable, "-m", "durables", "sweep", str(SMALL), *args, "--out", str(out),
                                    "--scheduler", address, "-q"], env=full_env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        procs.append(command)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and command.poll() is None:
            try:
                done = int((read_sweep(out / "sweep.csv")["status"] != PENDING).sum())
            except (OSError, ValueError, KeyError):
                done = 0
            if done >= 6:
                scheduler.kill()
                break
            time.sleep(0.05)
        stdout, stderr = command.communicate(timeout=120)
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)
    assert command.returncode == 1, stderr
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and "lost the scheduler" in lines[0] and f"--resume {out}" in lines[0], stderr
    kept = read_sweep(out / "sweep.csv")
    done = int((kept["status"] == "complete").sum())
    assert 6 <= done < 12 and set(kept["status"]) == {"complete", PENDING}

    resumed = run_cli("sweep", "--resume", out, "--workers", "2", "--threads", "1", "-q", timeout=240)
    assert resumed.returncode == 0, resumed.stderr
    whole = run_cli("sweep", SMALL, *args, "--out", tmp_path / "whole", "--workers", "2", "--threads", "1", "-q",
                    timeout=240)
    assert whole.returncode == 0, whole.stderr
    times = ["seconds", "solve_seconds"]
    a = read_sweep(out / "sweep.csv").drop(columns=times)
    b = read_sweep(tmp_path / "whole" / "sweep.csv").drop(columns=times)
    assert a.to_csv(index=False) == b.to_csv(index=False)  # the same bits, every column but the times
