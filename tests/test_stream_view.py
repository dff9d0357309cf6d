"""`Client.stream` against the local login, historical and streaming peers: callback
delivery, subscriptions, reconnect, faults, and the close with its drain wait."""
import asyncio
import contextlib
import sys
import threading
import time
import warnings

import pytest

import corvexa
from corvexa import Contract, SecType
from support.local_peers import client_config, streaming_config
from support.pages import page_text
from support.signals import sigint_after
from support.streaming import CLOSE_WARNING, DRAIN_WARNING, Seen, Stuck, eventually, quotes


@pytest.fixture
def client(auvrel, orva, peer, tmp_path):
    auvrel.reset()
    c = corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=streaming_config(peer, tmp_path)))
    yield c
    c.close()


def test_delivery_subscriptions_and_stop_through_the_view(client, peer):
    stream = client.stream
    assert type(stream) is corvexa.StreamView and client.stream is not stream
    assert (stream.is_streaming(), stream.ring_capacity(), stream.millis_since_last_event()) == (False, 0, None)
    assert repr(client) == "Client(market_data=connected, streaming=none)"
    with pytest.raises(corvexa.NetworkError, match="streaming not started -- call start_streaming\\(\\) first"):
        stream.subscribe(Contract.stock("SPY").quote())
    stream.subscribe_many([])  # nothing to send
    with pytest.raises(corvexa.InvalidParameterError):
        stream.start_streaming(42)

    seen = Seen()
    stream.start_streaming(seen)
    with pytest.raises(RuntimeError, match="streaming already started -- call stop_streaming"):
        client.stream.start_streaming(seen)  # the slot is shared by every view
    assert stream.is_streaming() and stream.is_authenticated() and stream.ring_capacity() == 1024
    assert repr(client) == "Client(market_data=connected, streaming=connected)"
    with pytest.raises(TypeError):
        stream.subscribe_many([Contract.stock("SPY").quote(), 5])
    stream.subscribe_many([Contract.stock("SPY").quote(), SecType.OPTION.full_open_interest()])
    assert peer.wait(requests=2)
    peer.send(*quotes(5, 6))
    assert eventually(lambda: [q.bid for q in seen.of(corvexa.Quote)] == [5, 6])
    assert [repr(s) for s in stream.active_full_subscriptions()] == ["Subscription(full OpenInterest, Option)"]
    assert stream.last_connected_addr() == f"localhost:{peer.port}"

    stream.reconnect()
    assert peer.wait(logins=2) and peer.wait(requests=4)
    peer.send(*quotes(7))
    assert eventually(lambda: [q.bid for q in seen.of(corvexa.Quote)][-1:] == [7])

    stream.stop_streaming()
    assert not stream.is_streaming() and stream.await_drain(5000)
    with pytest.raises(RuntimeError, match="no callback registered"):
        stream.reconnect()
    client.stream.start_streaming(print)  # the stop cleared the slot
    client.stream.shutdown()


def test_a_raising_callback_is_counted_and_close_warns_when_the_consumer_lags(client, peer, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    release = threading.Event()

    def handler(event):
        if isinstance(event, corvexa.Quote):
            if event.bid < 3:
                raise KeyError(event.bid)
            client.stream.stop_streaming()  # from its own dispatcher: detached, not joined
            release.wait(8)

    client.stream.start_streaming(handler)
    client.stream.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1, 2))
    assert eventually(lambda: client.stream.panic_count() == 2) and len(reported) == 2

    peer.send(*quotes(3))  # the callback stops the session and then holds its dispatcher
    assert eventually(lambda: not client.stream.is_streaming())
    t0 = time.monotonic()
    closer = {}

    def close():
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            client.close()
        closer["warnings"] = [str(x.message) for x in w if x.category is RuntimeWarning]

    t = threading.Thread(target=close)
    t.start()
    t.join(20)
    release.set()
    assert not t.is_alive() and 4.5 < time.monotonic() - t0 < 15
    assert closer["warnings"] == [CLOSE_WARNING]
    assert repr(client) == "Client(closed)"


@pytest.mark.parametrize("started", ["callback", "batches"])
def test_views_taken_before_the_close_refuse_new_calls_and_the_close_ends_their_stream(client, peer, started):
    stream, market_data, flat_files = client.stream, client.market_data, client.flat_files
    builder = market_data.stock_history_eod_builder("SPY", "20240102", "20240105")
    seen = Seen()
    batches = stream.batches() if started == "batches" else stream.start_streaming(seen)
    stream.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    client.close()
    assert peer.wait(closed=1) and not peer.state()["connections"][0]["open"]
    if batches is not None:
        assert list(batches) == []  # ended with the session
    delivered = len(seen.events)

    refused = [
        lambda: stream.start_streaming(Seen()), stream.reconnect, stream.batches,
        lambda: stream.subscribe(Contract.stock("SPY").quote()), lambda: stream.unsubscribe_many([]),
        stream.is_streaming, stream.active_subscriptions, lambda: stream.await_drain(0),
        lambda: market_data.stock_history_eod("SPY", "20240102", "20240105"),
        lambda: market_data.stock_list_symbols_async(), builder.list,
        lambda: flat_files.stock_eod("20240102"), lambda: flat_files.request_async("stock", "eod", "20240102"),
    ]
    for call in refused:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "client is closed; construct a new client to make further calls"
    stream.stop_streaming()  # never raises; there is nothing left to stop
    # No session started after the close: nothing connects again or delivers.
    time.sleep(0.3)
    assert peer.state()["accepted"] == 1 and len(seen.events) == delivered


def test_the_async_client_forwards_the_streaming_helpers(auvrel, orva, peer, tmp_path):
    import asyncio

    async def run():
        config = client_config(auvrel, orva, config=streaming_config(peer, tmp_path))
        async with await corvexa.AsyncClient.connect(corvexa.Credentials("me@example.com", "pw"), config) as ac:
            seen = Seen()
            ac.start_streaming(seen)
            ac.subscribe(Contract.stock("SPY").quote())
            assert peer.wait(requests=1)
            peer.send(*quotes(9))
            assert eventually(lambda: seen.of(corvexa.Quote))
            assert ac.is_streaming()
            ac.stop_streaming()

    asyncio.run(run())


def test_record_batches_of_the_events_the_peer_sent(client, peer):
    pa = pytest.importorskip("pyarrow")
    stream = client.stream
    with pytest.raises(ValueError, match='unknown backpressure "fifo"; expected "block" or "drop_oldest"'):
        stream.batches(backpressure="FIFO")
    with stream.batches(batch_size=2, linger_ms=20) as reader:
        assert type(reader) is corvexa.RecordBatchStream
        with pytest.raises(corvexa.NetworkError, match="streaming already started"):
            stream.start_streaming(print)
        # reconnect() is for callback sessions: its refusal says what a reader does instead,
        # and leaves the reader's session as it was (the batches below are read from it).
        with pytest.raises(RuntimeError, match=r"reconnects by itself after a dropped connection; to start afresh, "
                                               r"close the reader and open another with batches\(\)"):
            stream.reconnect()
        assert stream.is_streaming() and peer.wait(logins=1) and not peer.wait(timeout=0.2, logins=2)
        stream.subscribe(Contract.stock("SPY").quote())
        assert peer.wait(requests=1)
        peer.send(*quotes(5, 6, 7))
        batches = [next(reader), next(reader)]
        assert [b.num_rows for b in batches] == [2, 1]
        assert all(isinstance(b, pa.RecordBatch) and b.schema == reader.schema for b in batches)
        rows = pa.Table.from_batches(batches).to_pylist()
        assert [(r["event_type"], r["symbol"], r["bid"]) for r in rows] == [("quote", "SPY", b) for b in (5, 6, 7)]
        assert batches[0].to_pandas()["bid"].tolist() == [5, 6]
        assert reader.dropped == 0

        # close() from another thread while a pull waits ends the pull.
        threading.Timer(0.3, reader.close).start()
        t0 = time.monotonic()
        with pytest.raises(StopIteration):
            next(reader)
        assert time.monotonic() - t0 < 5
    reader.close()
    assert not stream.is_streaming()
    stream.start_streaming(print)  # the reader's session is gone
    stream.stop_streaming()

    # The refusal's advice: another reader, which starts with no subscriptions, and the
    # subscription made again on it.
    with stream.batches(batch_size=1) as again:
        assert peer.wait(logins=3)
        third = peer.state()["logins"][-1]["conn"]
        # The client's own pings aside, the new connection was sent the login alone.
        sent = [f["name"] for f in peer.frames(conn=third) if f["name"] != "Ping"]
        assert stream.active_subscriptions() == [] and sent == ["Credentials"]
        stream.subscribe(Contract.stock("SPY").quote())
        assert eventually(lambda: peer.subscribed().get(third) == ["Quote SPY"])
        peer.send(*quotes(8))
        assert next(again).to_pylist()[0]["bid"] == 8


def test_a_reader_reconnects_on_its_own_after_a_drop_and_its_rows_are_data_events_only(client, peer):
    """The peer drops a batches() reader's connection: its session logs in again and sends
    its subscription again by itself, and the reader goes on with the new connection's
    rows. No row tells of the drop: every row is a data event, its event_type that event
    class's `kind`, as the usage page and the `kind` docstring say."""
    assert ("After a dropped connection such a session reconnects on its own like any other and the reader goes on; "
            "its rows are data events only, so the drop shows only in the log and in the session's state") \
        in page_text("docs/usage.md")
    assert "also the event_type column of a streamed Arrow batch, whose rows are data events only" \
        in corvexa.Quote.kind.__doc__
    stream = client.stream
    with stream.batches(batch_size=1, linger_ms=20) as reader:
        stream.subscribe(Contract.stock("SPY").quote())
        first = peer.state()["logins"][-1]["conn"]
        assert eventually(lambda: peer.subscribed().get(first) == ["Quote SPY"])
        peer.send(*quotes(5), conn=first)
        rows = next(reader).to_pylist()
        assert peer.send({"action": "close"}, conn=first) == 1
        assert peer.wait(logins=2)
        again = peer.state()["logins"][-1]["conn"]
        assert eventually(lambda: peer.subscribed().get(again) == ["Quote SPY"])
        assert eventually(stream.is_authenticated)
        peer.send(*quotes(6), conn=again)
        rows += next(reader).to_pylist()
        assert stream.is_streaming()
        assert [repr(s) for s in stream.active_subscriptions()] == ["Subscription(Quote, SPY STOCK)"]
    assert [(r["event_type"], r["bid"]) for r in rows] == [("quote", 5), ("quote", 6)]


def test_async_iteration_of_record_batches(client, peer):
    pa = pytest.importorskip("pyarrow")

    async def ticker(ticks, stop):
        while not stop.is_set():
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def run():
        reader = client.stream.batches(batch_size=2, linger_ms=20)
        async with reader as r:
            assert r is reader and reader.__aiter__() is reader
            client.stream.subscribe(Contract.stock("SPY").quote())
            assert await asyncio.to_thread(peer.wait, requests=1)

            # A pull cancelled while it waits takes nothing, and the loop runs while it waits.
            ticks, stop = [], asyncio.Event()
            tick_task = asyncio.create_task(ticker(ticks, stop))
            t0 = time.monotonic()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(reader.__anext__(), 0.3)
            assert time.monotonic() - t0 < 2 and len(ticks) >= 10
            stop.set()
            await tick_task

            peer.send(*quotes(5, 6, 7))
            got, rows = [], 0
            async for batch in reader:
                got.append(batch)
                rows += batch.num_rows
                if rows == 3:
                    break
            assert all(isinstance(b, pa.RecordBatch) and b.schema == reader.schema for b in got)
            assert pa.Table.from_batches(got).column("bid").to_pylist() == [5, 6, 7]

            # close() from another thread ends a waiting pull.
            threading.Timer(0.3, reader.close).start()
            t0 = time.monotonic()
            with pytest.raises(StopAsyncIteration):
                await reader.__anext__()
            assert time.monotonic() - t0 < 5
            assert [b async for b in reader] == []
        assert not client.stream.is_streaming()

        # async with closes on an exception of its body and lets it through.
        with pytest.raises(ZeroDivisionError):
            async with client.stream.batches() as r:
                1 / 0
        assert await r.__aexit__(None, None, None) is False
        client.stream.start_streaming(print)  # the reader's session is gone
        client.stream.stop_streaming()

    asyncio.run(run())


def test_a_batch_that_fails_to_reach_python_is_handed_out_by_the_next_pull(client, peer, monkeypatch):
    pytest.importorskip("pyarrow")
    with client.stream.batches(batch_size=1) as reader:
        client.stream.subscribe(Contract.stock("SPY").quote())
        assert peer.wait(requests=1)
        peer.send(*quotes(3, 4))
        with monkeypatch.context() as m:
            m.setitem(sys.modules, "pyarrow", None)
            with pytest.raises(ImportError):
                next(reader)

            async def pull():
                return await reader.__anext__()

            with pytest.raises(ImportError):
                asyncio.run(pull())
        assert next(reader).column("bid").to_pylist() == [3]
        assert asyncio.run(pull()).column("bid").to_pylist() == [4]


def test_drop_oldest_counts_what_a_consumer_that_never_pulls_loses(client, peer):
    with client.stream.batches(batch_size=1, backpressure="DROP_OLDEST", capacity=1) as reader:
        client.stream.subscribe(Contract.stock("SPY").quote())
        assert peer.wait(requests=1)
        peer.send(*quotes(1, 2, 3, 4))
        assert eventually(lambda: reader.dropped == 3)
        assert next(reader).column("bid").to_pylist() == [4]


@pytest.mark.serial  # a signal to the process and a bound of a few 20 ms slices
def test_ctrl_c_interrupts_a_waiting_pull_and_nothing_is_lost(client, peer):

    with client.stream.batches(batch_size=1) as reader:
        sent = sigint_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            next(reader)
        assert time.monotonic() - sent[0] < 2
        client.stream.subscribe(Contract.stock("SPY").quote())
        assert peer.wait(requests=1)
        peer.send(*quotes(8))
        assert next(reader).column("bid").to_pylist() == [8]


def test_a_streaming_session_is_one_with_block(client, peer):
    seen = Seen()
    session = client.streaming(seen)
    assert type(session) is corvexa.StreamingSession
    with pytest.raises(ValueError, match="body"):
        with session as s:
            assert s is session
            with pytest.raises(RuntimeError, match="streaming already started -- call stop_streaming"):
                session.__enter__()
            s.subscribe(Contract.stock("SPY").quote())  # forwarded to a stream view
            assert peer.wait(requests=1)
            peer.send(*quotes(4))
            assert eventually(lambda: seen.of(corvexa.Quote))
            assert s.market_data is not None and s.panic_count() == 0  # the client's own names too
            raise ValueError("body")
    assert not client.stream.is_streaming()
    client.stream.start_streaming(print)  # the session's callback was cleared
    client.stream.stop_streaming()
    with pytest.raises(RuntimeError, match="StreamingSession callback already consumed"):
        session.__enter__()
    with pytest.raises(corvexa.InvalidParameterError):
        with client.streaming(42):
            pass
    for name in ("no_such_name", "subscribe\0", "\udc80"):
        with pytest.raises(AttributeError):
            getattr(client.streaming(print), name)


@pytest.mark.parametrize("body_raises", [False, True])
def test_leaving_a_session_whose_client_was_closed_inside_it(client, body_raises):
    session = client.streaming(Seen())
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nor any warning
        with pytest.raises(ValueError, match="body") if body_raises else contextlib.nullcontext() as raised:
            with session:
                client.close()
                if body_raises:
                    raise ValueError("body")
    if body_raises:
        assert raised.value.__context__ is None  # the exit raised nothing of its own
    with pytest.raises(RuntimeError, match="StreamingSession callback already consumed"):
        session.__enter__()


@pytest.mark.parametrize("closing, warning", [
    pytest.param("stop", DRAIN_WARNING, id="stop"),
    pytest.param("close", CLOSE_WARNING, id="close"),
])
def test_a_callback_that_does_not_return_is_left_behind_at_the_bound(client, peer, closing, warning):
    stuck = Stuck()
    client.stream.start_streaming(stuck)
    client.stream.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1, 2, 3))
    assert stuck.entered.wait(10)
    t0 = time.monotonic()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        client.stream.stop_streaming() if closing == "stop" else client.close()
    took = time.monotonic() - t0
    stuck.release.set()
    assert 4.5 < took < 8
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [warning]
    # No quote drained after the closing call returned reaches the callback.
    time.sleep(0.2)
    assert stuck.bids == [1] and stuck.names == ["corvexa-kesta-d"]


def test_a_standalone_client_session(peer, tmp_path):
    client = corvexa.StreamingClient(corvexa.Credentials("me@example.com", "pw"), streaming_config(peer, tmp_path))
    seen = Seen()
    with client.streaming(seen) as s:
        s.subscribe(Contract.stock("SPY").quote())
        assert peer.wait(requests=1) and client.is_streaming()
    assert not client.is_streaming()
