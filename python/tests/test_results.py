"""Results folders: one complete result or nothing that looks like one.

Most cases run the command in this process (durables.cli.main), so that a
failure can be injected at an exact step; the Ctrl-C during the solve is a
real signal to a subprocess.
"""

import fcntl
import importlib
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import durables
from durables import cli
from durables.panel import Panel
from durables.results import ResultsFolder

from conftest import PYTHON_DIR, SMALL, interruptible, needs_library, run_cli

formats = importlib.import_module("durables.formats")
results = importlib.import_module("durables.results")
solve_module = importlib.import_module("durables.solve")

pytestmark = needs_library


def files(folder):
    """{name: bytes} of the folder (temporary files included)."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())} if folder.exists() else {}


def other_model(tmp_path):
    path = tmp_path / "other.toml"
    path.write_text(SMALL.read_text().replace("beta = 0.96", "beta = 0.9"))
    assert path.read_text() != SMALL.read_text()
    return path


def main(*args):
    return cli.main([str(a) for a in args])


@pytest.fixture(scope="module")
def earlier_template(tmp_path_factory):
    out = tmp_path_factory.mktemp("earlier") / "out"
    assert main("solve", SMALL, "--out", out, "--quiet", "--csv") == 0
    assert run_cli("plot", out).returncode == 0
    return out


@pytest.fixture
def earlier(tmp_path, earlier_template):
    """A folder with a complete result of the small model, CSV and plots included."""
    return Path(shutil.copytree(earlier_template, tmp_path / "out"))


def test_a_used_folder_is_refused_and_force_replaces_the_whole_result(tmp_path, earlier, capsys):
    before = files(earlier)
    assert {"solution.csv", "value.png", "simworld.log"} <= set(before)
    capsys.readouterr()
    assert main("solve", other_model(tmp_path), "--out", earlier, "--quiet") == 2
    err = capsys.readouterr().err
    assert "holds an earlier result" in err and "--force" in err and err.count("\n") == 1
    assert files(earlier) == before

    assert main("solve", other_model(tmp_path), "--out", earlier, "--quiet", "--force") == 0
    after = files(earlier)
    # The stale CSV and plots of the earlier result are gone; what is left is the new result.
    assert set(after) == {"model.toml", "simworld.log", "solution.npz"}
    assert after["model.toml"] == other_model(tmp_path).read_bytes()
    assert durables.Solution.load(earlier / "solution.npz").model.beta == 0.9
    mask = os.umask(0)
    os.umask(mask)
    assert (earlier / "solution.npz").stat().st_mode & 0o777 == 0o666 & ~mask


def _raise_keyboard_interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("step", ["formats.write_npz", "formats.write_csv", "solve._check_dump",
                                  "solve.atomic_write_text"])
@pytest.mark.parametrize("with_earlier", [False, True])
def test_ctrl_c_while_saving_leaves_the_earlier_result_or_nothing(tmp_path, earlier, capsys,
                                                                 monkeypatch, step, with_earlier):
    out = earlier if with_earlier else tmp_path / "fresh"
    before = files(out)
    module, name = step.split(".")
    monkeypatch.setattr({"formats": formats, "solve": solve_module}[module], name, _raise_keyboard_interrupt)
    capsys.readouterr()
    status = main("solve", other_model(tmp_path), "--out", out, "--quiet", "--csv", "--force")
    err = capsys.readouterr().err
    assert status == 130 and "no solution written" in err and err.count("\n") == 1
    assert files(out) == before                      # no temporary file left either
    assert ("earlier result in" in err and "unchanged" in err) if with_earlier else "holds no result" in err


def test_ctrl_c_during_the_renames_waits_for_them(tmp_path, earlier, capsys, monkeypatch):
    real_replace = os.replace
    sent = []

    def replace_and_interrupt(src, dst):
        if not sent and Path(dst).parent == earlier:     # a move into place, not into staging
            sent.append(dst)
            os.kill(os.getpid(), signal.SIGINT)      # held back until the renames are done
        real_replace(src, dst)

    monkeypatch.setattr(results.os, "replace", replace_and_interrupt)
    capsys.readouterr()
    status = main("solve", other_model(tmp_path), "--out", earlier, "--quiet", "--force")
    err = capsys.readouterr().err
    assert sent and status == 130 and "holds the complete new result" in err
    assert set(files(earlier)) == {"model.toml", "simworld.log", "solution.npz"}
    assert durables.Solution.load(earlier / "solution.npz").model.beta == 0.9


def test_ctrl_c_during_the_solve_keeps_the_earlier_result(tmp_path, earlier):
    # Many short periods: the solve runs for seconds and stops within a period.
    long = durables.load_model(SMALL).replace(Tstates=np.arange(3000.0),
                                              Astates=durables.log_grid(-2.0, 12.0, 60, 3.0))
    model = tmp_path / "long.toml"
    model.write_text(long.to_toml())
    before = files(earlier)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    proc = subprocess.Popen([sys.executable, "-m", "durables", "solve", str(model), "--out",
                             str(earlier), "--threads", "1", "--force"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=interruptible)
    try:
        first = proc.stderr.readline()
        progress = proc.stderr.readline()
        assert "periods" in progress, first + progress
        proc.send_signal(signal.SIGINT)
        _, rest = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, rest
    assert "interrupted (Ctrl-C)" in rest and "the earlier result in" in rest and "unchanged" in rest
    assert files(earlier) == before


def test_a_full_disk_leaves_nothing_that_looks_like_a_result(tmp_path, small_tmpfs, capsys,
                                                             monkeypatch):
    disk = small_tmpfs(160 * 1024)  # room for the .npz (78 kB), not for the CSV as well (290 kB)
    # Past the free-space check before the solve, so that the write itself fails.
    monkeypatch.setattr(ResultsFolder, "free_bytes", lambda self: None)
    assert main("solve", SMALL, "--out", disk / "out", "--quiet", "--csv") == 1
    err = capsys.readouterr().err
    assert "solution.csv: No space left on device" in err and "holds no result" in err
    assert not (disk / "out").exists() and os.listdir(disk) == []

    # The same with an earlier result, which must stay as it was.
    assert main("solve", SMALL, "--out", disk / "out", "--quiet") == 0
    before = files(disk / "out")
    capsys.readouterr()
    assert main("solve", other_model(tmp_path), "--out", disk / "out", "--quiet", "--csv",
                "--force") == 1
    err = capsys.readouterr().err
    assert "No space left on device" in err and "unchanged" in err
    assert files(disk / "out") == before


def test_a_dump_cut_short_by_a_full_disk_is_an_error(small_tmpfs, capsys, monkeypatch):
    disk = small_tmpfs(64 * 1024)
    (disk / "out").mkdir()
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)   # fill the disk to the last block
    try:
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    monkeypatch.setattr(ResultsFolder, "free_bytes", lambda self: None)
    assert main("solve", SMALL, "--out", disk / "out", "--quiet") == 1
    err = capsys.readouterr().err
    assert "simworld.log: the parameter dump is incomplete" in err
    assert os.listdir(disk / "out") == []


def test_too_little_space_is_refused_before_the_solve(small_tmpfs):
    disk = small_tmpfs(64 * 1024)
    run = run_cli("solve", SMALL, "--out", disk, "--csv")
    assert run.returncode == 2 and "free; the results need at least" in run.stderr
    assert "solving" not in run.stderr and os.listdir(disk) == []


def test_a_read_only_folder_is_refused_before_the_solve(tmp_path, small_tmpfs):
    if os.geteuid() == 0:
        folder = small_tmpfs(64 * 1024, readonly=True)   # permission bits do not stop root
    else:
        folder = tmp_path / "ro"
        folder.mkdir()
        folder.chmod(0o555)
    for out, words in ((folder, "cannot write in the results folder"),
                       (folder / "sub", "cannot create the results folder")):
        run = run_cli("solve", SMALL, "--out", out)
        assert run.returncode == 2, run.stderr
        assert words in run.stderr and "solving" not in run.stderr
        assert run.stderr.count("\n") == 1


def test_a_fifo_in_the_folder_is_refused_without_blocking(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "model.toml")
    for args in (["solve", SMALL, "--out", out], ["solve", SMALL, "--out", out, "--force"]):
        run = run_cli(*args, timeout=60)
        assert run.returncode == 2 and "model.toml is not a regular file" in run.stderr
    os.mkfifo(tmp_path / "solution.npz")
    run = run_cli("plot", tmp_path / "solution.npz", timeout=60)
    assert run.returncode == 2 and "not a regular file" in run.stderr
    assert run.stderr.count("\n") == 1


def test_the_temporary_files_of_a_killed_solve_are_removed_by_the_next(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / ".durables-solution.npz.k1ll3d.tmp").write_bytes(b"half an archive")
    (out / "notes.txt").write_text("the user's own")
    assert main("solve", SMALL, "--out", out, "--quiet") == 0
    assert sorted(os.listdir(out)) == ["model.toml", "notes.txt", "simworld.log", "solution.npz"]


def test_a_folder_another_command_writes_into_is_refused(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    fd = os.open(out, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)   # as a solve between its check and its commit
        run = run_cli("solve", SMALL, "--out", out)
        assert run.returncode == 2 and "another durables command is writing into" in run.stderr
    finally:
        os.close(fd)
    assert os.listdir(out) == []


def test_the_new_options_leave_every_output_bit_as_it_was(tmp_path, small_model):
    # The files of a plain solve are the library's own outputs, and
    # --strict and --force (on a plausible model, into an empty folder)
    # change none of them.
    direct = durables.solve(small_model, progress=False, dump_path=tmp_path / "direct.log")
    for out, options in ((tmp_path / "plain", []), (tmp_path / "options", ["--strict", "--force"])):
        assert main("solve", SMALL, "--out", out, "--quiet", "--csv", *options) == 0
        assert (out / "simworld.log").read_bytes() == (tmp_path / "direct.log").read_bytes()
        assert (out / "model.toml").read_bytes() == SMALL.read_bytes()
        saved = durables.Solution.load(out / "solution.npz")
        for name in ("value", "c_rule", "i_rule"):
            assert np.array_equal(getattr(saved, name).view(np.uint64),
                                  getattr(direct, name).view(np.uint64)), name
    assert (files(tmp_path / "plain")["solution.csv"] == files(tmp_path / "options")["solution.csv"])


# --------------------------------------------------------------------------
# The other commands hold like solve: simulate, plot and check
# --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def solved(tmp_path_factory):
    out = tmp_path_factory.mktemp("solved") / "solved"
    assert main("solve", SMALL, "--out", out, "--quiet") == 0
    return out


def simulate_into(solved, out, seed, *more):
    return main("simulate", SMALL, "--solution", solved, "--households", "50", "--seed", seed,
                "--out", out, "--quiet", *more)


@pytest.fixture
def simulated(tmp_path, solved):
    """A folder holding a complete simulation of seed 1."""
    out = tmp_path / "sim"
    assert simulate_into(solved, out, 1) == 0
    return out


def regular_files(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def test_a_folder_where_a_simulation_file_goes_is_refused_and_nothing_changes(simulated, solved, capsys):
    (simulated / "profiles.png").unlink()
    (simulated / "profiles.png").mkdir()
    before = regular_files(simulated)
    capsys.readouterr()
    assert simulate_into(solved, simulated, 2, "--force") == 2
    err = capsys.readouterr().err
    assert "profiles.png is not a regular file" in err and err.count("\n") == 1
    assert regular_files(simulated) == before and Panel.load(simulated / "panel.npz").seed == 1


def test_ctrl_c_during_the_moves_of_a_simulation_waits_for_them(simulated, solved, capsys, monkeypatch):
    before = files(simulated)
    real_replace = os.replace
    sent = []

    def replace_and_interrupt(src, dst):
        if not sent and Path(dst).parent == simulated:
            sent.append(dst)
            os.kill(os.getpid(), signal.SIGINT)      # held back until the moves are done
        real_replace(src, dst)

    monkeypatch.setattr(results.os, "replace", replace_and_interrupt)
    capsys.readouterr()
    status = simulate_into(solved, simulated, 2, "--force")
    err = capsys.readouterr().err
    assert sent and status == 130 and "holds the complete new simulation" in err
    after = files(simulated)
    assert after.keys() == before.keys()                 # no staging folder left either
    assert all(after[name] != before[name] for name in before)   # every file is the new run's
    assert Panel.load(simulated / "panel.npz").seed == 2


def test_what_killed_runs_left_is_removed_by_the_next(simulated, solved):
    before = sorted(os.listdir(simulated))
    for leftover in (".durables-simulate-k1ll3d", ".durables-staging-k1ll3d"):
        (simulated / leftover).mkdir()
        (simulated / leftover / "panel.csv").write_bytes(b"half a panel" * 1000)
    (simulated / ".durables-panel.npz.k1ll3d.tmp").write_bytes(b"half an archive")
    assert simulate_into(solved, simulated, 2, "--force") == 0
    assert sorted(os.listdir(simulated)) == before


@pytest.mark.parametrize("command", ["simulate", "plot", "check"])
def test_every_command_refuses_a_used_folder_without_force(tmp_path, solved, capsys, command):
    out = tmp_path / "out"
    run = {"simulate": lambda *more: simulate_into(solved, out, 3, *more),
           "plot": lambda *more: main("plot", solved, "--out", out, *more),
           "check": lambda *more: main("check", "--solution", solved, "--out", out, "--quiet", *more)}[command]
    assert run() == 0
    before = files(out)
    capsys.readouterr()
    assert run() == 2
    err = capsys.readouterr().err
    assert "holds an earlier" in err and "--force" in err and err.count("\n") == 1
    assert files(out) == before
    assert run("--force") == 0 and set(files(out)) == set(before)


def test_a_commit_that_cannot_move_a_file_leaves_no_mixture(tmp_path, monkeypatch):
    def folder_with_earlier():
        out = tmp_path / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        for name in ("a.txt", "b.txt", "c.txt"):
            (out / name).write_text("earlier")
        folder = ResultsFolder(out, force=True, files=("a.txt", "b.txt", "c.txt"))
        folder.prepare()
        for name in ("a.txt", "b.txt", "c.txt"):
            folder.temporary(name).write_text("new")
        return out, folder

    # A folder put where a file goes after the check: found before anything moves.
    out, folder = folder_with_earlier()
    (out / "b.txt").unlink()
    (out / "b.txt").mkdir()
    with pytest.raises(durables.OutputError, match="b.txt is not a regular file"):
        folder.commit()
    folder.abandon()
    assert regular_files(out) == {"a.txt": b"earlier", "c.txt": b"earlier"}
    assert "unchanged" in folder.describe() and sorted(os.listdir(out)) == ["a.txt", "b.txt", "c.txt"]

    # A move that fails halfway: the new files already moved go too.
    out, folder = folder_with_earlier()
    real_replace, moves = os.replace, []

    def fail_second(src, dst):
        moves.append(dst)
        if len(moves) == 2:
            raise OSError(5, "Input/output error")
        real_replace(src, dst)

    monkeypatch.setattr(results.os, "replace", fail_second)
    with pytest.raises(durables.OutputError, match="Input/output error"):
        folder.commit()
    folder.abandon()
    assert os.listdir(out) == [] and "holds no result" in folder.describe()
