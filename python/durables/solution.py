"""The solution of a model: the value function and the two decision rules.

Arrays have the axes :data:`AXES` (assets, durable stock, income state,
period), each labelled by its grid: ``solution.axes`` maps the index names
a, s, p, t to Astates, Sstates, PIstates and Tstates, and the time-state
values Tstates label the periods (ages, when the model's periods are ages). The rules hold levels of consumption and durable
investment, -1 where a state has no feasible choice (its value is then
:data:`~durables.model.MINUS_INFINITY`); see docs/model.md.
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path
from typing import NamedTuple

import numpy as np

from . import formats
from ._capi import checked_doubles
from ._capi import rented_rule as _rented_rule
from .errors import BadArgument, DamagedFile
from .model import NO_CHOICE, Model

__all__ = ["Solution", "State", "AXES"]

# Values below this come from the minus-infinity number: any ordinary
# utility is far above it.
CORNERED_VALUE = -1e300

#: The axes of value, c_rule and i_rule: (name, grid field, meaning).
AXES = (("a", "Astates", "assets"), ("s", "Sstates", "durable stock"),
        ("p", "PIstates", "log permanent-income state"), ("t", "Tstates", "period"))


def _same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), np.ascontiguousarray(b).view(np.uint64))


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
    # The end of life the solve had (docs/model.md, "End of life"); None: not given.
    terminal_value: np.ndarray | None = None
    survival: np.ndarray | None = None

    def __post_init__(self) -> None:
        for name in ("Astates", "Sstates", "PIstates", "Tstates"):
            if getattr(self, name) is None:
                if self.model is None:
                    raise BadArgument(f"{name} is needed when no model is given")
                setattr(self, name, getattr(self.model, name))
            grid = np.asarray(getattr(self, name), dtype=np.float64)
            setattr(self, name, grid)
            # The library reads the arrays at the model's counts: a grid of
            # the arrays that is not the model's would let it read past them.
            if self.model is not None and not _same_bits(grid, getattr(self.model, name)):
                mine = getattr(self.model, name)
                raise BadArgument(f"model.{name} has {mine.size} points but the arrays' {name} "
                                  f"{grid.size}" if mine.size != grid.size else
                                  f"model.{name} differs from the arrays' {name}")
        shape = (self.Astates.size, self.Sstates.size, self.PIstates.size, self.Tstates.size)
        for name, want in (("value", shape), ("c_rule", shape[:3] + (shape[3] - 1,)),
                           ("i_rule", shape[:3] + (shape[3] - 1,))):
            arr = getattr(self, name)
            if not isinstance(arr, np.ndarray) or arr.shape != want:
                got = getattr(arr, "shape", type(arr).__name__)
                raise BadArgument(f"{name} must have shape {want} (assets, stock, income, "
                                 f"period), got {got}")
        if self.terminal_value is not None:
            self.terminal_value = checked_doubles("terminal_value", self.terminal_value, shape[:3])
        if self.survival is not None:
            self.survival = checked_doubles("survival", self.survival, (shape[3] - 1,))

    def __repr__(self) -> str:
        grids = ", ".join(f"{g}[{getattr(self, g).size}]" for _, g, _ in AXES)
        model = "" if self.model is not None else ", no model"
        took = f", solved in {self.seconds:.2f} s" if self.seconds is not None else ""
        return f"<Solution value{self.value.shape} over ({grids}){model}{took}>"

    @property
    def axes(self) -> dict[str, np.ndarray]:
        """The grid of each array axis, in axis order: a (Astates), s
        (Sstates), p (PIstates), t (Tstates)."""
        return {index: getattr(self, grid) for index, grid, _ in AXES}

    @property
    def ages(self) -> np.ndarray:
        """The age of every period, start_age + Tstates (Tstates without a
        model, or with start_age 0; docs/model.md, "Ages")."""
        start = self.model.start_age if self.model is not None else 0.0
        return start + self.Tstates if start else self.Tstates

    @property
    def search(self) -> str | None:
        """How the solution was solved, "full" or "windowed" (None when it
        carries no model, as one read from CSV)."""
        return self.model.search if self.model is not None else None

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
            raise BadArgument("fallback needs the model (Cdec); this solution has none")
        return self.feasible & (self.c_rule == self.model.Cdec[0]) & (self.i_rule == 0.0)

    def infeasible_share(self) -> float:
        """Share of the decision-period states with no feasible choice."""
        return float(np.mean(~self.feasible)) if self.c_rule.size else 0.0

    def next_stock(self) -> np.ndarray:
        """The durable stock carried into the next period, (1 - delta) S + I
        raised to Sstates[0]; NaN where no choice is feasible. With renting
        (docs/model.md, "Renting") an owner's is raised to Sstates[1], a
        renter's is what it buys, and a sale of the whole stock leaves 0."""
        if self.model is None:
            raise BadArgument("next_stock needs the model (delta); this solution has none")
        S = self.Sstates[None, :, None, None]
        kept = (1.0 - self.model.delta) * S
        if not self.model.rent_grid.size:
            nxt = np.maximum(kept + self.i_rule, self.Sstates[0])
        else:
            owned = np.where(self.i_rule == -kept, 0.0, np.maximum(kept + self.i_rule, self.Sstates[1]))
            nxt = np.where(S == 0, self.i_rule, owned)
        return np.where(self.feasible, nxt, np.nan)

    def rented_rule(self) -> np.ndarray:
        """With renting (docs/model.md, "Renting"): the quantity each state's
        rule rents, the shape of the rules (a renter's, at the stock 0; 0 for
        an owner and where nothing is feasible), found by the solve's own
        search from the rules (durables_rented_rule)."""
        if self.model is None:
            raise BadArgument("rented_rule needs the model; this solution has none")
        return _rented_rule(self)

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
        model field under ``model.<name>`` (see :mod:`durables.formats`)."""
        return formats.write_npz(path, self)

    @classmethod
    def load(cls, path: str | os.PathLike) -> "Solution":
        """Reads a file written by :meth:`save`."""
        return cls._checked(path, formats.read_npz(path))

    CSV_COLUMNS = formats.CSV_COLUMNS

    def to_csv(self, path: str | os.PathLike) -> Path:
        """Writes a long-format CSV, one row per state and period (period
        slowest, then assets, stock, income state), with the columns
        ``t,T,a,A,s,S,p,PI,feasible,adjust,value,c,i``: indices from 0, grid
        values, 1/0 flags, the value and the rules. A state with no feasible
        choice has feasible = 0 and empty value, c, i and adjust cells (the
        arrays hold the minus-infinity number and -1 there); the last period
        has no decision, so c, i and adjust are empty. Numbers are written
        so that they read back to the same doubles."""
        return formats.write_csv(path, self)

    @classmethod
    def from_csv(cls, path: str | os.PathLike) -> "Solution":
        """Reads a file written by :meth:`to_csv` (without the model: the
        solution carries the grids only)."""
        return cls._checked(path, formats.read_csv(path))

    @classmethod
    def _checked(cls, path, arrays: dict) -> "Solution":
        try:
            return cls(**arrays)
        except ValueError as exc:
            raise DamagedFile(path, str(exc)) from None
