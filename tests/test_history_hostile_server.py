"""A history call against a server that answers what a correct one never does: the call
fails with the class its status maps to and a readable text, and goes to the server
again only when a retry may mend it."""
import json
from types import SimpleNamespace

import pytest

from peers.process import running_peer
from support.local_peers import client_config

BROKE = "gRPC status Internal: the server broke the HTTP/2 protocol: "


CASES = [
    # Percent-decoded to bytes that are not UTF-8.
    (["raw_status", "--messages", "0", "--grpc-status", "5", "--grpc-message", "%ff%fe gone %C3%A9"],
     "NotFoundError", "gRPC status NotFound: \ufffd\ufffd gone \u00e9", 1),
    (["html_body"], "VelquorError", 'response content-type "text/html" is not application/grpc', 1),
    # A refused stream is worth another attempt; a server that breaks HTTP/2 is not.
    (["refused_stream"], "NetworkError", "h2 stream refused: stream reset by peer: REFUSED_STREAM (7)", 3),
    (["push_promise"], "VelquorError", BROKE + "PUSH_PROMISE: push disabled (PROTOCOL_ERROR)", 1),
    (["table_size_past_setting"], "VelquorError", BROKE + "a header block that does not decode (COMPRESSION_ERROR)", 1),
    (["table_size_after_field"], "VelquorError", BROKE + "a header block that does not decode (COMPRESSION_ERROR)", 1),
    (["data_on_idle_stream"], "VelquorError", BROKE + "DATA: stream in idle (PROTOCOL_ERROR)", 1),
    (["window_update_zero"], "VelquorError", BROKE + "WINDOW_UPDATE: window_size_increment == 0 (PROTOCOL_ERROR)", 1),
    (["oversize_frame"], "VelquorError", BROKE + "too large frame size (FRAME_SIZE_ERROR)", 1),
    (["window_overflow"], "VelquorError", BROKE + "flow control violated (FLOW_CONTROL_ERROR)", 1),
    (["settings_enable_push"], "VelquorError", BROKE + "SETTINGS: server attempted to enable push (PROTOCOL_ERROR)", 1),
    (["settings_odd_length"], "VelquorError", BROKE + "a frame of an invalid length (FRAME_SIZE_ERROR)", 1),
    (["continuation_alone"], "VelquorError", BROKE + "CONTINUATION: unexpected (PROTOCOL_ERROR)", 1),
    (["ping_on_stream"], "VelquorError", BROKE + "PING: stream_id != 0 (PROTOCOL_ERROR)", 1),
    (["rst_on_idle_stream"], "VelquorError", BROKE + "RST_STREAM: stream in idle (PROTOCOL_ERROR)", 1),
    # Refused at once, where the request waited out the deadline; each retry on a new connection.
    (["no_streams"], "NetworkError",
     "h2 stream refused: the server allows no streams on this connection (SETTINGS_MAX_CONCURRENT_STREAMS 0)", 0),
    # The connection a call went out on is dropped; the one its retry opens is no HTTP/2.
    (["reopen_http1"], "VelquorError", BROKE + "SETTINGS expected (PROTOCOL_ERROR)", 1),
    (["reopen_ping_first"], "VelquorError", BROKE + "SETTINGS expected (PROTOCOL_ERROR)", 1),
]

# Connections the call took where it was not the one the client opened: one re-opened for
# the retry, or a new one for each retry of a refusal that makes the connection unusable.
CONNECTIONS = {"reopen_http1": 2, "reopen_ping_first": 2, "no_streams": 3}


@pytest.mark.parametrize("scenario, cls, text, calls", CASES, ids=[case[0][0] for case in CASES])
def test_a_hostile_answer_raises_its_status_class(auvrel, tmp_path, scenario, cls, text, calls):
    import corvexa

    auvrel.reset()
    log = tmp_path / "frames.jsonl"
    with running_peer(["h2_fault_peer.py", "--log", str(log), "--scenario", *scenario]) as (_, port):
        config = client_config(auvrel, SimpleNamespace(ca_pem=None, port=port), pool=1)
        config.retry_max_attempts = 3
        config.retry_initial_delay_ms = 10
        with corvexa.Client(api_key="test-key", config=config) as client:
            with pytest.raises(corvexa.VelquorError) as info:
                client.market_data.stock_list_symbols()
    assert type(info.value).__name__ == cls
    assert text in str(info.value)
    logged = [json.loads(line) for line in log.read_text().splitlines()]
    assert len([f for f in logged if f.get("frame") == "HEADERS"]) == calls
    assert len([f for f in logged if f.get("event") == "connection"]) == CONNECTIONS.get(scenario[0], 1)
