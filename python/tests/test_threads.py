"""The default thread count: the CPUs this process may use (under taskset),
DURABLES_THREADS, and a Dask worker's threads; counted as the threads the
process really runs during a solve and a simulation."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, SMALL, needs_library, run_cli

import durables
from durables.errors import BadArgument
from durables.threads import default_threads, resolve

pytestmark = needs_library

# Run under an affinity mask: the extra threads the process runs while the
# library works, for the default and for an explicit count, and the
# engine's layout for a sweep.
_PROBE = r"""
import json, os, sys, time
import durables
from durables.engine import Engine, local_layout

def running():
    return len(os.listdir("/proc/self/task"))

def settled():
    # The threads of the call before may take a moment to leave the kernel's list.
    counts = []
    for _ in range(40):
        counts.append(running())
        if len(counts) >= 3 and counts[-1] == counts[-2] == counts[-3]:
            break
        time.sleep(0.05)
    return counts[-1]

model = durables.load_model(sys.argv[1])
expected = int(sys.argv[2])
out = {"usable": durables.threads.usable_cpus(), "default": durables.threads.default_threads()}
for what, threads in (("default", 0), ("explicit", expected)):
    seen = []
    base = settled()
    solution = durables.solve(model, threads=threads, progress=lambda d, t: seen.append(running() - base))
    out[f"solve_{what}"] = max(seen)
    seen = []
    base = settled()
    durables.simulate(solution, households=400, seed=1, threads=threads,
                      progress=lambda d, t: seen.append(running() - base))
    out[f"simulate_{what}"] = max(seen)
out["layout"] = list(local_layout())
with Engine() as engine:
    out["engine"] = [engine.workers, engine.threads]
    out["worker_cpus"] = sorted(set(engine.client.run(lambda: len(os.sched_getaffinity(0))).values()))
print(json.dumps(out))
"""


def _allotment() -> tuple[str, int]:
    """A taskset list of at most 2 CPUs this process may use, and its size."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    return ",".join(map(str, cpus)), len(cpus)


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
def test_solve_simulate_and_sweep_use_the_cpus_of_the_affinity_mask():
    pytest.importorskip("distributed")
    cpus, n = _allotment()
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env.pop("DURABLES_THREADS", None)
    run = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", _PROBE, str(SMALL), str(n)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["usable"] == n
    assert out["default"] == [n, "the CPUs this process may use"]
    # The default runs as many threads as an explicit request of n.
    assert n - 1 <= out["solve_default"] == out["solve_explicit"] <= n + 1
    assert n <= out["simulate_default"] == out["simulate_explicit"] <= n + 1
    workers, threads = out["engine"]
    assert out["layout"] == out["engine"] and workers * threads == n
    assert out["worker_cpus"] == [n]


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
def test_the_command_reports_the_allotment_and_the_environment_variable(tmp_path):
    cpus, n = _allotment()
    env = {"PYTHONPATH": str(PYTHON_DIR) + os.pathsep + os.environ.get("PYTHONPATH", "")}
    base = [sys.executable, "-m", "durables"]

    def command(*args, **extra):
        return subprocess.run(["taskset", "-c", cpus, *base, *map(str, args)],
                              env={**os.environ, **env, **extra}, capture_output=True, text=True,
                              timeout=120)

    run = command("solve", SMALL, "--out", tmp_path / "a", "--quiet")
    assert run.returncode == 0, run.stderr
    assert f"on {n} thread(s) (the CPUs this process may use)" in run.stdout
    run = command("info", SMALL, DURABLES_THREADS="3")
    assert "on 3 thread(s) (DURABLES_THREADS=3)" in run.stdout, run.stdout
    # An explicit --threads wins over the variable.
    assert "on 5 thread(s) of" in command("info", SMALL, "--threads", "5", DURABLES_THREADS="3").stdout
    run = run_cli("info", SMALL, env={"DURABLES_THREADS": "many"})
    assert run.returncode != 0 and "DURABLES_THREADS='many': must be a whole number from 1 to 1024" in run.stderr


@pytest.mark.parametrize("value, expected", [("4", (4, "DURABLES_THREADS=4")), (" 1 ", (1, "DURABLES_THREADS=1")),
                                             ("", None), ("0", BadArgument), ("1025", BadArgument),
                                             ("2.5", BadArgument)])
def test_environment_variable(monkeypatch, value, expected):
    monkeypatch.setenv("DURABLES_THREADS", value)
    if expected is BadArgument:
        with pytest.raises(BadArgument, match="DURABLES_THREADS"):
            default_threads()
    elif expected is None:
        assert default_threads() == (durables.threads.usable_cpus(), "the CPUs this process may use")
    else:
        assert default_threads() == expected
        assert resolve(2) == (2, "as asked")


def test_a_dask_worker_s_tasks_use_the_worker_s_threads(monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.delenv("DURABLES_THREADS", raising=False)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=3, processes=False,
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        assert client.submit(default_threads, pure=False).result() == (3, "the Dask worker's threads")
