"""The generator's reading of the events table: a field added to an event by one row reaches
its struct, its batch column, its Python class and repr, and a fault in a row stops the
generator with a message naming the row."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

TOOLS = Path(__file__).resolve().parent.parent / "tools"


@pytest.fixture
def scratch(tmp_path):
    """A copy of the generator and its tables, and a run of it over the edited events table."""
    shutil.copytree(TOOLS / "gen", tmp_path / "tools" / "gen", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(TOOLS / "tables", tmp_path / "tools" / "tables")
    table = tmp_path / "tools" / "tables" / "events.toml"

    def run(*edits: tuple[str, str]) -> subprocess.CompletedProcess:
        text = table.read_text()
        for old, new in edits:
            assert old in text, old
            text = text.replace(old, new, 1)
        table.write_text(text)
        return subprocess.run([sys.executable, str(tmp_path / "tools" / "gen" / "main.py"), "--out",
                               str(tmp_path / "out")], capture_output=True, text=True)
    run.out = tmp_path / "out"
    return run


QUOTE_LAST = '    { name = "ask_condition", type = "i32", column = 7 },\n'


def test_a_field_added_by_one_row_reaches_every_output(scratch):
    done = scratch((QUOTE_LAST, QUOTE_LAST + '    { name = "bid_ask_gap", type = "price", doc = "Ask minus bid." },\n'))
    assert done.returncode == 0, done.stderr
    out = scratch.out
    events = (out / "include/corvexa/gen/stream_events.hpp").read_text()
    assert "    std::int32_t ask_condition = 0;\n    double bid_ask_gap = 0.0;\n    std::int32_t date = 0;" in events
    batch = (out / "include/corvexa/gen/stream_batch.hpp").read_text()
    # Its own payload column, after the quote's others and before the trade's.
    names = re.findall(r'^    \{"(\w+)", columnar::ArrowType::(\w+)', batch, re.M)
    at = names.index(("bid_ask_gap", "Float64"))
    assert [n for n, _ in names[at - 1:at + 2]] == ["ask_condition", "bid_ask_gap", "price"]
    assert "kStreamBatchColumns = 33;" in batch
    assert "p[batch_payload::bid_ask_gap] = e.bid_ask_gap;" in batch
    py = (out / "python/stream_event_py.hpp").read_text()
    assert 'f("bid_ask_gap", &kesta::data::Quote::bid_ask_gap, "Ask minus bid.");' in py
    # The repr keeps showing the quote's leading six fields.
    quote = py[py.index("EventPy<kesta::data::Quote>"):]
    assert "repr_fields = 6;" in quote[:quote.index("};")]


def test_a_column_shared_by_two_events_keeps_one_place(scratch):
    done = scratch()
    assert done.returncode == 0, done.stderr
    batch = (scratch.out / "include/corvexa/gen/stream_batch.hpp").read_text()
    assert batch.count('{"market_price", ') == 1
    assert "kStreamBatchColumns = 32;" in batch


@pytest.mark.parametrize("edits,message", [
    ([('name = "OpenInterest"\nkind = "open_interest"\n', 'name = "OpenInterest"\n')],
     "event OpenInterest: missing key 'kind'"),
    ([('kind = "ohlcvc"\n', 'kind = "ohlcvc"\nwidth = 3\n')], "event Ohlcvc: unknown keys ['width']"),
    ([('{ name = "open", type = "price" }', '{ name = "open", type = "real" }')],
     "event Ohlcvc.open: unknown type real"),
    ([('{ name = "open", type = "price" }', '{ name = "open" }')], "event Ohlcvc: a field needs 'name' and 'type'"),
    ([('{ name = "volume", type = "u32" }', '{ name = "date", type = "i32" }')],
     "event Ohlcvc: a field is listed twice"),
    ([('{ name = "price", type = "price", column = 0 }', '{ name = "price", type = "price", column = 5 }')],
     "event Trade: column ranks must be 0, 1, 2, ... without gaps"),
    # A column two events share has one type.
    ([('fields = [{ name = "market_price", type = "price" }]', 'fields = [{ name = "market_price", type = "i32" }]')],
     "event IndexMarketValue.market_price: its batch column is Float64, not Int32"),
    ([('tick = "TradeTick"', 'tick = "TradeTicks"')], "event Trade: tick TradeTicks is no record of ticks.toml"),
    ([('"right Utf8 null"', '"right Utf8 maybe"')], "events batch header 'right Utf8 maybe'"),
    # Every Python class and attribute gets a docstring from the tables.
    ([(QUOTE_LAST, QUOTE_LAST + '    { name = "bid_ask_gap", type = "price" },\n')],
     "event Quote.bid_ask_gap: no docstring in [field_docs] or ticks.toml's [column_docs]"),
    ([('doc = "A streamed trade of the contract."\n', '')], "event Trade: an event needs its class description (doc)"),
])
def test_a_fault_in_a_row_names_it(scratch, edits, message):
    done = scratch(*edits)
    assert done.returncode == 1
    assert message in done.stderr, done.stderr
