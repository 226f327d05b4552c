"""Sizes before work: the estimate of info and solve, and the refusals that
come before anything large is generated or allocated."""

import math
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import durables
from durables.sizes import Counts, available_memory, threads_used

from conftest import BUILD_DIR, PYTHON_DIR, SMALL, needs_library, run_cli

ADDRESS_LIMIT = 2 * 2**30


def run_limited(*args, **kwargs):
    """run_cli with the address space limited to 2 GiB: a 15 GB allocation
    fails at once instead of swapping."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    return run_cli(*args, preexec_fn=limit, env={"OPENBLAS_NUM_THREADS": "1"}, **kwargs)


def model_file(tmp_path, **replacements):
    text = SMALL.read_text()
    for key, value in replacements.items():
        lines = [line for line in text.splitlines() if line.startswith(f"{key} =")]
        assert len(lines) == 1, key
        text = text.replace(lines[0], f"{key} = {value}")
    path = tmp_path / "model.toml"
    path.write_text(text)
    return path


def test_a_huge_generator_is_refused_before_it_is_generated(tmp_path):
    path = model_file(tmp_path, Astates="{linspace = [0, 1, 2000000000]}")
    for command in ("info", "solve"):
        run = run_limited(command, path, *(["--out", tmp_path / "out"] if command == "solve" else []))
        assert run.returncode == 2, run.stderr
        assert "the value array" in run.stderr and "Astates 2,000,000,000" in run.stderr
        assert "MemoryError" not in run.stderr and run.stderr.count("\n") == 1
    with pytest.raises(durables.ModelError, match="at most 2,147,483,647"):
        durables.load_model(path)


def test_info_estimates_memory_for_the_threads_the_solve_uses():
    # (test_cli checks the time line; the memory line follows the same count.)
    states = durables.load_model(SMALL).states_per_period
    run = run_cli("info", SMALL)
    assert run.returncode == 0, run.stderr
    assert f"more while solving on {min(durables.threads.usable_cpus(), states)} thread(s)" in run.stdout
    # As the library caps them: at 1024, and at the number of states.
    assert threads_used(5000, 10**6) == 1024 and threads_used(8, 3) == 3


@needs_library
def test_the_working_memory_estimate_matches_the_solve(tmp_path):
    # Per-thread buffers dominate (20,000 consumption choices x 30 shocks):
    # the measured growth of the peak resident size must match the estimate
    # within 20%, for one thread and for four.
    script = textwrap.dedent(f"""
        import sys
        import durables

        def peak():  # VmHWM: the peak resident size of this program (ru_maxrss outlives exec)
            with open("/proc/self/status") as fh:
                return next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmHWM:"))

        m = durables.load_model({str(SMALL)!r})
        shocks = durables.lognormal_shocks(30, 0.2)
        m = m.replace(Cdec=durables.log_grid(0.05, 5.0, 20000), TSvals=shocks[0],
                      TSprobabilities=shocks[1], Tstates=[0.0, 1.0], Astates=[-1.0, 0.0, 2.0, 9.0],
                      Sstates=[0.1, 2.0])
        threads = int(sys.argv[1])
        durables.validate(m)  # the library loaded before the baseline
        before = peak()
        durables.solve(m, threads=threads, progress=False)
        after = peak()
        est = durables.sizes.estimate(m.counts(), threads)
        print(after - before, est.memory_bytes)
    """)
    for threads in (1, 4):
        run = subprocess.run([sys.executable, "-c", script, str(threads)], capture_output=True,
                             text=True, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)), timeout=300)
        assert run.returncode == 0, run.stderr
        measured, estimated = map(int, run.stdout.split())
        assert estimated > 4 * 2**20 * threads
        assert abs(measured - estimated) <= 0.2 * estimated, (threads, measured, estimated)


@needs_library
def test_solve_refuses_a_model_above_the_available_memory(tmp_path):
    available = available_memory()
    if available is None:
        pytest.skip("no MemAvailable in /proc/meminfo")
    # Per-thread buffers of about twice the available memory on 8 threads.
    shocks, threads = 300, 8
    choices = math.ceil(2 * available / (40 * shocks * threads))
    if choices * shocks > 2**31 - 1:
        pytest.skip("this machine has more memory than a model within the element limits needs")
    path = model_file(tmp_path, Cdec=f"{{logspace = [0.05, 5.0, {choices}]}}")
    path.write_text(path.read_text().replace("[transitory_shocks]\nmethod = \"gauss-hermite\"\n"
                                             "states = 3", f"[transitory_shocks]\nmethod = "
                                             f"\"gauss-hermite\"\nstates = {shocks}"))
    assert Counts.of(durables.load_model(path)).TSvals == shocks
    out = tmp_path / "out"
    run = run_cli("solve", path, "--out", out, "--threads", str(threads))
    assert run.returncode == 2 and run.stderr.count("\n") == 1
    assert "available (MemAvailable)" in run.stderr and "--force" in run.stderr
    assert f"{choices:,} Cdec x {shocks:,} TSvals" in run.stderr
    assert not out.exists()
    info = run_cli("info", path, "--threads", str(threads))
    assert info.returncode == 2 and "available (MemAvailable)" in info.stderr
    # With --force it is tried, and running out of memory is one line too.
    forced = run_limited("solve", path, "--out", out, "--threads", str(threads), "--force", "-q")
    assert forced.returncode == 1 and "out of memory" in forced.stderr
    assert forced.stderr.count("\n") == 1 and not out.exists()


@pytest.mark.parametrize("periods", [1, 2, 3, 4, 7])
def test_interpolations_sum_the_periods(periods):
    c = Counts(periods, 4, 3, 2, 30, 11, 3, zero_index=4, windows=(3, 3, 2, 2))
    per_state = c.states_per_period * c.PIstates * c.TSvals
    total, last_two = c.interpolations()
    assert total == per_state * sum(c.candidates_per_state(t) for t in range(periods - 1))
    assert last_two == per_state * sum(c.candidates_per_state(t)
                                       for t in range(max(0, periods - 3), periods - 1))


# The benchmark models of bench/bench_models.h: lifeCycle(nA, nS, nP, nT, nC,
# nSales, nBuys, nTS), windows 5/5/3/3, the zero investment after the sales.
BENCH_MODELS = {"small": (30, 10, 3, 12, 40, 5, 8, 3), "medium": (100, 30, 5, 40, 150, 15, 24, 5),
                "large": (160, 40, 7, 50, 200, 20, 29, 7)}
BENCH_OUTPUTS = BUILD_DIR / "bench" / "durables_outputs"


@pytest.mark.skipif(not BENCH_OUTPUTS.is_file(), reason=f"{BENCH_OUTPUTS} is not built (needs Google Benchmark)")
@pytest.mark.parametrize("search", ["windowed", "full"])
@pytest.mark.parametrize("name", list(BENCH_MODELS))
def test_the_priced_candidates_estimate_holds_within_a_factor_of_two(name, search, tmp_path):
    # The rough time rests on this count; the count, unlike the time, does
    # not depend on the machine.
    nA, nS, nP, nT, nC, sales, buys, nTS = BENCH_MODELS[name]
    counts = Counts(nT, nA, nS, nP, nC, sales + 1 + buys, nTS, zero_index=sales, windows=(5, 5, 3, 3),
                    full=search == "full")
    run = subprocess.run([str(BENCH_OUTPUTS), name, search, str(durables.threads.usable_cpus()), str(tmp_path)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    priced = int(run.stdout.split("priced=")[1].split()[0])
    assert 0.5 <= counts.priced_candidates() / priced <= 2, (counts.priced_candidates(), priced)
