"""The generator's checks of the endpoint table: a missing or unknown fact stops it with a
message naming the row, and a family that gets a row type is served with exactly the
parameters its query has."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

TOOLS = Path(__file__).resolve().parent.parent / "tools"

# An endpoint row of its own: a stock trade endpoint on an existing layout and family.
PRINT_ROW = '''
[[endpoint]]
name = "stock_history_print"
builder = "StockHistoryTrade"
query = "StockHistoryTrade"
doc = ["Fetch every print."]
'''


@pytest.fixture
def scratch(tmp_path):
    """A copy of the generator and its tables, and a run of it over the edited table."""
    shutil.copytree(TOOLS / "gen", tmp_path / "tools" / "gen", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(TOOLS / "tables", tmp_path / "tools" / "tables")
    table = tmp_path / "tools" / "tables" / "endpoints.toml"

    def run(*edits: tuple[str, str], append: str = "") -> subprocess.CompletedProcess:
        text = table.read_text()
        for old, new in edits:
            assert old in text, old
            text = text.replace(old, new, 1)
        table.write_text(text + append)
        return subprocess.run([sys.executable, str(tmp_path / "tools" / "gen" / "main.py"), "--out",
                               str(tmp_path / "out")], capture_output=True, text=True)
    run.out = tmp_path / "out"
    run.tables = tmp_path / "tools" / "tables"
    return run


# Edits that take one fact of the served stock_history_trade away.
TRADE_ROW = 'name = "stock_history_trade"\nbuilder = "StockHistoryTrade"\nquery = "StockHistoryTrade"\n'
NO_TRADE_DOC = ('stream = true\ndoc = [\n    "Fetch all trades for a stock on a given date.",\n',
                'stream = true\nnotes = [\n')
NO_VENUE_FACTS = ('[param.venue]\ncoercion = "text"\nstub = "str | Venue"\n', '[param.venue]\n')


@pytest.mark.parametrize("edits,append,message", [
    # A builder parameter the table does not describe.
    ([('unset = ["max_dte", "strike_range"]', 'unset = ["max_dte", "strike_range", "max_strikes"]')], "",
     "builder OptionHistoryEod: parameter max_strikes has no [param.max_strikes] row"),
    ([('[param.venue]\n', '[param.venue]\nwidth = 3\n')], "", "param venue: unknown keys ['width']"),
    ([('answer = "plain"\nrequired = ["year"]\n', 'answer = "plain"\n')], "",
     "builder CalendarYear: missing required"),
    ([('[param.venue]\ncoercion = "text"', '[param.venue]\ncoercion = "real"')], "",
     "param venue: unknown coercion real"),
    # Row types by endpoint name each endpoint of the family, and nothing else.
    ([(', option_history_greeks_implied_volatility = "IvTick" }', ' }')], "",
     "builder OptionHistoryGreeks: a tick by endpoint names the row type of each of its endpoints"),
    # A family that gets a row type needs every fact of its parameters and its docs.
    ([NO_TRADE_DOC], "", "endpoint stock_history_trade: unknown keys ['notes']"),
    ([NO_VENUE_FACTS], "", "builder StockHistoryInterval (tick OhlcTick): parameter venue has no "
                           "coercion in [param.venue]"),
    # Each fact of an endpoint is in its row, and only there.
    ([(TRADE_ROW, 'name = "stock_history_trade"\nquery = "StockHistoryTrade"\n')], "",
     "endpoint stock_history_trade: missing key 'builder'"),
    ([(TRADE_ROW, 'builder = "StockHistoryTrade"\nquery = "StockHistoryTrade"\n')], "",
     "endpoint row 21: missing key 'name'"),
    ([], PRINT_ROW.replace('query = "StockHistoryTrade"', 'query = "StockHistoryPrint"'),
     "endpoint stock_history_print: query StockHistoryPrint has no [query.StockHistoryPrint] layout"),
    ([], PRINT_ROW.replace('builder = "StockHistoryTrade"', 'builder = "StockHistoryPrint"'),
     "endpoint stock_history_print: builder StockHistoryPrint has no [builder.StockHistoryPrint] section"),
    ([], PRINT_ROW.replace('doc = ["Fetch every print."]', ''),
     "endpoint stock_history_print: missing key 'doc' (its docstring lines; builder StockHistoryTrade "
     "(tick TradeTick) serves it)"),
    ([], PRINT_ROW.replace('"stock_history_print"', '"stock_history_trade"'),
     "endpoint stock_history_trade: listed twice"),
    ([('[query.StockHistoryTrade]\n', '[query.StockHistoryTrade]\nmessages = ["StockHistoryTradeRequestQuery"]\n')], "",
     "query StockHistoryTrade: unknown keys ['messages'] (an [[endpoint]] row names its query)"),
    ([('[builder.StockHistoryTrade]\n', '[builder.StockHistoryTrade]\nstream = ["stock_history_trade"]\n')], "",
     "builder StockHistoryTrade: unknown keys ['stream'] (an [[endpoint]] row names its builder)"),
    ([('[query.CalendarYear]\n', '[query.CalendarDecade]\nfields = ["1 year string"]\n\n[query.CalendarYear]\n')],
     "", "query CalendarDecade: no [[endpoint]] row names it"),
    # The places last on the view are ranks, each taken once.
    ([('view_last = 6\n', 'view_last = 13\n')], "", "view_last 13 is also the rank of"),
    ([('view_last = 6\n', 'view_last = 0\n')], "", "view_last is a rank 1, 2, ..., not 0"),
    # The module's order of builder classes names each served endpoint once at most.
    ([('classes = ["stock_list_symbols", ', 'classes = ["stock_list_symbols", "stock_list_symbols", ')], "",
     "[python] classes: stock_list_symbols is listed twice"),
    ([('classes = ["stock_list_symbols", ', 'classes = ["stock_history_nothing", ')], "",
     "[python] classes: stock_history_nothing is not an endpoint whose builder family has a tick"),
    ([('[python]\n', '[python]\norder = []\n')], "",
     "[python]: unknown keys ['order'] (an [[endpoint]] row gives its place)"),
    ([('async_none = ["exclusive"]', 'async_none = ["venue"]')], "",
     "endpoint option_history_trade_quote: async_none names venue, not a keyword parameter with a default"),
    ([('[contract]\nfields = ["symbol", "expiration", "strike", "right"]', '[contract]\nfields = []')], "",
     "[contract] needs `fields`"),
    # What every endpoint answers with: a record of the tick table, or one column as texts.
    ([('[builder.IndexAtTimePrice]\ntick = "IndexPriceAtTimeTick"\n', '[builder.IndexAtTimePrice]\n')], "",
     "endpoint index_at_time_price: no builder family gives it a tick or a column to answer with"),
    ([('interest_rate_history_eod = "InterestRateTick"', 'interest_rate_history_eod = "RateTick"')], "",
     "builder HistoryEod: tick RateTick of interest_rate_history_eod is not a record of the tick table"),
    # The shape of the answer: one word, or a word and the column; the flags it replaced
    # are refused rather than ignored.
    *[([('answer = "plain"', f'answer = {answer}')], "",
       f'builder OptionSnapshotGreeks: answer is "typed", "plain", "column <name>" or "method <name>", not {shown}')
      for answer, shown in [('"plain list"', "'plain list'"), ('"column"', "'column'"), ('"method"', "'method'"),
                            ('"texts date"', "'texts date'"), ("true", "True")]],
    ([('answer = "plain"', 'plain_view = true')], "", "builder OptionSnapshotGreeks: unknown keys ['plain_view']"),
    ([('answer = "plain"', 'answer = "column date"')], "",
     "builder OptionSnapshotGreeks: a family answers with a tick or with a column, not both"),
    ([('answer = "column date"', 'answer = "plain"')], "",
     "builder OptionListDates: a plain answer is a list of rows and needs a tick"),
])
def test_a_missing_or_unknown_fact_names_its_row(scratch, edits, append, message):
    done = scratch(*edits, append=append)
    assert done.returncode == 1, done.stdout
    assert done.stderr.startswith("table error: ") and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_a_family_given_a_row_type_is_served_with_its_query_parameters_only(scratch):
    done = scratch()
    assert done.returncode == 0, done.stderr
    source = (scratch.out / "python" / "endpoints" / "stock_history_trade.cpp").read_text()
    sig = re.search(r'nb::sig\("(def stock_history_trade\(.*?)"\)', source).group(1)
    assert sig == ("def stock_history_trade(self, symbol: str, *, date: str | datetime.date | None = None, "
                   "start_time: str | datetime.time | datetime.datetime | None = None, "
                   "end_time: str | datetime.time | datetime.datetime | None = None, venue: str | Venue | None = None, "
                   "start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = None, "
                   "timeout_ms: int | None = None) -> TradeTickList")
    # The docstring lists the family's own starting values.
    assert '- `venue`: `\\"nqb\\"`' in source
    # The view's methods follow the rows, the module's builder classes `[python] classes`.
    registry = (scratch.out / "python" / "endpoint_registry.inc").read_text()
    assert registry.index("bind_option_history_open_interest_methods(view)") < registry.index(
        "bind_stock_history_trade_methods(view)")
    assert registry.index("bind_stock_history_trade_class(m)") < registry.index(
        "bind_option_history_open_interest_class(m)")


def test_the_core_reads_date_and_contract_fields_from_the_table(scratch):
    done = scratch(('[param.end_date]\ndate = true\n', '[param.end_date]\n'))
    assert done.returncode == 0, done.stderr
    header = (scratch.out / "include" / "corvexa" / "gen" / "builders.hpp").read_text()
    assert 'kDateFields{"date", "start_date"}' in header
    assert 'kContractFields{"symbol", "expiration", "strike", "right"}' in header
    assert 'kClockFields{"time_of_day"}' in header


def test_an_endpoint_row_alone_adds_a_served_endpoint(scratch):
    done = scratch(append=PRINT_ROW.replace('doc = [', 'stream = true\nview_last = 14\ndoc = ['))
    assert done.returncode == 0, done.stderr
    out = scratch.out
    assert "rpc GetStockHistoryPrint(StockHistoryPrintRequest)" in (out / "proto" / "orva.proto").read_text()
    assert "using StockHistoryPrintRequestQuery = StockHistoryTradeQuery;" in (
        out / "include" / "corvexa" / "gen" / "queries.hpp").read_text()
    registry = (out / "python" / "endpoint_registry.inc").read_text()
    assert "bind_stock_history_print_class(m)" in registry
    # Its stream twin, its docstring, and its view methods after the other last ones.
    family = (out / "python" / "endpoints" / "stock_history_trade.cpp").read_text()
    assert '"stock_history_print_stream"' in (out / "include" / "corvexa" / "gen" / "builders.hpp").read_text()
    assert "Fetch every print." in family
    methods = registry[registry.index("bind_endpoint_methods"):registry.index("bind_endpoint_classes")]
    views = re.findall(r"    bind_(\w+)_methods\(view\);", methods)
    assert views[-2:] == ["interest_rate_history_eod", "stock_history_print"], views
    # `[python] classes` does not list it, so its builder class comes after those it lists.
    classes = re.findall(r"    bind_(\w+)_class\(m\);", registry[registry.index("bind_endpoint_classes"):])
    assert classes[-2:] == ["interest_rate_history_eod", "stock_history_print"], classes


def test_a_record_row_missing_a_key_names_both(scratch):
    ticks = scratch.tables / "ticks.toml"
    text = ticks.read_text()
    old = 'name = "TradeTick"\nis_cancelled = true\nrequired = ["ms_of_day", "price"]\noption_capable = true\n'
    assert old in text
    ticks.write_text(text.replace(old, old.replace("option_capable = true\n", "")))
    done = scratch()
    assert done.returncode == 1
    assert "table error: record TradeTick: missing key 'option_capable'" in done.stderr, done.stderr
