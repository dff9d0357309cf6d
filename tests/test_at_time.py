"""The at-time endpoints (option quote and trade, stock quote and trade, index price)
against the local gRPC peer, beyond what every endpoint shares: the time of day in each
form the caller may give it and as it goes on the wire, the argument refusals of the
at-time parameters, the date bands of a range and the per-right bands of a chain."""
from __future__ import annotations

import base64
import datetime
import time

import pytest

import corvexa
from peers.orva_chunks import b64, table_chunk
from support.endpoint_cases import CASES, RECORDS
from support.pulls import full_table, open_calls, request_records, stream_with
from support.wire import query_of, read_varint

AT_TIME = ["option_at_time_quote", "option_at_time_trade", "stock_at_time_quote", "stock_at_time_trade",
           "index_at_time_price"]
UTC = datetime.timezone.utc


def fields_of(query: bytes) -> dict[int, object]:
    """The fields of a query message: texts and nested messages as bytes, numbers as ints."""
    out, at = {}, 0
    while at < len(query):
        key, at = read_varint(query, at)
        if key & 7 == 2:
            size, at = read_varint(query, at)
            out[key >> 3] = query[at:at + size]
            at += size
        else:
            out[key >> 3], at = read_varint(query, at)
    return out


def sent_queries(orva, before: int) -> list[dict[int, object]]:
    return [fields_of(query_of(base64.b64decode(r["body_b64"]))) for r in request_records(orva)[before:]]


def call(md, name: str, required: tuple, form: str, **kwargs):
    if form == "blocking":
        return getattr(md, name)(*required, **kwargs)
    builder = getattr(md, f"{name}_builder")(*required)
    for key, value in kwargs.items():
        getattr(builder, key)(value)
    if form == "list":
        return builder.list()
    chunks: list = []
    builder.stream(chunks.append)
    return [row for chunk in chunks for row in chunk]


def with_time(name: str, time_of_day) -> tuple:
    required = list(CASES[name].required)
    required[-1] = time_of_day
    return tuple(required)


def test_the_classes_their_methods_and_docstrings():
    view = corvexa.MarketDataView
    assert corvexa.OptionAtTimeQuoteBuilder.__doc__ == (
        "Fetch the quote at a specific time of day across a date range for an option.\n\n"
        "- Returns the last NBBO quote reported by OPRA at a specified millisecond of the day.\n"
        "- The ``time_of_day``parameter represents the 00:00:00.000 ET that the quote should be provided for.\n\n"
        "Defaults (upstream):\n- `strike`: `\"*\"`\n- `right`: `\"both\"`")
    assert view.stock_at_time_trade.__doc__.endswith(
        "#### Historical request:\nReturns the last trade reported by UTP & CTA feeds at a specified millisecond of "
        "the day.\nTrade condition mappings can be found here.\n\nDefaults (upstream):\n- `venue`: `\"nqb\"`")
    # Nothing starts with a value on the index endpoint, so its docstrings list no defaults.
    assert corvexa.IndexAtTimePriceBuilder.__doc__.endswith("that the price should be provided for.")
    assert view.index_at_time_price_async.__doc__.split("\n")[-8:-5] == [
        "- The ``time_of_day`` parameter represents the 00:00:00.000 ET that the price should be provided for.", "",
        ""]
    terminals = {"list", "list_async", "stream", "stream_async", "timeout_ms"}
    setters = {
        "OptionAtTimeTradeBuilder": {"symbol", "expiration", "start_date", "end_date", "time_of_day", "strike", "right",
                                     "max_dte", "strike_range"},
        "StockAtTimeQuoteBuilder": {"symbol", "start_date", "end_date", "time_of_day", "venue"},
        "IndexAtTimePriceBuilder": {"symbol", "start_date", "end_date", "time_of_day"},
    }
    for cls, names in setters.items():
        assert {n for n in vars(getattr(corvexa, cls)) if not n.startswith("_")} == names | terminals, cls
        with pytest.raises(TypeError):
            getattr(corvexa, cls)()
    assert "venue: str | Venue | None = None, timeout_ms: int | None = None) -> TradeTickList" in \
        view.stock_at_time_trade.__doc__


# Field 4 of every at-time query: the time of day in its clock form when it reads as one.
@pytest.mark.parametrize("given,sent", [
    ("9:30", "09:30:00.000"),
    ("34200000", "09:30:00.000"),
    ("0", "00:00:00.000"),
    ("86399999", "23:59:59.999"),
    ("86400000", "86400000"),
    ("16:00:00.5", "16:00:00.500"),
    ("23:59:59.999", "23:59:59.999"),
    ("24:00", "24:00"),
    ("09:30:60", "09:30:60"),
    ("09:30 ET", "09:30 ET"),
    (datetime.time(9, 30), "09:30:00.000"),
    (datetime.time(15, 59, 59, 999_999), "15:59:59.999"),
    (datetime.datetime(2024, 1, 2, 14, 30, tzinfo=UTC), "09:30:00.000"),  # Eastern wall clock, winter
    (datetime.datetime(2024, 7, 2, 13, 30, tzinfo=UTC), "09:30:00.000"),  # and summer
])
@pytest.mark.parametrize("name", AT_TIME)
def test_the_time_of_day_goes_on_the_wire_in_clock_form(one_stream_client, orva, name, given, sent):
    orva.scenario({CASES[name].rpc: [{"chunks": []}]})
    before = len(request_records(orva))
    assert list(call(one_stream_client.market_data, name, with_time(name, given), "blocking")) == []
    (query,) = sent_queries(orva, before)
    assert query[4] == sent.encode()


def test_an_empty_time_of_day_is_left_off_the_wire_and_the_venue_is_always_sent(one_stream_client,
                                                                                orva):
    md = one_stream_client.market_data
    before = len(request_records(orva))
    for name, kwargs in [("index_at_time_price", {}), ("stock_at_time_quote", {"venue": ""}),
                         ("stock_at_time_trade", {"venue": corvexa.Venue.UTP_CTA})]:
        orva.scenario({CASES[name].rpc: [{"chunks": []}]})
        call(md, name, with_time(name, ""), "list", **kwargs)
    index, empty_venue, utp = sent_queries(orva, before)
    assert 4 not in index and index[1] == b"SPY"
    assert empty_venue[5] == b"" and 4 not in empty_venue  # an empty venue is sent as given
    assert utp[5] == b"utp_cta"


# Refused before anything is sent: the conversion's own error, noted with the parameter's
# name (a setter's `value`); milliseconds of the day are a text of digits, not an int.
TZ_TEXT = ("a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern wall-clock time or "
           "an aware datetime")


@pytest.mark.parametrize("param,value,exc,text", [
    ("symbol", 3, TypeError, "expected str or enum value"),
    ("symbol", None, TypeError, "expected str or enum value"),
    ("start_date", None, AttributeError, "strftime"),
    ("end_date", 20240105, AttributeError, "strftime"),
    ("time_of_day", 34_200_000, AttributeError, "strftime"),
    ("time_of_day", datetime.time(9, 30, tzinfo=UTC), ValueError, TZ_TEXT),
])
@pytest.mark.parametrize("name", AT_TIME)
def test_bad_required_arguments_are_refused_with_a_note_and_send_nothing(make_client, orva, name, param,
                                                                        value, exc, text):
    md = make_client(2).market_data
    case = CASES[name]
    names = [*case.stubs][:len(case.required)]
    required = list(case.required)
    required[names.index(param)] = value
    before = len(request_records(orva))
    for start in (lambda: getattr(md, name)(*required), lambda: getattr(md, f"{name}_async")(*required),
                  lambda: getattr(md, f"{name}_builder")(*required)):
        with pytest.raises(exc, match=text) as info:
            start()
        assert info.value.__notes__ == [f"while processing '{param}'"]
    builder = getattr(md, f"{name}_builder")(*case.required)
    with pytest.raises(exc, match=text) as info:
        getattr(builder, param)(value)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert len(request_records(orva)) == before


@pytest.mark.parametrize("name,kwargs,exc,note", [
    ("option_at_time_quote", {"strike": 150}, TypeError, "strike"),
    ("option_at_time_trade", {"max_dte": 2**31}, OverflowError, "max_dte"),
    ("option_at_time_trade", {"strike_range": "3"}, TypeError, "strike_range"),
    ("stock_at_time_quote", {"venue": 3}, TypeError, "venue"),
    ("index_at_time_price", {"timeout_ms": -1}, OverflowError, "timeout_ms"),
])
def test_bad_keywords_are_refused_with_a_note_and_send_nothing(make_client, orva, name, kwargs, exc,
                                                               note):
    md = make_client(2).market_data
    before = len(request_records(orva))
    with pytest.raises(exc) as info:
        getattr(md, name)(*CASES[name].required, **kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert len(request_records(orva)) == before


# ---- Bands --------------------------------------------------------------------------------

def band_rows(common, name: str, answers: int):
    headers, body, want = full_table(RECORDS[CASES[name].tick], answers)
    return [{"chunks": b64([table_chunk(common, headers, [row])])} for row in body], want


@pytest.mark.parametrize("form", ["blocking", "list", "stream"])
def test_a_chain_over_three_days_runs_as_one_band_per_day_and_right(make_client, orva, common,
                                                                    form):
    md = make_client(6).market_data
    answers, want = band_rows(common, "option_at_time_quote", 6)
    orva.scenario({"GetOptionAtTimeQuote": answers, "fresh": form})  # new content: the scripts start over
    before = len(request_records(orva))
    rows = call(md, "option_at_time_quote", ("SPY", "*", "2024-01-02", "20240104", "9:30"), form)
    queries = sent_queries(orva, before)
    bands = sorted((fields_of(q[1])[4], q[2], q[3]) for q in queries)
    days = [b"20240102", b"20240103", b"20240104"]
    assert bands == sorted([(right, day, day) for right in (b"call", b"put") for day in days])
    for q in queries:
        contract = fields_of(q[1])
        assert (contract[1], contract[2], contract[3], q[4]) == (b"SPY", b"*", b"*", b"09:30:00.000")
    assert sorted(r.date for r in rows) == sorted(w["date"] for w in want)  # each row once


@pytest.mark.parametrize("form", ["stream", "stream_async"])
def test_a_handler_that_raises_ends_the_bands_whose_servers_still_hold_their_streams(make_client, orva, common,
                                                                                     form):
    # The first band called sends one row, and every band then holds its stream open
    # without ending it: the handler's exception has decided the pull, so no band may wait
    # for its server.
    md = make_client(6).market_data
    headers, body, _ = full_table(RECORDS[CASES["stock_at_time_trade"].tick], 1)
    held = [{"chunks": b64([table_chunk(common, headers, body)]), "hold_after": 1}] + [{"hold_after": 0}] * 2
    orva.scenario({"GetStockAtTimeTrade": held, "fresh": f"held-{form}"})
    builder = md.stock_at_time_trade_builder("SPY", "20240102", "20240104", "9:30").timeout_ms(60_000)
    calls, boom = [], ValueError("enough")

    def handler(rows):
        calls.append(len(rows))
        raise boom

    started = time.monotonic()
    with pytest.raises(ValueError) as raised:
        stream_with(form, builder, handler)
    assert raised.value is boom and calls == [1]
    assert time.monotonic() - started < 30, "the pull waited for a held band until its deadline"
    end = time.monotonic() + 10
    while open_calls(orva):
        assert time.monotonic() < end, "a held band's stream was left open"
        time.sleep(0.02)


@pytest.mark.parametrize("name,required,kwargs,requests", [
    # Every strike of one expiration is a chain: three days, each for calls and for puts.
    ("option_at_time_trade", ("SPY", "20240119", "20240102", "20240104", "34200000"), {}, 6),
    ("option_at_time_trade", ("SPY", "20240119", "20240102", "20240104", "34200000"), {"right": "C"}, 3),
    # One contract, or a single date, is never cut.
    ("option_at_time_trade", ("SPY", "20240119", "20240102", "20240104", "34200000"), {"strike": "150"}, 1),
    ("option_at_time_trade", ("SPY", "*", "20240102", "20240102", "34200000"), {}, 1),
    ("stock_at_time_trade", ("SPY", "20240102", "20240104", "9:30"), {}, 3),
    ("index_at_time_price", ("SPX", "20240102", "20240111", "9:30"), {}, 6),  # ten days, width six
    ("index_at_time_price", ("SPX", "20240102", "20240102", "9:30"), {}, 1),
])
def test_which_pulls_are_cut_into_bands(make_client, orva, common, name, required, kwargs,
                                        requests):
    md = make_client(6).market_data
    orva.scenario({CASES[name].rpc: [{"chunks": []}] * 8})
    before = len(request_records(orva))
    assert list(call(md, name, required, "stream", **kwargs)) == []
    queries = sent_queries(orva, before)
    assert len(queries) == requests
    # Each band sends its own window; every other field is the pull's own.
    windows = sorted((q[2], q[3]) for q in queries)
    assert windows[0][0] == required[-3].replace("-", "").encode()
    assert windows[-1][1] == required[-2].encode()
    assert {(q[4], q.get(5)) for q in queries} == {(b"09:30:00.000", b"nqb" if name.startswith("stock") else None)}
