"""Writes corvexa.pyi from the built module.

    python tools/gen/stub.py --module-dir BUILD/python --template BUILD/generated/python/corvexa.pyi.in \
        --out BUILD/python/corvexa.pyi

nanobind's stub generation renders the classes each `# @from-module NAME...` line of the
template names (a `*Builder` name: every class of the module's `__all__` ending in
Builder) from their declared signatures and docstrings; the awaitable view methods, which
`AsyncClient` forwards, are rendered once more into its class body. The table-generated
template gives the rest.
"""
from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

from nanobind.stubgen import StubGen

from gen_pyi import ASYNC_METHODS
from gen_surface import FROM_MODULE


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
        if name.startswith("*"):
            out += [n for n in module.__all__ if n.endswith(name[1:]) and isinstance(getattr(module, n), type)]
        elif isinstance(getattr(module, name, None), type):
            out.append(name)
        else:
            raise SystemExit(f"stub template: the module has no class {name}")
    return out


def module_classes(module, names: list[str]) -> tuple[str, str]:
    """(import lines, class bodies) of the named classes."""
    sg = StubGen(module, include_docstrings=True)
    names = _named(module, names)
    for name in names:
        sg.put(getattr(module, name), name, module)
    return _imports(sg), _final(module, names, "\n" + sg.output.rstrip() + "\n").lstrip("\n")


def async_methods(module) -> str:
    """The view's awaitable methods, indented for a class body, without docstrings."""
    sg = StubGen(module, include_docstrings=False)
    sg.depth = 1
    view = module.MarketDataView
    for name, value in view.__dict__.items():
        if name.endswith("_async"):
            sg.put(value, name, view)
    return "\n".join(line for line in sg.output.splitlines() if line.strip())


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


def render(module, template: str) -> str:
    if template.count(ASYNC_METHODS + "\n") != 1:
        raise SystemExit(f"stub template: marker {ASYNC_METHODS.strip()!r} must appear once on its own line")
    out = []
    for line in template.replace(ASYNC_METHODS + "\n", async_methods(module) + "\n").split("\n"):
        if not line.startswith(FROM_MODULE):
            out.append(line)
            continue
        imports, classes = module_classes(module, line[len(FROM_MODULE):].split())
        out.append(f"{imports}\n\n{classes}" if imports else classes)
    return "\n".join(out)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--module", default="corvexa")
    # Put ahead of the interpreter's path, not in place of PYTHONPATH: pip's isolated build
    # reaches nanobind through PYTHONPATH.
    ap.add_argument("--module-dir", type=Path)
    args = ap.parse_args()
    if args.module_dir:
        sys.path.insert(0, str(args.module_dir))
    module = importlib.import_module(args.module)
    text = render(module, args.template.read_text())
    if not args.out.exists() or args.out.read_text() != text:
        args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
