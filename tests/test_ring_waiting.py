"""What waits beyond a full ring: a callback held while the server floods its session with
its own word (market open, market close, restart, server errors, its Connected and
Reconnected frames) still gets every event of the session's life, in order, the server's
word giving way first and counted; each session warns of its own first lost event; and once
the callback lets go, what waited reaches it at once, not when the quiet connection's read
time-out would wake the io thread, nor when a reconnect's wait ends."""
from __future__ import annotations

import logging
import re
import threading

import _corvexa_testing as hooks
import pytest

import corvexa
from support.live_faces import FACES, Face, last_connection, sub
from support.streaming import eventually

RING = 64
BACKLOG = 256  # the server's word that waits beyond a full ring at most
HELD = 30.0
LOST_WARNING = "the oldest waiting event dropped"
DATA_WARNING = "dropped_event_count()"
# What the session tells of a drop and its return.
SESSION_EVENTS = (corvexa.LoginSuccess, corvexa.Disconnected, corvexa.Reconnecting, corvexa.Reconnected,
                  corvexa.ReconnectsExhausted)


def full_quotes(*bids: int) -> list[dict]:
    """Quotes for contract 1, each with every field, so that any of them begins a connection's."""
    return [dict(msg="quote", id=1, bid=b, price_type=10, full=True) for b in bids]


def every_tenth_quote_an_error(first: int, count: int) -> list[dict]:
    """`count` server errors, each after ten quotes."""
    frames = []
    for n in range(first, first + count):
        frames += full_quotes(*range(10 * n, 10 * n + 10))
        frames.append({"msg": "error", "text": f"e{n}"})
    return frames


def flood_of(msg: str):
    return lambda first, count: [{"msg": msg}] * count


# The flood of each kind of the server's word: (what the callback holds on, frames, quotes a
# flood of `count` server events carries).
FLOODS = {
    "MarketOpen": (corvexa.MarketOpen, flood_of("start"), 0),
    "Restart": (corvexa.Restart, flood_of("restart"), 0),
    "ServerError every 10 quotes": (corvexa.Quote, every_tenth_quote_an_error, 10),
    # Frames a server may send at any time, any number of times: its word too, whatever
    # their names say of a connection.
    "Connected": (corvexa.Connected, flood_of("connected"), 0),
    "ReconnectedServer": (corvexa.ReconnectedServer, flood_of("reconnected"), 0),
}


class Held:
    """A callback that records every event and holds on the first of `cls` until released."""

    def __init__(self, cls):
        self.cls, self.seen, self.entered, self.release = cls, [], threading.Event(), threading.Event()

    def __call__(self, event):
        self.seen.append(event)
        if isinstance(event, self.cls) and not self.entered.is_set():
            self.entered.set()
            self.release.wait(HELD)

    def of(self, *classes):
        return [e for e in self.seen if isinstance(e, classes)]


def messages(caplog, text: str) -> list[str]:
    return [r.getMessage() for r in caplog.records if text in r.getMessage()]


def field(message: str, name: str) -> int:
    return int(re.search(rf"\b{name}=(\d+)", message)[1])


def start_held(face: Face, held: Held, peer):
    """Starts the session with one subscription the server accepts on every connection, and
    waits until the callback has taken all the ring holds, so the flood meets an empty ring."""
    peer.subscribe_answers({"code": 0}, {"code": 0})
    face.target.start_streaming(held)
    face.target.subscribe(sub("SPY"))
    assert peer.wait(requests=1)
    assert eventually(lambda: held.of(corvexa.ReqResponse) and face.target.ring_occupancy() == 0)


@pytest.mark.parametrize("flood", FLOODS)
@pytest.mark.parametrize("face_name", FACES)
def test_the_sessions_own_events_never_give_way_to_a_flood_of_the_servers_word(face_name, flood, peer, auvrel, orva,
                                                                              tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    hold_on, frames, quotes_each = FLOODS[flood]
    first, second = 300, 600  # server events on the first connection, then on the next
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING)
    target, held = face.target, Held(hold_on)
    try:
        start_held(face, held, peer)
        # The first connection's flood, read whole while the callback holds, then its end.
        assert peer.send(*frames(1, first), {"action": "close"}, conn=last_connection(peer)) == 1
        assert held.entered.wait(10)
        # The drop, its reconnect and the return wait beyond the ring; then the next flood.
        assert peer.wait(requests=2)
        assert peer.send(*frames(first + 1, second), conn=last_connection(peer)) == 1
        # Past the backlog, the server's word gives way: at least this much is lost while the
        # callback holds, however little of it the ring took.
        lost_at_least = (first + second) * (1 + quotes_each) - RING - BACKLOG
        assert eventually(lambda: target.dropped_event_count() >= lost_at_least, 20)
        held.release.set()
        total = (first + second) * (1 + quotes_each)

        def flood_seen():
            return len([e for e in held.seen[held.seen.index(held.of(hold_on)[0]):]
                        if isinstance(e, (corvexa.Quote, hold_on, corvexa.ServerError))])

        assert eventually(lambda: held.of(corvexa.Reconnected) and flood_seen() + target.dropped_event_count() >= total,
                          20)
        told = [(type(e), getattr(e, "attempt", None)) for e in held.of(*SESSION_EVENTS)]
        assert told == [(corvexa.LoginSuccess, None), (corvexa.Disconnected, None), (corvexa.Reconnecting, 1),
                        (corvexa.LoginSuccess, None), (corvexa.Reconnected, None)]
        # Every event of the floods that did not come was counted (and so were the next
        # connection's answers to the replayed subscription, which found the ring full).
        assert total <= flood_seen() + target.dropped_event_count() <= total + 2
        lost = messages(caplog, LOST_WARNING)
        assert lost and field(lost[0], "lost") == 1
        # The dropped answers and data are told once for the session, over both connections.
        data = messages(caplog, DATA_WARNING)
        assert len(data) == 1, data
    finally:
        held.release.set()
        face.close()


def test_each_session_warns_of_its_own_first_lost_waiting_event(peer, auvrel, orva, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    flood = 2 * BACKLOG
    for face_name in FACES:  # two sessions, one after the other, in one process
        caplog.clear()
        face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING)
        held = Held(corvexa.MarketOpen)
        try:
            start_held(face, held, peer)
            assert peer.send(*[{"msg": "start"}] * flood, conn=last_connection(peer)) == 1
            assert eventually(lambda face=face: face.target.dropped_event_count() >= flood - RING - BACKLOG)
            lost = messages(caplog, LOST_WARNING)
            assert lost, f"{face_name} lost waiting events and said nothing"
            assert field(lost[0], "lost") == 1
        finally:
            held.release.set()
            face.close()
        peer.reset()


@pytest.mark.parametrize("face_name", FACES)
def test_what_waited_beyond_the_ring_comes_as_soon_as_the_callback_makes_room(face_name, peer, auvrel, orva, tmp_path,
                                                                            caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    # No pings but the session's first and a read time-out far away: only the room the
    # callback makes can bring in what waits.
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING, login_ms=60_000)
    target, held = face.target, Held(corvexa.Quote)
    errors, reserved, after = 12, RING // 8, 50
    try:
        start_held(face, held, peer)
        # Quotes past what data may fill, server errors past the reserved slots, then quotes
        # that find the ring still full; then nothing.
        frames = full_quotes(*range(1, 201)) + [{"msg": "error", "text": f"e{n}"} for n in range(errors)] + \
            full_quotes(*range(201, 201 + after))
        assert peer.send(*frames, conn=last_connection(peer)) == 1
        assert held.entered.wait(10)
        # Every quote past the data room, and every one behind the waiting errors, dropped:
        # the io thread has read the errors, `errors - reserved` of which wait.
        assert eventually(lambda: target.dropped_event_count() == 200 - (RING - reserved) + after)
        assert not held.of(corvexa.ServerError)
        # The session's one early ping, a command that would wake the io thread, is behind it.
        assert eventually(lambda: any(f["name"] == "Ping" for f in peer.frames(last_connection(peer))))
        held.release.set()
        assert eventually(lambda: len(held.of(corvexa.ServerError)) == errors, 5.0), \
            [e.message for e in held.of(corvexa.ServerError)]
        assert [e.message for e in held.of(corvexa.ServerError)] == [f"e{n}" for n in range(errors)]
        assert not held.of(corvexa.Disconnected)  # the connection never timed out
        # The first data event dropped was told, once, with how to read the count.
        data = messages(caplog, DATA_WARNING)
        assert len(data) == 1 and field(data[0], "dropped") == 1, data
    finally:
        held.release.set()
        face.close()


RECONNECT_WAIT_MS = 120_000  # far past every bound the row waits for


@pytest.mark.parametrize("face_name", FACES)
def test_what_waits_beyond_the_ring_goes_in_during_a_reconnects_wait(face_name, peer, auvrel, orva, tmp_path):
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING, reconnect_wait_ms=RECONNECT_WAIT_MS,
                reconnect_wait_max_ms=RECONNECT_WAIT_MS, reconnect_jitter="none")
    held = Held(corvexa.Quote)
    errors = RING // 8 + 4  # past the reserved slots, so the drop's events wait behind them
    hooks._debug_sync_arm("kesta.reconnect_waits", hold=False)
    try:
        start_held(face, held, peer)
        conn = last_connection(peer)
        frames = full_quotes(*range(1, 201)) + [{"msg": "error", "text": f"e{n}"} for n in range(errors)]
        assert peer.send(*frames, {"action": "close"}, conn=conn) == 1
        assert held.entered.wait(10)
        # The drop's Disconnected and Reconnecting wait beyond the full ring while the
        # session sleeps before its first attempt.
        assert hooks._debug_sync_wait_reached("kesta.reconnect_waits", 20_000)
        assert not held.of(corvexa.Disconnected)
        held.release.set()
        assert eventually(lambda: held.of(corvexa.Reconnecting), 20), [type(e).__name__ for e in held.seen[-5:]]
        told = [(type(e), getattr(e, "attempt", None)) for e in held.of(*SESSION_EVENTS)]
        assert told == [(corvexa.LoginSuccess, None), (corvexa.Disconnected, None), (corvexa.Reconnecting, 1)]
        assert [e.message for e in held.of(corvexa.ServerError)] == [f"e{n}" for n in range(errors)]
        # Still in that wait: no attempt has connected.
        assert last_connection(peer) == conn and hooks._debug_sync_reached("kesta.reconnect_waits") == 1
    finally:
        hooks._debug_sync_clear()
        held.release.set()
        face.close()
