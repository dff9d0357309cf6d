"""A history call against a server that answers what a correct one never does: the call
fails with the class its status maps to and a readable text, and goes to the server
again only when a retry may mend it."""
import contextlib
import json
import logging
import resource
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from peers.process import running_peer, under_sanitizer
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


def flooded(what: str) -> str:
    return f"it kept sending {what}, which carry nothing (ENHANCE_YOUR_CALM)"


# Frames that carry no data and answer nothing the client asked, by the fault peer's name
# of the kind, and what a call's error may say the server did. A SETTINGS acknowledgement
# the client never asked for is nghttp2's own connection error too: the first read may hold
# few enough of them that nghttp2 meets one before the allowance runs out.
EMPTY_FRAMES = {
    "window_update": (flooded("WINDOW_UPDATE frames"),),
    "connection_window_update": (flooded("WINDOW_UPDATE frames"),),
    "rst_stream": (flooded("RST_STREAM for streams that are over"),),
    "priority": (flooded("PRIORITY frames"),),
    "ping_ack": (flooded("PING acknowledgements never asked for"),),
    "settings_ack": (flooded("SETTINGS acknowledgements never asked for"), "SETTINGS: unexpected ACK (PROTOCOL_ERROR)"),
    "unknown_type": (flooded("frames of unknown type 0xeb"),),
    "empty_data": (flooded("DATA frames without data"),),
    "padded_empty_data": (flooded("DATA frames without data"),),
    "goaway": (flooded("GOAWAY frames after the first"),),
    "goaway_descending": (flooded("GOAWAY frames after the first"),),
    "asked_ping": (flooded("PINGs to answer, past 5 a second"),),
    "asked_settings": (flooded("SETTINGS to acknowledge, past 5 a second"),),
    # nghttp2 from 1.61 on (and its patched earlier releases) ends a header block at its
    # ninth CONTINUATION itself.
    "empty_continuation": (flooded("CONTINUATION frames without a header fragment"),
                           "Too many CONTINUATION frames following a HEADER frame (PROTOCOL_ERROR)"),
}
# The kinds also flooded over TLS, where a read holds more frames.
OVER_TLS = ["goaway", "goaway_descending", "asked_ping", "asked_settings"]
# The client's CPU in the second after the call: at most a fiftieth, as 0.1 s in 5 s. The
# instrumented build (-O0 under ASan) pays several times as much for the frames it reads
# before the allowance runs out (over TLS, a thousand PINGs answered and encrypted), so
# there the bound is the whole 0.1 s.
IDLE_WINDOW, IDLE_CPU = 1.0, 0.1 if under_sanitizer() else 0.02


def process_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def flooding_client(auvrel, tmp_path, scenario, cert_dir=None):
    """A client of one connection to the fault peer running `scenario` (over TLS with a
    certificate from `cert_dir`, if given), the peer's frame log, and the warnings of the
    client's connections."""
    import corvexa

    auvrel.reset()
    log = tmp_path / "frames.jsonl"
    logger = logging.getLogger("corvexa.grpc.connection")
    warnings = Collect()
    logger.addHandler(warnings)
    tls = ["--tls", str(cert_dir)] if cert_dir else []
    ca_pem = (Path(cert_dir) / "ca.pem").read_text() if cert_dir else None
    try:
        with running_peer(["h2_fault_peer.py", "--log", str(log), "--scenario", scenario, *tls]) as (_, port):
            config = client_config(auvrel, SimpleNamespace(ca_pem=ca_pem, port=port), pool=1)
            config.request_timeout_secs = 30
            config.retry_max_attempts = 3
            config.retry_initial_delay_ms = 10
            with corvexa.Client(api_key="test-key", config=config) as client:
                yield client, log, warnings.messages
    finally:
        logger.removeHandler(warnings)


def logged(log, what):
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    return len([f for f in lines if f.get("frame") == what or f.get("event") == what])


AFTER_END = ["window_update", "connection_window_update", "rst_stream", "priority", "ping_ack", "settings_ack",
             "unknown_type", "goaway", "asked_ping", "asked_settings"]


def over_tls_too(kinds):
    """Each of `kinds` over plain TCP, and those of OVER_TLS again over TLS."""
    tls = [k for k in kinds if k in OVER_TLS]
    return pytest.mark.parametrize("kind, tls", [(k, False) for k in kinds] + [(k, True) for k in tls],
                                   ids=[*kinds, *(f"{k}-tls" for k in tls)])


@pytest.mark.serial  # times the process, beside a peer that loads the machine
@over_tls_too(AFTER_END)
def test_frames_that_carry_nothing_after_a_call_cost_the_open_client_nothing(auvrel, tmp_path, cert_dir, kind, tls):
    with flooding_client(auvrel, tmp_path, f"{kind}_after_end", cert_dir if tls else None) as (client, log, _):
        assert list(client.market_data.stock_list_symbols()) == []
        before = process_cpu()
        time.sleep(IDLE_WINDOW)
        spent = process_cpu() - before
        # The connection it ended is not the next call's.
        assert list(client.market_data.stock_list_symbols()) == []
    assert spent <= IDLE_CPU
    assert (logged(log, "connection"), logged(log, "HEADERS")) == (2, 2)


@pytest.mark.serial  # a bound of 1 s on the call, beside a peer that loads the machine
@over_tls_too([k for k in EMPTY_FRAMES if k != "rst_stream"])
def test_frames_that_carry_nothing_during_a_call_end_it_at_once_with_what_the_server_did(auvrel, tmp_path, cert_dir,
                                                                                        kind, tls):
    import corvexa

    with flooding_client(auvrel, tmp_path, f"{kind}_mid_call", cert_dir if tls else None) as (client, log, warnings):
        start = time.monotonic()
        with pytest.raises(corvexa.VelquorError) as info:
            client.market_data.stock_list_symbols()
        took = time.monotonic() - start
    assert took < 1.0
    assert type(info.value).__name__ == "VelquorError"
    said = [what for what in EMPTY_FRAMES[kind] if BROKE + what in str(info.value)]
    assert said, str(info.value)
    # Not retried: the server broke the protocol. The end of the allowance is logged once;
    # nghttp2's own end of the connection is the call's error alone.
    assert logged(log, "HEADERS") == 1
    ended = "ended a connection whose server kept sending frames past their allowance"
    assert len(warnings) == (0 if said[0].endswith("(PROTOCOL_ERROR)") else 1)
    assert all(w.startswith(ended) and said[0] in w for w in warnings)
