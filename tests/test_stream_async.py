"""Builder `stream_async(handler)` against the local gRPC peer: chunks handed one at a time
to a handler on worker threads, the handler's exception as the awaitable's, refusals
inside the handler, cancellation and stream failures."""
from __future__ import annotations

import asyncio
import base64
import gc
import json
import logging
import threading
import time
import warnings

import pytest

import corvexa
import _corvexa_testing as hooks
from peers.orva_chunks import b64
from support.pulls import ENDPOINTS, STREAMING, chunks_for, open_calls, serve

pytestmark = pytest.mark.asyncio

QUOTE = "option_history_quote"


def quote_builder(client):
    return client.market_data.option_history_quote_builder(*ENDPOINTS[QUOTE][3])


def calls_made(orva) -> int:
    return json.loads((orva.control_dir / "state.json").read_text())["calls"]


async def eventually(check, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("name", STREAMING)
async def test_chunks_reach_the_handler_one_at_a_time_in_order_off_the_loop_thread(one_stream_client, orva, common,
                                                                                   name):
    client = one_stream_client
    chunks = chunks_for(common, name, [2, 0, 3, 1])
    serve(orva, name, chunks, delay_ms_between=5)
    builder = getattr(client.market_data, f"{name}_builder")(*ENDPOINTS[name][3])
    expected = []
    builder.stream(lambda rows: expected.append([repr(r) for r in rows]))

    serve(orva, name, chunks)
    seen, threads, depths, active, overlaps = [], set(), [], [0], []

    def handler(rows):
        active[0] += 1
        overlaps.append(active[0] > 1)
        assert type(rows) is list
        seen.append([repr(r) for r in rows])
        threads.add(threading.get_ident())
        depths.append(hooks._debug_delivery_handler_depth())
        time.sleep(0.01)
        active[0] -= 1
        return False  # any return value keeps the stream going

    assert await builder.stream_async(handler) is None
    assert seen == expected and [len(c) for c in seen] == [2, 0, 3, 1]
    assert not any(overlaps)
    assert threading.get_ident() not in threads
    assert depths == [1, 1, 1, 1]
    assert hooks._debug_delivery_handler_depth() == 0


async def test_the_handlers_exception_is_raised_as_is_and_stops_delivery(client, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1, 1, 1]))
    boom = ValueError("handler says no")
    calls, depths = [], []

    def handler(rows):
        calls.append(len(rows))
        depths.append(hooks._debug_delivery_handler_depth())
        if len(calls) == 2:
            raise boom

    with pytest.raises(ValueError) as info:
        await quote_builder(client).stream_async(handler)
    assert info.value is boom
    assert info.value.__traceback__ is not None
    assert calls == [1, 1] and depths == [1, 1]
    await eventually(lambda: open_calls(orva) == 0)


async def test_a_handlers_stop_iteration_settles_as_a_runtime_error_caused_by_it(client, orva, common):
    # asyncio refuses a StopIteration as a future's exception; handed over as it stands,
    # the awaitable never settled.
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]))
    calls = []

    def handler(rows):
        calls.append(len(rows))
        next(iter(()))

    with pytest.raises(RuntimeError, match="^the stream_async handler raised StopIteration$") as info:
        await asyncio.wait_for(quote_builder(client).stream_async(handler), 30)
    assert isinstance(info.value.__cause__, StopIteration)
    assert calls == [1]
    await eventually(lambda: open_calls(orva) == 0)


async def test_a_stream_whose_event_loop_closed_stops_without_calling_the_handler_again(client, orva, common):
    # The peer sends two chunks and then holds the call until the client gives it up: a
    # stream that went on after its loop closed would wait there with the handler called twice.
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]), hold_after=2)
    calls, entered, release = [], threading.Event(), threading.Event()

    def handler(rows):
        calls.append(len(rows))
        entered.set()
        release.wait(10)

    def start_then_close_the_loop():
        loop = asyncio.new_event_loop()

        async def start():
            return quote_builder(client).stream_async(handler)
        loop.run_until_complete(start())
        assert entered.wait(10)
        loop.close()
        release.set()

    await asyncio.to_thread(start_then_close_the_loop)
    await eventually(lambda: open_calls(orva) == 0)
    assert calls == [1]


async def test_a_handler_returning_an_awaitable_fails_the_stream_with_type_error(client, orva, common):
    class Awaitable:
        def __await__(self):
            yield

    ran = []

    async def coroutine_handler(rows):
        ran.append(rows)

    for handler, shown in ((coroutine_handler, "coroutine"), (lambda rows: Awaitable(), "Awaitable")):
        serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1]))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(TypeError, match=f"handler returned an awaitable \\({shown}\\)"):
                await quote_builder(client).stream_async(handler)
            gc.collect()
        assert not [w for w in caught if "never awaited" in str(w.message)]
    assert ran == []


@pytest.mark.parametrize("handler", [None, 42, "not callable"])
async def test_a_non_callable_handler_is_accepted_and_fails_only_when_a_chunk_arrives(client, orva, common, handler):
    serve(orva, QUOTE, [])
    assert await quote_builder(client).stream_async(handler) is None
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1]))
    with pytest.raises(TypeError, match="not callable"):
        await quote_builder(client).stream_async(handler)


async def test_an_empty_response_never_calls_the_handler(client, orva):
    serve(orva, QUOTE, [])
    calls = []
    assert await quote_builder(client).stream_async(handler=calls.append) is None
    assert calls == []


async def test_arguments_and_a_missing_event_loop_are_refused_before_anything_starts(client, orva):
    builder = quote_builder(client)
    with pytest.raises(TypeError):
        builder.stream_async()
    with pytest.raises(TypeError):
        builder.stream_async(print, print)
    before = calls_made(orva)
    with pytest.raises(RuntimeError, match="no running event loop"):
        await asyncio.to_thread(builder.stream_async, print)
    assert calls_made(orva) == before


async def test_synchronous_calls_inside_the_handler_are_refused_and_a_caught_refusal_keeps_streaming(
        client, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]))
    builder = quote_builder(client)
    refused = []

    def handler(rows):
        for call in (lambda: client.market_data.option_history_quote(*ENDPOINTS[QUOTE][3]),
                     lambda: quote_builder(client).list(),
                     lambda: quote_builder(client).stream(print)):
            try:
                call()
            except corvexa.VelquorError as e:
                refused.append(str(e))

    assert await builder.stream_async(handler) is None
    assert len(refused) == 9
    assert all("from inside a Python streaming delivery handler" in text for text in refused)

    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]))
    calls = []

    def uncaught(rows):
        calls.append(rows)
        client.market_data.option_history_quote(*ENDPOINTS[QUOTE][3])

    with pytest.raises(corvexa.VelquorError, match="streaming delivery handler"):
        await builder.stream_async(uncaught)
    assert len(calls) == 1


async def test_awaitable_methods_inside_the_handler_are_not_refused_but_need_the_callers_loop(
        client, orva, common):
    # The handler runs on a worker thread without an event loop: an awaitable method
    # called there fails with asyncio's own error, and one handed to the caller's loop runs.
    trade = ENDPOINTS["option_history_trade"]
    orva.scenario({
        ENDPOINTS[QUOTE][0]: [{"chunks": b64(chunks_for(common, QUOTE, [1, 1]))}],
        trade[0]: [{"chunks": b64(chunks_for(common, "option_history_trade", [3]))}],
    })
    loop = asyncio.get_running_loop()
    direct, scheduled = [], []

    async def fetch_trades():
        return await client.market_data.option_history_trade_async(*trade[3])

    def handler(rows):
        try:
            client.market_data.option_history_trade_async(*trade[3])
        except Exception as e:  # noqa: BLE001
            direct.append(e)
        scheduled.append(asyncio.run_coroutine_threadsafe(fetch_trades(), loop))

    await quote_builder(client).stream_async(handler)
    assert [type(e) for e in direct] == [RuntimeError, RuntimeError]
    assert "no running event loop" in str(direct[0])
    results = await asyncio.gather(*(asyncio.wrap_future(f) for f in scheduled))
    assert [len(r) for r in results] == [3, 3]


async def awaited_with(how: str, awaitable):
    """`awaitable` awaited in a task that `how` cancels: "task.cancel()" once the test says
    so (returns the task), "asyncio.wait_for" and "asyncio.timeout" after 0.3 s."""
    if how == "asyncio.wait_for":
        return asyncio.ensure_future(asyncio.wait_for(awaitable, 0.3))

    async def bounded():
        async with asyncio.timeout(0.3):
            return await awaitable
    return asyncio.ensure_future(bounded() if how == "asyncio.timeout" else awaitable)


@pytest.mark.parametrize("how, seen", [("task.cancel()", asyncio.CancelledError),
                                       ("asyncio.wait_for", TimeoutError), ("asyncio.timeout", TimeoutError)])
async def test_cancelling_while_the_handler_runs_closes_the_stream_and_settles_once_the_call_returned(
        client, orva, common, caplog, how, seen):
    # The stream closes at once; the caller sees the cancellation only once the running
    # call has returned, and that call's late exception is logged.
    caplog.set_level(logging.WARNING, logger="corvexa.python")
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]), hold_after=2)
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()
    calls = []

    def handler(rows):
        calls.append(threading.get_ident())
        entered.set()
        try:
            release.wait(5)
            raise ValueError("raised after the cancel")
        finally:
            returned.set()

    task = await awaited_with(how, quote_builder(client).timeout_ms(0).stream_async(handler))
    await asyncio.to_thread(entered.wait, 5)
    if how == "task.cancel()":
        task.cancel()
    await eventually(lambda: open_calls(orva) == 0)
    await asyncio.sleep(0.4)
    assert not task.done()
    release.set()
    with pytest.raises(seen):
        await task
    assert returned.is_set()

    def logged():
        return [r for r in caplog.records if r.name == "corvexa.python" and "raised after the cancel" in r.getMessage()]

    await eventually(lambda: logged())
    assert logged()[0].levelno == logging.WARNING
    await asyncio.sleep(0.2)
    assert len(calls) == 1


@pytest.mark.filterwarnings("ignore::pytest.PytestWarning")
def test_a_cancel_during_a_handler_call_whose_loop_then_closes_leaves_nothing_running(orva, common, peer_config):
    # The cancellation waits for the call; a loop closed meanwhile takes none, and the call
    # still ends the stream.
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]), hold_after=2)
    entered, release = threading.Event(), threading.Event()
    client = corvexa.Client(api_key="k", config=peer_config)
    loop = asyncio.new_event_loop()
    try:
        def handler(rows):
            entered.set()
            release.wait(5)

        async def start():
            return asyncio.ensure_future(quote_builder(client).timeout_ms(0).stream_async(handler))

        task = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.to_thread(entered.wait, 5))
        task.cancel()
        loop.run_until_complete(asyncio.sleep(0.05))
        assert not task.done()
    finally:
        loop.close()
        release.set()
    asyncio.run(eventually(lambda: open_calls(orva) == 0))
    client.close()


async def test_an_exception_of_a_banded_pull_cancelled_during_its_handler_call_is_logged_not_settled(
        client, orva, common, caplog):
    # A pull cut into bands: one band delivers a chunk whose handler raises once the
    # awaitable has been cancelled, the other is held at the server.
    caplog.set_level(logging.WARNING, logger="corvexa.python")
    trade = "option_history_trade"
    orva.scenario({ENDPOINTS[trade][0]: [{"chunks": b64(chunks_for(common, trade, [1]))},
                                         {"chunks": [], "hold_after": 0}]})
    calls, entered, release = [], threading.Event(), threading.Event()

    def handler(rows):
        calls.append(len(rows))
        entered.set()
        release.wait(10)
        raise ValueError("raised once cancelled")

    builder = client.market_data.option_history_trade_builder(*ENDPOINTS[trade][3]).date("20240102")
    task = asyncio.ensure_future(builder.stream_async(handler))
    assert await asyncio.to_thread(entered.wait, 10)
    task.cancel()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    await eventually(lambda: any("raised once cancelled" in r.getMessage() for r in caplog.records
                                 if r.name == "corvexa.python" and r.levelno == logging.WARNING))
    assert calls == [1]
    await eventually(lambda: open_calls(orva) == 0)


async def test_a_stream_failure_after_delivered_rows_is_not_retried(client, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2, 2]), code=14, message="backend restarting")
    before = calls_made(orva)
    delivered = []
    with pytest.raises(corvexa.UnavailableError, match="backend restarting"):
        await quote_builder(client).stream_async(delivered.append)
    assert [len(c) for c in delivered] == [2, 2]
    assert calls_made(orva) == before + 1


async def test_a_deadline_passing_during_a_handler_call_wins_once_the_call_returned_and_its_exception_is_logged(
        client, orva, common, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa.python")
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1]))
    calls = []

    returned = threading.Event()

    def slow(rows):
        calls.append(rows)
        time.sleep(0.6)
        returned.set()
        raise ValueError("raised after the deadline")

    with pytest.raises(corvexa.DeadlineExceededError, match="after 200 ms"):
        await quote_builder(client).timeout_ms(200).stream_async(slow)
    assert returned.is_set(), "the deadline's error reached the caller while the handler still ran"
    await eventually(lambda: any("raised after the deadline" in r.getMessage() for r in caplog.records))
    assert len(calls) == 1


async def test_concurrent_calls_keep_their_own_outcome_and_snapshot(client, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [1, 1, 1]))
    builder = quote_builder(client)
    kept = []

    def failing(rows):
        raise KeyError("only this call fails")

    first = builder.stream_async(failing)
    builder.symbol("QQQ")  # later setters do not reach a call already made
    second = builder.stream_async(kept.extend)
    outcomes = await asyncio.gather(first, second, return_exceptions=True)
    assert isinstance(outcomes[0], KeyError) and outcomes[1] is None
    assert len(kept) == 3
    bodies = (orva.control_dir / "requests.jsonl").read_text().splitlines()[-2:]
    assert sum(b"QQQ" in base64.b64decode(json.loads(line)["body_b64"]) for line in bodies) == 1

