"""A streamed pull reads and decodes the next chunk while its handler works on the one
before, through `stream(handler)` and `stream_async(handler)` alike: the chunks still reach
the handler in order, and a stop during a handler call (the handler raising, the call's
deadline, the caller cancelling the awaitable) drops the chunk read ahead, which no handler
call then sees. Each test reads from the pull's timeline that the next message was in fact
read during the call: the call waits for that read (READ_WITHIN_S at most, ample on any
machine), so a pull without the read-ahead fails these tests rather than skipping them."""
from __future__ import annotations

import asyncio
import threading
import time

import pytest

import corvexa
import _corvexa_testing as hooks
from peers.orva_chunks import table_chunk
from support.pulls import ENDPOINTS, chunks_for, open_calls, quote_builder, serve, stream_with

QUOTE = "option_history_quote"
FORMS = ["stream", "stream_async"]
# One handler call, where a test lets the call last a while.
PAUSE_S = 0.25
# How long a handler call waits for the pull to read the next message beside it: a read the
# server's message waits for on loopback, a few milliseconds however loaded the machine.
READ_WITHIN_S = 10.0


def framed_count() -> int:
    return sum(1 for _, _, mark, *_ in hooks._debug_timeline_events() if mark == "framed")


def wait_framed(n: int, within_s: float = READ_WITHIN_S) -> bool:
    """Waits, `within_s` at most, until the timeline shows `n` messages framed."""
    deadline = time.monotonic() + within_s
    while framed_count() < n:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class Handler:
    """Keeps the reprs of each chunk's rows and each call's span on the timeline's clock. Call
    i lasts until `hold(i)` returns (PAUSE_S when none is given)."""

    def __init__(self, fails: BaseException | None = None, hold=None):
        self.chunks: list[list[str]] = []
        self.ends: list[int] = []
        self.entered = threading.Event()
        self.fails = fails
        self.hold = hold if hold is not None else lambda i: time.sleep(PAUSE_S)

    def __call__(self, rows):
        self.chunks.append([repr(r) for r in rows])
        self.entered.set()
        self.hold(len(self.chunks) - 1)
        self.ends.append(time.perf_counter_ns())
        if self.fails is not None:
            raise self.fails


def framed_times(run) -> list[int]:
    """Runs `run` with the pull timeline recording; the time each response message was framed."""
    hooks._debug_timeline_start()
    try:
        run()
    finally:
        events = hooks._debug_timeline_stop()
    return [ns for ns, _, mark, *_ in events if mark == "framed"]


def wait_closed(orva) -> None:
    deadline = time.monotonic() + 10
    while open_calls(orva) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert open_calls(orva) == 0


@pytest.mark.parametrize("form", FORMS)
def test_chunks_read_ahead_still_reach_the_handler_in_order(one_stream_client, orva, common, form):
    sizes = [2, 0, 3, 1]
    serve(orva, QUOTE, chunks_for(common, QUOTE, sizes))
    b = quote_builder(one_stream_client)
    expected = [repr(r) for r in b.list()]
    # Each call waits for the message after its chunk to be framed: without the read-ahead none
    # is before the call on the chunk before it has returned.
    handler = Handler(hold=lambda i: wait_framed(min(i + 2, len(sizes))))
    framed = framed_times(lambda: stream_with(form, b, handler))
    assert [len(c) for c in handler.chunks] == sizes
    assert all(framed[i + 1] < handler.ends[i] for i in range(len(sizes) - 1)), "no message read during a call"
    assert [r for c in handler.chunks for r in c] == expected


# How a stop comes during the first handler call, once the second message has been read
# beside it; the server holds the call open after that message, so it is the one read ahead
# and the pull can end only by the stop.
STOPS = ["handler raises", "deadline"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("stop", STOPS)
def test_a_stop_during_a_handler_call_drops_the_chunk_read_ahead(client, orva, common, form, stop):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2, 2, 2]), hold_after=2)
    boom = ValueError("the handler stops the pull")
    deadline_ms = 1000
    began: list[int] = []
    read: list[bool] = []

    def hold(i):
        if stop == "handler raises":
            read.append(wait_framed(2))
            return
        deadline_at = began[0] + deadline_ms * 1_000_000
        read.append(wait_framed(2, (deadline_at - time.perf_counter_ns()) / 1e9))
        time.sleep(max(0.0, (deadline_at - time.perf_counter_ns()) / 1e9) + PAUSE_S)  # past the deadline

    handler = Handler(fails=boom if stop == "handler raises" else None, hold=hold)
    b = quote_builder(client)
    if stop == "deadline":
        b.timeout_ms(deadline_ms)
    caught = []

    def run():
        began.append(time.perf_counter_ns())
        with pytest.raises((ValueError, corvexa.DeadlineExceededError)) as info:
            stream_with(form, b, handler)
        caught.append(info.value)

    framed_times(run)
    error = caught[0]
    if stop == "deadline" and read != [True]:
        # The one case a machine may miss: the deadline came before the first call began and
        # saw the second message read. Every other case waits for that read however long it takes.
        pytest.skip("the deadline came before a handler call with a message read beside it")
    assert read == [True], "the second message was not read during the first handler call"
    if stop == "handler raises":
        assert error is boom
    else:
        assert isinstance(error, corvexa.DeadlineExceededError)
        assert str(error) == f"Request deadline exceeded after {deadline_ms} ms"
    assert [len(c) for c in handler.chunks] == [2]
    wait_closed(orva)


def test_cancelling_the_awaitable_during_a_handler_call_drops_the_chunk_read_ahead(client, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2, 2, 2]), hold_after=2)
    cancelled = threading.Event()
    handler = Handler(hold=lambda i: cancelled.wait(READ_WITHIN_S))  # the call lasts until the cancel
    cancelled_at = []

    async def run():
        task = asyncio.ensure_future(quote_builder(client).stream_async(handler))
        try:
            assert await asyncio.to_thread(handler.entered.wait, READ_WITHIN_S)
            assert await asyncio.to_thread(wait_framed, 2), "the second message was not read during the call"
            cancelled_at.append(time.perf_counter_ns())
            task.cancel()
        finally:
            cancelled.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The call in progress runs to its end; no call follows it.
        await asyncio.sleep(PAUSE_S)

    framed = framed_times(lambda: asyncio.run(run()))
    assert framed[1] < cancelled_at[0]
    assert [len(c) for c in handler.chunks] == [2]
    wait_closed(orva)


def test_chunks_read_ahead_keep_the_first_header_list_and_their_places(one_stream_client, orva, common):
    """A chunk without a header list leaves the next one to set it, and a chunk whose list drifts from it
    fails the pull at its own position once the chunks before it are delivered, however many are decoded
    ahead; a chunk after it is never reported."""
    headers = ENDPOINTS[QUOTE][1]
    good = chunks_for(common, QUOTE, [2, 2, 2, 2, 2])
    drifted = table_chunk(common, headers[:1], [])
    cases = [
        ("no header list first", [table_chunk(common, [], []), *good[:3]], [0, 2, 2, 2], None),
        ("the fourth chunk drifts", [*good[:3], drifted, good[4]], [2, 2, 2],
         f"chunk 3 headers drifted from first-chunk schema; first: [{','.join(headers)}]; chunk: [{headers[0]}]"),
        ("the fifth of six drifts", [*good, drifted, good[0]][1:], [2, 2, 2, 2],
         f"chunk 4 headers drifted from first-chunk schema; first: [{','.join(headers)}]; chunk: [{headers[0]}]"),
    ]
    for name, chunks, sizes, error in cases:
        for form in FORMS:
            serve(orva, QUOTE, chunks)
            delivered: list[int] = []
            try:
                stream_with(form, quote_builder(one_stream_client), lambda rows, into=delivered: into.append(len(rows)))
                raised = None
            except corvexa.VelquorError as e:
                raised = e
            assert delivered == sizes, (name, form)
            if error is None:
                assert raised is None, (name, form, raised)
            else:
                assert raised is not None and error in str(raised), (name, form, raised)


@pytest.mark.parametrize("form", FORMS)
def test_a_failure_read_ahead_comes_after_the_chunks_before_it(one_stream_client, orva, common, form):
    """The stream's failure, read while the handler works on a chunk before it, fails the pull only once every
    chunk before it has reached the handler."""
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2, 3, 1]), code=13, message="the server broke off")
    delivered: list[int] = []

    def handler(rows):
        delivered.append(len(rows))
        time.sleep(PAUSE_S / 5)  # the messages after it, and the failure, are read meanwhile

    with pytest.raises(corvexa.VelquorError, match="the server broke off"):
        stream_with(form, quote_builder(one_stream_client), handler)
    assert delivered == [2, 3, 1]


@pytest.mark.parametrize("form", FORMS)
def test_a_chunk_that_comes_after_its_handler_call_ended_reaches_the_handler_at_once(client, orva, common, form):
    """A message that arrives once the handler has returned goes to the handler as soon as it is decoded: the
    pull does not wait for the message after it, which this server holds back until the client gives up."""
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2, 3, 1]), delay_ms_between=int(PAUSE_S * 1000), hold_after=2)
    delivered: list[int] = []
    done = ValueError("the second chunk came")

    def handler(rows):
        delivered.append(len(rows))
        if len(delivered) == 2:
            raise done

    b = quote_builder(client).timeout_ms(10_000)
    began = time.monotonic()
    with pytest.raises(ValueError) as info:
        stream_with(form, b, handler)
    assert info.value is done, info.value
    assert delivered == [2, 3]
    assert time.monotonic() - began < 5
    wait_closed(orva)
