"""The hidden flood benchmarks of streamed delivery: every event reaches the callable in
order, whatever the batch size, a raising callable, or a ring that fills up."""
import sys

import pytest

import corvexa

FLOOD = getattr(corvexa, "__bench_flood_events")
CALLS = getattr(corvexa, "__bench_flood_events_batched_calls")
LIST = getattr(corvexa, "__bench_flood_events_batched_list")
ARROW = getattr(corvexa, "__bench_flood_events_arrow")


def run(fn, n, batch_size):
    """(delivered, what the callable was handed, one entry per call)."""
    calls = []
    args = (n, calls.append) if fn is FLOOD else (n, batch_size, calls.append)
    delivered, elapsed_ns = fn(*args)
    assert isinstance(elapsed_ns, int) and elapsed_ns >= 0
    return delivered, calls


def sequences(fn, calls):
    if fn is ARROW:
        return [s for t in calls for s in t.column("sequence").to_pylist()]
    if fn is LIST:
        return [e.sequence for batch in calls for e in batch]
    return [e.sequence for e in calls]


@pytest.mark.parametrize("fn, n, batch_size, calls_expected", [
    (FLOOD, 0, 0, 0),
    (FLOOD, 5, 0, 5),
    (CALLS, 7, 3, 7),
    (LIST, 0, 4, 0),
    (LIST, 7, 3, 3),        # 3 + 3 + the flushed 1
    (LIST, 5, 0, 5),        # a batch size of 0 delivers one event per batch
    (ARROW, 7, 3, 3),
    (ARROW, 200_000, 65_536, 4),  # more events than the ring holds: none dropped
])
def test_every_event_reaches_the_callable_in_order(fn, n, batch_size, calls_expected):
    if fn is ARROW:
        pytest.importorskip("pyarrow")
    delivered, calls = run(fn, n, batch_size)
    assert delivered == n and len(calls) == calls_expected
    assert sequences(fn, calls) == list(range(n))


def test_the_events_carry_the_synthetic_trade():
    pa = pytest.importorskip("pyarrow")
    _, [event, *_] = run(FLOOD, 2, 0)
    assert type(event) is corvexa.Trade and event.contract.symbol == "SPY"
    assert (event.size, event.price, event.date, event.received_at_ns) == (100, 150.25, 20240315, 0)
    # Past the ring's 131,072 slots every event is built in a slot that held an older one.
    n = 140_000
    _, batches = run(LIST, n, 70_000)
    last = batches[-1][-1]
    assert last.contract.symbol == "SPY" and last.contract.sec_type == "STOCK"
    assert (last.ms_of_day, last.sequence, last.condition, last.size, last.exchange, last.price, last.date,
            last.received_at_ns) == (n - 1, n - 1, 0, 100, 0, 150.25, 20240315, n - 1)
    _, [table] = run(ARROW, 2, 2)
    assert isinstance(table, pa.Table)
    row = table.to_pylist()[1]
    assert (row["ms_of_day"], row["price"], row["expiration"], row["right"], row["ext_condition1"]) == \
        (1, 150.25, None, None, None)


@pytest.mark.parametrize("fn", [FLOOD, CALLS, LIST, ARROW])
def test_a_raising_callable_reaches_the_unraisable_hook_and_the_run_goes_on(fn, monkeypatch):
    if fn is ARROW:
        pytest.importorskip("pyarrow")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))

    def boom(_):
        raise ValueError("boom")

    args = (6, boom) if fn is FLOOD else (6, 2, boom)
    delivered, _ = fn(*args)
    assert delivered == 6
    assert reported == [ValueError] * (6 if fn in (FLOOD, CALLS) else 3)
    assert fn(*((2, 42) if fn is FLOOD else (2, 1, 42)))[0] == 2  # not callable: reported the same way
