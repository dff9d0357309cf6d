"""Every endpoint of the endpoint table is on the Python surface in each form it is offered
in: the view method, its awaitable `_async` twin and its `_builder` factory on
MarketDataView, and a builder class with a setter per parameter, `timeout_ms`, `list()`,
`list_async()` and, where the endpoint streams, `stream()` and `stream_async()`. The
endpoints come from the table and each one's result from its builder family's answer; the
exceptions to the common shape are the explicit sets below."""
from __future__ import annotations

import ast
import sys
from pathlib import Path

import pytest

import corvexa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "gen"))
import builders  # noqa: E402
import gen_replay  # noqa: E402
import tables  # noqa: E402

_, _ENDPOINTS = tables.load_endpoints()
RETURNS = gen_replay.load_returns(_ENDPOINTS, tables.load_ticks(), builders.load_builders())
ENDPOINTS = list(RETURNS)

# Builders without stream() and stream_async(): the text lists, the snapshots and the calendar.
WITHOUT_STREAM = {
    "option_list_symbols", "option_list_expirations", "option_list_strikes", "option_list_dates",
    "stock_list_symbols", "stock_list_dates", "index_list_symbols", "index_list_dates",
    "option_snapshot_quote", "option_snapshot_trade", "option_snapshot_ohlc", "option_snapshot_open_interest",
    "option_snapshot_market_value", "option_snapshot_greeks_all", "option_snapshot_greeks_first_order",
    "option_snapshot_greeks_second_order", "option_snapshot_greeks_third_order",
    "option_snapshot_greeks_implied_volatility",
    "stock_snapshot_ohlc", "stock_snapshot_trade", "stock_snapshot_quote", "stock_snapshot_market_value",
    "index_snapshot_ohlc", "index_snapshot_price", "index_snapshot_market_value",
    "calendar_open_today", "calendar_on_date", "calendar_year",
}
# View and awaitable methods that answer with a plain list of rows (their builders' list()
# still gives the typed list).
PLAIN_LIST_VIEWS = {
    "option_snapshot_quote", "option_snapshot_trade", "option_snapshot_ohlc", "option_snapshot_open_interest",
    "option_snapshot_market_value", "option_snapshot_greeks_all", "option_snapshot_greeks_first_order",
    "option_snapshot_greeks_second_order", "option_snapshot_greeks_third_order",
    "option_snapshot_greeks_implied_volatility", "calendar_open_today", "calendar_on_date", "calendar_year",
}
# View parameters that have no builder setter.
NO_SETTER = {"option_list_dates": {"strike", "right"}}

CHECKED = ENDPOINTS


def camel(name: str) -> str:
    return "".join(part.capitalize() for part in name.split("_"))


def signature(method) -> tuple[list[str], list[str], str]:
    """(positional-or-keyword names without self, keyword-only names, result annotation)
    of a method's first docstring line."""
    line = method.__doc__.splitlines()[0]
    fn = ast.parse(f"def {line}: ...").body[0]
    return ([a.arg for a in fn.args.args[1:]], [a.arg for a in fn.args.kwonlyargs], ast.unparse(fn.returns))


def test_the_table_has_every_endpoint_and_the_exception_sets_name_only_endpoints():
    assert len(ENDPOINTS) == 60 and len(set(ENDPOINTS)) == 60
    for group in (WITHOUT_STREAM, PLAIN_LIST_VIEWS, set(NO_SETTER)):
        assert group <= set(ENDPOINTS), sorted(group - set(ENDPOINTS))


@pytest.mark.parametrize("name", CHECKED)
def test_view_async_and_factory_methods(name):
    view = corvexa.MarketDataView
    for method in (name, f"{name}_async", f"{name}_builder"):
        assert callable(getattr(view, method, None)), f"MarketDataView.{method} is missing"
    required, keyword, result = signature(getattr(view, name))
    assert signature(getattr(view, f"{name}_async"))[:2] == (required, keyword)
    assert keyword[-1:] == ["timeout_ms"]
    assert signature(getattr(view, f"{name}_builder")) == (required, [], camel(name) + "Builder")
    row_class = RETURNS[name]
    if row_class == gen_replay.STRING_LIST:
        assert result == "StringList"
    elif name in PLAIN_LIST_VIEWS:
        assert result == f"list[{row_class}]"
    else:
        assert result == row_class + "List"


@pytest.mark.parametrize("name", CHECKED)
def test_builder_class(name):
    cls_name = camel(name) + "Builder"
    assert cls_name in corvexa.__all__
    cls = getattr(corvexa, cls_name)
    required, keyword, _ = signature(getattr(corvexa.MarketDataView, name))
    setters = [p for p in [*required, *keyword] if p not in NO_SETTER.get(name, set())]
    terminals = ["list", "list_async"] + ([] if name in WITHOUT_STREAM else ["stream", "stream_async"])
    missing = [m for m in [*setters, *terminals] if not callable(getattr(cls, m, None))]
    assert not missing, f"{cls_name} lacks {missing}"
    for extra in ("stream", "stream_async"):
        assert hasattr(cls, extra) == (name not in WITHOUT_STREAM), f"{cls_name}.{extra}"
    typed = "StringList" if RETURNS[name] == gen_replay.STRING_LIST else RETURNS[name] + "List"
    assert signature(cls.list)[2] == typed


SNAPSHOT_GREEKS = ["option_snapshot_greeks_all", "option_snapshot_greeks_first_order",
                   "option_snapshot_greeks_second_order", "option_snapshot_greeks_third_order",
                   "option_snapshot_greeks_implied_volatility"]


def keyword_defaults(method) -> dict[str, object]:
    fn = ast.parse(f"def {method.__doc__.splitlines()[0]}: ...").body[0]
    return {a.arg: ast.literal_eval(d) for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults)}


# A flag's blocking form shows its starting value; its awaitable form shows None, like
# every other keyword there.
FLAG_DEFAULTS = [*((n, "use_market_value", False) for n in SNAPSHOT_GREEKS),
                 ("option_history_trade_quote", "exclusive", True),
                 ("stock_history_trade_quote", "exclusive", True),
                 ("option_history_greeks_eod", "underlyer_use_nbbo", False)]


@pytest.mark.parametrize(("name", "flag", "shown"), FLAG_DEFAULTS)
def test_awaitables_show_no_flag_default(name, flag, shown):
    view = corvexa.MarketDataView
    assert keyword_defaults(getattr(view, name))[flag] is shown
    awaitable = keyword_defaults(getattr(view, f"{name}_async"))
    assert awaitable[flag] is None and set(awaitable.values()) == {None}


@pytest.mark.parametrize("name", [n for n in ENDPOINTS if RETURNS[n] == gen_replay.STRING_LIST])
def test_string_list_builders_say_how_to_chain_their_list(name):
    doc = getattr(corvexa, camel(name) + "Builder").list.__doc__
    assert doc.split("\n", 2)[2] == (
        "Execute the request and return a typed `StringList` wrapper.\n\n"
        "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
        "on the result to convert to the downstream representation.")


def test_index_rate_and_calendar_methods_come_last_on_the_view():
    last = ["index_list_symbols", "index_list_dates", "index_snapshot_ohlc", "index_snapshot_price",
            "index_snapshot_market_value", "index_history_eod", "index_history_ohlc", "index_history_price",
            "index_at_time_price", "calendar_open_today", "calendar_on_date", "calendar_year",
            "interest_rate_history_eod"]
    methods = [n for n, v in vars(corvexa.MarketDataView).items() if not n.startswith("_") and callable(v)]
    assert len(methods) == 3 * len(ENDPOINTS)
    assert methods[-3 * len(last):] == [f"{n}{form}" for n in last for form in ("", "_async", "_builder")]


# A bad value through a builder's setter, each of a setter of another coercion: a bad entry
# is named by the setter, as the endpoint's own argument of that name names it, and the note
# names the setter's parameter.
SETTER_REFUSALS = [
    (lambda md: md.stock_snapshot_ohlc_builder("AAPL"), "symbols", ["AAPL", 1], TypeError,
     "symbols[1]: expected str, got int"),
    (lambda md: md.index_snapshot_price_builder("SPX"), "symbols", ("SPX", "NDX", None), TypeError,
     "symbols[2]: expected str, got None"),
    (lambda md: md.option_history_quote_builder("SPY", "20240119"), "expiration", 20240119, AttributeError, None),
    (lambda md: md.option_history_quote_builder("SPY", "20240119"), "strike_range", "wide", TypeError, None),
    (lambda md: md.option_history_quote_builder("SPY", "20240119"), "right", 5, TypeError, None),
    (lambda md: md.stock_history_eod_builder("AAPL", "20240102", "20240105"), "timeout_ms", -1, OverflowError, None),
]


@pytest.mark.parametrize(("make", "setter", "value", "error", "text"), SETTER_REFUSALS,
                         ids=[f"{row[1]}-{type(row[2]).__name__}" for row in SETTER_REFUSALS])
def test_a_setter_names_its_bad_entry_by_itself(client, make, setter, value, error, text):
    with pytest.raises(error) as e:
        getattr(make(client.market_data), setter)(value)
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == ["while processing 'value'"]
