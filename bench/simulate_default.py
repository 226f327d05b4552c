"""The simulation's targets on the default model: 10,000 households over
its periods against the solve on the same threads; the peak memory the
simulation adds against the panel's own size.

    DURABLES_BUILD_DIR=build/release PYTHONPATH=python python3 bench/simulate_default.py [--threads 8]

Times are the best of --repeat runs: wall clock, and the process's CPU time
(user + system, all threads), which a busy shared machine distorts less. Memory: the growth of the
process's peak resident size during one simulation (Linux: the peak is
reset through /proc/self/clear_refs, after glibc's malloc_trim has given the
heap's free memory back), against the panel's arrays.
"""

import argparse
import ctypes
import gc
import os
import resource
import sys
import time

import durables
import durables.simulate  # noqa: F401

simulate_module = sys.modules["durables.simulate"]


def peak_rss() -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best(fn, repeat):
    """(the best wall time, the best CPU time) of repeat runs."""
    walls, cpus = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), cpu()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(cpu() - start_cpu)
    return min(walls), min(cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--households", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    model = durables.default_model()
    print(f"cores (nproc): {len(os.sched_getaffinity(0))}, threads: {args.threads}, households: {args.households}, "
          f"periods: {model.numTstates - 1}")
    holder = {}
    solves = {}
    for mode in ("full", "windowed"):  # full: the default mode of the package
        solves[mode] = best(lambda: holder.update(solution=durables.solve(model, threads=args.threads,
                                                                          progress=False, search=mode)),
                            1 if mode == "full" else args.repeat)
        print(f"solve, {mode:8s} search  {solves[mode][0]:8.3f} s wall {solves[mode][1]:8.3f} s CPU")
    solution = holder["solution"]
    # First, before freed panels leave memory the allocator reuses; and the
    # heap's free memory goes back to the system first, so that no part of
    # the simulation lands on pages already counted.
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    reset_peak()
    before = peak_rss()
    panel = durables.simulate(solution, households=args.households, seed=1, search="windowed", threads=args.threads)
    grown = peak_rss() - before
    size = sum(a.nbytes for a in panel.fields.values())
    print(f"memory: panel {size / 1e6:.1f} MB, peak growth {grown / 1e6:.1f} MB, "
          f"beyond the panel {(grown - size) / 1e6:.1f} MB (target: at most 50 MB)")
    del panel
    for search in ("full", "windowed"):
        t = best(lambda: durables.simulate(solution, households=args.households, seed=1, search=search,
                                           threads=args.threads), 1 if search == "full" else args.repeat)
        ratios = ", ".join(f"{solves[m][0] / t[0]:5.2f} x ({solves[m][1] / t[1]:5.2f} x CPU) the {m} solve"
                           for m in solves)
        print(f"simulate, {search:5s} search {t[0]:8.3f} s wall {t[1]:8.3f} s CPU; faster than: {ratios}")
    panel = durables.simulate(solution, households=2000, seed=1, search="windowed", compare_local=True,
                              threads=args.threads)
    print(f"windowed differs from full in {panel.local_differs:.3%} of the decisions (2,000 households)")


if __name__ == "__main__":
    main()
