"""Solving a model and the solution object.

:func:`solve` passes a :class:`~durables.model.Model` to the C library and
returns a :class:`Solution`: the value function and the two decision rules as
numpy arrays of shape (assets, durable stock, income state, period), the
buffers the library wrote (allocated by numpy, no copy), with the grids
beside them. The rules hold levels of consumption and durable investment, -1
where a state has no feasible choice (its value is then
:data:`~durables.model.MINUS_INFINITY`); see docs/model.md.
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
import os
import signal
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, NamedTuple

import numpy as np

from . import _capi
from .model import FIELDS, MINUS_INFINITY, Model

__all__ = ["solve", "Solution", "State", "DurablesError", "Cancelled", "library_version",
           "ProgressBar", "validate"]

NO_CHOICE = -1.0
# Values below this come from the minus-infinity number: any ordinary
# utility is far above it.
CORNERED_VALUE = -1e300


class DurablesError(RuntimeError):
    """The library refused or failed a call. ``status`` is the C status code,
    ``status_name`` its enum name, ``message`` the library's message
    (durables_last_error(), or the status sentence when that is empty)."""

    def __init__(self, status: int, message: str):
        self.status = status
        self.status_name = _capi.STATUS_NAMES.get(status, f"status {status}")
        self.message = message
        super().__init__(f"{message} ({self.status_name})")

    @property
    def invalid_input(self) -> bool:
        """True when the library refused the input before solving."""
        return self.status in _capi.INPUT_STATUSES


class Cancelled(DurablesError):
    """The solve was stopped through the progress callback (Ctrl-C, or a
    progress function that asked to stop). ``periods_done`` periods of the
    backward induction were complete."""

    def __init__(self, message: str, periods_done: int, periods_total: int, interrupted: bool):
        super().__init__(_capi.DURABLES_CANCELLED, message)
        self.periods_done = periods_done
        self.periods_total = periods_total
        self.interrupted = interrupted


def library_version() -> str:
    """Version of the loaded C library ("MAJOR.MINOR.PATCH")."""
    return _capi.decode(_capi.library().durables_version())


class _CModel:
    """A durables_model struct pointing into arrays it keeps alive."""

    def __init__(self, model: Model):
        model.validate()
        self.arrays = {}
        s = _capi.DurablesModel()
        for name, (kind, _, _) in FIELDS.items():
            value = getattr(model, name)
            if kind in ("vector", "matrix"):
                arr = np.ascontiguousarray(value, dtype=np.float64)
                self.arrays[name] = arr
                ptr = arr.ctypes.data_as(_capi._dp) if arr.size else None
                setattr(s, name, ptr)
            else:
                setattr(s, name, value)
        s.numTstates, s.numAstates, s.numSstates = model.numTstates, model.numAstates, model.numSstates
        s.numPIstates, s.numCdecs, s.numIdecs = model.numPIstates, model.numCdecs, model.numIdecs
        s.numTSvals, s.wageHikeLength = model.numTSvals, model.wageHikeLength
        self.struct = s

    @property
    def ref(self):
        return ctypes.byref(self.struct)


def _error(lib, status: int) -> DurablesError:
    message = _capi.decode(lib.durables_last_error()) or _capi.decode(lib.durables_status_message(status))
    return DurablesError(status, message)


def validate(model: Model) -> None:
    """Checks the model in Python and then as the library does, without
    solving; raises ModelError or DurablesError."""
    lib = _capi.library()
    cm = _CModel(model)
    status = lib.durables_validate(cm.ref)
    if status != _capi.DURABLES_OK:
        raise _error(lib, status)


class ProgressBar:
    """A plain-text progress bar on a stream (stderr by default), fed by the
    solver's progress callback. On a terminal it redraws one line; elsewhere
    it writes a line at every tenth of the solve.

    The first ``full_periods`` periods solved (the two last decision
    periods, which search every choice) take much longer than the others,
    so the time left is estimated from the later periods only."""

    def __init__(self, stream=None, width: int = 30, label: str = "solving", full_periods: int = 2):
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.label = label
        self.full_periods = full_periods
        self.start = time.monotonic()
        self._windowed_start: float | None = None
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self._last_tenth = -1
        self._drawn = False

    def _left(self, now: float, done: int, total: int) -> str:
        if done >= total:
            return ""
        if done < self.full_periods:
            return ", searching every choice"
        if self._windowed_start is None or done == self.full_periods:
            return ""
        rate = (now - self._windowed_start) / (done - self.full_periods)
        left = rate * (total - done)
        return f", about {left:.0f} s left" if left >= 1 else ", under 1 s left"

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if done == self.full_periods:
            self._windowed_start = now
        share = done / total if total else 1.0
        if not self.tty:
            tenth = int(share * 10)
            if tenth == self._last_tenth:
                return
            self._last_tenth = tenth
        filled = int(round(share * self.width))
        bar = "#" * filled + "." * (self.width - filled)
        line = (f"{self.label} [{bar}] {done}/{total} periods {share:4.0%} "
                f"({now - self.start:.1f} s{self._left(now, done, total)})")
        if self.tty:
            self.stream.write("\r" + line + "\x1b[K")
            self._drawn = True
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def close(self) -> None:
        if self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False


def solve(model: Model, threads: int | None = None, progress: bool | Callable[[int, int], Any] = True,
          dump_path: str | os.PathLike | None = None,
          progress_log_path: str | os.PathLike | None = None) -> "Solution":
    """Solves the model by backward induction (docs/model.md) and returns
    a :class:`Solution`.

    threads: worker threads, None or 0 for one per core (the results are the
    same bits for every count). progress: True for a progress bar on stderr,
    False for none, or a function ``f(periods_done, periods_total)`` called
    after each period; a true return value stops the solve (as Cancelled),
    an exception in it stops the solve and is raised again here.
    dump_path: the library writes its parameter dump there before solving.
    progress_log_path: a progress log the library appends to.

    The solve runs on a helper thread with the interpreter lock released;
    Ctrl-C (in the main thread) asks the library to stop after the period it
    is working on and raises :class:`Cancelled`; a second Ctrl-C raises
    KeyboardInterrupt at once. Invalid input raises ModelError (from the
    Python checks) or DurablesError (from the library) before anything runs.
    """
    if threads is None:
        threads = 0
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
        raise ValueError(f"threads must be a whole number >= 0 (0: one per core), got {threads!r}")
    lib = _capi.library()
    cm = _CModel(model)
    status = lib.durables_validate(cm.ref)
    if status != _capi.DURABLES_OK:
        raise _error(lib, status)
    nvalue = lib.durables_value_length(cm.ref)
    nrule = lib.durables_rule_length(cm.ref)
    if nvalue != math.prod(model.value_shape) or nrule != math.prod(model.rule_shape):
        raise DurablesError(_capi.DURABLES_ERROR_INTERNAL,
                            f"the library sizes the results {nvalue} and {nrule}, not "
                            f"{model.value_shape} and {model.rule_shape}")
    value = np.empty(model.value_shape, dtype=np.float64)
    c_rule = np.empty(model.rule_shape, dtype=np.float64)
    i_rule = np.empty(model.rule_shape, dtype=np.float64)

    bar: ProgressBar | None = None
    if progress is True:
        bar = ProgressBar()
        report: Callable[[int, int], Any] | None = bar
    elif progress is False or progress is None:
        report = None
    elif callable(progress):
        report = progress
    else:
        raise ValueError(f"progress must be True, False or a function, got {progress!r}")

    stop = threading.Event()
    state: dict[str, Any] = {"done": 0, "total": model.numTstates - 1, "error": None,
                             "asked": False}

    def on_progress(_user, done, total):
        state["done"], state["total"] = int(done), int(total)
        try:
            if report is not None and report(int(done), int(total)):
                state["asked"] = True
                return 1
        except BaseException as exc:  # noqa: BLE001 - handed back to the caller
            state["error"] = exc
            return 1
        return 1 if stop.is_set() else 0

    callback = _capi.PROGRESS_FN(on_progress)
    opts = _capi.DurablesOptions()
    lib.durables_default_options(ctypes.byref(opts))
    opts.threads = threads
    keep = []
    if dump_path is not None:
        keep.append(os.fsencode(os.fspath(dump_path)))
        opts.dump_path = keep[-1]
    if progress_log_path is not None:
        keep.append(os.fsencode(os.fspath(progress_log_path)))
        opts.progress_log_path = keep[-1]
    opts.progress = callback

    ptr = lambda a: a.ctypes.data_as(_capi._dp) if a.size else None  # noqa: E731
    result: dict[str, Any] = {}

    def run():
        status = lib.durables_solve(cm.ref, ctypes.byref(opts), ptr(value), ptr(c_rule), ptr(i_rule))
        result["status"] = status
        if status != _capi.DURABLES_OK:
            # durables_last_error is per thread: read it on this one.
            result["error"] = _error(lib, status)

    worker = threading.Thread(target=run, name="durables-solve", daemon=True)
    interrupted = False
    previous = None
    in_main = threading.current_thread() is threading.main_thread()

    def on_sigint(signum, frame):
        nonlocal interrupted
        if interrupted:
            raise KeyboardInterrupt
        interrupted = True
        stop.set()

    if in_main and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        previous = signal.signal(signal.SIGINT, on_sigint)
    started = time.monotonic()
    try:
        worker.start()
        while worker.is_alive():
            worker.join(0.1)
    except KeyboardInterrupt:
        stop.set()
        raise
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
        if bar is not None:
            bar.close()
    seconds = time.monotonic() - started

    status = result["status"]
    if state["error"] is not None:
        # Also when the library finished anyway (a stop asked in the last
        # period is too late to matter).
        raise state["error"]
    if status == _capi.DURABLES_CANCELLED:
        why = ("interrupted (Ctrl-C)" if interrupted else "stopped by the progress function")
        raise Cancelled(f"solve {why} after {state['done']} of {state['total']} periods",
                        state["done"], state["total"], interrupted)
    if status != _capi.DURABLES_OK:
        raise result["error"]
    return Solution(model=model, value=value, c_rule=c_rule, i_rule=i_rule,
                    seconds=seconds, threads=threads)


class State(NamedTuple):
    """One state of a solution and what is chosen there."""

    a: int
    s: int
    p: int
    t: int
    A: float          # assets
    S: float          # durable stock
    PI: float         # log permanent-income state
    T: float          # time-state value of the period
    value: float
    c: float | None   # consumption chosen (None in the last period; -1: no feasible choice)
    i: float | None   # durable investment chosen (idem)
    feasible: bool
    adjusts: bool     # a purchase or sale is made (the fixed cost is paid)


@dataclasses.dataclass(eq=False)
class Solution:
    """Value function and decision rules of a solved model.

    ``value[a, s, p, t]`` for assets Astates[a], stock Sstates[s], income
    state PIstates[p] and period t (numTstates periods, the last one 0);
    ``c_rule`` and ``i_rule`` the same for the numTstates - 1 decision
    periods. ``model`` is the model solved (None for a solution read from
    CSV, which carries only the grids).
    """

    value: np.ndarray
    c_rule: np.ndarray
    i_rule: np.ndarray
    model: Model | None = None
    Astates: np.ndarray | None = None
    Sstates: np.ndarray | None = None
    PIstates: np.ndarray | None = None
    Tstates: np.ndarray | None = None
    seconds: float | None = None
    threads: int | None = None

    def __post_init__(self) -> None:
        for name in ("Astates", "Sstates", "PIstates", "Tstates"):
            if getattr(self, name) is None:
                if self.model is None:
                    raise ValueError(f"{name} is needed when no model is given")
                setattr(self, name, getattr(self.model, name))
            setattr(self, name, np.asarray(getattr(self, name), dtype=np.float64))
        shape = (self.Astates.size, self.Sstates.size, self.PIstates.size, self.Tstates.size)
        for name, want in (("value", shape), ("c_rule", shape[:3] + (shape[3] - 1,)),
                           ("i_rule", shape[:3] + (shape[3] - 1,))):
            arr = getattr(self, name)
            if not isinstance(arr, np.ndarray) or arr.shape != want:
                got = getattr(arr, "shape", type(arr).__name__)
                raise ValueError(f"{name} must have shape {want} (assets, stock, income, "
                                 f"period), got {got}")

    # -- derived arrays ---------------------------------------------------
    @property
    def numTstates(self) -> int:
        return int(self.Tstates.size)

    @property
    def feasible(self) -> np.ndarray:
        """True where the state of a decision period has a feasible choice."""
        return self.c_rule != NO_CHOICE

    @property
    def adjusts(self) -> np.ndarray:
        """True where the household buys or sells (pays the fixed cost)."""
        return self.feasible & (self.i_rule != 0.0)

    @property
    def cornered(self) -> np.ndarray:
        """True where a choice is feasible but even the best one risks
        assets or stock below the grids next period, so the value is near
        minus infinity (below -1e300): typically the fallback of a state
        that cannot afford any consumption choice."""
        return self.feasible & (self.value[..., :-1] < CORNERED_VALUE)

    @property
    def fallback(self) -> np.ndarray:
        """True where the rule is the fallback option's: the lowest
        consumption and no purchase (chosen when nothing in the searched
        choices is affordable; see docs/model.md). Needs the model."""
        if self.model is None:
            raise ValueError("fallback needs the model (Cdec); this solution has none")
        return self.feasible & (self.c_rule == self.model.Cdec[0]) & (self.i_rule == 0.0)

    def infeasible_share(self) -> float:
        """Share of the decision-period states with no feasible choice."""
        return float(np.mean(~self.feasible)) if self.c_rule.size else 0.0

    def next_stock(self) -> np.ndarray:
        """The durable stock carried into the next period, (1 - delta) S + I
        raised to Sstates[0]; NaN where no choice is feasible."""
        if self.model is None:
            raise ValueError("next_stock needs the model (delta); this solution has none")
        S = self.Sstates[None, :, None, None]
        nxt = np.maximum((1.0 - self.model.delta) * S + self.i_rule, self.Sstates[0])
        return np.where(self.feasible, nxt, np.nan)

    # -- lookups ----------------------------------------------------------
    def at(self, a: int, s: int, p: int, t: int) -> State:
        """The state with these grid indices (negative indices count from the end)."""
        idx = []
        for name, k, n in (("a", a, self.Astates.size), ("s", s, self.Sstates.size),
                           ("p", p, self.PIstates.size), ("t", t, self.numTstates)):
            if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
                raise TypeError(f"{name} must be an integer index, got {k!r}")
            if not -n <= k < n:
                raise IndexError(f"{name} = {k} is outside 0 .. {n - 1}")
            idx.append(int(k) % n)
        a, s, p, t = idx
        decision = t < self.numTstates - 1
        c = float(self.c_rule[a, s, p, t]) if decision else None
        i = float(self.i_rule[a, s, p, t]) if decision else None
        feasible = (c != NO_CHOICE) if decision else True
        return State(a, s, p, t, float(self.Astates[a]), float(self.Sstates[s]),
                     float(self.PIstates[p]), float(self.Tstates[t]),
                     float(self.value[a, s, p, t]), c, i, feasible,
                     bool(decision and feasible and i != 0.0))

    def nearest(self, A: float, S: float, PI: float | None = None, t: int = 0) -> State:
        """The state whose grid values are nearest to assets A, stock S and
        log income PI (default: the middle income state), in period index t."""
        def near(grid, x):
            return int(np.argmin(np.abs(grid - float(x))))
        p = self.PIstates.size // 2 if PI is None else near(self.PIstates, PI)
        return self.at(near(self.Astates, A), near(self.Sstates, S), p, t)

    # -- files ------------------------------------------------------------
    def save(self, path: str | os.PathLike) -> Path:
        """Writes an .npz file: value, c_rule, i_rule, the grids, and every
        model field under ``model.<name>``."""
        path = Path(path)
        arrays: dict[str, Any] = {"value": self.value, "c_rule": self.c_rule, "i_rule": self.i_rule,
                                  "Astates": self.Astates, "Sstates": self.Sstates,
                                  "PIstates": self.PIstates, "Tstates": self.Tstates}
        if self.model is not None:
            for name, v in self.model.to_dict().items():
                arrays[f"model.{name}"] = np.asarray(v)
        with open(path, "wb") as fh:
            np.savez(fh, **arrays)
        return path

    @classmethod
    def load(cls, path: str | os.PathLike) -> "Solution":
        """Reads a file written by :meth:`save`."""
        with np.load(Path(path), allow_pickle=False) as data:
            names = set(data.files)
            missing = {"value", "c_rule", "i_rule", "Astates", "Sstates", "PIstates", "Tstates"} - names
            if missing:
                raise ValueError(f"{path}: not a durables solution (missing {sorted(missing)})")
            model = None
            if any(n.startswith("model.") for n in names):
                fields = {}
                for name, (kind, _, _) in FIELDS.items():
                    arr = data[f"model.{name}"]
                    fields[name] = arr if kind in ("vector", "matrix") else arr.item()
                model = Model(**fields)
            return cls(value=data["value"], c_rule=data["c_rule"], i_rule=data["i_rule"],
                       model=model, Astates=data["Astates"], Sstates=data["Sstates"],
                       PIstates=data["PIstates"], Tstates=data["Tstates"])

    CSV_COLUMNS = ("t", "T", "a", "A", "s", "S", "p", "PI", "feasible", "adjust", "value", "c", "i")

    def to_csv(self, path: str | os.PathLike) -> Path:
        """Writes a long-format CSV, one row per state and period (period
        slowest, then assets, stock, income state), with the columns
        ``t,T,a,A,s,S,p,PI,feasible,adjust,value,c,i``: indices from 0, grid
        values, 1/0 flags, the value and the rules. A state with no feasible
        choice has feasible = 0 and empty value, c, i and adjust cells (the
        arrays hold the minus-infinity number and -1 there); the last period
        has no decision, so c, i and adjust are empty. Numbers are written
        so that they read back to the same doubles."""
        path = Path(path)
        nA, nS, nP, nT = self.value.shape
        a, s, p = (g.ravel() for g in np.meshgrid(np.arange(nA), np.arange(nS), np.arange(nP),
                                                  indexing="ij"))
        cols_A = [repr(x) for x in self.Astates.tolist()]
        cols_S = [repr(x) for x in self.Sstates.tolist()]
        cols_P = [repr(x) for x in self.PIstates.tolist()]
        prefix_state = [f"{ai},{cols_A[ai]},{si},{cols_S[si]},{pi},{cols_P[pi]}"
                        for ai, si, pi in zip(a.tolist(), s.tolist(), p.tolist())]
        with open(path, "w", newline="") as fh:
            fh.write(",".join(self.CSV_COLUMNS) + "\n")
            for t in range(nT):
                head = f"{t},{self.Tstates[t]!r},"
                values = self.value[..., t].ravel().tolist()
                if t < nT - 1:
                    cs = self.c_rule[..., t].ravel().tolist()
                    is_ = self.i_rule[..., t].ravel().tolist()
                    rows = []
                    for st, v, c, i in zip(prefix_state, values, cs, is_):
                        if c == NO_CHOICE:
                            rows.append(f"{head}{st},0,,,,\n")
                        else:
                            rows.append(f"{head}{st},1,{int(i != 0.0)},{v!r},{c!r},{i!r}\n")
                else:
                    rows = [f"{head}{st},1,,{v!r},,\n" for st, v in zip(prefix_state, values)]
                fh.writelines(rows)
        return path

    @classmethod
    def from_csv(cls, path: str | os.PathLike) -> "Solution":
        """Reads a file written by :meth:`to_csv` (without the model: the
        solution carries the grids only)."""
        path = Path(path)
        with open(path) as fh:
            header = fh.readline().strip().split(",")
            if tuple(header) != cls.CSV_COLUMNS:
                raise ValueError(f"{path}: not a durables solution CSV (header {header})")
            rows = [line.rstrip("\n").split(",") for line in fh]
        cols = {name: [r[k] for r in rows] for k, name in enumerate(cls.CSV_COLUMNS)}
        idx = {n: np.array(cols[n], dtype=np.int64) for n in ("t", "a", "s", "p")}
        shape = tuple(int(idx[n].max()) + 1 for n in ("a", "s", "p", "t"))

        def grid(index: str, values: str, n: int) -> np.ndarray:
            g = np.empty(n)
            g[idx[index]] = np.array(cols[values], dtype=np.float64)
            return g

        A, S = grid("a", "A", shape[0]), grid("s", "S", shape[1])
        PI, T = grid("p", "PI", shape[2]), grid("t", "T", shape[3])
        feasible = np.array(cols["feasible"], dtype=np.int64) == 1

        def column(name: str, missing: float) -> np.ndarray:
            return np.array([float(x) if x else missing for x in cols[name]])

        value = np.empty(shape)
        c_rule = np.empty(shape[:3] + (shape[3] - 1,))
        i_rule = np.empty_like(c_rule)
        key = (idx["a"], idx["s"], idx["p"], idx["t"])
        value[key] = column("value", MINUS_INFINITY)
        dec = idx["t"] < shape[3] - 1
        dkey = tuple(k[dec] for k in key)
        c_rule[dkey] = column("c", NO_CHOICE)[dec]
        i_rule[dkey] = column("i", NO_CHOICE)[dec]
        del feasible
        return cls(value=value, c_rule=c_rule, i_rule=i_rule, Astates=A, Sstates=S,
                   PIstates=PI, Tstates=T)
