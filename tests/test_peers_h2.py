"""The frame-level fault peer sends exactly the faults it promises, and honours flow control."""
import base64
import json
import socket
import ssl

import pytest

from peers import orva_stubs
from peers.h2_client import H2Client, grpc_messages
from peers.process import running_peer

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

PATH = "/VaroVivarodiz.BetaQuenlark/GetStockHistoryEod"


def fault_peer(scenario, *extra):
    return running_peer(["h2_fault_peer.py", "--scenario", scenario, *extra])


def one_call(port, **client_args):
    c = H2Client(port, **client_args)
    sid = c.call(PATH, b"\x0a\x00")
    # A 4 MiB message takes seconds in a sanitized interpreter.
    c.run_until(c.stream_done(sid), timeout=30.0)
    return c, sid


def log_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("code, text", [(4, "deadline exceeded"), (8, "resource exhausted"),
                                        (14, "unavailable"), (16, "unauthenticated")])
def test_trailers_only_is_one_headers_frame_with_the_status(code, text):
    with fault_peer(f"trailers_only_{code}") as (_, port):
        c, sid = one_call(port)
        s = c.stream(sid)
        assert s["head"] == {":status": "200", "content-type": "application/grpc",
                             "grpc-status": str(code), "grpc-message": text}
        assert s["ended"] and s["body"] == b"" and s["trailers"] is None


def test_trailers_only_status_options_add_retry_info_and_http_code_and_encode_the_message():
    args = ["--retry-after-ms", "2500", "--http-status-code", "+429", "--grpc-message", "50% slower ✓"]
    with fault_peer("trailers_only_8", *args) as (_, port):
        c, sid = one_call(port)
        head = c.stream(sid)["head"]
    assert head["grpc-message"] == "50%25 slower %E2%9C%93"
    assert head["http_status_code"] == "+429"
    stubs = orva_stubs.load()
    status = stubs.rpc_status.Status.FromString(base64.b64decode(head["grpc-status-details-bin"]))
    assert (status.code, status.message) == (8, "50% slower ✓")
    assert status.details[0].type_url == "type.googleapis.com/google.rpc.RetryInfo"
    delay = stubs.rpc_status.RetryInfo.FromString(status.details[0].value).retry_delay
    assert (delay.seconds, delay.nanos) == (2, 500_000_000)


@pytest.mark.parametrize("scenario, check", [
    ("refused_stream", lambda s: s["reset"] == 7 and s["head"] is None),
    ("cancel", lambda s: s["head"][":status"] == "200" and s["reset"] == 8),
    ("no_trailers", lambda s: s["ended"] and s["trailers"] is None and len(grpc_messages(s["body"])) == 1),
    ("bad_status_details", lambda s: s["head"] == {":status": "200", "content-type": "application/grpc"}
     and s["trailers"]["grpc-status"] == "8"
     and base64.b64decode(s["trailers"]["grpc-status-details-bin"]) == b"\xff"),
    ("http_404", lambda s: s["head"][":status"] == "404" and s["body"] == b"not found\n" and s["ended"]),
    ("oversize_message", lambda s: int.from_bytes(s["body"][1:5], "big") == 4 * 1024 * 1024 + 1
     and len(s["body"]) == 5 + 4 * 1024 * 1024 + 1 and s["trailers"] == {"grpc-status": "0"}),
])
def test_stream_level_faults(scenario, check):
    with fault_peer(scenario) as (_, port):
        c, sid = one_call(port)
        assert check(c.stream(sid)), c.stream(sid)


def test_goaway_midstream_follows_one_message_and_closes_the_connection():
    import h2.events
    with fault_peer("goaway_midstream") as (_, port):
        c = H2Client(port)
        first = c.call(PATH)
        c.run_until(lambda _: False, timeout=3)
        assert c.closed
        s = c.stream(first)
        assert s["head"][":status"] == "200" and len(grpc_messages(s["body"])) == 1
        assert not s["ended"] and s["trailers"] is None
        goaway = [e for e in c.events if isinstance(e, h2.events.ConnectionTerminated)]
        assert len(goaway) == 1 and goaway[0].last_stream_id < first and goaway[0].error_code == 0


def test_silent_tcp_accepts_and_never_answers():
    with fault_peer("silent_tcp") as (_, port):
        with socket.create_connection(("127.0.0.1", port), timeout=0.3) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            with pytest.raises(TimeoutError):
                s.recv(1)


def test_tls_no_settings_completes_the_handshake_then_stays_silent(cert_dir):
    with fault_peer("tls_no_settings", "--tls", str(cert_dir)) as (_, port):
        c = H2Client(port, ca=cert_dir / "ca.pem")
        assert c.sock.selected_alpn_protocol() == "h2"
        assert c.receive(0.3) == [] and not c.closed


def test_tls_serves_the_scenario_and_the_wrong_host_leaf_is_refused(cert_dir):
    with fault_peer("trailers_only_14", "--tls", str(cert_dir)) as (_, port):
        c, sid = one_call(port, ca=cert_dir / "ca.pem")
        assert c.stream(sid)["head"]["grpc-status"] == "14"
    with fault_peer("trailers_only_14", "--tls", str(cert_dir), "--cert-name", "wrong-host") as (_, port):
        with pytest.raises(ssl.SSLCertVerificationError):
            H2Client(port, ca=cert_dir / "ca.pem")


def test_stream_many_sends_every_message_then_ok_trailers():
    with fault_peer("stream_many", "--messages", "300", "--message-size", "1000") as (_, port):
        c = H2Client(port)
        sids = [c.call(PATH) for _ in range(3)]
        c.run_until(lambda _: all(c.stream_done(s)(None) for s in sids))
        for sid in sids:
            s = c.stream(sid)
            messages = grpc_messages(s["body"])
            assert len(messages) == 300 and {len(m) for m in messages} == {1000}
            assert not orva_stubs.load().common.ResponseData.FromString(messages[0]).compressed_data.strip(b"\0")
            assert s["trailers"] == {"grpc-status": "0"}


def test_stream_many_waits_for_credit_and_a_reset_stream_keeps_its_unreturned_credit(tmp_path):
    """The peer never oversteps a window, so a client that drops a stream without
    crediting its data starves the connection; crediting it back revives the next call."""
    log = tmp_path / "frames.jsonl"
    big = ["--messages", "100", "--message-size", "10000"]
    with fault_peer("stream_many", "--log", str(log), *big) as (_, port):
        c = H2Client(port, initial_window=1 << 20, auto_credit=False)
        first = c.call(PATH)
        c.run_until(lambda _: False, timeout=0.5)
        received = len(c.stream(first)["body"])
        assert received == 65535  # the connection window, smaller than the stream's
        c.reset(first, 8)
        second = c.call(PATH)
        c.run_until(lambda _: False, timeout=0.3)
        assert c.stream(second)["body"] == b""
        c.credit(first, received)
        c.h2.increment_flow_control_window(1 << 24)
        c.auto_credit = True
        c.flush()
        c.run_until(c.stream_done(second))
        assert len(grpc_messages(c.stream(second)["body"])) == 100
        c.h2.ping(b"12345678")
        c.flush()
        # The peer logs a connection's end before it closes its side: once this read
        # sees that close, every line is in the log.
        c.sock.shutdown(socket.SHUT_WR)
        c.run_until(lambda _: False)
        assert c.closed
        c.close()
    frames = log_lines(log)
    assert {"conn": 1, "event": "connection"} in frames and {"conn": 1, "event": "closed"} in frames
    assert {"conn": 1, "frame": "RST_STREAM", "stream": first, "code": 8} in frames
    assert {"conn": 1, "frame": "WINDOW_UPDATE", "stream": 0, "increment": 1 << 24} in frames
    assert {"conn": 1, "frame": "PING"} in frames
    assert any(f.get("settings", {}).get("INITIAL_WINDOW_SIZE") == 1 << 20 for f in frames)
    headers = next(f for f in frames if f.get("frame") == "HEADERS" and f["stream"] == first)
    assert [":path", PATH] in headers["headers"] and ["te", "trailers"] in headers["headers"]
    assert {"conn": 1, "frame": "DATA", "stream": first, "length": 5} in frames


def test_chatty_sends_a_ping_and_two_window_updates_before_each_padded_message():
    import h2.events
    with fault_peer("chatty", "--messages", "10") as (_, port):
        c, sid = one_call(port)
        messages = grpc_messages(c.stream(sid)["body"])
        assert len(messages) == 10 and c.stream(sid)["trailers"] == {"grpc-status": "0"}
        kinds = [type(e).__name__ for e in c.events if isinstance(e, (h2.events.PingReceived, h2.events.WindowUpdated,
                                                                       h2.events.DataReceived))]
        # Before the answer: the credit for the request.
        assert kinds[kinds.index("PingReceived"):] == ["PingReceived", "WindowUpdated", "WindowUpdated",
                                                       "DataReceived"] * 10
        data = [e for e in c.events if isinstance(e, h2.events.DataReceived)]
        assert {e.flow_controlled_length - len(e.data) for e in data} == {33}
