"""Every class of the module that defines `==` compares with anything else as Python's own
types do: `==` is False and `!=` True against None, a number, a text and an object of
another of the module's classes, either way round, and no comparison raises. So a key such
as (kind, contract, sec_type) with one slot None works in a dict and in `==`."""
from __future__ import annotations

import pytest

import corvexa
from support.pages import page_text
from corvexa import Contract, Interval, RateType, RequestType, Right, SecType, Venue, Version

# Each class that defines equality: a member, and an equal one made apart where the class
# makes new objects (a member of a string enum is one object).
EQUALS = {
    Contract: (lambda: Contract.stock("SPY"), lambda: Contract.stock("SPY")),
    SecType: (lambda: SecType.OPTION, lambda: SecType.OPTION.full_trades().sec_type),
    Interval: (lambda: Interval.M_1, lambda: Interval.M_1),
    RateType: (lambda: RateType.SOFR, lambda: RateType.SOFR),
    RequestType: (lambda: RequestType.QUOTE, lambda: RequestType.QUOTE),
    Right: (lambda: Right.CALL, lambda: Right.CALL),
    Venue: (lambda: Venue.NQB, lambda: Venue.NQB),
    Version: (lambda: Version.V1, lambda: Version.V1),
}


def classes_with_equality() -> set[type]:
    return {o for o in (getattr(corvexa, n) for n in dir(corvexa))
            if isinstance(o, type) and not issubclass(o, BaseException) and o.__eq__ is not object.__eq__}


def test_the_table_holds_every_class_that_defines_equality():
    assert classes_with_equality() == set(EQUALS)
    # The usage page's claim, which the rows below hold.
    assert ("The slot a subscription lacks is `None`, which a `Contract` or a `SecType` is unequal to, as to "
            "anything not of its class, so keys compare whichever slot they fill.") in page_text("docs/usage.md")


@pytest.mark.parametrize("cls", EQUALS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("other", [None, 0, "SPY", "OPTION", "call", "another class"])
def test_an_object_of_another_type_is_unequal_either_way_round(cls, other):
    value = EQUALS[cls][0]()
    if other == "another class":
        other = Contract.stock("SPY") if cls is not Contract else SecType.STOCK
    assert (value == other) is False and (other == value) is False
    assert (value != other) is True and (other != value) is True
    assert value.__eq__(other) is NotImplemented
    key = ("quote", value, None)
    assert key == ("quote", value, None) and key != ("quote", value, SecType.STOCK)
    assert {key: 1}[("quote", EQUALS[cls][1](), None)] == 1


@pytest.mark.parametrize("cls", EQUALS, ids=lambda c: c.__name__)
def test_equal_objects_stay_equal_and_hash_alike(cls):
    a, b = EQUALS[cls][0](), EQUALS[cls][1]()
    assert a == b and not (a != b) and hash(a) == hash(b)
