"""The two faces of a live session over the streaming peer (a StreamingClient, a Client's
stream view), and what the tests of a live session ask of them and of the peer: the
client's list and the server's record in the same words, and calls run on a thread."""
from __future__ import annotations

import re
import threading

import corvexa
from support.local_peers import client_config, streaming_config
from support.streaming import CREDS, eventually

FACES = ["StreamingClient", "Client.stream"]


def sub(symbol: str):
    return corvexa.Contract.stock(symbol).quote()


def held_by(target) -> list[str]:
    """The client's list in the peer's record's words ("Quote S1")."""
    out = []
    for s in target.active_subscriptions():
        m = re.fullmatch(r"Subscription\((\w+), (\S+) STOCK\)", repr(s))
        assert m, repr(s)
        out.append(f"{m[1]} {m[2]}")
    return out


def quoted(*symbols: str) -> list[str]:
    return [f"Quote {s}" for s in symbols]


def last_connection(peer) -> int:
    """The newest connection that logged in."""
    return max(login["conn"] for login in peer.state()["logins"])


def server_holds(peer, expected, conn: int | None = None) -> bool:
    """Whether the newest connection (or `conn`) comes to hold exactly `expected` (what the
    client queued reaches the peer a moment after the call returns)."""
    def now():
        held = peer.subscribed().get(conn if conn is not None else last_connection(peer), [])
        return set(held) == set(expected) and len(held) == len(set(expected))
    return eventually(now, 5.0)


def subscribes_on(peer, conn: int) -> list[str]:
    """Every subscribe frame of one connection, in order."""
    return [f"Quote {f['contract']['symbol']}" for f in peer.frames(conn) if f["name"] == "Quote"]


class Face:
    """One of the two faces over the peer; `target` has the streaming methods."""

    def __init__(self, name: str, peer, auvrel, orva, tmp_path, pace_ms: int = 0, login_ms: int | None = None,
                 ring_size: int | None = None, **settings):
        config = streaming_config(peer, tmp_path)
        config.reconnect_replay_pace_ms = pace_ms
        config.reconnect_replay_burst_size = 1
        for key, value in settings.items():
            setattr(config, key, value)
        if ring_size is not None:
            config.streaming_ring_size = ring_size
        if login_ms is not None:
            config.streaming_connect_timeout_ms = login_ms
            config.streaming_timeout_ms = login_ms
        self.name = name
        if name == "StreamingClient":
            self.owner = corvexa.StreamingClient(CREDS, config)
            self.target = self.owner
        else:
            self.owner = corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config))
            self.target = self.owner.stream

    def close(self) -> None:
        if self.name == "StreamingClient":
            self.owner.stop_streaming()
        else:
            self.owner.close()

    def callback_registered(self) -> bool:
        """Whether the face holds a callback for its session: its reconnect() does not
        refuse for want of one."""
        try:
            self.target.reconnect()
        except RuntimeError as e:
            if "no callback registered" in str(e):
                return False
            raise
        return True


def background(fn):
    """Runs `fn` on a thread; returns the thread and the box its outcome lands in."""
    box: dict = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box
