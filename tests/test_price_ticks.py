"""The price-shaped row classes (price, market value, interest rate, index price at a time):
their signatures, what survives the trip through a typed list, and their Arrow columns."""
from __future__ import annotations

import pytest

import corvexa as cx

TRADE_SHAPE = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4",
               "condition", "size", "exchange", "price", "date"]
COLUMNS = {
    cx.PriceTick: ["ms_of_day", "price", "date"],
    cx.InterestRateTick: ["date", "rate"],
    cx.MarketValueTick: ["ms_of_day", "market_bid", "market_ask", "market_price", "date", "expiration", "strike",
                         "right"],
    cx.IndexPriceAtTimeTick: TRADE_SHAPE,
}


def test_signatures_list_every_attribute_in_record_order():
    assert cx.PriceTick.__text_signature__ == "(*, ms_of_day=0, price=0.0, date=0)"
    assert cx.InterestRateTick.__text_signature__ == "(*, date=0, rate=0.0)"
    assert cx.MarketValueTick.__text_signature__ == (
        "(*, ms_of_day=0, market_bid=0.0, market_ask=0.0, market_price=0.0, date=0, expiration=None, strike=None, "
        "right=None)")
    assert cx.IndexPriceAtTimeTick.__text_signature__ == (
        "(*, ms_of_day=0, sequence=0, ext_condition1=None, ext_condition2=None, ext_condition3=None, "
        "ext_condition4=None, condition=None, size=0, exchange=None, price=0.0, date=0)")


@pytest.mark.parametrize("row,attr,given,through_list", [
    (cx.MarketValueTick(strike=5.0), "strike", 5.0, None),  # no expiration: no contract
    (cx.MarketValueTick(expiration=20240119), "strike", None, 0.0),
    (cx.MarketValueTick(expiration=20240119), "right", None, None),
    (cx.MarketValueTick(expiration=0), "expiration", 0, None),
    (cx.MarketValueTick(right=""), "right", "", None),
    (cx.IndexPriceAtTimeTick(condition=0), "condition", 0, 0),  # a held 0 is not an absent code
    (cx.IndexPriceAtTimeTick(), "condition", None, None),
    (cx.IndexPriceAtTimeTick(exchange=None), "exchange", None, None),
])
def test_values_through_a_typed_list(row, attr, given, through_list):
    assert getattr(row, attr) == given
    list_cls = getattr(cx, type(row).__name__ + "List")
    assert getattr(list_cls([row])[0], attr) == through_list


def test_refusals_name_their_argument():
    with pytest.raises(ValueError) as info:
        cx.MarketValueTickList(ticks=[cx.MarketValueTick(right="c")])
    assert str(info.value) == 'ticks[0]: right must be "C" or "P", got "c"'
    assert info.value.__notes__ == ["while processing 'ticks'"]
    with pytest.raises(TypeError) as info:
        cx.IndexPriceAtTimeTick(size=None)
    assert info.value.__notes__ == ["while processing 'size'"]
    with pytest.raises(TypeError) as info:
        cx.PriceTickList(ticks=[cx.IndexPriceAtTimeTick()])
    assert info.value.__notes__ == ["while processing 'ticks'"]


@pytest.mark.parametrize("row_cls", list(COLUMNS))
def test_a_constructed_list_exports_every_column_without_symbol(row_cls):
    table = getattr(cx, row_cls.__name__ + "List")([row_cls(), row_cls()]).to_arrow()
    assert table.column_names == COLUMNS[row_cls]
    nullable = {f.name for f in table.schema if f.nullable}
    expected = {"expiration", "strike", "right"} if row_cls is cx.MarketValueTick else set()
    if row_cls is cx.IndexPriceAtTimeTick:
        expected = {"ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4", "condition", "exchange"}
    assert nullable == expected


def test_index_price_codes_are_null_only_when_absent():
    rows = [cx.IndexPriceAtTimeTick(exchange=5, ext_condition1=0), cx.IndexPriceAtTimeTick()]
    d = cx.IndexPriceAtTimeTickList(rows).to_arrow().to_pydict()
    assert d["exchange"] == [5, None] and d["ext_condition1"] == [0, None] and d["size"] == [0, 0]
