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

STOCK_TRADE_DOC = '''
[doc.stock_history_trade]
lines = ["Fetch every trade of a stock."]
defaults = ["start_time", "end_time", "venue"]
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


STOCK_TRADE_TICK = ('[builder.StockHistoryTrade]\n', '[builder.StockHistoryTrade]\ntick = "TradeTick"\n')
# The end of the [python] order list, and that list with one more endpoint.
ORDER_END = '"option_history_trade_greeks_implied_volatility"]\n\n# [doc.'


def order_with(name: str) -> tuple[str, str]:
    return ORDER_END, ORDER_END.replace('"]', f'", "{name}"]')


STOCK_TRADE_ORDER = order_with("stock_history_trade")
VENUE_FACTS = ('[param.venue]\n', '[param.venue]\ncoercion = "text"\nstub = "str | Venue"\n')


@pytest.mark.parametrize("edits,append,message", [
    # A builder parameter the table does not describe.
    ([('unset = ["max_dte", "strike_range"]', 'unset = ["max_dte", "strike_range", "max_strikes"]')], "",
     "builder OptionHistoryEod: parameter max_strikes has no [param.max_strikes] row"),
    ([('[param.venue]\n', '[param.venue]\nwidth = 3\n')], "", "param venue: unknown keys ['width']"),
    ([('[builder.CalendarYear]\nendpoints = ["calendar_year"]\nrequired = ["year"]\n',
       '[builder.CalendarYear]\nendpoints = ["calendar_year"]\n')], "", "builder CalendarYear: missing required"),
    ([('[param.venue]\n', '[param.venue]\ncoercion = "real"\n')], "", "param venue: unknown coercion real"),
    # Row types by endpoint name each endpoint of the family, and nothing else.
    ([(', option_history_greeks_implied_volatility = "IvTick" }', ' }')], "",
     "builder OptionHistoryGreeks: a tick by endpoint names the row type of each of its endpoints"),
    # A family that gets a row type needs every fact of its parameters, its docs and a place.
    ([STOCK_TRADE_TICK], "", "builder StockHistoryTrade (tick TradeTick): endpoint stock_history_trade has no "
                             "[doc.stock_history_trade] row"),
    ([STOCK_TRADE_TICK], STOCK_TRADE_DOC, "builder StockHistoryTrade (tick TradeTick): parameter venue has no "
                                          "coercion in [param.venue]"),
    ([STOCK_TRADE_TICK, VENUE_FACTS], STOCK_TRADE_DOC,
     "[python] order: stock_history_trade missing (every endpoint with a tick is listed)"),
    ([STOCK_TRADE_TICK, VENUE_FACTS, STOCK_TRADE_ORDER],
     STOCK_TRADE_DOC.replace('"venue"]', '"venue", "exclusive"]'),
     "doc stock_history_trade: default of exclusive listed, but builder StockHistoryTrade gives it no starting value"),
    ([order_with("stock_history_quote")], "",
     "[python] order: stock_history_quote is not an endpoint whose builder family has a tick"),
    ([], STOCK_TRADE_DOC, "doc stock_history_trade: not an endpoint whose builder family has a tick"),
    ([('[contract]\nfields = ["symbol", "expiration", "strike", "right"]', '[contract]\nfields = []')], "",
     "[contract] needs `fields`"),
    # What every endpoint returns: each has one entry, naming a record or StringList, and a
    # family's row type agrees with it.
    ([('index_snapshot_price = "PriceTick"\n', '')], "", "[returns]: index_snapshot_price missing"),
    ([('interest_rate_history_eod = "InterestRateTick"', 'interest_rate_history_eod = "RateTick"')], "",
     "[returns] interest_rate_history_eod: RateTick is neither a record of the tick table nor StringList"),
    ([('option_history_eod = "EodTick"', 'option_history_eod = "OhlcTick"')], "",
     "builder OptionHistoryEod: tick EodTick of option_history_eod differs from [returns] OhlcTick"),
])
def test_a_missing_or_unknown_fact_names_its_row(scratch, edits, append, message):
    done = scratch(*edits, append=append)
    assert done.returncode == 1, done.stdout
    assert done.stderr.startswith("table error: ") and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_a_family_given_a_row_type_is_served_with_its_query_parameters_only(scratch):
    done = scratch(STOCK_TRADE_TICK, VENUE_FACTS, STOCK_TRADE_ORDER, append=STOCK_TRADE_DOC)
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
    registry = (scratch.out / "python" / "endpoint_registry.inc").read_text()
    assert registry.index("bind_option_history_open_interest_class(m)") < registry.index(
        "bind_stock_history_trade_class(m)")


def test_the_core_reads_date_and_contract_fields_from_the_table(scratch):
    done = scratch(('[param.end_date]\ndate = true\n', '[param.end_date]\n'))
    assert done.returncode == 0, done.stderr
    header = (scratch.out / "include" / "corvexa" / "gen" / "builders.hpp").read_text()
    assert 'kDateFields{"date", "start_date"}' in header
    assert 'kContractFields{"symbol", "expiration", "strike", "right"}' in header
