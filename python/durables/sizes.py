"""Sizes of a solve, from the counts alone: the results, the memory the
library works in for the threads it will use, and a rough time.

``durables info`` prints this estimate and ``durables solve`` refuses a
model that would not fit in the available memory. Everything here is
computed from the counts (grid lengths and search windows), so a model file
can be judged before any of its grids is generated.
"""

from __future__ import annotations

import dataclasses

from .errors import BadArgument

__all__ = ["Counts", "WorkEstimate", "work_estimate", "SimulationEstimate", "simulation_estimate",
           "TaskEstimate", "solution_csv_bytes", "threads_used", "check_threads", "available_memory",
           "check_counts", "memory_refusal", "MAX_THREADS", "Estimate", "estimate"]

#: The library uses at most this many threads, and never more than states.
MAX_THREADS = 1024

# The rough time, calibrated on the pruned search (bench/durables_outputs:
# the small, medium and large models, windowed and full, one thread pinned
# to one CPU of a 15-core machine). The exact bounds price about the same
# number of candidates a state whatever the grids (the seed and the few
# rivals its bound cannot rule out: 6 to 8 measured windowed, 4 to 7 in
# the full search, whose rows carry their bounds from state to state and
# whose adjust search starts from keep's value); a search of fewer than
# PRUNE_FROM candidates is priced whole. What the bounds cost goes with the
# investment rows a state searches.
PRICED_PER_SEARCH = 7
PRICED_PER_FULL_SEARCH = 6
PRUNE_FROM = 8            # the fast search's pruneFrom (src/solver/solve_control.h)
# Fitted (least relative squares) to the bench models' and the examples'
# windowed and full solves, one thread pinned to one CPU, at a load average
# of 2 to 5, since the full search's search from the peak and the windowed
# search's narrow rows.
RATE_PER_THREAD = 1.42e8  # priced interpolations per second and thread
ROW_SECONDS = 0.20e-6     # per investment row of a state, on one thread
# Threads beyond the first add this much each (8 threads: 6.9 to 7.1 times
# one), and every period costs the threads' start and meeting.
THREAD_EFFICIENCY = 0.88
PERIOD_SECONDS = 1e-4
# Every solve's own start (the model's checks, the tables, the threads):
# about 2 ms, which is most of examples/small.toml's solve.
SOLVE_SECONDS = 2e-3

_DOUBLE = 8
_INT = 4


@dataclasses.dataclass(frozen=True)
class Counts:
    """The lengths of a model's arrays and its search windows.

    ``zero_index`` (IdecZeroIndex) may be None when it is not known yet; the
    estimate then takes its largest possible value."""

    Tstates: int
    Astates: int
    Sstates: int
    PIstates: int
    Cdec: int
    Idec: int
    TSvals: int
    wageHike: int = 0
    zero_index: int | None = None
    windows: tuple[int, int, int, int] = (0, 0, 0, 0)
    full: bool = False  # the full search: every period the whole grids

    @classmethod
    def of(cls, model) -> "Counts":
        return cls(model.numTstates, model.numAstates, model.numSstates, model.numPIstates,
                   model.numCdecs, model.numIdecs, model.numTSvals, model.wageHikeLength,
                   model.IdecZeroIndex,
                   (model.cWindowDown, model.cWindowUp, model.iWindowDown, model.iWindowUp),
                   model.search != "windowed")

    @property
    def states_per_period(self) -> int:
        return self.Astates * self.Sstates * self.PIstates

    @property
    def value_elements(self) -> int:
        return self.states_per_period * self.Tstates

    @property
    def rule_elements(self) -> int:
        return self.states_per_period * max(0, self.Tstates - 1)

    @property
    def input_elements(self) -> int:
        """Doubles of the model's arrays (transitionM and TSprobabilities
        included)."""
        return (self.Tstates + self.Astates + self.Sstates + self.PIstates + self.Cdec + self.Idec
                + 2 * self.TSvals + self.wageHike + self.PIstates * self.PIstates)

    def candidates_per_state(self, t: int) -> int:
        """Upper bound of the (consumption, investment) pairs tried in one
        state of decision period t (keep and adjust options together)."""
        nT, nC, nI = self.Tstates, self.Cdec, self.Idec
        if t == nT - 2:
            zero = nI - 1 if self.zero_index is None else self.zero_index
            return nC + nC * (zero + 1)
        if t == nT - 3 or self.full:
            return nC + nC * nI
        cd, cu, id_, iu = self.windows
        cw = min(nC, cd + cu + 1)
        iw = min(nI, id_ + iu + 1)
        return cw + cw * iw

    def rows_per_state(self, t: int) -> int:
        """The option rows searched in one state of decision period t: the
        keep option and each investment of the adjust option."""
        nT, nI = self.Tstates, self.Idec
        if t == nT - 2:
            return 1 + ((nI - 1 if self.zero_index is None else self.zero_index) + 1)
        if t == nT - 3 or self.full:
            return 1 + nI
        return 1 + min(nI, self.windows[2] + self.windows[3] + 1)

    def priced_per_state(self, t: int) -> int:
        """The candidates the pruned search is expected to price in one state
        of decision period t (see PRICED_PER_SEARCH)."""
        n = self.candidates_per_state(t)
        return n if n < PRUNE_FROM else min(n, PRICED_PER_FULL_SEARCH if self.full else PRICED_PER_SEARCH)

    def priced_candidates(self) -> int:
        """The candidates a whole solve is expected to price."""
        return self.states_per_period * sum(self.priced_per_state(t) for t in range(self.Tstates - 1))

    def state_rows(self) -> int:
        """Option rows searched over a whole solve."""
        return self.states_per_period * sum(self.rows_per_state(t) for t in range(self.Tstates - 1))

    def interpolations(self) -> tuple[int, int]:
        """Upper bounds of the value interpolations of a whole solve and of
        its two last decision periods (which search every choice): each
        candidate of each state takes one for every pair of next income
        state and transitory shock."""
        nT = self.Tstates
        per_state = self.states_per_period * self.PIstates * self.TSvals
        full = sum(self.candidates_per_state(t) for t in range(max(0, nT - 3), nT - 1))
        windowed = max(0, nT - 3) * self.candidates_per_state(-1) if nT > 3 else 0
        return per_state * (full + windowed), per_state * full


@dataclasses.dataclass(frozen=True)
class WorkEstimate:
    """What a solve of these counts takes on ``threads`` threads (the number
    the library will actually use)."""

    counts: Counts
    threads: int
    value_bytes: int
    rule_bytes: int             # each of the two rules
    input_bytes: int            # the model's arrays, held once by Python and once by the library
    shared_working_bytes: int   # the library's tables and two periods of value rows
    thread_working_bytes: int   # the candidate buffers of one thread
    interpolations: int
    last_two_interpolations: int

    @property
    def result_bytes(self) -> int:
        return self.value_bytes + 2 * self.rule_bytes

    @property
    def working_bytes(self) -> int:
        """Memory beside the results while solving."""
        return 2 * self.input_bytes + self.shared_working_bytes + self.threads * self.thread_working_bytes

    @property
    def memory_bytes(self) -> int:
        return self.result_bytes + self.working_bytes

    @property
    def priced_interpolations(self) -> int:
        """The interpolations of the candidates the pruned search is
        expected to price."""
        c = self.counts
        return c.priced_candidates() * c.PIstates * c.TSvals

    @property
    def seconds(self) -> float:
        """The rough time on ``threads`` threads (see RATE_PER_THREAD)."""
        one_thread = (self.priced_interpolations / RATE_PER_THREAD
                      + self.counts.state_rows() * ROW_SECONDS)
        periods = max(0, self.counts.Tstates - 1)
        return (SOLVE_SECONDS + one_thread / (1 + THREAD_EFFICIENCY * (self.threads - 1))
                + (periods * PERIOD_SECONDS if self.threads > 1 else 0.0))

    def file_bytes(self, csv: bool, model=None) -> int:
        """The bytes the results folder takes: the .npz (the arrays and the
        model) and, with ``csv``, the CSV: from the model's own grids when
        it is given (:func:`solution_csv_bytes`), else at least 30 bytes a
        row."""
        npz = self.result_bytes + self.input_bytes + 64 * 1024
        if not csv:
            return npz
        return npz + (solution_csv_bytes(model) if model is not None else 30 * self.counts.value_elements)


def _digits(n: int) -> int:
    """Characters of the numbers 0 .. n - 1 written out."""
    total, width, low = 0, 1, 0
    while low < n:
        high = min(n, 10 ** width)
        total += (high - low) * width
        low, width = high, width + 1
    return total


def solution_csv_bytes(model) -> int:
    """About the bytes of a solution's CSV (durables.formats.write_csv):
    its index and grid columns exactly, 20 characters for each value, the
    mean length of the Cdec and Idec levels for the rules."""
    nA, nS, nP, nT = model.value_shape
    states = nA * nS * nP

    def chars(grid) -> int:
        return sum(len(repr(float(x))) for x in grid)

    prefix = (nS * nP * (_digits(nA) + chars(model.Astates)) + nA * nP * (_digits(nS) + chars(model.Sstates))
              + nA * nS * (_digits(nP) + chars(model.PIstates)) + 5 * states)
    head = states * (_digits(nT) + chars(model.Tstates) + 2 * nT)
    rule = chars(model.Cdec) / model.numCdecs + chars(model.Idec) / model.numIdecs
    decisions = states * (nT - 1) * (8 + 20 + rule)   # ",1,1,VALUE,C,I\n"
    last = states * 26                                 # ",1,,VALUE,,\n"
    return int(head + nT * prefix + decisions + last) + 64


#: Bytes of one household-period of a panel in memory and in panel.npz:
#: nine float64 fields and four int32 (durables.panel.PANEL_FIELDS).
PANEL_BYTES = 9 * 8 + 4 * 4
#: About the bytes of a row (a household-period) of each panel file (the CSV
#: measured: 184 on examples/small.toml, 189 on the default model).
PANEL_FILE_ROW = {"npz": PANEL_BYTES, "csv": 190, "dta": 120, "parquet": PANEL_BYTES}
#: Bytes a household-period of the moments' temporary arrays (durables.moments).
_MOMENT_ROW = 20
#: Memory of the interpreter with numpy, pandas and matplotlib loaded.
_BASE_BYTES = 150 * 2**20
#: The CSV's block: the library formats 60,000 rows of 21 columns at a time
#: (durables.panel), from a copy of their cells.
_CSV_BLOCK_BYTES = 60_000 * (25 * 21 + 1 + 8 * 21)
#: The .dta and .parquet go through the whole pandas table (durables.panel.to_frame)
#: and its converted copy.
_FRAME_ROW = 250


@dataclasses.dataclass(frozen=True)
class SimulationEstimate:
    """What ``durables simulate`` of ``households`` takes: the solution it
    holds, the panel (households x periods x 13 fields), the moments' sorts,
    and the writing of the panel's ``formats`` (keys of
    durables.simulation_results.PANEL_FORMATS)."""

    solve: WorkEstimate
    households: int
    formats: tuple[str, ...] = ("npz", "csv")

    @property
    def periods(self) -> int:
        return max(0, self.solve.counts.Tstates - 1)

    @property
    def panel_bytes(self) -> int:
        return PANEL_BYTES * self.households * self.periods

    @property
    def writing_bytes(self) -> int:
        """Memory beside the panel while its files are written."""
        rows = self.households * self.periods
        frame = _FRAME_ROW * rows if {"dta", "parquet"} & set(self.formats) else 0
        return max(frame, _CSV_BLOCK_BYTES if "csv" in self.formats else 0)

    @property
    def memory_bytes(self) -> int:
        """The peak: the solution and the library's tables, the panel, a
        sorted copy of one age's column per moment, the files' writing."""
        return (self.solve.result_bytes + self.solve.working_bytes + self.panel_bytes
                + self.moments_bytes + self.writing_bytes + _BASE_BYTES)

    @property
    def moments_bytes(self) -> int:
        """durables.moments of the panel: the hazard's int32 and bool arrays
        over every household-period, and a sorted copy of one age's column."""
        return _MOMENT_ROW * self.households * self.periods + 16 * self.households

    def file_bytes(self) -> int:
        """The panel's files, moments.csv and the plots."""
        rows = self.households * self.periods
        return sum(PANEL_FILE_ROW[f] * rows for f in set(self.formats) | {"npz"}) + 2 * 2**20

    def parts(self) -> list[tuple[int, str]]:
        """The memory by part, largest first, each naming what sizes it."""
        c = self.solve.counts
        rest = self.moments_bytes + _BASE_BYTES
        parts = [
            (self.panel_bytes, f"the panel {size_text(self.panel_bytes)} ({self.households:,} households x "
                               f"{self.periods:,} periods x 13 fields)"),
            (self.writing_bytes, f"writing {', '.join(self.formats)} {size_text(self.writing_bytes)}"),
            (self.solve.result_bytes, f"the solution {size_text(self.solve.result_bytes)} "
                                      f"({c.Astates:,} Astates x {c.Sstates:,} Sstates x "
                                      f"{c.PIstates:,} PIstates x {c.Tstates:,} Tstates)"),
            (self.solve.working_bytes, f"the library's tables {size_text(self.solve.working_bytes)} on "
                                       f"{self.solve.threads} thread(s)"),
            (rest, f"the moments and the interpreter {size_text(rest)}"),
        ]
        return sorted(parts, key=lambda part: -part[0])

    def refusal(self, available: int | None) -> str | None:
        """Why the simulation does not fit ``available`` bytes, or None."""
        if available is None or self.memory_bytes <= available:
            return None
        return (f"the simulation needs about {size_text(self.memory_bytes)} but {size_text(available)} "
                f"is available (MemAvailable): {'; '.join(text for _, text in self.parts())}. Simulate "
                "fewer --households (in parts with durables.simulate_moments, or several runs with "
                "their own --out), or give --force to try anyway")


def simulation_estimate(counts: Counts, households: int, threads: int | None = 0,
                        formats: tuple[str, ...] = ("npz", "csv")) -> SimulationEstimate:
    return SimulationEstimate(work_estimate(counts, threads), households, tuple(formats))


@dataclasses.dataclass(frozen=True)
class TaskEstimate:
    """A sweep or an estimation: ``tasks`` solves (each with a simulation of
    ``households`` households, or the moments of the rules), ``at_once`` of
    them at a time on ``threads`` threads each."""

    solve: WorkEstimate
    households: int
    tasks: int
    at_once: int
    rounds: int | None = None   # tasks one after another (None: tasks / at_once)

    @property
    def task_bytes(self) -> int:
        """One task in its worker: its solve, its panel, the moments' sorts
        and the worker's interpreter."""
        panel = PANEL_BYTES * self.households * max(0, self.solve.counts.Tstates - 1)
        moments = _MOMENT_ROW * self.households * max(0, self.solve.counts.Tstates - 1) + 16 * self.households
        return self.solve.memory_bytes + panel + moments + _BASE_BYTES

    @property
    def memory_bytes(self) -> int:
        """The tasks that run at once, each in its own worker process."""
        return self.at_once * self.task_bytes

    def refusal(self, available: int | None) -> str | None:
        """Why the tasks at once do not fit ``available`` bytes, or None."""
        if available is None or self.memory_bytes <= available:
            return None
        c = self.solve.counts
        panel = PANEL_BYTES * self.households * max(0, c.Tstates - 1)
        parts = sorted([(panel, f"a panel of {self.households:,} households x {max(0, c.Tstates - 1):,} "
                                f"periods {size_text(panel)}"),
                        (self.solve.memory_bytes, f"a solve {size_text(self.solve.memory_bytes)}"),
                        (_BASE_BYTES, f"a worker process {size_text(_BASE_BYTES)}")], key=lambda x: -x[0])
        return (f"{self.at_once} task(s) at once need about {size_text(self.memory_bytes)} but "
                f"{size_text(available)} is available (MemAvailable); each task: "
                f"{'; '.join(text for n, text in parts if n)}. Use fewer --workers or simulated households")

    @property
    def seconds(self) -> float:
        """The solves' rough time, ``at_once`` at a time (the simulations not counted)."""
        rounds = self.rounds if self.rounds is not None else -(-self.tasks // max(1, self.at_once))
        return rounds * self.solve.seconds


def check_threads(threads) -> int:
    """threads as the library takes it: a whole number 0 .. MAX_THREADS (0:
    the default of durables.threads)."""
    if (isinstance(threads, bool) or not isinstance(threads, int)
            or not 0 <= threads <= MAX_THREADS):
        raise BadArgument(f"threads must be a whole number from 0 (the default) to {MAX_THREADS}, "
                          f"got {threads!r}")
    return threads


def threads_used(requested: int | None, states: int) -> int:
    """The threads the library runs for a count of threads (resolved by
    durables.threads.resolve; 0 or None is taken as 1), capped as it caps
    them: at MAX_THREADS and at the number of states."""
    n = requested or 1
    return max(1, min(n, MAX_THREADS, max(1, states)))


def work_estimate(counts: Counts, threads: int | None = 0) -> WorkEstimate:
    """The estimate of a solve of these counts on ``threads`` threads (a
    count resolved by durables.threads.resolve)."""
    c = counts
    used = threads_used(threads, c.states_per_period)
    # Library storage (src/solver/search_tables.cpp, search_workspace.cpp,
    # parallel_driver.cpp): the utility
    # table and its slopes, the value rows of periods t and t + 1 (one marker
    # slot a row), three previous-choice indices a state; and per thread four
    # candidate vectors, the shock incomes and hints, and for each candidate
    # and shock the asset bracket (two int32 and four double weights) and
    # the place of its bound's asset search (an int32), and the kept row
    # layouts of a full search (two doubles and an int32 per investment and
    # asset point).
    shared = (2 * _DOUBLE * c.Sstates * c.Cdec
              + 2 * _DOUBLE * c.PIstates * c.Sstates * (c.Astates + 1)
              + 3 * _INT * c.states_per_period + _DOUBLE * c.PIstates)
    cells = c.Cdec * c.TSvals
    per_thread = (4 * _DOUBLE * c.Cdec + (_DOUBLE + _INT) * c.TSvals + (3 * _INT + 4 * _DOUBLE) * cells
                  + (2 * _DOUBLE + _INT) * c.Idec * (c.Astates + 1))
    total, last_two = c.interpolations()
    return WorkEstimate(counts=c, threads=used, value_bytes=_DOUBLE * c.value_elements,
                    rule_bytes=_DOUBLE * c.rule_elements, input_bytes=_DOUBLE * c.input_elements,
                    shared_working_bytes=shared, thread_working_bytes=per_thread,
                    interpolations=total, last_two_interpolations=last_two)


def available_memory() -> int | None:
    """MemAvailable of /proc/meminfo in bytes; None where there is none."""
    try:
        with open("/proc/meminfo", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def size_text(nbytes: float) -> str:
    """Bytes in MiB or GiB, for messages."""
    if nbytes >= 2**30:
        return f"{nbytes / 2**30:.1f} GiB"
    return f"{nbytes / 2**20:.1f} MiB"


def too_large_text(est: WorkEstimate, available: int) -> str:
    """Why a model does not fit and how to shrink it: its parts, largest first."""
    c = est.counts
    parts = [
        (est.result_bytes, f"results {size_text(est.result_bytes)} (value and two rules over "
                           f"{c.Astates:,} Astates x {c.Sstates:,} Sstates x {c.PIstates:,} PIstates "
                           f"x {c.Tstates:,} Tstates)"),
        (est.shared_working_bytes, f"the solver's tables {size_text(est.shared_working_bytes)} "
                                   f"(utility over {c.Sstates:,} Sstates x {c.Cdec:,} Cdec, and "
                                   "two periods of values)"),
        (est.threads * est.thread_working_bytes,
         f"buffers of {est.threads} thread(s) {size_text(est.threads * est.thread_working_bytes)} "
         f"({c.Cdec:,} Cdec x {c.TSvals:,} TSvals each)"),
        (2 * est.input_bytes, f"the model's arrays {size_text(2 * est.input_bytes)}"),
    ]
    parts.sort(key=lambda part: -part[0])
    return (f"the solve needs about {size_text(est.memory_bytes)} but {size_text(available)} is "
            f"available (MemAvailable): {'; '.join(text for _, text in parts)}. Shrink the "
            "grids named first, or use fewer --threads, or give --force to try anyway")


def check_counts(c: Counts, limit: int) -> str | None:
    """The first element count above ``limit`` (the library's 2^31 - 1), as
    a message; None when all are within it."""
    for what, n in (("the value array (assets x stock x income x periods)", c.value_elements),
                    ("transitionM (income states squared)", c.PIstates * c.PIstates),
                    ("consumption choices x transitory shocks", c.Cdec * c.TSvals)):
        if n > limit:
            return f"{what} would have {n:,} elements; at most {limit:,}"
    return None


def memory_refusal(est: WorkEstimate) -> str | None:
    """Why a solve of this estimate does not fit the available memory, or
    None when it fits (or the available memory is not known)."""
    available = available_memory()
    if available is None or est.memory_bytes <= available:
        return None
    return too_large_text(est, available)


# The names before the estimator came: a work estimate is not an estimation.
Estimate = WorkEstimate
estimate = work_estimate
