"""Writes corvexa.pyi from the built module.

    PYTHONPATH=BUILD/python python tools/gen/stub.py --template BUILD/generated/python/corvexa.pyi.in \
        --out BUILD/python/corvexa.pyi

nanobind's stub generation renders `MarketDataView` and every endpoint builder class of
the module's `__all__` from their declared signatures and docstrings; the awaitable view
methods, which `AsyncClient` forwards, are rendered once more into its class body. The
table-generated template gives the rest.
"""
from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

from nanobind.stubgen import StubGen

from gen_pyi import ASYNC_METHODS, ENDPOINT_CLASSES


def _imports(sg: StubGen) -> str:
    """The import lines the rendered signatures need (the module's docstring left out)."""
    text = sg.get()
    doc = getattr(sg.module, "__doc__", None)
    if doc:
        prefix = sg.format_docstr(doc, 0) + "\n"
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text[: len(text) - len(sg.output.rstrip() + "\n")].strip()


def endpoint_classes(module) -> tuple[str, str]:
    """(import lines, class bodies) of the view and the builder classes."""
    sg = StubGen(module, include_docstrings=True)
    sg.put(module.MarketDataView, "MarketDataView", module)
    for name in module.__all__:
        cls = getattr(module, name)
        if isinstance(cls, type) and name.endswith("Builder"):
            sg.put(cls, name, module)
    return _imports(sg), _final(module, "\n" + sg.output.rstrip() + "\n").lstrip("\n")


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


def _final(module, text: str) -> str:
    """Marks the classes that refuse subclasses `@final`, as the rest of the stub does."""
    for name in dict.fromkeys([*module.__all__, "MarketDataView"]):
        cls = getattr(module, name, None)
        if isinstance(cls, type) and _is_final(cls):
            text = text.replace(f"\nclass {name}:", f"\n@final\nclass {name}:")
    return text


def render(module, template: str) -> str:
    imports, classes = endpoint_classes(module)
    for marker in (ENDPOINT_CLASSES, ASYNC_METHODS):
        if template.count(marker + "\n") != 1:
            raise SystemExit(f"stub template: marker {marker.strip()!r} must appear once on its own line")
    template = template.replace(ASYNC_METHODS + "\n", async_methods(module) + "\n")
    return template.replace(ENDPOINT_CLASSES + "\n", f"{imports}\n\n{classes}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--module", default="corvexa")
    args = ap.parse_args()
    module = importlib.import_module(args.module)
    text = render(module, args.template.read_text())
    if not args.out.exists() or args.out.read_text() != text:
        args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
