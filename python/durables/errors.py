"""The errors of the package: every one is a :class:`DurablesError`.

* :class:`ModelError` (also a ValueError): a model quantity or model file is
  wrong, found before any solve; ``key`` names it.
* :class:`LibraryError` (also a RuntimeError): the C library refused or failed
  a call; ``status`` is its status code. :class:`Cancelled`: a solve or
  simulation stopped by its progress function (Ctrl-C raises
  KeyboardInterrupt instead).
* :class:`UnknownField` (a ModelError, also a TypeError): a keyword that
  names no model field.
* :class:`BadArgument` (also a ValueError): an argument out of its range.
* :class:`DamagedFile` (also a ValueError): a results file cannot be read as
  what it claims to be; ``path`` names it.
* :class:`OutputError` (also an OSError): a results folder cannot be written,
  or holds another result; :class:`FolderRefused`, one refused before any
  work.
* :class:`LibraryNotFound` (also an OSError): the shared library is missing
  or cannot be loaded.

The status codes of the C library (``enum durables_status``) are here too,
the table :class:`LibraryError` names them by.
"""

from __future__ import annotations

# enum durables_status
DURABLES_OK = 0
DURABLES_ERROR_NULL_POINTER = 1
DURABLES_ERROR_COUNT = 2
DURABLES_ERROR_TOO_LARGE = 3
DURABLES_ERROR_WINDOW = 4
DURABLES_ERROR_IDEC_ZERO_INDEX = 5
DURABLES_ERROR_SETTING = 6
DURABLES_ERROR_TSTATES = 7
DURABLES_ERROR_GRID = 8
DURABLES_ERROR_OPTIONS = 9
DURABLES_CANCELLED = 10
DURABLES_ERROR_OUT_OF_MEMORY = 11
DURABLES_ERROR_INTERNAL = 12
DURABLES_ERROR_END_OF_LIFE = 13
DURABLES_ERROR_HOUSEHOLDS = 14
DURABLES_ERROR_SOLUTION = 15
DURABLES_ERROR_DISTRIBUTION = 16
DURABLES_ERROR_CHOICES = 17
DURABLES_ERROR_HOUSING = 18

STATUS_NAMES = {
    0: "DURABLES_OK",
    1: "DURABLES_ERROR_NULL_POINTER",
    2: "DURABLES_ERROR_COUNT",
    3: "DURABLES_ERROR_TOO_LARGE",
    4: "DURABLES_ERROR_WINDOW",
    5: "DURABLES_ERROR_IDEC_ZERO_INDEX",
    6: "DURABLES_ERROR_SETTING",
    7: "DURABLES_ERROR_TSTATES",
    8: "DURABLES_ERROR_GRID",
    9: "DURABLES_ERROR_OPTIONS",
    10: "DURABLES_CANCELLED",
    11: "DURABLES_ERROR_OUT_OF_MEMORY",
    12: "DURABLES_ERROR_INTERNAL",
    13: "DURABLES_ERROR_END_OF_LIFE",
    14: "DURABLES_ERROR_HOUSEHOLDS",
    15: "DURABLES_ERROR_SOLUTION",
    16: "DURABLES_ERROR_DISTRIBUTION",
    17: "DURABLES_ERROR_CHOICES",
    18: "DURABLES_ERROR_HOUSING",
}

# Statuses that mean the input was refused before anything was written.
INPUT_STATUSES = frozenset(range(1, 10)) | {13, 14, 15, 16, 17, 18}


class DurablesError(Exception):
    """Base of every error raised by the package."""


class ModelError(DurablesError, ValueError):
    """A model quantity or a model file is wrong.

    ``key`` is the offending field or model-file key, ``source`` the file
    (None for a model built in Python).
    """

    def __init__(self, key: str | None, problem: str, source: str | None = None):
        self.key = key
        self.problem = problem
        self.source = source
        super().__init__(self._text())

    def _text(self) -> str:
        where = f"{self.source}: " if self.source else ""
        what = f"key '{self.key}': " if self.key else ""
        return f"{where}{what}{self.problem}"

    def with_source(self, source: str) -> "ModelError":
        return type(self)(self.key, self.problem, source)


class LibraryError(DurablesError, RuntimeError):
    """The library refused or failed a call. ``status`` is the C status code,
    ``status_name`` its enum name, ``message`` the library's message
    (durables_last_error(), or the status sentence when that is empty)."""

    def __init__(self, status: int, message: str):
        self.status = status
        self.status_name = STATUS_NAMES.get(status, f"status {status}")
        self.message = message
        super().__init__(f"{message} ({self.status_name})")

    @property
    def invalid_input(self) -> bool:
        """True when the library refused the input before solving."""
        return self.status in INPUT_STATUSES


class Cancelled(LibraryError):
    """The solve or simulation was stopped by a progress function that
    asked to stop (Ctrl-C raises KeyboardInterrupt instead).
    ``periods_done`` periods were complete."""

    def __init__(self, message: str, periods_done: int, periods_total: int, interrupted: bool = False):
        super().__init__(DURABLES_CANCELLED, message)
        self.periods_done = periods_done
        self.periods_total = periods_total
        self.interrupted = interrupted


class BadArgument(DurablesError, ValueError):
    """An argument of a package function is out of its range (a thread
    count, an income state to plot)."""


class UnknownField(ModelError, TypeError):
    """A keyword names no field of the model."""


class DamagedFile(DurablesError, ValueError):
    """A file is not what it claims to be (truncated, wrong shape, not ours).
    ``path`` is the file, ``problem`` what is wrong with it."""

    def __init__(self, path, problem: str):
        self.path = str(path)
        self.problem = problem
        super().__init__(f"{self.path}: {problem}")


class OutputError(DurablesError, OSError):
    """A file or results folder cannot be written, or the folder already
    holds another result. ``reason`` is the system's word for a failed
    write ("No space left on device"), when there is one."""

    def __init__(self, message: str, reason: str | None = None):
        super().__init__(message)
        self.reason = reason


class LibraryNotFound(DurablesError, OSError):
    """The shared library could not be found or loaded."""


class FolderRefused(OutputError):
    """A results folder was refused before any work: it holds an earlier
    result (and no --force), another command is writing into it, or a
    result file's place is taken by a folder or a FIFO."""

