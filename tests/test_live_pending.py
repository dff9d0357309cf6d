"""The list a live session keeps against a server that holds its answers: names subscribed
once, half of them refused, then far more subscribes and unsubscribes of two other names
than the requests the session keeps waiting for an answer, all before the server answers
anything. Once every answer has come, the list is what the server holds, no late refusal
of a name unsubscribed since is warned of, and a reconnect sends only what the server
held. On both faces."""
from __future__ import annotations

import logging

import pytest

import corvexa
from support.live_faces import FACES, Face, held_by, quoted, server_holds, sub
from support.streaming import eventually

NAMES = [f"N{i}" for i in range(1000)]
REFUSED = NAMES[::2]
# Subscribes of the churn: more than the requests the session waits for beyond one for each
# listed subscription (65,536), so that a bound which dropped the oldest would drop the
# names' own requests, whose refusals are the only ones that change the list.
CHURN_PAIRS = 70_000
# Slots for every answer (and the contracts of the accepted ones), so that the callback
# that counts them sees the last.
RING = 1 << 17


@pytest.mark.parametrize("face_name", FACES)
def test_the_list_is_what_the_server_holds_once_every_answer_has_come(face_name, peer, auvrel, orva, tmp_path,
                                                                      caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    peer.settings(answer_subscribes=False)
    face = Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING)
    target = face.target
    answers = []

    def on_event(event):
        if isinstance(event, corvexa.ReqResponse):
            answers.append(event)

    churn = [sub("X"), sub("Y")]
    try:
        target.start_streaming(on_event)
        for name in NAMES:
            target.subscribe(sub(name))
        for i in range(CHURN_PAIRS):
            target.subscribe(churn[i % 2])
            target.unsubscribe(churn[i % 2])
        assert peer.wait(requests=len(NAMES) + 2 * CHURN_PAIRS, timeout=120)
        # Every answer, in the order read: the names' halves refused, and every subscribe of
        # the churn refused too, each after its unsubscribe.
        sent = peer.answer_held(refuse=quoted(*REFUSED, "X", "Y"))
        assert sent == {"answered": len(NAMES) + CHURN_PAIRS, "refused": len(REFUSED) + CHURN_PAIRS}
        assert eventually(lambda: len(answers) == sent["answered"], 120), len(answers)

        accepted = set(quoted(*NAMES)) - set(quoted(*REFUSED))
        assert set(peer.subscribed()[1]) == accepted
        assert sorted(held_by(target)) == sorted(accepted)
        rejected = [r for r in caplog.records if "rejected" in r.getMessage()]
        assert len(rejected) == len(REFUSED)

        target.reconnect()
        assert server_holds(peer, accepted, 2)
        assert sorted(held_by(target)) == sorted(accepted)
    finally:
        face.close()
