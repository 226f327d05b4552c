"""The ``durables`` command.

    durables solve [MODEL.toml] --out DIR [--search MODE] [--threads N] [--csv | --formats npz,csv] [--quiet]
                   [--force] [--strict] [--bequest W[,K]] [--survival P|FILE]
    durables check [MODEL.toml] [--solution DIR] [--search MODE] [--out DIR] [--threads N] [--force]
    durables plot DIR [--income P] [--period T] [--out PLOTDIR] [--force]
    durables example
    durables info [MODEL.toml | ESTIMATION.toml] [--households N] [--points K] [--search MODE] [--threads N]
                  [--strict]
    durables simulate [MODEL.toml] --solution DIR --households N --seed K --out DIR
                      [--threads N] [--search MODE] [--compare-local] [--ages A,B,...]
                      [--formats npz,csv,dta,parquet] [--quiet] [--force]
    durables sweep MODEL.toml --set KEY=VALUES ... --out DIR [--simulate N] [--force]
    durables estimate ESTIMATION.toml [--out DIR] [--force]

Without a model file, ``solve``, ``check`` and ``info`` use the embedded
default model. ``--search full`` or ``windowed`` replaces the model file's
search mode (full when the file has none); simulate and sweep take the same
two words (``local``, their earlier word, is windowed).
``--threads 0`` (the default) means DURABLES_THREADS where it is set, else
the CPUs this process may use (its CPU affinity and cgroup quota), in every
command.
Every command that writes a folder writes it as ``solve`` does
(:mod:`durables.results`): one complete result or the earlier one, and
``--force`` to replace an earlier one.
Exit status: 0 done, 1 the library or a write failed, 2 bad input (model
file, arguments, a results folder that is refused, a model too large for
the memory), 130 stopped by Ctrl-C (one line, "stopped", and what the
folder holds).

This module only parses, calls and prints: the work of each subcommand is
in the module that owns it (``solve_to_folder`` in :mod:`durables.solve`,
``simulate_to_folder`` in :mod:`durables.simulation_results`, ...). Each
subcommand is one function ``cmd_NAME(args)`` with its arguments in
``NAME_arguments(parser)``, registered in :data:`SUBCOMMANDS`.
"""

from __future__ import annotations

import argparse
import math
import shlex
import sys
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np

from . import __version__
from .check import EULER_HOUSEHOLDS, CheckFailed, check_to_folder
from .cli_estimation import estimate_arguments, run_estimate, run_sweep, sweep_arguments
from .cli_types import (EXIT_FAILED, EXIT_INTERRUPTED, EXIT_USAGE, CommandError, count_number, panel_formats,
                        search_word, solution_formats, seed_number, threads_number, whole_number)
from .end_of_life import warm_glow_bequest
from .errors import (BadArgument, DamagedFile, DurablesError, FolderRefused, LibraryError, LibraryNotFound,
                     ModelError)
from .info import estimation_rows, model_info, simulation_rows, sweep_rows, threads_text
from .modelfile import ModelPlan, default_model_text, plan_model, read_model_text, with_search
from .plots import plot_to_folder
from .results import CSV_FILE, SOLUTION_FILE
from .panel import parquet_missing
from .simulate import search_mode
from .simulation_results import CSV_BY_DEFAULT_UP_TO, simulate_to_folder
from .sizes import MAX_THREADS, available_memory, memory_refusal, size_text, work_estimate
from .threads import resolve as resolve_threads
from .solution import Solution
from .solve import end_of_life_arrays, solve_to_folder


# --------------------------------------------------------------------------
# Shared steps
# --------------------------------------------------------------------------

def _read_plan(path: str | None, search: str | None = None) -> tuple[ModelPlan, str, str]:
    """(the checked, sized and not yet generated model, its file text, a
    name for messages). The file is read once; search, when given, replaces
    its search mode."""
    if path is None:
        text, name = default_model_text(), "the default model"
        plan = plan_model(text, "<default model>")
    else:
        text, name = read_model_text(path), path
        plan = plan_model(text, path)
    if search is not None:
        plan.set_search(search)
    return plan, text, name


def _warn(model, strict: bool) -> None:
    """Prints the plausibility warnings; under --strict they end the command."""
    found = model.plausibility_warnings()
    for text in found:
        print(f"durables: warning: {text}", file=sys.stderr)
    if strict and found:
        raise CommandError(f"{len(found)} warning(s), which --strict makes errors", EXIT_USAGE)


def _words(path: str | None) -> str:
    """The model argument as a user would type it again."""
    return "" if path is None else " " + shlex.quote(path)


def _load_solution(where: str):
    """The saved solution in folder (or file) where, and its path."""
    src = Path(where)
    path = src / SOLUTION_FILE if src.is_dir() else src
    if not path.exists():
        raise CommandError(f"{path}: no solution there (run 'durables solve --out {where}' first)", EXIT_USAGE)
    return path, Solution.load(path)  # DamagedFile: one line naming the file


def _wrote(paths) -> None:
    print("wrote " + ", ".join(str(p) for p in paths))


# --------------------------------------------------------------------------
# Subcommands
# --------------------------------------------------------------------------

def cmd_solve(args) -> int:
    plan, text, name = _read_plan(args.model, args.search)
    est = work_estimate(plan.counts, resolve_threads(args.threads)[0])
    too_large = memory_refusal(est)
    if too_large and not args.force:
        raise CommandError(f"{name}: {too_large}", EXIT_USAGE)
    model = plan.build()
    _warn(model, args.strict)
    end_of_life = _end_of_life(model, args.bequest, args.survival)
    used = threads_text(est.threads, args.threads)

    def announce():
        if not args.quiet:
            print(f"solving {name}: {model.numTstates - 1} periods x {model.states_per_period:,} "
                  f"states, {model.search} search, {used}", file=sys.stderr)

    solution, written = solve_to_folder(model, args.out, with_search(text, model), threads=args.threads,
                                        force=args.force, csv=args.csv or "csv" in (args.formats or ()),
                                        progress=not args.quiet,
                                        announce=announce, **end_of_life)
    decision_states = math.prod(model.rule_shape)
    print(f"solved {decision_states:,} states ({model.numTstates - 1} periods x "
          f"{model.states_per_period:,}) in {solution.seconds:.2f} s on {used}")
    if model.search == "windowed":
        print(f"windowed search (windows -{model.cWindowDown}/+{model.cWindowUp} consumption, "
              f"-{model.iWindowDown}/+{model.iWindowUp} investment): it can miss the best choice; "
              f"'durables check{_words(args.model)} --solution {shlex.quote(args.out)}' measures "
              "what it misses")
    print(f"states with no feasible choice: {solution.infeasible_share():.2%}")
    if decision_states:
        print(f"states at the fallback (nothing searched affordable): "
              f"{float(solution.fallback.mean()):.2%}")
    _wrote(written)
    return 0


def _end_of_life(model, bequest: str | None, survival: str | None) -> dict:
    """The solve's end-of-life arguments from --bequest W[,K] and --survival P|FILE."""
    out = {}
    if bequest is not None:
        try:
            numbers = [float(x) for x in bequest.split(",")]
        except ValueError:
            numbers = []
        if len(numbers) not in (1, 2):
            raise CommandError(f"--bequest: give WEIGHT or WEIGHT,SHIFTER, got {bequest!r}", EXIT_USAGE)
        out["terminal_value"] = warm_glow_bequest(model, *numbers)
    if survival is not None:
        try:
            out["survival"] = np.full(model.numTstates - 1, float(survival))
        except ValueError:
            import io

            from .formats import InputError, read_input
            try:
                text = read_input(survival, "survival file").decode("utf-8")
                out["survival"] = np.loadtxt(io.StringIO(text), dtype=np.float64, ndmin=1)
            except InputError as exc:
                raise CommandError(f"--survival: {exc}", EXIT_USAGE) from None
            except (UnicodeDecodeError, ValueError) as exc:
                raise CommandError(f"--survival: {survival}: neither a probability nor a file of "
                                   f"numbers ({exc})", EXIT_USAGE) from None
    try:  # refused here, before the results folder is touched
        end_of_life_arrays(model, out.get("terminal_value"), out.get("survival"))
    except BadArgument as exc:
        raise CommandError(f"--survival: {exc}", EXIT_USAGE) from None
    return out


def solve_arguments(p: argparse.ArgumentParser) -> None:
    _model_argument(p)
    p.add_argument("--out", required=True, metavar="DIR", help="directory for the results")
    _search_argument(p, "full: the whole choice grids every period; windowed: the model's "
                        "windows, faster but it can miss the best choice (default: the model "
                        "file's search, full when it has none)")
    _threads_argument(p)
    p.add_argument("--csv", action="store_true",
                   help=f"also write {CSV_FILE}, one row per state and period")
    p.add_argument("--formats", type=solution_formats, default=None, metavar="F,G",
                   help="the solution's files: npz (always written), csv (as --csv)")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    p.add_argument("--bequest", default=None, metavar="W[,K]",
                   help="end the life cycle with a warm-glow bequest of net worth, weight W and shifter K "
                        "(docs/model.md, \"End of life\")")
    p.add_argument("--survival", default=None, metavar="P|FILE",
                   help="survival probability of every decision period, or a text file with one per period")
    p.add_argument("--force", action="store_true",
                   help="replace an earlier result in DIR (its files are removed), and solve a "
                        "model larger than the available memory")
    _strict_argument(p)


def cmd_plot(args) -> int:
    path, solution = _load_solution(args.dir)
    out = Path(args.out) if args.out else path.parent
    _wrote(plot_to_folder(solution, out, p=args.income, t=args.period, force=args.force))
    return 0


def plot_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("dir", metavar="DIR", help=f"directory written by 'durables solve' (or a {SOLUTION_FILE})")
    p.add_argument("--income", type=whole_number, default=None, metavar="P",
                   help="income state index (default: the middle one)")
    p.add_argument("--period", type=whole_number, default=None, metavar="T",
                   help="period index (default: 0, the first)")
    p.add_argument("--out", default=None, metavar="PLOTDIR", help="directory for the PNG files (default: DIR)")
    _force_argument(p, "plots")


def cmd_check(args) -> int:
    model = None  # with --solution alone: the solution's own model
    if args.model is not None or args.solution is None:
        plan, _, name = _read_plan(args.model, args.search)
        # The check holds three results at once (checked, full, probe).
        est = work_estimate(plan.counts, resolve_threads(args.threads)[0])
        need, available = est.memory_bytes + 2 * est.result_bytes, available_memory()
        if available is not None and need > available:
            raise CommandError(f"{name}: the check needs about {size_text(need)} (three results); "
                               f"{size_text(available)} is available", EXIT_USAGE)
        model = plan.build()
        _warn(model, False)
    if args.out:
        out = Path(args.out)
    elif args.solution:
        out = Path(args.solution)
        out = out.parent if out.is_file() else out
    else:
        out = Path("check")
    table, written = check_to_folder(model, out, solution=args.solution, search=args.search,
                                     threads=args.threads, progress=not args.quiet, force=args.force,
                                     euler=args.euler, grids=args.grids)
    for line in table.attrs["verdicts"]:
        print(line)
    _wrote(written)
    return 0


def check_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", nargs="?", metavar="MODEL.toml",
                   help="model file (default: the embedded default model, or the model saved "
                        "with --solution)")
    p.add_argument("--solution", metavar="DIR",
                   help=f"check this saved solution (a directory of 'durables solve' or a "
                        f"{SOLUTION_FILE}) in its own search mode against a fresh full solve")
    _search_argument(p, "the search to check against the full search (default: the model "
                        "file's; windowed shows what the windows miss)")
    p.add_argument("--out", metavar="DIR",
                   help="directory for check.csv and check.png (default: the --solution "
                        "directory, else ./check)")
    p.add_argument("--grids", type=count_number, default=None, metavar="K",
                   help="also solve with every grid refined K times (2 or more) and report how far "
                        "values, rules and moments move, and which grid moves them most")
    p.add_argument("--euler", type=count_number, default=EULER_HOUSEHOLDS, metavar="N",
                   help=f"households whose Euler-equation errors are measured (default {EULER_HOUSEHOLDS}; 0: none)")
    _threads_argument(p)
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bars")
    _force_argument(p, "check")


def cmd_example(args) -> int:
    sys.stdout.write(default_model_text())
    return 0


def _info_plan(path: str | None, search: str | None):
    """(the plan, its name, the estimation problem or None) of info's file:
    a model file, read once (it may be a FIFO), or an estimation file (it
    has [parameters] and [targets]), sized by its model."""
    import tomllib

    if path is None:
        plan, _, name = _read_plan(None, search)
        return plan, name, None
    text = read_model_text(path)
    try:
        doc = tomllib.loads(text.removeprefix("\ufeff"))
    except tomllib.TOMLDecodeError:
        doc = {}  # reported as a model file below
    problem = None
    if "parameters" in doc and "targets" in doc:
        from .estimate import load_estimation
        problem = load_estimation(path)
        plan, name = plan_model(problem.model.text, problem.model.name), problem.model.name
    else:
        plan, name = plan_model(text, path), path
    if search is not None:
        plan.set_search(search)
    return plan, name, problem


def cmd_info(args) -> int:
    plan, name, problem = _info_plan(args.model, args.search)
    rows, model, too_large = model_info(plan, name, args.threads)
    if args.households is not None:
        rows += simulation_rows(plan, args.households, args.threads)
    if args.points is not None:
        rows += sweep_rows(plan, args.points, args.households or 0)
    if problem is not None:
        rows += estimation_rows(problem, plan)
    width = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"{k:<{width}}  {v}")
    sys.stdout.flush()
    if model is not None:
        _warn(model, args.strict)
    if too_large:
        raise CommandError(f"{name}: {too_large.replace('give --force', 'give solve --force')}", EXIT_USAGE)
    return 0


def info_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", nargs="?", metavar="MODEL.toml",
                   help="model file (default: the embedded default model), or an estimation file "
                        "(sized as 'durables estimate' runs it)")
    p.add_argument("--households", type=count_number, default=None, metavar="N",
                   help="also size a simulation of N households ('durables simulate')")
    p.add_argument("--points", type=count_number, default=None, metavar="K",
                   help="also size a sweep of K points ('durables sweep'; with --households, each "
                        "simulating N households)")
    _search_argument(p, "the search mode to estimate the work of (default: the model file's)")
    _threads_argument(p)
    _strict_argument(p)


def cmd_simulate(args) -> int:
    plan, _, name = _read_plan(args.model)
    model = plan.build()
    path, solution = _load_solution(args.solution)
    # The search mode the solution was solved in does not make another model.
    if solution.model is None or not solution.model.replace(search=model.search) == model:
        raise CommandError(f"{path} was solved for another model than {name}; solve it again or give its "
                           "model file", EXIT_USAGE)
    solution.model.simulation = model.simulation
    ages = None
    if args.ages:
        try:
            ages = [float(a) for a in args.ages.split(",")]
        except ValueError:
            raise CommandError(f"--ages: not a list of numbers: {args.ages!r}", EXIT_USAGE) from None
        unknown = [a for a in ages if a not in set(solution.ages[:-1].tolist())]
        if unknown:
            raise CommandError(f"--ages: {unknown[0]:g} is not the age of a decision period, start_age + "
                               f"Tstates ({solution.ages[0]:g} .. {solution.ages[-2]:g})", EXIT_USAGE)
    search = search_mode(args.search, solution)

    def announce():
        if not args.quiet:
            used = threads_text(resolve_threads(args.threads)[0], args.threads)
            print(f"simulating {args.households:,} households of {name} over {model.numTstates - 1} periods "
                  f"({search} search, seed {args.seed}, {used})", file=sys.stderr)

    formats = args.formats
    if formats is not None and "parquet" in formats and parquet_missing():
        print(f"durables: parquet skipped: {parquet_missing()}", file=sys.stderr)
        formats = tuple(f for f in formats if f != "parquet")
    panel, seconds, written = simulate_to_folder(
        solution, args.out, households=args.households, seed=args.seed, search=search,
        threads=args.threads, compare_local=args.compare_local and search == "windowed", ages=ages,
        force=args.force, progress=not args.quiet, formats=formats, euler=args.euler, announce=announce)
    if panel.households and panel.periods and np.all(panel.A[:, 0] < model.Astates[0]):
        print(f"durables: warning: every household starts below the asset grid (A below Astates[0] = "
              f"{model.Astates[0]:g}), where the solve has no states; check the "
              "[simulation] table's A", file=sys.stderr)
    summary = f"simulated {panel.households:,} households x {panel.periods} periods in {seconds:.2f} s"
    if panel.households and panel.periods:
        summary += (f"; adjusters {float(panel.adjusts.mean()):.1%} of household-periods; mean assets "
                    f"at the end {float(panel.a_next[:, -1].mean()):.3f}")
    print(summary)
    if panel.euler is not None:
        print(panel.euler.verdict())
    if panel.local_differs is not None:
        print(f"windowed search differs from full search in {panel.local_differs:.3%} of the decisions")
    _wrote(written)
    return 0


def simulate_arguments(p: argparse.ArgumentParser) -> None:
    _model_argument(p)
    p.add_argument("--solution", required=True, metavar="DIR",
                   help=f"directory written by 'durables solve' for this model (or its {SOLUTION_FILE})")
    p.add_argument("--households", type=count_number, default=10000, metavar="N",
                   help="households (default 10000)")
    p.add_argument("--seed", type=seed_number, default=0, metavar="K", help="seed of the random numbers (default 0)")
    p.add_argument("--out", required=True, metavar="DIR", help="directory for the panel, moments and plots")
    _threads_argument(p)
    _search_argument(p, "full: the whole choice grids at the household's state (the default, "
                        "continuous for a continuous solve); continuous: refined as the continuous "
                        "solve refines; windowed: the model's windows around the solved rules "
                        "('local', the earlier word, is accepted)")
    p.add_argument("--compare-local", action="store_true",
                   help="with --search windowed: also search in full and report how often the two differ")
    p.add_argument("--euler", action="store_true",
                   help="also measure the households' Euler-equation errors into euler.csv (by age)")
    p.add_argument("--ages", default=None, metavar="A,B,...",
                   help="ages (time-state values) of the wealth-distribution plot (default: first, middle, last)")
    p.add_argument("--formats", type=panel_formats, default=None, metavar="F,G,...",
                   help="the panel's files: npz (always written), csv, dta, parquet (where pyarrow is "
                        f"installed); default npz and csv up to {CSV_BY_DEFAULT_UP_TO:,} household-periods, "
                        "npz alone above")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    _force_argument(p, "simulation", ", and simulate more households than the available memory holds")


def _model_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", nargs="?", metavar="MODEL.toml",
                   help="model file (default: the embedded default model)")


def _search_argument(p: argparse.ArgumentParser, help: str, default: str | None = None) -> None:
    p.add_argument("--search", type=search_word, default=default, metavar="MODE",
                   help=help + "; MODE is full, windowed or continuous")


def _threads_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=threads_number, default=0, metavar="N",
                   help=f"worker threads, 0 to {MAX_THREADS} (default 0: DURABLES_THREADS where it is "
                        "set, else the CPUs this process may use)")


def _strict_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--strict", action="store_true",
                   help="treat the plausibility warnings (beta >= 1, R outside 1 .. 1.5, ...) as errors")


def _force_argument(p: argparse.ArgumentParser, what: str, more: str = "") -> None:
    p.add_argument("--force", action="store_true",
                   help=f"replace an earlier {what} in the output folder (its files are removed){more}")


# --------------------------------------------------------------------------
# The registry
# --------------------------------------------------------------------------

class Subcommand(NamedTuple):
    name: str
    help: str
    arguments: Callable[[argparse.ArgumentParser], None] | None
    run: Callable[[argparse.Namespace], int]


# Every subcommand of the command, in the order of --help: one line each.
SUBCOMMANDS = (
    Subcommand("solve", "solve a model and write the solution into a directory",
               solve_arguments, cmd_solve),
    Subcommand("check", "how far the windowed search (or a saved solution) is from the full "
                        "search, grid edges, and the one-ulp probe", check_arguments, cmd_check),
    Subcommand("plot", "draw PNG plots of a solution", plot_arguments, cmd_plot),
    Subcommand("example", "print the default model file, to start a model from", None, cmd_example),
    Subcommand("info", "sizes, memory and work of a model", info_arguments, cmd_info),
    Subcommand("simulate", "simulate households from a solution: panel, moments and profile plots",
               simulate_arguments, cmd_simulate),
    Subcommand("sweep", "solve a model at many parameter points (on a Dask cluster)",
               sweep_arguments, run_sweep),
    Subcommand("estimate", "estimate parameters by simulated moments (on a Dask cluster)",
               estimate_arguments, run_estimate),
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="durables",
        description="Solve life-cycle household models with a durable good (see docs/model.md).")
    parser.add_argument("--version", action="version", version=f"durables {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in SUBCOMMANDS:
        p = sub.add_parser(command.name, help=command.help)
        if command.arguments is not None:
            command.arguments(p)
        p.set_defaults(func=command.run)
    return parser


def _message(exc: BaseException, default: str = "") -> str:
    """The exception's message and its notes (what a results folder holds
    after the failure), one line."""
    return "; ".join([str(exc) or default, *getattr(exc, "__notes__", ())])


def _status(exc: BaseException) -> int:
    """The exit status of an exception that ends a command."""
    if isinstance(exc, KeyboardInterrupt):
        return EXIT_INTERRUPTED
    if isinstance(exc, CommandError):
        return exc.status
    if isinstance(exc, LibraryError):
        if exc.status_name == "DURABLES_CANCELLED":
            return EXIT_INTERRUPTED
        return EXIT_USAGE if exc.invalid_input else EXIT_FAILED
    if isinstance(exc, (ModelError, BadArgument, DamagedFile, FolderRefused, CheckFailed)):
        return EXIT_USAGE
    return EXIT_FAILED


def _printable_streams() -> None:
    """Paths that are not text in the locale's encoding (a byte that is not
    UTF-8 in a file name) print as escapes, never as an encoding error after
    the work is done."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError, OSError):  # not a text file of the io module
            pass


def main(argv: list[str] | None = None) -> int:
    _printable_streams()
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        try:
            return args.func(args)
        except KeyboardInterrupt as exc:
            print(f"durables: stopped: {_message(exc, 'interrupted (Ctrl-C)')}", file=sys.stderr)
            return EXIT_INTERRUPTED
        except BrokenPipeError:
            return EXIT_FAILED
        except MemoryError as exc:
            default = ("out of memory; 'durables info MODEL.toml' shows the sizes: shrink the grids "
                       "or use fewer --threads")
            print(f"durables: error: {_message(exc, default)}", file=sys.stderr)
            return EXIT_FAILED
        except (CommandError, LibraryNotFound, OSError, DurablesError) as exc:
            status = _status(exc)
            word = "stopped" if status == EXIT_INTERRUPTED else "error"
            print(f"durables: {word}: {_message(exc)}", file=sys.stderr)
            return status
    except KeyboardInterrupt:  # while parsing or printing the message
        print("durables: stopped: interrupted (Ctrl-C)", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
