"""Row classes, typed lists and their iterators: construction, conversion, list protocol."""
from __future__ import annotations

import gc
import operator
import re
import threading

import pytest

import corvexa as cx
import _corvexa_testing as hooks


def test_default_row_and_repr_forms():
    t = cx.TradeTick()
    assert (t.ms_of_day, t.price, t.condition, t.expiration, t.strike, t.right) == (0, 0.0, None, None, None, None)
    assert t.timestamp_ms is None and t.is_cancelled is False
    assert repr(cx.TradeTick(ms_of_day=5, ext_condition2=7)) == (
        "TradeTick(ms_of_day=5, sequence=0, ext_condition1=None, ext_condition2=7, ext_condition3=None, "
        "ext_condition4=None)")
    assert repr(cx.QuoteTick(bid=1.5)) == (
        "QuoteTick(ms_of_day=0, bid_size=0, bid_exchange=None, bid=1.5, bid_condition=None, ask_size=0)")
    assert "bid=2," in repr(cx.QuoteTick(bid=2.0))
    assert repr(cx.PriceTick()) == "PriceTick(ms_of_day=0, price=0, date=0)"
    assert repr(cx.InterestRateTick(date=20240102, rate=5.33)) == "InterestRateTick(date=20240102, rate=5.33)"
    assert repr(cx.MarketValueTick(market_bid=1.5, expiration=20240119, strike=100.0, right="C")) == (
        "MarketValueTick(ms_of_day=0, market_bid=1.5, market_ask=0, market_price=0, date=0)")
    assert repr(cx.OpenInterestTick(expiration=20240119)) == "OpenInterestTick(ms_of_day=0, open_interest=0, date=0)"
    assert repr(cx.OhlcTick(open=187.25, close=187.5, volume=1200)) == (
        "OhlcTick(ms_of_day=0, open=187.25, high=0, low=0, close=187.5, volume=1200)")
    assert repr(cx.CalendarDay(date=20240704, status="full_close")) == (
        'CalendarDay(date=20240704, open_time=0, close_time=0, status="full_close")')
    assert repr(cx.OptionContract(symbol='A"B', strike=150.0, right="C")) == (
        'OptionContract(symbol="A\\"B", expiration=0, strike=150, right="C")')
    assert repr(cx.GreeksFirstOrderTick()) == (
        "GreeksFirstOrderTick(ms_of_day=0, bid=0, ask=0, delta=0, theta=0, vega=0)")


def test_class_docstrings_carry_the_text_signature():
    assert cx.TradeTick.__doc__.startswith("Trade tick. Core unit of trade data.")
    assert cx.TradeTick.__text_signature__.startswith("(*, ms_of_day=0, sequence=0, ext_condition1=None")
    assert cx.CalendarDay.__text_signature__ == "(*, date=0, open_time=0, close_time=0, status)"
    assert cx.GreeksAllTick.__text_signature__.count("lambda_=0.0") == 1
    assert cx.TradeTickList.__text_signature__ == "(ticks=...)"


@pytest.mark.parametrize("call,exc,text,note", [
    (lambda: cx.TradeTick(ms_of_day=None), TypeError, None, "while processing 'ms_of_day'"),
    (lambda: cx.TradeTick(size=2**31), OverflowError, "number too large to fit in target type",
     "while processing 'size'"),
    (lambda: cx.TradeTick(size=-2**31 - 1), OverflowError, "number too small to fit in target type", None),
    (lambda: cx.TradeTick(1), TypeError, "TradeTick.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: cx.TradeTick(foo=1), TypeError, "TradeTick.__new__() got an unexpected keyword argument 'foo'", None),
    (lambda: cx.CalendarDay(), TypeError, "CalendarDay.__new__() missing 1 required keyword argument: 'status'", None),
    # A keyword with no UTF-8 form (a lone surrogate) is no parameter of a row or a list.
    (lambda: cx.TradeTick(**{"\ud800": 1}), TypeError,
     "TradeTick.__new__() got an unexpected keyword argument '\ud800'", None),
    (lambda: cx.TradeTickList(**{"\ud800": []}), TypeError,
     "TradeTickList.__new__() got an unexpected keyword argument '\ud800'", None),
    # One with a NUL character is named whole, not as the parameter before the NUL.
    (lambda: cx.TradeTick(**{"price\0": 1}), TypeError,
     "TradeTick.__new__() got an unexpected keyword argument 'price\0'", None),
    (lambda: cx.TradeTickList(**{"ticks\0": []}), TypeError,
     "TradeTickList.__new__() got an unexpected keyword argument 'ticks\0'", None),
    (lambda: cx.CalendarDay(status=None), TypeError, None, "while processing 'status'"),
    (lambda: cx.OptionContract(symbol=None), TypeError, None, "while processing 'symbol'"),
    (lambda: cx.GreeksAllTick(**{"lambda": 0.3}), TypeError, None, None),
    (lambda: cx.TradeGreeksThirdOrderTick(vera=1.0), TypeError, None, None),
])
def test_constructor_argument_errors(call, exc, text, note):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert note in getattr(info.value, "__notes__", [])


def test_constructor_accepts_index_and_float_conversions_and_full_int64():
    assert cx.TradeTick(size=True, price=3).size == 1
    assert cx.TradeTick(condition=None).condition is None
    assert cx.OhlcTick(volume=2**40).volume == 1099511627776
    assert cx.GreeksAllTick(lambda_=0.3).lambda_ == 0.3
    with pytest.raises(OverflowError):
        cx.OpenInterestTick(open_interest=2**31)


def test_rows_are_immutable_and_compare_by_identity():
    t = cx.TradeTick(price=1.0)
    # The refused assignment names the field, whichever kind of property it is.
    for name, value in [("price", 2.0), ("timestamp_ms", 0), ("is_cancelled", True)]:
        with pytest.raises(AttributeError, match=f"^property '{name}' of 'TradeTick' object has no setter$"):
            setattr(t, name, value)
    with pytest.raises(AttributeError):
        t.extra = 1
    assert cx.TradeTick() != cx.TradeTick()
    assert not hasattr(cx.InterestRateTick(), "timestamp_ms")
    # Equal values are still two rows, hashed as two objects.
    a, b = cx.QuoteTick(bid=1.5, ask=2.0), cx.QuoteTick(bid=1.5, ask=2.0)
    assert a != b and a == a
    assert hash(a) == object.__hash__(a) and len({a, b}) == 2


def test_rows_bound_for_another_process_go_as_arrow():
    import pickle

    pytest.importorskip("pyarrow")
    table = cx.QuoteTickList([cx.QuoteTick(bid=1.5, ask=2.0), cx.QuoteTick(bid=1.25)]).to_arrow()
    back = pickle.loads(pickle.dumps(table))
    assert back.equals(table) and back.column("bid").to_pylist() == [1.5, 1.25]


@pytest.mark.parametrize("row,prop,expected", [
    (cx.TradeTick(date=20240102, ms_of_day=34200000), "timestamp_ms", 1704205800000),
    (cx.TradeTick(date=20240702, ms_of_day=34200000), "timestamp_ms", 1719927000000),
    (cx.TradeQuoteTick(date=20240102, ms_of_day=34200000, quote_ms_of_day=34199000), "quote_timestamp_ms",
     1704205799000),
    (cx.TradeQuoteTick(date=20240102, quote_ms_of_day=86400000), "quote_timestamp_ms", None),
    (cx.EodTick(date=20240102, created_ms_of_day=62100000), "created_timestamp_ms", 1704233700000),
    (cx.EodTick(date=20240102), "last_trade_timestamp_ms", 1704171600000),
    (cx.OhlcTick(date=20240702, ms_of_day=57600000), "timestamp_ms", 1719950400000),
    (cx.TradeGreeksImpliedVolatilityTick(date=20240702, underlying_ms_of_day=34199000), "underlying_timestamp_ms",
     1719926999000),
    *[(cx.TradeTick(date=d, ms_of_day=m), "timestamp_ms", None)
      for d, m in [(20240230, 0), (20240000, 0), (18991231, 0), (21010101, 0), (20240102, 86400000), (20240102, -1)]],
])
def test_computed_timestamps(row, prop, expected):
    assert getattr(row, prop) == expected


@pytest.mark.parametrize("condition,cancelled", [(39, False), (40, True), (44, True), (45, False), (None, False),
                                                 (-2**31, False)])
def test_is_cancelled(condition, cancelled):
    assert cx.TradeTick(condition=condition).is_cancelled is cancelled


# A row keeps a right as a code where the code gives the very text back; every other text
# is kept as given, and None stays apart from "".
@pytest.mark.parametrize("right", [None, "", "C", "P", "X", "CALL", "\0", "\u00e9", "\U0001f600"])
def test_a_row_gives_back_the_right_it_was_given(right):
    assert cx.TradeTick(right=right).right == right
    assert cx.OptionContract(right=right if right is not None else "").right == (right or "")
    row = cx.TradeTick(right=right, expiration=None, strike=2.5)
    assert (row.right, row.expiration, row.strike) == (right, None, 2.5)


def test_a_row_holds_its_values_and_no_more():
    import sys

    # Thirteen values of at most 8 bytes each, a presence byte and the object's header: no
    # copy of the row store's 64-byte-aligned record, nor a binding's header of its own.
    assert sys.getsizeof(cx.QuoteTick()) <= 112
    rows = cx.QuoteTickList([cx.QuoteTick(bid=1.5, expiration=20240119, strike=5.0, right="C")]).to_list()
    assert sys.getsizeof(rows[0]) == sys.getsizeof(cx.QuoteTick())


def test_a_row_is_made_once_and_read_only_as_a_row():
    import pickle
    import sys

    t = cx.TradeTick(price=1.0)
    with pytest.raises(TypeError):
        t.__init__(price=2.0)
    assert t.price == 1.0
    bare = cx.TradeTick.__new__(cx.TradeTick)
    with pytest.raises(TypeError):
        bare.price
    with pytest.raises(TypeError):
        cx.TradeTickList([bare])
    with pytest.raises(TypeError):
        cx.TradeTick.price.fget(cx.QuoteTick())
    # Named as CPython names the type: 'TradeTick' under 3.11, 'corvexa.TradeTick' from 3.12 on.
    with pytest.raises(TypeError) as info:
        pickle.dumps(t)
    assert str(info.value) == f"cannot pickle '{hooks._debug_type_names([t])[0][0]}' object"

    class Sub(cx.TradeTick):
        pass

    s = Sub(price=3.0, right="C")
    assert (type(s), s.price, s.right, cx.TradeTickList([s])[0].price) == (Sub, 3.0, "C", 3.0)
    # Every row holds a reference to its class and lets go of it.
    typed = cx.QuoteTickList([cx.QuoteTick()] * 1000)
    before = sys.getrefcount(cx.QuoteTick)
    rows = typed.to_list()
    held = sys.getrefcount(cx.QuoteTick)  # read apart from the assert, which holds a reference of its own
    del rows
    after = sys.getrefcount(cx.QuoteTick)
    assert (held - before, after) == (1000, before)


def test_list_round_trip_applies_the_contract_rules():
    rows = [cx.TradeTick(expiration=None, strike=5.0), cx.TradeTick(expiration=20250117),
            cx.TradeTick(condition=0, right=""), cx.TradeTick(right="P")]
    back = cx.TradeTickList(rows).to_list()
    assert (back[0].expiration, back[0].strike) == (None, None)
    assert (back[1].expiration, back[1].strike) == (20250117, 0.0)
    assert (back[2].condition, back[2].right) == (0, None)
    assert back[3].right == "P"
    assert back[0] is not rows[0]
    assert cx.MarketValueTickList([cx.MarketValueTick(expiration=0)])[0].expiration is None
    assert cx.OptionContractList([cx.OptionContract(strike=0.0)])[0].right == ""
    assert cx.EodTickList([cx.EodTick(bid_exchange=0)])[0].bid_exchange == 0


class MadeOnDemand:
    """A sequence that makes each row as it is asked for, and keeps none."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return cx.QuoteTick(ms_of_day=i, bid=i + 0.5, bid_exchange=i)


# A typed list, like any sequence whose items live only while they are handed out, is read
# row by row: every row arrives, in order, and none reads as another.
@pytest.mark.parametrize("source", [
    lambda: cx.QuoteTickList([cx.QuoteTick(ms_of_day=i, bid=i + 0.5, bid_exchange=i) for i in range(6)]),
    lambda: MadeOnDemand(6),
])
def test_a_list_made_from_rows_that_live_only_while_read_keeps_every_row(source):
    copy = cx.QuoteTickList(source())
    assert [(r.ms_of_day, r.bid, r.bid_exchange) for r in copy] == [(i, i + 0.5, i) for i in range(6)]
    assert copy.to_arrow().column("ms_of_day").to_pylist() == list(range(6))


@pytest.mark.parametrize("list_cls,row,message", [
    (cx.TradeTickList, cx.TradeTick(right="X"), 'right must be "C" or "P", got "X"'),
    (cx.TradeTickList, cx.TradeTick(right="c"), 'right must be "C" or "P", got "c"'),
    (cx.TradeTickList, cx.TradeTick(right="CALL"), 'right must be "C" or "P", got "CALL"'),
    (cx.OptionContractList, cx.OptionContract(right="X"), 'right must be "C" or "P", got "X"'),
    (cx.CalendarDayList, cx.CalendarDay(status="holiday"),
     'status must be one of open, early_close, full_close, weekend; got "holiday"'),
    (cx.CalendarDayList, cx.CalendarDay(status=" open"),
     'status must be one of open, early_close, full_close, weekend; got " open"'),
])
def test_list_constructor_refuses_bad_right_and_status(list_cls, row, message):
    """The first row that holds one refuses the list, named by its place."""
    good = type(row)(status="open") if list_cls is cx.CalendarDayList else type(row)()
    with pytest.raises(ValueError) as info:
        list_cls([good, good, row, row])
    assert str(info.value) == "ticks[2]: " + message


@pytest.mark.parametrize("ticks,text", [
    (None, "'NoneType' object is not an instance of 'Sequence'"),
    (5, "'int' object is not an instance of 'Sequence'"),
    ("ab", "Can't extract `str` to `Vec`"),
    ([1], "ticks[0]: expected TradeTick, got int"),
    # Named as CPython names the object's type: 'QuoteTick' under 3.11, 'corvexa.QuoteTick'
    # from 3.12 on, where the binding's classes carry their module in their type name.
    ((cx.TradeTick(), cx.QuoteTick()), "ticks[1]: expected TradeTick, got {QuoteTick}"),
])
def test_list_constructor_refuses_what_is_no_sequence_of_its_rows(ticks, text):
    with pytest.raises(TypeError) as info:
        cx.TradeTickList(ticks)
    try:
        operator.index(cx.QuoteTick())
    except TypeError as e:
        quote_tick = re.match(r"'(.*)' object", str(e)).group(1)
    assert str(info.value) == text.replace("{QuoteTick}", quote_tick)
    assert "while processing 'ticks'" in info.value.__notes__


def test_a_list_made_from_a_typed_list_holds_what_one_made_from_its_rows_does():
    """A typed list of the same class gives its records, every slice of them and no more,
    with the presence of a list of rows (every column, no symbols), whatever the source's
    own presence; another class's typed list is refused at its first row, and a subclass
    that iterates otherwise is read as it iterates."""
    rows = [cx.TradeTick(ms_of_day=n, price=n / 4, sequence=-n) for n in range(3000)]  # not whole slices
    projected = hooks._debug_with_presence(cx.TradeTickList(rows), ["ms_of_day", "price"],
                                           row_symbols=[f"S{n}" for n in range(3000)])
    for source in (cx.TradeTickList(rows), projected, projected[::-1]):
        assert cx.TradeTickList(source).to_arrow().equals(cx.TradeTickList(list(source)).to_arrow())
    assert [r.sequence for r in cx.TradeTickList(projected[::-1])[::1000]] == [-2999, -1999, -999]

    with pytest.raises(TypeError, match=r"^ticks\[0\]: expected TradeTick, got .*QuoteTick\n"):
        cx.TradeTickList(cx.QuoteTickList([cx.QuoteTick()]))

    class OneRow(cx.TradeTickList):
        def __iter__(self):
            return iter([cx.TradeTick(ms_of_day=7)])

    assert [r.ms_of_day for r in cx.TradeTickList(OneRow(rows))] == [7]


def test_list_protocol_indexing_and_slicing():
    x = cx.TradeTickList(ticks=[cx.TradeTick(sequence=i) for i in range(3)])
    assert len(x) == 3 and bool(x) and repr(x) == "TradeTickList(3 rows)"
    assert x[-1].sequence == 2 and x[True].sequence == 1
    for bad in (3, -4):
        with pytest.raises(IndexError) as info:
            x[bad]
        assert str(info.value) == f"TradeTickList index {bad} out of range (len=3)"
    for bad in ("a", 1.0):
        with pytest.raises(TypeError):
            x[bad]
    assert [r.sequence for r in x[::-1]] == [2, 1, 0]
    assert isinstance(x[5:], cx.TradeTickList) and len(x[5:]) == 0
    with pytest.raises(ValueError):
        x[::0]
    assert x[0] is not x[0]

    empty = cx.CalendarDayList()
    assert len(empty) == 0 and not empty and repr(empty) == "CalendarDayList(0 rows)"
    with pytest.raises(IndexError, match=r"^CalendarDayList index 0 out of range \(len=0\)$"):
        empty[0]


def test_calendar_status_words_survive_every_path():
    words = ["open", "early_close", "full_close", "weekend"]
    days = cx.CalendarDayList([cx.CalendarDay(status=w) for w in words])
    assert [d.status for d in days] == words
    assert [d.status for d in days.to_list()] == words
    assert [days[i].status for i in range(4)] == words
    assert [d.status for d in days[1::2]] == words[1::2]


def test_iterator_keeps_its_list_alive_and_stays_exhausted():
    import gc
    x = cx.QuoteTickList([cx.QuoteTick(bid=1.0), cx.QuoteTick(bid=2.0)])
    it = iter(x)
    del x  # the iterator reads the list's rows in place
    gc.collect()
    assert type(it).__name__ == "QuoteTickListIter" and iter(it) is it
    assert [r.bid for r in it] == [1.0, 2.0]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_a_row_the_iterator_cannot_make_is_still_next_once_memory_is_back():
    _testcapi = pytest.importorskip("_testcapi")
    x = cx.QuoteTickList([cx.QuoteTick(bid=1.0), cx.QuoteTick(bid=2.0)])
    it = iter(x)
    _testcapi.set_nomemory(0)
    try:
        next(it)
    except MemoryError:
        refused = True
    else:
        refused = False
    finally:
        _testcapi.remove_mem_hooks()
    assert refused
    assert [r.bid for r in it] == [1.0, 2.0]


@pytest.mark.parametrize("use", [next, iter], ids=["next", "iter"])
def test_iterator_is_bound_to_its_thread(use):
    it = iter(cx.TradeTickList([cx.TradeTick(sequence=1), cx.TradeTick(sequence=2)]))
    caught = []

    def other():
        try:
            use(it)
        except BaseException as e:  # noqa: BLE001 - the check raises a BaseException subclass
            caught.append(e)

    # An iterator an earlier test left in a reference cycle is collected here, not by a
    # collection on the thread, which would report it as dropped there.
    gc.collect()
    gc.disable()
    try:
        t = threading.Thread(target=other)
        t.start()
        t.join()
    finally:
        gc.enable()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert str(caught[0]).startswith(
        "assertion `left == right` failed: corvexa::TradeTickListIter is unsendable, but sent to another thread\n")
    assert iter(it) is it and next(it).sequence == 1


def test_iterator_dropped_on_another_thread_is_reported(monkeypatch):
    import sys
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(str(u.exc_value)))
    holder = [iter(cx.TradeTickList())]
    # An iterator an earlier test left in a reference cycle would be reported too if the
    # collector found it on the thread: it is collected here first, and not while it runs.
    gc.collect()
    gc.disable()
    try:
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        gc.enable()
    assert seen == ["corvexa::TradeTickListIter is unsendable, but is being dropped on another thread"]


def test_core_result_hand_offs():
    x = hooks._debug_with_presence(cx.TradeTickList([cx.TradeTick(expiration=20250117, right="P"),
                                                  cx.TradeTick(strike=12.5)]),
                                ["ms_of_day", "right"], single_symbol="SPY")
    plain = hooks._debug_to_pylist(x)
    assert type(plain) is list and [type(r) for r in plain] == [cx.TradeTick, cx.TradeTick]
    assert (plain[0].right, plain[1].expiration, plain[1].strike) == ("P", None, None)
    assert x.to_arrow().column_names == ["symbol", "ms_of_day", "right"]
