"""Every endpoint of the Python surface, in each of its six forms, against the local gRPC
peer: the rows equal what the server sent, column for column; the query of a call is
byte-exact against the service's field layout; refused input never reaches the server."""
from __future__ import annotations

import asyncio
import base64
import datetime
import keyword
import logging
import re
import struct

import pytest

import corvexa
from peers.orva_chunks import b64, table_chunk
from support.endpoint_cases import CASES, NAMES, RECORDS, TEXT_NAMES
from support.pulls import full_table, request_records
from support.wire import delimited, query_of, varint

FORMS = ["blocking", "async", "list", "list_async", "stream", "stream_async"]


def forms_of(name: str) -> list[str]:
    """The forms an endpoint offers: fetch-only builders have no streaming terminals."""
    return FORMS[:4] if CASES[name].fetch_only else FORMS


EVERY_FORM = [(name, form) for name in NAMES for form in forms_of(name)]


def request_log(orva) -> list[bytes]:
    return [base64.b64decode(r["body_b64"]) for r in request_records(orva)]


def pull(md, name: str, form: str, required: tuple, kwargs: dict) -> list:
    """The rows of one pull made in `form`; the streamed forms' chunks joined in order."""
    if form == "blocking":
        return list(getattr(md, name)(*required, **kwargs))
    if form == "async":
        return list(asyncio.run(_awaited(lambda: getattr(md, f"{name}_async")(*required, **kwargs))))
    builder = getattr(md, f"{name}_builder")(*required)
    for key, value in kwargs.items():
        getattr(builder, key)(value)
    if form == "list":
        return list(builder.list())
    if form == "list_async":
        return list(asyncio.run(_awaited(builder.list_async)))
    chunks: list = []
    if form == "stream":
        builder.stream(chunks.append)
    else:
        asyncio.run(_awaited(lambda: builder.stream_async(chunks.append)))
    return [row for chunk in chunks for row in chunk]


async def _awaited(start):
    return await start()


# ---- Rows equal what the server sent ------------------------------------------------------

def attribute(column: str) -> str:
    """The row class's attribute of a column: a Python keyword gains a trailing "_"."""
    return column + "_" if keyword.iskeyword(column) else column


@pytest.mark.parametrize("name,form", EVERY_FORM)
def test_rows_equal_what_the_server_sent_in_every_form(one_stream_client, orva, common, name,
                                                       form):
    case = CASES[name]
    record = RECORDS[case.tick]
    headers, body, want = full_table(record, 5)
    chunks = [table_chunk(common, headers, body[:3], compress=True), table_chunk(common, headers, body[3:])]
    orva.scenario({case.rpc: [{"chunks": b64(chunks)}]})
    rows = pull(one_stream_client.market_data, name, form, case.required, {"timeout_ms": 10_000})
    assert [type(r).__name__ for r in rows] == [case.tick] * 5
    got = [{c.name: getattr(r, attribute(c.name)) for c in record.columns} for r in rows]
    assert got == want


@pytest.mark.parametrize("name", NAMES)
def test_tables_carry_the_record_columns_in_order_with_their_types_and_nulls(one_stream_client, orva, common,
                                                                             name):
    pa = pytest.importorskip("pyarrow")
    case = CASES[name]
    record = RECORDS[case.tick]
    headers, body, want = full_table(record, 3)
    orva.scenario({case.rpc: [{"chunks": b64([table_chunk(common, headers, body)])}] * 2})
    md = one_stream_client.market_data
    if case.plain_view:
        # The view gives a plain list of rows; the builder's list() the typed one.
        plain = getattr(md, name)(*case.required)
        assert type(plain) is list and [type(r).__name__ for r in plain] == [case.tick] * 3
    rows = getattr(md, f"{name}_builder")(*case.required).list() if case.plain_view else \
        getattr(md, name)(*case.required)
    table = rows.to_arrow()
    table.validate(full=True)
    types = {"Int32": pa.int32(), "Int64": pa.int64(), "Float64": pa.float64(), "Utf8": pa.string()}
    names = [c.name for c in record.columns]
    assert table.column_names in (names, ["symbol", *names])
    for c in record.columns:
        field = table.schema.field(c.name)
        assert (field.type, field.nullable) == (types[c.arrow], c.nullable), c.name
    assert [dict(zip(names, values)) for values in zip(*(table.column(n).to_pylist() for n in names))] == want
    frame = rows.to_pandas()
    assert [n for n in frame.columns if n != "symbol"] == names
    pd = pytest.importorskip("pandas")
    for c in record.columns:
        if c.kind == "opt_code":
            assert pd.isna(frame[c.name][2]) and not pd.isna(frame[c.name][1]), c.name


# ---- The query on the wire ------------------------------------------------------------------

# The service's query layouts, field by field (number, name): written out here rather than
# read from the endpoint table, so a wrong number in the table cannot agree with itself.
LAYOUTS = {
    "option_history_quote": "1 contract 2 date 4 interval 5 start_time 6 end_time 7 max_dte 8 strike_range "
                            "9 start_date 10 end_date",
    "option_history_trade_quote": "1 contract 2 date 4 start_time 5 end_time 6 exclusive 7 max_dte 8 strike_range "
                                  "9 start_date 10 end_date",
    "option_history_trade": "1 contract 2 date 4 start_time 5 end_time 6 max_dte 7 strike_range 8 start_date "
                            "9 end_date",
    "option_history_ohlc": "1 contract 2 date 4 interval 5 start_time 6 end_time 7 strike_range 8 start_date "
                           "9 end_date",
    "option_history_open_interest": "1 contract 2 date 4 max_dte 5 strike_range 6 start_date 7 end_date",
    "option_history_eod": "1 contract 2 start_date 3 end_date 5 max_dte 6 strike_range",
    "option_history_greeks": "1 contract 2 date 4 interval 5 start_time 6 end_time 7 annual_dividend 8 rate_type "
                             "9 rate_value 10 version 11 strike_range 12 start_date 13 end_date",
    "option_history_trade_greeks": "1 contract 2 date 4 start_time 5 end_time 6 annual_dividend 7 rate_type "
                                   "8 rate_value 9 version 10 max_dte 11 strike_range 12 start_date 13 end_date",
    "option_history_greeks_eod": "1 contract 3 start_date 4 end_date 5 annual_dividend 6 rate_type 7 rate_value "
                                 "8 version 9 underlyer_use_nbbo 10 max_dte 11 strike_range",
    "stock_history_quote": "1 symbol 2 date 3 interval 4 start_time 5 end_time 6 venue 7 start_date 8 end_date",
    "stock_history_ohlc": "1 symbol 2 date 3 interval 4 start_time 5 end_time 6 venue 7 start_date 8 end_date",
    "stock_history_trade": "1 symbol 2 date 3 start_time 4 end_time 5 venue 6 start_date 7 end_date",
    "stock_history_trade_quote": "1 symbol 2 date 3 start_time 4 end_time 5 exclusive 6 venue 7 start_date "
                                 "8 end_date",
    "stock_history_eod": "1 symbol 2 start_date 3 end_date",
    "index_history_eod": "1 symbol 2 start_date 3 end_date",
    "interest_rate_history_eod": "1 symbol 2 start_date 3 end_date",
    "option_at_time": "1 contract 2 start_date 3 end_date 4 time_of_day 6 max_dte 7 strike_range",
    "stock_at_time": "1 symbol 2 start_date 3 end_date 4 time_of_day 5 venue",
    "index_at_time_price": "1 symbol 2 start_date 3 end_date 4 time_of_day",
    "option_snapshot": "1 contract 3 max_dte 4 strike_range 5 min_time",
    "option_snapshot_trade": "1 contract 3 strike_range 4 min_time",
    "option_snapshot_greeks": "1 contract 3 annual_dividend 4 rate_type 5 rate_value 6 stock_price 7 version "
                              "8 max_dte 9 strike_range 10 min_time 11 use_market_value",
    "stock_snapshot": "1 symbols 2 venue 3 min_time",
    "index_snapshot": "1 symbols 2 min_time",
    "index_history_ohlc": "1 symbol 2 start_date 3 end_date 4 interval 5 start_time 6 end_time",
    "index_history_price": "1 date 2 symbol 3 interval 4 start_time 5 end_time 6 start_date 7 end_date",
    "calendar_open_today": "",
    "calendar_on_date": "1 date",
    "calendar_year": "1 year",
}


def layout_of(name: str) -> dict[str, int]:
    key = name
    for family in ("option_history_trade_greeks", "option_history_greeks", "option_at_time", "stock_at_time",
                   "option_snapshot_greeks", "stock_snapshot", "index_snapshot"):
        if name.startswith(family + "_") and name != "option_history_greeks_eod":
            key = family
            break
    if name in ("option_snapshot_quote", "option_snapshot_ohlc", "option_snapshot_open_interest",
                "option_snapshot_market_value"):
        key = "option_snapshot"
    words = LAYOUTS[key].split()
    return {field: int(number) for number, field in zip(words[::2], words[1::2])}


# What a call with only its required arguments sends beside the contract: the service's
# defaults, which an optional field carries even when it is false or empty.
DEFAULTS = {
    "interval": "1s", "start_time": "09:30:00", "end_time": "16:00:00", "rate_type": "sofr", "version": "latest",
    "exclusive": True, "underlyer_use_nbbo": False, "use_market_value": False, "venue": "nqb",
}
# A value for every keyword of a full call, and how it goes on the wire when that differs.
FULL = {
    "strike": "475", "right": "put", "date": "2024-01-03", "interval": "1m", "start_time": "09:45:00",
    "end_time": "15:00:00", "annual_dividend": 1.25, "rate_type": corvexa.RateType.TREASURY_M1, "rate_value": 4,
    "version": "1", "max_dte": -3, "strike_range": 7, "start_date": "20240102", "end_date": "2024-01-05",
    "exclusive": False, "underlyer_use_nbbo": True, "venue": corvexa.Venue.UTP_CTA, "timeout_ms": 10_000,
    "min_time": datetime.time(9, 30), "stock_price": 101.5, "use_market_value": True,
}
# The wire form of those of the FULL values that change on their way.
WIRE = {"date": "20240103", "rate_type": "treasury_m1", "rate_value": 4.0, "end_date": "20240105",
        "venue": "utp_cta", "min_time": "09:30:00.000"}
# The time of day of the required sample values as it goes on the wire: its clock form.
SENT_TIME = {"09:30:00": "09:30:00.000"}


def field(number: int, value) -> bytes:
    if isinstance(value, list):  # a repeated text: one entry per element
        return b"".join(field(number, v) for v in value)
    if isinstance(value, bool) or isinstance(value, int):
        return varint(number << 3) + varint(int(value))
    if isinstance(value, float):
        return varint(number << 3 | 1) + struct.pack("<d", value)
    return delimited(number, value if isinstance(value, bytes) else value.encode())


def encode(layout: dict[str, int], values: dict) -> bytes:
    return b"".join(field(layout[k], values[k]) for k in sorted(values, key=layout.__getitem__))


# Only a date of exactly this shape loses its dashes on the wire; any other text is sent as given.
ISO_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")


def wanted_query(name: str, required: tuple, kwargs: dict) -> bytes:
    case = CASES[name]
    layout = layout_of(name)
    given = dict(zip([*case.stubs][:len(required)], required))
    given.update((k, WIRE[k] if k in WIRE and v is FULL[k] else v) for k, v in kwargs.items() if k != "timeout_ms")
    if "time_of_day" in given:
        given["time_of_day"] = SENT_TIME[given["time_of_day"]]
    if isinstance(given.get("symbols"), str):
        given["symbols"] = [given["symbols"]]
    values = {k: v for k, v in DEFAULTS.items() if k in layout}
    if "contract" in layout:
        contract = {"symbol": given.pop("symbol"), "expiration": given.pop("expiration"),
                    "strike": given.pop("strike", "*"), "right": given.pop("right", "both")}
        values["contract"] = encode({"symbol": 1, "expiration": 2, "strike": 3, "right": 4}, contract)
    values.update(given)
    values = {k: (v.replace("-", "") if k.endswith("date") and isinstance(v, str) and ISO_DATE.fullmatch(v) else v)
              for k, v in values.items()}
    return encode(layout, values)


def calls_of(name: str) -> list[dict]:
    """A call at the defaults, and one with every keyword: `date` alone, then the range
    beside everything else where the endpoint takes both."""
    keywords = CASES[name].keyword
    full = {k: FULL[k] for k in keywords}
    if "date" in keywords and "start_date" in keywords:
        single = {k: v for k, v in full.items() if k not in ("start_date", "end_date")}
        ranged = {k: v for k, v in full.items() if k != "date"}
        return [{}, single, ranged]
    return [{}, full]


@pytest.mark.parametrize("name,form", [(n, f) for n in NAMES for f in ("blocking", forms_of(n)[-1])])
def test_the_query_is_byte_exact_for_defaults_and_every_keyword(one_stream_client, orva, name, form):
    case = CASES[name]
    md = one_stream_client.market_data
    for kwargs in calls_of(name):
        orva.scenario({case.rpc: [{"chunks": []}]})
        before = len(request_log(orva))
        assert pull(md, name, form, case.required, kwargs) == []
        sent = request_records(orva)[before:]
        assert len(sent) == 1, kwargs
        assert query_of(base64.b64decode(sent[0]["body_b64"])) == wanted_query(name, case.required, kwargs), kwargs
        # The deadline bounds the whole pull; the call itself carries no grpc-timeout.
        assert sent[0]["timeout_s"] is None


@pytest.mark.parametrize("name", NAMES)
def test_only_the_endpoints_with_a_cut_axis_split_a_range_into_bands(client, orva, name):
    case = CASES[name]
    kwargs = {"start_date": "20240102", "end_date": "20240105"} if "start_date" in case.keyword else {}
    if "interval" in case.keyword and "expiration" not in case.required:
        # A single-symbol pull of a few days of bars is too small a grid to cut; every tick is not.
        kwargs["interval"] = "tick"
    orva.scenario({case.rpc: [{"chunks": []}] * 16})
    before = len(request_log(orva))
    assert pull(client.market_data, name, "blocking", case.required, kwargs) == []
    assert (len(request_log(orva)) - before > 1) == case.fans_out


# ---- Refused input never reaches the server --------------------------------------------------

RIGHT_TEXT = ("invalid option right: 'sideways' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
              "case-insensitive)")
DATE_TEXT = "'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '2024-1-02'"
GREGORIAN = ("'end_date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 "
             "leap rule), got: '20240230'")


ONE_DATE_TEXT = "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '2024-3-15'"
ONE_DATE_GREGORIAN = ("'date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including "
                      "4/100/400 leap rule), got: '2023-02-29'")


def refusals() -> list:
    out = []
    for name in NAMES:
        case = CASES[name]
        for form in forms_of(name):
            if "right" in case.keyword:
                out.append((name, form, case.required, {"right": "sideways"}, RIGHT_TEXT))
            dates = list(case.required)
            if "start_date" in case.stubs and "start_date" not in case.keyword:
                at = [*case.stubs].index("start_date")
                out.append((name, form, tuple(dates[:at] + ["2024-1-02", "20240230"] + dates[at + 2:]), {}, DATE_TEXT))
                out.append((name, form, tuple(dates[:at] + ["20240102", "20240230"] + dates[at + 2:]), {}, GREGORIAN))
            if "date" in case.stubs and "date" not in case.keyword:
                at = [*case.stubs].index("date")
                for bad, text in (("2024-3-15", ONE_DATE_TEXT), ("2023-02-29", ONE_DATE_GREGORIAN)):
                    out.append((name, form, tuple(dates[:at] + [bad] + dates[at + 1:]), {}, text))
    return out


@pytest.mark.parametrize("name,form,required,kwargs,text", refusals())
def test_bad_rights_and_dates_raise_the_mapped_error_and_send_nothing(client, orva, name, form, required, kwargs,
                                                                      text):
    orva.scenario({CASES[name].rpc: [{"chunks": []}]})
    before = len(request_log(orva))
    with pytest.raises(corvexa.InvalidParameterError) as info:
        pull(client.market_data, name, form, required, kwargs)
    assert text in str(info.value)
    assert len(request_log(orva)) == before


@pytest.mark.parametrize("kwargs,exc,text,note", [
    ({"strike_range": 2**31}, OverflowError, "number too large to fit in target type", "strike_range"),
    ({"strike_range": -2**31 - 1}, OverflowError, "number too small to fit in target type", "strike_range"),
    ({"strike_range": 2.0}, TypeError, None, "strike_range"),
    ({"annual_dividend": "1.5"}, TypeError, None, "annual_dividend"),
    ({"rate_value": 2**1100}, OverflowError, None, "rate_value"),
    ({"underlyer_use_nbbo": 1}, TypeError, None, "underlyer_use_nbbo"),
    ({"max_dte": 2**31}, OverflowError, "number too large to fit in target type", "max_dte"),
    ({"timeout_ms": -1}, OverflowError, None, "timeout_ms"),
    ({"rate_type": 3}, TypeError, "expected str or enum value", "rate_type"),
])
def test_bad_numbers_are_refused_by_the_call_with_a_note_and_send_nothing(client, orva, kwargs, exc, text,
                                                                         note):
    before = len(request_log(orva))
    with pytest.raises(exc) as info:
        client.market_data.option_history_greeks_eod("SPY", "20240119", "20240102", "20240105", **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]
    builder = client.market_data.option_history_greeks_eod_builder("SPY", "20240119", "20240102", "20240105")
    with pytest.raises(exc) as info:
        getattr(builder, note)(kwargs[note])
    assert info.value.__notes__ == ["while processing 'value'"]
    assert len(request_log(orva)) == before


def test_floats_take_integers_and_extremes_and_eod_nbbo_none_keeps_false(client, orva, common):
    md = client.market_data
    layout = layout_of("option_history_greeks_eod")
    required = ("SPY", "20240119", "20240102", "20240105")
    base = wanted_query("option_history_greeks_eod", required, {})
    cases = [
        ({"underlyer_use_nbbo": None}, base),
        ({"rate_value": float("inf"), "annual_dividend": -0.5},
         wanted_query("option_history_greeks_eod", required, {"rate_value": float("inf"), "annual_dividend": -0.5})),
    ]
    assert field(layout["underlyer_use_nbbo"], False) in base  # false is on the wire as varint 0
    for kwargs, want in cases:
        orva.scenario({"GetOptionHistoryGreeksEod": [{"chunks": []}]})
        before = len(request_log(orva))
        md.option_history_greeks_eod(*required, **kwargs)
        assert query_of(request_log(orva)[before]) == want


def test_surface_of_the_greeks_classes():
    view = corvexa.MarketDataView
    assert ", underlyer_use_nbbo: bool = False, max_dte: int | None = None, " in view.option_history_greeks_eod.__doc__
    doc = corvexa.OptionHistoryGreeksEodBuilder.__doc__
    assert doc.endswith("Defaults (upstream):\n- `strike`: `\"*\"`\n- `right`: `\"both\"`\n- `rate_type`: `\"sofr\"`\n"
                        "- `version`: `\"latest\"`\n- `underlyer_use_nbbo`: `false`")
    for cls in ("OptionHistoryGreeksEodBuilder", "OptionHistoryTradeGreeksImpliedVolatilityBuilder"):
        assert cls in corvexa.__all__
        with pytest.raises(TypeError):
            getattr(corvexa, cls)()
    eod = corvexa.OptionHistoryGreeksEodBuilder
    for absent in ("date", "interval", "start_time", "end_time"):
        assert not hasattr(eod, absent)
    # Bands may only interleave where the planner can cut the pull.
    assert "bulk_fetch" not in eod.stream.__doc__
    assert "bulk_fetch" in corvexa.OptionHistoryGreeksAllBuilder.stream_async.__doc__


# Stock, end-of-day and rate specifics, each against the query it must send: (endpoint, form,
# required arguments, keywords, the required values and keywords as the wire reads them).
SPECIFICS = [
    # An explicit None keeps the trade-quote's starting `exclusive`, true, in both forms.
    ("stock_history_trade_quote", "blocking", ("SPY",), {"exclusive": None}, ("SPY",), {}),
    ("stock_history_trade_quote", "async", ("SPY",), {"exclusive": None}, ("SPY",), {}),
    # The venue is always written, an empty one too.
    ("stock_history_trade", "blocking", ("SPY",), {"venue": ""}, ("SPY",), {"venue": ""}),
    # Intraday stock dates are the server's to judge: sent as given, or without the dashes
    # of the ISO shape (month and day unchecked).
    ("stock_history_ohlc", "blocking", ("SPY",), {"date": "2024-1-5"}, ("SPY",), {"date": "2024-1-5"}),
    ("stock_history_quote", "list", ("SPY",), {"start_date": "2024-13-45", "end_date": "2024/01/05"}, ("SPY",),
     {"start_date": "20241345", "end_date": "2024/01/05"}),
    # A rate name given as its member goes out as the member's value; date objects as digits.
    ("interest_rate_history_eod", "async", (corvexa.RateType.SOFR, datetime.date(2024, 2, 29), "2024-03-01"), {},
     ("sofr", "20240229", "20240301"), {}),
    ("index_history_eod", "stream", ("SPX", "20240229", "20240301"), {}, ("SPX", "20240229", "20240301"), {}),
]


@pytest.mark.parametrize("name,form,required,kwargs,wire_required,wire_kwargs", SPECIFICS)
def test_stock_and_end_of_day_specifics_reach_the_wire(one_stream_client, orva, name, form, required, kwargs,
                                                     wire_required, wire_kwargs):
    orva.scenario({CASES[name].rpc: [{"chunks": []}]})
    before = len(request_log(orva))
    assert pull(one_stream_client.market_data, name, form, required, kwargs) == []
    sent = request_log(orva)[before:]
    assert [query_of(body) for body in sent] == [wanted_query(name, wire_required, wire_kwargs)]


def test_surface_of_the_stock_and_end_of_day_classes():
    view = corvexa.MarketDataView
    # The blocking trade-quote shows the starting `exclusive`, its awaitable form None.
    assert ", exclusive: bool = True, venue: str | Venue | None = None, " in view.stock_history_trade_quote.__doc__
    assert ", exclusive: bool | None = None, venue: " in view.stock_history_trade_quote_async.__doc__
    assert view.stock_history_quote.__doc__.endswith(
        "Defaults (upstream):\n- `interval`: `\"1s\"`\n- `start_time`: `\"09:30:00\"`\n- `end_time`: `\"16:00:00\"`\n"
        "- `venue`: `\"nqb\"`")
    assert corvexa.StockHistoryTradeQuoteBuilder.__doc__.endswith(
        "- `end_time`: `\"16:00:00\"`\n- `exclusive`: `true`\n- `venue`: `\"nqb\"`")
    # The end-of-day endpoints start with no values to list.
    for name in ("stock_history_eod", "index_history_eod", "interest_rate_history_eod"):
        assert "Defaults (upstream)" not in getattr(view, name).__doc__
        # Its last paragraph says what the awaitable is.
        assert getattr(view, name + "_async").__doc__.rsplit("\n\n", 1)[0].rstrip().endswith(
            "no second runtime is created per call.")
    assert view.stock_history_eod.__doc__.endswith("Velquor plans to avail SIP EOD reports in the near future.")
    setters = {"StockHistoryEodBuilder": ["symbol", "start_date", "end_date", "timeout_ms"],
               "StockHistoryTradeQuoteBuilder": ["date", "start_time", "end_time", "exclusive", "venue", "start_date",
                                                 "end_date", "symbol", "timeout_ms"],
               "InterestRateHistoryEodBuilder": ["symbol", "start_date", "end_date", "timeout_ms"]}
    for cls, names in setters.items():
        builder = getattr(corvexa, cls)
        assert cls in corvexa.__all__
        assert [n for n in vars(builder) if not n.startswith("_") and n not in ("list", "list_async", "stream",
                                                                               "stream_async")] == names, cls
        assert callable(builder.stream) and callable(builder.stream_async)
    assert not hasattr(corvexa.StockHistoryTradeBuilder, "interval")
    # Only the intraday pulls may interleave bands.
    assert "bulk_fetch" in corvexa.StockHistoryQuoteBuilder.stream.__doc__
    assert "bulk_fetch" not in corvexa.StockHistoryEodBuilder.stream.__doc__


# ---- The buffered-size warning -----------------------------------------------------------------

# Bytes per row the warning counts: the in-memory size of each row record.
ROW_BYTES = {"GreeksAllTick": 256, "GreeksEodTick": 384, "GreeksFirstOrderTick": 128, "GreeksSecondOrderTick": 128,
             "GreeksThirdOrderTick": 128, "IvTick": 128, "TradeGreeksAllTick": 320, "TradeGreeksFirstOrderTick": 192,
             "TradeGreeksSecondOrderTick": 192, "TradeGreeksThirdOrderTick": 192,
             "TradeGreeksImpliedVolatilityTick": 128, "QuoteTick": 128, "TradeQuoteTick": 192, "EodTick": 192,
             "InterestRateTick": 64, "TradeTick": 128, "IndexPriceAtTimeTick": 128, "OhlcTick": 128,
             "OpenInterestTick": 64, "MarketValueTick": 64, "PriceTick": 64, "CalendarDay": 64, "OptionContract": 48}


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.messages: list[str] = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def size_rows(name: str) -> tuple[list[str], list]:
    """Headers and five rows of an answer of `name`."""
    if name == "option_list_contracts":
        return ["root", "expiration"], [[("text", "AAPL"), ("number", 20240119)]] * 5
    headers, body, _ = full_table(RECORDS[CASES[name].tick], 5)
    return headers, body


@pytest.mark.parametrize("name", [n for n in CASES if CASES[n].tick in ROW_BYTES])
def test_the_size_warning_counts_the_row_size_of_each_endpoint(peer_config, orva, common, name):
    case = CASES[name]
    size = ROW_BYTES[case.tick]
    peer_config.warn_on_buffered_threshold_bytes = 4 * size
    peer_config.bulk_fetch = "off"  # one request, so the rows are the ones sent
    headers, body = size_rows(name)
    logger = logging.getLogger("corvexa.orva.macros")
    handler = Collect()
    logger.addHandler(handler)
    try:
        with corvexa.Client(api_key="test-key", config=peer_config) as c:
            for rows in (4, 5):
                orva.scenario({case.rpc: [{"chunks": b64([table_chunk(common, headers, body[:rows])])}]})
                getattr(c.market_data, name)(*case.required)
    finally:
        logger.removeHandler(handler)
    warned = [m for m in handler.messages if f'endpoint="{name}"' in m]
    assert len(warned) == 1 and f"row_count=5 bytes_est={5 * size} threshold_bytes={4 * size}" in warned[0]


# ---- Snapshot symbol lists -----------------------------------------------------------------

@pytest.mark.parametrize("name,symbols,kwargs,want", [
    # One str is a list of one: the service's eleven bytes for AAPL at the default venue.
    ("stock_snapshot_quote", "AAPL", {}, bytes.fromhex("0A04 4141504C 1203 6E7162")),
    ("stock_snapshot_ohlc", ["AAPL"], {}, bytes.fromhex("0A04 4141504C 1203 6E7162")),
    ("index_snapshot_price", "SPX", {}, bytes.fromhex("0A03 535058")),
    ("index_snapshot_ohlc", ("SPX", "VIX"), {}, bytes.fromhex("0A03 535058 0A03 564958")),
    # Nothing is split, trimmed or de-duplicated; empty texts and lists travel as given.
    ("index_snapshot_market_value", ["SPX,VIX", " spx", "SPX", "SPX", ""], {},
     b"".join(delimited(1, s.encode()) for s in ["SPX,VIX", " spx", "SPX", "SPX", ""])),
    ("index_snapshot_price", [], {}, b""),
    ("index_snapshot_price", [], {"min_time": ""}, bytes.fromhex("1200")),
    ("stock_snapshot_trade", [], {"venue": "", "min_time": "9:30"}, bytes.fromhex("1200 1A04 393A3330")),
])
def test_snapshot_symbols_travel_as_given_one_entry_each(one_stream_client, orva, name, symbols, kwargs,
                                                         want):
    case = CASES[name]
    md = one_stream_client.market_data
    for form in forms_of(name):
        orva.scenario({case.rpc: [{"chunks": []}]})
        before = len(request_log(orva))
        assert pull(md, name, form, (symbols,), kwargs) == []
        assert [query_of(r) for r in request_log(orva)[before:]] == [want], form


@pytest.mark.parametrize("symbols", [["SPX", 3], 3, None, [b"SPX"]])
def test_snapshot_symbols_refuse_what_is_not_text_and_send_nothing(client, orva, symbols):
    md = client.market_data
    before = len(request_log(orva))
    calls = [lambda: md.index_snapshot_price(symbols), lambda: md.stock_snapshot_quote_async(symbols),
             lambda: md.index_snapshot_ohlc_builder(symbols)]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == ["while processing 'symbols'"]
    builder = md.stock_snapshot_trade_builder("AAPL")
    with pytest.raises(TypeError) as info:
        builder.symbols(symbols)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert len(request_log(orva)) == before


def test_snapshot_builders_replace_symbols_and_keep_their_values_across_runs(one_stream_client, orva):
    builder = one_stream_client.market_data.stock_snapshot_market_value_builder("AAPL")
    assert builder.symbols(["MSFT", "AAPL"]) is builder
    builder.venue("utp_cta")
    orva.scenario({"GetStockSnapshotMarketValue": [{"chunks": []}] * 2})
    before = len(request_log(orva))
    builder.list()
    builder.list()
    want = b"".join([delimited(1, b"MSFT"), delimited(1, b"AAPL"), delimited(2, b"utp_cta")])
    assert [query_of(r) for r in request_log(orva)[before:]] == [want, want]


def test_surface_of_the_snapshot_classes():
    view = corvexa.MarketDataView
    for name in [n for n in NAMES if "snapshot" in n]:
        cls = getattr(corvexa, f"{''.join(p.capitalize() for p in name.split('_'))}Builder")
        assert cls.__name__ in corvexa.__all__
        # Snapshots only fetch: no streaming terminals on their builders.
        assert hasattr(cls, "list") and hasattr(cls, "list_async")
        assert not hasattr(cls, "stream") and not hasattr(cls, "stream_async")
        assert not hasattr(view, f"{name}_stream")
    plain = "-> list[QuoteTick]" in view.option_snapshot_quote.__doc__
    assert plain and "-> QuoteTickList" in view.stock_snapshot_quote.__doc__
    assert "use_market_value: bool = False, timeout_ms" in view.option_snapshot_greeks_all.__doc__
    assert "max_dte" not in view.option_snapshot_trade.__doc__
    assert corvexa.OptionSnapshotGreeksAllBuilder.__doc__.endswith(
        "Defaults (upstream):\n- `strike`: `\"*\"`\n- `right`: `\"both\"`\n- `rate_type`: `\"sofr\"`\n"
        "- `version`: `\"latest\"`\n- `use_market_value`: `false`")
    assert corvexa.StockSnapshotOhlcBuilder.__doc__.endswith("Defaults (upstream):\n- `venue`: `\"nqb\"`")
    assert "Defaults (upstream)" not in corvexa.IndexSnapshotPriceBuilder.__doc__
    assert corvexa.IndexSnapshotPriceBuilder.symbols.__doc__.endswith(
        "Replace the required `symbol` on the pending request.")


@pytest.mark.parametrize("symbol,expiration,kwargs,contract,extra", [
    # An ISO expiration loses its dashes; any other text travels unchanged, unchecked.
    ("SPY", "2024-03-01", {}, ["SPY", "20240301", "*", "both"], b""),
    ("SPY", "2024-13-45", {}, ["SPY", "20241345", "*", "both"], b""),
    ("SPY", "2024-3-01", {"strike": "", "right": "C"}, ["SPY", "2024-3-01", "*", "call"], b""),
    ("SPY", "*", {"strike": "150", "right": "p", "max_dte": -1}, ["SPY", "*", "150", "put"],
     varint(8 << 3) + varint(2**64 - 1)),
    # An empty symbol is left out of the contract.
    ("", "20240301", {"right": "*"}, [None, "20240301", "*", "both"], b""),
])
def test_snapshot_greeks_contracts_take_the_wire_forms(one_stream_client, orva, symbol, expiration, kwargs,
                                                       contract, extra):
    orva.scenario({"GetOptionSnapshotGreeksAll": [{"chunks": []}]})
    before = len(request_log(orva))
    one_stream_client.market_data.option_snapshot_greeks_all(symbol, expiration, **kwargs)
    spec = b"".join(delimited(n, v.encode()) for n, v in enumerate(contract, 1) if v is not None)
    want = (delimited(1, spec) + delimited(4, b"sofr") + delimited(7, b"latest") + extra
            + varint(11 << 3) + varint(0))
    assert [query_of(r) for r in request_log(orva)[before:]] == [want]
# ---- The one-column lists and the option contract list -----------------------------------------

LIST_FORMS = ["blocking", "async", "list", "list_async"]
# 2024-01-02 12:00 ET and 2024-01-03 00:30 ET (05:30 UTC): timestamps in a date column are
# Eastern calendar dates.
NOON_ET, AFTER_MIDNIGHT_ET = 1_704_214_800_000, 1_704_259_800_000
# The cells a list answer may hold and the texts they give; the rows without a value (null,
# unset, a bad price, a short row) are left out.
LIST_CELLS = [
    (("text", "AAPL"), "AAPL"), (("number", 20240102), "20240102"), (("null", 0), None),
    (("price", (150_000, 7)), "150"), (("price", (152_500, 7)), "152.5"), (("price", (1, 20)), None),
    (("text", ""), ""), (("text", "AAPL"), "AAPL"),
]


def list_answer(common, case):
    """Two chunks: the listed column beside another one, the second chunk without headers."""
    headers = ["other", case.column]
    rows = [[("number", i), c] for i, (c, _) in enumerate(LIST_CELLS)] + [[("number", 99)]]
    want = [text for _, text in LIST_CELLS if text is not None]
    if case.column == "date":
        rows += [[("number", 0), ("timestamp", NOON_ET)], [("number", 0), ("timestamp", AFTER_MIDNIGHT_ET)]]
        want += ["20240102", "20240103"]
    return [table_chunk(common, headers, rows[:4], compress=True), table_chunk(common, [], rows[4:])], want


def texts_of(md, name: str, form: str, required: tuple, kwargs: dict):
    if form == "blocking":
        return getattr(md, name)(*required, **kwargs)
    if form == "async":
        return asyncio.run(_awaited(lambda: getattr(md, f"{name}_async")(*required, **kwargs)))
    builder = getattr(md, f"{name}_builder")(*required)
    for key, value in kwargs.items():
        getattr(builder, key)(value)
    return builder.list() if form == "list" else asyncio.run(_awaited(builder.list_async))


@pytest.mark.parametrize("form", LIST_FORMS)
@pytest.mark.parametrize("name", TEXT_NAMES)
def test_lists_give_the_column_texts_in_row_order_in_every_form(client, orva, common, name, form):
    case = CASES[name]
    chunks, want = list_answer(common, case)
    orva.scenario({case.rpc: [{"chunks": b64(chunks)}]})
    got = texts_of(client.market_data, name, form, case.required, {"timeout_ms": 10_000})
    assert type(got) is corvexa.StringList
    assert got.to_list() == want and list(got) == want
    assert repr(got) == f'StringList({len(want)} rows, column="{case.column}")'
    pa = pytest.importorskip("pyarrow")
    table = got.to_arrow()
    assert table.schema == pa.schema([pa.field(case.column, pa.string(), nullable=False)])
    assert table.column(case.column).to_pylist() == want


def c(number: int, text: str) -> bytes:
    return delimited(number, text.encode())


# A call of each list endpoint and its query, byte for byte; the expected bytes are written
# out here rather than read from the endpoint table.
LIST_QUERIES = [
    ("stock_list_symbols", (), {}, b""),
    ("option_list_symbols", (), {}, b""),
    ("index_list_symbols", (), {}, b""),
    ("stock_list_dates", ("TRADE", " AAPL , ,SPY\u3000"), {}, c(1, "TRADE") + c(2, "AAPL") + c(2, "SPY")),
    ("stock_list_dates", (corvexa.RequestType.QUOTE, "AAPL,AAPL"), {}, c(1, "quote") + c(2, "AAPL") * 2),
    ("stock_list_dates", ("", "MSFT"), {}, c(2, "MSFT")),
    ("index_list_dates", ("SPX,VIX",), {}, c(1, "SPX") + c(1, "VIX")),
    ("option_list_expirations", (" AAPL,AAPL ",), {}, c(1, "AAPL")),
    ("option_list_strikes", ("AAPL", "2024-01-19"), {}, c(1, "AAPL") + c(2, "20240119")),
    ("option_list_strikes", ("AAPL", "20240119"), {}, c(1, "AAPL") + c(2, "20240119")),
    ("option_list_strikes", ("AAPL", "2024-1-19"), {}, c(1, "AAPL") + c(2, "2024-1-19")),
    ("option_list_dates", ("trade", "AAPL,MSFT", "2024-01-19"), {},
     c(1, "trade") + delimited(2, c(1, "AAPL,MSFT") + c(2, "20240119") + c(3, "*") + c(4, "both"))),
    ("option_list_dates", ("quote", "AAPL", "20240119"), {"strike": "", "right": "C"},
     c(1, "quote") + delimited(2, c(1, "AAPL") + c(2, "20240119") + c(3, "*") + c(4, "call"))),
    ("option_list_dates", ("quote", "AAPL", "20240119"), {"strike": "150", "right": corvexa.Right.PUT},
     c(1, "quote") + delimited(2, c(1, "AAPL") + c(2, "20240119") + c(3, "150") + c(4, "put"))),
    ("option_list_contracts", ("trade", "2024-01-02"), {}, c(1, "trade") + c(3, "20240102")),
    ("option_list_contracts", ("quote", "20240102"), {"symbol": " AAPL , MSFT", "max_dte": 0},
     c(1, "quote") + c(2, "AAPL") + c(2, "MSFT") + c(3, "20240102") + varint(4 << 3) + varint(0)),
    ("option_list_contracts", ("quote", "20240102"), {"symbol": "AAPL", "max_dte": -1},
     c(1, "quote") + c(2, "AAPL") + c(3, "20240102") + varint(4 << 3) + b"\xff" * 9 + b"\x01"),
]


@pytest.mark.parametrize("name,required,kwargs,want", LIST_QUERIES)
def test_list_queries_are_byte_exact(one_stream_client, orva, name, required, kwargs, want):
    case = CASES[name]
    md = one_stream_client.market_data
    forms = ["blocking", "async", "list", "list_async"]
    if case.column is None:
        forms += ["stream", "stream_async"]
    for form in forms:
        if form in ("list", "list_async") and set(kwargs) - {"timeout_ms", "symbol", "max_dte"}:
            continue  # the builder classes of the date list take no strike or right
        orva.scenario({case.rpc: [{"chunks": []}]})
        before = len(request_log(orva))
        got = pull(md, name, form, required, kwargs) if case.column is None else texts_of(md, name, form, required,
                                                                                             kwargs)
        assert len(got) == 0
        sent = request_records(orva)[before:]
        assert len(sent) == 1, form
        body = base64.b64decode(sent[0]["body_b64"])
        assert query_of(body) == want, form
        if not want:
            assert body.endswith(b"\x12\x00")
        assert sent[0]["timeout_s"] is None


ONE_OF_TWO = ("'symbol' names 2 symbols (AAPL,MSFT); this list cannot say which symbol each value belongs to, "
              "so request one symbol at a time")
LIST_REFUSALS = [
    ("stock_list_dates", ("trade", " , \t"), {}, 'symbol: \'symbol\' (" , \\t") names no symbol'),
    ("index_list_dates", ("",), {}, "symbol: 'symbol' (\"\") names no symbol"),
    ("option_list_expirations", ("MSFT,AAPL",), {}, ONE_OF_TWO),
    ("option_list_strikes", ("aapl,AAPL", "20240119"), {}, "names 2 symbols (AAPL,aapl)"),
    ("option_list_strikes", (",", "20240119"), {}, "names no symbol"),
    ("option_list_dates", ("trade", "AAPL", "20240119"), {"right": "x"},
     RIGHT_TEXT.replace("'sideways'", "'x'")),
    ("option_list_contracts", ("trade", "2024/01/02"), {},
     "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '2024/01/02'"),
    ("option_list_contracts", ("trade", "20230229"), {}, "'date' is not a valid Gregorian date"),
    ("option_list_contracts", ("trade", "20240102"), {"symbol": ""}, "names no symbol"),
]


@pytest.mark.parametrize("name,required,kwargs,text", LIST_REFUSALS)
def test_bad_list_arguments_raise_the_mapped_error_and_send_nothing(client, orva, name, required, kwargs,
                                                                    text):
    case = CASES[name]
    forms = ["blocking", "async"] + (["list", "list_async"] if "right" not in kwargs else [])
    if case.column is None:
        forms += ["stream", "stream_async"]
    orva.scenario({case.rpc: [{"chunks": []}]})
    before = len(request_log(orva))
    for form in forms:
        with pytest.raises(corvexa.InvalidParameterError) as info:
            if case.column is None:
                pull(client.market_data, name, form, required, kwargs)
            else:
                texts_of(client.market_data, name, form, required, kwargs)
        assert text in str(info.value), form
    assert len(request_log(orva)) == before


def test_option_contract_rows_and_table_equal_what_the_server_sent(client, orva, common):
    pa = pytest.importorskip("pyarrow")
    headers = ["root", "expiration", "strike", "right"]
    rows = [[("text", "AAPL"), ("number", 20240119), ("price", (150_000, 7)), ("text", "C")],
            [("text", "AAPL"), ("text", "2024-01-19"), ("number", 155), ("text", "PUT")],
            [("text", "SPY"), ("null", 0), ("price", (475_500, 7)), ("number", 67)]]
    want = [("AAPL", 20240119, 150.0, "C"), ("AAPL", 20240119, 155.0, "P"), ("SPY", 0, 475.5, "C")]
    for form in FORMS:
        orva.scenario({"GetOptionListContracts": [{"chunks": b64([table_chunk(common, headers, rows[:2]),
                                                                  table_chunk(common, [], rows[2:])])}]})
        got = pull(client.market_data, "option_list_contracts", form, ("trade", "20240102"), {})
        assert [(r.symbol, r.expiration, r.strike, r.right) for r in got] == want, form
    orva.scenario({"GetOptionListContracts": [{"chunks": b64([table_chunk(common, headers, rows)])}]})
    listed = client.market_data.option_list_contracts("trade", "20240102")
    assert type(listed) is corvexa.OptionContractList
    table = listed.to_arrow()
    assert table.column_names == ["symbol", "expiration", "strike", "right"]
    assert table.column("right").to_pylist() == ["C", "P", "C"]
    assert table.schema.field("strike").type == pa.float64()


def test_option_contracts_without_a_root_column_fail_to_decode(client, orva, common):
    orva.scenario({"GetOptionListContracts": [{"chunks": b64([table_chunk(common, ["strike"], [[("number", 1)]])])}]})
    with pytest.raises(corvexa.VelquorError, match="required column `root` missing from 1-row DataTable"):
        client.market_data.option_list_contracts("trade", "20240102")


def test_list_status_errors_are_not_retried_or_emptied(client, orva):
    orva.scenario({"GetStockListSymbols": [{"code": 5, "message": "no data"}]})
    before = len(request_log(orva))
    with pytest.raises(corvexa.NotFoundError):
        client.market_data.stock_list_symbols()
    assert len(request_log(orva)) - before == 1


def test_list_surface():
    view = corvexa.MarketDataView
    for name in TEXT_NAMES:
        assert getattr(view, name).__doc__.startswith(f"{name}(self")
        assert " -> StringList" in getattr(view, name).__doc__.split("\n")[0]
    assert view.option_list_dates.__doc__.endswith('Defaults (upstream):\n- `strike`: `"*"`\n- `right`: `"both"`')
    assert "Defaults" not in view.stock_list_symbols.__doc__
    dates = corvexa.OptionListDatesBuilder
    assert not hasattr(dates, "strike") and not hasattr(dates, "right") and not hasattr(dates, "stream")
    assert dates.list.__doc__.endswith("Execute the request and return a typed `StringList` wrapper.\n\nChain "
                                       "`.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\non the "
                                       "result to convert to the downstream representation.")
    contracts = corvexa.OptionListContractsBuilder
    assert all(hasattr(contracts, m) for m in ("symbol", "max_dte", "request_type", "date", "stream", "stream_async"))
    with pytest.raises(TypeError):
        corvexa.StringList()


def test_string_list_protocol(client, orva, common):
    rows = [[("text", t)] for t in "ABC"]
    orva.scenario({"GetStockListSymbols": [{"chunks": b64([table_chunk(common, ["symbol"], rows)])}]})
    got = client.market_data.stock_list_symbols()
    assert len(got) == 3 and got and got[-1] == "C"
    with pytest.raises(IndexError, match=r"^StringList index 3 out of range \(len=3\)$"):
        got[3]
    assert repr(got[::2]) == 'StringList(2 rows, column="symbol")' and got[::2].to_list() == ["A", "C"]
    it = iter(got)
    assert list(it) == ["A", "B", "C"]
    with pytest.raises(StopIteration):
        next(it)
    empty = got[3:]
    assert not empty and empty.to_list() == [] and repr(empty) == 'StringList(0 rows, column="symbol")'
    pd = pytest.importorskip("pandas")
    frame = empty.to_pandas()
    assert list(frame.columns) == ["symbol"] and len(frame) == 0
    assert isinstance(got.to_pandas(), pd.DataFrame)


@pytest.mark.parametrize("form", LIST_FORMS)
def test_a_list_timeout_bounds_the_whole_request_and_zero_means_none(client, orva, common, form):
    slow = {"chunks": b64([table_chunk(common, ["date"], [[("number", 20240102)]])]), "delay_ms_before": 400}
    orva.scenario({"GetStockListDates": [slow, slow]})
    with pytest.raises(corvexa.DeadlineExceededError, match="Request deadline exceeded after 150 ms"):
        texts_of(client.market_data, "stock_list_dates", form, ("trade", "AAPL"), {"timeout_ms": 150})
    assert texts_of(client.market_data, "stock_list_dates", form, ("trade", "AAPL"), {"timeout_ms": 0}).to_list() == [
        "20240102"]
