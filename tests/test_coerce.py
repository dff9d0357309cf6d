"""Argument converters: dates, times, texts and symbol lists from loosely typed values."""
import datetime as dt
import types

import pytest

import _corvexa_testing as hooks
from corvexa import Interval, Right, Venue
from support.loop_gaps import assert_leaves_the_loop_ticking, skip_under_sanitizers
from support.sequences import Listed

UTC = dt.timezone.utc


class NoOffset(dt.tzinfo):
    def utcoffset(self, d):
        return None

    def dst(self, d):
        return None


class ValueObj:
    def __init__(self, value):
        self.value = value


def coerce(converter, value, name="param"):
    return hooks._debug_coerce(converter, value, name)


@pytest.mark.parametrize(
    "converter, value, expected",
    [
        ("date", "2024-01-02", "2024-01-02"),
        ("date", "not a date", "not a date"),
        ("date", dt.date(2024, 1, 1), "20240101"),
        ("date", dt.datetime(2024, 1, 1, 23, 30), "20240101"),
        ("date", dt.datetime(2024, 1, 1, 3, 30, tzinfo=UTC), "20231231"),
        ("date", dt.datetime(1970, 1, 1, tzinfo=UTC), "19691231"),
        ("date", dt.datetime(2100, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "21001231"),
        ("date", dt.datetime(2024, 1, 1, 12, tzinfo=NoOffset()), "20240101"),
        ("date", dt.time(9, 30), "19000101"),
        ("time", "09:30", "09:30"),
        ("time", dt.datetime(2024, 1, 1, 23, 30), "23:30:00.000"),
        ("time", dt.datetime(2024, 1, 1, 3, 30, tzinfo=UTC), "22:30:00.000"),
        ("time", dt.datetime(2024, 7, 1, 13, 30, tzinfo=UTC), "09:30:00.000"),
        ("time", dt.datetime(1970, 1, 1, tzinfo=UTC), "19:00:00.000"),
        ("time", dt.datetime(2100, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "18:59:59.999"),
        ("time", dt.datetime(2024, 3, 10, 7, 30, tzinfo=dt.timezone(dt.timedelta(hours=-5))), "08:30:00.000"),
        ("time", dt.time(9, 30, 0, 123456), "09:30:00.123"),
        ("time", dt.time(9, 30), "09:30:00.000"),
        ("string", "AAPL", "AAPL"),
        ("string", Interval.M_1, "1m"),
        ("string", Venue.NQB, "nqb"),
        ("string", Right.CALL, "call"),
        ("string", ValueObj("x"), "x"),
        ("symbols", "AAPL", ["AAPL"]),
        ("symbols", ("AAPL", "MSFT"), ["AAPL", "MSFT"]),
        ("symbols", [], []),
    ],
)
def test_converts(converter, value, expected):
    assert coerce(converter, value) == expected


class AwareFields:
    """An aware value that is not a datetime: its UTC fields are what it says they are."""
    tzinfo = UTC

    def __init__(self, **fields):
        self.fields = dict(year=2024, month=1, day=2, hour=0, minute=0, second=0, microsecond=0)
        self.fields.update(fields)

    def date(self):
        return None

    def utcoffset(self):
        return dt.timedelta(0)

    def astimezone(self, tz):
        return types.SimpleNamespace(**self.fields)

    def __repr__(self):
        return f"AwareFields({self.fields})"


OUT_OF_RANGE = [
    dt.datetime(2100, 12, 31, 23, 59, 59, 999999, tzinfo=UTC) + dt.timedelta(microseconds=1),
    dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    # Fields whose milliseconds overflow 64 bits; 2**57 hours are a whole number of 2**64 ms.
    AwareFields(hour=2**57),
    AwareFields(minute=2**62),
    AwareFields(second=-2**62),
]


@pytest.mark.parametrize(
    "converter, value, exc, text",
    [
        ("date", 20240101, AttributeError, None),
        ("time", dt.time(9, 30, tzinfo=UTC), ValueError,
         "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern wall-clock time "
         "or an aware datetime"),
        ("date", dt.time(9, 30, tzinfo=UTC), ValueError, "a time with a tzinfo has no date"),
        *[("date", v, ValueError, repr(v) + " is outside the supported date range") for v in OUT_OF_RANGE],
        ("string", 2024, TypeError, "expected str or enum value"),
        ("string", 550, TypeError, "expected str or enum value"),
        ("string", None, TypeError, "expected str or enum value"),
        ("string", ValueObj(5), TypeError, "'int' object is not an instance of 'str'"),
        ("string", ValueObj(None), TypeError, "'None' is not an instance of 'str'"),
        ("symbols", {"AAPL"}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ("symbols", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("symbols", iter(["AAPL"]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
        ("symbols", ["AAPL", 1], TypeError, "start_date[1]: expected str, got int"),
        ("symbols", ("AAPL", None), TypeError, "start_date[1]: expected str, got None"),
        ("symbols", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ],
)
def test_refuses_with_the_specified_exception_and_a_note(converter, value, exc, text):
    with pytest.raises(exc) as e:
        coerce(converter, value, "start_date")
    if text is not None:
        assert str(e.value).startswith(text)
    assert e.value.__notes__ == ["while processing 'start_date'"]


class Raising:
    tzinfo = UTC

    def date(self):
        return None

    def utcoffset(self):
        raise RuntimeError("from utcoffset")


class BadStrftime:
    def strftime(self, fmt):
        return 42


@pytest.mark.parametrize(
    "converter, value, exc",
    [("date", Raising(), RuntimeError), ("time", BadStrftime(), TypeError), ("date", BadStrftime(), TypeError)],
)
def test_errors_of_the_object_itself_pass_through(converter, value, exc):
    with pytest.raises(exc):
        coerce(converter, value)


LONG = 3000  # some slices of the conversion


@pytest.mark.parametrize("form", [list, tuple, Listed])
@pytest.mark.parametrize("at", [None, 0, 1024, LONG - 1])
def test_a_long_symbol_sequence_is_converted_whole_or_refused_by_its_first_entry_that_is_no_str(form, at):
    """Read a slice at a time, the sequence converts in order; an entry that is no str,
    wherever it is, refuses the whole of it, naming its place."""
    symbols = [f"S{n}" for n in range(LONG)]
    if at is None:
        assert coerce("symbols", form(symbols)) == symbols
        return
    symbols[at] = 7
    with pytest.raises(TypeError) as e:
        coerce("symbols", form(symbols), "symbols")
    assert str(e.value) == f"symbols[{at}]: expected str, got int"
    assert e.value.__notes__ == ["while processing 'symbols'"]


LONG_SYMBOLS = 300_000


@pytest.mark.serial  # times the event loop
def test_a_long_symbol_list_converted_in_a_thread_leaves_the_event_loop_ticking(client):
    """An endpoint's symbols are read with the interpreter lock held, handed over between
    slices: made through asyncio.to_thread, a call whose 300,000 symbols end with one that
    is no str (refused once all are read, with nothing sent) leaves the loop ticking. A
    conversion that held the lock throughout left a gap as long as itself."""
    skip_under_sanitizers()
    symbols = [*(f"S{n}" for n in range(LONG_SYMBOLS)), 7]

    def in_thread():
        with pytest.raises(TypeError, match=rf"^symbols\[{LONG_SYMBOLS}\]: expected str, got int"):
            client.market_data.stock_snapshot_ohlc(symbols)

    assert_leaves_the_loop_ticking(in_thread, items=len(symbols))
