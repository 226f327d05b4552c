"""Progress of a library call: the progress bar, and the call itself run on
a helper thread with the progress callback and Ctrl-C handled.

The library calls a progress function after each period and stops when it
returns nonzero. :func:`run_with_progress` makes that function from a
Python report ``f(done, total)``, runs the call on a helper thread (the
interpreter lock is released inside the library) and waits for it in the
calling thread, where Ctrl-C arrives: the first asks the library to stop
after the period it is working on and raises KeyboardInterrupt once it has;
a second raises KeyboardInterrupt at once. No Python exception is ever
raised inside the ctypes callback.
"""

from __future__ import annotations

import signal
import sys
import threading
import time
from typing import Any, Callable

from . import _capi
from .errors import DURABLES_CANCELLED, DURABLES_OK, BadArgument, Cancelled

__all__ = ["ProgressBar", "run_with_progress", "progress_report"]


class ProgressBar:
    """A plain-text progress bar on a stream (stderr by default), fed by the
    solver's progress callback. On a terminal it redraws one line; elsewhere
    it writes a line at every tenth of the solve.

    The first ``full_periods`` periods solved (the two last decision
    periods, which search every choice) take much longer than the others,
    so the time left is estimated from the later periods only."""

    def __init__(self, stream=None, width: int = 30, label: str = "solving", full_periods: int = 2,
                 unit: str = "periods"):
        self.stream = stream if stream is not None else sys.stderr
        self.unit = unit
        self.width = width
        self.label = label
        self.full_periods = full_periods
        self.start = time.monotonic()
        self._windowed_start: float | None = self.start if full_periods == 0 else None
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
        line = (f"{self.label} [{bar}] {done:,}/{total:,} {self.unit} {share:4.0%} "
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


def progress_report(progress, label: str, full_periods: int = 0, unit: str = "periods"):
    """(the report function, the bar to close or None) of a ``progress``
    argument: True for a bar on stderr, False or None for none, or a
    function f(done, total)."""
    if progress is True:
        bar = ProgressBar(label=label, full_periods=full_periods, unit=unit)
        return bar, bar
    if progress is False or progress is None:
        return None, None
    if callable(progress):
        return progress, None
    raise BadArgument(f"progress must be True, False or a function, got {progress!r}")


def run_with_progress(call: Callable[[Any], int], report: Callable[[int, int], Any] | None,
                      what: str, total: int) -> None:
    """Runs ``call(progress_function)``, a library call that takes the
    ctypes progress function and returns a status, as the module docstring
    says. Raises what the report raised, KeyboardInterrupt after Ctrl-C,
    :class:`Cancelled` when the report asked to stop (a true return value),
    and the LibraryError of any other failure; ``what`` names the call in
    their messages ("solve", "simulation")."""
    stop = threading.Event()
    state: dict[str, Any] = {"done": 0, "total": total, "raised": None}

    def on_progress(_user, done, total):
        state["done"], state["total"] = int(done), int(total)
        try:
            if report is not None and report(int(done), int(total)):
                return 1
        except BaseException as exc:  # noqa: BLE001 - raised again in the calling thread
            state["raised"] = exc
            return 1
        return 1 if stop.is_set() else 0

    function = _capi.PROGRESS_FN(on_progress)
    result: dict[str, Any] = {}

    def work():
        status = call(function)
        result["status"] = status
        if status not in (DURABLES_OK, DURABLES_CANCELLED):
            result["error"] = _capi.error(_capi.library(), status)  # on the thread of the call

    worker = threading.Thread(target=work, name=f"durables-{what}", daemon=True)
    interrupted = False

    def on_sigint(signum, frame):
        nonlocal interrupted
        if interrupted:
            raise KeyboardInterrupt
        interrupted = True
        stop.set()

    previous = None
    if (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
        previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        worker.start()
        while worker.is_alive():
            worker.join(0.1)
    except BaseException:
        stop.set()
        raise
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if state["raised"] is not None:
        # Also when the library finished anyway (a stop asked in the last
        # period is too late to matter).
        raise state["raised"]
    if interrupted:
        raise KeyboardInterrupt
    if result["status"] == DURABLES_CANCELLED:
        raise Cancelled(f"{what} stopped by the progress function after {state['done']} of "
                        f"{state['total']} periods", state["done"], state["total"])
    if result["status"] != DURABLES_OK:
        raise result["error"]
