"""A live session's TLS handshake short of memory raises Python's MemoryError, with the
handshake's own text, on both faces and to a batches() reader; a reconnect whose handshake
runs short is a failed attempt like any other, and the next one comes back."""
from __future__ import annotations

import contextlib

import pytest

import corvexa
from support.streaming import Seen, eventually, open_owner

# The handshake's loop reaches this point before each step after the hello.
HANDSHAKE_STEP = "tls.handshake_step"
STARTS = [("StreamingClient", "start_streaming"), ("Client.stream", "start_streaming"), ("Client.stream", "batches")]


def target_of(face: str, owner):
    return owner if face == "StreamingClient" else owner.stream


@contextlib.contextmanager
def handshakes_short_of_memory():
    """Every TLS library allocation refused from the next handshake step on, until the block
    ends."""
    import _corvexa_testing as hooks

    hooks._debug_refuse_openssl_from(HANDSHAKE_STEP)
    try:
        yield
    finally:
        assert hooks._debug_refuse_openssl_end(), "the library's allocator is not the TLS library's"
        hooks._debug_sync_clear()


def close(face: str, owner):
    target_of(face, owner).stop_streaming()
    if face != "StreamingClient":
        owner.close()


@pytest.mark.parametrize(("face", "start"), STARTS)
def test_a_start_whose_handshake_runs_short_of_memory_raises_memory_error(face, start, peer, auvrel, orva,
                                                                          tmp_path):
    owner = open_owner(face, peer, auvrel, orva, tmp_path)
    target = target_of(face, owner)
    run = (lambda: target.start_streaming(lambda e: None)) if start == "start_streaming" else target.batches
    try:
        with handshakes_short_of_memory(), pytest.raises(MemoryError) as raised:
            run()
        assert str(raised.value) == f"could not allocate memory for the TLS handshake with localhost:{peer.port}"
        assert not target.is_streaming()
        # With memory back the same face starts.
        started = run()
        assert target.is_streaming()
        if start == "batches":
            started.close()
    finally:
        close(face, owner)


@pytest.mark.parametrize("face", ["StreamingClient", "Client.stream"])
def test_a_reconnect_whose_handshake_runs_short_of_memory_fails_that_attempt_and_the_next_comes_back(
        face, peer, auvrel, orva, tmp_path):
    owner = open_owner(face, peer, auvrel, orva, tmp_path, reconnect_wait_ms=50)
    target = target_of(face, owner)
    seen = Seen()
    try:
        target.start_streaming(seen)
        with handshakes_short_of_memory():
            peer.send({"action": "close"})
            # The first attempt's handshake ran short: the session goes on to its next attempt.
            assert eventually(lambda: any(e.attempt >= 2 for e in seen.of(corvexa.Reconnecting)))
        assert eventually(lambda: seen.of(corvexa.Reconnected) and target.is_streaming())
        assert len(peer.state()["logins"]) >= 2
    finally:
        close(face, owner)


@pytest.mark.parametrize("face", ["StreamingClient", "Client.stream"])
def test_a_reconnect_budget_spent_short_of_memory_names_the_shortage_as_its_last_attempt(face, peer, auvrel, orva,
                                                                                        tmp_path):
    owner = open_owner(face, peer, auvrel, orva, tmp_path, reconnect_max_attempts=1, reconnect_wait_ms=1)
    target = target_of(face, owner)
    seen = Seen()
    try:
        target.start_streaming(seen)
        with handshakes_short_of_memory():
            peer.send({"action": "close"})
            assert eventually(lambda: seen.of(corvexa.ReconnectsExhausted))
        with pytest.raises(corvexa.NetworkError) as raised:
            target.subscribe(corvexa.Contract.stock("B").quote())
        assert (f"after 1 attempt (ReconnectsExhausted: Unspecified; the last attempt: could not allocate memory for "
                f"the TLS handshake with localhost:{peer.port}); ") in str(raised.value), str(raised.value)
    finally:
        close(face, owner)
