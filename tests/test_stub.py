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


def _stub_classes() -> dict[str, ast.ClassDef]:
    return {node.name: node for node in ast.parse(built_stub()).body if isinstance(node, ast.ClassDef)}


def _declared(cls: ast.ClassDef) -> dict[str, ast.stmt]:
    out: dict[str, ast.stmt] = {}
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = node
    return out


def test_each_class_of_the_stub_declares_every_public_member_of_the_module_class():
    missing = {}
    for name, node in _stub_classes().items():
        cls = getattr(corvexa, name, None)
        if not isinstance(cls, type):
            continue
        own = {attr for k in cls.__mro__ if k.__module__ != "builtins" for attr in vars(k)}
        absent = sorted(a for a in own if not a.startswith("_") and a not in _declared(node))
        if absent:
            missing[name] = absent
    assert not missing, missing


def test_entering_a_streaming_client_gives_the_client_to_type_checkers():
    # `with StreamingClient(...) as s` and `async with ...` hand back the client itself.
    methods = _declared(_stub_classes()["StreamingClient"])
    for method, returns in [("__enter__", "StreamingClient"), ("__aenter__", "Awaitable[StreamingClient]"),
                            ("__aexit__", "Awaitable[bool]")]:
        assert ast.unparse(methods[method].returns) == returns, method
