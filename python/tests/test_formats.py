"""Solution files: damaged files are named in one line, writes never block."""

import os
import signal

import pytest

import durables

from conftest import needs_library, run_cli

pytestmark = needs_library


@pytest.fixture(scope="module")
def saved(small_solution, tmp_path_factory):
    folder = tmp_path_factory.mktemp("saved")
    return small_solution.save(folder / "solution.npz"), small_solution.to_csv(folder / "solution.csv")


@pytest.mark.parametrize("keep", [0, 100, 0.5, -22])
def test_a_truncated_npz_is_named_in_one_line(saved, tmp_path, keep):
    data = saved[0].read_bytes()
    cut = int(len(data) * keep) if isinstance(keep, float) else keep
    bad = tmp_path / "solution.npz"
    bad.write_bytes(data[:cut])
    with pytest.raises(durables.DamagedFile) as info:
        durables.Solution.load(bad)
    assert info.value.path == str(bad) and "\n" not in str(info.value)
    run = run_cli("plot", tmp_path)
    assert run.returncode == 2 and str(bad) in run.stderr
    assert "Traceback" not in run.stderr and run.stderr.count("\n") == 1


def _lines(path):
    return path.read_text().splitlines(keepends=True)


# Each case edits the lines of a good CSV (header first) into a damaged one.
CSV_FAULTS = {
    "cut mid-line": (lambda ls: ls[:-1] + [ls[-1][:20]], "cut short"),
    "last row missing": (lambda ls: ls[:-1], "rows are missing or repeated"),
    "a middle row missing": (lambda ls: ls[:50] + ls[51:], "rows are missing or repeated"),
    "a row repeated for a missing one": (lambda ls: ls[:50] + [ls[49]] + ls[51:], "appears on lines 50 and 51"),
    "an extra row": (lambda ls: ls + [ls[-1]], "rows are missing or repeated"),
    "a field missing": (lambda ls: ls[:5] + [ls[5].replace(",", "", 1)] + ls[6:], "line 6: 12 fields"),
    "not a number": (lambda ls: ls[:7] + ["x" + ls[7]] + ls[8:], "line 8: t is"),
    "grids disagree": (lambda ls: ls[:9] + [_shift_A(ls[9])] + ls[10:], "line 10: A ="),
    "header only": (lambda ls: ls[:1], "no rows"),
    "another header": (lambda ls: ["a,b,c\n"] + ls[1:], "not a durables solution CSV"),
}


def _shift_A(line):
    cells = line.split(",")
    cells[3] = repr(float(cells[3]) + 1.0)
    return ",".join(cells)


@pytest.mark.parametrize("case", CSV_FAULTS)
def test_from_csv_refuses_a_damaged_file(saved, tmp_path, case):
    edit, words = CSV_FAULTS[case]
    bad = tmp_path / "solution.csv"
    bad.write_text("".join(edit(_lines(saved[1]))))
    with pytest.raises(durables.DamagedFile, match=words) as info:
        durables.Solution.from_csv(bad)
    assert str(bad) in str(info.value)


def test_writes_to_a_full_device_fail_clearly_and_a_fifo_is_refused(small_solution, tmp_path):
    for write in (small_solution.save, small_solution.to_csv):
        with pytest.raises(durables.OutputError, match="/dev/full: No space left on device"):
            write("/dev/full")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    signal.alarm(30)  # a blocking open would hang here
    try:
        for call in (lambda: small_solution.save(fifo), lambda: small_solution.to_csv(fifo),
                     lambda: durables.Solution.load(fifo), lambda: durables.Solution.from_csv(fifo)):
            with pytest.raises(durables.DurablesError, match="not a regular file"):
                call()
    finally:
        signal.alarm(0)


def test_saving_over_a_file_keeps_its_mode(small_solution, tmp_path):
    path = tmp_path / "solution.npz"
    path.write_bytes(b"old")
    path.chmod(0o640)
    small_solution.save(path)
    assert path.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["solution.npz"]


def _rows_by_python(solution) -> str:
    """The solution CSV as the row-by-row writer before the library's
    formatting wrote it: the text the library must reproduce."""
    import numpy as np
    from durables.formats import CSV_COLUMNS
    from durables.model import NO_CHOICE

    nA, nS, nP, nT = solution.value.shape
    out = [",".join(CSV_COLUMNS) + "\n"]
    for t in range(nT):
        for ai, si, pi in np.ndindex(nA, nS, nP):
            st = (f"{t},{float(solution.Tstates[t])!r},{ai},{float(solution.Astates[ai])!r},{si},"
                  f"{float(solution.Sstates[si])!r},{pi},{float(solution.PIstates[pi])!r}")
            v = float(solution.value[ai, si, pi, t])
            if t == nT - 1:
                out.append(f"{st},1,,{v!r},,\n")
                continue
            c, i = float(solution.c_rule[ai, si, pi, t]), float(solution.i_rule[ai, si, pi, t])
            out.append(f"{st},0,,,,\n" if c == NO_CHOICE else f"{st},1,{int(i != 0.0)},{v!r},{c!r},{i!r}\n")
    return "".join(out)


def test_the_solution_csv_is_the_text_of_python_s_repr(small_solution, tmp_path):
    import dataclasses

    import numpy as np

    # Awkward numbers in every column the library formats, an infeasible
    # state and a NaN among the values; then random bit patterns against
    # repr itself.
    value, c_rule = small_solution.value.copy(), small_solution.c_rule.copy()
    i_rule = small_solution.i_rule.copy()
    odd = [np.nan, np.inf, -np.inf, -0.0, 5e-324, 0.1, 1e16, 1e-5, 123456789012345678.0, 1e15]
    value.flat[:len(odd)] = odd
    i_rule.flat[:len(odd)] = odd
    c_rule[1, 0, 0, 0] = -1.0
    solution = dataclasses.replace(small_solution, value=value, c_rule=c_rule, i_rule=i_rule)
    assert solution.to_csv(tmp_path / "s.csv").read_text() == _rows_by_python(solution)
    from durables import _capi

    bits = np.random.default_rng(11).integers(0, 2**64, size=20000, dtype=np.uint64, endpoint=False)
    doubles = bits.view(np.float64)
    text = bytes(_capi.format_csv([(doubles, _capi.DURABLES_COLUMN_SHORTEST, None)], doubles.size)).decode()
    assert text == "".join(repr(float(x)) + "\n" for x in doubles)
