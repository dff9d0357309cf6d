"""The endpoint cases of the Python tests, read from the endpoint table: every endpoint
whose builder family has a row type is on the Python surface and is tested the same way.

A case gives the endpoint's RPC, the headers and a row maker of the tables the peer
answers with (chosen by row type), its required arguments (sample values by parameter
name) and its keyword-only parameters.
"""
from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "gen"))

import builders  # noqa: E402
import gen_py_endpoints  # noqa: E402
import tables  # noqa: E402
from peers.orva_chunks import QUOTE_HEADERS  # noqa: E402

Row = Callable[[int], list[tuple[str, object]]]

# The tables the peer answers with, by row type; None rows are random quotes.
ROWS: dict[str, tuple[list[str], Row | None]] = {
    "QuoteTick": (QUOTE_HEADERS, None),
    "TradeTick": (["ms_of_day", "size", "price", "date"],
                  lambda i: [("number", 34_200_000 + i), ("number", i + 1), ("price", (1250 + i, 8)),
                             ("number", 20240102)]),
    "TradeQuoteTick": (["ms_of_day", "price", "bid", "ask", "date"],
                       lambda i: [("number", 34_200_000 + i), ("price", (1250 + i, 8)), ("price", (1240, 8)),
                                  ("price", (1260, 8)), ("number", 20240102)]),
    "OhlcTick": (["ms_of_day", "open", "high", "low", "close", "volume", "date"],
                 lambda i: [("number", 34_200_000 + 1000 * i), ("price", (1250 + i, 8)), ("price", (1300, 8)),
                            ("price", (1200, 8)), ("price", (1280, 8)), ("number", 10 * i), ("number", 20240102)]),
    "EodTick": (["created", "open", "close", "volume", "date"],
                lambda i: [("number", 62_100_000), ("price", (1250 + i, 8)), ("price", (1280, 8)),
                           ("number", 100 + i), ("number", 20240102 + i)]),
    "OpenInterestTick": (["ms_of_day", "open_interest", "date"],
                         lambda i: [("number", 23_400_000), ("number", 1000 + i), ("number", 20240102 + i)]),
    "CalendarDay": (["date", "type", "open", "close"],
                    lambda i: [("number", 20240102 + i), ("text", "open"), ("text", "09:30:00"), ("text", "16:00:00")]),
}

# A cell for a column of each kind, for row types without a table above.
CELL_OF_KIND: dict[str, Callable[[int], tuple[str, object]]] = {
    "time": lambda i: ("number", 34_200_000 + 1000 * i),
    "date": lambda i: ("number", 20240102),
    "decimal": lambda i: ("price", (1250 + i, 8)),
    "i32": lambda i: ("number", i + 1),
    "i64": lambda i: ("number", i + 1),
    "opt_code": lambda i: ("number", 1),
}

# A value for each required parameter.
SAMPLE = {"symbol": "SPY", "expiration": "20240119", "start_date": "20240102", "end_date": "20240105",
          "date": "20240102", "symbols": "SPY", "time_of_day": "09:30:00", "request_type": "trade",
          "year": "2024"}


@dataclass
class Case:
    rpc: str
    headers: list[str]
    row: Row | None
    required: tuple[str, ...]
    tick: str
    keyword: list[str]  # keyword-only parameters, in call order
    stubs: dict[str, str]  # stub type of every parameter
    coercions: dict[str, str]  # how each parameter converts
    fans_out: bool
    fetch_only: bool = False  # the builder has no streaming terminals
    plain_view: bool = False  # the view methods return a plain list
    column: str | None = None  # the one column a list endpoint answers with; None for rows


def _generic_rows(record: tables.Record) -> tuple[list[str], Row]:
    """The record's required columns and its date, filled by kind."""
    columns = [c for c in record.base_table if c.role == "required" or c.name == "date"]
    missing = [c.name for c in columns if c.kind not in CELL_OF_KIND]
    if missing:
        raise LookupError(f"no sample cell for {record.name} columns {missing}")
    return [c.header for c in columns], lambda i: [CELL_OF_KIND[c.kind](i) for c in columns]


def load() -> dict[str, Case]:
    _, endpoints = tables.load_endpoints()
    records = {r.name: r for r in tables.load_ticks()}
    served = gen_py_endpoints.load_served(builders.load_builders(), endpoints)
    cases = {}
    for s in served:
        if s.texts:
            headers, row = [s.family.column], None
        else:
            headers, row = ROWS[s.tick] if s.tick in ROWS else _generic_rows(records[s.tick])
        cases[s.name] = Case(s.endpoint.rpc_method, headers, row, tuple(SAMPLE[p.name] for p in s.required), s.tick,
                             [p.name for p in s.keyword], {p.name: p.stub for p in [*s.required, *s.keyword]},
                             {p.name: p.coercion for p in [*s.required, *s.keyword]}, s.fans_out,
                             s.family.fetch_only, s.family.plain_view, s.family.column)
    return cases


CASES = load()
# The endpoints that answer with rows of a record type (the option contract list, whose
# rows name their own contracts, has tests of its own), and the list endpoints that
# answer with one column of texts (a StringList).
NAMES = [n for n, c in CASES.items() if c.column is None and c.tick != "OptionContract"]
TEXT_NAMES = [n for n, c in CASES.items() if c.column is not None]
# The row types by name.
RECORDS = {r.name: r for r in tables.load_ticks()}
