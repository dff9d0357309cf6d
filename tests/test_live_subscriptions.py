"""A live session's subscriptions held once, under calls that run beside a reconnect, on
both faces (a StreamingClient, a Client's stream view), each case checked against the
peer's record of what each connection holds subscribed: an unsubscribe and a subscribe
during a restore (from another thread, from the session's own callback), two reconnects
at once, a start overtaken by a reconnect and then each stop, a stop during a
reconnect's teardown, and random races of start, subscribe, reconnect and stop from two
to four threads, whose end state is checked: the server's set, the client's list and the
user's calls agree, and a session that runs has its callback registered."""
from __future__ import annotations

import os
import random
import socket
import threading
import time

import _corvexa_testing as hooks
import pytest

import corvexa
from support.live_faces import (
    FACES, Face, background, held_by, last_connection, quoted, server_holds, sub, subscribes_on,
)
from support.pages import page_text
from support.streaming import eventually, quotes

SYMBOLS = [f"S{i}" for i in range(10)]
RESTORE_STEP = "live_session.restore_step"
HELD_MS = 10_000
STOPPED_WITHIN = 3.0


def make_the_calls(target) -> None:
    """The calls of a case that runs beside a restore: S7, which the restore has still to
    send, unsubscribed, and NEW subscribed."""
    target.unsubscribe(sub("S7"))
    target.subscribe(sub("NEW"))


# What the set holds once the calls are made.
AFTER_THE_CALLS = {*quoted(*SYMBOLS), "Quote NEW"} - {"Quote S7"}


def start_holding_the_symbols(target, peer, on_event) -> None:
    target.start_streaming(on_event)
    target.subscribe_many([sub(s) for s in SYMBOLS])
    assert eventually(lambda: peer.subscribed().get(1) == quoted(*SYMBOLS))


def unsubscribes_on(peer, conn: int) -> list[str]:
    """Every unsubscribe frame of one connection, in order, in the words of subscribes_on."""
    return [f"Quote {f['contract']['symbol']}" for f in peer.frames(conn) if f["name"] == "RemoveQuote"]


def set_on(kind, event: threading.Event):
    """A callback that sets `event` when it is handed an event of class `kind`."""
    def on_event(e):
        if isinstance(e, kind):
            event.set()
    return on_event


@pytest.fixture(params=FACES)
def face_name(request):
    return request.param


@pytest.mark.parametrize("where", ["thread", "callback"])
def test_an_unsubscribe_and_a_subscribe_during_a_restore_hold(face_name, where, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path, pace_ms=150)
    target = face.target
    reconnecting = threading.Event()
    acted = threading.Event()
    answers = []

    new_session = threading.Event()
    # What the old session handed the callback: its login and its answers. The reconnect
    # waits for all of them, so that the next login is the new session's: a loaded machine
    # can hold the old session's delivery back past the peer's record of the subscribes.
    old_session = []

    def on_event(event):
        # On the new session (from its login on), after the restore's second answer, the
        # calls of the case.
        if not reconnecting.is_set():
            if isinstance(event, (corvexa.LoginSuccess, corvexa.ReqResponse)):
                old_session.append(event)
            return
        if where != "callback" or acted.is_set():
            return
        if isinstance(event, corvexa.LoginSuccess):
            new_session.set()
        elif new_session.is_set() and isinstance(event, corvexa.ReqResponse):
            answers.append(event)
            if len(answers) == 2:
                make_the_calls(target)
                acted.set()

    try:
        start_holding_the_symbols(target, peer, on_event)
        assert eventually(lambda: len(old_session) == 1 + len(SYMBOLS))
        reconnecting.set()
        # The restore is walked to its third step and held there, two entries sent: the
        # calls of the case come while the rest, S7 among them, is still to be sent.
        hooks._debug_sync_arm(RESTORE_STEP)
        try:
            t, box = background(target.reconnect)
            for reach in (1, 2):
                assert hooks._debug_sync_wait_reached(RESTORE_STEP, HELD_MS, reach), box
                hooks._debug_sync_pass(RESTORE_STEP)
            assert hooks._debug_sync_wait_reached(RESTORE_STEP, HELD_MS, 3), box
            if where == "thread":
                assert eventually(lambda: len(subscribes_on(peer, 2)) == 2)
                make_the_calls(target)
            else:
                assert acted.wait(10)
        finally:
            hooks._debug_sync_release(RESTORE_STEP)
        t.join(15)
        assert not t.is_alive() and "error" not in box, box
        expected = AFTER_THE_CALLS
        assert server_holds(peer, expected, 2)
        # Each sent once on the new connection, the one unsubscribed not sent again, nor
        # unsubscribed there: that connection never had it.
        sent = subscribes_on(peer, 2)
        assert sorted(sent) == sorted(expected)
        assert unsubscribes_on(peer, 2) == []
        assert set(held_by(target)) == expected
        # The next reconnect restores what the user holds, the unsubscribe not undone.
        target.reconnect()
        assert server_holds(peer, expected, 3) and len(subscribes_on(peer, 3)) == len(expected)
        assert set(held_by(target)) == expected
    finally:
        face.close()


def test_two_reconnects_at_once_leave_the_whole_set_and_the_callback(face_name, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path, pace_ms=100)
    target = face.target
    seen = []
    try:
        target.start_streaming(seen.append)
        target.subscribe_many([sub(s) for s in SYMBOLS])
        assert eventually(lambda: peer.subscribed().get(1) == quoted(*SYMBOLS))
        first, first_box = background(target.reconnect)
        assert eventually(lambda: len(peer.subscribed().get(2, [])) >= 3)
        second, second_box = background(target.reconnect)
        first.join(15)
        second.join(15)
        assert not first.is_alive() and not second.is_alive()
        assert "error" not in first_box and "error" not in second_box, (first_box, second_box)
        conn = last_connection(peer)
        assert server_holds(peer, quoted(*SYMBOLS), conn)
        assert held_by(target) == quoted(*SYMBOLS)
        assert target.is_streaming()
        # The callback is in place: the session delivers to it, and a reconnect finds it.
        seen.clear()
        peer.send(*quotes(5), conn=conn)
        assert eventually(lambda: any(isinstance(e, corvexa.Quote) for e in seen))
        assert face.callback_registered()
        assert server_holds(peer, quoted(*SYMBOLS))
    finally:
        face.close()


def stop_face(face: Face, how: str) -> None:
    if how == "close()":
        face.owner.close()
    elif how == "shutdown()":
        face.target.shutdown()
    else:
        face.target.stop_streaming()


# Every stop of each face: a StreamingClient has no close().
FACE_STOPS = [(face, how) for face in FACES for how in ("stop_streaming()", "shutdown()", "close()")
              if (face, how) != ("StreamingClient", "close()")]


@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_start_overtaken_by_a_reconnect_ends_at_the_stop(face_name, how, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path, login_ms=30_000)
    target = face.target
    peer.login({"frames": []})  # the start's login stays silent
    try:
        start, start_box = background(lambda: target.start_streaming(lambda event: None))
        assert peer.wait(logins=1)
        again, again_box = background(target.reconnect)
        time.sleep(0.3)
        stopped_at = time.monotonic()
        stop_face(face, how)
        start.join(STOPPED_WITHIN + 1)
        again.join(STOPPED_WITHIN + 1)
        assert not start.is_alive() and not again.is_alive()
        assert time.monotonic() - stopped_at < STOPPED_WITHIN
        assert "error" in start_box and "error" in again_box, (start_box, again_box)
        assert not target.is_streaming() if how != "close()" else True
    finally:
        face.close()


def test_a_stop_during_a_reconnects_teardown_forgets_the_subscriptions(face_name, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    in_callback, release = threading.Event(), threading.Event()

    def on_event(event):
        if isinstance(event, corvexa.Quote) and not release.is_set():
            in_callback.set()
            release.wait(10)

    try:
        target.start_streaming(on_event)
        target.subscribe(sub("S0"))
        assert eventually(lambda: peer.subscribed().get(1) == quoted("S0"))
        peer.send(*quotes(5))
        assert in_callback.wait(10)
        t, box = background(target.reconnect)
        # The reconnect has taken the old session out and waits for its dispatcher, which
        # the stop waits for too: the callback goes on once the stop has taken its step.
        assert eventually(lambda: not target.is_streaming())
        hooks._debug_sync_arm("live_session.stopped")
        stopper, stopped = background(target.stop_streaming)
        assert hooks._debug_sync_wait_reached("live_session.stopped", 10_000), stopped
        hooks._debug_sync_release("live_session.stopped")
        release.set()
        stopper.join(10)
        assert not stopper.is_alive() and "error" not in stopped, stopped
        t.join(10)
        assert not t.is_alive() and "error" in box, box
        assert not target.is_streaming()
        # What the stop forgot does not come back with the next session's reconnect.
        target.start_streaming(lambda event: None)
        target.reconnect()
        assert last_connection(peer) >= 2 and server_holds(peer, []) and held_by(target) == []
    finally:
        hooks._debug_sync_clear()
        release.set()
        face.close()


REPLAY_STEP = "kesta.replay_step"


def dropped_and_replaying(face: Face, peer) -> None:
    """Drops the session's connection (the peer closes it) and holds the io thread's replay
    on the new connection at its second step: one entry sent, the rest of the set to come.
    The caller releases REPLAY_STEP."""
    hooks._debug_sync_arm(REPLAY_STEP)
    old = last_connection(peer)
    assert peer.send({"action": "close"}, conn=old) == 1
    assert hooks._debug_sync_wait_reached(REPLAY_STEP, HELD_MS, 1)
    hooks._debug_sync_pass(REPLAY_STEP)
    assert hooks._debug_sync_wait_reached(REPLAY_STEP, HELD_MS, 2)
    # The replay's first entry; a call made at the new login may have gone before it.
    assert eventually(lambda: quoted(SYMBOLS[0])[0] in subscribes_on(peer, old + 1))


@pytest.mark.parametrize("where", ["thread", "callback"])
def test_calls_made_while_the_replay_after_a_drop_runs_are_taken_and_held(face_name, where, peer, auvrel, orva,
                                                                          tmp_path):
    """The io thread logs in again and sends the set again from the loop that reads, so the
    session takes calls at once meanwhile, from another thread or from the callback (at the
    new connection's login), and the set holds them: an entry unsubscribed before the replay
    reached it is not sent, one subscribed is sent by its own call, each once. The pages say
    so: the refusal of a call lasts the login alone, not the resending of the set."""
    assert ('one made while the session logs in again is refused "not authenticated", for as long as the login '
            "takes, however much you hold. Once it has logged in again, the session sends what you hold again while "
            "it goes on delivering, and takes calls at once meanwhile") in page_text("docs/usage.md")
    assert ("This lasts as long as the new login takes, whatever you hold: the session sends your subscriptions "
            "again after it, while it takes calls") in page_text("docs/pypi.md")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    logins = []
    acted, reconnected = threading.Event(), threading.Event()

    def on_event(event):
        if isinstance(event, corvexa.Reconnected):
            reconnected.set()
        if isinstance(event, corvexa.LoginSuccess):
            logins.append(event)
            if where == "callback" and len(logins) == 2:
                make_the_calls(target)
                acted.set()

    try:
        start_holding_the_symbols(target, peer, on_event)
        try:
            dropped_and_replaying(face, peer)
            if where == "thread":
                make_the_calls(target)
            else:
                assert acted.wait(10)
            assert not reconnected.is_set()  # the rest of the set is still to be sent
        finally:
            hooks._debug_sync_release(REPLAY_STEP)
        assert reconnected.wait(10)
        expected = AFTER_THE_CALLS
        assert server_holds(peer, expected, 2)
        assert sorted(subscribes_on(peer, 2)) == sorted(expected)
        assert set(held_by(target)) == expected and target.is_authenticated()
    finally:
        hooks._debug_sync_clear()
        face.close()


@pytest.mark.parametrize("calls", ["one at a time", "as a list"])
def test_an_unsubscribe_during_the_replay_tells_the_server_only_of_what_it_sent(face_name, calls, peer, auvrel, orva,
                                                                                tmp_path):
    """During the replay after a drop, an unsubscribe of an entry the replay has sent on the
    new connection sends its unsubscribe; one of an entry the replay has not reached takes
    it out of the replay and sends nothing, since that connection never had it (a strict
    server answers such an unsubscribe with an error); one unsubscribed and subscribed again
    before the replay reaches it is sent once, by its own subscribe, as the usage page says."""
    assert ("an `unsubscribe()` of a subscription it has not sent again yet takes it out and sends nothing, since "
            "the new connection never had it.") in page_text("docs/usage.md")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    reconnected = threading.Event()
    on_event = set_on(corvexa.Reconnected, reconnected)
    try:
        start_holding_the_symbols(target, peer, on_event)
        try:
            dropped_and_replaying(face, peer)  # S0 sent on the new connection, the rest to come
            gone = [sub("S0"), sub("S7"), sub("S8")]
            if calls == "one at a time":
                for s in gone:
                    target.unsubscribe(s)
            else:
                target.unsubscribe_many(gone)
            target.subscribe(sub("S8"))
            assert not reconnected.is_set()
        finally:
            hooks._debug_sync_release(REPLAY_STEP)
        assert reconnected.wait(10)
        expected = {*quoted(*SYMBOLS)} - {"Quote S0", "Quote S7"}
        assert server_holds(peer, expected, 2)
        assert unsubscribes_on(peer, 2) == quoted("S0")
        assert sorted(subscribes_on(peer, 2)) == sorted([*quoted("S0"), *expected])
        assert set(held_by(target)) == expected and len(held_by(target)) == len(expected)
    finally:
        hooks._debug_sync_clear()
        face.close()


def test_reconnected_comes_once_the_set_is_handed_to_the_connection_and_the_server_reads_it_after(
        face_name, peer, auvrel, orva, tmp_path):
    """The server that takes the replay reads nothing of it until told to: the session hands
    it the whole set (within what the connection buffers) and publishes `Reconnected`
    while the server has read none of it, and the server reads it all once it reads on, as
    the usage page says."""
    assert ("`Reconnected` comes when all of it has been handed to the new connection, not when the server has "
            "read it: a server that reads slowly reads the rest after `Reconnected`.") in page_text("docs/usage.md")
    # A receive buffer of its own from the start, which the hold leaves as it is.
    peer.settings(rcvbuf_bytes=1 << 20)
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    reconnected = threading.Event()
    on_event = set_on(corvexa.Reconnected, reconnected)
    held = quoted(*(f"R{i}" for i in range(2000)))
    try:
        target.start_streaming(on_event)
        target.subscribe_many([sub(s.split()[1]) for s in held])
        assert server_holds(peer, held, 1)
        peer.login({"accept": True, "before": [{"action": "hold"}]})
        assert peer.send({"action": "close"}, conn=1) == 1
        assert reconnected.wait(10)
        assert subscribes_on(peer, 2) == []
        assert peer.resume(conn=2) == 1
        assert server_holds(peer, held, 2) and len(subscribes_on(peer, 2)) == len(held)
    finally:
        face.close()


@pytest.mark.parametrize(("face_name", "how"), [*FACE_STOPS, *((face, "reconnect()") for face in FACES)])
def test_a_stop_or_a_reconnect_during_the_replay_after_a_drop_ends_it(face_name, how, peer, auvrel, orva, tmp_path):
    """A stop, or a user's reconnect(), that takes the session out while its io thread
    replays ends the replay there: nothing more of it reaches that connection, which gets
    the STOP of a stop; a reconnect's new session restores the whole set."""
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    taken = "live_session.reconnect_taken" if how == "reconnect()" else "live_session.stopped"
    try:
        start_holding_the_symbols(target, peer, lambda event: None)
        try:
            dropped_and_replaying(face, peer)
            # The call's step that takes the session out (and the set from its replay) is
            # watched; the replay goes on only once it has been taken.
            hooks._debug_sync_arm(taken, hold=False)
            call, box = background(target.reconnect if how == "reconnect()" else lambda: stop_face(face, how))
            assert hooks._debug_sync_wait_reached(taken, HELD_MS), box
        finally:
            hooks._debug_sync_release(REPLAY_STEP)
        call.join(15)
        assert not call.is_alive() and "error" not in box, box
        assert eventually(lambda: not peer.connections()[2]["open"])
        assert subscribes_on(peer, 2) == quoted(SYMBOLS[0])
        if how == "reconnect()":
            assert server_holds(peer, quoted(*SYMBOLS), 3) and held_by(target) == quoted(*SYMBOLS)
        else:
            assert [f["name"] for f in peer.frames(conn=2)][-1] == "Stop"
            assert sorted(peer.connections()) == [1, 2]
    finally:
        hooks._debug_sync_clear()
        face.close()


LOGGED_IN = "kesta.reconnect_logged_in"


@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_stop_right_after_the_login_of_a_reconnect_sends_its_stop_and_close(face_name, how, peer, auvrel, orva,
                                                                              tmp_path):
    """A stop that lands once the io thread's reconnect has logged in again ends the
    session on that connection as on any other: its STOP, then TLS's close, and nothing
    of the replay."""
    assert ("so a stop that lands right after a reconnect's login sends that connection its STOP and close like any "
            "other") in page_text("ARCHITECTURE.md")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    try:
        start_holding_the_symbols(target, peer, lambda event: None)
        hooks._debug_sync_arm(LOGGED_IN)
        try:
            assert peer.send({"action": "close"}, conn=1) == 1
            assert hooks._debug_sync_wait_reached(LOGGED_IN, HELD_MS)
            hooks._debug_sync_arm("live_session.stopped", hold=False)
            call, box = background(lambda: stop_face(face, how))
            assert hooks._debug_sync_wait_reached("live_session.stopped", HELD_MS), box
        finally:
            hooks._debug_sync_release(LOGGED_IN)
        call.join(15)
        assert not call.is_alive() and "error" not in box, box
        assert eventually(lambda: not peer.connections()[2]["open"])
        assert [f["name"] for f in peer.frames(conn=2)] == ["Credentials", "Stop"]
        assert peer.connections()[2]["client_end"] == "close_notify"
        assert sorted(peer.connections()) == [1, 2]
    finally:
        hooks._debug_sync_clear()
        face.close()


OPS = ["start", "subscribe", "subscribe", "unsubscribe", "reconnect", "stop"]


class Log:
    """What the racing calls did: each call that succeeded, with when it began and ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls: list[tuple[str, str | None, float, float]] = []

    def add(self, op: str, symbol: str | None, began: float) -> None:
        with self.lock:
            self.calls.append((op, symbol, began, time.monotonic()))

    def expected(self, symbols: list[str]) -> dict[str, bool]:
        """Whether each symbol is held by what the calls leave, for the symbols whose
        history the stops leave in no doubt: a stop forgets what came before it, and a
        call that overlapped the last stop may land either side of it."""
        stops = [c for c in self.calls if c[0] == "stop"]
        last_began, last_ended = (stops[-1][2], stops[-1][3]) if stops else (float("-inf"), float("-inf"))
        out = {}
        for symbol in symbols:
            mine = [c for c in self.calls if c[1] == symbol]
            if any(c[3] >= last_began and c[2] <= last_ended for c in mine):
                continue
            after = [c for c in mine if c[2] > last_ended]
            out[symbol] = bool(after) and after[-1][0] == "subscribe"
        return out


def race_ops(target, rng: random.Random, count: int, mine: list[str], log: Log) -> None:
    """Random calls; this thread alone subscribes and unsubscribes `mine`, one at a time,
    so what its calls leave is known."""
    for _ in range(count):
        op = rng.choice(OPS)
        symbol = rng.choice(mine) if op in ("subscribe", "unsubscribe") else None
        began = time.monotonic()
        try:
            if op == "start":
                target.start_streaming(lambda event: None)
            elif op == "subscribe":
                target.subscribe(sub(symbol))
            elif op == "unsubscribe":
                target.unsubscribe(sub(symbol))
            elif op == "reconnect":
                target.reconnect()
            else:
                target.stop_streaming()
        except (RuntimeError, corvexa.VelquorError):
            continue  # refused in the state another thread left
        log.add(op, symbol, began)


@pytest.mark.parametrize("seed", range(40))
def test_a_random_race_ends_with_the_server_the_client_and_the_calls_agreeing(face_name, seed, peer, auvrel, orva,
                                                                             tmp_path):
    # Restores paced, so that calls land while they run.
    face = Face(face_name, peer, auvrel, orva, tmp_path, pace_ms=20)
    target = face.target
    rng = random.Random(seed)
    log = Log()
    owned = [[f"T{k}x{i}" for i in range(4)] for k in range(rng.randint(2, 4))]
    threads = [threading.Thread(target=race_ops, args=(target, random.Random(rng.random()), 16, mine, log), daemon=True)
               for mine in owned]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "a call of the race hangs"
        streaming = target.is_streaming()
        held = held_by(target) if streaming else []
        # What the calls leave is what the client holds.
        for symbol, kept in log.expected([s for mine in owned for s in mine]).items():
            assert (f"Quote {symbol}" in held) == kept, (symbol, kept, held, log.calls)
        if not streaming:
            # Nothing left registered without a session: a start is taken.
            target.start_streaming(lambda event: None)
        assert face.callback_registered(), "a session runs without its callback"
        # The server's set and the client's list agree, through one more reconnect too.
        held = held_by(target)
        assert server_holds(peer, held)
        target.subscribe(sub("EXTRA"))
        if held:
            target.unsubscribe(sub(held[0].split()[1]))
        expected = (set(held) | {"Quote EXTRA"}) - set(held[:1])
        target.reconnect()
        assert set(held_by(target)) == expected
        assert server_holds(peer, expected)
    finally:
        face.close()


# The replay's entries the server reads before it ends the session for good, and the
# session's whole set: far more than the connection can hold between the client's output
# and the server's socket, shaped below, so that the replay is still writing when the
# server's close comes back as a reset.
READ_OF_THE_REPLAY = 2_000
REPLAYED = 20_000
ANSWERS_RING = 1 << 16  # more slots than the answers of both connections
INVALID_CREDENTIALS = 0  # a reason the session never reconnects after


@pytest.mark.parametrize("answered", [False, True], ids=["unanswered", "behind its answers"])
@pytest.mark.parametrize("then_closed", [True, False], ids=["then a close", "no close"])
def test_a_permanent_disconnect_during_the_replay_ends_the_session_without_a_new_connection(
        face_name, then_closed, answered, peer, auvrel, orva, tmp_path, caplog):
    """A server that reads part of the replay, then ends the session for good and closes
    with the rest unread, which TCP answers with a reset: the replay's next write fails,
    and the session reads what its socket still holds before it counts the connection
    broken, to its end, so the permanent reason ends it (ReconnectsExhausted) and no
    connection follows, as when the frame comes without the close; also behind the
    answers to every entry the server read, more than one read of the socket holds."""
    page = page_text("ARCHITECTURE.md")
    assert ("a permanent `Disconnected` read there ends the session as one read at any other time does" in page
            and "| the server sent a permanent `Disconnected` and closed while the session's writes waited unread, so "
            "that a write failed (a reset) | `Disconnected`, `ReconnectsExhausted` (no attempts): the socket is read "
            "to its end (empty, ended or reset, within its bound), behind as many answers as the server wrote, "
            "before the failure ends the connection; no new connection |" in page)
    caplog.set_level(1, logger="corvexa")
    # Small segments and a small receive buffer from the handshake on: the client's output
    # waits in its own buffers, not in megabytes of loopback's. Answered, the ring holds
    # every answer (two events each, on both connections) with room left for the session's
    # end, however slowly a loaded machine's callback drains it: a full ring would drop
    # that end's event.
    peer.settings(rcvbuf_bytes=8192, segment_bytes=1460, answer_subscribes=answered)
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=ANSWERS_RING if answered else None)
    target = face.target
    exhausted = []

    def on_event(event):
        if isinstance(event, corvexa.ReconnectsExhausted):
            exhausted.append(event.reason)

    ending = [{"msg": "disconnected", "reason": INVALID_CREDENTIALS}]
    if then_closed:
        ending.append({"action": "close", "unread": True})
    try:
        target.start_streaming(on_event)
        target.subscribe_many([sub(f"R{i}") for i in range(REPLAYED)])
        assert peer.wait(requests=REPLAYED, timeout=60_000)
        peer.login({"accept": True, "after_requests": {"count": READ_OF_THE_REPLAY, "frames": ending}})
        assert peer.send({"action": "close"}, conn=1) == 1
        assert eventually(lambda: exhausted or len(peer.connections()) > 2, 30)
        assert exhausted == [INVALID_CREDENTIALS], f"{len(peer.connections())} connections"
        assert sorted(peer.connections()) == [1, 2]
        if then_closed:
            failed = [m for m in (r.getMessage() for r in caplog.records) if "re-subscribe" in m and "failed" in m]
            if not failed:
                pytest.skip("the replay's writes had all left before the server's reset: no write failed")
            assert all(m.startswith("after the server's end: ") for m in failed), failed
            assert len(subscribes_on(peer, 2)) < REPLAYED
    finally:
        face.close()


SENDS = "kesta.send_gathered"
HAS_ROOM = "kesta.requests_have_room"
HELD_ANSWERS = 1_000  # two fills of the client's reader; their records fit its socket unread
BURST = 100
TCP_CLOSE = 7


def client_socket(port: int) -> socket.socket:
    """A duplicate of this process's connection to `port`, to read its TCP state."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:
            continue
        try:
            if s.type == socket.SOCK_STREAM and s.getpeername()[1] == port:
                return s
        except (OSError, IndexError):
            pass
        s.close()
    raise AssertionError(f"no connection to port {port}")


def tcp_state(s: socket.socket) -> int:
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


@pytest.mark.parametrize("road", ["commands", "replay"])
def test_a_permanent_disconnect_that_lands_while_the_io_thread_is_off_its_cpu_ends_the_session(
        face_name, road, peer, auvrel, orva, tmp_path):
    """A busy CPU takes the io thread off between gathering its writes and handing them to
    the socket; meanwhile the server answers what it read (one record each), sends a
    permanent Disconnected and its close_notify, and resets the connection once all of it
    waits in the client's socket. The write that follows fails on the reset, and the
    session reads what its socket holds first: the reason ends it, with no new
    connection, whether the write was a command's or the replay's after a drop. A
    subscribe_many that held room in the queue when the end came is refused with the
    end's text."""
    # A streaming time-out far past the holds, so that no call meets the stall bound.
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=ANSWERS_RING, reconnect_replay_burst_size=BURST,
                login_ms=60_000)
    target = face.target
    seen = []

    def on_event(event):
        if isinstance(event, (corvexa.Disconnected, corvexa.Reconnecting, corvexa.ReconnectsExhausted)):
            seen.append(repr(event))

    def ended() -> bool:
        return "ReconnectsExhausted" in " ".join(seen)

    ending = [{"msg": "disconnected", "reason": INVALID_CREDENTIALS}, {"action": "reset", "sent": True}]
    waiting = None
    try:
        target.start_streaming(on_event)
        try:
            if road == "commands":
                conn = 1
                peer.settings(answer_subscribes=False)
                target.subscribe_many([sub(f"A{i}") for i in range(HELD_ANSWERS)])
                assert peer.wait(requests=HELD_ANSWERS)
                wire = client_socket(peer.port)
                hooks._debug_sync_arm(SENDS)
                target.subscribe(sub("LAST"))
                assert hooks._debug_sync_wait_reached(SENDS, HELD_MS, 1)
                answers = [f["req_id"] for f in peer.frames(conn) if f["name"] == "Quote"]
                # Each answer a record of its own, as a server answering as it reads writes them.
                frames = [item for req_id in answers
                          for item in ({"msg": "req_response", "req_id": req_id, "code": 0},
                                       {"action": "sleep", "ms": 0})]
                hooks._debug_sync_arm(HAS_ROOM)
                waiting, box = background(lambda: target.subscribe_many([sub(f"W{i}") for i in range(10)]))
                assert hooks._debug_sync_wait_reached(HAS_ROOM, HELD_MS, 1), box
            else:
                # The replay's first burst leaves; the second is held, its entries gathered.
                conn = 2
                target.subscribe_many([sub(f"A{i}") for i in range(2 * BURST)])
                assert peer.wait(requests=2 * BURST)
                hooks._debug_sync_arm(SENDS)
                assert peer.send({"action": "close"}, conn=1) == 1
                assert hooks._debug_sync_wait_reached(SENDS, HELD_MS, 1)
                hooks._debug_sync_pass(SENDS)
                assert hooks._debug_sync_wait_reached(SENDS, HELD_MS, 2)
                wire = client_socket(peer.port)
                # The server read the first burst and answered it as it read (a record each).
                assert peer.wait(requests=3 * BURST)
                frames = []
            assert peer.send(*frames, *ending, conn=conn) == 1
            # The reset has reached the client's socket: its next write fails.
            assert eventually(lambda: tcp_state(wire) == TCP_CLOSE, 10)
            wire.close()
            hooks._debug_sync_release(SENDS)
            assert eventually(lambda: ended() or len(peer.connections()) > conn, 10)
        finally:
            hooks._debug_sync_release(SENDS)
            hooks._debug_sync_release(HAS_ROOM)
        assert sorted(peer.connections()) == list(range(1, conn + 1)), seen
        assert seen[-2:] == ["Disconnected(reason=0)", "ReconnectsExhausted(reason=0, attempts=0)"], seen
        if waiting is not None:
            waiting.join(10)
            assert not waiting.is_alive()
            assert "the session stopped reconnecting after 0 attempts (ReconnectsExhausted: InvalidCredentials)" in str(
                box.get("error")), box
    finally:
        face.close()
