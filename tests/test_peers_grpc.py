"""The scripted gRPC peer serves every RPC, follows its scripts and records what it saw."""
import base64
import json
import os
import time

import grpc
import pytest

from peers import orva_stubs
from peers.h2_client import H2Client
from peers.process import running_peer

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SERVICE_PATH = "/VaroVivarodiz.BetaQuenlark/"


@pytest.fixture(scope="module")
def stubs():
    return orva_stubs.load()


def grpc_peer(control, *extra):
    return running_peer(["orva_grpc_peer.py", "--control-dir", str(control), *extra])


def write_scenario(control, table):
    tmp = control / "scenario.tmp"
    tmp.write_text(json.dumps(table))
    tmp.replace(control / "scenario.json")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def records(control, name):
    path = control / name
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def state(control):
    return json.loads((control / "state.json").read_text())


def wait_for(condition, timeout=5.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.02)


def call(stub, method, request, **kw):
    """(messages, status code, details, trailing metadata) of one finished call."""
    messages = []
    try:
        for m in getattr(stub, method)(request, **kw):
            messages.append(m)
        return messages, grpc.StatusCode.OK, None, {}
    except grpc.RpcError as e:
        return messages, e.code(), e.details(), dict(e.trailing_metadata() or ())


@pytest.mark.parametrize("transport", ["h2c", "tls"])
def test_every_rpc_reaches_the_peer_with_its_path_and_exact_body(tmp_path, stubs, cert_dir, transport):
    chunks = [stubs.common.ResponseData(compressed_data=b"first", original_size=5),
              stubs.common.ResponseData(compressed_data=b"second", original_size=6)]
    write_scenario(tmp_path, {"*": [{"chunks": [b64(c.SerializeToString()) for c in chunks], "chunk_count": 3}]})
    tls = ["--tls", str(cert_dir)] if transport == "tls" else []
    with grpc_peer(tmp_path, *tls) as (_, port):
        if tls:
            creds = grpc.ssl_channel_credentials(root_certificates=(cert_dir / "ca.pem").read_bytes())
            channel = grpc.secure_channel(f"localhost:{port}", creds)
        else:
            channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = stubs.grpc.BetaQuenlarkStub(channel)
        sent = {}
        for i, method in enumerate(stubs.methods):
            request = stubs.request_class(method)()
            request.query_info.auth_token.session_uuid = f"session-{i}"
            sent[method] = request.SerializeToString()
            messages, code, details, _ = call(stub, method, request)
            assert code == grpc.StatusCode.OK, (method, details)
            assert messages == [chunks[0], chunks[1], chunks[0]]
        channel.close()
    seen = records(tmp_path, "requests.jsonl")
    assert len(stubs.methods) == 60 and [r["method"] for r in seen] == stubs.methods
    for r in seen:
        assert r["path"] == SERVICE_PATH + r["method"]
        assert base64.b64decode(r["body_b64"]) == sent[r["method"]]
        assert r["timeout_s"] is None
    assert state(tmp_path) == {"open_calls": 0, "max_open_calls": 1, "calls": 60}


def test_a_leaf_for_another_host_name_is_refused(tmp_path, stubs, cert_dir):
    with grpc_peer(tmp_path, "--tls", str(cert_dir), "--cert-name", "wrong-host") as (_, port):
        creds = grpc.ssl_channel_credentials(root_certificates=(cert_dir / "ca.pem").read_bytes())
        with grpc.secure_channel(f"localhost:{port}", creds) as channel:
            stub = stubs.grpc.BetaQuenlarkStub(channel)
            _, code, _, _ = call(stub, "GetStockListSymbols", stubs.request_class("GetStockListSymbols")(), timeout=5)
    assert code == grpc.StatusCode.UNAVAILABLE
    assert records(tmp_path, "requests.jsonl") == []


def test_scripts_are_taken_in_order_per_method_and_restart_when_the_scenario_changes(tmp_path, stubs):
    ok = stubs.common.ResponseData(compressed_data=b"x")
    write_scenario(tmp_path, {
        "GetStockHistoryEod": [
            {"code": 14, "message": "try later", "retry_after_ms": 1500, "http_status_code": 503},
            {"code": 8, "message": "quota", "trailers_only": True},
            {"chunks": [b64(ok.SerializeToString())]},
        ],
        "*": [{"code": 5, "message": "no such data"}],
    })
    eod, other = "GetStockHistoryEod", "GetIndexHistoryEod"
    with grpc_peer(tmp_path) as (_, port), grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = stubs.grpc.BetaQuenlarkStub(channel)
        req = lambda m: stubs.request_class(m)()  # noqa: E731
        _, code, details, trailing = call(stub, eod, req(eod))
        assert (code, details, trailing["http_status_code"]) == (grpc.StatusCode.UNAVAILABLE, "try later", "503")
        status = stubs.rpc_status.Status.FromString(trailing["grpc-status-details-bin"])
        assert status.details[0].type_url.endswith("google.rpc.RetryInfo")
        delay = stubs.rpc_status.RetryInfo.FromString(status.details[0].value).retry_delay
        assert (delay.seconds, delay.nanos) == (1, 500_000_000)
        assert call(stub, other, req(other))[1:3] == (grpc.StatusCode.NOT_FOUND, "no such data")
        assert call(stub, eod, req(eod))[1:3] == (grpc.StatusCode.RESOURCE_EXHAUSTED, "quota")
        for _ in range(2):  # the last script repeats
            assert call(stub, eod, req(eod))[:2] == ([ok], grpc.StatusCode.OK)
        write_scenario(tmp_path, {"GetStockHistoryEod": [{"code": 16}, {}]})
        assert call(stub, eod, req(eod))[1] == grpc.StatusCode.UNAUTHENTICATED
        assert call(stub, eod, req(eod))[:2] == ([], grpc.StatusCode.OK)
        write_scenario(tmp_path, {"*": [{"status_details_b64": b64(b"\xff"), "code": 8}]})
        assert call(stub, eod, req(eod))[3]["grpc-status-details-bin"] == b"\xff"


def test_trailers_only_answers_in_one_headers_frame_and_other_answers_send_the_head_first(tmp_path):
    write_scenario(tmp_path, {"GetStockListDates": [{"code": 8, "message": "busy", "trailers_only": True},
                                                    {"code": 14, "message": "later"}]})
    with grpc_peer(tmp_path) as (_, port), H2Client(port) as c:
        only = c.call(SERVICE_PATH + "GetStockListDates")
        c.run_until(c.stream_done(only))
        s = c.stream(only)
        assert s["head"][":status"] == "200" and s["head"]["grpc-status"] == "8"
        assert s["head"]["grpc-message"] == "busy" and s["trailers"] is None and s["ended"]
        split = c.call(SERVICE_PATH + "GetStockListDates")
        c.run_until(c.stream_done(split))
        s = c.stream(split)
        assert "grpc-status" not in s["head"] and s["body"] == b""
        assert (s["trailers"]["grpc-status"], s["trailers"]["grpc-message"]) == ("14", "later")


def test_held_calls_stay_open_until_the_client_cancels_them(tmp_path, stubs):
    one = stubs.common.ResponseData(compressed_data=b"1")
    write_scenario(tmp_path, {"*": [{"chunks": [b64(one.SerializeToString())], "chunk_count": 5, "hold_after": 1}]})
    with grpc_peer(tmp_path) as (_, port), grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = stubs.grpc.BetaQuenlarkStub(channel)
        streams = [stub.GetOptionHistoryQuote(stubs.request_class("GetOptionHistoryQuote")()) for _ in range(3)]
        assert [next(s) for s in streams] == [one] * 3
        assert state(tmp_path) == {"open_calls": 3, "max_open_calls": 3, "calls": 3}
        for s in streams:
            s.cancel()
        wait_for(lambda: state(tmp_path)["open_calls"] == 0)
    events = records(tmp_path, "events.jsonl")
    assert sorted(e["event"] for e in events) == ["cancelled"] * 3 + ["start"] * 3
    assert {e["method"] for e in events} == {"GetOptionHistoryQuote"}


def test_delays_metadata_and_deadline_are_honoured_and_recorded(tmp_path, stubs):
    one = stubs.common.ResponseData(original_size=1)
    write_scenario(tmp_path, {"*": [{"chunks": [b64(one.SerializeToString())], "chunk_count": 3,
                                     "delay_ms_before": 150, "delay_ms_between": 100}]})
    with grpc_peer(tmp_path) as (_, port), grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = stubs.grpc.BetaQuenlarkStub(channel)
        started = time.monotonic()
        messages, code, _, _ = call(stub, "GetCalendarYear", stubs.request_class("GetCalendarYear")(),
                                    metadata=[("x-probe", "yes"), ("x-blob-bin", b"\x00\x01")], timeout=30)
        assert code == grpc.StatusCode.OK and len(messages) == 3
        first_took = time.monotonic() - started
        assert first_took >= 0.35
        # A client that gives up during the pre-head delay leaves no open call behind.
        _, code, _, _ = call(stub, "GetCalendarYear", stubs.request_class("GetCalendarYear")(), timeout=0.05)
        assert code == grpc.StatusCode.DEADLINE_EXCEEDED
        wait_for(lambda: state(tmp_path)["open_calls"] == 0)
    first = records(tmp_path, "requests.jsonl")[0]
    assert ["x-probe", "yes"] in first["metadata"] and ["x-blob-bin", b64(b"\x00\x01")] in first["metadata"]
    # What was left of the 30 s when the peer took the call: no less than what remained once
    # the call had returned, and no more than the whole give or take grpcio's own trip: the
    # deadline goes out in the header's coarse units and comes back on the peer's side as
    # wall-clock time through grpcio's clocks, which a loaded machine showed landing 0.098 s
    # past the whole. A tenth of a second is allowed for it.
    assert 30 - first_took - 0.01 <= first["timeout_s"] <= 30.1 + 0.001
    assert first["peer"].startswith("ipv4:127.0.0.1:")
    assert [e["event"] for e in records(tmp_path, "events.jsonl")] == ["start", "end", "start", "cancelled"]


def test_stdin_eof_stops_the_peer(tmp_path):
    with grpc_peer(tmp_path) as (proc, _):
        proc.stdin.close()
        assert proc.wait(5) == 0


def test_body_rules_answer_by_request_content_before_the_scripts(tmp_path, stubs):
    write_scenario(tmp_path, {
        "by_body": {"GetStockHistoryEod": [{"contains": ["AAPL", "20240102"], "code": 5, "message": "aapl"},
                                           {"contains": "MSFT", "code": 7, "message": "msft"}]},
        "GetStockHistoryEod": [{"code": 14, "message": "script"}],
    })
    eod = "GetStockHistoryEod"
    with grpc_peer(tmp_path) as (_, port), grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = stubs.grpc.BetaQuenlarkStub(channel)

        def req(symbol, start):
            r = stubs.request_class(eod)()
            r.params.symbol = symbol
            r.params.start_date = start
            return r

        assert call(stub, eod, req("AAPL", "20240102"))[1:3] == (grpc.StatusCode.NOT_FOUND, "aapl")
        assert call(stub, eod, req("MSFT", "20240102"))[1:3] == (grpc.StatusCode.PERMISSION_DENIED, "msft")
        assert call(stub, eod, req("AAPL", "20240103"))[1:3] == (grpc.StatusCode.UNAVAILABLE, "script")


def test_a_failing_step_of_the_stub_build_raises_with_that_steps_own_error_output(tmp_path, monkeypatch):
    # A generator that cannot import a package of its interpreter, as under an environment
    # missing one that the peers extra should have listed.
    gen = tmp_path / "clone" / "tools" / "gen"
    gen.mkdir(parents=True)
    (gen / "main.py").write_text("import corvexa_test_absent_package\n")
    monkeypatch.setattr(orva_stubs, "ROOT", tmp_path / "clone")
    target = tmp_path / "cache" / "digest"
    with pytest.raises(RuntimeError, match="the code generator failed") as raised:
        orva_stubs._build(target)
    assert "No module named 'corvexa_test_absent_package'" in str(raised.value)
    # Nothing half-built is left to be taken for a finished build.
    assert list((tmp_path / "cache").iterdir()) == []


# What lies at the cache's name in the temporary directory, and whether it is taken: the
# peers import code from there, so only a directory of the user's own that no one else may
# write to serves.
CACHE_NAME_CASES = [
    ("nothing: made private", None, True),
    ("a private directory of the user's", 0o700, True),
    ("a directory others may write to", 0o777, False),
    ("a link to a private directory", "link", False),
]


@pytest.mark.parametrize("found, taken", [c[1:] for c in CACHE_NAME_CASES], ids=[c[0] for c in CACHE_NAME_CASES])
def test_the_stub_cache_is_a_directory_no_one_else_may_write(tmp_path, monkeypatch, found, taken):
    monkeypatch.delenv("CORVEXA_STUB_CACHE", raising=False)
    monkeypatch.setattr(orva_stubs.tempfile, "gettempdir", lambda: str(tmp_path))
    name = tmp_path / f"corvexa-orva-stubs-{os.getuid()}"
    if found == "link":
        (tmp_path / "elsewhere").mkdir(mode=0o700)
        name.symlink_to(tmp_path / "elsewhere")
    elif found is not None:
        name.mkdir()
        name.chmod(found)
    root = orva_stubs._cache_root()
    assert (root == name) is taken, root
    assert root.stat().st_mode & 0o077 == 0 and not root.is_symlink()
