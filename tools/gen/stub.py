"""Writes corvexa.pyi from the built module.

    python tools/gen/stub.py --module-dir BUILD/python --template BUILD/generated/python/corvexa.pyi.in \
        --out BUILD/python/corvexa.pyi --util-out BUILD/python/corvexa-util.pyi

nanobind's stub generation renders the classes and functions each `# @from-module NAME...`
line of the template names (`*Builder`: every class of the module's `__all__` ending in
Builder; `*Error`: the exception classes and their aliases) from their declared signatures
and docstrings, with the rewrites of stub_patterns.txt; the awaitable view methods, which
`AsyncClient` forwards, are rendered once more into its class body, and the streaming methods
a `StreamingSession` forwards to its owner into the session's. The template gives the
module attributes. The import lines of all parts are merged into one block at the top.

The `util` submodule has a stub of its own (`--util-out`), installed as the stub package's
util.pyi.

pyarrow, pandas and polars are imported under `if TYPE_CHECKING:`: the conversions name
their types, and none of them is a dependency of the package.
"""
from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

from nanobind.stubgen import StubGen, load_pattern_file

from gen_surface import FROM_MODULE

PATTERNS = Path(__file__).resolve().parent / "stub_patterns.txt"
# The packages the conversions return objects of, all optional at run time.
OPTIONAL_IMPORTS = ("pandas", "polars", "pyarrow")


def _imports(sg: StubGen) -> str:
    """The import lines the rendered signatures need (the module's docstring left out)."""
    text = sg.get()
    doc = getattr(sg.module, "__doc__", None)
    if doc:
        prefix = sg.format_docstr(doc, 0) + "\n"
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text[: len(text) - len(sg.output.rstrip() + "\n")].strip()


def _named(module, names: list[str]) -> list[str]:
    out = []
    for name in names:
        if name == "*Error":  # the exception classes and their aliases, not the event classes named so
            out += [n for n in module.__all__ if n.endswith("Error") and isinstance(getattr(module, n), type)
                    and issubclass(getattr(module, n), BaseException)]
        elif name.startswith("*"):
            out += [n for n in module.__all__ if n.endswith(name[1:]) and isinstance(getattr(module, n), type)]
        elif isinstance(getattr(module, name, None), type) or callable(getattr(module, name, None)):
            out.append(name)
        else:
            raise SystemExit(f"stub template: the module has no class or function {name}")
    return out


def module_classes(module, names: list[str]) -> tuple[str, str]:
    """(import lines, class and function bodies) of the named classes and functions."""
    sg = StubGen(module, include_docstrings=True, include_private=True,
                 patterns=load_pattern_file(str(PATTERNS)))
    names = _named(module, names)
    for name in names:
        sg.put(getattr(module, name), name, module)
        if name == "AsyncClient":
            _put_async_methods(sg, module)
        elif name == "StreamingSession":
            _put_session_methods(sg, module)
    return _imports(sg), _final(module, names, "\n" + sg.output.rstrip() + "\n").lstrip("\n")


def _put_async_methods(sg: StubGen, module) -> None:
    """The view's awaitable methods, which `AsyncClient` forwards, into the class body just
    written, without docstrings."""
    sg.depth, docstrings = 1, sg.include_docstrings
    sg.include_docstrings = False
    view = module.MarketDataView
    for name, value in view.__dict__.items():
        if name.endswith("_async"):
            sg.put(value, name, view)
    sg.depth, sg.include_docstrings = 0, docstrings


def session_methods(module) -> list[str]:
    """The streaming methods a `StreamingSession` forwards to its owner, whichever it is: those
    `StreamView` (a client's session) and `StreamingClient` both have."""
    client = vars(module.StreamingClient)
    return [n for n in vars(module.StreamView) if not n.startswith("_") and n in client]


def _put_session_methods(sg: StubGen, module) -> None:
    """The owner's streaming methods into the session's class body just written (the module
    class reaches them through `__getattr__`), with the view's signatures and docstrings."""
    sg.depth = 1
    view = module.StreamView
    for name in session_methods(module):
        sg.put(vars(view)[name], name, view)
    sg.depth = 0


def _is_final(cls: type) -> bool:
    try:
        type("Probe", (cls,), {})
    except TypeError:
        return True
    return False


def _final(module, names: list[str], text: str) -> str:
    """Marks the classes that refuse subclasses `@final`, as the rest of the stub does."""
    for name in names:
        if _is_final(getattr(module, name)):
            text = text.replace(f"\nclass {name}:", f"\n@final\nclass {name}:")
    return text


def _hoist_imports(text: str) -> str:
    """The import lines of every rendered part and of the template, merged into one block
    at the top (each part of the rendering brings its own), with the optional packages
    under `if TYPE_CHECKING:` (the stub says that they are needed for type checking only)."""
    modules: set[str] = set()
    names: dict[str, set[str]] = {}
    body = []
    for line in text.split("\n"):
        if line.startswith("import "):
            modules.add(line[len("import "):])
        elif line.startswith("from ") and " import " in line:
            source, imported = line[len("from "):].split(" import ", 1)
            names.setdefault(source, set()).update(n.strip() for n in imported.split(","))
        else:
            body.append(line)
    owners: dict[str, str] = {}
    for source, imported in names.items():
        for name in imported:
            if owners.setdefault(name, source) != source:
                raise SystemExit(f"stub: {name} is imported from both {owners[name]} and {source}")
    optional = sorted(m for m in modules if m in OPTIONAL_IMPORTS)
    if optional:
        names.setdefault("typing", set()).add("TYPE_CHECKING")
    block = [f"import {m}" for m in sorted(modules - set(optional))]
    block += [f"from {s} import {', '.join(sorted(names[s]))}" for s in sorted(names)]
    if optional:
        block += ["", "if TYPE_CHECKING:", *(f"    import {m}" for m in optional)]
    at = body.index("__version__: str")
    out = "\n".join([*body[:at], *block, "", *body[at:]])
    while "\n\n\n\n" in out:
        out = out.replace("\n\n\n\n", "\n\n\n")
    return out


def render(module, template: str) -> str:
    out = []
    for line in template.split("\n"):
        if not line.startswith(FROM_MODULE):
            out.append(line)
            continue
        imports, classes = module_classes(module, line[len(FROM_MODULE):].split())
        out.append(f"{imports}\n\n{classes}" if imports else classes)
    return _hoist_imports("\n".join(out))


def util_stub(module) -> str:
    """The stub of the `util` submodule."""
    sg = StubGen(module.util, include_docstrings=True)
    sg.put(module.util)
    # nanobind annotates `__all__` as a bare `list`, which the strict checkers refuse; a
    # stub's unannotated `__all__` is read as the list of names a star import binds.
    return "# Generated by tools/gen. Do not edit.\n" + sg.get().replace("__all__: list = ", "__all__ = ", 1)


def write(path: Path, text: str) -> None:
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--util-out", required=True, type=Path)
    ap.add_argument("--module", default="corvexa")
    # Put ahead of the interpreter's path, not in place of PYTHONPATH: pip's isolated build
    # reaches nanobind through PYTHONPATH.
    ap.add_argument("--module-dir", type=Path)
    args = ap.parse_args()
    if args.module_dir:
        sys.path.insert(0, str(args.module_dir))
    module = importlib.import_module(args.module)
    write(args.out, render(module, args.template.read_text()))
    write(args.util_out, util_stub(module))
    return 0


if __name__ == "__main__":
    sys.exit(main())
