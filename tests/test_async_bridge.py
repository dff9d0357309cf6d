"""The asyncio bridge's own outcomes: values, converter exceptions, C++ failures inside the
conversion job, core errors, and the refusal without a running loop."""
from __future__ import annotations

import asyncio
import sys
import time

import pytest

import corvexa
import _corvexa_testing as hooks

CASES = [
    (5, "value", None, 5),
    (5, "raise", ValueError, "converter refused"),
    (5, "throw_text", RuntimeError, "convert closure panicked: converter broke"),
    (5, "throw_other", RuntimeError, "convert closure panicked: convert closure panicked"),
    # Short of memory, the interpreter's MemoryError has no text: the awaitable's says what.
    (5, "no_memory", MemoryError, "could not allocate memory for the result in Python"),
    (5, "bad_alloc", MemoryError, "could not allocate memory for the result in Python"),
    (-1, "value", corvexa.ConfigError, "debug request failed"),
    # A C++ failure of the request itself still settles the awaitable.
    (5, "request_throw", RuntimeError, "asyncio bridge task panicked: request broke"),
]


def assert_outcome(run, exc, expected) -> None:
    """`run()` gives `expected`, or raises `exc` with `expected` in its text."""
    if exc is None:
        assert run() == expected
    else:
        with pytest.raises(exc) as info:
            run()
        assert expected in str(info.value)


@pytest.mark.parametrize("value,mode,exc,expected", CASES)
def test_awaitable_outcome(value, mode, exc, expected):
    async def run():
        return await asyncio.wait_for(hooks._debug_async_convert(value, mode), 5)

    assert_outcome(lambda: asyncio.run(run()), exc, expected)


def test_no_running_loop_raises_at_the_call():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks._debug_async_convert(1, "value")


def test_an_outcome_for_a_closed_loop_is_dropped_without_a_word(monkeypatch):
    printed = []
    monkeypatch.setattr(sys, "unraisablehook", printed.append)
    loop = asyncio.new_event_loop()

    async def start():
        # The slow conversion keeps the outcome back until the loop has surely closed.
        return hooks._debug_async_convert(1, "slow")

    fut = loop.run_until_complete(start())
    loop.close()
    # The bridge holds the future until it has dealt with the outcome.
    held = sys.getrefcount(fut)
    deadline = time.monotonic() + 5
    while sys.getrefcount(fut) >= held and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sys.getrefcount(fut) < held, "the outcome was never dealt with"
    assert not fut.done()
    assert printed == []
    # The process carries on.
    assert asyncio.run(asyncio.sleep(0.05, result=True))


def test_an_outcome_for_a_cancelled_future_is_dropped_without_reaching_its_loop(monkeypatch):
    printed = []
    monkeypatch.setattr(sys, "unraisablehook", printed.append)
    loop = asyncio.new_event_loop()

    async def start():
        fut = hooks._debug_async_convert(1, "slow")
        await asyncio.sleep(0.05)  # the conversion is running
        return fut

    fut = loop.run_until_complete(start())
    fut.cancel()
    loop.close()
    time.sleep(0.6)
    # The closed loop is never asked to run a hand-off for a future already cancelled.
    assert printed == []
    assert fut.cancelled()


class RefusingLoop(asyncio.SelectorEventLoop):
    """A loop whose hand-off from another thread fails with `refusal` the first
    `refusals` times, as a process out of memory fails it."""

    def __init__(self, refusals: int, refusal: BaseException):
        super().__init__()
        self.refusals = refusals
        self.refusal = refusal
        self.refused = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.refused < self.refusals:
            self.refused += 1
            raise self.refusal
        return super().call_soon_threadsafe(*args, **kwargs)


HAND_OFF_TEXT = "could not allocate memory to hand the result to its event loop"


# Refused hand-offs: a refusal that passes hands the outcome over as it was; one that
# lasts fails the awaitable with a MemoryError in a value's place (an error stays what it
# was); any other failure is the awaitable's. Never an awaitable that does not settle.
@pytest.mark.parametrize("settling", [False, True], ids=["future", "settling_future"])
@pytest.mark.parametrize(("mode", "refusals", "refusal", "exc", "expected"), [
    ("value", 1, MemoryError(), None, 5),
    ("raise", 5, MemoryError(), ValueError, "converter refused"),
    ("value", 3, MemoryError(), MemoryError, HAND_OFF_TEXT),
    ("value", 50, MemoryError(), MemoryError, HAND_OFF_TEXT),
    ("value", 1, RuntimeError("loop broke"), RuntimeError, "loop broke"),
])
def test_an_outcome_the_loop_refuses_still_settles_the_awaitable(monkeypatch, settling, mode, refusals, refusal,
                                                                   exc, expected):
    printed = []
    monkeypatch.setattr(sys, "unraisablehook", printed.append)
    loop = RefusingLoop(refusals, refusal)

    async def run():
        return await asyncio.wait_for(hooks._debug_async_convert(5, mode, settling), 10)

    try:
        assert_outcome(lambda: loop.run_until_complete(run()), exc, expected)
    finally:
        loop.close()
    assert loop.refused == refusals
    assert printed == []
