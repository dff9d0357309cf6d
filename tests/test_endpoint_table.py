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

TOOLS = Path(__file__).resolve().parent.parent / "tools"

# A docstring row of an endpoint that does not exist.
STRAY_DOC = '''
[doc.stock_history_nothing]
lines = ["Fetch nothing."]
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
    return run


# Edits that take one fact of the served stock_history_trade away.
NO_TRADE_DOC = ('[doc.stock_history_trade]\n', '[doc.stock_history_trade_gone]\n')
NO_VENUE_FACTS = ('[param.venue]\ncoercion = "text"\nstub = "str | Venue"\n', '[param.venue]\n')
NO_TRADE_ORDER = ('"stock_history_trade", ', '')


@pytest.mark.parametrize("edits,append,message", [
    # A builder parameter the table does not describe.
    ([('unset = ["max_dte", "strike_range"]', 'unset = ["max_dte", "strike_range", "max_strikes"]')], "",
     "builder OptionHistoryEod: parameter max_strikes has no [param.max_strikes] row"),
    ([('[param.venue]\n', '[param.venue]\nwidth = 3\n')], "", "param venue: unknown keys ['width']"),
    ([('endpoints = ["calendar_year"]\nrequired = ["year"]\n', 'endpoints = ["calendar_year"]\n')], "",
     "builder CalendarYear: missing required"),
    ([('[param.venue]\ncoercion = "text"', '[param.venue]\ncoercion = "real"')], "",
     "param venue: unknown coercion real"),
    # Row types by endpoint name each endpoint of the family, and nothing else.
    ([(', option_history_greeks_implied_volatility = "IvTick" }', ' }')], "",
     "builder OptionHistoryGreeks: a tick by endpoint names the row type of each of its endpoints"),
    # A family that gets a row type needs every fact of its parameters, its docs and a place.
    ([NO_TRADE_DOC], "", "builder StockHistoryTrade (tick TradeTick): endpoint stock_history_trade has no "
                         "[doc.stock_history_trade] row"),
    ([NO_VENUE_FACTS], "", "builder StockHistoryInterval (tick OhlcTick): parameter venue has no "
                           "coercion in [param.venue]"),
    ([NO_TRADE_ORDER], "", "[python] order: stock_history_trade missing (every endpoint with a tick is listed)"),
    ([('"stock_history_trade_quote",\n           "stock_at_time_trade"', '"stock_at_time_trade"')], "",
     "[python] classes: stock_history_trade_quote missing (every endpoint with a tick is listed)"),
    ([('classes = ["stock_list_symbols", ', 'classes = ["stock_list_symbols", "stock_list_symbols", ')], "",
     "[python] classes: stock_list_symbols is listed twice"),
    # The starting values a docstring lists are its family's own.
    ([(NO_TRADE_DOC[0], NO_TRADE_DOC[0] + 'defaults = ["start_time", "end_time", "venue"]\n')], "",
     "doc stock_history_trade: needs `lines` (and may list `async_none`), not ['defaults']"),
    ([('order = ["option_history_eod", ', 'order = ["stock_history_nothing", "option_history_eod", ')], "",
     "[python] order: stock_history_nothing is not an endpoint whose builder family has a tick"),
    ([], STRAY_DOC, "doc stock_history_nothing: not an endpoint whose builder family has a tick"),
    ([('view_last = ["index_list_symbols", ', 'view_last = ["index_list_symbols", "index_list_symbols", ')], "",
     "[python] view_last: index_list_symbols is listed twice"),
    ([('view_last = ["index_list_symbols", ', 'view_last = ["stock_history_nothing", ')], "",
     "[python] view_last: stock_history_nothing is not an endpoint whose builder family has a tick"),
    ([('async_none = ["exclusive"]', 'async_none = ["venue"]')], "",
     "doc stock_history_trade_quote: async_none names venue, not a keyword parameter with a default"),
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
    # The view's methods follow `[python] order`, the module's builder classes `[python] classes`.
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
