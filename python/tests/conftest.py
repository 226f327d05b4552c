"""Shared fixtures: the repository, the build directory, the small model.

Tests that need the C library skip when it is not built. The build
directory is $DURABLES_BUILD_DIR, or build/release of the repository; the
package is pointed at the library there through $DURABLES_LIBRARY (also
inherited by the command-line tests' subprocesses).
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPO / "python"
EXAMPLES = REPO / "examples"
SMALL = EXAMPLES / "small.toml"

# The package of this tree, also when pytest runs without PYTHONPATH=python.
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

_build = Path(os.environ.get("DURABLES_BUILD_DIR", "build/release"))
BUILD_DIR = _build if _build.is_absolute() else REPO / _build
API_LIBRARY = BUILD_DIR / "libdurables_api.so"
EXPORT_LIBRARY = BUILD_DIR / "libdurables.so"
FFI_HOST = BUILD_DIR / "ffi-host"


def run_export(model, tmp_path: Path) -> dict:
    """The export's value, crule and irule files (flat float64) for a model,
    run through ffi-host in tmp_path."""
    import numpy as np

    args = model.write_args(tmp_path / "model.args")
    out = tmp_path / "host"
    out.mkdir()
    run = subprocess.run([str(FFI_HOST), str(EXPORT_LIBRARY), str(args), str(out)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return {name: np.fromfile(out / f"{name}.bin", dtype="<f8") for name in ("value", "crule", "irule")}

if "DURABLES_LIBRARY" not in os.environ and API_LIBRARY.is_file():
    os.environ["DURABLES_LIBRARY"] = str(API_LIBRARY)

_BUILD_HINT = "build it with 'cmake --preset release && cmake --build --preset release'"

needs_library = pytest.mark.skipif(
    not API_LIBRARY.is_file() and "DURABLES_LIBRARY" not in os.environ,
    reason=f"the C library is not built ({API_LIBRARY} is missing; {_BUILD_HINT})")

needs_host = pytest.mark.skipif(
    not (FFI_HOST.is_file() and EXPORT_LIBRARY.is_file()),
    reason=f"ffi-host or libdurables.so is not built in {BUILD_DIR} ({_BUILD_HINT})")


def interruptible():
    """preexec_fn for a child that must take Ctrl-C: a shell that starts jobs
    in the background ignores SIGINT, and the child would inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_cli(*args, cwd=None, env=None, timeout=120, **kwargs):
    """Runs `python3 -m durables ARGS` with the package on the path."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = str(PYTHON_DIR) + os.pathsep + full_env.get("PYTHONPATH", "")
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "durables", *map(str, args)], cwd=cwd,
                          env=full_env, capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="session")
def small_model():
    import durables
    return durables.load_model(SMALL)


@pytest.fixture(scope="session")
def small_solution(small_model):
    import durables
    if not API_LIBRARY.is_file() and "DURABLES_LIBRARY" not in os.environ:
        pytest.skip(f"the C library is not built ({API_LIBRARY} is missing; {_BUILD_HINT})")
    return durables.solve(small_model, threads=2, progress=False)


@pytest.fixture
def small_tmpfs(tmp_path):
    """mount(size, readonly=False) -> a fresh tmpfs folder of that size (in
    bytes), unmounted after the test. Skips where mounting is not allowed
    (a tmpfs needs root, or a user namespace)."""
    mounted = []

    def mount(size: int, readonly: bool = False) -> Path:
        where = tmp_path / f"tmpfs{len(mounted)}"
        where.mkdir()
        options = f"size={size}" + (",ro" if readonly else "")
        run = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"cannot mount a small tmpfs here ({run.stderr.strip() or 'mount failed'})")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "-l", str(where)], capture_output=True)
