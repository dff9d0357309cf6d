"""What a live session queues for its server is bounded, and a call past the bound waits for
room while the server reads (back-pressure), on either face (a client's stream view, a
StreamingClient) and on a batches() reader: a loop of subscribe() far past the bound, an
unsubscribe_many and a user's reconnect() of many are taken whole by a server that reads.
Against the streaming peer that stops reading after the login, a waiting call ends at a
stop, at Ctrl-C, or, once the server has taken nothing for half the streaming time-out, with
the "command queue full" refusal that says the server stopped reading; the list is left as
it was, what waited unsent never reaches the server, and a caller that keeps trying costs
nothing. The session reads while its writes wait: quotes keep arriving, a server that reads
on only once its answers are read takes a loop whole, a server that reads a trickle keeps
its callers waiting rather than refused, one that reads a kilobyte a second and sends only
its answers keeps its connection, and a command on an idle session is at the server at
once. A list call takes its list as it is when it begins and converts it without the
interpreter lock: made in a thread, a long one leaves the event loop ticking, and so does a
long list handed back by active_subscriptions(); what another thread does to the list
meanwhile changes nothing of what is sent, and an entry that is no subscription anywhere in
it sends nothing. Subscribes and unsubscribes against a server that answers nothing level off
in memory."""
from __future__ import annotations

import asyncio
import os
import re
import statistics
import threading
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import _corvexa_testing as hooks
import pytest

import corvexa
from corvexa import Contract
from peers.process import under_sanitizer
from support import process_memory
from support.live_faces import background
from support.loop_gaps import (assert_each_call_in_a_row_hands_the_lock_over_as_python_does,
                               assert_hands_the_lock_over_as_python_does, assert_leaves_the_loop_ticking,
                               beside_a_cpu_hog, skip_under_sanitizers)
from support.pages import page_text
from support.sequences import Listed
from support.signals import sigint_once
from support.streaming import Seen, connection_kept, eventually, loop_ticks, open_owner

BOUND = 16384  # the session's queue, in requests
WAITS_FOR_ROOM = "kesta.request_waits_for_room"
FULL = f"command queue full ({BOUND} pending)"
STALL_TIMEOUT_MS = 8000  # the streaming time-out of the stall rows: refused after half of it
STALLED = f"the server has stopped reading (nothing taken for {STALL_TIMEOUT_MS // 2000}s)"
# What the stall refusal says comes next.
AFTER_STALL = ('the session gives this connection up at the streaming time-out and, unless its reconnect policy is '
               '"manual", logs in again, refusing calls "not authenticated" until it has, and then sends what it holds '
               'again -- call again once is_authenticated() is true')
QUIET_TIMEOUT_MS = 60_000  # long enough that the peer's silence ends nothing while a row runs
FLOW_TIMEOUT_MS = 20_000  # a loop the server stops taking is refused 10 s in
FLOW_RCVBUF = 64 << 10  # the flow server's receive buffer
# The trickle row's stall bound (4 s) lies above the gaps TCP leaves between its acks of a
# 2 KB/s reader (1-2 s).
TRICKLE_TIMEOUT_MS = 8000
TRICKLE_BYTES_PER_S = 2048
# The peer's thinnest link, a byte each sixteenth of a second: the client's TCP window
# opens again a segment at a time, minutes apart.
THIN_TRICKLE_BYTES_PER_S = 16
# The slow reader's row: a link of 1 KB a second, which takes 16 s to carry a 16 KiB record
# and a second or two for a record of about a segment, against a read deadline of 10 s.
SLOW_READER_BYTES_PER_S = 1024
SLOW_READER_TIMEOUT_MS = 10_000
SLOW_READER_HOLD_S = 25
TICK_MS = 20


@dataclass(frozen=True)
class Face:
    name: str
    reader: bool = False  # a batches() reader's session rather than a callback's

    @property
    def id(self) -> str:
        return f"{self.name} reader" if self.reader else self.name

    def open(self, peer, auvrel, orva, folder, timeout_ms: int):
        return open_owner(self.name, peer, auvrel, orva, folder, streaming_timeout_ms=timeout_ms,
                          reconnect_replay_pace_ms=0)

    def target(self, owner):
        return owner if self.name == "StreamingClient" else owner.stream

    def close(self, owner):
        (owner.stop_streaming if self.name == "StreamingClient" else owner.close)()


FACES = [Face("Client.stream"), Face("StreamingClient")]
EVERY_FACE = [*FACES, Face("Client.stream", reader=True)]


def session_threads() -> set[tuple[str, str]]:
    """(id, name) of this process's threads of a live session."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # a thread that ended meanwhile
        if name.startswith("kesta-"):
            found.add((task, name))
    return found


@dataclass
class Session:
    face: Face
    owner: object
    target: object
    conn: int  # the peer's connection number
    threads_before: set[tuple[str, str]]

    def threads_left(self) -> set[tuple[str, str]]:
        return session_threads() - self.threads_before


def open_session(request, peer, auvrel, orva, tmp_path, timeout_ms: int):
    face = request.param
    before = session_threads()
    owner = face.open(peer, auvrel, orva, tmp_path, timeout_ms)
    target = face.target(owner)
    reader = None
    try:
        if face.reader:
            reader = target.batches()
        else:
            target.start_streaming(Seen())
        yield Session(face, owner, target, peer.state()["logins"][-1]["conn"], before)
    finally:
        if reader is not None:
            reader.close()
        face.close(owner)


@pytest.fixture(params=EVERY_FACE, ids=[f.id for f in EVERY_FACE])
def session(request, peer, auvrel, orva, tmp_path):
    yield from open_session(request, peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)


@pytest.fixture(params=FACES, ids=[f.id for f in FACES])
def callback_session(request, peer, auvrel, orva, tmp_path):
    yield from open_session(request, peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)


def quote(n: int):
    return Contract.stock(f"S{n}").quote()


def quoted(numbers) -> list[str]:
    return [f"Quote S{n}" for n in numbers]


def test_a_subscribe_loop_far_past_the_bound_is_taken_whole(session, peer):
    """The loop outruns the io thread (on one CPU it does at once): each call past the
    bound waits for room instead of being refused."""
    target, conn = session.target, session.conn
    peer.settings(answer_subscribes=False)
    count = 100_000
    for n in range(count):
        target.subscribe(quote(n))
    assert len(target.active_subscriptions()) == count
    assert peer.wait(requests=count, timeout=60)
    assert peer.subscribed()[conn] == quoted(range(count))


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_subscribe_loop_in_the_callback_is_taken_whole(face, peer, auvrel, orva, tmp_path):
    """The connection never waits for the callback, so a callback may wait for room too."""
    owner = open_owner(face.name, peer, auvrel, orva, tmp_path, streaming_timeout_ms=QUIET_TIMEOUT_MS)
    target = face.target(owner)
    count, outcome, done = 40_000, {}, threading.Event()

    def on_event(event):
        if isinstance(event, corvexa.Ping) and not done.is_set():
            try:
                for n in range(count):
                    target.subscribe(quote(n))
            except Exception as e:  # noqa: BLE001 - the test looks at it
                outcome["error"] = e
            done.set()

    try:
        peer.settings(answer_subscribes=False)
        target.start_streaming(on_event)
        assert peer.send({"msg": "ping"}, conn=peer.state()["logins"][-1]["conn"]) == 1
        assert done.wait(60)
        assert outcome == {}
        conn = peer.state()["logins"][-1]["conn"]
        assert eventually(lambda: len(peer.subscribed().get(conn, [])) == count, 30)
        assert len(target.active_subscriptions()) == count
    finally:
        face.close(owner)


def test_an_unsubscribe_many_and_a_reconnect_of_many_are_taken_whole(callback_session, peer):
    target = callback_session.target
    peer.settings(answer_subscribes=False)
    count = 60_000
    target.subscribe_many([quote(n) for n in range(count)])
    # The restore sends one request at a time, unpaced: far more than the queue holds.
    target.reconnect()
    conn = peer.state()["logins"][-1]["conn"]
    assert conn != callback_session.conn
    assert len(target.active_subscriptions()) == count
    assert eventually(lambda: len(peer.subscribed().get(conn, [])) == count, 60)
    assert peer.subscribed()[conn] == quoted(range(count))
    # Every other one goes; the server holds what is listed.
    target.unsubscribe_many([quote(n) for n in range(0, count, 2)])
    assert len(target.active_subscriptions()) == count // 2
    assert eventually(lambda: len(peer.subscribed()[conn]) == count // 2, 60)
    assert peer.subscribed()[conn] == quoted(range(1, count, 2))


@pytest.fixture
def stalling(request, peer, auvrel, orva, tmp_path):
    """A callback session whose server stops reading after the login, with a streaming
    time-out short enough that a waiting call is refused within the test. The server's
    pings keep the session's reads from timing out however long the calls take to fill the
    queue (under the sanitizers, seconds)."""
    peer.settings(ping_interval_ms=100)
    yield from open_session(request, peer, auvrel, orva, tmp_path, STALL_TIMEOUT_MS)


@pytest.fixture
def unread(request, peer, auvrel, orva, tmp_path):
    """A callback session whose server stops reading after the login (until
    `peer.resume()`), with a streaming time-out long enough that nothing is refused."""
    yield from open_session(request, peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)


@pytest.mark.parametrize("unread", FACES, ids=[f.id for f in FACES], indirect=True)
def test_a_call_waiting_when_the_connection_drops_is_taken(unread, peer):
    """The session reconnects by itself and empties the queue: the waiting call is taken
    (a call made while the session logs in again is refused "not authenticated", as ever),
    and the new connection is sent what is listed."""
    target = unread.target
    hold(peer, unread)
    waited: list[int] = []
    loop = Loop(target, stop_after=lambda taken: bool(waited) and len(taken) > waited[0])
    assert eventually(loop.waiting, 20)
    waited.append(len(loop.taken))
    assert peer.send({"action": "reset"}, conn=unread.conn) == 1
    assert loop.ended(20)
    assert loop.error is None or "not authenticated" in str(loop.error), loop.error
    assert len(target.active_subscriptions()) == len(loop.taken) > waited[0]
    assert peer.wait(logins=2)
    assert sent_again(peer, loop.taken)


@pytest.mark.serial  # reads the process's resident size
def test_subscribes_and_unsubscribes_against_a_server_that_answers_nothing_level_off_in_memory(
        peer, auvrel, orva, tmp_path):
    """500 names subscribed and unsubscribed in turn, 100,000 pairs a round, against a server
    that reads and answers nothing: each subscribe would wait for an answer until it expires,
    and only its unsubscribe, which takes its requests out, keeps the rounds from piling them
    up (10 to 25 MiB a round without it). The memory after six rounds is that after three.
    One face: the set is the session's, the same under both."""
    if under_sanitizer():
        pytest.skip("the sanitizer's quarantine keeps every freed block a while, so resident memory grows anyway")
    peer.settings(answer_subscribes=False)
    face = FACES[0]
    owner = face.open(peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)
    target = face.target(owner)
    names = [quote(n) for n in range(500)]

    def churn(rounds: int) -> None:
        for _ in range(rounds):
            for n in range(100_000):
                target.subscribe(names[n % len(names)])
                target.unsubscribe(names[n % len(names)])

    try:
        target.start_streaming(lambda event: None)
        churn(3)
        before = process_memory.resident_bytes()
        churn(3)
        grew = max(0, process_memory.resident_bytes() - before)
        assert len(peer.state()["logins"]) == 1
    finally:
        face.close(owner)
    assert grew < 16 << 20, f"resident memory grew {grew >> 20} MiB over three rounds"


def not_growing(taken: list, below: int = 1) -> bool:
    """Whether the calls taken grew by less than `below` for a while past the bound: the
    next waits (or, with `below` above 1, the calls wait for room that comes slowly)."""
    seen = len(taken)
    time.sleep(0.3)
    return len(taken) - seen < below and seen > BOUND


def socket_held(peer, conn: int) -> int:
    """What the peer's socket took of the connection: read, or waiting unread."""
    record = peer.connections()[conn]
    return record["read_bytes"] + record["unread_bytes"]


def server_full(peer, conn: int, loop) -> bool:
    """Whether the server's socket takes nothing more while the loop's call waits: the peer
    holds what it held before the loop's wait was seen (a loop merely slowed by a loaded
    CPU leaves the io thread writing, and the peer taking)."""
    held = socket_held(peer, conn)
    return loop.waiting() and socket_held(peer, conn) == held


class Loop:
    """subscribe() in a loop on a thread, until a call raises: the calls taken, and the
    exception that ended the loop."""

    def __init__(self, target, stop_after=lambda taken: False):
        self.target, self.taken, self.error, self.stop_after = target, [], None, stop_after
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            for n in range(5_000_000):
                self.target.subscribe(quote(n))
                self.taken.append(n)
                if self.stop_after(self.taken):
                    return
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            self.error = e

    def waiting(self) -> bool:
        """Whether the loop has stopped taking calls for a while: its next call waits."""
        return not_growing(self.taken) and self.thread.is_alive()

    def ended(self, limit: float) -> bool:
        self.thread.join(limit)
        return not self.thread.is_alive()


def sent_again(peer, taken: list[int], first: int = 1000) -> bool:
    """Whether the newest connection receives what was listed, in order, from the start (its
    first `first`: the peer reads a few hundred thousand slowly)."""
    conn = peer.state()["logins"][-1]["conn"]
    n = min(first, len(taken))
    return eventually(lambda: len(peer.subscribed().get(conn, [])) >= n, 30) and \
        peer.subscribed()[conn][:n] == quoted(taken[:n])


def hold(peer, session) -> None:
    assert peer.send({"action": "hold"}, conn=session.conn) == 1


@pytest.mark.parametrize("stalling", FACES, ids=[f.id for f in FACES], indirect=True)
def test_a_call_waiting_on_a_server_that_reads_nothing_is_refused_with_the_list_untouched(stalling, peer):
    target = stalling.target
    # The refusals are those of the connection the calls were queued on: its drop at the
    # full time-out waits until they are seen, however slowly a loaded machine makes them.
    with connection_kept() as kept:
        hold(peer, stalling)
        loop = Loop(target)
        assert eventually(lambda: server_full(peer, stalling.conn, loop), 20)
        # Half the streaming time-out after the server took its last byte, the waiting call
        # is told so; it is not listed, and nothing else changed.
        assert loop.ended(STALL_TIMEOUT_MS / 1000 + 10)
        assert isinstance(loop.error, corvexa.NetworkError)
        assert FULL in str(loop.error) and f"{STALLED}; {AFTER_STALL}" in str(loop.error), loop.error
        listed = target.active_subscriptions()
        assert len(listed) == len(loop.taken)
        assert repr(quote(len(loop.taken))) not in map(repr, listed)
        # A caller that keeps trying is refused at once, at no cost in memory.
        before = process_memory.resident_bytes()
        started = time.monotonic()
        for n in range(200):
            with pytest.raises(corvexa.NetworkError) as refused:
                target.subscribe(quote(10_000_000 + n))
            assert STALLED in str(refused.value), refused.value
        # None of them waited out another stall bound.
        assert time.monotonic() - started < STALL_TIMEOUT_MS / 2000
        assert max(0, process_memory.resident_bytes() - before) < 8 << 20
        assert len(target.active_subscriptions()) == len(loop.taken)
        assert target.is_authenticated() and len(peer.state()["logins"]) == 1, "the connection was given up meanwhile"
        # At the full time-out the session gives the connection up and reconnects, sending
        # what is listed again.
        assert kept.came(STALL_TIMEOUT_MS / 1000 + 10)
    assert peer.wait(logins=2, timeout=STALL_TIMEOUT_MS / 1000 + 10)
    assert sent_again(peer, loop.taken)


STOPS = [pytest.param("stop", id="stop"), pytest.param("ctrl-c", id="ctrl-c", marks=pytest.mark.serial)]
# What ends a single call's wait, on each face, and what the call then raises.
ENDS = [*[pytest.param(face, how, id=f"{face.id}-{how}") for face in FACES
          for how in ("stop_streaming", "shutdown", "reconnect")],
        pytest.param(FACES[0], "close", id="Client.stream-close"),
        *[pytest.param(face, "ctrl-c", id=f"{face.id}-ctrl-c", marks=pytest.mark.serial) for face in FACES]]
RAISED = {"stop_streaming": "client is shut down", "shutdown": "client is shut down", "close": "client is shut down",
          "reconnect": "streaming is reconnecting -- wait for reconnect() to return"}


@pytest.fixture
def waits_for_room():
    """Counts the calls that found the queue full on their way into the wait for room: that,
    not a pause of a loop (which a descheduled thread shows too), says a call waits."""
    hooks._debug_sync_arm(WAITS_FOR_ROOM, hold=False)
    yield lambda: hooks._debug_sync_reached(WAITS_FOR_ROOM) > 0
    hooks._debug_sync_release(WAITS_FOR_ROOM)


@pytest.mark.parametrize(("unread", "how"), ENDS, indirect=["unread"])
def test_a_subscribe_waiting_for_room_ends_at_once(unread, peer, how, waits_for_room):
    """Every stop of the face, a reconnect from another thread and Ctrl-C end the wait; the
    call leaves nothing behind, and what waited unsent never reaches the server."""
    target, conn = unread.target, unread.conn
    hold(peer, unread)
    if how == "ctrl-c":
        taken = []
        sent = sigint_once(lambda: waits_for_room() and not_growing(taken))
        with pytest.raises(KeyboardInterrupt):
            for n in range(5_000_000):
                target.subscribe(quote(n))
                taken.append(n)
        assert time.monotonic() - sent[0] < 2.0
        # The session is still up, with every call the signal did not end.
        assert len(target.active_subscriptions()) == len(taken)
    else:
        loop = Loop(target)
        assert eventually(lambda: waits_for_room() and server_full(peer, conn, loop), 20), loop.error
        taken = loop.taken
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            started = time.monotonic()
            if how == "close":
                unread.owner.close()
            elif how == "reconnect":
                # Its teardown ends the wait at once; its restore of what is listed takes
                # as long as the new server takes to read it.
                reconnecting, box = background(target.reconnect)
            else:
                getattr(target, how)()
            assert loop.ended(1.0)
            if how == "reconnect":
                reconnecting.join(60)
                assert not reconnecting.is_alive() and "error" not in box, box
            else:
                assert time.monotonic() - started < 1.0
        assert [str(w.message) for w in caught] == []
        assert isinstance(loop.error, corvexa.NetworkError) and RAISED[how] in str(loop.error), loop.error
        if how == "reconnect":
            # The new session holds what the calls before it queued, and nothing of the one
            # the reconnect ended.
            assert len(target.active_subscriptions()) == len(taken)
            assert sent_again(peer, taken)
    if how != "close":
        target.stop_streaming()
    assert eventually(lambda: not unread.threads_left(), 2.0), unread.threads_left()
    # The server reads again: what waited unsent when the stop came, the queue's last
    # BOUND requests among it, never reaches it, and neither does anything after.
    assert peer.resume(conn) == 1
    assert peer.wait(closed=1)
    # (What the connection holds: the test unsubscribes nothing, and the peer keeps only a
    # window of frame records, which a reconnect's restore fills with the new connection's.)
    received = {int(subscription.split()[1][1:]) for subscription in peer.subscribed().get(conn, [])}
    assert len(received) <= len(taken) - BOUND
    assert received.isdisjoint(taken[-BOUND:])


def past_every_buffer() -> int:
    """More subscriptions than the queue and the socket buffers between client and server
    hold (a subscribe frame is over 10 bytes; the client's send buffer grows to the
    system's most, the server's receive buffer is held at its least), so a subscribe_many
    of this many is still waiting while the server reads nothing."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        most = int(f.read().split()[2])
    return BOUND + most // 10 + 100_000


@pytest.mark.parametrize("unread", FACES, ids=[f.id for f in FACES], indirect=True)
@pytest.mark.parametrize("how", STOPS)
@pytest.mark.parametrize("call", ["subscribe_many", "unsubscribe_many"])
def test_a_list_waiting_for_room_ends_at_a_stop(unread, peer, call, how):
    """Ctrl-C leaves the session up with what the list queued before it (subscribed, or
    unsubscribed); the session's stop ends the wait with "client is shut down"."""
    target = unread.target
    count = past_every_buffer()
    subs = [quote(n) for n in range(count)]
    listed = 1000
    if call == "unsubscribe_many":
        # The first listed while the server reads, which then stops: their unsubscribes
        # leave in the list's first command, and the rest wait.
        target.subscribe_many(subs[:listed])
        assert eventually(lambda: len(peer.subscribed().get(unread.conn, [])) == listed)
        began = lambda: not target.active_subscriptions()  # noqa: E731  under way
    else:
        began = lambda: len(target.active_subscriptions()) > 0  # noqa: E731  under way
    hold(peer, unread)
    if how == "ctrl-c":
        sent = sigint_once(began)
        with pytest.raises(KeyboardInterrupt):
            getattr(target, call)(subs)
        assert time.monotonic() - sent[0] < 2.0
        assert target.is_streaming()
        if call == "subscribe_many":
            assert 0 < len(target.active_subscriptions()) < count
        else:
            assert target.active_subscriptions() == []
    else:
        stopped = []

        def stop_once_waiting():
            assert eventually(began)
            stopped.append(time.monotonic())
            target.stop_streaming()
        stopper = threading.Thread(target=stop_once_waiting)
        stopper.start()
        try:
            with pytest.raises(corvexa.NetworkError, match="client is shut down"):
                getattr(target, call)(subs)
            assert time.monotonic() - stopped[0] < 2.0
        finally:
            stopper.join()
    started = time.monotonic()
    target.stop_streaming()
    assert time.monotonic() - started < 2.0
    assert eventually(lambda: not unread.threads_left(), 2.0), unread.threads_left()


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_what_a_restore_could_not_send_is_no_longer_listed(face, peer, auvrel, orva, tmp_path):
    """The new connection ends while the restore is held at its first step, and nothing
    reconnects it: every entry fails, the partial-reconnect error lists them, and the list
    no longer holds them, while what a stop cut short stays (tests of the reconnect's
    stops hold that)."""
    owner = open_owner(face.name, peer, auvrel, orva, tmp_path, reconnect_policy="manual",
                       reconnect_replay_pace_ms=0)
    target = face.target(owner)
    try:
        target.start_streaming(lambda e: None)
        target.subscribe_many([quote(n) for n in range(10)])
        assert eventually(lambda: len(peer.subscribed().get(peer.state()["logins"][-1]["conn"], [])) == 10)
        hooks._debug_sync_arm("live_session.restore_step")
        outcome = {}

        def reconnect():
            try:
                target.reconnect()
            except BaseException as e:  # noqa: BLE001 - the test looks at it
                outcome["error"] = e
        t = threading.Thread(target=reconnect, daemon=True)
        t.start()
        assert hooks._debug_sync_wait_reached("live_session.restore_step", 10_000)
        new_conn = peer.state()["logins"][-1]["conn"]
        assert peer.send({"action": "close"}, conn=new_conn) == 1
        assert eventually(lambda: not target.is_authenticated())
        hooks._debug_sync_release("live_session.restore_step")
        t.join(20)
        assert not t.is_alive()
        assert isinstance(outcome.get("error"), corvexa.StreamError), outcome
        assert "partial reconnect: 10 subscription(s) failed to restore" in str(outcome["error"])
        assert target.active_subscriptions() == []
    finally:
        hooks._debug_sync_clear()
        face.close(owner)


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_wait_for_room_in_a_coroutine_holds_the_event_loop_unless_made_in_a_thread(face, peer, auvrel, orva,
                                                                                     tmp_path):
    """As the usage page says beside its asyncio example: a subscribe_many that waits for
    room, called in a coroutine, holds the loop until it ends; through asyncio.to_thread the
    loop runs on meanwhile. The server reads nothing, so each call waits (until the stall
    refusal, or until the session's own reconnect empties the queue on a loaded machine)."""
    page = page_text("docs/usage.md")
    assert "In a coroutine such a wait holds the event loop" in page
    assert "`await asyncio.to_thread(stream.subscribe_many, subs)`" in page
    peer.settings(ping_interval_ms=100)
    subs = [quote(n) for n in range(300_000)]  # far more than the queue and the socket's buffers

    def waiting_call():
        owner = face.open(peer, auvrel, orva, tmp_path, 2000)
        stream = face.target(owner)
        stream.start_streaming(lambda event: None)
        assert peer.send({"action": "hold"}, conn=peer.state()["logins"][-1]["conn"]) == 1

        def call():
            try:
                stream.subscribe_many(subs)
            except corvexa.NetworkError as e:
                assert re.search("server has stopped reading|not authenticated", str(e)), e
        return owner, call

    async def run():
        spans = {}
        async with loop_ticks() as ticks:
            for road in ("held", "in a thread"):
                owner, call = waiting_call()
                try:
                    began = time.monotonic()
                    if road == "held":
                        call()
                    else:
                        await asyncio.to_thread(call)
                    spans[road] = (began, time.monotonic())
                finally:
                    face.close(owner)
        return ticks, spans

    ticks, spans = asyncio.run(run())
    held, freed = spans["held"], spans["in a thread"]
    assert held[1] - held[0] >= 0.5
    assert not [t for t in ticks if held[0] < t < held[1]]
    assert len([t for t in ticks if freed[0] < t < freed[1]]) >= 5


LONG_LIST = 300_000
# The session refuses a root past 16 bytes, and checks a list in order before it sends any
# of it: a list that starts with one is converted whole and then refused with nothing sent,
# so that such a call is its conversion alone.
REFUSED_FIRST = Contract.stock("S" * 17).quote()


@pytest.mark.serial  # times the event loop
@pytest.mark.parametrize("call", ["subscribe_many", "unsubscribe_many"])
def test_a_long_list_converted_in_a_thread_leaves_the_event_loop_ticking(session, peer, call):
    """A list of 300,000 is read with the interpreter lock held and converted without it:
    made through asyncio.to_thread, the call leaves the loop's longest tick gap less than a
    switch interval longer than a thread that computes without the lock does. A
    conversion that held the lock throughout leaves a gap as long as itself in every try:
    9 ms and more here, far more on a slow or loaded machine."""
    skip_under_sanitizers()
    page = page_text("docs/usage.md")
    assert re.search(r"the loop runs on through a list of ([\d,]+) too", page).group(1) == f"{LONG_LIST:,}"
    refused = [REFUSED_FIRST, *(quote(n) for n in range(LONG_LIST))]
    make = getattr(session.target, call)

    def in_thread():
        with pytest.raises(corvexa.InvalidParameterError, match="contract symbol too long"):
            make(refused)

    assert_leaves_the_loop_ticking(in_thread, items=len(refused))
    assert not peer.wait(requests=1, timeout=0.1)
    assert session.target.active_subscriptions() == []


@pytest.mark.serial  # times the event loop
def test_lists_handed_back_in_a_row_and_kept_leave_the_event_loop_ticking(session, peer):
    """Five calls of active_subscriptions() in a row, each of 300,000 and each result kept,
    as a user who keeps what a call handed back makes them. Their objects are not the
    binding library's instances: it keeps every live one in one table, rebuilt in one step
    under the lock each time their count passes a power of two, inside one object's
    creation, where no slice can split it (50 ms at 1.2 million). With such objects the
    row's outcome turned on whether an earlier test in the process had grown that table
    already; the class is checked first, so that they fail the row whatever ran before."""
    skip_under_sanitizers()
    assert type(corvexa.Subscription).__module__ != "nanobind"
    session.target.subscribe_many([quote(n) for n in range(LONG_LIST)])
    assert peer.wait(requests=LONG_LIST, timeout=60)
    assert_each_call_in_a_row_hands_the_lock_over_as_python_does(session.target.active_subscriptions, LONG_LIST)


@pytest.mark.serial  # times the event loop
def test_a_long_list_handed_back_in_a_thread_leaves_the_event_loop_ticking(session, peer):
    """The session holds 300,000 subscriptions: active_subscriptions() copies them out of
    its set without the interpreter lock and builds its list with it, handing the lock over
    between slices, so through asyncio.to_thread it leaves the loop ticking as building a
    Python list of as many does. A list built with the lock held throughout left a gap as
    long as the whole call (64 ms)."""
    skip_under_sanitizers()
    session.target.subscribe_many([quote(n) for n in range(LONG_LIST)])
    assert peer.wait(requests=LONG_LIST, timeout=60)
    handed = []
    assert_hands_the_lock_over_as_python_does(lambda: handed.append(session.target.active_subscriptions()), LONG_LIST)
    assert all(len(h) == LONG_LIST for h in handed)
    assert {s.kind for s in handed[-1]} == {"quote"}
    assert [s.contract.symbol for s in handed[-1]] == [f"S{n}" for n in range(LONG_LIST)]
    assert session.target.active_full_subscriptions() == []


@pytest.mark.serial  # times the event loop and loads a CPU
def test_a_long_list_handed_back_beside_a_cpu_hog_leaves_the_event_loop_ticking(session, peer):
    """On one CPU that a process computing without end shares: while the list is built the
    loop's thread still gets the interpreter lock at a slice's end, though an idle callback
    session's dispatcher looks at its ring every park interval meanwhile."""
    skip_under_sanitizers()
    session.target.subscribe_many([quote(n) for n in range(LONG_LIST)])
    assert peer.wait(requests=LONG_LIST, timeout=60)
    with beside_a_cpu_hog():
        assert_hands_the_lock_over_as_python_does(session.target.active_subscriptions, LONG_LIST)


# The forms a list call takes, each made from the list it is to send.
FORMS = {"list": lambda subs: subs, "tuple": tuple, "generator": lambda subs: (s for s in subs), "sequence": Listed}
UNLOCKED = "fluent.list_unlocked"  # the conversion's copy, made without the interpreter lock
NOT_A_SUBSCRIPTION = ("subs[{at}]: expected a Subscription value, got str (use Contract.quote() / .trade() / "
                      ".open_interest() or SecType.OPTION.full_trades())")


@pytest.mark.parametrize("form", FORMS)
def test_a_list_is_sent_as_it_was_when_the_call_began(session, peer, form):
    """The call is held where it converts without the interpreter lock: this thread runs
    Python meanwhile and empties and refills the list the call was given, and the session
    still sends the list as it was, in order, as the usage page says."""
    page = page_text("docs/usage.md")
    assert "so what another thread does to the list meanwhile changes nothing of what is sent" in page
    subs = [quote(n) for n in range(3000)]
    given = FORMS[form](subs)
    hooks._debug_sync_arm(UNLOCKED)
    try:
        t, box = background(lambda: session.target.subscribe_many(given))
        assert hooks._debug_sync_wait_reached(UNLOCKED, 10_000)
        subs[:] = [quote(n) for n in range(5000, 5010)]
        # Still held there: a call that held the lock at that point would have let this
        # thread run only once the point's own bound had passed, and then sent.
        assert t.is_alive() and not peer.wait(requests=1, timeout=0)
    finally:
        hooks._debug_sync_release(UNLOCKED)
    t.join(30)
    assert box == {"result": None}
    assert peer.wait(requests=3000)
    assert peer.subscribed()[session.conn] == quoted(range(3000))
    assert len(session.target.active_subscriptions()) == 3000


@pytest.mark.parametrize("form", ["list", "generator"])
@pytest.mark.parametrize("call", ["subscribe_many", "unsubscribe_many"])
@pytest.mark.parametrize("at", [0, 1500, 2999])
def test_a_list_with_one_entry_that_is_no_subscription_sends_nothing(callback_session, peer, form, call, at):
    """Wherever the entry is, the call raises before anything is sent, and what the session
    holds is as before: nothing for a subscribe_many, the whole list for an unsubscribe_many."""
    target = callback_session.target
    subs = [quote(n) for n in range(3000)]
    if call == "unsubscribe_many":
        target.subscribe_many(subs)
        assert peer.wait(requests=3000)
    held = len(target.active_subscriptions())
    given = list(subs)
    given[at] = f"S{at}"
    with pytest.raises(TypeError) as raised:
        getattr(target, call)(FORMS[form](given))
    assert str(raised.value) == NOT_A_SUBSCRIPTION.format(at=at)
    assert not peer.wait(requests=held + 1, timeout=0.1)
    assert len(target.active_subscriptions()) == held


def quote_ticks() -> list[dict]:
    """The peer's frame items for a quote every TICK_MS, its bid one higher each time, of a
    contract the client knows."""
    return [{"msg": "contract", "id": 1, "contract": {"symbol": "TICK"}},
            {"action": "ticks", "every_ms": TICK_MS, "item": dict(msg="quote", id=1, bid=1, price_type=10, full=True)}]


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_quotes_keep_arriving_while_a_write_waits(face, peer, auvrel, orva, tmp_path):
    """The server reads nothing and sends a quote every 20 ms; once a loop has filled its
    socket and the queue, the session still reads, decodes and delivers them, as the usage
    page says."""
    page = page_text("docs/usage.md")
    assert "while calls wait the session goes on reading and delivering what the server sends" in page
    arrivals: list[float] = []

    def on_event(event):
        if isinstance(event, corvexa.Quote):
            arrivals.append(time.monotonic())

    owner = face.open(peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)
    target = face.target(owner)
    try:
        peer.settings(answer_subscribes=False)
        target.start_streaming(on_event)
        conn = peer.state()["logins"][-1]["conn"]
        assert peer.send({"action": "hold"}, *quote_ticks(), conn=conn) == 1
        loop = Loop(target)
        assert eventually(lambda: server_full(peer, conn, loop), 20)
        began, read = time.monotonic(), peer.connections()[conn]["read_bytes"]
        # A second of ticks while the write waits.
        assert eventually(lambda: sum(1 for t in arrivals if t > began) >= 1000 // TICK_MS, 10)
        assert loop.error is None and loop.thread.is_alive()
        assert peer.connections()[conn]["read_bytes"] == read
        seen = [began, *(t for t in arrivals if t > began)]
        # A few times the interval at most, with room for a loaded CPU.
        assert max(b - a for a, b in zip(seen, seen[1:])) < 0.5
    finally:
        face.close(owner)
    assert loop.ended(5)


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_server_that_reads_on_only_once_its_answers_are_read_takes_a_loop_whole(face, peer, auvrel, orva, tmp_path):
    """The server reads nothing until the loop waits on its full socket, then answers every
    subscribe but reads on only while its own unsent answers stay below its high-water mark:
    a session that reads nothing while its write waits and that server wait on each other.
    Its receive buffer is sized from the start, so its pause leaves the connection as fast
    as before once it reads again."""
    peer.settings(rcvbuf_bytes=FLOW_RCVBUF)
    owner = face.open(peer, auvrel, orva, tmp_path, FLOW_TIMEOUT_MS)
    target = face.target(owner)
    try:
        target.start_streaming(lambda event: None)
        conn = peer.state()["logins"][-1]["conn"]
        assert peer.send({"action": "hold"}, {"action": "flow"}, conn=conn) == 1
        waited: list[int] = []
        loop = Loop(target, stop_after=lambda taken: bool(waited) and len(taken) >= waited[0] + 50_000)
        assert eventually(lambda: server_full(peer, conn, loop), 20)
        waited.append(len(loop.taken))
        assert peer.resume(conn) == 1
        assert loop.ended(60)
        assert loop.error is None, loop.error
        assert list(peer.connections()) == [conn]  # a session that gave up on it took the loop at its reconnect
        assert peer.wait(requests=len(loop.taken), timeout=60)
        assert len(peer.subscribed()[conn]) == len(loop.taken) == len(target.active_subscriptions())
    finally:
        face.close(owner)


def held_past_the_socket_buffers() -> int:
    """How many subscriptions of 16-character symbols (a 25-byte subscribe frame each) pass
    what the client's socket may buffer unsent, its send buffer grown to the largest the
    system allows (tcp_wmem), with room for what the server reads before it stops."""
    try:
        largest = int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    except (OSError, ValueError, IndexError):
        largest = 4 << 20
    return max(150_000, (largest + (2 << 20)) // 25)


def long_quote(n: int):
    return Contract.stock(f"S{n:015d}").quote()


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_the_replay_after_a_drop_reaches_a_server_that_bounds_its_output_whole_while_pings_arrive(
        face, peer, auvrel, orva, tmp_path):
    """The server drops a session that holds far more subscriptions than the sockets take.
    Its next connection reads on only while its own unsent answers stay under 64 KiB, then
    waits until the client has taken half of them: a replay that writes without reading and
    that server would wait on each other until the write time-out, and the session would
    reconnect again and again. The session replays through the loop that reads: the whole
    set reaches the server on that one connection, what the session last read is never old
    while it replays (the server's answers and its pings, every 50 ms), and the pings reach
    the callback."""
    held = held_past_the_socket_buffers()
    if held > 1_000_000:
        pytest.skip(f"this machine's sockets may buffer {held * 25:,} bytes unsent: a replay past them would "
                    "take more subscriptions than the test can afford")
    peer.settings(rcvbuf_bytes=FLOW_RCVBUF, ping_interval_ms=50)
    owner = face.open(peer, auvrel, orva, tmp_path, FLOW_TIMEOUT_MS)
    target = face.target(owner)
    pings: list[float] = []
    logins: list[float] = []

    def on_event(event):
        if isinstance(event, corvexa.Ping):
            pings.append(time.monotonic())
        elif isinstance(event, corvexa.LoginSuccess):
            logins.append(time.monotonic())

    # How long ago the session last read a frame, while it is logged in again and replays:
    # a replay that writes without reading leaves it to grow to the write time-out.
    quiet: list[int] = []
    replayed = threading.Event()

    def sample() -> None:
        while not replayed.wait(0.02):
            if target.is_authenticated():
                quiet.append(target.millis_since_last_event() or 0)

    try:
        target.start_streaming(on_event)
        (first,) = peer.connections()
        target.subscribe_many([long_quote(n) for n in range(held)])
        assert peer.wait(requests=held, timeout=120)
        peer.login({"accept": True, "before": [{"action": "flow", "high": 64 << 10, "low": 32 << 10}]})
        assert peer.send({"action": "close"}, conn=first) == 1
        assert peer.wait(logins=2)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            assert peer.wait(requests=2 * held, timeout=120), "the replay did not reach the server whole"
        finally:
            replayed.set()
            sampler.join(5)
        assert sorted(peer.connections()) == [first, first + 1], "the session gave the bounded server up"
        assert len(peer.subscribed()[first + 1]) == held
        assert quiet and max(quiet) < FLOW_TIMEOUT_MS // 4, max(quiet, default=None)
        assert eventually(lambda: len(logins) == 2 and any(t > logins[1] for t in pings))
        assert target.is_authenticated()
    finally:
        face.close(owner)


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_server_that_reads_a_trickle_keeps_its_callers_waiting_and_its_connection(face, peer, auvrel, orva,
                                                                                    tmp_path):
    """Behind a link that carries 2 KB a second, every byte the socket takes is progress:
    over three stall bounds (past the streaming time-out) no call is refused as if the
    server read nothing, since no call has a time-out of its own, and the session keeps its
    connection (the server's pings keep its reads alive), as the usage page says beside its
    back-pressure example."""
    page = page_text("docs/usage.md")
    assert "Any byte the server takes counts: one that reads slowly, a few kilobytes a second, keeps the call waiting" \
        in page
    assert "No call has a time-out of its own." in page
    rate = re.search(r"against a server that reads (\d+) KB a second", page).group(1)
    assert int(rate) * 1024 == TRICKLE_BYTES_PER_S
    peer.settings(read_bytes_per_s=TRICKLE_BYTES_PER_S, answer_subscribes=False, ping_interval_ms=100)
    owner = face.open(peer, auvrel, orva, tmp_path, TRICKLE_TIMEOUT_MS)
    target = face.target(owner)
    try:
        target.start_streaming(lambda event: None)
        conn = peer.state()["logins"][-1]["conn"]
        loop = Loop(target)
        # The calls wait for the room the trickle makes.
        assert eventually(lambda: not_growing(loop.taken, below=1000), 30)
        read = peer.connections()[conn]["read_bytes"]
        window_ends = time.monotonic() + 3 * TRICKLE_TIMEOUT_MS / 2000
        while time.monotonic() < window_ends:
            assert loop.error is None, loop.error
            time.sleep(0.05)
        assert loop.thread.is_alive()
        assert list(peer.connections()) == [conn] and len(peer.state()["logins"]) == 1
        assert peer.connections()[conn]["read_bytes"] > read
    finally:
        face.close(owner)
    assert loop.ended(5)


def test_a_server_that_reads_a_kilobyte_a_second_and_sends_only_its_answers_keeps_its_connection(
        peer, auvrel, orva, tmp_path):
    """Behind a link that carries 1 KB a second, a server sends nothing of its own, only its
    answers to the subscribes it reads, while a list of thousands and then the session's
    calls wait for room. The session makes what waits into records of about a segment,
    whatever its socket takes, so the server decrypts one every second or two and answers
    it: frames arrive well inside the streaming time-out, and the session keeps its one
    connection for 25 s (16 KiB records would leave the server nothing to decrypt, and the
    session nothing to read, for 16 s). One face: the records are the TLS stream's, the
    same under both."""
    peer.settings(read_bytes_per_s=SLOW_READER_BYTES_PER_S)
    face = FACES[1]
    owner = face.open(peer, auvrel, orva, tmp_path, SLOW_READER_TIMEOUT_MS)
    target = face.target(owner)
    try:
        target.start_streaming(lambda event: None)
        conn = peer.state()["logins"][-1]["conn"]
        read = peer.connections()[conn]["read_bytes"]
        target.subscribe_many([long_quote(n) for n in range(4000)])
        loop = Loop(target)
        window_ends = time.monotonic() + SLOW_READER_HOLD_S
        while time.monotonic() < window_ends:
            assert loop.error is None, loop.error
            assert list(peer.connections()) == [conn], "the session gave the slow server up"
            time.sleep(0.1)
        assert loop.thread.is_alive()
        assert len(peer.state()["logins"]) == 1
        assert target.is_authenticated()
        # What the server decrypted meanwhile, a record at a time.
        assert peer.connections()[conn]["read_bytes"] > read
    finally:
        face.close(owner)
    assert loop.ended(5)


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_server_that_reads_a_thin_trickle_has_its_callers_refused_as_one_that_stopped_reading(face, peer, auvrel,
                                                                                                orva, tmp_path):
    """Behind a link that carries 16 bytes a second the session sees nothing taken for the
    stall bound, since TCP tells it of the server's reads only as its window opens again: a
    waiting call is refused as if the server read nothing, as the usage page says where it
    tells how slowly a server may read."""
    page = page_text("docs/usage.md")
    assert ("The session sees a server's reads only as TCP opens its window again, a segment or so at a time, so a "
            "thin trickle looks like no reading at all and gets the call refused as one that stopped reading") in page
    assert f"one that read 416 or fewer (down to {THIN_TRICKLE_BYTES_PER_S}) had it refused in every try" in page
    assert "How thin depends on the server's receive buffer" in page
    peer.settings(read_bytes_per_s=THIN_TRICKLE_BYTES_PER_S, answer_subscribes=False, ping_interval_ms=100)
    owner = face.open(peer, auvrel, orva, tmp_path, TRICKLE_TIMEOUT_MS)
    target = face.target(owner)
    try:
        target.start_streaming(lambda event: None)
        # The refusal is due at half the time-out, the session's own drop at the full one,
        # held off here so that a loop slow to fill the queue on a loaded machine still
        # meets the refusal on the connection it queued on.
        with connection_kept():
            loop = Loop(target)
            assert loop.ended(TRICKLE_TIMEOUT_MS / 1000 + 20)
            assert target.is_authenticated() and len(peer.state()["logins"]) == 1, \
                f"the connection was given up before a refusal; the loop got {loop.error}"
        assert isinstance(loop.error, corvexa.NetworkError), loop.error
        assert f"the server has stopped reading (nothing taken for {TRICKLE_TIMEOUT_MS // 2000}s)" in str(loop.error)
    finally:
        face.close(owner)


@pytest.mark.parametrize("face", FACES, ids=[f.id for f in FACES])
def test_a_command_on_an_idle_session_is_at_the_server_at_once(face, peer, auvrel, orva, tmp_path):
    """Each subscribe is made in the callback of a ping the server sent, so the io thread
    has just read a frame: one that serves its queue only between reads holds the command
    for a whole read slice (25 ms), one that waits on its queue too writes it at once."""
    made: list[float] = []
    owner = face.open(peer, auvrel, orva, tmp_path, QUIET_TIMEOUT_MS)
    target = face.target(owner)

    def on_event(event):
        if isinstance(event, corvexa.Ping):
            made.append(time.monotonic())
            target.subscribe(quote(len(made)))

    try:
        peer.settings(answer_subscribes=False)
        target.start_streaming(on_event)
        conn = peer.state()["logins"][-1]["conn"]
        rounds = 15
        for n in range(rounds):
            assert peer.send({"msg": "ping"}, conn=conn) == 1
            assert peer.wait(requests=n + 1)
        arrived = [f["t"] for f in peer.frames(conn) if f["name"] == "Quote"]
        assert len(arrived) == len(made) == rounds
        # Both clocks are the system's monotonic one.
        assert statistics.median(a - m for a, m in zip(arrived, made)) < 0.010
    finally:
        face.close(owner)
