"""The package's import graph has no circle: no module imports one that
imports it back, directly or through others. Every import counts, those
inside functions too, so that no late import hides a loop."""

import ast
from pathlib import Path

import durables

PACKAGE = Path(durables.__file__).parent


def imported_modules(path: Path, modules: set[str]) -> set[str]:
    """The package's modules that the file imports anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            names = [node.module.split(".")[0]] if node.module else [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            parts = node.module.split(".")
            names = [parts[1] if len(parts) > 1 else "__init__"] if parts[0] == "durables" else []
        elif isinstance(node, ast.Import):
            names = [(a.name.split(".") + ["__init__"])[1] for a in node.names
                     if a.name.split(".")[0] == "durables"]
        else:
            continue
        found.update(n for n in names if n in modules)
    found.discard(path.stem)
    return found


def import_graph() -> dict[str, set[str]]:
    files = {p.stem: p for p in PACKAGE.glob("*.py")}
    return {name: imported_modules(path, set(files)) for name, path in files.items()}


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Every import circle, as the path that closes it (depth-first)."""
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                found.append(path[path.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


def test_the_import_graph_has_no_circle():
    graph = import_graph()
    assert {"cli", "solve", "simulate", "_capi", "errors"} <= set(graph)
    assert graph["errors"] == set(), "the exceptions sit at the bottom"
    assert circles(graph) == []


def test_the_circle_finder_finds_direct_indirect_and_late_import_circles(tmp_path):
    (tmp_path / "a.py").write_text("from . import b\n")
    (tmp_path / "b.py").write_text("def f():\n    from .c import x\n")
    (tmp_path / "c.py").write_text("import durables.a\n")
    (tmp_path / "d.py").write_text("from .a import y\n")
    modules = {"a", "b", "c", "d"}
    graph = {p.stem: imported_modules(p, modules) for p in tmp_path.glob("*.py")}
    assert graph == {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert circles(graph) == [["a", "b", "c", "a"]]
