"""The stops of a call that waits on a live session's start, as a table: each road that
starts a session (a StreamingClient's start_streaming, a Client's stream view and its
batch reader) against each host that holds the start (one that drops the connection
request, one that accepts and stays silent through the TLS handshake, one that completes
the handshake and stays silent through the login), stopped each way a caller stops it
(Ctrl-C on the main thread; stop_streaming(), shutdown() or close() from another
thread). The connect and login limits are 30 s: a start that ends within seconds of its
stop ended by the stop. A user's reconnect() of a running stream (a StreamingClient's, the
stream view's) is stopped the same ways while its new session's login is held, while its
host's port drops the connect, and while its restore of the subscriptions pauses; a restore
that Ctrl-C cut short leaves what it did not send to the next reconnect(). And a
`stream_async(handler)` whose caller has seen its stop calls its handler no more. A text
list's call ends at Ctrl-C and at its deadline late in its answer, and never returns the
answer after its deadline. (A flat-file request's stop: test_flat_files.py.)"""
from __future__ import annotations

import asyncio
import signal
import sys
import threading
import time
from types import SimpleNamespace

import pytest

import corvexa
from peers.orva_chunks import b64, table_chunk
from support.dropping import Relay, silent_port
from support.local_peers import client_config, streaming_config
from support.pulls import ENDPOINTS, chunks_for, open_calls, serve
from support.streaming import CREDS, quotes
from support.streaming import eventually as settled

LIMIT_MS = 30_000
# Far inside the limits, far beyond a stop's slice on a loaded machine.
STOPPED_WITHIN = 3.0
STOP_AFTER = 0.3


def assert_ended_by_its_stop(what: str, how: str, raised, stopped_at: list[float], ended: float) -> None:
    """The call ended soon after its stop, with the error of the way it was stopped."""
    assert stopped_at, f"the {what} ended before its stop: {raised.value!r}"
    took = ended - stopped_at[0]
    assert took < STOPPED_WITHIN, f"the {what} ended {took:.2f} s after its stop: {raised.value!r}"
    if how == "Ctrl-C":
        assert raised.type is KeyboardInterrupt
    elif how == "close()":
        assert "closed" in str(raised.value)
    else:
        assert "stopped" in str(raised.value), repr(raised.value)


@pytest.fixture
def host(request, peer, tmp_path):
    """(port, pin) of the host the start waits on."""
    kind = request.param
    if kind == "drops connects":
        yield request.getfixturevalue("unanswered_port"), peer.pin
    elif kind == "accepts, silent handshake":
        with silent_port() as port:
            yield port, peer.pin
    else:
        peer.login({"frames": []})
        yield peer.port, peer.pin


def config_for(port: int, pin: str, folder):
    config = streaming_config(SimpleNamespace(port=port, pin=pin), folder)
    config.streaming_connect_timeout_ms = LIMIT_MS
    config.streaming_timeout_ms = LIMIT_MS
    return config


class Road:
    """Starts a session on one road; `stops` names the ways another thread stops it."""

    def __init__(self, name, stops):
        self.name, self.stops = name, stops

    def open(self, config, auvrel, orva):
        if self.name == "StreamingClient.start_streaming":
            return corvexa.StreamingClient(CREDS, config)
        return corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config))

    def start(self, owner):
        if self.name == "StreamingClient.start_streaming":
            owner.start_streaming(lambda event: None)
        elif self.name == "Client.stream.start_streaming":
            owner.stream.start_streaming(lambda event: None)
        else:
            owner.stream.batches()

    def stop(self, owner, how):
        target = owner if self.name == "StreamingClient.start_streaming" else owner.stream
        if how == "close()":
            owner.close()
        else:
            getattr(target, how.rstrip("()"))()

    def streaming(self, owner):
        target = owner if self.name == "StreamingClient.start_streaming" else owner.stream
        return target.is_streaming()


ROADS = [
    Road("StreamingClient.start_streaming", ["stop_streaming()", "shutdown()"]),
    Road("Client.stream.start_streaming", ["stop_streaming()", "shutdown()", "close()"]),
    Road("Client.stream.batches", ["stop_streaming()", "shutdown()", "close()"]),
]
HOSTS = ["drops connects", "accepts, silent handshake", "accepts, silent login"]
CASES = [pytest.param(road, how, host, id=f"{road.name}-{how}-{host}")
         for road in ROADS for how in ["Ctrl-C", *road.stops] for host in HOSTS]


@pytest.mark.parametrize("road, how, host", [c for c in CASES], indirect=["host"])
def test_a_stop_ends_a_sessions_start(road, how, host, auvrel, orva, tmp_path):
    port, pin = host
    owner = road.open(config_for(port, pin, tmp_path), auvrel, orva)
    stopped_at: list[float] = []

    def stop():
        stopped_at.append(time.monotonic())
        if how == "Ctrl-C":
            signal.raise_signal(signal.SIGINT)
        else:
            road.stop(owner, how)

    timer = threading.Timer(STOP_AFTER, stop)
    timer.start()
    try:
        with pytest.raises(BaseException) as raised:  # noqa: PT011 - each stop has its own error
            road.start(owner)
        ended = time.monotonic()
        assert_ended_by_its_stop("start", how, raised, stopped_at, ended)
        if how != "close()":
            assert not road.streaming(owner)
    finally:
        timer.cancel()
        timer.join()
        if hasattr(owner, "close"):
            owner.close()
        else:
            owner.stop_streaming()


# ---- a user's reconnect() and its restore ----------------------------------------------

PACE_MS = 3000

RESTORED = [corvexa.Contract.stock(symbol).quote() for symbol in ("A", "B", "C")]


class Reconnect(Road):
    """A running stream on one road, reconnected by its user."""

    def open(self, config, auvrel, orva):
        if self.name == "StreamingClient.reconnect":
            return corvexa.StreamingClient(CREDS, config)
        return corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config))

    def target(self, owner):
        return owner if self.name == "StreamingClient.reconnect" else owner.stream

    def start(self, owner):
        self.target(owner).reconnect()

    def stop(self, owner, how):
        if how == "close()":
            owner.close()
        else:
            getattr(self.target(owner), how.rstrip("()"))()

    def streaming(self, owner):
        return self.target(owner).is_streaming()


RECONNECTS = [
    Reconnect("StreamingClient.reconnect", ["stop_streaming()", "shutdown()"]),
    Reconnect("Client.stream.reconnect", ["stop_streaming()", "shutdown()", "close()"]),
]
# Where the reconnect is held when it is stopped: the teardown of its old session (waiting
# for a callback that has not returned), its new session's login, its connect (the host's
# port now drops connection requests), or the pause between the subscriptions it restores
# (each alone in its burst).
HOLDS = ["old session's teardown", "next login silent", "port black-holed", "restore paced"]
RECONNECT_CASES = [pytest.param(road, how, hold, id=f"{road.name}-{how}-{hold}")
                   for road in RECONNECTS for how in ["Ctrl-C", *road.stops] for hold in HOLDS]


@pytest.mark.parametrize("road, how, hold", RECONNECT_CASES)
def test_a_stop_ends_a_users_reconnect(road, how, hold, peer, auvrel, orva, tmp_path):
    relay = Relay(peer.port)
    config = config_for(relay.port, peer.pin, tmp_path)
    config.reconnect_replay_pace_ms = PACE_MS
    config.reconnect_replay_burst_size = 1
    owner = road.open(config, auvrel, orva)
    if hold == "next login silent":
        peer.login({"accept": True}, {"frames": []})
    target = road.target(owner)
    in_callback, release = threading.Event(), threading.Event()
    releaser = threading.Timer(STOP_AFTER, release.set)

    def on_event(event):
        if hold == "old session's teardown" and isinstance(event, corvexa.Quote):
            in_callback.set()
            release.wait(10)

    target.start_streaming(on_event)
    if hold == "old session's teardown":
        peer.send(*quotes(5))
        assert in_callback.wait(10)
    if hold == "restore paced":
        # The first session's subscriptions, sent without a pause.
        target.subscribe_many(RESTORED)
        assert peer.wait(requests=len(RESTORED))
    stopped_at: list[float] = []

    def held() -> bool:
        if hold == "old session's teardown":
            # The reconnect has taken the old session out and waits for its dispatcher.
            return settled(lambda: not road.streaming(owner))
        if hold == "next login silent":
            return peer.wait(logins=2)
        if hold == "restore paced":
            # The new connection's login and its first subscription: the restore pauses.
            first = peer.frames()[0]["conn"]
            return peer.wait(logins=2) and settled(
                lambda: len([f for f in peer.frames() if f["conn"] != first]) >= 2)
        time.sleep(STOP_AFTER)
        return True

    def stop():
        if not held():
            return
        stopped_at.append(time.monotonic())
        # The teardown ends once the stop has begun (a close waits for it): what follows
        # the teardown must see the stop.
        releaser.start()
        if how == "Ctrl-C":
            signal.raise_signal(signal.SIGINT)
        else:
            road.stop(owner, how)

    stopper = threading.Thread(target=stop)
    try:
        if hold == "port black-holed" and (reason := relay.black_hole()):
            pytest.skip(reason)
        stopper.start()
        with pytest.raises(BaseException) as raised:  # noqa: PT011 - each stop has its own error
            road.start(owner)
        ended = time.monotonic()
        assert_ended_by_its_stop("reconnect", how, raised, stopped_at, ended)
        # A restore that Ctrl-C ended leaves the new session running with what it restored.
        if how != "close()" and (how, hold) != ("Ctrl-C", "restore paced"):
            assert not road.streaming(owner)
    finally:
        release.set()
        if stopper.is_alive():
            stopper.join()
        if releaser.is_alive():
            releaser.join()
        if hasattr(owner, "close"):
            owner.close()
        else:
            owner.stop_streaming()
        relay.close()


# ---- a restore cut short, then the next reconnect ------------------------------------

FOUR = [corvexa.Contract.stock(symbol).quote() for symbol in ("A", "B", "C", "D")]


def subscribed_on(peer) -> list[list[str]]:
    """The symbols subscribed on each connection the peer took, in order of arrival."""
    by_conn: dict[int, list[str]] = {}
    for f in peer.frames():
        by_conn.setdefault(f["conn"], [])
        if f["name"] == "Quote":
            by_conn[f["conn"]].append(f["contract"]["symbol"])
    return [by_conn[conn] for conn in sorted(by_conn)]


@pytest.mark.parametrize("road", RECONNECTS, ids=[r.name for r in RECONNECTS])
def test_a_stopped_restore_leaves_what_it_did_not_send_to_the_next_reconnect(road, peer, auvrel, orva, tmp_path):
    # A restore of four, one a burst, stopped by Ctrl-C once its first is sent: the new
    # session runs with that one. One the restore did not send is then unsubscribed, and
    # the next reconnect restores the other three: the stop forgot nothing, and the
    # unsubscribe is not undone.
    config = config_for(peer.port, peer.pin, tmp_path)
    config.reconnect_replay_pace_ms = 1000
    config.reconnect_replay_burst_size = 1
    owner = road.open(config, auvrel, orva)
    target = road.target(owner)
    try:
        target.start_streaming(lambda event: None)
        target.subscribe_many(FOUR)
        assert settled(lambda: subscribed_on(peer) == [["A", "B", "C", "D"]])

        def stop():
            if peer.wait(logins=2) and settled(lambda: len(subscribed_on(peer)[-1]) >= 1):
                signal.raise_signal(signal.SIGINT)

        stopper = threading.Thread(target=stop)
        stopper.start()
        with pytest.raises(KeyboardInterrupt):
            target.reconnect()
        stopper.join()
        cut_short = subscribed_on(peer)[1]
        assert target.is_streaming() and cut_short == ["A", "B", "C", "D"][:len(cut_short)] and len(cut_short) < 4
        target.unsubscribe(FOUR[2])

        target.reconnect()
        assert subscribed_on(peer)[2] == ["A", "B", "D"]
        assert [repr(s) for s in target.active_subscriptions()] == [
            f"Subscription(Quote, {symbol} STOCK)" for symbol in "ABD"]
    finally:
        if hasattr(owner, "close"):
            owner.close()
        else:
            owner.stop_streaming()


# ---- stream_async(handler) after its caller saw the stop ----------------------------

QUOTE = "option_history_quote"


async def eventually(check, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


BUSY_RUNS = {"task cancelled": 30, "timeout_ms expired": 25}


async def keep_busy(done: asyncio.Event) -> None:
    """Python work on the loop between its other callbacks, so that the loop's thread
    always wants the interpreter lock."""
    while not done.is_set():
        sum(range(500))
        await asyncio.sleep(0)


@pytest.mark.parametrize("stop", ["task cancelled", "timeout_ms expired"])
@pytest.mark.asyncio
async def test_no_handler_call_begins_after_the_caller_saw_the_stop(one_stream_client, orva, common, stop):
    # A stream of many small chunks, stopped again and again while chunks keep coming, at
    # the interpreter's own switch interval and with the loop busy, so that the lock
    # changes hands between a handler task's look at the stop and its handler's first
    # line. Once the awaiting caller has seen the stop, no handler call begins.
    assert sys.getswitchinterval() == pytest.approx(0.005)
    serve(orva, QUOTE, chunks_for(common, QUOTE, [20]), chunk_count=400, delay_ms_between=1)
    done = asyncio.Event()
    busy = asyncio.ensure_future(keep_busy(done))
    late = []
    try:
        for run in range(BUSY_RUNS[stop]):
            seen = threading.Event()
            calls = []

            def handler(rows, seen=seen, calls=calls, run=run):
                if seen.is_set():
                    late.append(run)
                calls.append(len(rows))

            builder = one_stream_client.market_data.option_history_quote_builder(*ENDPOINTS[QUOTE][3])
            if stop == "task cancelled":
                task = asyncio.ensure_future(builder.stream_async(handler))
                await eventually(lambda calls=calls, run=run: len(calls) >= 2 + run % 5, timeout=10.0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:
                with pytest.raises(corvexa.DeadlineExceededError):
                    await builder.timeout_ms(40 + 7 * (run % 9)).stream_async(handler)
            seen.set()
            await asyncio.sleep(0.03)
        await eventually(lambda: open_calls(orva) == 0)
    finally:
        done.set()
        await busy
    assert late == []


# ---- A text list late in its answer ----------------------------------------------------

TEXTS = "option_list_symbols"
TEXT_ROWS, TEXT_MESSAGES = 100_000, 32


@pytest.fixture(scope="module")
def text_answer(common):
    """The scenario of a text list's answer of 3.2M texts: 32 messages of 100,000."""
    rpc, headers = ENDPOINTS[TEXTS][0], ENDPOINTS[TEXTS][1]
    chunk = table_chunk(common, headers, [[("text", f"SYM{i:07d}")] for i in range(TEXT_ROWS)])
    return {rpc: [{"chunks": b64([chunk]), "chunk_count": TEXT_MESSAGES}]}


def whole_text_list(client) -> float:
    """How long the uninterrupted call takes here and now."""
    started = time.monotonic()
    assert len(client.market_data.option_list_symbols(timeout_ms=60_000)) == TEXT_ROWS * TEXT_MESSAGES
    return time.monotonic() - started


def test_ctrl_c_ends_a_text_list_late_in_its_answer(one_stream_client, orva, text_answer):
    orva.scenario(text_answer)
    whole = whole_text_list(one_stream_client)
    for share in (0.5, 0.9):
        signalled: list[float] = []

        def interrupt(signalled=signalled):
            signalled.append(time.monotonic())
            signal.raise_signal(signal.SIGINT)

        timer = threading.Timer(whole * share, interrupt)
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                one_stream_client.market_data.option_list_symbols(timeout_ms=60_000)
                # The call ended before the signal, which another thread raises: the
                # handler runs between these sleeps.
                for _ in range(500):
                    time.sleep(0.01)
            took = time.monotonic() - signalled[0]
            assert took < 1.0, f"the call ended {took:.2f} s after Ctrl-C at {share:.0%} of the answer"
        finally:
            timer.cancel()
            timer.join()


def test_a_text_list_never_returns_its_answer_after_its_deadline(one_stream_client, orva, text_answer):
    orva.scenario(text_answer)
    whole = whole_text_list(one_stream_client)
    for share in (0.6, 0.85, 1.0):
        deadline = max(int(whole * share * 1000), 50)
        started = time.monotonic()
        try:
            one_stream_client.market_data.option_list_symbols(timeout_ms=deadline)
        except corvexa.DeadlineExceededError:
            late = time.monotonic() - started - deadline / 1000
            assert late < 1.0, f"the deadline's error came {late:.2f} s after the deadline"
            continue
        took = time.monotonic() - started
        assert took < deadline / 1000 + 0.1, f"answered {took:.2f} s into a call of a {deadline} ms deadline"
