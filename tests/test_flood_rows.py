"""Every road that waits on a server, from Python, against a server that floods it back to
back with what it reads and is never answered by (support/flood.py): TLS records that
carry no data (session tickets, 800 at a time or one at a time; key updates that ask for
no answer), a data record whose bytes come one at a time, and, before TLS, plaintext
handshake records of HelloRequests, which a client skips during its handshake. A silent
server is held to its limit and stop by the socket's emptiness; these never let the socket
go empty, and each road still ends at its limit, or at its caller's stop, on time.

The roads: a live session's start on both faces (the handshake under HelloRequests, the
login under the TLS floods), a flat-file request's login and its read, a dropped session's
reconnect whose stop_streaming() comes a second into the flood, a historical pull's
channel connect and call, and the HTTPS login's Ctrl-C. (The login's limits are rows in
C++, core/tests/auth/test_login.cpp, where they can be made short.)"""
from __future__ import annotations

import signal
import threading
import time
import warnings
from types import SimpleNamespace

import pytest

import corvexa
from support.flood import (FLATFILE_ENDLESS_NOTICE, FLATFILE_LOGIN_ANSWER, FLATFILE_NOTICE, FLOODS, HANDSHAKE_FLOOD,
                           KESTA_PING, TLS_FLOODS, flooding)
from support.live_faces import FACES
from support.local_peers import client_config
from support.streaming import DRAIN_WARNING, open_owner

LIMIT_MS = 1000
# Far beyond a 1 s limit or a stop's slice on a loaded machine, far inside a flood's minute.
ENDS_WITHIN = 3.0
STOP_AFTER = 1.0
PATIENT_MS = 30_000  # the limits of a row that a stop ends


def pin_of(cert_dir) -> str:
    return (cert_dir / "server.pin").read_text().strip()


def kesta_flood(flood: str, cert_dir, **options):
    """The flood on a streaming road: the TLS floods once the client's login frame came, a
    dribbled record of pings, which a login reads and waits on after."""
    if flood in HANDSHAKE_FLOOD:
        return flooding(flood, **options)
    return flooding(flood, cert_dir, framing="kesta", filler=KESTA_PING, **options)


def stop_later(how: str, stop) -> tuple[threading.Timer, list[float]]:
    """Stops the call STOP_AFTER from now, Ctrl-C-like on the main thread or with `stop`."""
    stopped_at: list[float] = []

    def fire():
        stopped_at.append(time.monotonic())
        if how == "Ctrl-C":
            signal.raise_signal(signal.SIGINT)
        else:
            stop()

    timer = threading.Timer(STOP_AFTER, fire)
    timer.start()
    return timer, stopped_at


def run_to_its_end(call, end: str, stop, limit_text: str) -> None:
    """Runs `call`, which waits on a flood, and holds that it ended by `end`: its 1 s limit
    (with `limit_text` in the error), or its stop."""
    timer, stopped_at = stop_later(end, stop) if end != "limit" else (None, [])
    began = time.monotonic()
    try:
        with pytest.raises(BaseException) as raised:  # noqa: PT011 - each end has its own error
            call()
        ended = time.monotonic()
    finally:
        if timer is not None:
            timer.cancel()
            timer.join()
    if end == "limit":
        took = ended - began
        # Not at once: the flood, not a refusal, was what it waited on.
        assert took >= 0.9 * LIMIT_MS / 1000, f"ended after {took:.2f} s: {raised.value!r}"
        assert took < LIMIT_MS / 1000 + ENDS_WITHIN, f"a 1 s limit held {took:.2f} s: {raised.value!r}"
        assert limit_text in str(raised.value), repr(raised.value)
        return
    assert stopped_at, f"ended before its stop: {raised.value!r}"
    took = ended - stopped_at[0]
    assert took < ENDS_WITHIN, f"ended {took:.2f} s after its stop: {raised.value!r}"
    if end == "Ctrl-C":
        assert raised.type is KeyboardInterrupt, repr(raised.value)
    else:
        assert "stopped" in str(raised.value), repr(raised.value)


def target_of(owner, face: str):
    return owner if face == "StreamingClient" else owner.stream


# ---- a live session's start --------------------------------------------------------------

START_ENDS = ["limit", "stop_streaming()", "Ctrl-C"]


def start_limit_text(flood: str) -> str:
    """What the error of a start that its limit ended says: the handshake's limit is the
    connect time-out; a login that got no frame says so "within" its limit, one that got
    pings says it timed out."""
    if flood in HANDSHAKE_FLOOD:
        return f"{LIMIT_MS} ms"
    if flood == "a data record a byte at a time":
        return f"timed out after {LIMIT_MS}ms"
    return f"within {LIMIT_MS}ms"


@pytest.mark.parametrize("end", START_ENDS)
@pytest.mark.parametrize("flood", list(FLOODS))
@pytest.mark.parametrize("face", FACES)
def test_a_sessions_start_ends_at_its_limit_or_stop(face, flood, end, kesta_cert_dir, auvrel, orva, tmp_path):
    limit = LIMIT_MS if end == "limit" else PATIENT_MS
    with kesta_flood(flood, kesta_cert_dir) as port:
        owner = open_owner(face, SimpleNamespace(port=port, pin=pin_of(kesta_cert_dir)), auvrel, orva, tmp_path,
                           streaming_timeout_ms=limit, streaming_connect_timeout_ms=limit)
        target = target_of(owner, face)
        try:
            text = start_limit_text(flood)
            run_to_its_end(lambda: target.start_streaming(lambda event: None), end, target.stop_streaming, text)
            assert not target.is_streaming()
        finally:
            owner.close() if hasattr(owner, "close") else owner.stop_streaming()


# ---- a flat-file request -----------------------------------------------------------------

FLATFILE_ROADS = {
    # The flood once the login frame came; the login reads a few frames, so the dribbled
    # record is a notice that never ends.
    "login": dict(framing="flatfile", frames=1, prefix=FLATFILE_ENDLESS_NOTICE, filler=b"w"),
    # Logged in, the flood once the request came; the read takes notices and waits on.
    "read": dict(framing="flatfile", frames=3, answers=((2, FLATFILE_LOGIN_ANSWER),), filler=FLATFILE_NOTICE),
}
FLATFILE_CASES = [pytest.param(road, flood, end, id=f"{road}-{flood}-{end}")
                  for road in FLATFILE_ROADS for flood in FLOODS for end in ("limit", "Ctrl-C")
                  if road == "login" or flood in TLS_FLOODS]


@pytest.mark.parametrize("road, flood, end", FLATFILE_CASES)
def test_a_flat_file_request_ends_at_its_limit_or_stop(road, flood, end, kesta_cert_dir, peer_config):
    secs = LIMIT_MS // 1000 if end == "limit" else PATIENT_MS // 1000
    options = {} if flood in HANDSHAKE_FLOOD else dict(cert_dir=kesta_cert_dir, **FLATFILE_ROADS[road])
    with flooding(flood, **options) as port:
        peer_config._flatfile_hosts = [f"127.0.0.1:{port}"]
        peer_config._streaming_pin_sha256 = pin_of(kesta_cert_dir)
        peer_config._streaming_allowed_hosts = ["127.0.0.1"]
        peer_config.flatfiles_max_attempts = 1
        peer_config.flatfiles_connect_timeout_secs = secs
        peer_config.flatfiles_read_timeout_secs = secs
        with corvexa.Client(email="someone@example.com", password="pw", config=peer_config) as client:
            # A read that its limit ends reports the file cut short, here before any byte.
            text = "stream truncated after 0 bytes" if road == "read" else "timed out"
            run_to_its_end(lambda: client.flat_files.stock_eod("20240102"), end, None, text)


# ---- a reconnect's handshake and login ------------------------------------------------------

@pytest.mark.parametrize("flood", list(FLOODS))
@pytest.mark.parametrize("face", FACES)
def test_a_stop_ends_a_reconnect_that_a_flood_holds(face, flood, kesta_cert_dir, peer, auvrel, orva, tmp_path):
    # The first connection reaches the streaming peer; the peer then ends it, and the
    # reconnect meets the flood, its limits far off. A stop a second in ends the reconnect
    # inside the drain's bound, which it would otherwise run out, and warn.
    with kesta_flood(flood, kesta_cert_dir, relay_first=peer.port) as port:
        owner = open_owner(face, SimpleNamespace(port=port, pin=peer.pin), auvrel, orva, tmp_path,
                           reconnect_wait_ms=1, streaming_timeout_ms=PATIENT_MS,
                           streaming_connect_timeout_ms=PATIENT_MS)
        target = target_of(owner, face)
        try:
            target.start_streaming(lambda event: None)
            assert peer.wait(logins=1)
            peer.send({"action": "close"})
            time.sleep(STOP_AFTER)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                began = time.monotonic()
                target.stop_streaming()
                took = time.monotonic() - began
            assert took < ENDS_WITHIN, f"the stop took {took:.2f} s"
            assert DRAIN_WARNING not in [str(w.message) for w in caught]
            assert peer.wait(logins=1) and len(peer.state()["logins"]) == 1, "the reconnect reached the peer"
        finally:
            owner.close() if hasattr(owner, "close") else owner.stop_streaming()


# ---- a historical pull, and the login ------------------------------------------------------

# The server's SETTINGS and its acknowledgement of the client's, once the client's preface
# came: the channel is up. Then frames of a kind the client skips, each 16 KiB of nothing,
# are what a dribbled record carries to a pull, which reads on after each.
H2_SETTINGS = bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]) + bytes([0, 0, 0, 4, 1, 0, 0, 0, 0])
H2_FILLER = (16384).to_bytes(3, "big") + bytes([0xFA]) + bytes(5) + bytes(16384)
# The channel's connect limit (the core's market_data.connect_timeout_secs), which Python
# does not set.
CONNECT_LIMIT = 10.0


@pytest.mark.parametrize("flood", list(FLOODS))
def test_a_historical_pull_ends_at_its_deadline(flood, kesta_cert_dir, auvrel):
    # The channel's connect and the call run on the runtime's timers: under HelloRequests
    # the connect ends at its limit; once the channel is up, the pull ends at its 1 s
    # deadline, whatever the server keeps sending.
    handshake = flood in HANDSHAKE_FLOOD
    options = {} if handshake else dict(cert_dir=kesta_cert_dir, frames=2, answers=((1, H2_SETTINGS),),
                                        filler=H2_FILLER)
    with flooding(flood, **options) as port:
        orva = SimpleNamespace(ca_pem=(kesta_cert_dir / "ca.pem").read_text(), port=port)
        auvrel.reset()
        config = client_config(auvrel, orva, pool=1)
        config.retry_max_attempts = 1
        if handshake:
            began = time.monotonic()
            with pytest.raises(corvexa.NetworkError, match="timed out after 10s"):
                corvexa.Client(api_key="k", config=config)
            took = time.monotonic() - began
            assert 0.9 * CONNECT_LIMIT <= took < CONNECT_LIMIT + ENDS_WITHIN, f"the connect took {took:.2f} s"
            return
        with corvexa.Client(api_key="k", config=config) as client:
            run_to_its_end(lambda: client.market_data.option_history_quote("SPY", "20240119", date="20240102",
                                                                            timeout_ms=LIMIT_MS),
                           "limit", None, "deadline exceeded")


# What a dribbled record carries to the login: informational heads without end, a byte to
# a record. The reader skips each and waits for the next, and each head has a bound of its
# own, so no bound of the reader ends the login before its stop, however fast it reads. One
# head that grew a byte at a time reaches the head's bound (64 KiB) in about a second here.
HTTP_CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


@pytest.mark.parametrize("flood", list(FLOODS))
def test_a_login_ends_at_its_callers_stop(flood, kesta_cert_dir, orva):
    # Each of the login's attempts has a 10 s limit (the C++ rows hold it); Ctrl-C a second
    # into the first ends the login, whatever the server keeps sending.
    options = {} if flood in HANDSHAKE_FLOOD else dict(cert_dir=kesta_cert_dir, filler=HTTP_CONTINUE, record_bytes=1)
    with flooding(flood, **options) as port:
        login = SimpleNamespace(url=f"https://127.0.0.1:{port}/v1/login",
                                ca_pem=(kesta_cert_dir / "ca.pem").read_text())
        config = client_config(login, orva, pool=1)
        run_to_its_end(lambda: corvexa.Client(email="someone@example.com", password="pw", config=config).close(),
                       "Ctrl-C", None, "")
