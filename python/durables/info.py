"""What ``durables info`` says of a model: its sizes, memory and work, from
the counts alone when the model is too large to generate.
"""

from __future__ import annotations

from .modelfile import ModelPlan
from .sizes import available_memory, memory_refusal, size_text, work_estimate
from .threads import resolve as resolve_threads

__all__ = ["model_info", "threads_text"]


def _grid_text(values) -> str:
    return f"{values[0]:g} .. {values[-1]:g}" if len(values) > 1 else f"{values[0]:g}"


def threads_text(used: int, requested: int | None) -> str:
    """"4 thread(s) (the CPUs this process may use)": the count and, for a
    request of 0, where it came from."""
    return f"{used} thread(s)" + (f" ({resolve_threads(requested)[1]})" if not requested else "")


def model_info(plan: ModelPlan, name: str, threads: int = 0):
    """(rows of (label, text), the model or None when it is too large to
    build, why it is too large or None)."""
    est = work_estimate(plan.counts, resolve_threads(threads)[0])
    too_large = memory_refusal(est)
    # A model too large to solve is described from its counts alone.
    m = None if too_large else plan.build()
    c = plan.counts
    periods = c.Tstates - 1

    def grid(count: int, field: str, prefix: str = "") -> str:
        return f"{count:,}" + (f", {prefix}{_grid_text(getattr(m, field))}" if m is not None else "")

    rows = [
        ("model", name),
        ("periods (Tstates)", f"{c.Tstates} ({periods} decision periods)"
                              + (f", T = {_grid_text(m.Tstates)}" if m is not None else "")),
        ("assets (Astates)", grid(c.Astates, "Astates")),
        ("durable stock (Sstates)", grid(c.Sstates, "Sstates")),
        ("income states (PIstates)", grid(c.PIstates, "PIstates", "log income ")),
        ("transitory shocks (TSvals)", grid(c.TSvals, "TSvals")),
        ("consumption choices (Cdec)", grid(c.Cdec, "Cdec")),
        ("investment choices (Idec)", grid(c.Idec, "Idec")
         + (f", no purchase at index {m.IdecZeroIndex}" if m is not None else "")),
    ]
    if m is not None:
        rows += [
            ("search", "full: the whole choice grids every period" if m.search == "full" else
                       "continuous: the whole choice grids every period, consumption then refined "
                       "between the levels" if m.search == "continuous" else
                       f"windowed: consumption -{m.cWindowDown}/+{m.cWindowUp}, investment "
                       f"-{m.iWindowDown}/+{m.iWindowUp} around the next period's choice"),
            ("asset floor", "collateral constraint (AfloorFnVersion = 0), down payment "
                            f"{m.downpaymentR:g}" if m.AfloorFnVersion == 0 else
                            f"no liquidity constraint (AfloorFnVersion = {m.AfloorFnVersion})"),
        ]
        # Housing options, shown when used (docs/model.md, "Income", "Renting", "House-price risk").
        if m.R_borrow:
            rows.append(("borrowing rate", f"R_borrow = {m.R_borrow:g} on debts, R = {m.R:g} on savings"))
        if m.rent_grid.size:
            rows.append(("renting", f"the stock 0 is the renter; {m.rent_grid.size} quantities to rent "
                                    f"({_grid_text(m.rent_grid)}) at {m.rent:g} a unit"))
        if m.price.size:
            rows.append(("durable's price", f"by income state: {_grid_text(m.price)}"))
    rows.append(("states", f"{c.states_per_period:,} per period, {c.states_per_period * periods:,} "
                           "with a decision"))
    available = available_memory()
    rows.append(("memory", f"{size_text(est.result_bytes)} for the results (value "
                           f"{size_text(est.value_bytes)}, each rule {size_text(est.rule_bytes)}), "
                           f"about {size_text(est.working_bytes)} more while solving on "
                           f"{est.threads} thread(s)"
                 + (f"; {size_text(available)} available" if available is not None else "")))
    work, full = est.interpolations, est.last_two_interpolations
    rows.append(("work", (f"at most {work:.3g} value interpolations"
                          + (f" ({full / work:.0%} in the last two periods, which search every "
                             "choice)" if plan.search == "windowed" else "")
                          + f"; the bounds leave about {est.priced_interpolations:.2g} to price")
                 if work else "none"))
    rows.append(("rough time", f"{est.seconds:.2g} s on {threads_text(est.threads, threads)}"
                               + " of a machine like the developers'"))
    return rows, m, too_large
