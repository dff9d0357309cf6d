"""A live session that has stopped reconnecting for good (its reconnect budget spent, or a
permanent reason) says so on both faces and to a batches() reader: it no longer reads as
streaming, every call is refused with the end, its reason and what to do, its
subscriptions stay listed, and reconnect() or a new start brings it back."""
from __future__ import annotations

import re

import pytest

import corvexa
from corvexa import Contract, SecType
from support.pages import page_text
from support.streaming import KEPT, KEPT_START, Seen, eventually, open_owner

HELD = [Contract.stock("A").quote(), SecType.STOCK.full_trades()]
HELD_ON_THE_WIRE = ["Quote A", "full Trade 0"]
ADVICE = ("; call reconnect() to log in again with the same callback and subscriptions, or start_streaming() "
          "to begin afresh with none")
READER_ADVICE = ("; a batches() reader reconnects by itself after a dropped connection, and this one has stopped "
                 "for good: close it and open another with batches(), then subscribe again")
FACES = ["Client.stream", "StreamingClient"]
# Both reconnects were closed before TLS: no answer of the server names the failure, so the
# last attempt's does, in its handshake or, where the reset comes first, at its TCP connect.
LAST_ATTEMPT = (r"(TLS handshake with localhost:\d+ failed|IO error: KESTA connection to localhost:\d+ failed before "
                r"its TLS handshake): Connection reset by peer \(os error 104\)")
BUDGET_SPENT = rf"after 2 attempts \(ReconnectsExhausted: Unspecified; the last attempt: {LAST_ATTEMPT}\)"


def subscribed_on(peer, conn: int) -> list[str]:
    return [f"{f['name']} {f['contract']['symbol']}" if "contract" in f else f"full {f['name']} {f['sec_type']}"
            for f in peer.frames(conn=conn) if f["name"] in ("Quote", "Trade")]


def last_login(peer) -> int:
    return peer.state()["logins"][-1]["conn"]


def spend_the_budget(peer):
    """The connection drops and both reconnects the budget allows are refused."""
    peer.login({"refuse": True}, {"refuse": True})
    peer.send({"action": "close"})
    return BUDGET_SPENT


def permanent_reason(peer):
    """The server ends the session for good: no reconnect is tried, and the session's own
    shutdown flag is set, though no one shut it down."""
    peer.send({"msg": "disconnected", "reason": 6})
    return r"after 0 attempts \(ReconnectsExhausted: AccountAlreadyConnected\)"


ENDINGS = {"budget": spend_the_budget, "permanent": permanent_reason}


def ended_text(why: str, advice: str = ADVICE) -> str:
    return r"stream error \(Disconnected\): the session stopped reconnecting " + why + re.escape(advice) + "$"


@pytest.fixture(params=FACES)
def opened(request, peer, auvrel, orva, tmp_path):
    owner = open_owner(request.param, peer, auvrel, orva, tmp_path, reconnect_max_attempts=2, reconnect_wait_ms=1)
    target = owner if request.param == "StreamingClient" else owner.stream
    yield target
    target.stop_streaming()
    if hasattr(owner, "close"):
        owner.close()


@pytest.mark.parametrize("then", ["reconnect", "new start"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_session_that_gave_up_says_so_until_a_reconnect_or_a_new_start(opened, peer, ending, then):
    target, seen = opened, Seen()
    target.start_streaming(seen)
    target.subscribe_many(HELD)
    assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
    why = ENDINGS[ending](peer)
    assert eventually(lambda: seen.of(corvexa.ReconnectsExhausted))

    assert (target.is_streaming(), target.is_authenticated()) == (False, False)
    for call in (lambda: target.subscribe(Contract.stock("B").quote()),
                 lambda: target.unsubscribe(HELD[0]),
                 lambda: target.subscribe_many([Contract.stock("B").quote()]),
                 lambda: target.unsubscribe_many(HELD)):
        with pytest.raises(corvexa.NetworkError, match=ended_text(why)):
            call()
    # The set stays, as a stop leaves it for the next reconnect(), which sends it again.
    assert [repr(s) for s in target.active_subscriptions()] == ["Subscription(Quote, A STOCK)"]
    assert [repr(s) for s in target.active_full_subscriptions()] == ["Subscription(full Trades, Stock)"]

    if then == "reconnect":
        target.reconnect()
        assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
        assert len(target.active_subscriptions()) == 1
    else:
        # A start stops the session that gave up, as stop_streaming() would, and begins afresh.
        target.start_streaming(seen)
        assert target.active_subscriptions() == [] and target.active_full_subscriptions() == []
    assert target.is_streaming() and target.is_authenticated()
    target.subscribe(Contract.stock("C").quote())
    assert eventually(lambda: subscribed_on(peer, last_login(peer))[-1:] == ["Quote C"])




def test_a_refused_reconnect_of_a_session_that_gave_up_keeps_what_the_give_up_promised(opened, peer):
    """The give-up's text promises reconnect() the same callback and subscriptions: a
    reconnect() against a server still away keeps both on either face, every call says so
    and to call reconnect() again, and that reconnect() brings them all back."""
    target, seen = opened, Seen()
    target.start_streaming(seen)
    target.subscribe_many(HELD)
    assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
    spend_the_budget(peer)
    assert eventually(lambda: seen.of(corvexa.ReconnectsExhausted))

    for _ in range(2):  # a second refusal keeps them as the first did
        peer.login({"refuse": True})
        with pytest.raises(corvexa.VelquorError, match=LAST_ATTEMPT):
            target.reconnect()
        assert (target.is_streaming(), target.is_authenticated()) == (False, False)
        assert [repr(s) for s in target.active_subscriptions()] == ["Subscription(Quote, A STOCK)"]
        assert [repr(s) for s in target.active_full_subscriptions()] == ["Subscription(full Trades, Stock)"]
        for call in (lambda: target.subscribe(Contract.stock("B").quote()),
                     lambda: target.unsubscribe(HELD[0]),
                     lambda: target.subscribe_many([Contract.stock("B").quote()]),
                     lambda: target.unsubscribe_many(HELD)):
            with pytest.raises(corvexa.NetworkError, match=re.escape(KEPT)):
                call()
        with pytest.raises(RuntimeError, match=re.escape(KEPT_START)):
            target.start_streaming(seen)

    before = len(seen.events)
    target.reconnect()
    assert target.is_streaming()
    assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
    assert eventually(lambda: any(isinstance(e, corvexa.LoginSuccess) for e in seen.events[before:]))


def test_a_reader_whose_session_gave_up_is_told_to_open_another(peer, auvrel, orva, tmp_path):
    client = open_owner("Client.stream", peer, auvrel, orva, tmp_path, reconnect_max_attempts=2, reconnect_wait_ms=1)
    stream = client.stream
    try:
        reader = stream.batches(batch_size=1)
        stream.subscribe(HELD[0])
        assert eventually(lambda: subscribed_on(peer, last_login(peer)) == ["Quote A"])
        why = spend_the_budget(peer)
        with pytest.raises(corvexa.NetworkError, match="kesta session ended and will not reconnect"):
            for _ in reader:
                pass
        assert not stream.is_streaming()
        with pytest.raises(corvexa.NetworkError, match=ended_text(why, READER_ADVICE)):
            stream.subscribe(Contract.stock("B").quote())
        # The refusal of its reconnect() says what the give-up's text says: it reconnects by itself.
        with pytest.raises(RuntimeError, match="a batches\\(\\) reader's session reconnects by itself"):
            stream.reconnect()
        reader.close()
        with stream.batches(batch_size=1):
            assert stream.is_streaming() and stream.active_subscriptions() == []
            stream.subscribe(Contract.stock("C").quote())
            assert eventually(lambda: subscribed_on(peer, last_login(peer)) == ["Quote C"])
    finally:
        client.close()


STARTS = [("StreamingClient", "start_streaming"), ("Client.stream", "start_streaming"), ("Client.stream", "batches")]


@pytest.mark.parametrize(("face", "start"), STARTS)
def test_a_start_whose_login_the_server_resets_names_the_server_and_the_step(face, start, peer, auvrel, orva,
                                                                            tmp_path):
    owner = open_owner(face, peer, auvrel, orva, tmp_path)
    target = owner if face == "StreamingClient" else owner.stream
    try:
        peer.login({"frames": [{"action": "reset"}]})
        run = (lambda: target.start_streaming(lambda e: None)) if start == "start_streaming" else target.batches
        with pytest.raises(corvexa.VelquorError) as raised:
            run()
        assert re.search(rf"KESTA login at localhost:{peer.port} failed while waiting for the login's answer: "
                         r"Connection reset by peer \(os error 104\)", str(raised.value)), str(raised.value)
        assert not target.is_streaming()
    finally:
        target.stop_streaming()
        if hasattr(owner, "close"):
            owner.close()


def test_the_pages_name_the_end_its_settings_and_what_to_do():
    usage, pypi = page_text("docs/usage.md"), page_text("docs/pypi.md")
    config = corvexa.Config.production()
    assert (config.reconnect_max_attempts, config.reconnect_max_elapsed_secs) == (30, 300)
    assert ("once its reconnect budget is spent (`Config.reconnect_max_attempts` attempts in a row, 30 by default), "
            "once the envelope of those attempts has run out (`Config.reconnect_max_elapsed_secs`, 300 s by "
            "default)") in usage
    # The page's example is the budget row's text, word for word.
    example = re.search(r'raises `NetworkError` "(the session stopped reconnecting[^"]+)"', usage).group(1)
    assert re.fullmatch(ended_text(BUDGET_SPENT).removeprefix(r"stream error \(Disconnected\): "), example)
    assert 'That is never "not authenticated", which only means a login in progress.' in usage
    assert ("`start_streaming(callback)` stops the session that gave up, as `stop_streaming()` does, and begins "
            "one with no subscriptions") in usage
    assert ("Call `reconnect()` to log in again with the same callback and subscriptions (one that fails keeps "
            "both for the next), or `start_streaming(callback)` to begin afresh with none; a `batches()` reader "
            "reconnects by itself after a dropped connection") in pypi
    assert ("a `reconnect()` that fails there (the server still away) keeps both, on either face, for the next "
            "`reconnect()`, as the text promised") in usage
    assert ("Such a start is a start like any other: a `stop_streaming()`, `shutdown()` or `close()` made at any "
            "step of it, the old session's teardown included, ends it") in usage
