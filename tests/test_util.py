"""The `util` submodule's code lookups and conversions, and `split_date_range`."""
from __future__ import annotations

import sys
from datetime import datetime, timezone

import pytest

import corvexa
from corvexa import util


def test_util_is_a_registered_submodule_with_its_functions_in_order():
    assert sys.modules["corvexa.util"] is corvexa.util
    from corvexa.util import condition_name  # noqa: PLC0415
    assert condition_name is util.condition_name
    names = [n for n in dir(util) if not n.startswith("_")]
    assert sorted(names) == sorted([
        "condition_name", "condition_description", "is_cancel", "updates_volume", "quote_condition_name",
        "quote_condition_description", "is_firm", "is_halted", "exchange_name", "exchange_symbol",
        "calendar_status_name", "timestamp_ms", "sequence_signed_to_unsigned", "sequence_unsigned_to_signed"])
    all_ = corvexa.__all__
    assert all_.index("util") == all_.index("Version") + 1
    assert all_.index("split_date_range") + 1 == all_.index("_blocked_kesta_methods")
    assert all_.index("TimeoutError") < all_.index("split_date_range")


@pytest.mark.parametrize("func, code, want", [
    ("condition_name", 0, "REGULAR"),
    ("condition_name", 148, "EXTENDEDHOURSTRADE"),
    ("condition_name", 149, "UNKNOWN"),
    ("condition_name", -1, "UNKNOWN"),
    ("condition_description", 0, "Regular Trade"),
    ("condition_description", 90, ""),
    ("condition_description", 149, ""),
    ("condition_description", 115, "This indicates any trade with size between 1-99."),
    ("is_cancel", 40, True),
    ("is_cancel", 44, True),
    ("is_cancel", 39, False),
    ("is_cancel", 45, False),
    ("is_cancel", -40, False),
    ("updates_volume", 0, True),
    ("updates_volume", 40, False),
    ("updates_volume", 19, False),
    ("updates_volume", 123, False),
    ("updates_volume", 124, True),
    ("updates_volume", 149, False),
    ("quote_condition_name", 38, "NON_COMLIANCE"),
    ("quote_condition_name", 75, "UNKNOWN"),
    ("quote_condition_description", 6, "Fast market -- quotes may not reflect current state"),
    ("quote_condition_description", 75, ""),
    ("is_firm", 0, True),
    ("is_firm", 21, False),
    ("is_firm", -2**31, False),
    ("is_halted", 17, True),
    ("is_halted", 68, True),
    ("is_halted", 23, False),
    ("exchange_name", 77, "24XNationalExchange"),
    ("exchange_name", 78, "UNKNOWN"),
    ("exchange_symbol", 41, "fcec"),
    ("exchange_symbol", 56, "CMEFloor"),
    ("exchange_symbol", -1, "UNKNOWN"),
    ("exchange_name", 74, "EMPTY"),
    ("calendar_status_name", 0, "open"),
    ("calendar_status_name", 3, "weekend"),
    ("calendar_status_name", 4, "UNKNOWN"),
    ("calendar_status_name", -1, "UNKNOWN"),
])
def test_code_lookups(func, code, want):
    got = getattr(util, func)(code)
    assert got == want and type(got) is type(want)
    assert getattr(util, func)(code=code) == want


def test_the_tables_hold_their_stated_shape():
    trade = [util.condition_name(c) for c in range(149)]
    assert len(set(trade)) == 149 and all(n == n.upper() for n in trade)
    assert [c for c in range(149) if util.is_cancel(c)] == [40, 41, 42, 43, 44]
    assert sum(not util.updates_volume(c) for c in range(149)) == 47
    empty = [c for c in range(149) if util.condition_description(c) == ""]
    assert empty == [90, 91, 92, 93, 94, 100, 101, 102, 104, 107, 110, 111, 112, 113, 114, 116, 119, 120, 121, 122,
                     123]
    assert not any(util.is_firm(c) and util.is_halted(c) for c in range(75))
    assert all(util.quote_condition_description(c) for c in range(75))
    assert [c for c in range(78) if util.exchange_name(c) == "EMPTY"] == [74, 76]


def eastern_ms(year, month, day, hour, minute, utc_offset_hours):
    when = datetime(year, month, day, hour - utc_offset_hours, minute, tzinfo=timezone.utc)
    return int(when.timestamp() * 1000)


@pytest.mark.parametrize("date, ms_of_day, want", [
    (20240701, 34_200_000, eastern_ms(2024, 7, 1, 9, 30, -4)),   # daylight time
    (20241215, 0, eastern_ms(2024, 12, 15, 0, 0, -5)),           # standard time
    (20240229, 0, eastern_ms(2024, 2, 29, 0, 0, -5)),
    (0, 34_200_000, None),
    (-20240101, 0, None),
    (20230229, 0, None),
    (20241301, 0, None),
    (18991231, 0, None),
    (20240101, 86_400_000, None),
    (20240101, -1, None),
])
def test_timestamp_ms(date, ms_of_day, want):
    assert util.timestamp_ms(date, ms_of_day) == want
    assert util.timestamp_ms(ms_of_day=ms_of_day, date=date) == want


@pytest.mark.parametrize("signed, unsigned", [
    (0, 0), (1, 1), (-1, 4_294_967_295), (-2_147_483_648, 2_147_483_648), (2_147_483_647, 2_147_483_647),
])
def test_sequence_forms_are_inverse(signed, unsigned):
    assert util.sequence_signed_to_unsigned(signed) == unsigned
    assert util.sequence_unsigned_to_signed(unsigned) == signed


@pytest.mark.parametrize("call, kind, text", [
    (lambda: util.sequence_signed_to_unsigned(2_147_483_648), ValueError,
     "sequence_signed_to_unsigned: 2147483648 is outside the i32 wire range (-2_147_483_648 ..= 2_147_483_647)"),
    (lambda: util.sequence_signed_to_unsigned(-2_147_483_649), ValueError,
     "sequence_signed_to_unsigned: -2147483649 is outside the i32 wire range (-2_147_483_648 ..= 2_147_483_647)"),
    (lambda: util.sequence_unsigned_to_signed(4_294_967_296), ValueError,
     "sequence_unsigned_to_signed: 4294967296 is above the unsigned wire range (0 ..= 2^32 - 1)"),
    (lambda: util.sequence_unsigned_to_signed(-1), OverflowError, None),
    (lambda: util.sequence_signed_to_unsigned(2**63), OverflowError, None),
    (lambda: util.condition_name(2**31), OverflowError, None),
    (lambda: util.condition_name("0"), TypeError, None),
    (lambda: util.timestamp_ms(20240101, 1.5), TypeError, None),
    (lambda: util.is_firm(), TypeError, None),
])
def test_argument_and_range_errors(call, kind, text):
    with pytest.raises(kind) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_conversion_errors_name_the_parameter():
    with pytest.raises(OverflowError) as raised:
        util.sequence_unsigned_to_signed(-1)
    if hasattr(raised.value, "__notes__"):
        assert raised.value.__notes__ == ["while processing 'unsigned_value'"]
    with pytest.raises(TypeError) as raised:
        util.timestamp_ms(20240101, "x")
    if hasattr(raised.value, "__notes__"):
        assert raised.value.__notes__ == ["while processing 'ms_of_day'"]


def test_text_signatures_and_docstrings():
    # Each starts with its signature line and explains itself below it.
    assert util.condition_name.__doc__.startswith("condition_name(code: int) -> str\n\n")
    assert util.is_halted.__doc__.startswith("is_halted(code: int) -> bool\n\n")
    assert "UNKNOWN" in util.exchange_name.__doc__ and "False" in util.is_cancel.__doc__
    assert util.timestamp_ms.__doc__.startswith("timestamp_ms(date: int, ms_of_day: int) -> int | None\n\n")
    assert corvexa.split_date_range.__doc__.startswith("split_date_range(start: str, end: str) -> ")
    assert "UNKNOWN" in util.calendar_status_name.__doc__
    assert "None" in util.timestamp_ms.__doc__ and "daylight" in util.timestamp_ms.__doc__
    assert "ValueError" in util.sequence_signed_to_unsigned.__doc__
    assert "OverflowError" in util.sequence_unsigned_to_signed.__doc__
    assert "365" in corvexa.split_date_range.__doc__ and "20231231" in corvexa.split_date_range.__doc__


@pytest.mark.parametrize("start, end, want", [
    ("20240101", "20240101", [("20240101", "20240101")]),
    ("20230101", "20231231", [("20230101", "20231231")]),
    ("20240101", "20241231", [("20240101", "20241230"), ("20241231", "20241231")]),
    ("20200101", "20231231", [("20200101", "20201230"), ("20201231", "20211230"), ("20211231", "20221230"),
                              ("20221231", "20231230"), ("20231231", "20231231")]),
])
def test_split_date_range(start, end, want):
    assert corvexa.split_date_range(start, end) == want
    assert corvexa.split_date_range(end=end, start=start) == want


@pytest.mark.parametrize("start, end, text", [
    ("2024-01-01", "20240105", "invalid YYYYMMDD date '2024-01-01': must be 8 ASCII digits"),
    ("20240230", "20240305", "invalid YYYYMMDD date '20240230': 2024-02-30 is not a valid Gregorian date in 1900-2100"),
    ("20240101", "2024011", "invalid YYYYMMDD date '2024011': must be 8 ASCII digits"),
    ("x", "y", "invalid YYYYMMDD date 'x': must be 8 ASCII digits"),
    ("2024010\0", "20240105", "invalid YYYYMMDD date '2024010\0': must be 8 ASCII digits"),
    ("20240105", "20240104", "end date 20240104 is before start date 20240105"),
])
def test_split_date_range_refuses_bad_input(start, end, text):
    with pytest.raises(ValueError) as raised:
        corvexa.split_date_range(start, end)
    assert str(raised.value) == text


def test_split_date_range_takes_only_text():
    with pytest.raises(TypeError):
        corvexa.split_date_range(20240101, "20240105")
    with pytest.raises(TypeError):
        corvexa.split_date_range("20240101", b"20240105")
