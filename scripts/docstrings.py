#!/usr/bin/env python3
"""Counts the public classes, functions, methods and properties of `corvexa` and
`corvexa.util` that have no docstring beyond their signature (tests/test_docstrings.py
fails on any).

Usage: PYTHONPATH=build/python scripts/docstrings.py [--list]

A signature is what nanobind and the text-signature convention put first: a line
`name(...)` or `(...)`, with or without `-> type`, and the `--` line after it. A
docstring made of those lines alone counts as none. Data attributes (the members of the
string enums, `RateLimitError.retry_after`) are documented by their class.
"""
from __future__ import annotations

import argparse
import re
import sys
from typing import NamedTuple

SIGNATURE = re.compile(r"^[\w.]*\(.*\)(\s*->\s*.+)?$")


def has_text(doc: object) -> bool:
    """Whether `doc` says something beyond its leading signature lines."""
    if not isinstance(doc, str):
        return False
    lines = [line.strip() for line in doc.strip().splitlines()]
    while lines and (SIGNATURE.match(lines[0]) or lines[0] in ("", "--")):
        lines.pop(0)
    return bool(lines)


class Item(NamedTuple):
    kind: str  # "class", "exception class", "function", "method or property"
    name: str
    documented: bool


def _documentable(value: object) -> bool:
    return callable(value) or isinstance(value, (property, staticmethod, classmethod))


def items(*modules) -> list[Item]:
    """Every public class, function, method and property of the modules (a class's members
    include those it inherits from the library's own classes)."""
    out: list[Item] = []
    classes: dict[type, str] = {}
    for module in modules:
        names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            value = getattr(module, name)
            where = f"{module.__name__}.{name}"
            if isinstance(value, type):
                classes.setdefault(value, where)
            elif callable(value):
                out.append(Item("function", where, has_text(value.__doc__)))
    for cls, where in classes.items():
        kind = "exception class" if issubclass(cls, BaseException) else "class"
        out.append(Item(kind, where, has_text(cls.__doc__)))
        seen = set()
        for owner in cls.__mro__:
            if owner.__module__ == "builtins":
                continue
            for name, value in vars(owner).items():
                if name.startswith("_") or name in seen or not _documentable(value) or isinstance(value, type):
                    continue
                seen.add(name)
                doc = value.__func__.__doc__ if isinstance(value, (staticmethod, classmethod)) else value.__doc__
                out.append(Item("method or property", f"{where}.{name}", has_text(doc)))
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--list", action="store_true", help="name every undocumented one")
    args = ap.parse_args()
    import corvexa

    found = items(corvexa, corvexa.util)
    for kind in ("class", "exception class", "function", "method or property"):
        of_kind = [i for i in found if i.kind == kind]
        bare = [i.name for i in of_kind if not i.documented]
        print(f"{kind}: {len(bare)} of {len(of_kind)} without a docstring")
        if args.list:
            print("".join(f"    {name}\n" for name in bare), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
