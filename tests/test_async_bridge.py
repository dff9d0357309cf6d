"""The asyncio bridge's own outcomes: values, converter exceptions, C++ failures inside the
conversion job, core errors, and the refusal without a running loop."""
from __future__ import annotations

import asyncio

import pytest

import corvexa

CASES = [
    (5, "value", None, 5),
    (5, "raise", ValueError, "converter refused"),
    (5, "throw_text", RuntimeError, "convert closure panicked: converter broke"),
    (5, "throw_other", RuntimeError, "convert closure panicked: convert closure panicked"),
    (-1, "value", corvexa.ConfigError, "debug request failed"),
]


@pytest.mark.parametrize("value,mode,exc,expected", CASES)
def test_awaitable_outcome(value, mode, exc, expected):
    async def run():
        return await corvexa._debug_async_convert(value, mode)

    if exc is None:
        assert asyncio.run(run()) == expected
    else:
        with pytest.raises(exc) as info:
            asyncio.run(run())
        assert expected in str(info.value)


def test_no_running_loop_raises_at_the_call():
    with pytest.raises(RuntimeError, match="no running event loop"):
        corvexa._debug_async_convert(1, "value")


def test_an_outcome_for_a_closed_loop_is_dropped_quietly():
    loop = asyncio.new_event_loop()

    async def start():
        return corvexa._debug_async_convert(1, "value")

    fut = loop.run_until_complete(start())
    loop.close()
    assert not fut.done()
    # The bridge tolerates the closed loop; the process carries on.
    assert asyncio.run(asyncio.sleep(0.05, result=True))
