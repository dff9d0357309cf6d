"""Every public class, function, method and property of `corvexa` and `corvexa.util`, the
exception classes included, has a docstring that says more than its signature
(scripts/docstrings.py walks them and counts)."""
from __future__ import annotations

import importlib
import re
import pathlib
import sys
import types

import pytest

import corvexa

sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
docstrings = importlib.import_module("docstrings")


def test_every_public_name_has_a_docstring_beyond_its_signature():
    found = docstrings.items(corvexa, corvexa.util)
    kinds = {i.kind for i in found}
    assert kinds == {"class", "exception class", "function", "method or property"}
    assert len(found) > 1800  # the walk reaches the members of every class
    bare = [f"{i.kind} {i.name}" for i in found if not i.documented]
    assert not bare, "\n".join(bare)


@pytest.mark.parametrize("doc, documented", [
    (None, False),
    ("", False),
    ("stock(symbol: str) -> corvexa.Contract", False),   # nanobind's signature line alone
    ("(self) -> str", False),                            # a property getter's
    ("is_streaming(self) -> bool\n\nis_streaming($self)", False),  # and a text signature after it
    ("Credentials(email, password)\n--\n\n", False),
    ("close(self) -> None\n\nClose the client.", True),
    ("The production configuration.", True),
])
def test_a_signature_alone_is_no_docstring(doc, documented):
    assert docstrings.has_text(doc) is documented


def test_the_walk_reports_undocumented_members_inherited_ones_included():
    base = type("Base", (), {"__doc__": "A base.", "__module__": "fake", "shared": property(lambda s: 0)})
    cls = type("Thing", (base,), {"__doc__": "Thing(x)", "__module__": "fake", "run": lambda self: None,
                                  "documented": property(lambda s: 0, doc="Says what it is."),
                                  "LIMIT": 5, "_private": lambda self: None})
    module = types.ModuleType("fake")
    module.__all__ = ["Thing", "helper"]
    module.Thing = cls
    module.helper = lambda: None
    bare = {i.name for i in docstrings.items(module) if not i.documented}
    assert bare == {"fake.Thing", "fake.helper", "fake.Thing.run", "fake.Thing.shared"}


TABLES = pathlib.Path(__file__).resolve().parent.parent / "tools" / "tables"


@pytest.mark.parametrize("table, old, new, loader, message", [
    ("ticks.toml", 'rate = "The interest rate, in percent."\n', "", "tables.load_ticks",
     "column rate: no entry in [column_docs]"),
    ("config_properties.toml", 'doc = "Port of the historical (ORVA) server; default {default}."\n', "",
     "gen_surface.load_properties", "property market_data_port: a public property needs its docstring"),
    ("string_enums.toml", 'name = "Venue"\ndoc = ', 'name = "Venue"\nnote = ', "gen_surface.load_enums",
     "enum Venue: a class needs its docstring"),
])
def test_a_table_row_without_its_docstring_stops_the_generator(tmp_path, monkeypatch, table, old, new, loader,
                                                               message):
    # The docstrings of the row classes, the Config properties and the string enums come
    # from the tables; a row that lacks one names itself.
    monkeypatch.syspath_prepend(str(TABLES.parent / "gen"))
    module_name, function = loader.split(".")
    load = getattr(importlib.import_module(module_name), function)
    text = (TABLES / table).read_text()
    assert text.count(old) == 1
    (tmp_path / table).write_text(text.replace(old, new))
    with pytest.raises(Exception, match=re.escape(message)):
        load(tmp_path / table)
