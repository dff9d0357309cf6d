"""What a live session queues for its server is bounded, and a stop ends the session at once,
on either face (a client's stream view, a StreamingClient), against the streaming peer that
stops reading after the login: subscribes made meanwhile are refused once the queue is full,
the memory stays where it was, the stop returns promptly without a warning and leaves no
session thread behind, and nothing that waited unsent reaches the server when it reads
again. A subscribe_many larger than the queue waits for room: a server that reads takes it
whole, and Ctrl-C or the session's stop ends the wait."""
from __future__ import annotations

import os
import re
import threading
import time
import warnings
from dataclasses import dataclass

import pytest

import corvexa
from corvexa import Contract
from support import process_memory
from support.signals import sigint_once
from support.streaming import Seen, eventually, open_owner

BOUND = 16384  # the session's queue, in requests
FULL = f"command queue full ({BOUND} pending)"


def past_every_buffer() -> int:
    """More subscriptions than the queue and the socket buffers between client and server
    hold (a subscribe frame is over 10 bytes; the client's send buffer grows to the
    system's most, the server's receive buffer is held at its least), so a subscribe_many
    of this many is still waiting while the server reads nothing."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        most = int(f.read().split()[2])
    return BOUND + most // 10 + 100_000


@dataclass(frozen=True)
class Face:
    name: str

    def open(self, peer, auvrel, orva, folder):
        # The peer's silence must not end the session while the test runs.
        return open_owner(self.name, peer, auvrel, orva, folder, streaming_timeout_ms=60_000)

    def target(self, owner):
        return owner if self.name == "StreamingClient" else owner.stream

    def close(self, owner):
        (owner.stop_streaming if self.name == "StreamingClient" else owner.close)()


FACES = [Face("Client.stream"), Face("StreamingClient")]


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
    target: object
    conn: int  # the peer's connection number
    threads_before: set[tuple[str, str]]

    def threads_left(self) -> set[tuple[str, str]]:
        return session_threads() - self.threads_before


@pytest.fixture(params=FACES, ids=[f.name for f in FACES])
def session(request, peer, auvrel, orva, tmp_path):
    """A callback session."""
    face = request.param
    before = session_threads()
    owner = face.open(peer, auvrel, orva, tmp_path)
    target = face.target(owner)
    try:
        target.start_streaming(Seen())
        yield Session(target, peer.state()["logins"][-1]["conn"], before)
    finally:
        face.close(owner)


@pytest.fixture
def unread(session, peer):
    """The session, its server reading nothing more after the login until `peer.resume()`."""
    assert peer.send({"action": "hold"}, conn=session.conn) == 1
    return session


def quote(n: int):
    return Contract.stock(f"S{n}").quote()


def test_requests_past_the_bound_are_refused_and_the_stop_drops_what_waits(unread, peer):
    target, conn = unread.target, unread.conn
    # Until the queue is full and stays so: the io thread waits on the full socket, with
    # no room made for half a second (20 read slices).
    accepted, n, refused_since = [], 0, None
    while refused_since is None or time.monotonic() - refused_since < 0.5:
        assert n < 2_000_000, "no refusal: what the session queues grows without bound"
        try:
            target.subscribe(quote(n))
            accepted.append(n)
            refused_since = None
        except corvexa.NetworkError as e:
            assert FULL in str(e)
            refused_since = refused_since or time.monotonic()
        n += 1
    # Past the bound, a caller that keeps trying costs nothing.
    before = process_memory.resident_bytes()
    for m in range(n, n + 200_000):
        with pytest.raises(corvexa.NetworkError, match=re.escape(FULL)):
            target.subscribe(quote(m))
    assert max(0, process_memory.resident_bytes() - before) < 8 << 20

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        started = time.monotonic()
        target.stop_streaming()
        assert time.monotonic() - started < 2.0
    assert [str(w.message) for w in caught] == []
    assert eventually(lambda: not unread.threads_left(), 2.0), unread.threads_left()

    # The server reads again: what waited unsent when the stop came, the queue's last
    # BOUND requests among it, never reaches it, and neither does anything after.
    assert peer.resume(conn) == 1
    assert peer.wait(closed=1)
    received = {int(f["contract"]["symbol"][1:]) for f in peer.frames(conn=conn) if f["name"] == "Quote"}
    assert len(received) <= len(accepted) - BOUND
    assert received.isdisjoint(accepted[-BOUND:])


def test_a_subscribe_many_past_the_bound_is_taken_whole_by_a_server_that_reads(session, peer):
    target, conn = session.target, session.conn
    peer.settings(answer_subscribes=False)
    count = 3 * BOUND + 5
    target.subscribe_many([quote(n) for n in range(count)])
    assert peer.wait(frames=count + 1, timeout=60)  # the credentials, then every subscribe
    assert peer.subscribed()[conn] == [f"Quote S{n}" for n in range(count)]
    assert len(target.active_subscriptions()) == count


# Ctrl-C is serial: a signal to the process.
@pytest.mark.parametrize("how", [pytest.param("ctrl-c", marks=pytest.mark.serial), "stop"])
def test_a_subscribe_many_waiting_for_room_ends_at_a_stop(unread, how):
    target = unread.target
    count = past_every_buffer()
    subs = [quote(n) for n in range(count)]
    began = lambda: len(target.active_subscriptions()) > 0  # noqa: E731  the wait is under way
    if how == "ctrl-c":
        sent = sigint_once(began)
        with pytest.raises(KeyboardInterrupt):
            target.subscribe_many(subs)
        assert time.monotonic() - sent[0] < 2.0
        # The session is still up, with what was queued before the signal.
        assert 0 < len(target.active_subscriptions()) < count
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
                target.subscribe_many(subs)
            assert time.monotonic() - stopped[0] < 2.0
        finally:
            stopper.join()
    started = time.monotonic()
    target.stop_streaming()
    assert time.monotonic() - started < 2.0
    assert eventually(lambda: not unread.threads_left(), 2.0), unread.threads_left()
