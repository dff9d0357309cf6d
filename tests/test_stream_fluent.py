"""Fluent contracts and subscriptions, and the classes of streamed events."""
import copy
import datetime
import pickle
import struct
import weakref

import pytest

import _corvexa_testing as T
import corvexa
from corvexa import Contract, Right, SecType, Subscription
from support.siphash import siphash13_zero_key


def option(**kw):
    args = dict(expiration="20261218", strike=550, right="C")
    args.update(kw)
    return Contract.option("SPY", **args)


def test_one_option_however_strike_right_and_expiration_are_written():
    base = option()
    for kw in [dict(strike=550.0), dict(strike="550"), dict(right="call"), dict(right=Right.CALL),
               dict(expiration="2026-12-18")]:
        c = option(**kw)
        assert c == base and hash(c) == hash(base), kw
    assert (base.symbol, base.sec_type, base.expiration, base.strike, base.right) == \
        ("SPY", "OPTION", 20261218, 550.0, "C")
    assert str(base) == "SPY OPTION 20261218 C 550"
    assert str(option(strike=550.5, right="p")) == "SPY OPTION 20261218 P 550.5"
    assert option(strike=0.0005).strike == 0.001


@pytest.mark.parametrize("kw, field, text", [
    (dict(expiration="20260230"), "contract.expiration", "not a valid Gregorian date"),
    (dict(expiration=""), "contract.expiration", "cannot parse integer from empty string"),
    (dict(right="both"), "right", "resolves to 'both'"),
    (dict(right="*"), "right", "resolves to 'both'"),
    (dict(right=Right.BOTH), "right", "resolves to 'both'"),
    (dict(right="x"), "right", "invalid option right: 'x'"),
    (dict(right="C\0"), "right", "invalid option right: 'C\0' (expected one of"),
    (dict(strike=0), "contract.strike_thousandths", "strike 0 must be positive"),
    (dict(strike=-5), "contract.strike_thousandths", "strike -5 must be positive"),
    (dict(strike=0.0004), "contract.strike_thousandths", "strike 0.0004 must be positive"),
    (dict(strike="abc"), "contract.strike_thousandths", 'invalid strike price "abc": invalid float literal'),
    (dict(strike=3e6), "contract.strike_thousandths", "strike 3000000 out of i32 range after *1000 scaling"),
])
def test_option_refusals_name_the_field(kw, field, text):
    with pytest.raises(ValueError) as e:
        option(**kw)
    assert str(e.value).startswith(f"configuration error ({field}: ")
    assert text in str(e.value)


@pytest.mark.parametrize("expiration, got", [
    (datetime.date(2026, 12, 18), 'datetime.date; for a date, pass date.strftime("%Y%m%d")'),
    (datetime.datetime(2026, 12, 18, 9, 30), 'datetime.datetime; for a date, pass date.strftime("%Y%m%d")'),
    (20261218, "int"),
    (None, "None"),
])
def test_an_expiration_that_is_no_text_is_refused_with_the_form_it_takes(expiration, got):
    with pytest.raises(TypeError) as e:
        option(expiration=expiration)
    assert str(e.value) == 'expiration: expected a str, "YYYYMMDD" or "YYYY-MM-DD" (such as "20261218"), got ' + got
    assert option(expiration=datetime.date(2026, 12, 18).strftime("%Y%m%d")) == option()


def test_option_argument_types():
    with pytest.raises(TypeError) as e:
        option(strike=[550])
    assert str(e.value).startswith("failed to extract enum StrikeArg ('Int | Float | Text')\n- variant Int (Int): ")
    with pytest.raises(TypeError, match="expected str or enum value"):
        option(right=1)
    with pytest.raises(TypeError):
        Contract.stock(1)
    with pytest.raises(TypeError):
        Contract.option("SPY", "20261218", 550, "C")  # the last three are keyword-only
    for cls in (Contract, Subscription, SecType):
        with pytest.raises(TypeError):
            cls()


class _Refuses:
    """A strike whose int and float conversions raise `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class _Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, text", [
    (ValueError("lone \udc80 surrogate"), "ValueError: lone \\udc80 surrogate"),
    (ValueError("before\0after"), "ValueError: before\0after"),
    (_Unprintable(), "_Unprintable: <exception str() failed>"),
])
def test_a_strike_whose_conversions_raise_is_refused_with_their_texts(error, text):
    with pytest.raises(TypeError) as e:
        option(strike=_Refuses(error))
    assert str(e.value).startswith("failed to extract enum StrikeArg")
    assert str(e.value).count(text) == 2  # the Int and the Float variant


def test_plain_contracts_equality_and_the_fixed_hash():
    aapl = Contract.stock("AAPL")
    assert (aapl.sec_type, aapl.expiration, aapl.strike, aapl.right) == ("STOCK", None, None, None)
    assert (str(aapl), repr(aapl)) == ("AAPL STOCK", "Contract(AAPL STOCK)")
    assert aapl == Contract.stock("AAPL") and not (aapl != Contract.stock("AAPL"))
    assert aapl != Contract.index("AAPL") and aapl != "AAPL STOCK"
    assert str(Contract.index("SPX")) == "SPX INDEX" and Contract.stock("").symbol == ""
    with pytest.raises(TypeError):
        aapl < aapl  # noqa: B015
    with pytest.raises(AttributeError):
        aapl.symbol = "X"
    assert hash(aapl) == _expected_hash(b"AAPL", 0, None, None, None)
    c = option(strike=550.5)
    assert hash(c) == _expected_hash(b"SPY", 1, 20261218, 1, 550500)


def _expected_hash(root, sec, exp, right, strike):
    data = root + b"\xff" + struct.pack("<i", sec)
    for value, fmt in ((exp, "<i"), (right, "<B"), (strike, "<i")):
        data += struct.pack("<Q", 0 if value is None else 1)
        if value is not None:
            data += struct.pack(fmt, value)
    h = siphash13_zero_key(data)
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_subscriptions_and_security_types():
    aapl = Contract.stock("AAPL")
    q = aapl.quote()
    assert (q.kind, q.is_full, q.sec_type, repr(q)) == ("quote", False, None, "Subscription(Quote, AAPL STOCK)")
    assert q.contract == aapl and q.contract is not aapl
    assert [s.kind for s in (aapl.trade(), aapl.open_interest(), aapl.market_value())] == \
        ["trade", "open_interest", "market_value"]
    assert aapl.quote() != aapl.quote()  # identity only

    ft = SecType.OPTION.full_trades()
    assert (ft.kind, ft.is_full, ft.contract) == ("full_trades", True, None)
    assert ft.sec_type == SecType.OPTION and ft.sec_type is not SecType.OPTION
    assert repr(ft) == str(ft) == "Subscription(full Trades, Option)"
    assert repr(SecType.OPTION.full_open_interest()) == "Subscription(full OpenInterest, Option)"
    assert (str(SecType.OPTION), repr(SecType.OPTION), hash(SecType.OPTION)) == ("OPTION", "SecType.OPTION", 1)
    assert [hash(s) for s in (SecType.STOCK, SecType.INDEX, SecType.RATE)] == [0, 2, 3]
    assert SecType.STOCK is SecType.STOCK and SecType.STOCK != SecType.INDEX


SUB = Contract.stock("AAPL").quote()
NO_CONSTRUCTOR = ("Subscription has no constructor (use Contract.quote() / .trade() / .open_interest() or "
                  "SecType.OPTION.full_trades())")


@pytest.mark.parametrize("action, error, text", [
    (lambda: Subscription(), TypeError, NO_CONSTRUCTOR),
    # An object made so, or through a subclass, would hold no value.
    (lambda: Subscription.__new__(Subscription), TypeError, NO_CONSTRUCTOR),
    (lambda: type("Sub", (Subscription,), {}), TypeError, None),
    *((lambda p=p: pickle.dumps(SUB, protocol=p), TypeError, "cannot pickle 'Subscription' object")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)),
    (lambda: copy.copy(SUB), TypeError, None),
    (lambda: copy.deepcopy(SUB), TypeError, None),
    (lambda: weakref.ref(SUB), TypeError, None),
    (lambda: setattr(SUB, "kind", "trade"), AttributeError, None),
    (lambda: setattr(SUB, "extra", 1), AttributeError, None),
    # A getter given another object reads none of its memory as a subscription's.
    *((lambda n=n: getattr(Subscription, n).fget(Contract.stock("AAPL")), TypeError,
       "expected a Subscription object, got 'Contract'") for n in ("kind", "is_full", "contract", "sec_type")),
    (lambda: Subscription.__repr__(SecType.OPTION), TypeError, "expected a Subscription object, got 'SecType'"),
])
def test_a_subscription_is_made_only_by_the_library_and_never_changed_or_copied(action, error, text):
    with pytest.raises(error) as e:
        action()
    if text is not None:
        assert str(e.value).replace("corvexa.", "") == text  # the abi3 module names the class with its module
    assert (SUB.kind, repr(SUB)) == ("quote", "Subscription(Quote, AAPL STOCK)")


def test_the_subscription_class_as_python_and_the_stub_see_it():
    assert (Subscription.__module__, Subscription.__qualname__, repr(Subscription)) == \
        ("corvexa", "Subscription", "<class 'corvexa.Subscription'>")
    assert Subscription.__doc__.startswith("A typed market-data subscription, returned by")
    assert [type(vars(Subscription)[n]) for n in ("kind", "is_full", "contract", "sec_type")] == [property] * 4
    assert Subscription.contract.__doc__ == "The contract of a per-contract subscription; None for a full-stream one."


class Reversed(list):
    """A list whose own iteration a list call follows, as a loop over it does."""

    def __iter__(self):
        return reversed(self)


class Indexed:
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("form", [list, tuple, set, dict.fromkeys, iter, Reversed, Indexed,
                                  lambda subs: (s for s in subs), lambda subs: dict.fromkeys(subs).keys()],
                         ids=["list", "tuple", "set", "dict", "iterator", "list subclass", "sequence", "generator",
                              "keys"])
def test_a_list_call_takes_any_iterable_of_subscriptions(form):
    subs = [Contract.stock(f"S{n}").quote() for n in range(3000)]
    assert T._debug_coerce_subscriptions(form(subs)) == 3000


def test_a_generator_is_read_up_to_its_first_entry_that_is_no_subscription():
    yielded = []

    def entries():
        for entry in [Contract.stock("A").quote(), "B", Contract.stock("C").quote()]:
            yielded.append(entry)
            yield entry
    with pytest.raises(TypeError, match="expected a Subscription value"):
        T._debug_coerce_subscriptions(entries())
    assert len(yielded) == 2


def test_subscription_conversion():
    subs = [Contract.stock("A").quote(), SecType.STOCK.full_trades()]
    assert T._debug_coerce_subscriptions(s for s in subs) == 2
    msg = ("expected a Subscription value (use Contract.quote() / .trade() / .open_interest()"
           " or SecType.OPTION.full_trades())")
    with pytest.raises(TypeError) as e:
        T._debug_coerce_subscription(Contract.stock("A"))
    assert str(e.value) == msg
    with pytest.raises(TypeError, match="expected a Subscription value"):
        T._debug_coerce_subscriptions([subs[0], "A"])
    with pytest.raises(TypeError):
        T._debug_coerce_subscriptions(subs[0])  # one subscription is not an iterable


def test_module_attributes_and_order():
    assert corvexa.__fluent_classes__ == ["Contract", "Subscription", "SecType"]
    assert list(corvexa.__fluent_api__) == ["contract", "subscription", "full_stream", "subscribe"]
    names = corvexa.__all__
    i = names.index("Contract")
    assert names[i:i + 5] == ["Contract", "Subscription", "SecType", "__fluent_api__", "__fluent_classes__"]
    j = names.index("ContractRef")
    assert names[j:j + 24] == [
        "ContractRef", "Connected", "ContractAssigned", "Disconnected", "IndexMarketValue", "LoginSuccess",
        "MarketClose", "MarketOpen", "MarketValue", "Ohlcvc", "OpenInterest", "ParseError", "Ping", "Quote",
        "Reconnected", "ReconnectedServer", "Reconnecting", "ReconnectsExhausted", "ReqResponse", "Restart",
        "ServerError", "Trade", "UnknownControl", "UnknownFrame"]
    assert i < j < names.index("CalendarDay")


def test_event_classes_fields_and_reprs():
    events = {type(e).__name__ + ("" if type(e).__name__ != "Trade" else str(e.sequence)): e
              for e in T._debug_kesta_events()}
    assert not any(isinstance(e, corvexa.UnknownControl) for e in events.values())
    assert {e.kind for e in events.values()} >= {"quote", "trade", "ping", "reconnecting", "unknown_frame"}

    r = events["Reconnecting"]
    assert (r.reason, r.reason_name, r.attempt, r.delay_ms) == (15, "ServerRestarting", 2147483647, 250)
    assert repr(r) == "Reconnecting(reason=15, attempt=2147483647, delay_ms=250)"
    assert repr(events["ReconnectsExhausted"]) == "ReconnectsExhausted(reason=-1, attempts=3)"
    assert events["Disconnected"].reason_name == "TooManyRequests"
    assert [T._debug_disconnected(n).reason_name for n in (10, 11, 19)] == ["Unspecified"] * 3

    q = events["Quote"]
    assert q.contract is not q.contract and repr(q.contract) == repr(q.contract)
    assert repr(q.contract) == ('ContractRef(symbol="AAPL", sec_type="STOCK", expiration=None, right=None, '
                                'strike=None, strike_thousandths=None)')
    assert repr(q) == "Quote(ms_of_day=5, bid_size=10, bid_exchange=1, bid=189.25, bid_condition=0, ask_size=20)"
    assert (q.ask, q.date, q.received_at_ns) == (189.5, 20261218, 9)

    t = events["Trade77"]
    c = t.contract
    assert (c.symbol, c.sec_type, c.expiration, c.right, c.strike, c.strike_thousandths) == \
        ("SPY", "OPTION", 20261218, "C", 550.5, 550500)
    assert repr(c).endswith('expiration=Some(20261218), right=Some("C"), strike=Some(550.5), '
                            'strike_thousandths=Some(550500))')
    assert repr(t) == "Trade(ms_of_day=6, sequence=77, condition=1, size=100, exchange=4, price=123.5)"
    assert repr(events["Trade78"]).endswith("price=100)")

    assert repr(events["Ping"]) == "Ping()" and events["Ping"].payload == b"\x01\x02\x03"
    u = events["UnknownFrame"]
    assert (repr(u), u.code, u.payload) == ("UnknownFrame(code=200)", 200, b"\x09\x08")
    assert repr(events["ServerError"]) == 'ServerError(message="say \\"hi\\"")'
    assert repr(events["ParseError"]) == 'ParseError(message="bad\\nframe")'
    assert repr(events["LoginSuccess"]) == 'LoginSuccess(permissions="perm\\"s")'
    assert (events["ReqResponse"].req_id, events["ReqResponse"].result) == (9, 3)
    assert events["Ohlcvc"].volume == 4294967295 and events["Ohlcvc"].count == 12
    assert repr(events["IndexMarketValue"]) == "IndexMarketValue(ms_of_day=1, market_price=4500.25, date=20261218)"
    assert repr(events["MarketValue"]) == \
        "MarketValue(ms_of_day=2, market_bid=1.5, market_ask=2.5, market_price=2, date=20261218)"
    assert repr(events["ContractAssigned"]) == "ContractAssigned(id=7)"
    assert events["ContractAssigned"].contract.strike == 550.5
    for name in ("Connected", "MarketOpen", "MarketClose", "Reconnected", "ReconnectedServer", "Restart"):
        assert repr(events[name]) == name + "()"
    with pytest.raises(AttributeError):
        q.bid = 1.0
    with pytest.raises(TypeError):
        corvexa.Quote()
