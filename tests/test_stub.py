"""The stub made from the built module matches the committed reference, so a signature,
docstring or type that changes shows up as a reviewed change (`make stub-reference`
accepts it)."""
from __future__ import annotations

import ast
import difflib
import pathlib

import corvexa

REFERENCE = pathlib.Path(__file__).resolve().parent / "reference" / "corvexa.pyi"


def built_stub() -> str:
    return pathlib.Path(corvexa.__file__).with_name("corvexa.pyi").read_text()


def test_the_stub_matches_the_reference():
    built, reference = built_stub(), REFERENCE.read_text()
    diff = "".join(difflib.unified_diff(reference.splitlines(keepends=True), built.splitlines(keepends=True),
                                        "tests/reference/corvexa.pyi", "built corvexa.pyi", n=1))
    assert not diff, f"the built stub differs from the reference (`make stub-reference` accepts it):\n{diff[:4000]}"


def test_the_stub_is_python_and_declares_every_exported_name():
    tree = ast.parse(built_stub())
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for node in tree.body if isinstance(node, (ast.Assign, ast.AnnAssign))
                 for t in (node.targets if isinstance(node, ast.Assign) else [node.target]) if isinstance(t, ast.Name)}
    assert set(corvexa.__all__) <= declared, sorted(set(corvexa.__all__) - declared)
