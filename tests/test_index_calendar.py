"""The index history and calendar endpoints against the local gRPC peer, beyond what the
table-driven suite covers for every endpoint: the calendar answer's cells and the decode
errors they raise, empty texts and odd dates on the wire, time-of-day bands of a one-day
index pull, and the surface of the fetch-only calendar classes."""
from __future__ import annotations

import base64

import pytest

import corvexa
from peers.orva_chunks import b64, table_chunk
from support.local_peers import client_config
from support.pulls import request_records
from support.wire import delimited, query_of


@pytest.fixture
def client(one_stream_client):
    """Every pull as one request, as `one_stream_client`."""
    return one_stream_client


def sent_queries(orva, before: int) -> list[bytes]:
    return [query_of(base64.b64decode(r["body_b64"])) for r in request_records(orva)[before:]]


def answer(orva, common, rpc: str, headers: list[str], rows: list) -> None:
    orva.scenario({rpc: [{"chunks": b64([table_chunk(common, headers, rows)])}]})


# ---- The calendar answer --------------------------------------------------------------------

CALENDAR_HEADERS = ["date", "type", "open", "close"]


@pytest.mark.parametrize("headers,row,want", [
    (CALENDAR_HEADERS, [("text", "2025-12-25"), ("text", "full_close"), ("null", 0), ("null", 0)],
     (20251225, 0, 0, "full_close")),
    (CALENDAR_HEADERS, [("number", 20251128), ("text", "early_close"), ("text", "09:30:00"), ("text", "13:00:00")],
     (20251128, 34_200_000, 46_800_000, "early_close")),
    (CALENDAR_HEADERS, [("timestamp", 1_735_707_600_000), ("text", "weekend"), ("number", 0), ("number", 86_400_000)],
     (20250101, 0, 86_400_000, "weekend")),
    (CALENDAR_HEADERS, [("timestamp", 1_735_707_599_999), ("text", "open"), ("text", "9:30:00"), ("null", 0)],
     (20241231, 34_200_000, 0, "open")),
    # The one-day answers carry no date column; the times come under either name.
    (["type", "open_time", "close"], [("text", "open"), ("text", "09:30:00"), ("text", "16:00:00")],
     (0, 34_200_000, 57_600_000, "open")),
    (["date", "type", "open_time", "close_time"],
     [("number", 20240102), ("text", "open"), ("text", "09:30:00"), ("number", 57_600_000)],
     (20240102, 34_200_000, 57_600_000, "open")),
    # Both names: the short one is read.
    (["type", "open_time", "open", "close"],
     [("text", "open"), ("text", "10:00:00"), ("text", "09:30:00"), ("null", 0)],
     (0, 34_200_000, 0, "open")),
])
def test_calendar_cells_become_days(client, orva, common, headers, row, want):
    answer(orva, common, "GetCalendarOnDate", headers, [row])
    days = client.market_data.calendar_on_date("2025-12-25")
    assert [(d.date, d.open_time, d.close_time, d.status) for d in days] == [want]


def test_calendar_times_under_their_column_names_reach_arrow(client, orva, common):
    pa = pytest.importorskip("pyarrow")
    answer(orva, common, "GetCalendarYear", ["date", "type", "open_time", "close_time"],
           [[("number", 20240102), ("text", "open"), ("text", "09:30:00"), ("text", "16:00:00")]])
    table = client.market_data.calendar_year_builder("2024").list().to_arrow()
    assert isinstance(table, pa.Table) and table.column_names == ["date", "open_time", "close_time", "status"]
    assert table.column("open_time").to_pylist() == [34_200_000]
    assert table.column("close_time").to_pylist() == [57_600_000]


@pytest.mark.parametrize("headers,row,text", [
    (["date", "open", "close"], [("number", 20240101), ("null", 0), ("null", 0)],
     "required column `type` missing from 1-row DataTable; available headers: date,open,close"),
    (["type"], [("text", "holiday")], 'unknown enum variant "holiday" on field `calendar.type`'),
    (["type"], [("text", 'Open "x"\\')], 'unknown enum variant "Open \\"x\\"\\\\" on field `calendar.type`'),
    (["type"], [("number", 1)], "column 0: expected Text, got Number"),
    (["date", "type"], [("number", 20250230), ("text", "open")],
     'invalid date text "20250230" (expected YYYY-MM-DD or YYYYMMDD)'),
    (["date", "type"], [("number", 0), ("text", "open")], 'invalid date text "0" (expected YYYY-MM-DD or YYYYMMDD)'),
    (["date", "type"], [("timestamp", 4_133_980_800_000), ("text", "open")],
     "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion window"),
    (["type", "open"], [("text", "open"), ("text", "12:60:00")], 'invalid time text "12:60:00" (expected HH:MM:SS)'),
    (["type", "open"], [("text", "open"), ("text", "12:00")], 'invalid time text "12:00" (expected HH:MM:SS)'),
    (["type", "open"], [("text", "open"), ("number", 86_400_001)],
     'invalid time text "86400001" (expected HH:MM:SS)'),
    (["type", "open"], [("text", "open"), ("number", 5_000_000_000)],
     "integer overflow: int64 5000000000 does not fit i32"),
    (["type", "open", "close"], [("text", "open"), ("text", "09:30:00")], "column 2: missing cell"),
])
@pytest.mark.parametrize("name,args", [("calendar_year", ("2025",)), ("calendar_open_today", ())])
def test_calendar_decode_errors_carry_their_texts(client, orva, common, headers, row, text, name, args):
    answer(orva, common, "GetCalendarYear" if name == "calendar_year" else "GetCalendarOpenToday", headers, [row])
    with pytest.raises(corvexa.SchemaMismatchError) as info:
        getattr(client.market_data, name)(*args)
    assert str(info.value).endswith(text)


def test_an_empty_calendar_answer_is_no_error(client, orva, common):
    answer(orva, common, "GetCalendarOpenToday", [], [])
    assert client.market_data.calendar_open_today() == []
    answer(orva, common, "GetCalendarYear", ["date", "open"], [])
    assert len(client.market_data.calendar_year_builder("2025").list()) == 0


# ---- On the wire ------------------------------------------------------------------------------

def text(number: int, value: str) -> bytes:
    return delimited(number, value.encode())


@pytest.mark.parametrize("name,args,kwargs,want", [
    # The year is sent as given, even empty: the query message is then present and empty.
    ("calendar_year", (" 2025",), {}, text(1, " 2025")),
    ("calendar_year", ("abc",), {}, text(1, "abc")),
    ("calendar_year", ("",), {}, b""),
    ("calendar_on_date", ("2024-03-15",), {}, text(1, "20240315")),
    ("calendar_open_today", (), {}, b""),
    # Index history OHLC: an empty interval (a plain string) is left out, an empty start
    # time (an optional string) is sent empty.
    ("index_history_ohlc", ("SPX", "2024-01-02", "20240105"), {"interval": "", "start_time": ""},
     text(1, "SPX") + text(2, "20240102") + text(3, "20240105") + text(5, "") + text(6, "16:00:00")),
    # Index history price: only the symbol sends fields 2 to 5; an empty date is present,
    # an empty interval too (an optional string), an empty end time is not (a plain string).
    # Its dates are not checked: one in another form goes unchanged, a range may run backwards.
    ("index_history_price", ("SPX",), {},
     text(2, "SPX") + text(3, "1s") + text(4, "09:30:00") + text(5, "16:00:00")),
    ("index_history_price", ("",), {"date": "", "interval": "", "end_time": ""},
     text(1, "") + text(3, "") + text(4, "09:30:00")),
    ("index_history_price", ("SPX",), {"date": "2024-1-5", "start_date": "2024-01-08", "end_date": "2024/01/02"},
     text(1, "2024-1-5") + text(2, "SPX") + text(3, "1s") + text(4, "09:30:00") + text(5, "16:00:00")
     + text(6, "20240108") + text(7, "2024/01/02")),
])
def test_texts_go_on_the_wire_as_given(client, orva, name, args, kwargs, want):
    orva.scenario({"Get" + "".join(p.capitalize() for p in name.split("_")): [{"chunks": []}]})
    before = len(request_records(orva))
    getattr(client.market_data, name)(*args, **kwargs)
    sent = request_records(orva)[before:]
    assert len(sent) == 1
    body = base64.b64decode(sent[0]["body_b64"])
    assert query_of(body) == want
    if want == b"":
        assert body.endswith(b"\x12\x00")


TIME_BANDS = [("09:30:00.000", "11:07:29.999"), ("11:07:30.000", "12:44:59.999"), ("12:45:00.000", "14:22:29.999"),
              ("14:22:30.000", "16:00:00.000")]


@pytest.mark.parametrize("name,args,kwargs,fixed,times", [
    ("index_history_price", ("SPX",), {"date": "2024-01-02", "interval": "tick"},
     text(1, "20240102") + text(2, "SPX") + text(3, "tick"), (4, 5)),
    ("index_history_ohlc", ("SPX", "20240102", "2024-01-02"), {"interval": "tick"},
     text(1, "SPX") + text(2, "20240102") + text(3, "20240102") + text(4, "tick"), (5, 6)),
])
def test_a_one_day_tick_pull_is_cut_into_time_of_day_bands(auvrel, orva, name, args, kwargs, fixed,
                                                           times):
    rpc = "Get" + "".join(p.capitalize() for p in name.split("_"))
    orva.scenario({rpc: [{"chunks": []}] * 4})
    before = len(request_records(orva))
    with corvexa.Client(api_key="test-key", config=client_config(auvrel, orva, pool=4)) as c:
        builder = getattr(c.market_data, f"{name}_builder")(*args)
        for key, value in kwargs.items():
            getattr(builder, key)(value)
        builder.stream(lambda chunk: None)
    got = sorted(sent_queries(orva, before))
    want = sorted(b"".join(sorted([fixed, text(times[0], a), text(times[1], b)], key=lambda f: f[0]))
                  for a, b in TIME_BANDS)
    assert got == want


# ---- The surface ----------------------------------------------------------------------------

def test_calendar_arguments_and_fetch_only_classes(client, orva):
    md = client.market_data
    before = len(request_records(orva))
    with pytest.raises(TypeError) as info:
        md.calendar_year(2025)
    assert info.value.args == ("expected str or enum value",)
    assert info.value.__notes__ == ["while processing 'year'"]
    with pytest.raises(TypeError) as info:
        md.calendar_year_builder("2025").year(2025)
    assert info.value.__notes__ == ["while processing 'value'"]
    for factory in (md.calendar_open_today_builder, md.index_history_ohlc_builder):
        with pytest.raises(TypeError):
            factory(1)
    with pytest.raises(TypeError):
        md.index_history_ohlc("SPX", "20240102", "20240105", "1m")  # interval is keyword-only
    assert len(request_records(orva)) == before

    for cls in ("CalendarOpenTodayBuilder", "CalendarOnDateBuilder", "CalendarYearBuilder"):
        builder = getattr(corvexa, cls)
        assert not hasattr(builder, "stream") and not hasattr(builder, "stream_async")
        assert "Defaults (upstream)" not in builder.__doc__
        with pytest.raises(TypeError):
            builder()
    assert hasattr(corvexa.CalendarYearBuilder, "year") and not hasattr(corvexa.CalendarOpenTodayBuilder, "year")
    for cls in ("IndexHistoryOhlcBuilder", "IndexHistoryPriceBuilder"):
        builder = getattr(corvexa, cls)
        assert builder.__doc__.endswith('Defaults (upstream):\n- `interval`: `"1s"`\n- `start_time`: `"09:30:00"`\n'
                                        '- `end_time`: `"16:00:00"`')
        assert "bulk_fetch" in builder.stream.__doc__ and "bulk_fetch" in builder.stream_async.__doc__
    view = corvexa.MarketDataView
    assert view.calendar_year.__doc__.startswith("calendar_year(self, year: str, *, timeout_ms: int | None = None) "
                                                 "-> list[CalendarDay]\n")
    assert view.index_history_price.__doc__.startswith(
        "index_history_price(self, symbol: str, *, date: str | datetime.date | None = None, "
        "interval: str | Interval | None = None, start_time: str | datetime.time | datetime.datetime | None = None, "
        "end_time: str | datetime.time | datetime.datetime | None = None, "
        "start_date: str | datetime.date | None = None, end_date: str | datetime.date | None = None, "
        "timeout_ms: int | None = None) -> PriceTickList\n")
