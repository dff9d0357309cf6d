"""The live session's state has one owner, held by interleavings chosen, not hoped for: a
test holds a call at a named point of the session's code (the library's sync points),
makes another call, and releases it. On both faces: a stop at each point of a start, of a
reconnect, of its teardown and of its restore; every call made once a stop has returned
while the reconnect it ended has not, the stop a thread's or the callback's; a stop while a
reconnect drains the old session, its dispatcher behind; a second reconnect at each step of
a first, from a thread or from the callback; a subscribe during a reconnect's login; a
callback's own calls; a reader after a failed reconnect; the
server's refusals while the lists are read and a stop runs (in a child interpreter, so
that a deadlock fails the test rather than the run); and a list read while a thread of the
library holds the set's lock. Each row ends the same way on every
run: no session and no callback after a stop, and a new start that works."""
from __future__ import annotations

import gc
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import _corvexa_testing as hooks
import pytest

import corvexa
from support.exit_scripts import prelude_for
from support.live_faces import FACES, Face, background, held_by, last_connection, quoted, server_holds, sub
from support.pages import page_text
from support.streaming import DRAIN_WARNING, eventually, quotes

HELD_MS = 10_000
STOPS = {"StreamingClient": ["stop_streaming", "shutdown"], "Client.stream": ["stop_streaming", "shutdown", "close"]}
FACE_STOPS = [(face, how) for face in FACES for how in STOPS[face]]


@pytest.fixture(autouse=True)
def points():
    """The sync points a test arms are released and forgotten whatever its end; the clients
    of earlier tests are collected first, so that none of theirs reaches a point armed here."""
    gc.collect()
    yield
    hooks._debug_sync_clear()


def stop(face: Face, how: str) -> None:
    if how == "close":
        face.owner.close()
    else:
        getattr(face.target, how)()


def joined(t: threading.Thread, box: dict) -> dict:
    t.join(20)
    assert not t.is_alive(), "the call did not end"
    return box


def held_at(point: str, fn):
    """Runs `fn` on a thread and waits until it is held at `point`."""
    hooks._debug_sync_arm(point)
    t, box = background(fn)
    assert hooks._debug_sync_wait_reached(point, HELD_MS), f"never reached {point}: {box}"
    return t, box


def stop_while_held(face: Face, how: str, point: str) -> None:
    """The stop's step taken while a call is held at `point`; then the call goes on, and
    the stop (which may wait for that call's threads) ends."""
    hooks._debug_sync_arm("live_session.stopped")
    t, box = background(lambda: stop(face, how))
    assert hooks._debug_sync_wait_reached("live_session.stopped", HELD_MS), box
    hooks._debug_sync_release("live_session.stopped")
    hooks._debug_sync_release(point)
    assert "error" not in joined(t, box), box


def assert_nothing_left(face: Face, how: str, peer) -> None:
    """After a stop: no session, no callback, nothing open at the server, and (unless the
    client was closed) a new start that works and starts with no subscriptions."""
    assert eventually(lambda: all(not c["open"] for c in peer.state()["connections"]))
    if how == "close":
        return
    assert not face.target.is_streaming()
    assert not face.callback_registered()
    seen = []
    face.target.start_streaming(seen.append)
    assert face.target.is_streaming()
    assert held_by(face.target) == []
    face.target.subscribe(sub("AFTER"))
    assert server_holds(peer, quoted("AFTER"))


@pytest.mark.parametrize("point", ["live_session.start_begun", "live_session.connected",
                                   "live_session.dispatcher_started"])
@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_stop_at_each_point_of_a_start(face_name, how, point, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        t, box = held_at(point, lambda: face.target.start_streaming(lambda e: None))
        stop_while_held(face, how, point)
        assert "error" in joined(t, box), box
        assert_nothing_left(face, how, peer)
    finally:
        face.close()


TAKE_OVER_POINTS = ["live_session.start_begun", "live_session.take_over_torn_down", "live_session.connected",
                    "live_session.dispatcher_started"]
# (face, what a start is on it): a callback's start on both faces, and a batches() reader's.
TAKE_OVER_STARTS = [("StreamingClient", "start_streaming"), ("Client.stream", "start_streaming"),
                    ("Client.stream", "batches")]


def given_up(face: Face, peer) -> None:
    """The face's session drops and its one reconnect is refused: it stays installed, not
    streaming, until a start takes it over."""
    face.target.start_streaming(lambda e: None)
    face.target.subscribe(sub("OLD"))
    assert server_holds(peer, quoted("OLD"))
    peer.login({"refuse": True})
    peer.send({"action": "close"})
    assert eventually(lambda: not face.target.is_streaming(), 10)
    with pytest.raises(corvexa.NetworkError, match="the session stopped reconnecting"):
        face.target.subscribe(sub("X"))


@pytest.mark.parametrize("point", TAKE_OVER_POINTS)
@pytest.mark.parametrize(("face_name", "start"), TAKE_OVER_STARTS)
def test_a_stop_at_each_point_of_a_start_that_takes_over_a_session_that_gave_up(face_name, start, point, peer,
                                                                                auvrel, orva, tmp_path):
    """The start holds the session that gave up, and its turn, from its first step: a stop
    at any later step, the old session's teardown included, ends it as it ends any start."""
    face = Face(face_name, peer, auvrel, orva, tmp_path, reconnect_max_attempts=1, reconnect_wait_ms=1)
    entered_after_the_stop = []
    stopped = threading.Event()

    def cb2(event):
        if stopped.is_set():
            entered_after_the_stop.append(event)

    try:
        given_up(face, peer)
        run = (lambda: face.target.start_streaming(cb2)) if start == "start_streaming" else face.target.batches
        t, box = held_at(point, run)
        stop_while_held(face, "stop_streaming", point)
        stopped.set()
        assert "error" in joined(t, box), box
        assert isinstance(box["error"], corvexa.NetworkError) and "stopped" in str(box["error"]), box
        assert not face.target.is_streaming()
        assert eventually(lambda: all(not c["open"] for c in peer.state()["connections"]))
        assert not eventually(lambda: entered_after_the_stop, 0.3), entered_after_the_stop
        assert_nothing_left(face, "stop_streaming", peer)
    finally:
        face.close()


DISPATCHER_THREAD = {"StreamingClient": "corvexa-py-kest", "Client.stream": "corvexa-kesta-d"}


def threads_named(name: str) -> set[str]:
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == name:
                    found.add(task)
        except OSError:
            continue  # a thread that ended meanwhile
    return found


@pytest.mark.parametrize("face_name", FACES)
def test_a_starts_dispatcher_runs_before_its_install_and_a_stop_then_ends_it(face_name, peer, auvrel, orva,
                                                                             tmp_path):
    """The dispatcher's thread is started before the install's step takes the session's
    lock, so a stop goes through meanwhile; the refused install then ends that thread
    before any callback, and joins it."""
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    seen = []
    try:
        before = threads_named(DISPATCHER_THREAD[face_name])
        t, box = held_at("live_session.dispatcher_started", lambda: face.target.start_streaming(seen.append))
        # A thread names itself once it runs; held before its install, it stays.
        assert eventually(lambda: threads_named(DISPATCHER_THREAD[face_name]) - before)
        started = threads_named(DISPATCHER_THREAD[face_name]) - before
        assert len(started) == 1, started
        peer.send(*quotes(3), conn=last_connection(peer))
        stop_while_held(face, "stop_streaming", "live_session.dispatcher_started")
        assert "error" in joined(t, box), box
        assert eventually(lambda: not started & threads_named(DISPATCHER_THREAD[face_name]))
        assert seen == []
        assert_nothing_left(face, "stop_streaming", peer)
    finally:
        face.close()


RECONNECT_POINTS = [
    "live_session.reconnect_begun",
    "live_session.reconnect_taken",
    "live_session.reconnect_torn_down",
    "live_session.connected",
    "live_session.dispatcher_started",
    "live_session.restore_step",
]


@pytest.mark.parametrize("point", RECONNECT_POINTS)
@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_stop_at_each_point_of_a_reconnect(face_name, how, point, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe_many([sub("A"), sub("B"), sub("C")])
        assert server_holds(peer, quoted("A", "B", "C"))
        t, box = held_at(point, face.target.reconnect)
        stop_while_held(face, how, point)
        assert "error" in joined(t, box), box
        assert_nothing_left(face, how, peer)
    finally:
        face.close()


def assert_usage_page_says(*sentences: str) -> None:
    """The usage page holds each sentence (its whitespace folded) that the row proves."""
    page = page_text("docs/usage.md")
    for sentence in sentences:
        assert sentence in page, sentence


# ---- once a stop has returned ----------------------------------------------------------

def told(call):
    """What a call was told: what it returned, or the class and text of what it raised."""
    try:
        return "returned", call()
    except Exception as e:  # noqa: BLE001 - compared with what another face was told
        return type(e).__name__, str(e)


# Every call a face offers but its starts and its stops, asked once the face is stopped.
AFTER_A_STOP = {
    "subscribe": lambda t: t.subscribe(sub("Z")),
    "subscribe a whole type": lambda t: t.subscribe(corvexa.SecType.OPTION.full_trades()),
    "unsubscribe": lambda t: t.unsubscribe(sub("A")),
    "subscribe_many": lambda t: t.subscribe_many([sub("Y"), sub("Z")]),
    "subscribe_many of a tuple": lambda t: t.subscribe_many((sub("Y"),)),
    "subscribe_many of none": lambda t: t.subscribe_many([]),
    "unsubscribe_many": lambda t: t.unsubscribe_many([sub("A"), sub("B")]),
    "active_subscriptions": lambda t: [repr(s) for s in t.active_subscriptions()],
    "active_full_subscriptions": lambda t: [repr(s) for s in t.active_full_subscriptions()],
    "reconnect": lambda t: t.reconnect(),
    "is_streaming": lambda t: t.is_streaming(),
    "is_authenticated": lambda t: t.is_authenticated(),
    "ring_capacity": lambda t: t.ring_capacity(),
    "ring_occupancy": lambda t: t.ring_occupancy(),
    "last_connected_addr": lambda t: t.last_connected_addr(),
    "millis_since_last_event": lambda t: t.millis_since_last_event(),
    "last_event_received_at_unix_nanos": lambda t: t.last_event_received_at_unix_nanos(),
    "panic_count": lambda t: t.panic_count(),
    "dropped_event_count": lambda t: t.dropped_event_count(),
    # A stopped face has no callback left to enter: nothing to wait for.
    "await_drain(0)": lambda t: t.await_drain(0),
}


def answers_after_a_stop(target) -> dict:
    return {name: told(lambda call=call: call(target)) for name, call in AFTER_A_STOP.items()}


def differing(answers: dict, expected: dict) -> dict:
    """The calls whose answers differ, each with (what it was told, what it should be)."""
    return {name: (answers.get(name), expected.get(name)) for name in {*answers, *expected}
            if answers.get(name) != expected.get(name)}


def start_again(face: Face) -> None:
    """A start on a stopped face: a callback session, or on a client's stream view a batch
    reader (closed before the face's next start)."""
    if face.name == "StreamingClient":
        face.target.start_streaming(lambda e: None)
    else:
        face.reader = face.target.batches()


# The calls that wait for what a reconnect the stop ended still holds: the drain, for the
# session that reconnect has in hand, and a start, for its turn. They are asked in this
# order once the face is stopped, each told what it is told on a face whose stop ended no
# reconnect.
WAIT_FOR_THE_ENDED = {
    "await_drain": lambda face: face.target.await_drain(HELD_MS),
    "a start": start_again,
}


def close_reader(face: Face) -> None:
    if getattr(face, "reader", None) is not None:
        face.reader.close()
        face.reader = None


def what_a_stopped_face_tells(face_name: str, how: str, peer, auvrel, orva, folder) -> tuple[dict, tuple]:
    """What a face stopped `how` while no reconnect was in flight answers each call, and
    what it answers the calls that wait."""
    folder.mkdir()
    plain = Face(face_name, peer, auvrel, orva, folder)
    try:
        plain.target.start_streaming(lambda e: None)
        plain.target.subscribe_many([sub("A"), sub("B")])
        stop(plain, how)
        answers = answers_after_a_stop(plain.target)
        waited = {name: told(lambda call=call: call(plain)) for name, call in WAIT_FOR_THE_ENDED.items()}
        close_reader(plain)
        return answers, waited
    finally:
        plain.close()


# Where a reconnect that a stop ends may still stand when the stop has returned: before its
# turn, in its teardown of the old session once that session's dispatcher has ended (its
# client not yet let go of) and after it, its new session connected or its dispatcher
# started and not installed, and in its restore. (Held where it has just taken the old
# session out, it would hold the stop too: the stop waits for the old session's callback,
# which that reconnect's teardown ends. And held in its restore, it holds the session a
# close waits to drain: there a close returns only at its bound, and every call after a
# close is refused as the closed client's at every other point.)
ENDED_AT = ["live_session.reconnect_begun", "live_session.teardown_dispatcher_ended",
            "live_session.reconnect_torn_down", "live_session.connected", "live_session.dispatcher_started",
            "live_session.restore_step"]
ENDED_CASES = [(face, how, point) for face, how in FACE_STOPS for point in ENDED_AT
               if (how, point) != ("close", "live_session.restore_step")]
STOPPED_PAGE = ("Once the stop has returned, every call on that face is told what a stopped face tells it, also while "
                "a reconnect the stop ended has yet to return (that reconnect returns later, with its own error): a "
                "`subscribe()` that streaming is not started, not that it is reconnecting, a `reconnect()` that no "
                "callback is registered, and a `start_streaming()` or `batches()` begins once the ended reconnect "
                "has returned.")


def told_in(box: dict) -> tuple:
    """What a call run by `background` was told, as `told` reads it."""
    if "error" in box:
        return type(box["error"]).__name__, str(box["error"])
    return "returned", box["result"]


@pytest.mark.parametrize(("face_name", "how", "point"), ENDED_CASES)
def test_once_a_stop_returns_every_call_is_told_what_a_stopped_face_tells_it(face_name, how, point, peer, auvrel,
                                                                             orva, tmp_path):
    """The reconnect the stop ended is held where it stands until every call has been made;
    the calls that wait for it (the drain, a start) then end as on a face whose stop ended
    no reconnect, a start beginning with no subscriptions."""
    assert_usage_page_says(STOPPED_PAGE)
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe_many([sub("A"), sub("B")])
        assert server_holds(peer, quoted("A", "B"))
        ended, ended_box = held_at(point, face.target.reconnect)
        stop(face, how)
        answers = answers_after_a_stop(face.target)
        waiting = background(lambda: {name: told(lambda call=call: call(face))
                                      for name, call in WAIT_FOR_THE_ENDED.items()})
        hooks._debug_sync_release(point)
        assert "error" in joined(ended, ended_box), ended_box
        waited = joined(*waiting)["result"]
        if waited["a start"] == ("returned", None):
            assert held_by(face.target) == []
        close_reader(face)
        face.target.stop_streaming()
        assert_nothing_left(face, how, peer)
    finally:
        close_reader(face)
        face.close()
    expected, expected_waited = what_a_stopped_face_tells(face_name, how, peer, auvrel, orva, tmp_path / "plain")
    assert differing(answers, expected) == {}
    assert waited == expected_waited
    if how != "close":  # a closed client refuses every call as closed
        assert "streaming not started" in answers["subscribe"][1]
        assert "no callback registered" in answers["reconnect"][1]


# Where a callback runs beside a reconnect when it stops its own session: the old session's
# callback, that reconnect not yet in its turn, and the new session's, its restore under way.
CALLBACK_STOPS_AT = ["live_session.reconnect_begun", "live_session.restore_step"]


@pytest.mark.parametrize("point", CALLBACK_STOPS_AT)
@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_once_a_callbacks_stop_returns_every_call_is_told_what_a_stopped_face_tells_it(face_name, how, point, peer,
                                                                                       auvrel, orva, tmp_path):
    assert_usage_page_says(STOPPED_PAGE, "The same holds for a stop made from the callback.")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    armed, done, answers = threading.Event(), threading.Event(), {}

    def on_event(event):
        if isinstance(event, corvexa.Ping) and armed.is_set() and not done.is_set():
            stop(face, how)
            answers.update(answers_after_a_stop(face.target))
            done.set()

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe_many([sub("A"), sub("B")])
        assert server_holds(peer, quoted("A", "B"))
        ended, ended_box = held_at(point, face.target.reconnect)
        if point == "live_session.restore_step":
            assert peer.wait(logins=2)
        armed.set()
        assert peer.send({"msg": "ping"}, conn=last_connection(peer)) == 1
        assert done.wait(20)
        hooks._debug_sync_release(point)
        assert "error" in joined(ended, ended_box), ended_box
        assert_nothing_left(face, how, peer)
    finally:
        face.close()
    expected, _ = what_a_stopped_face_tells(face_name, how, peer, auvrel, orva, tmp_path / "plain")
    assert differing(answers, expected) == {}


# The held call holds its session, which a close waits to drain: a close returns only at
# its bound there.
@pytest.mark.parametrize(("face_name", "how"), [(face, how) for face, how in FACE_STOPS if how != "close"])
def test_a_call_the_reconnect_cut_short_is_told_what_a_stop_tells_it_once_the_stop_returns(face_name, how, peer,
                                                                                          auvrel, orva, tmp_path):
    """The call has the old session in hand when the reconnect takes it out and shuts it
    down, and goes on only once a stop has ended that reconnect and returned: it is told
    what a stop that ended no reconnect tells a call it cut short, not to wait."""
    assert_usage_page_says(
        "A call that had the old session in hand when the reconnect took it out and that is answered after the stop "
        "is told what a stop tells the calls it cuts short (\"client is shut down\"), not to wait for the reconnect.")

    def cut_short(face: Face, with_a_reconnect: bool) -> tuple:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        call, call_box = held_at("live_session.call_has_session", lambda: face.target.subscribe(sub("B")))
        if with_a_reconnect:
            ended, ended_box = held_at("live_session.reconnect_torn_down", face.target.reconnect)
        stop(face, how)
        hooks._debug_sync_release("live_session.call_has_session")
        answer = told_in(joined(call, call_box))
        if with_a_reconnect:
            hooks._debug_sync_release("live_session.reconnect_torn_down")
            assert "error" in joined(ended, ended_box), ended_box
        return answer

    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        answer = cut_short(face, True)
        assert_nothing_left(face, how, peer)
    finally:
        face.close()
    (tmp_path / "plain").mkdir()
    plain = Face(face_name, peer, auvrel, orva, tmp_path / "plain")
    try:
        assert answer == cut_short(plain, False)
    finally:
        plain.close()
    assert answer == ("NetworkError", "stream error (Disconnected): client is shut down")


# Quotes queued behind the one the old session's callback is held in.
BEHIND = 200


@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_stop_beside_a_reconnects_teardown_ends_the_old_sessions_callback(face_name, how, peer, auvrel, orva,
                                                                           tmp_path):
    """The reconnect has taken the old session out to drain it, and its dispatcher is behind:
    held in the callback, quotes queued after it. The stop waits for that dispatcher (or
    warns at its bound), so no callback begins once the stop has returned, await_drain(0)
    then says so at once, and the reconnect ends without a session."""
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    began, entered, stop_returned = [], threading.Event(), threading.Event()

    def on_event(event):
        began.append(time.monotonic())
        if isinstance(event, corvexa.Quote) and not entered.is_set():
            entered.set()
            # Held until the stop returns: a stop that waits for this dispatcher does not
            # return first, and the wait's bound lets it go on anyway.
            stop_returned.wait(1.0)

    def stopping():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stop(face, how)
        returned = time.monotonic()
        # Asked at once: the reconnect's teardown may not have let go of the old client yet.
        drained = told(lambda: face.target.await_drain(0))
        stop_returned.set()
        return returned, [str(w.message) for w in caught if w.category is RuntimeWarning], drained

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        assert peer.send(*quotes(*range(1 + BEHIND)), conn=last_connection(peer)) == 1
        assert entered.wait(20)
        t, box = held_at("live_session.reconnect_taken", face.target.reconnect)
        hooks._debug_sync_arm("live_session.stopped")
        stopper, stopped = background(stopping)
        assert hooks._debug_sync_wait_reached("live_session.stopped", HELD_MS), stopped
        hooks._debug_sync_release("live_session.stopped")
        hooks._debug_sync_release("live_session.reconnect_taken")
        returned, warned, drained = joined(stopper, stopped)["result"]
        assert "error" in joined(t, box), box
        late = [at for at in began if at > returned]
        assert late == [], f"{len(late)} callbacks began after the stop returned (warnings: {warned})"
        # The drain agrees with the stop: nothing left to wait for unless its bound ran out.
        if how != "close" and not warned:
            assert drained == ("returned", True)
        assert_nothing_left(face, how, peer)
    finally:
        stop_returned.set()
        face.close()


# What a StreamingClient's reconnect() is told when another thread's has the session out.
OTHER_RECONNECT = r"streaming is reconnecting -- wait for the other reconnect\(\) to return, then make this call again"
# What a second reconnect() from another thread does at each step of a first: it waits for
# the first and then replaces what the first installed, or it raises at once. Held at its
# first step the first has no turn yet, and the second is held there beside it: whichever
# takes the turn first goes first, and the other waits for it.
SECOND_RECONNECT = {
    "Client.stream": dict.fromkeys(RECONNECT_POINTS, "waits"),
    "StreamingClient": {**dict.fromkeys(RECONNECT_POINTS, "raises"),
                        "live_session.reconnect_begun": "waits", "live_session.restore_step": "waits"},
}


@pytest.mark.parametrize("point", RECONNECT_POINTS)
@pytest.mark.parametrize("face_name", FACES)
def test_a_second_reconnect_from_another_thread_at_each_step_of_a_first(face_name, point, peer, auvrel, orva,
                                                                       tmp_path):
    assert_usage_page_says(
        "A second `reconnect()` from another thread that lands before the first has its turn is not second yet: "
        "whichever takes the turn first goes first.",
        "On `client.stream` two reconnects at once take turns: at every later step of the first the second waits for "
        "it, then replaces what the first installed, and every subscription and the callback stay in place.",
        "On a `StreamingClient` a second `reconnect()` from another thread that lands while the first has the session "
        "out (tearing the old session down, connecting, logging in and installing the new one) raises `RuntimeError`",
        "one that lands during the first's restore waits for that restore to end, then replaces the new session, as "
        "on `client.stream`.")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    seen = []
    try:
        face.target.start_streaming(seen.append)
        face.target.subscribe_many([sub("A"), sub("B")])
        assert server_holds(peer, quoted("A", "B"))
        first, first_box = held_at(point, face.target.reconnect)
        waits = SECOND_RECONNECT[face_name][point] == "waits"
        if not waits:
            with pytest.raises(RuntimeError, match=OTHER_RECONNECT) as info:
                face.target.reconnect()
            assert type(info.value) is RuntimeError
        elif point == "live_session.reconnect_begun":
            second, second_box = background(face.target.reconnect)
            assert hooks._debug_sync_wait_reached(point, HELD_MS, 2), second_box
        else:
            # On its way to the turn, which the first holds: it cannot end before the first.
            hooks._debug_sync_arm("live_session.reconnect_begun", hold=False)
            second, second_box = background(face.target.reconnect)
            assert hooks._debug_sync_wait_reached("live_session.reconnect_begun", HELD_MS), second_box
            assert second.is_alive(), second_box
        hooks._debug_sync_release(point)
        assert "error" not in joined(first, first_box), first_box
        if waits:
            assert "error" not in joined(second, second_box), second_box
        # Each reconnect that went through logged in once, the last one's session with the
        # whole set and the callback.
        logins = peer.state()["logins"]
        assert len(logins) == (3 if waits else 2), logins
        assert face.target.is_streaming()
        conn = last_connection(peer)
        assert server_holds(peer, quoted("A", "B"), conn)
        assert held_by(face.target) == quoted("A", "B")
        seen.clear()
        peer.send(*quotes(5), conn=conn)
        assert eventually(lambda: any(isinstance(e, corvexa.Quote) for e in seen))
    finally:
        face.close()


@pytest.fixture(params=FACES)
def face_name_param(request):
    return request.param


def test_a_subscribe_during_a_reconnects_login_says_to_wait_for_it(face_name_param, peer, auvrel, orva, tmp_path):
    face = Face(face_name_param, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe(sub("A"))
        t, box = held_at("live_session.reconnect_torn_down", face.target.reconnect)
        with pytest.raises(Exception, match=r"streaming is reconnecting -- wait for reconnect\(\) to return") as e:
            face.target.subscribe(sub("B"))
        assert "start_streaming" not in str(e.value)
        hooks._debug_sync_release("live_session.reconnect_torn_down")
        assert "error" not in joined(t, box), box
        face.target.subscribe(sub("B"))
        assert server_holds(peer, quoted("A", "B"))
    finally:
        face.close()


CALLBACK_CALLS = [
    ("StreamingClient", "reconnect"), ("StreamingClient", "stop_streaming"), ("StreamingClient", "shutdown"),
    ("Client.stream", "reconnect"), ("Client.stream", "stop_streaming"), ("Client.stream", "shutdown"),
    ("Client.stream", "close"),
]


@pytest.mark.parametrize(("face_name", "call"), CALLBACK_CALLS)
def test_a_callbacks_own_calls_do_not_wait_for_it(face_name, call, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    outcome, done, after = {}, threading.Event(), []

    def on_event(event):
        if done.is_set():
            after.append(event)
            return
        if isinstance(event, corvexa.Quote):
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                try:
                    stop(face, call) if call != "reconnect" else face.target.reconnect()
                except Exception as e:  # noqa: BLE001 - the test looks at it
                    outcome["error"] = e
            outcome["warnings"] = [str(x.message) for x in w if x.category is RuntimeWarning]
            done.set()

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        peer.send(*quotes(1), conn=last_connection(peer))
        assert done.wait(20)
        # Waiting for itself, each would run out the 5 s bound and warn.
        assert outcome == {"warnings": []}, outcome
        if call == "reconnect":
            conn = last_connection(peer)
            assert server_holds(peer, quoted("A"), conn)
            peer.send(*quotes(2), conn=conn)
            assert eventually(lambda: any(isinstance(e, corvexa.Quote) for e in after))
        elif call != "close":
            assert not face.target.is_streaming()
            assert not face.callback_registered()
    finally:
        face.close()


@pytest.mark.parametrize(("face_name", "how"), FACE_STOPS)
def test_a_callbacks_stop_beside_another_threads_reconnect(face_name, how, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    entered, go, outcome, after = threading.Event(), threading.Event(), {}, []

    def on_event(event):
        if "warnings" in outcome:
            after.append(event)
        elif isinstance(event, corvexa.Quote) and not entered.is_set():
            entered.set()
            go.wait(20)
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                stop(face, how)
            outcome["warnings"] = [str(x.message) for x in w if x.category is RuntimeWarning]

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        peer.send(*quotes(*range(20)))
        assert entered.wait(20)
        # The reconnect has the old session out and waits for its dispatcher, which is in
        # the callback: the callback's stop must not wait for itself, and once the callback
        # returns it is not handed the quotes queued behind.
        t, box = held_at("live_session.reconnect_taken", face.target.reconnect)
        hooks._debug_sync_release("live_session.reconnect_taken")
        go.set()
        assert "error" in joined(t, box)
        assert outcome == {"warnings": []}, outcome
        assert after == []
    finally:
        go.set()
        face.close()


def test_a_reader_after_a_failed_reconnect(peer, auvrel, orva, tmp_path):
    """What the failed reconnect kept waits for the next reconnect, and batches() refuses
    while it is kept; after a stop the reader starts with no subscriptions."""
    face = Face("Client.stream", peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe(sub("SPY"))
        assert server_holds(peer, quoted("SPY"))
        peer.login({"reject": 6})
        with pytest.raises(corvexa.VelquorError):
            face.target.reconnect()
        with pytest.raises(corvexa.VelquorError, match=r"batches\(\) is refused while a failed reconnect\(\) keeps"):
            face.target.batches()
        face.target.stop_streaming()
        reader = face.target.batches()
        try:
            assert held_by(face.target) == []
            face.target.subscribe(sub("QQQ"))
            assert held_by(face.target) == quoted("QQQ")
        finally:
            reader.close()
    finally:
        face.close()


REFUSALS_SCRIPT = """
import logging
import _corvexa_testing as hooks
from support.live_faces import Face, sub

face = Face({face!r}, peer, login, orva, TMP)
in_handler, listed, outcome = threading.Event(), threading.Event(), {{}}

class Slow(logging.Handler):
    def emit(self, record):
        # The first refusal's record holds the io thread here until the main thread has
        # read the lists: under the set's lock, that read could never end.
        if "rejected" in record.getMessage() and not in_handler.is_set():
            in_handler.set()
            outcome["listed_meanwhile"] = listed.wait(5)

logging.getLogger("corvexa").addHandler(Slow(logging.WARNING))
peer.subscribe_answers(*[{{"code": 3}}] * 200)  # the account may not have them
face.target.start_streaming(lambda e: None)
face.target.subscribe_many([sub(f"R{{i}}") for i in range(200)])
assert in_handler.wait(10), peer.state()["frames"][-3:]
face.target.active_subscriptions()
listed.set()
for _ in range(50):
    face.target.active_subscriptions()
face.target.stop_streaming()
face.close()
print("ok", outcome, hooks._debug_lock_rule_breaches())
"""


@pytest.mark.parametrize("face_name", FACES)
def test_refusals_while_the_lists_are_read_and_a_stop_runs(face_name, peer, auvrel, orva, tmp_path):
    script = prelude_for(peer, auvrel, orva, tmp_path) + textwrap.dedent(REFUSALS_SCRIPT.format(face=face_name))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok {'listed_meanwhile': True} 0", done.stdout + done.stderr
    assert DRAIN_WARNING not in done.stderr


RECONNECTING = r"streaming is reconnecting -- wait for reconnect\(\) to return"
# Where a session's first reconnect stands at each point: whether the old session is still
# installed (a call goes to it) or no session is (the call is told to wait).
SESSION_AT = {
    "live_session.reconnect_begun": "old",
    "live_session.reconnect_taken": None,
    "live_session.reconnect_torn_down": None,
    "live_session.connected": None,
    "live_session.dispatcher_started": None,
    "live_session.restore_step": "new",
}


@pytest.mark.parametrize("point", RECONNECT_POINTS)
@pytest.mark.parametrize("face_name", FACES)
def test_a_subscribe_at_each_step_of_a_first_reconnect_goes_through_or_is_told_to_wait(face_name, point, peer,
                                                                                      auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        t, box = held_at(point, face.target.reconnect)
        if SESSION_AT[point] is None:
            with pytest.raises(corvexa.NetworkError, match=RECONNECTING):
                face.target.subscribe(sub("B"))
            expected = quoted("A")
        else:
            face.target.subscribe(sub("B"))
            expected = quoted("A", "B")
        hooks._debug_sync_release(point)
        assert "error" not in joined(t, box), box
        assert held_by(face.target) == expected
        assert server_holds(peer, expected)
    finally:
        face.close()


@pytest.mark.parametrize("face_name", FACES)
def test_a_call_holding_the_session_a_reconnect_tears_down_is_told_to_wait(face_name, peer, auvrel, orva, tmp_path):
    """The call has the old session in hand when the reconnect takes it out and shuts it
    down: its refusal is the reconnect's, not "client is shut down"."""
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        call, call_box = held_at("live_session.call_has_session", lambda: face.target.subscribe(sub("B")))
        again, again_box = held_at("live_session.reconnect_torn_down", face.target.reconnect)
        hooks._debug_sync_release("live_session.call_has_session")
        joined(call, call_box)
        assert isinstance(call_box.get("error"), corvexa.NetworkError), call_box
        assert re.search(RECONNECTING, str(call_box["error"])), call_box
        hooks._debug_sync_release("live_session.reconnect_torn_down")
        assert "error" not in joined(again, again_box), again_box
        assert server_holds(peer, quoted("A"))
    finally:
        face.close()


# Where the other thread's reconnect is held when the callback is handed a ping: the old
# session taken out, its dispatcher (the callback's) still to be waited for, and the new
# session installed with its restore under way, the callback the new session's: there the
# callback reconnects and is told at once to wait for the other. In between, the new session
# connected (or its dispatcher started) and not yet installed, no session delivers: the
# callback is handed the new session's ping only once the install is let through.
OTHER_RECONNECT_AT = {"live_session.reconnect_taken": "raises", "live_session.connected": "not entered",
                      "live_session.dispatcher_started": "not entered", "live_session.restore_step": "raises"}


@pytest.mark.parametrize("point", OTHER_RECONNECT_AT)
@pytest.mark.parametrize("face_name", FACES)
def test_a_callbacks_reconnect_beside_another_threads_reconnect(face_name, point, peer, auvrel, orva, tmp_path):
    """The other reconnect has its turn (and at its teardown will wait for the callback's
    dispatcher): the callback's own reconnect answers at once, told to wait for the other,
    where a second reconnect from a thread would wait on a client's stream view and during
    the restore on a StreamingClient, and neither waits out the teardown's bound."""
    assert_usage_page_says(
        "A callback's `reconnect()` while another thread's reconnect has its turn (tearing the callback's session "
        "down, or restoring the new session whose callback it is) does not wait for it either: it raises at once, on "
        "both faces and at both of those steps",
        "While the other connects, logs in and installs the new session no callback runs: the new session's events "
        "wait for the install.")
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    outcome, armed, released, done = {}, threading.Event(), threading.Event(), threading.Event()

    def on_event(event):
        if isinstance(event, corvexa.Ping) and armed.is_set() and not done.is_set():
            if OTHER_RECONNECT_AT[point] == "not entered":
                outcome["entered_while_held"] = not released.is_set()
                done.set()
                return
            started = time.monotonic()
            try:
                face.target.reconnect()
            except Exception as e:  # noqa: BLE001 - the test looks at it
                outcome["error"] = e
            outcome["took"] = time.monotonic() - started
            done.set()

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe(sub("A"))
        assert server_holds(peer, quoted("A"))
        t, box = held_at(point, face.target.reconnect)
        if point != "live_session.reconnect_taken":
            assert peer.wait(logins=2)
        armed.set()
        assert peer.send({"msg": "ping"}, conn=last_connection(peer)) == 1
        started = time.monotonic()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if OTHER_RECONNECT_AT[point] == "not entered":
                released.set()
                hooks._debug_sync_release(point)
                assert done.wait(20)
                assert outcome == {"entered_while_held": False}
                assert "error" not in joined(t, box), box
            else:
                assert done.wait(20)
                assert outcome["took"] < 1.0, outcome
                # On either face it is told to wait for the other (a RuntimeError on a
                # StreamingClient).
                if face_name == "StreamingClient":
                    assert type(outcome.get("error")) is RuntimeError, outcome
                assert re.search(OTHER_RECONNECT if face_name == "StreamingClient" else RECONNECTING,
                                 str(outcome.get("error"))), outcome
                started = time.monotonic()
                hooks._debug_sync_release(point)
                assert "error" not in joined(t, box), box
        assert time.monotonic() - started < 3.0
        assert [str(w.message) for w in caught if w.category is RuntimeWarning] == []
        assert server_holds(peer, quoted("A"), last_connection(peer))
    finally:
        face.close()


@pytest.mark.parametrize("face_name", FACES)
def test_a_callback_that_stops_its_session_during_a_restore_is_not_entered_again(face_name, peer, auvrel, orva,
                                                                                 tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    armed, stopped, after = threading.Event(), threading.Event(), []

    def on_event(event):
        if stopped.is_set():
            after.append(event)
        elif armed.is_set() and isinstance(event, corvexa.Ping):
            face.target.stop_streaming()
            stopped.set()

    try:
        face.target.start_streaming(on_event)
        face.target.subscribe_many([sub("A"), sub("B")])
        assert server_holds(peer, quoted("A", "B"))
        # The new session delivers while its restore is held at its first step; the
        # callback stops it on the first of a burst of events.
        t, box = held_at("live_session.restore_step", face.target.reconnect)
        armed.set()
        assert peer.send(*[{"msg": "ping"}] * 20, conn=last_connection(peer)) == 1
        assert stopped.wait(20)
        hooks._debug_sync_release("live_session.restore_step")
        assert "error" in joined(t, box), box
        assert not eventually(lambda: after, 0.5), after
        assert not face.target.is_streaming()
    finally:
        face.close()


# A thread of the library holds the set's lock while a list read waits for it: the read
# lets the interpreter lock go first, so this thread runs Python meanwhile (the call that
# lets the set go, well within the hold's bound), and the read then lists what it holds.
@pytest.mark.parametrize("listing", ["active_subscriptions", "active_full_subscriptions"])
@pytest.mark.parametrize("face_name", FACES)
def test_a_list_read_waits_for_the_sets_lock_without_the_interpreter_lock(
        face_name, listing, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path)
    try:
        face.target.start_streaming(lambda e: None)
        face.target.subscribe_many([sub("L1"), corvexa.SecType.OPTION.full_trades()])
        expected = [repr(s) for s in getattr(face.target, listing)()]
        assert len(expected) == 1, expected
        hooks._debug_hold_subscription_set(face.owner, HELD_MS)
        try:
            t, box = background(lambda: [repr(s) for s in getattr(face.target, listing)()])
            time.sleep(0.2)  # the read waits for the set meanwhile
        finally:
            in_time = hooks._debug_let_go_subscription_set()
        assert in_time, "the read held the interpreter lock while it waited for the set"
        assert joined(t, box).get("result") == expected, box
    finally:
        face.close()
