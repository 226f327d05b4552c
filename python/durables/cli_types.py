"""The pieces every subcommand of the ``durables`` command shares: the
types of its arguments, the one-line error with its exit status, and the
exit statuses themselves.
"""

from __future__ import annotations

import argparse

from .model import SEARCH_MODES
from .simulate import SEARCH_ALIASES
from .sizes import MAX_THREADS

__all__ = ["CommandError", "EXIT_FAILED", "EXIT_USAGE", "EXIT_INTERRUPTED", "threads_number", "panel_formats", "solution_formats",
           "whole_number", "count_number", "positive_number", "seed_number", "search_word"]

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A one-line error of a subcommand, with its exit status."""

    def __init__(self, message: str, status: int = EXIT_USAGE):
        super().__init__(message)
        self.status = status


def whole_number(value: str) -> int:
    try:
        return int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {value!r}") from None


def threads_number(value: str) -> int:
    n = whole_number(value)
    if not 0 <= n <= MAX_THREADS:
        raise argparse.ArgumentTypeError(f"must be 0 (the default) to {MAX_THREADS}, got {n}")
    return n


def count_number(value: str) -> int:
    n = whole_number(value)
    if n < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {n}")
    return n


def positive_number(value: str) -> int:
    n = whole_number(value)
    if n < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return n


def seed_number(value: str) -> int:
    n = whole_number(value)
    if not 0 <= n < 2**64:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to 2^64 - 1, got {n}")
    return n


def panel_formats(value: str) -> tuple[str, ...]:
    """A --formats list: npz, csv, dta, parquet, separated by commas."""
    from .simulation_results import PANEL_FORMATS

    chosen = tuple(dict.fromkeys(word.strip().lower() for word in value.split(",") if word.strip()))
    unknown = [word for word in chosen if word not in PANEL_FORMATS]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"{unknown[0] if unknown else value!r} is not a format; give some of "
                                         f"{', '.join(PANEL_FORMATS)}")
    return chosen


def solution_formats(value: str) -> tuple[str, ...]:
    """A --formats list of solve: npz, csv."""
    chosen = tuple(dict.fromkeys(word.strip().lower() for word in value.split(",") if word.strip()))
    unknown = [word for word in chosen if word not in ("npz", "csv")]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"{unknown[0] if unknown else value!r} is not a format of a solution; "
                                         "give npz, csv or both")
    return chosen


def search_word(value: str) -> str:
    """A --search word: full, windowed or continuous ("local", the earlier
    word of simulate and sweep, is windowed)."""
    mode = SEARCH_ALIASES.get(value, value)
    if mode not in SEARCH_MODES:
        raise argparse.ArgumentTypeError(f"must be full, windowed or continuous, got {value!r}")
    return mode
