"""A ring that data has filled still takes the session's own events: a callback held on a
quote while a flood fills its ring sees its connection drop and come back, in the session's
order, after the quotes it got; the quotes the ring had no room for are dropped and
counted."""
from __future__ import annotations

import logging
import threading

import _corvexa_testing as hooks
import pytest

import corvexa
from support.live_faces import FACES, Face, last_connection
from support.streaming import eventually, quotes

REPLAY_STEP = "kesta.replay_step"
HELD_MS = 10_000
FLOOD = 400  # quotes, far more than the ring's 64 slots
# What the session tells of a drop and its return, in order.
DROP_AND_RETURN = [corvexa.Disconnected, corvexa.Reconnecting, corvexa.LoginSuccess, corvexa.Reconnected]


def published_or_dropped(target) -> int:
    return target.ring_occupancy() + target.dropped_event_count()


@pytest.mark.parametrize("face_name", FACES)
def test_a_drop_and_its_return_reach_a_callback_whose_ring_is_full_of_quotes(face_name, peer, auvrel, orva,
                                                                           tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=64)
    target = face.target
    seen, held, release = [], threading.Event(), threading.Event()

    def on_event(event):
        seen.append(event)
        if isinstance(event, corvexa.Quote) and not held.is_set():
            held.set()
            release.wait(20)

    # The replayed subscription goes unanswered, so that after the drop the session's own
    # events are all the ring is offered.
    peer.subscribe_answers({"code": 0}, {"answer": False})
    try:
        target.start_streaming(on_event)
        target.subscribe(corvexa.Contract.stock("SPY").quote())
        assert peer.wait(requests=1)
        peer.send(*quotes(*range(1, FLOOD + 1)))
        assert held.wait(10)
        assert eventually(lambda: target.dropped_event_count() > 0)  # the ring is full of quotes
        hooks._debug_sync_arm(REPLAY_STEP)
        try:
            # The close comes behind the flood: every quote is read before the drop.
            assert peer.send({"action": "close"}, conn=last_connection(peer)) == 1
            assert hooks._debug_sync_wait_reached(REPLAY_STEP, HELD_MS, 1)
            hooks._debug_sync_pass(REPLAY_STEP)
            # The subscription is sent again; the replay's next step ends it with Reconnected.
            assert hooks._debug_sync_wait_reached(REPLAY_STEP, HELD_MS, 2)
            before = published_or_dropped(target)
        finally:
            hooks._debug_sync_release(REPLAY_STEP)
        # Reconnected has gone into the ring, or was counted as dropped, while the callback
        # still holds the whole ring.
        assert eventually(lambda: published_or_dropped(target) > before)
        release.set()
        assert eventually(lambda: any(isinstance(e, corvexa.Reconnected) for e in seen), 5.0), \
            [type(e).__name__ for e in seen if not isinstance(e, corvexa.Quote)]
        told = [type(e) for e in seen if isinstance(e, (corvexa.Quote, *DROP_AND_RETURN))]
        bids = [e.bid for e in seen if isinstance(e, corvexa.Quote)]
        assert told == [corvexa.LoginSuccess] + [corvexa.Quote] * len(bids) + DROP_AND_RETURN
        # The quotes that found room, the first ones, in order; the rest dropped and counted.
        assert bids == list(range(1, len(bids) + 1)) and len(bids) < FLOOD
        assert target.dropped_event_count() >= FLOOD - len(bids)
        assert not [r.getMessage() for r in caplog.records if "ring full while publishing" in r.getMessage()]
    finally:
        release.set()
        hooks._debug_sync_clear()
        face.close()
