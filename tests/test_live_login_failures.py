"""What a live stream's start says when its login fails, on every road that starts one: the
class a user catches and the whole message. The login's own texts come as they are; only an
error of the operating system (a reset) is told with the server and the step."""
from __future__ import annotations

import re

import pytest

import corvexa
from support.streaming import open_owner

TIMEOUT_MS = 300
# A login answer of the peer, the class raised and the whole message (a pattern; PORT is
# the peer's port).
ROWS = {
    "an Error frame": ({"frames": [{"msg": "error", "text": "bad"}, {"msg": "metadata"}]}, corvexa.NetworkError,
                       r"stream error \(ConnectionRefused\): server error during login: bad"),
    "a clean close": ({"frames": [{"action": "close"}]}, corvexa.NetworkError,
                      r"stream error \(Disconnected\): connection closed during login handshake"),
    "a close after one header byte": ({"frames": [{"msg": "bytes", "hex": "05"}, {"action": "close"}]},
                                      corvexa.StreamError,
                                      r"stream error \(ProtocolError\): truncated KESTA header: got 1 byte\(s\), "
                                      r"expected 2"),
    "a close inside the payload": ({"frames": [{"msg": "bytes", "hex": "0503aabb"}, {"action": "close"}]},
                                   corvexa.StreamError,
                                   r"stream error \(ProtocolError\): EOF mid-payload: got 2 of 5 bytes"),
    # A frame cut short meets the login's deadline before its own stall limit, which the
    # same time-out arms later.
    "a frame cut short, then silence": ({"frames": [{"msg": "bytes", "hex": "05"}]}, corvexa.DeadlineExceededError,
                                        rf"stream error \(Timeout\): login handshake timed out after {TIMEOUT_MS}ms "
                                        r"without METADATA: the server sent no login response"),
    # Pings 70 ms apart: the deadline falls between two, past several of the reads' slices.
    "pings past the time-out": ({"frames": [item for _ in range(15) for item in
                                            ({"msg": "ping"}, {"action": "sleep", "ms": 70})]},
                                corvexa.DeadlineExceededError,
                                rf"stream error \(Timeout\): login handshake timed out after {TIMEOUT_MS}ms without "
                                r"METADATA: the server answered with \d+ frames? but no METADATA \(last: Ping\)"),
    "silence": ({"frames": []}, corvexa.NetworkError,
                rf"IO error: the server accepted the connection and sent no login response within {TIMEOUT_MS}ms: "
                rf"read timed out after [\d.]+m?s \(limit {TIMEOUT_MS}ms\)"),
    # Silent for the time-out since its ping: the read time-out, however far past the deadline.
    "a ping, then silence": ({"frames": [{"action": "sleep", "ms": 150}, {"msg": "ping"}]}, corvexa.NetworkError,
                             rf"IO error: the server accepted the connection and answered with 1 frame but no "
                             rf"METADATA \(last: Ping\) within {TIMEOUT_MS}ms: read timed out after [\d.]+m?s "
                             rf"\(limit {TIMEOUT_MS}ms\), (?:[3-9]\d\dms|[\d.]+s) after the last frame"),
    "a reset": ({"frames": [{"action": "reset"}]}, corvexa.NetworkError,
                r"IO error: KESTA login at localhost:PORT failed while waiting for the login's answer: Connection "
                r"reset by peer \(os error 104\)"),
    "a rejection of the credentials": ({"reject": 0}, corvexa.InvalidCredentialsError,
                                       r"Authentication error \(InvalidCredentials\): KESTA server rejected login: "
                                       r"InvalidCredentials"),
    "a rejection for too many requests": ({"reject": 12}, corvexa.RateLimitError,
                                          r"stream error \(TooManyRequests\): server rejected login: TooManyRequests"),
    "another rejection": ({"reject": 4}, corvexa.NetworkError,
                          r"stream error \(Disconnected\): server rejected login: TimedOut"),
}
ROADS = ["StreamingClient.start_streaming", "Client.stream.start_streaming", "Client.stream.batches"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", ROWS)
def test_a_failed_login_raises_the_class_and_the_text_of_its_cause(row, road, peer, auvrel, orva, tmp_path):
    answer, raised, text = ROWS[row]
    peer.login(answer)
    face = road.rsplit(".", 1)[0]
    owner = open_owner(face, peer, auvrel, orva, tmp_path, streaming_timeout_ms=TIMEOUT_MS)
    target = owner if face == "StreamingClient" else owner.stream
    try:
        with pytest.raises(corvexa.VelquorError) as info:
            target.batches() if road.endswith("batches") else target.start_streaming(lambda event: None)
        assert not target.is_streaming()
    finally:
        (owner.stop_streaming if face == "StreamingClient" else owner.close)()
    assert type(info.value) is raised, (type(info.value), str(info.value))
    assert re.fullmatch(text.replace("PORT", str(peer.port)), str(info.value)), str(info.value)
    if raised is corvexa.RateLimitError:
        assert info.value.retry_after is None
