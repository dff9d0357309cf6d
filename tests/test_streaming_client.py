"""The standalone StreamingClient against the local streaming peer: callback delivery on
its dispatcher, subscriptions, faults in the callback, stop from anywhere, reconnect and
the reconnect policies, the async context manager, and the interpreter leaving with a
session open."""
import asyncio
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import corvexa
from corvexa import Contract, SecType, StreamingClient
from peers.process import child_env
from support.local_peers import client_config, streaming_config
from support.pages import page_text
from support.streaming import CREDS, DRAIN_WARNING, Seen, Stuck, eventually, loop_ticks, open_owner, quotes


@pytest.fixture
def config(peer, tmp_path):
    return streaming_config(peer, tmp_path)


def test_a_new_client_reads_empty_and_refuses_requests(config):
    c = StreamingClient(CREDS, config)
    assert repr(c) == "StreamingClient(streaming=none, hosts=1)"
    assert (c.is_streaming(), c.is_authenticated()) == (False, False)
    assert c.active_subscriptions() == [] and c.active_full_subscriptions() == []
    assert [c.ring_occupancy(), c.ring_capacity(), c.panic_count(), c.dropped_event_count(),
            c.last_event_received_at_unix_nanos()] == [0] * 5
    assert c.millis_since_last_event() is None and c.last_connected_addr() is None
    assert c.await_drain(0) is True
    with pytest.raises(RuntimeError, match="streaming not started -- call start_streaming"):
        c.subscribe(Contract.stock("SPY").quote())
    with pytest.raises(RuntimeError, match="no callback registered"):
        c.reconnect()
    with pytest.raises(corvexa.InvalidParameterError, match="start_streaming callback must be callable"):
        c.start_streaming(42)
    c.stop_streaming()
    c.stop_streaming()
    with StreamingClient(CREDS, config) as same:
        assert isinstance(same, StreamingClient)


def test_callback_delivery_subscriptions_and_stop(peer, config):
    seen = Seen()
    c = StreamingClient(CREDS, config)
    c.start_streaming(seen)
    with pytest.raises(RuntimeError, match="streaming already started"):
        c.start_streaming(seen)
    assert c.is_streaming() and c.is_authenticated()
    assert c.last_connected_addr() == f"localhost:{peer.port}" and c.ring_capacity() == 1024
    assert repr(c) == "StreamingClient(streaming=connected, hosts=1)"

    spy = Contract.stock("SPY")
    with pytest.raises(TypeError):
        c.subscribe_many([spy.quote(), "SPY"])  # nothing is sent, not even the first
    c.subscribe_many([spy.quote(), SecType.OPTION.full_trades()])
    assert peer.wait(requests=2)
    assert [repr(s) for s in c.active_subscriptions()] == ["Subscription(Quote, SPY STOCK)"]
    assert [repr(s) for s in c.active_full_subscriptions()] == ["Subscription(full Trades, Option)"]
    assert peer.send(*quotes(5, 6, 7)) == 1
    assert eventually(lambda: len(seen.of(corvexa.Quote)) == 3)
    got = seen.of(corvexa.Quote)
    assert [q.bid for q in got] == [5, 6, 7]
    assert got[0].contract.symbol == "SPY" and got[0].kind == "quote"
    assert len(seen.of(corvexa.LoginSuccess)) == 1 and len(seen.of(corvexa.ReqResponse)) == 2
    assert seen.threads and threading.get_ident() not in seen.threads

    c.unsubscribe(spy.quote())
    assert eventually(lambda: c.active_subscriptions() == [])
    c.stop_streaming()
    assert not c.is_streaming() and c.await_drain(5000)
    with pytest.raises(RuntimeError, match="streaming not started"):
        c.subscribe(spy.quote())
    # A stopped client starts again with a new session.
    c.start_streaming(seen)
    assert c.is_streaming()
    c.stop_streaming()


def test_faulty_slow_and_reentrant_callbacks(peer, config, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    c = StreamingClient(CREDS, config)
    calls = []

    def handler(event):
        calls.append(event)
        if isinstance(event, corvexa.Quote):
            # Back into the client from its own dispatcher, then a fault.
            c.active_subscriptions()
            c.is_streaming()
            raise ValueError(f"bad {event.bid:g}")

    c.start_streaming(handler)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1, 2, 3))
    assert eventually(lambda: c.panic_count() == 3)
    assert [str(e) for e in reported] == ["bad 1", "bad 2", "bad 3"]
    c.stop_streaming()
    assert c.panic_count() == 3  # carried past the stop

    # A slow callback: the ring overflows, the loss is counted, delivery goes on.
    config.streaming_ring_size = 64
    slow = StreamingClient(CREDS, config)
    got = []
    slow.start_streaming(lambda e: (got.append(e), time.sleep(0.05)))
    slow.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=2)
    peer.send(*quotes(*range(1, 400)))
    assert eventually(lambda: slow.dropped_event_count() > 0)
    slow.stop_streaming()
    assert slow.dropped_event_count() > 0 and slow.await_drain(5000)


def test_stop_from_inside_the_callback_and_close_from_another_thread(peer, config):
    c = StreamingClient(CREDS, config)
    stopped = threading.Event()

    def handler(event):
        if isinstance(event, corvexa.Quote):
            c.stop_streaming()
            stopped.set()

    c.start_streaming(handler)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1))
    assert stopped.wait(10)
    assert not c.is_streaming() and c.await_drain(5000)

    # A stop on another thread while events flow returns, bounded.
    seen = Seen()
    c.start_streaming(seen)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=2)
    flowing = threading.Thread(target=lambda: peer.send(*quotes(*range(1, 300))))
    flowing.start()
    assert eventually(lambda: seen.of(corvexa.Quote))
    t0 = time.monotonic()
    stopper = threading.Thread(target=c.stop_streaming)
    stopper.start()
    stopper.join(10)
    flowing.join(10)
    assert not stopper.is_alive() and time.monotonic() - t0 < 10
    assert c.await_drain(5000)


def test_reconnect_replays_the_subscriptions(peer, config):
    seen = Seen()
    c = StreamingClient(CREDS, config)
    c.start_streaming(seen)
    c.subscribe_many([Contract.stock("SPY").quote(), SecType.STOCK.full_trades()])
    assert peer.wait(requests=2)
    c.reconnect()
    assert peer.wait(logins=2)
    def replayed():  # the frames of the second connection
        frames = peer.frames()
        return [f["name"] for f in frames if f["conn"] != frames[0]["conn"]]

    # Its login and both subscriptions again; waiting on the second connection's own
    # frames, not on a total, keeps a late frame of the first from being counted.
    assert eventually(lambda: len(replayed()) >= 3)
    assert len(replayed()) == 3
    assert [repr(s) for s in c.active_subscriptions()] == ["Subscription(Quote, SPY STOCK)"]
    c.stop_streaming()


@pytest.mark.parametrize("answer, reconnects", [(0, True), (None, False), ("raise", False), (-1, False), (2.5, False)])
def test_a_python_reconnect_policy_decides_after_a_drop(peer, config, monkeypatch, answer, reconnects):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    asked = []

    def policy(reason, attempt):
        asked.append((reason, attempt, threading.current_thread().name))
        if answer == "raise":
            raise RuntimeError("no")
        return answer

    config.reconnect_callback = policy
    seen = Seen()
    c = StreamingClient(CREDS, config)
    c.start_streaming(seen)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send({"action": "close"})
    if reconnects:
        assert eventually(lambda: seen.of(corvexa.Reconnected))
        assert peer.wait(logins=2) and peer.wait(requests=2)  # the subscription replayed
    else:
        assert eventually(lambda: seen.of(corvexa.ReconnectsExhausted))
        assert len(reported) == (0 if answer is None else 1)
    assert asked and asked[0][1] == 1 and asked[0][2] != threading.current_thread().name
    c.stop_streaming()


@pytest.mark.parametrize("reconnect_answer", [{"frames": []}, {"frames": [{"msg": "ping"}] * 200}])
def test_a_stop_while_a_reconnect_waits_on_a_login_answer_is_prompt(peer, config, reconnect_answer):
    # The server takes the reconnect's credentials and then stays silent (or only pings):
    # the stop ends that wait at once, with no drain warning.
    config.reconnect_wait_ms = 1
    peer.login({"accept": True}, reconnect_answer)
    seen = Seen()
    c = StreamingClient(CREDS, config)
    c.start_streaming(seen)
    peer.send({"action": "close"})
    assert peer.wait(logins=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.stop_streaming()
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == []
    assert c.await_drain(1000)
    assert not seen.of(corvexa.Reconnected)


@pytest.fixture
def library_log(caplog):
    """`caplog` with every record of the library's loggers, DEBUG and below included."""
    caplog.set_level(1, logger="corvexa")
    time.sleep(0.3)  # past the bridge's cached logger levels
    return caplog


def above_debug(records) -> list[str]:
    return [f"{r.levelname} {r.name}: {r.getMessage()}" for r in records if r.levelno > logging.DEBUG]


# A stop the user asked for is no failure, even when the server has stopped reading and the
# frames written since wait unread: nothing above DEBUG, no reconnect. A socket the server
# breaks still warns and reconnects.
@pytest.mark.parametrize("how", ["stop", "broken"])
def test_a_users_stop_of_a_session_the_server_stopped_reading_is_not_a_failure(peer, config, library_log,
                                                                             how):
    config.reconnect_wait_ms = 1
    # Past the server's 20 s of reading nothing, so that a loaded machine slow to reach the
    # stop does not meet the session's own read time-out first and reconnect.
    config.streaming_timeout_ms = 60_000
    seen = Seen()
    c = StreamingClient(CREDS, config)
    c.start_streaming(seen)
    # The first subscription is answered; then the server reads nothing for 20 s.
    peer.subscribe_answers({"after": [{"action": "stall", "ms": 20000}] if how == "stop" else []})
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    library_log.clear()
    try:
        if how == "stop":
            # Frames the server will not read while the stop comes.
            for n in range(0, 4000, 1000):
                c.subscribe_many([Contract.stock(f"S{i}").quote() for i in range(n, n + 1000)])
            started = time.monotonic()
            c.stop_streaming()
            assert time.monotonic() - started < 5.0
            # Records reach Python through the logging bridge's own thread, in order: the io
            # thread's last one comes after every record of the stop.
            assert eventually(lambda: any(r.getMessage() == "kesta-io thread exiting" for r in library_log.records))
            assert above_debug(library_log.records) == []
            assert not seen.of(corvexa.Disconnected) and not seen.of(corvexa.Reconnecting)
            assert len(peer.state()["logins"]) == 1
        else:
            peer.send({"action": "reset"})
            assert peer.wait(logins=2)
            assert eventually(lambda: seen.of(corvexa.Reconnected))
            assert eventually(lambda: any(r.levelno >= logging.WARNING and r.name == "corvexa.kesta.io_loop"
                                          for r in library_log.records))
    finally:
        c.stop_streaming()


def test_the_exit_teardown_warns_when_the_drain_wait_runs_out(peer, config):
    # A callback that does not return holds the dispatcher past the exit's bound.
    c = StreamingClient(CREDS, config)
    entered, let_go = threading.Event(), threading.Event()

    def handler(event):
        if isinstance(event, corvexa.Quote) and not entered.is_set():
            entered.set()
            let_go.wait(30)

    c.start_streaming(handler)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1))
    assert entered.wait(20)
    try:
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            assert c.__exit__(None, None, None) is False
        caught = [str(x.message) for x in w if x.category is RuntimeWarning]
    finally:
        let_go.set()
    assert caught == [DRAIN_WARNING]
    assert c.await_drain(5000)


def test_the_exit_teardown_from_its_own_callback_does_not_wait_for_it(peer, config):
    c = StreamingClient(CREDS, config)
    outcome, done = {}, threading.Event()

    def handler(event):
        if isinstance(event, corvexa.Quote) and not done.is_set():
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                outcome["exit"] = c.__exit__(None, None, None)
            outcome["warnings"] = [str(x.message) for x in w if x.category is RuntimeWarning]
            done.set()

    c.start_streaming(handler)
    c.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    peer.send(*quotes(1))
    assert done.wait(20)
    # Waiting for itself, it would have run out the 5 s bound and warned.
    assert outcome["exit"] is False and outcome["warnings"] == []
    assert not c.is_streaming()
    assert c.await_drain(5000)

    with pytest.raises(ZeroDivisionError):
        with StreamingClient(CREDS, config):
            1 / 0


def test_leaving_a_block_whose_callback_does_not_return_takes_the_bound_and_warns_once(peer, config):
    c, stuck = StreamingClient(CREDS, config), Stuck()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with c.streaming(stuck) as s:
            s.subscribe(Contract.stock("SPY").quote())
            assert peer.wait(requests=1)
            peer.send(*quotes(1, 2, 3))
            assert stuck.entered.wait(10)
            t0 = time.monotonic()
    took = time.monotonic() - t0
    stuck.release.set()
    assert 4.5 < took < 8
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [DRAIN_WARNING]
    # Released, the detached dispatcher ends without handing over the quotes it drained
    # after the exit returned.
    assert eventually(lambda: c.await_drain(0))
    assert stuck.bids == [1] and stuck.names == ["corvexa-py-kest"]
    assert not c.is_streaming()


def test_async_with_streams_and_leaves_without_blocking_the_event_loop(peer, config):
    seen, slow, release, returned = Seen(), threading.Event(), threading.Event(), []

    def handler(event):
        seen(event)
        if isinstance(event, corvexa.Quote) and event.bid == 7:
            slow.set()
            release.wait(10)  # still inside the callback when the block exits
            returned.append(time.monotonic())

    async def ticker(ticks, stop):
        while not stop.is_set():
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def run():
        client = StreamingClient(CREDS, config)
        entered = client.__aenter__()
        async with client as c:
            assert c is client and await entered is client
            c.start_streaming(handler)
            c.subscribe(Contract.stock("SPY").quote())
            assert await asyncio.to_thread(peer.wait, requests=1)
            peer.send(*quotes(5, 6, 7))
            assert await asyncio.to_thread(slow.wait, 10)
            ticks, stop = [], asyncio.Event()
            tick_task = asyncio.create_task(ticker(ticks, stop))
            await asyncio.sleep(0)
            t0 = time.monotonic()
            # The event loop lets the callback go once the exit has begun.
            asyncio.get_running_loop().call_later(0.3, release.set)
        # The exit waited for the slow callback to finish, and the loop ran meanwhile.
        exit_end = time.monotonic()
        stop.set()
        await tick_task
        assert release.is_set() and returned and returned[0] <= exit_end
        assert exit_end - t0 < 5
        assert len([t for t in ticks if t >= t0]) >= 5
        assert not c.is_streaming() and c.await_drain(0)
        assert await c.__aexit__(None, None, None) is False  # leaving again: nothing to stop

        with pytest.raises(ZeroDivisionError):
            async with StreamingClient(CREDS, config) as c2:
                c2.start_streaming(print)
                1 / 0
        assert not c2.is_streaming()

    asyncio.run(run())
    assert [q.bid for q in seen.of(corvexa.Quote)] == [5, 6, 7]


@pytest.mark.parametrize("hold, in_block", [("returns", False), ("sleeps", False), ("waits", True)])
def test_the_interpreter_exits_with_a_session_open(peer, tmp_path, hold, in_block):
    # A callback that never returns, whether it keeps taking the interpreter lock back
    # (sleeps) or never asks for it again (waits), holds neither the exit of a block nor
    # the interpreter's.
    script = textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import corvexa
        from support.local_peers import streaming_config
        from support.streaming import CREDS
        from pathlib import Path

        class P:
            port, pin = {peer.port}, {peer.pin!r}

        c = corvexa.StreamingClient(CREDS, streaming_config(P, Path({str(tmp_path)!r})))
        got = threading.Event()

        def callback(event):
            got.set()
            if {hold!r} == "sleeps":
                while True:
                    time.sleep(0.01)
            if {hold!r} == "waits":
                threading.Event().wait()

        def run():
            c.subscribe(corvexa.Contract.stock("SPY").quote())
            got.wait(5)
            print("streaming", c.is_streaming(), flush=True)

        if {in_block!r}:
            with c.streaming(callback):
                run()
        else:
            c.start_streaming(callback)
            run()
    """)
    t0 = time.monotonic()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "streaming True" in out.stdout
    assert ("RuntimeWarning: " + DRAIN_WARNING in out.stderr) == in_block
    assert time.monotonic() - t0 < 30


# Each takes the interpreter lock back every 10 ms, so the finalizing interpreter ends its
# thread there, inside the callback; from 3.14 it hangs the thread there instead, and the
# exit must not wait for it.
FINALIZER_ENDED_LINES = (["hangs in its entry: True"] if sys.version_info >= (3, 14) else
                         ["reached the point: True", "left its entry: True"])
RETAKING_CALLBACKS = {"sleeps": "time.sleep(0.01)", "waits with a time-out": "threading.Event().wait(0.01)"}


@pytest.mark.parametrize("hold", RETAKING_CALLBACKS)
def test_a_callback_ended_by_the_finalizing_interpreter_lets_go_of_nothing(peer, tmp_path, hold):
    """The dispatcher's thread, ended where its callback takes the lock back, is held while
    the interpreter finalizes, to its last step, and only then goes on out of the callback:
    it lets go of no lock nor thread state (a fatal error, or an abort, if it did), and the
    script's exit, as a user runs it, prints nothing. From 3.14 the thread hangs in the
    callback for good, and the script exits all the same."""
    script = textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import corvexa, _corvexa_testing
        from support.local_peers import streaming_config
        from support.streaming import CREDS
        from pathlib import Path

        class P:
            port, pin = {peer.port}, {peer.pin!r}

        POINT = "python.entry_ended_by_finalizer"
        _corvexa_testing._debug_sync_arm(POINT)
        _corvexa_testing._debug_sync_release_at_finalize(POINT)
        c = corvexa.StreamingClient(CREDS, streaming_config(P, Path({str(tmp_path)!r})))
        got = threading.Event()

        def callback(event):
            got.set()
            while True:
                {RETAKING_CALLBACKS[hold]}

        c.start_streaming(callback)
        print("called back", got.wait(10), flush=True)
    """)
    env = child_env(PYTHONPATH=":".join(sys.path))
    env.pop("CORVEXA_LEAK_REPORT", None)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=90, env=env)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    assert out.stdout.splitlines() == ["called back True"] + FINALIZER_ENDED_LINES


NO_LOGIN_ANSWER = "sent no login response within 300ms"
# What follows it: how long the login waited, against its limit.
WAITED = re.compile(r"the server accepted the connection and sent no login response within 300ms: "
                    r"read timed out after (\d+ms|[\d.]+s) \(limit 300ms\)$")


@pytest.mark.parametrize("road", ["StreamingClient.start_streaming", "Client.stream.start_streaming",
                                  "Client.stream.batches"])
def test_a_login_that_never_answers_says_how_long_it_waited_against_its_limit(peer, tmp_path, auvrel, orva, road):
    """Not the would-block of the socket's last read, which says neither."""
    peer.login({"frames": []}, {"frames": []})
    face = road.rsplit(".", 1)[0]
    owner = open_owner(face, peer, auvrel, orva, tmp_path, streaming_timeout_ms=300)
    target = owner if face == "StreamingClient" else owner.stream
    try:
        with pytest.raises(corvexa.VelquorError) as info:
            target.batches() if road.endswith("batches") else target.start_streaming(lambda event: None)
    finally:
        (owner.stop_streaming if face == "StreamingClient" else owner.close)()
    text = str(info.value)
    waited = WAITED.search(text)
    assert waited, text
    figure = waited.group(1)
    assert (float(figure[:-2]) if figure.endswith("ms") else float(figure[:-1]) * 1000) >= 300, text


@pytest.mark.parametrize("road", ["StreamingClient.start_streaming", "Client.stream.batches"])
def test_a_start_from_async_code_holds_the_event_loop_until_the_login_ends(peer, tmp_path, auvrel, orva, road):
    # The usage page's figure for a login that never answers is the login time-out's default.
    page = page_text("docs/usage.md")
    (figure,) = re.findall(r"up to the login's time-out \(`Config.streaming_timeout_ms`, (\d+) s\)", page)
    assert int(figure) * 1000 == corvexa.Config.production().streaming_timeout_ms
    peer.login({"frames": []}, {"frames": []})  # logins that never answer
    config = streaming_config(peer, tmp_path)
    config.streaming_timeout_ms = 300

    def start():
        if road == "StreamingClient.start_streaming":
            owner = StreamingClient(CREDS, config)
            return owner, lambda: owner.start_streaming(lambda event: None)
        owner = corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config))
        return owner, owner.stream.batches

    async def run():
        async with loop_ticks() as ticks:
            owner, call = start()
            try:
                began = time.monotonic()
                with pytest.raises(Exception, match=NO_LOGIN_ANSWER) as info:  # noqa: PT011
                    call()
                held = (began, time.monotonic())
                # In a thread of its own the start leaves the loop running.
                began = time.monotonic()
                with pytest.raises(type(info.value), match=NO_LOGIN_ANSWER):
                    await asyncio.to_thread(call)
                freed = (began, time.monotonic())
            finally:
                if hasattr(owner, "close"):
                    owner.close()
                else:
                    owner.stop_streaming()
        return ticks, held, freed

    ticks, held, freed = asyncio.run(run())
    assert held[1] - held[0] >= 0.3
    assert not [t for t in ticks if held[0] < t < held[1]]
    assert len([t for t in ticks if freed[0] < t < freed[1]]) >= 5


def test_the_usage_page_gives_the_default_wait_mode_as_the_config_has_it():
    """The page says a stream spins by default and how to choose "park"; the figures it gives
    for "park" are held against the park interval by tests/test_page_figures.py."""
    page = page_text("docs/usage.md")
    assert '(`Config.wait_mode` "spin", the default), so it keeps one core busy' in page
    assert 'Set `config.wait_mode = "park"` before the stream starts' in page
    config = corvexa.Config.production()
    assert config.wait_mode == "spin"
    assert "keep its core busy" in type(config).wait_mode.__doc__
    config.wait_mode = "park"
    assert config.wait_mode == "park"


def allowed_cpus(thread_name: str) -> str | None:
    """The CPUs this process's thread of that OS name may run on ("3", "0-14"); None while
    there is no such thread."""
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() != thread_name:
                    continue
            with open(f"/proc/self/task/{task}/status") as f:
                return next(line.split()[1] for line in f if line.startswith("Cpus_allowed_list:"))
        except (OSError, StopIteration):
            continue  # a thread that ended meanwhile
    return None


@pytest.mark.parametrize("face, dispatcher",
                         [("StreamingClient", "corvexa-py-kest"), ("Client.stream", "corvexa-kesta-d")])
def test_consumer_cpu_gives_the_dispatcher_its_core(face, dispatcher, peer, auvrel, orva, tmp_path):
    """As the usage page says beside wait_mode: spinning needs a core of its own, and
    `Config.consumer_cpu` pins the dispatcher to the one it names when the stream starts."""
    page = page_text("docs/usage.md")
    assert "Spinning needs a core of its own: on a CPU that other work also wants, the scheduler shares the core " \
           "out" in page
    assert "Give it a core nothing else runs on with `Config.consumer_cpu` (the index of a CPU, to which the " \
           "dispatcher pins itself when the stream starts)" in page
    assert corvexa.Config.production().consumer_cpu is None
    cpu = max(os.sched_getaffinity(0))
    owner = open_owner(face, peer, auvrel, orva, tmp_path, consumer_cpu=cpu)
    target = owner if face == "StreamingClient" else owner.stream
    try:
        target.start_streaming(lambda event: None)
        assert eventually(lambda: allowed_cpus(dispatcher) == str(cpu)), allowed_cpus(dispatcher)
    finally:
        (owner.stop_streaming if face == "StreamingClient" else owner.close)()
