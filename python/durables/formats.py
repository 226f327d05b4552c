"""Files of a solution: .npz (every array and the model) and a long-format
CSV (one row per state and period), written through the atomic writes of
:mod:`durables._atomic` (re-exported here).

Every file is written under a temporary name in its own folder and renamed
into place only when it is complete, so a reader never sees half a file
under the final name.
"""

from __future__ import annotations

import math
import os
import stat
import zipfile
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import atomic_file, atomic_write_text
from .errors import DamagedFile, DurablesError, ModelError
from .model import DEFAULTS, FIELDS, MINUS_INFINITY, MODEL_ONLY, NO_CHOICE, Bequest, Model

__all__ = ["atomic_file", "atomic_write_text", "write_npz", "write_arrays", "read_npz", "write_csv", "read_csv",
           "CSV_COLUMNS"]

CSV_COLUMNS = ("t", "T", "a", "A", "s", "S", "p", "PI", "feasible", "adjust", "value", "c", "i")
_NPZ_ARRAYS = ("value", "c_rule", "i_rule", "Astates", "Sstates", "PIstates", "Tstates")
# Written only when the solve had them (docs/model.md, "End of life").
_NPZ_OPTIONAL = ("terminal_value", "survival")


# --------------------------------------------------------------------------
# .npz
# --------------------------------------------------------------------------

def write_npz(path: str | os.PathLike, solution) -> Path:
    """value, c_rule, i_rule, the grids, and every model field under
    ``model.<name>``, the search mode of the solve as ``model.search``."""
    path = Path(path)
    arrays: dict[str, Any] = {name: getattr(solution, name) for name in _NPZ_ARRAYS}
    for name in _NPZ_OPTIONAL:
        if getattr(solution, name, None) is not None:
            arrays[name] = getattr(solution, name)
    if solution.model is not None:
        for name, v in solution.model.to_dict().items():
            if name in MODEL_ONLY and (v is None or (not isinstance(v, np.ndarray) and not v)):
                continue  # left at its default: the file is as before these existed
            arrays[f"model.{name}"] = np.str_(v.to_json()) if name == "bequest" else np.asarray(v)
    with atomic_file(path, "wb") as fh:
        write_arrays(fh, arrays)
    return path


def write_arrays(fh, arrays: dict[str, Any]) -> None:
    """np.savez's archive into an open file, closed also when a write fails
    (np.savez leaves it to the garbage collector, which then complains
    "Exception ignored in ZipFile.__del__")."""
    zf = zipfile.ZipFile(fh, mode="w", compression=zipfile.ZIP_STORED, allowZip64=True)
    try:
        for name, arr in arrays.items():
            with zf.open(name + ".npy", "w", force_zip64=True) as entry:
                np.lib.format.write_array(entry, np.asanyarray(arr), allow_pickle=False)
    except BaseException:
        # The archive is abandoned: closing it would write its directory
        # into a file that is being removed (and fail again on a full disk).
        zf.fp = None
        raise
    zf.close()


#: Seconds a FIFO is given to deliver its first bytes (nobody may ever write into it).
INPUT_WAIT = 10.0
#: The most bytes read from an input file (a FIFO fed from /dev/zero never ends).
INPUT_LIMIT = 256 * 2**20


class InputError(DurablesError, ValueError):
    """An input file cannot be read: not a file or pipe, too large, or a
    FIFO nobody writes into. The message names the file."""


def read_input(path: str | os.PathLike, what: str = "input file", limit: int | None = None) -> bytes:
    """The bytes of an input file, never blocking for long and never without
    end: a regular file, or a pipe or FIFO (process substitution, ``cat x |``)
    read until its writer closes it, given up after INPUT_WAIT seconds
    without a byte; a device (/dev/zero) or folder is refused, and so is
    anything longer than ``limit`` bytes (INPUT_LIMIT)."""
    limit = INPUT_LIMIT if limit is None else limit
    shown = os.fsdecode(os.fspath(path))
    try:
        st = os.stat(path)
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as fh:
                raw = fh.read(limit + 1)
        elif stat.S_ISFIFO(st.st_mode):
            raw = _read_pipe(path, shown, what, limit)
        else:
            raise InputError(f"{shown}: the {what} is not a regular file or a pipe (a device such as "
                             "/dev/zero never ends)")
    except OSError as exc:
        raise InputError(f"{shown}: cannot read the {what}: {exc.strerror or exc}") from None
    if len(raw) > limit:
        raise InputError(f"{shown}: the {what} is longer than {limit:,} bytes")
    return raw


def _read_pipe(path, shown: str, what: str, limit: int) -> bytes:
    import select
    import time

    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # an ordinary open waits for a writer
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN | select.POLLHUP)
        chunks, size = [], 0
        deadline = time.monotonic() + INPUT_WAIT
        while size <= limit:
            # A FIFO that has never had a writer reports nothing: its end
            # (POLLHUP) comes only after a writer has come and gone.
            left = deadline - time.monotonic()
            if left <= 0:
                raise InputError(f"{shown}: nothing was written into the {what} (a FIFO) within "
                                 f"{INPUT_WAIT:g} s")
            if not poller.poll(left * 1000):
                continue
            try:
                chunk = os.read(fd, 1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            size += len(chunk)
            deadline = time.monotonic() + INPUT_WAIT
        return b"".join(chunks)
    finally:
        os.close(fd)


def _readable_file(path: Path) -> None:
    """Refuses what is not a regular file before opening it: a FIFO would
    block the open."""
    st = os.stat(path)  # FileNotFoundError as it is
    if not stat.S_ISREG(st.st_mode):
        raise DamagedFile(path, "is not a regular file (a FIFO or folder?)")


def read_npz(path: str | os.PathLike) -> dict[str, Any]:
    """The keyword arguments of a Solution, from a file of :func:`write_npz`;
    DamagedFile naming the file when it is truncated or not ours."""
    path = Path(path)
    _readable_file(path)
    try:
        with np.load(path, allow_pickle=False) as data:
            names = set(data.files)
            missing = set(_NPZ_ARRAYS) - names
            if missing:
                raise DamagedFile(path, f"not a durables solution (it lacks {', '.join(sorted(missing))})")
            out: dict[str, Any] = {name: data[name] for name in _NPZ_ARRAYS}
            for name in _NPZ_OPTIONAL:
                if name in names:
                    out[name] = data[name]
            fields = None
            if any(n.startswith("model.") for n in names):
                fields = {}
                for name, (kind, _, argument) in FIELDS.items():
                    if argument == 0 and f"model.{name}" not in names:
                        fields[name] = DEFAULTS[name]  # written before the option existed
                        continue
                    arr = data[f"model.{name}"]
                    fields[name] = arr if kind in ("vector", "matrix") else arr.item()
                # Files written before the search mode was recorded were
                # solved windowed: that was the only mode.
                fields["search"] = (str(data["model.search"].item()) if "model.search" in names
                                    else "windowed")
                for name in MODEL_ONLY:
                    if f"model.{name}" in names:
                        arr = data[f"model.{name}"]
                        fields[name] = (Bequest.from_json(str(arr.item())) if name == "bequest"
                                        else arr if arr.ndim else arr.item())
    except DamagedFile:
        raise
    except (zipfile.BadZipFile, zlib.error, EOFError, ValueError, KeyError, OSError) as exc:
        raise DamagedFile(path, f"cannot be read as a solution ({type(exc).__name__}: {exc}); it is "
                          "truncated or damaged: solve again") from None
    for name in _NPZ_ARRAYS + _NPZ_OPTIONAL:
        if name in out and out[name].dtype != np.float64:
            raise DamagedFile(path, f"{name} holds {out[name].dtype}, not float64")
    try:
        out["model"] = Model(**fields) if fields is not None else None
    except ModelError as exc:
        raise DamagedFile(path, f"its model is not valid: {exc}") from None
    return out


# --------------------------------------------------------------------------
# CSV
# --------------------------------------------------------------------------

def write_csv(path: str | os.PathLike, solution) -> Path:
    """See :meth:`durables.Solution.to_csv` for the columns. Every double
    is written as its repr (the shortest text that reads back to it); the
    library formats the lines a period at a time."""
    from . import _capi

    path = Path(path)
    nA, nS, nP, nT = solution.value.shape
    a, s, p = (g.ravel() for g in np.meshgrid(np.arange(nA, dtype=np.int64), np.arange(nS, dtype=np.int64),
                                              np.arange(nP, dtype=np.int64), indexing="ij"))
    grid = [np.ascontiguousarray(np.asarray(g, dtype=np.float64)[i]) for g, i in
            ((solution.Astates, a), (solution.Sstates, s), (solution.PIstates, p))]
    n = a.size
    short, whole = _capi.DURABLES_COLUMN_SHORTEST, _capi.DURABLES_COLUMN_INT64
    with atomic_file(path, "wb") as fh:
        fh.write((",".join(CSV_COLUMNS) + "\n").encode("ascii"))
        for t in range(nT):
            value = np.ascontiguousarray(solution.value[..., t], dtype=np.float64).ravel()
            if t < nT - 1:
                c = np.ascontiguousarray(solution.c_rule[..., t], dtype=np.float64).ravel()
                i = np.ascontiguousarray(solution.i_rule[..., t], dtype=np.float64).ravel()
                infeasible = (c == NO_CHOICE).astype(np.uint8)
                feasible = 1 - infeasible.astype(np.int64)
                adjust = (i != 0.0).astype(np.int64)
                empty_last = infeasible
            else:  # the last period: a value and nothing decided
                c = i = value
                feasible, adjust = np.ones(n, dtype=np.int64), np.zeros(n, dtype=np.int64)
                infeasible, empty_last = np.zeros(n, dtype=np.uint8), np.ones(n, dtype=np.uint8)
            columns = [(np.full(n, t, dtype=np.int64), whole, None),
                       (np.full(n, float(solution.Tstates[t])), short, None),
                       (a, whole, None), (grid[0], short, None), (s, whole, None), (grid[1], short, None),
                       (p, whole, None), (grid[2], short, None), (feasible, whole, None),
                       (adjust, whole, empty_last), (value, short, infeasible),
                       (c, short, empty_last), (i, short, empty_last)]
            fh.write(_capi.format_csv(columns, n))
    return path


def _csv_error(path: Path, line: int | None, problem: str) -> DamagedFile:
    return DamagedFile(path, f"line {line}: {problem}" if line else problem)


def _numbers(path: Path, column: str, cells: list[str], dtype, first_line: int = 2) -> np.ndarray:
    try:
        return np.array(cells, dtype=dtype)
    except ValueError:
        for k, cell in enumerate(cells):
            try:
                dtype(cell)
            except ValueError:
                raise _csv_error(path, first_line + k, f"{column} is {cell!r}, not a number") from None
        raise


def read_csv(path: str | os.PathLike) -> dict[str, Any]:
    """The keyword arguments of a Solution (grids, no model), from a file of
    :func:`write_csv`. DamagedFile naming the file and line when a row is
    cut short, missing or repeated, or the grids disagree."""
    path = Path(path)
    _readable_file(path)
    try:
        with open(path, encoding="utf-8", newline="") as fh:
            header = fh.readline().rstrip("\r\n").split(",")
            if tuple(header) != CSV_COLUMNS:
                raise DamagedFile(path, f"not a durables solution CSV (its header is {','.join(header)!r})")
            text = fh.read()
    except UnicodeDecodeError as exc:
        raise DamagedFile(path, f"not a text file ({exc})") from None
    if text and not text.endswith("\n"):
        raise DamagedFile(path, "the last line is cut short (the file is truncated)")
    rows = [line.split(",") for line in text.splitlines()]
    width = len(CSV_COLUMNS)
    for k, row in enumerate(rows):
        if len(row) != width:
            raise _csv_error(path, k + 2, f"{len(row)} fields, expected {width}")
    if not rows:
        raise DamagedFile(path, "has a header but no rows")
    cols = {name: [r[k] for r in rows] for k, name in enumerate(CSV_COLUMNS)}
    idx = {n: _numbers(path, n, cols[n], int) for n in ("t", "a", "s", "p")}
    for n, v in idx.items():
        if v.min() < 0:
            raise _csv_error(path, int(np.argmin(v)) + 2, f"index {n} is negative")
    shape = tuple(int(idx[n].max()) + 1 for n in ("a", "s", "p", "t"))
    expected = math.prod(shape)
    if len(rows) != expected:
        raise DamagedFile(path, f"has {len(rows):,} rows, but its indices ({shape[0]} assets x "
                          f"{shape[1]} stocks x {shape[2]} income states x {shape[3]} periods) need "
                          f"{expected:,}: rows are missing or repeated")
    flat = ((idx["a"] * shape[1] + idx["s"]) * shape[2] + idx["p"]) * shape[3] + idx["t"]
    seen = np.bincount(flat, minlength=expected)
    if np.any(seen != 1):
        twice = int(np.flatnonzero(seen > 1)[0])
        lines = np.flatnonzero(flat == twice)[:2] + 2
        a, s, p, t = np.unravel_index(twice, shape)
        raise DamagedFile(path, f"the state a={a}, s={s}, p={p}, t={t} appears on lines "
                          f"{lines[0]} and {lines[1]}, and another state is missing")

    def grid(index: str, column: str, n: int) -> np.ndarray:
        values = _numbers(path, column, cols[column], float)
        g = np.empty(n)
        g[idx[index]] = values
        differ = np.flatnonzero(g[idx[index]].view(np.uint64) != values.view(np.uint64))
        if differ.size:
            k = int(differ[0])
            raise _csv_error(path, k + 2, f"{column} = {values[k]!r} differs from the other rows "
                             f"of {index} = {idx[index][k]}")
        return g

    A, S = grid("a", "A", shape[0]), grid("s", "S", shape[1])
    PI, T = grid("p", "PI", shape[2]), grid("t", "T", shape[3])

    def column(name: str, missing: float) -> np.ndarray:
        try:
            return np.array([float(x) if x else missing for x in cols[name]])
        except ValueError:
            return _numbers(path, name, [x or "0" for x in cols[name]], float)

    value = np.empty(shape)
    c_rule = np.empty(shape[:3] + (shape[3] - 1,))
    i_rule = np.empty_like(c_rule)
    key = (idx["a"], idx["s"], idx["p"], idx["t"])
    value[key] = column("value", MINUS_INFINITY)
    dec = idx["t"] < shape[3] - 1
    dkey = tuple(k[dec] for k in key)
    c_rule[dkey] = column("c", NO_CHOICE)[dec]
    i_rule[dkey] = column("i", NO_CHOICE)[dec]
    return dict(value=value, c_rule=c_rule, i_rule=i_rule, Astates=A, Sstates=S,
                PIstates=PI, Tstates=T)
