"""Every long sequence an argument hands the library (an endpoint's symbols, a list call's
subscriptions, the rows of a typed list's constructor) is walked a slice at a time, the
interpreter lock handed over between slices, and an entry it refuses is named by its
place."""
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import _corvexa_testing as hooks
import corvexa as cx
from corvexa import Contract, StreamingClient
from support.local_peers import streaming_config
from support.loop_gaps import assert_holds_the_loop_within, skip_under_sanitizers
from support.sequences import Listed
from support.streaming import CREDS

LONG = 3000  # some slices of the walk
HOW_TO_SUBSCRIBE = " (use Contract.quote() / .trade() / .open_interest() or SecType.OPTION.full_trades())"


@dataclass
class Walk:
    id: str
    arg: str  # the argument's name, which a refused entry's place is given by
    expected: str  # what the refusal says an entry must be
    entry: Callable[[int], Any]  # the n-th good entry
    refuse: Callable[[pytest.FixtureRequest, Any], Any]  # the public call given the sequence
    convert: Callable[[Any], Any]  # the conversion alone, of a sequence it takes
    read_back: Callable[[Any], list]  # what `convert` made, as the numbers of its entries
    tail: str = ""


def subscription(n: int):
    return Contract.stock(f"S{n}").quote()


def on_face(face: str, call: str):
    def refuse(request, subs):
        target = request.getfixturevalue("client").stream if face == "Client.stream" else \
            request.getfixturevalue("streaming_client")
        return getattr(target, call)(subs)
    return refuse


def tick_list(name: str) -> Walk:
    list_cls = getattr(cx, name)
    row_cls = getattr(cx, name.removesuffix("List"))
    extra = {"status": "open"} if row_cls is cx.CalendarDay else {}
    field = next(f for f in ("ms_of_day", "date", "expiration") if hasattr(row_cls(**extra), f))
    return Walk(name, "ticks", row_cls.__name__, lambda n: row_cls(**{field: n}, **extra),
                lambda _, rows: list_cls(rows), list_cls, lambda made: [getattr(r, field) for r in made])


TICK_LISTS = sorted(n for n in dir(cx) if n.endswith("List") and n not in ("StringList", "FlatFileRowList"))
WALKS = [
    Walk("endpoint symbols", "symbols", "str", lambda n: f"S{n}",
         lambda request, symbols: request.getfixturevalue("client").market_data.stock_snapshot_ohlc(symbols),
         lambda symbols: hooks._debug_coerce("symbols", symbols, "symbols"),
         lambda symbols: [int(s.removeprefix("S")) for s in symbols]),
    # Every face converts its list as the hook does, which tells only how many it took.
    *(Walk(f"{face}.{call}", "subs", "a Subscription value", subscription, on_face(face, call),
           hooks._debug_coerce_subscriptions, lambda count: list(range(count)), HOW_TO_SUBSCRIBE)
      for face in ("Client.stream", "StreamingClient") for call in ("subscribe_many", "unsubscribe_many")),
    *(tick_list(name) for name in TICK_LISTS),
]
FORMS = {"list": list, "tuple": tuple, "sequence": Listed}


@pytest.fixture
def streaming_client(peer, tmp_path):
    with StreamingClient(CREDS, streaming_config(peer, tmp_path)) as c:
        yield c


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("walk", WALKS, ids=[w.id for w in WALKS])
def test_a_bad_entry_at_the_end_of_a_long_sequence_names_its_place(request, walk, form):
    """The refusal keeps its class and says the argument, the index, what an entry must be
    and what it found."""
    given = FORMS[form]([*(walk.entry(n) for n in range(LONG)), 5])
    with pytest.raises(TypeError) as raised:
        walk.refuse(request, given)
    assert str(raised.value) == f"{walk.arg}[{LONG}]: expected {walk.expected}, got int{walk.tail}"


CONVERSIONS = [WALKS[0], WALKS[1], *WALKS[5:]]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("walk", CONVERSIONS, ids=[w.arg if w.arg != "ticks" else w.id for w in CONVERSIONS])
def test_a_good_long_sequence_is_taken_whole_and_in_order(walk, form):
    assert walk.read_back(walk.convert(FORMS[form]([walk.entry(n) for n in range(LONG)]))) == list(range(LONG))


MILLION = 1_000_000


def million_rows(row_cls) -> list:
    return [row_cls(ms_of_day=n) for n in range(MILLION)]


# The rows a list is made from: a Python list of row objects, or a typed list of them.
SOURCES = {
    "TradeTickList from a list": (cx.TradeTickList, lambda: million_rows(cx.TradeTick)),
    "TradeTickList from a TradeTickList": (cx.TradeTickList, lambda: cx.TradeTickList(million_rows(cx.TradeTick))),
    "QuoteTickList from a QuoteTickList": (cx.QuoteTickList, lambda: cx.QuoteTickList(million_rows(cx.QuoteTick))),
}


@pytest.mark.serial  # times the event loop
@pytest.mark.parametrize("source", SOURCES)
def test_a_million_rows_made_into_a_list_in_a_thread_hold_the_event_loop_no_longer_than_a_python_walk(source):
    """Made through asyncio.to_thread, a typed list of a million rows, from a list of rows
    or from a typed list of them, offers the lock between every two slices and leaves the
    loop without a tick for less than twice as long as a Python loop over the same rows
    does (6-10 ms against 6-11 ms on a loaded machine). A walk that held the lock
    throughout left 80 ms; one made from a typed list by iterating it, its rows grown as
    they came, 59-65 ms."""
    skip_under_sanitizers()
    list_cls, given = SOURCES[source]
    row_cls = getattr(cx, list_cls.__name__.removesuffix("List"))
    rows = given()

    def walk():
        for row in rows:
            isinstance(row, row_cls)

    lengths, last = [], {}

    def make():
        made = list_cls(rows)
        lengths.append(len(made))
        last["made"] = made[::99_999]
        return made  # let go of on the loop, after the span it is timed over

    assert_holds_the_loop_within(2, walk, make, items=MILLION)
    assert lengths and set(lengths) == {MILLION}
    assert [r.ms_of_day for r in last["made"]] == list(range(0, MILLION, 99_999))


class Overstated:
    """A sequence whose len() claims far more entries than its items give."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("walk", CONVERSIONS, ids=[w.arg if w.arg != "ticks" else w.id for w in CONVERSIONS])
def test_a_sequence_that_overstates_its_length_gives_what_it_holds_or_its_own_error(walk):
    """Nothing is sized by what a user's len() says: a walk by iteration takes the entries
    the sequence gives, one by index meets the sequence's own IndexError past them."""
    entries = [walk.entry(n) for n in range(3)]
    if walk.arg == "symbols":
        with pytest.raises(IndexError):
            walk.convert(Overstated(entries))
    else:
        assert walk.read_back(walk.convert(Overstated(entries))) == [0, 1, 2]
