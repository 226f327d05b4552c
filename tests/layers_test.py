"""The include rules of src/ (docs/architecture.md, "Layers"): a file
includes only its own layer and the layers above it, and the reference
driver reaches no header of the fast path, directly or through others.

Usage: layers_test.py SRC_DIR; exits 1 naming every include that breaks a rule.
"""
import re
import sys
from pathlib import Path

LAYERS = ["containers", "model", "runtime", "solver", "simulation", "entry", "api"]
FAST_PATH = {"solver/fast_search.h", "solver/search_tables.h", "solver/bound_tables.h",
             "solver/asset_brackets.h", "solver/expectation_kernel.h", "solver/search_workspace.h",
             "solver/option_search.h", "solver/end_of_life_rows.h"}
REFERENCE = ["solver/reference_driver.h", "solver/reference_driver.cpp"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(src: Path) -> dict[str, list[str]]:
    """The project includes of every file of src, by path relative to src."""
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp", ".def"):
            found[path.relative_to(src).as_posix()] = INCLUDE.findall(path.read_text())
    return found


def problems(graph: dict[str, list[str]]) -> list[str]:
    out = []
    for name, targets in graph.items():
        layer = name.split("/")[0]
        for target in targets:
            other = target.split("/")[0]
            if other in LAYERS and layer in LAYERS and LAYERS.index(other) > LAYERS.index(layer):
                out.append(f"{name} includes {target}: {other}/ lies below {layer}/")
    seen, todo = set(), list(REFERENCE)
    while todo:
        name = todo.pop()
        for target in graph.get(name, []):
            if target in FAST_PATH:
                out.append(f"{name} includes {target}: the reference driver reaches the fast path")
            elif target not in seen:
                seen.add(target)
                todo.append(target)
    return out


def main() -> int:
    found = problems(includes(Path(sys.argv[1])))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
