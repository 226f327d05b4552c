"""What ``durables info`` says of a model: its sizes, memory and work, from
the counts alone when the model is too large to generate; and of a
simulation of it, a sweep of it, or an estimation.
"""

from __future__ import annotations

from .engine import local_layout
from .modelfile import ModelPlan
from .sizes import (TaskEstimate, available_memory, memory_refusal, simulation_estimate, size_text,
                    work_estimate)
from .threads import resolve as resolve_threads

__all__ = ["model_info", "threads_text", "simulation_rows", "sweep_rows", "estimation_rows"]


def _grid_text(values) -> str:
    return f"{values[0]:g} .. {values[-1]:g}" if len(values) > 1 else f"{values[0]:g}"


def threads_text(used: int, requested: int | None) -> str:
    """"4 thread(s) (the CPUs this process may use)": the count and, for a
    request of 0, where it came from."""
    return f"{used} thread(s)" + (f" ({resolve_threads(requested)[1]})" if not requested else "")


def _life_cycle_rows(m) -> list[tuple[str, str]]:
    """Ages, the end of income risk and the end of life, when the model has them."""
    rows = []
    if m.start_age:
        rows.append(("ages", f"{_grid_text(m.ages)} (start_age {m.start_age:g} + Tstates)"))
    if m.riskless_income_from:
        k = m.riskless_income_from
        rows.append(("income risk", f"none from the income of period {k} (age {m.start_age + k:g}) on"))
    if m.bequest is not None:
        b = m.bequest
        rows.append(("bequest", f"warm glow, weight {b.weight:g}, shifter {b.shifter:g}, curvature "
                                f"{m.rho if b.curvature is None else b.curvature:g}, the stock at "
                                + (f"{b.stock_value} value" if isinstance(b.stock_value, str) else f"{b.stock_value:g}")))
    if m.survival is not None:
        rows.append(("survival", f"{m.survival[0]:.4g} .. {m.survival[-1]:.4g} (first and last decision period)"))
    return rows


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
                       "between the levels" + (" and the investment with it" if m.continuous_investment else "")
                       if m.search == "continuous" else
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
        rows += _life_cycle_rows(m)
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


def simulation_rows(plan: ModelPlan, households: int, threads: int = 0) -> list[tuple[str, str]]:
    """What ``durables simulate --households N`` of the model takes, with
    the panel files it writes by default."""
    from .simulation_results import default_formats

    formats = default_formats(households, max(0, plan.counts.Tstates - 1))
    est = simulation_estimate(plan.counts, households, threads, formats)
    available = available_memory()
    return [
        ("simulation", f"{households:,} households x {est.periods:,} periods x 13 fields: the panel "
                       f"{size_text(est.panel_bytes)}"),
        ("simulation memory", f"about {size_text(est.memory_bytes)} at the peak"
                              + (f"; {size_text(available)} available" if available is not None else "")),
        ("simulation files", f"about {size_text(est.file_bytes())} ({', '.join(formats)}, the moments and "
                             "the plots; --formats chooses)"),
    ]


def _task_rows(label: str, est: TaskEstimate, workers: int, threads: int, what: str) -> list[tuple[str, str]]:
    available = available_memory()
    return [
        (label, f"{what} on {workers} worker(s) x {threads} thread(s) (a local cluster; "
                f"{est.households:,} simulated households per task)" if est.households else
                f"{what} on {workers} worker(s) x {threads} thread(s) (a local cluster; the moments "
                "of the solved rules)"),
        (f"{label} memory", f"about {size_text(est.task_bytes)} per task, {size_text(est.memory_bytes)} "
                            f"for {est.at_once} at once"
                            + (f"; {size_text(available)} available" if available is not None else "")),
        (f"{label} rough time", f"{est.seconds:.2g} s of solves (the simulations not counted)"),
    ]


def sweep_rows(plan: ModelPlan, points: int, households: int = 0) -> list[tuple[str, str]]:
    """What ``durables sweep`` of ``points`` points of the model takes on
    the local cluster of this machine."""
    workers, threads = local_layout()
    est = TaskEstimate(work_estimate(plan.counts, threads), households, points, min(points, workers))
    return _task_rows("sweep", est, workers, threads, f"{points:,} point(s)")


def estimation_rows(problem, plan: ModelPlan) -> list[tuple[str, str]]:
    """What ``durables estimate`` of the problem takes on the local cluster:
    at most the start and the Sobol points, ``polish`` runs of at most
    ``max_evaluations`` each, and two points a parameter for each Jacobian
    (the rounds of the step rule and its check)."""
    from .standard_errors import STEP_ROUNDS

    workers, threads = local_layout()
    d = len(problem.parameters)
    jacobians = 2 * d * (STEP_ROUNDS + 1)
    most = 1 + problem.sobol_points + problem.polish * problem.max_evaluations + jacobians
    households = problem.households if problem.simulated else 0
    # The global stage and the Jacobian spread over the workers; each polish
    # run evaluates one point after another (the runs side by side).
    rounds = (-(-(1 + problem.sobol_points) // workers) + problem.max_evaluations
              + (STEP_ROUNDS + 1) * -(-2 * d // workers))
    est = TaskEstimate(work_estimate(plan.counts, threads), households or 0, most,
                       min(workers, 1 + problem.sobol_points), rounds)
    return _task_rows("estimation", est, workers, threads,
                      f"at most {most:,} evaluations ({1 + problem.sobol_points} global, {problem.polish} "
                      f"polish run(s) of at most {problem.max_evaluations}, {jacobians} for the Jacobians)")
