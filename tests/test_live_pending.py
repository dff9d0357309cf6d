"""The list a live session keeps against a server that holds its answers: names subscribed
once, half of them refused, then far more subscribes and unsubscribes of two other names
than the requests the session keeps waiting for an answer, all before the server answers
anything; and names subscribed twice, then two other names again and again past the bound
on what waits, with each first request accepted and each repeat refused. Once every answer
has come, the list is what the server holds, no late refusal of a name unsubscribed since
is warned of, and a reconnect sends what the server held. On both faces."""
from __future__ import annotations

import logging
import threading

import _corvexa_testing as hooks
import pytest

import corvexa
from support.live_faces import FACES, Face, held_by, quoted, server_holds, sub
from support.pages import page_text
from support.streaming import eventually

NAMES = [f"N{i}" for i in range(1000)]
REFUSED = NAMES[::2]
# Subscribes of the churn: more than the requests the session waits for beyond one for each
# listed subscription (65,536), so that a bound which dropped the oldest would drop the
# names' own requests, whose refusals are the only ones that change the list.
CHURN_PAIRS = 70_000
# Subscribes of two names, each a repeat that supersedes a request still waiting: far past
# the requests the session keeps waiting beyond one for each listed subscription.
REPEATS = 150_000
PENDING_ALLOWANCE = 65_536
JOIN_LIMIT = 1024  # requests of one command of a list call
LIST_CHECKED = "kesta.many_room_checked"  # a long list's room checked, nothing sent yet
# Slots for every answer (and the contracts of the accepted ones), so that the callback
# that counts them sees the last.
RING = 1 << 17


def holding_answers(face_name, peer, auvrel, orva, tmp_path):
    """A face over a peer that holds its answers, and a callback that collects them."""
    peer.settings(answer_subscribes=False)
    answers: list = []

    def on_event(event):
        if isinstance(event, corvexa.ReqResponse):
            answers.append(event)

    return Face(face_name, peer, auvrel, orva, tmp_path, ring_size=RING), answers, on_event


@pytest.mark.parametrize("face_name", FACES)
def test_the_list_is_what_the_server_holds_once_every_answer_has_come(face_name, peer, auvrel, orva, tmp_path,
                                                                      caplog):
    caplog.set_level(logging.WARNING, logger="corvexa")
    face, answers, on_event = holding_answers(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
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


@pytest.mark.parametrize("face_name", FACES)
def test_repeats_past_the_bound_are_refused_and_a_server_that_keeps_the_first_leaves_every_name_listed(
        face_name, peer, auvrel, orva, tmp_path):
    """1,000 names subscribed twice (two lists), then 150,000 subscribes of two other names,
    before any answer. No request whose answer can still change the list is dropped: once the
    repeats fill the bound, each further subscribe is refused naming it, and so is a list
    whose later part would pass it, whole. The server keeps each first request and refuses
    each repeat: every name stays listed, as the server holds it."""
    face, answers, on_event = holding_answers(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    names = [sub(name) for name in NAMES]
    churn = [sub("X"), sub("Y")]
    expected = set(quoted(*NAMES, "X", "Y"))
    try:
        target.start_streaming(on_event)
        target.subscribe_many(names)
        target.subscribe_many(names)
        refusals = []
        for i in range(REPEATS):
            try:
                target.subscribe(churn[i % 2])
            except corvexa.RateLimitError as e:
                refusals.append(e)
        # The names' first requests and every subscribe of the two but its newest wait.
        taken = REPEATS - len(refusals)
        assert taken == PENDING_ALLOWANCE - len(NAMES) + len(churn)
        assert f"{PENDING_ALLOWANCE} repeated subscribe requests are waiting" in str(refusals[0])
        new = [sub(f"M{i}") for i in range(1024)]
        with pytest.raises(corvexa.RateLimitError, match="so this call sent nothing"):
            target.subscribe_many(new + names)
        assert sorted(held_by(target)) == sorted(expected)
        assert peer.wait(requests=2 * len(NAMES) + taken, timeout=120)

        sent = peer.answer_held(repeats=True)
        assert sent == {"answered": 2 * len(NAMES) + taken, "refused": len(NAMES) + taken - len(churn)}
        assert eventually(lambda: len(answers) == sent["answered"], 120), len(answers)
        assert set(peer.subscribed()[1]) == expected
        assert sorted(held_by(target)) == sorted(expected)

        target.reconnect()
        assert server_holds(peer, expected, 2)
        assert sorted(held_by(target)) == sorted(expected)
    finally:
        face.close()


@pytest.mark.parametrize("face_name", FACES)
def test_a_subscribe_between_a_long_lists_check_and_its_sends_takes_room_from_its_later_commands(
        face_name, peer, auvrel, orva, tmp_path):
    """A subscribe_many longer than one command (1,024 requests) first asks for room for the
    whole list; the check holds none. Another caller's subscribe between the check and the
    sends takes the room a later command needs: that command is refused as a single call
    would be, after the commands before it went out, and the refusal says how many of the
    list it sent; those are listed, the rest is not."""
    face, _, on_event = holding_answers(face_name, peer, auvrel, orva, tmp_path)
    target = face.target
    fresh = [sub(f"M{i}") for i in range(JOIN_LIMIT)]
    refused: list[BaseException] = []

    def subscribe_list():
        try:
            target.subscribe_many(fresh + fresh)  # the second command's requests each supersede one
        except corvexa.VelquorError as e:
            refused.append(e)

    try:
        target.start_streaming(on_event)
        # The bound but for the room the list's repeats need: what waits beyond the newest
        # of each subscription is every subscribe of X but its first.
        for _ in range(PENDING_ALLOWANCE - JOIN_LIMIT + 1):
            target.subscribe(sub("X"))
        hooks._debug_sync_arm(LIST_CHECKED)
        caller = threading.Thread(target=subscribe_list)
        caller.start()
        try:
            assert hooks._debug_sync_wait_reached(LIST_CHECKED, 10_000)
            target.subscribe(sub("X"))  # the last room
        finally:
            hooks._debug_sync_release(LIST_CHECKED)
            caller.join(30)
        (error,) = refused
        assert type(error) is corvexa.RateLimitError, error
        assert f"so this call sent its first {JOIN_LIMIT} subscriptions and none of the rest" in str(error), error
        assert sorted(held_by(target)) == sorted(quoted("X", *(f"M{i}" for i in range(JOIN_LIMIT))))
        assert peer.wait(requests=PENDING_ALLOWANCE - JOIN_LIMIT + 2 + JOIN_LIMIT, timeout=60)
    finally:
        face.close()


def test_the_usage_page_says_what_a_long_list_and_the_expiry_leave_listed():
    """The first sentence as the row above shows it; the expiry's, as the tracking's own test
    (KestaTracking.PendingRequestsExpireAtThreeHundredSecondsAndTheirSubscriptionsStay)
    holds it: only a subscribe expires a request, never an answer."""
    page = page_text("docs/usage.md")
    assert ("can take the room a later command of the list needs: that command is then refused so, after those "
            "before it went out, and the message says how many of the list the call sent (\"so this call sent its "
            "first 1024 subscriptions and none of the rest\"); those are listed, the rest is not.") in page
    assert ("is no longer waited for from the session's next subscribe on: that subscribe counts it as accepted, "
            "so its subscription stays listed and is sent again on a reconnect, and a refusal that comes after it "
            "changes nothing. Until a subscribe comes nothing expires: a refusal, however late, still takes its "
            "subscription out.") in page
