"""Atomic writes: every file is written under a temporary name in its own
folder and renamed into place only when it is complete, so a reader never
sees half a file under the final name.
"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from pathlib import Path
from typing import Any, Iterator

from .errors import OutputError

__all__ = ["atomic_file", "atomic_write_text", "new_file_mode", "TEMP_PREFIX"]

TEMP_PREFIX = ".durables-"


def new_file_mode() -> int:
    """The mode a plain open() gives a new file (0666 less the umask)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def _target_kind(path: Path) -> str:
    """"missing", "file" or "device" (written in place, as /dev/null);
    OutputError for anything else: opening a FIFO would block, and a
    folder or socket is not ours to replace."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "missing"
    if stat.S_ISREG(st.st_mode):
        return "file"
    if stat.S_ISCHR(st.st_mode):
        return "device"
    raise OutputError(f"{path} exists and is not a regular file (a FIFO or folder?); move it "
                      "away first")


@contextlib.contextmanager
def atomic_file(path: str | os.PathLike, mode: str = "wb", **kwargs) -> Iterator[Any]:
    """Opens a temporary file beside ``path`` for writing; on a clean exit it
    is flushed to disk and renamed to ``path``, on any error removed. A
    character device (/dev/null) is written in place. Write failures (a
    full disk) are raised as OutputError naming the file."""
    path = Path(path)
    kind = _target_kind(path)
    try:
        if kind == "device":
            with open(path, mode, **kwargs) as fh:
                yield fh
            return
        fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=".tmp", dir=path.parent)
        try:
            with os.fdopen(fd, mode, **kwargs) as fh:
                yield fh
                fh.flush()
                os.fsync(fh.fileno())
            os.chmod(tmp, os.stat(path).st_mode & 0o7777 if kind == "file" else new_file_mode())
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
    except OutputError:
        raise
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise OutputError(f"cannot write {path}: {reason}", reason) from None


def atomic_write_text(path: str | os.PathLike, text: str) -> Path:
    with atomic_file(path, "w", encoding="utf-8", newline="") as fh:
        fh.write(text)
    return Path(path)
