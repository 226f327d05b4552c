"""Results folders that never lie: the one protocol of every command that
writes a folder (solve, simulate, check, sweep, estimate, plot).

A results folder holds the files of one run of each command (``files``:
the command's file names, the one that makes a result first, such as
``solution.npz`` or ``panel.npz``). Writing them goes in three steps:

1. :meth:`ResultsFolder.prepare`, before any work: the folder is created if
   need be, locked against another durables command writing into it,
   cleaned of what killed runs left there (their hidden staging folders and
   temporary files), and checked: no folder, FIFO or other non-file in the
   place of a file of the command, and no earlier result of the command
   unless ``force``. A hidden staging folder is made inside it;
2. every file is written into the staging folder under its own name
   (:meth:`ResultsFolder.temporary`);
3. :meth:`ResultsFolder.commit` removes the earlier result's files and
   renames the new ones into place, the one that makes a result last, with
   Ctrl-C held back for those few renames.

Until the commit the earlier result stays complete; a failure removes the
staging folder (:meth:`ResultsFolder.abandon`), so the folder holds the
earlier result or nothing that looks like one, and :meth:`describe` says
which. :func:`writing` wraps the three steps around a command's work and
notes what is left on any exception that leaves it.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import stat
import tempfile
import threading
from pathlib import Path
from typing import Iterator

from ._atomic import TEMP_PREFIX, new_file_mode
from .errors import FolderRefused, OutputError

__all__ = ["ResultsFolder", "writing", "RESULT_FILES", "SOLUTION_FILE", "CSV_FILE", "DUMP_FILE",
           "MODEL_COPY", "PLOT_FILES"]

SOLUTION_FILE = "solution.npz"
CSV_FILE = "solution.csv"
DUMP_FILE = "simworld.log"
MODEL_COPY = "model.toml"
PLOT_FILES = ("consumption.png", "durable_decision.png", "value.png")
#: Every file of a solve's result; the solution first: it is what makes a
#: result. The plots (of ``durables plot``) go with the solution they draw.
RESULT_FILES = (SOLUTION_FILE, MODEL_COPY, CSV_FILE, DUMP_FILE) + PLOT_FILES

_STAGING = f"{TEMP_PREFIX}staging-"
# The staging folders of earlier versions of durables simulate.
_OLD_STAGING = (f"{TEMP_PREFIX}simulate-",)


@contextlib.contextmanager
def _signals_held():
    """Holds back SIGINT and SIGTERM (delivered on exit) in the main thread."""
    held = (signal.SIGINT, signal.SIGTERM)
    if (threading.current_thread() is not threading.main_thread()
            or not hasattr(signal, "pthread_sigmask")):  # (Windows has no signal masks)
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


class ResultsFolder:
    def __init__(self, path: str | os.PathLike, force: bool = False, files: tuple[str, ...] = RESULT_FILES,
                 what: str = "result"):
        self.path = Path(path)
        self.force = force
        self.files = tuple(files)
        self.what = what
        self.created = False
        self.earlier: list[str] = []
        self.committed = False
        self.staging: Path | None = None
        self.written: list[Path] = []
        self._lock_fd: int | None = None

    @property
    def key_file(self) -> str:
        return self.files[0]

    # -- 1. before the work ----------------------------------------------
    def prepare(self) -> None:
        """Creates, locks, cleans and checks the folder; FolderRefused (an
        OutputError) saying what is wrong."""
        p = self.path
        if p.exists() and not p.is_dir():
            raise FolderRefused(f"{p} exists and is not a folder")
        if not p.exists():
            try:
                p.mkdir(parents=True)
            except OSError as exc:
                raise FolderRefused(f"cannot create the results folder {p}: "
                                    f"{exc.strerror or exc}") from None
            self.created = True
        self._lock()  # before looking: what is there must not change under us
        self._remove_leftovers()
        for name in self.files:
            try:
                st = os.lstat(p / name)
            except FileNotFoundError:
                continue
            except OSError as exc:
                raise FolderRefused(f"cannot inspect {p / name}: {exc.strerror or exc}") from None
            if not stat.S_ISREG(st.st_mode):
                raise FolderRefused(f"{p / name} is not a regular file (a FIFO, link or folder?); "
                                    "move it away first")
            self.earlier.append(name)
        if self.earlier and not self.force:
            raise FolderRefused(f"{p} holds an earlier {self.what} ({', '.join(self.earlier)}); give "
                                "--force to replace it (its files are removed), or choose another "
                                "--out")
        try:
            self.staging = Path(tempfile.mkdtemp(prefix=_STAGING, dir=p))
        except OSError as exc:
            raise FolderRefused(f"cannot write in the results folder {p}: "
                                f"{exc.strerror or exc}") from None

    def _lock(self) -> None:
        """Holds the folder until the commit or abandon: two commands
        writing into one folder could leave a mixture of their files."""
        try:
            import fcntl
        except ImportError:  # no flock (Windows): nothing to hold
            return
        try:
            fd = os.open(self.path, os.O_RDONLY)
        except OSError as exc:
            raise FolderRefused(f"cannot open the results folder {self.path}: "
                                f"{exc.strerror or exc}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise FolderRefused(f"another durables command is writing into {self.path}; wait for "
                                "it or choose another --out") from None
        self._lock_fd = fd

    def _remove_leftovers(self) -> None:
        """What killed commands left: a live command writing here would
        hold the lock, so every staging folder here is dead. (Without a
        lock, on Windows, nothing is removed.)"""
        if self._lock_fd is None:
            return
        for entry in self.path.iterdir():
            name = entry.name
            with contextlib.suppress(OSError):
                if name.startswith((_STAGING,) + _OLD_STAGING) and entry.is_dir() and not entry.is_symlink():
                    shutil.rmtree(entry)
                elif (name.startswith(TEMP_PREFIX) and name.endswith(".tmp")
                      and any(name.startswith(f"{TEMP_PREFIX}{f}.") for f in self.files)):
                    entry.unlink()   # the temporary files of earlier versions

    def _unlock(self) -> None:
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def free_bytes(self) -> int | None:
        try:
            st = os.statvfs(self.path)
        except (OSError, AttributeError):
            return None
        return st.f_bavail * st.f_frsize

    # -- 2. the files ------------------------------------------------------
    def temporary(self, name: str) -> Path:
        """Where ``name`` is written before the commit (in the staging folder)."""
        if name not in self.files:
            raise ValueError(f"{name} is not a file of this {self.what}")
        return self.staging / name

    def final(self, name: str) -> Path:
        return self.path / name

    def write(self, name: str, fn) -> Path:
        """Calls ``fn(path)`` to write ``name`` into the staging folder; a
        failed write is an OutputError naming the file by its final name."""
        try:
            fn(self.temporary(name))
        except OSError as exc:
            reason = getattr(exc, "reason", None) or exc.strerror or str(exc)
            raise OutputError(f"cannot write {self.final(name)}: {reason}", reason) from None
        return self.final(name)

    # -- 3. the commit, or not -------------------------------------------
    def commit(self) -> list[Path]:
        """Replaces the earlier result by the new files; returns them in the
        order of ``files``. OutputError, with the folder holding the earlier
        result or no result, when a file cannot be moved into place."""
        mode = new_file_mode()
        new = [name for name in self.files if (self.staging / name).is_file()]
        for name in new:
            staged = self.staging / name
            with open(staged, "rb") as fh:
                os.fsync(fh.fileno())
            os.chmod(staged, mode)
        for name in self.files:  # a folder put in a file's place since prepare
            with contextlib.suppress(FileNotFoundError):
                if not stat.S_ISREG(os.lstat(self.path / name).st_mode):
                    raise OutputError(f"{self.path / name} is not a regular file (a FIFO, link or "
                                      "folder?); move it away first")
        moved: list[str] = []
        with _signals_held():
            # The earlier result stops being one first (its key file leads
            # ``files``); the new one becomes one last.
            for name in self.earlier:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path / name)
            self.earlier = []
            try:
                for name in reversed(new):
                    os.replace(self.staging / name, self.path / name)
                    moved.append(name)
            except OSError as exc:
                for name in moved:  # no mixture: none of the new files either
                    with contextlib.suppress(OSError):
                        os.unlink(self.path / name)
                raise OutputError(f"cannot move {name} into {self.path}: {exc.strerror or exc}",
                                  exc.strerror) from None
            self.committed = True
            self._sync_folder()
        self._remove_staging()
        self._unlock()
        self.written = [self.path / name for name in new]
        return self.written

    def _sync_folder(self) -> None:
        with contextlib.suppress(OSError):
            fd = os.open(self.path, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    def _remove_staging(self) -> None:
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None

    def abandon(self) -> None:
        """Removes the staging folder (and the folder, if this made it and
        it is empty)."""
        self._remove_staging()
        self._unlock()
        if self.created and not self.committed:
            with contextlib.suppress(OSError):
                self.path.rmdir()

    def describe(self) -> str:
        """What the folder holds now, for the message of a failed command."""
        if self.committed:
            return f"{self.path} holds the complete new {self.what}"
        if self.earlier and (self.path / self.key_file).exists():
            return f"the earlier {self.what} in {self.path} is unchanged"
        return f"{self.path} holds no {self.what}"


@contextlib.contextmanager
def writing(path: str | os.PathLike, files: tuple[str, ...], force: bool = False, what: str = "result",
            nothing: str | None = None) -> Iterator[ResultsFolder]:
    """The protocol around a command's work: prepares the folder, yields it
    for the files to be written into ``folder.temporary(name)``, and
    commits them when the block ends. An exception that leaves the block
    abandons the new files and is raised again with a note of what the
    folder holds (``nothing``, such as "no panel written", first), which
    the command prints after the message."""
    folder = ResultsFolder(path, force=force, files=files, what=what)
    try:
        folder.prepare()
    except BaseException:
        folder.abandon()
        raise
    try:
        yield folder
        folder.commit()
    except BaseException as exc:
        folder.abandon()
        if folder.committed:
            exc.add_note(folder.describe())
        else:
            exc.add_note("; ".join(filter(None, (nothing, folder.describe()))))
        raise
