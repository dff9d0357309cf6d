"""The awaitable forms as asyncio code meets them (docs/usage.md): an endpoint's `_async`
call and a builder's `list_async()` and `stream_async(handler)` return an asyncio.Future
already at work, which the helpers that take a future take and the ones that take only a
coroutine refuse; and a `stream_async` stopped while its handler runs hands control back
once that call has returned, with no handler call after it."""
from __future__ import annotations

import asyncio
import threading
import time

import pytest

import corvexa  # noqa: F401  (the module under test, built)
from support.pulls import ENDPOINTS, chunks_for, quote_builder, serve

pytestmark = pytest.mark.asyncio

QUOTE = "option_history_quote"
ROWS = 2

FORMS = {
    "an endpoint's _async": lambda client: client.market_data.option_history_quote_async(*ENDPOINTS[QUOTE][3]),
    "a builder's list_async()": lambda client: quote_builder(client).list_async(),
    "a builder's stream_async(handler)": lambda client: quote_builder(client).stream_async(lambda rows: None),
}


def outcome(value):
    """What a form's future yields: the typed list's length, or None for a stream."""
    return None if value is None else len(value)


@pytest.mark.parametrize("form", FORMS)
async def test_each_awaitable_form_is_a_running_future_that_the_future_helpers_take(client, orva, common, form):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [ROWS]))
    make = FORMS[form]
    expected = None if "stream" in form else ROWS

    call = make(client)
    assert isinstance(call, asyncio.Future)
    assert asyncio.ensure_future(call) is call
    assert outcome(await call) == expected

    gathered = await asyncio.gather(make(client), asyncio.wait_for(make(client), 30), asyncio.shield(make(client)))
    assert [outcome(v) for v in gathered] == [expected] * 3
    done, pending = await asyncio.wait([make(client)], timeout=30)
    assert not pending and [outcome(f.result()) for f in done] == [expected]
    async with asyncio.timeout(30):
        assert outcome(await make(client)) == expected

    # The page's form inside a TaskGroup: a coroutine that awaits the call.
    async def awaited():
        return await make(client)

    async with asyncio.TaskGroup() as tg:
        task = tg.create_task(awaited())
    assert outcome(task.result()) == expected

    # The helpers that take only a coroutine refuse the future; the call goes on to its end.
    for create in (asyncio.create_task, asyncio.get_running_loop().create_task):
        refused = make(client)
        with pytest.raises(TypeError, match="a coroutine was expected"):
            create(refused)
        assert outcome(await refused) == expected
    with pytest.raises(ExceptionGroup) as raised:
        async with asyncio.TaskGroup() as tg:
            refused = make(client)
            tg.create_task(refused)
    assert [type(e) for e in raised.value.exceptions] == [TypeError]
    assert outcome(await refused) == expected


# What the handler's first call takes: long beside the 0.1 s the stop lands after.
HANDLER_SECONDS = 1.0


async def stopped(how: str, call, entered: threading.Event):
    """Awaits `call` under the stop `how` names, landing about 0.1 s in or once the handler
    has begun; returns the exception that reached the caller."""
    try:
        if how == "asyncio.wait_for":
            await asyncio.wait_for(call, 0.1)
        elif how == "asyncio.timeout":
            async with asyncio.timeout(0.1):
                await call
        else:  # a TaskGroup whose other task fails once the handler runs

            async def fail_once_called():
                await asyncio.to_thread(entered.wait, 30)
                raise LookupError("the other task")

            async def streamed():
                await call

            async with asyncio.TaskGroup() as tg:
                tg.create_task(streamed())
                tg.create_task(fail_once_called())
    except (TimeoutError, ExceptionGroup) as e:
        return e
    raise AssertionError("the stop did not reach the caller")


@pytest.mark.parametrize("how", ["asyncio.wait_for", "asyncio.timeout", "a TaskGroup's other task failing"])
async def test_a_stream_stopped_while_its_handler_runs_hands_back_control_once_the_call_returned(
        client, orva, common, how):
    # Chunks ready for many calls, and the stream held open after them: only the stop ends it.
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1, 1]), hold_after=4)
    entered = threading.Event()
    calls, returned_at = [], []

    def slow(rows):
        calls.append(time.monotonic())
        entered.set()
        time.sleep(HANDLER_SECONDS if len(calls) == 1 else 0)
        returned_at.append(time.monotonic())

    started = time.monotonic()
    raised = await stopped(how, quote_builder(client).timeout_ms(0).stream_async(slow), entered)
    raised_at = time.monotonic()
    if not calls and how != "a TaskGroup's other task failing":
        pytest.skip("the first chunk came after the stop (a loaded machine): no handler call was in flight")
    if isinstance(raised, ExceptionGroup):
        assert [type(e) for e in raised.exceptions] == [LookupError]
    # The caller sees the stop only after the call in flight has returned...
    assert len(returned_at) == 1 and raised_at >= returned_at[0] >= calls[0] + HANDLER_SECONDS
    assert raised_at - started >= HANDLER_SECONDS
    # ...and no handler call begins after it.
    await asyncio.sleep(0.3)
    assert len(calls) == 1
