"""What each face of a live session (a client's stream view, a StreamingClient) keeps after
a reconnect() that fails or is stopped, as docs/usage.md says, and what its subscription
lists read when no session is installed, as their docstrings say: the view keeps the
callback and the subscriptions of a reconnect whose new session did not start, for the next
reconnect(); a StreamingClient lets go of both; and a stop forgets them on either face."""
from __future__ import annotations

import re
import threading
import time
import warnings
from dataclasses import dataclass

import pytest

import corvexa
from corvexa import Contract, SecType
from support.pages import page_text
from support.signals import sigint_once
from support.streaming import DRAIN_WARNING, KEPT, KEPT_START, eventually, open_owner, quotes

HELD = [Contract.stock("A").quote(), SecType.STOCK.full_trades()]
NOT_STARTED = r"streaming not started -- call start_streaming\(\) first"


@dataclass(frozen=True)
class Face:
    name: str
    # Whether a reconnect whose new session did not start keeps its callback and its
    # subscriptions for the next reconnect().
    keeps_a_failed_reconnect: bool

    def open(self, peer, auvrel, orva, folder):
        return open_owner(self.name, peer, auvrel, orva, folder)

    def target(self, owner):
        return owner if self.name == "StreamingClient" else owner.stream

    def assert_lists_read_no_session(self, target):
        """With no session installed the view raises, as its subscribe calls do; a
        StreamingClient reads empty lists."""
        if self.name == "StreamingClient":
            assert target.active_subscriptions() == [] and target.active_full_subscriptions() == []
            return
        for read in (target.active_subscriptions, target.active_full_subscriptions):
            with pytest.raises(corvexa.NetworkError, match=NOT_STARTED):
                read()

    def assert_lists_read_after_a_failed_reconnect(self, target):
        """What a face keeps for the next reconnect() is what it lists."""
        if not self.keeps_a_failed_reconnect:
            self.assert_lists_read_no_session(target)
            return
        assert [repr(s) for s in target.active_subscriptions()] == ["Subscription(Quote, A STOCK)"]
        assert [repr(s) for s in target.active_full_subscriptions()] == ["Subscription(full Trades, Stock)"]


FACES = [Face("Client.stream", True), Face("StreamingClient", False)]


# HELD as the peer records its subscribe requests (a whole type by its wire code, 0 for stocks).
HELD_ON_THE_WIRE = ["Quote A", "full Trade 0"]


def subscribed_on(peer, conn: int) -> list[str]:
    """What connection `conn` subscribed, in order."""
    return [f"{f['name']} {f['contract']['symbol']}" if "contract" in f else f"full {f['name']} {f['sec_type']}"
            for f in peer.frames(conn=conn) if f["name"] in ("Quote", "Trade")]


def last_login(peer) -> int:
    return peer.state()["logins"][-1]["conn"]


@pytest.fixture(params=FACES, ids=[f.name for f in FACES])
def face(request):
    return request.param


@pytest.fixture
def running(face, peer, auvrel, orva, tmp_path):
    """(face, target): a callback session holding HELD."""
    owner = face.open(peer, auvrel, orva, tmp_path)
    target = face.target(owner)
    target.start_streaming(lambda event: None)
    target.subscribe_many(HELD)
    assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
    yield face, target
    target.stop_streaming()
    if hasattr(owner, "close"):
        owner.close()


def test_the_subscription_lists_of_a_face_with_no_session(face, peer, auvrel, orva, tmp_path):
    owner = face.open(peer, auvrel, orva, tmp_path)
    target = face.target(owner)
    try:
        face.assert_lists_read_no_session(target)  # never started
        target.start_streaming(lambda event: None)
        target.subscribe_many(HELD)
        assert [repr(s) for s in target.active_subscriptions()] == ["Subscription(Quote, A STOCK)"]
        assert [repr(s) for s in target.active_full_subscriptions()] == ["Subscription(full Trades, Stock)"]
        peer.login({"reject": 6})
        with pytest.raises(corvexa.NetworkError):
            target.reconnect()
        face.assert_lists_read_after_a_failed_reconnect(target)  # the reconnect's new session did not start
        target.stop_streaming()
        face.assert_lists_read_no_session(target)  # stopped
    finally:
        target.stop_streaming()
        if hasattr(owner, "close"):
            owner.close()


def refused_login(peer, target):
    peer.login({"reject": 6})
    with pytest.raises(corvexa.NetworkError, match="server rejected login"):
        target.reconnect()


def ctrl_c_during_the_login(peer, target):
    peer.login({"frames": []})
    sigint_once(lambda: peer.wait(timeout=0.05, logins=2))
    with pytest.raises(KeyboardInterrupt):
        target.reconnect()


def stopped_during_the_login(how):
    def run(peer, target):
        peer.login({"frames": []})

        def stop():
            if peer.wait(logins=2):
                getattr(target, how)()

        stopper = threading.Thread(target=stop)
        stopper.start()
        with pytest.raises(corvexa.NetworkError, match="stopped"):
            target.reconnect()
        stopper.join()
    return run


def stopped_after_a_refused_login(how):
    def run(peer, target):
        refused_login(peer, target)
        getattr(target, how)()
    return run


# (how the reconnect ends, whether it is a failure that a face may keep)
ENDINGS = {
    "its login refused": (refused_login, True),
    "Ctrl-C during its login": (ctrl_c_during_the_login, True),
    "stop_streaming() during its login": (stopped_during_the_login("stop_streaming"), False),
    "shutdown() during its login": (stopped_during_the_login("shutdown"), False),
    "its login refused, then stop_streaming()": (stopped_after_a_refused_login("stop_streaming"), False),
    "its login refused, then shutdown()": (stopped_after_a_refused_login("shutdown"), False),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_what_a_face_keeps_after_a_reconnect_that_did_not_connect(running, ending, peer):
    face, target = running
    end, failed = ENDINGS[ending]
    end(peer, target)
    assert not target.is_streaming()
    if failed and face.keeps_a_failed_reconnect:
        # The callback stays registered and the set listed; a start is refused, and every
        # call says what is kept and to call reconnect() again, which brings back every
        # subscription.
        face.assert_lists_read_after_a_failed_reconnect(target)
        with pytest.raises(RuntimeError, match=re.escape(KEPT_START)):
            target.start_streaming(lambda event: None)
        with pytest.raises(corvexa.NetworkError, match=re.escape(KEPT)):
            target.subscribe(Contract.stock("B").quote())
        target.reconnect()
        assert eventually(lambda: subscribed_on(peer, last_login(peer)) == HELD_ON_THE_WIRE)
        assert [repr(s) for s in target.active_subscriptions()] == ["Subscription(Quote, A STOCK)"]
        return
    face.assert_lists_read_no_session(target)
    # Nothing is kept: no callback to reconnect for, and a new start begins with no
    # subscriptions, which its reconnect does not bring back either.
    with pytest.raises(RuntimeError, match=r"no callback registered -- call start_streaming\(callback\)"):
        target.reconnect()
    target.start_streaming(lambda event: None)
    target.reconnect()
    assert target.is_streaming()
    assert not eventually(lambda: subscribed_on(peer, last_login(peer)), 0.3)
    assert target.active_subscriptions() == [] and target.active_full_subscriptions() == []


def test_a_reconnect_whose_old_callback_does_not_return_leaves_it_at_the_bound_and_warns(face, peer, auvrel, orva,
                                                                                         tmp_path):
    page = page_text("docs/usage.md")
    assert ("A `reconnect()` whose old session's callback does not return waits for it in the same way, up to the "
            "same bound and with the same warning, and then starts the new session") in page
    owner = face.open(peer, auvrel, orva, tmp_path)
    target = face.target(owner)
    entered, release, bids = threading.Event(), threading.Event(), []

    def on_event(event):
        if isinstance(event, corvexa.Quote):
            bids.append(event.bid)
            if not entered.is_set():
                entered.set()
                release.wait(20)

    try:
        target.start_streaming(on_event)
        target.subscribe_many(HELD)
        old = last_login(peer)
        assert eventually(lambda: subscribed_on(peer, old) == HELD_ON_THE_WIRE)
        peer.send(*quotes(1, 2, 3), conn=old)
        assert entered.wait(10)
        t0 = time.monotonic()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                target.reconnect()
            finally:
                took = time.monotonic() - t0
                release.set()
        # The teardown waits out its bound for the old dispatcher, says so once, and the new
        # session runs; the old session's quotes queued behind the held one never arrive.
        assert 4.5 < took < 8
        assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [DRAIN_WARNING]
        new = last_login(peer)
        assert new != old and eventually(lambda: subscribed_on(peer, new) == HELD_ON_THE_WIRE)
        peer.send(*quotes(9), conn=new)
        assert eventually(lambda: 9 in bids)
        assert bids == [1, 9]
    finally:
        release.set()
        target.stop_streaming()
        if hasattr(owner, "close"):
            owner.close()
