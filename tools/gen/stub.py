"""Writes corvexa.pyi from the built module.

    python tools/gen/stub.py --module-dir BUILD/python --template BUILD/generated/python/corvexa.pyi.in \
        --out BUILD/python/corvexa.pyi --util-out BUILD/python/corvexa-util.pyi

nanobind's stub generation renders the classes and functions each `# @from-module NAME...`
line of the template names (`*Builder`: every class of the module's `__all__` ending in
Builder; `*Error`: the exception classes and their aliases) from their declared signatures
and docstrings, with the rewrites of stub_patterns.txt. The classes that forward names at run
time (`AsyncClient`, `MarketDataClient`, `StreamingSession`: their `__getattr__`) get every
name they forward rendered into their class body from the class it is found on, by the
routes of tools/tables/forwarding.toml, and no `__getattr__`, so a misspelt name is a type
error. The template gives the module attributes. The import lines of all parts are merged
into one block at the top.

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

from gen_surface import FROM_MODULE, load_forwarding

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
    forwarded = forwarded_names(module)
    for name in names:
        sg.put(getattr(module, name), name, module)
        if name in forwarded:
            _put_forwarded(sg, forwarded[name], docstrings=name == "StreamingSession")
    return _imports(sg), _final(module, names, "\n" + sg.output.rstrip() + "\n").lstrip("\n")


def _public(cls: type) -> list[str]:
    """The names of a class's own public members that an instance reaches (static methods
    are not: `__getattr__` forwards from an instance, never from the class)."""
    return [n for n, v in vars(cls).items() if not n.startswith("_") and not isinstance(v, staticmethod)
            and type(v).__name__ != "nb_func"]


def forwarded_names(module) -> dict[str, list[tuple[type, str]]]:
    """Each wrapping class's `__getattr__` routes, as (class the name is found on, name),
    in the order the stub declares them; the classes' own members left out.

    - `AsyncClient`: every name ending in `_async` of the market-data view, the flat-files
      namespace and the client, in that order; the stream-view names of the table that the
      view has (the others end in the view's AttributeError); the client names of the table.
    - `MarketDataClient`: every member of the market-data view, then of the client, except
      the refused names of the table.
    - `StreamingSession`: what its owner forwards whichever it is: a client's session looks
      on the client's stream view, then on the client; a `StreamingClient`'s on it.
    """
    table = load_forwarding()
    view, flat_files, client, stream = (module.MarketDataView, module.FlatFilesNamespace, module.Client,
                                        module.StreamView)

    def collect(own: type, candidates) -> list[tuple[type, str]]:
        seen = set(vars(own))
        out = []
        for cls, name in candidates:
            if name not in seen:
                seen.add(name)
                out.append((cls, name))
        return out

    awaitable = [(cls, n) for cls in (view, flat_files, client) for n in _public(cls) if n.endswith("_async")]
    for name in table.async_client:
        if name not in vars(client):
            raise SystemExit(f"forwarding.toml: the client has no {name} to forward")
    streaming_client = vars(module.StreamingClient)
    return {
        "AsyncClient": collect(module.AsyncClient, [*awaitable, *((stream, n) for n in table.async_stream
                                                                  if n in vars(stream)),
                                                    *((client, n) for n in table.async_client)]),
        "MarketDataClient": collect(module.MarketDataClient,
                                    [(cls, n) for cls in (view, client) for n in _public(cls)
                                     if n not in table.market_data_refused]),
        "StreamingSession": collect(module.StreamingSession,
                                    [(cls, n) for cls in (stream, client) for n in _public(cls)
                                     if n in streaming_client]),
    }


def _put_forwarded(sg: StubGen, members: list[tuple[type, str]], docstrings: bool) -> None:
    """The forwarded members into the class body just written, with the signatures of the
    classes they are found on."""
    sg.depth, kept = 1, sg.include_docstrings
    sg.include_docstrings = docstrings
    for cls, name in members:
        sg.put(vars(cls)[name], name, cls)
    sg.depth, sg.include_docstrings = 0, kept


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
