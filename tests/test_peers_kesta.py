"""The streaming peer and the Python wire code: FIT rows, delta coding, logins,
subscriptions, ticks of every kind, scripted disconnects and the record of what a
client sent."""
import contextlib
import random
import threading
import time

import pytest

from peers import kesta_wire as kw
from peers.kesta_client import KestaClient, PinMismatch
from support.local_peers import KestaPeer, bursts
from support.streaming import eventually

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once


# --- FIT rows -------------------------------------------------------------------------------

@pytest.mark.parametrize("data, fields, ok, pos", [
    ("12b34d", [12, 34], True, 3),
    ("e12b5d", [-12, 5], True, 3),
    ("bb1d", [0, 0, 1], True, 2),
    ("1c7d", [1, 0, 0, 0, 0, 7], True, 2),
    ("c7df", [0, 0, 0, 0, 0, 7], True, 2),
    ("1b2b3b4b5c7d", [1, 2, 3, 4, 5, 7], True, 6),
    ("5e6b7d", [-56, 7], True, 3),
    ("1a2fb3df", [12, 3], True, 4),
    ("1bd5", [1, 0], True, 2),
    ("12345678901bd0", [1234567890, 0], False, 7),
    ("9999999999d0", [1410065407], True, 6),
    ("2147483648d0", [-2147483648], True, 6),
    ("12b34f", [12, 34], False, 3),
    ("12be", [12, 0], False, 2),
    ("", [], False, 0),
])
def test_fit_reader_reads_rows_as_the_nibble_code_defines(data, fields, ok, pos):
    r = kw.FitReader(bytes.fromhex(data))
    out = [0] * 12
    n = r.read_changes(out)
    assert (out[:n], r.row_ok, r.pos, r.marker_row) == (fields, ok, pos, False)


def test_fit_reader_skips_a_marker_row_and_stores_only_what_fits():
    r = kw.FitReader(bytes.fromhex("ce12b34d56df"))
    out = [0] * 12
    assert (r.read_changes(out), r.marker_row, r.row_ok, r.pos) == (0, True, True, 4)
    assert (r.read_changes(out), out[0], r.row_ok) == (1, 56, True)
    small = [0, 0]
    assert kw.FitReader(kw.fit_encode([1, 2, 3, 4])).read_changes(small) == 4 and small == [1, 2]


def test_fit_encoder_round_trips_any_row_and_never_starts_a_marker():
    rng = random.Random(7)
    pool = [0, 0, 0, 1, -1, 9, 2**31 - 1, -2**31]
    for _ in range(5000):
        row = [rng.choice(pool + [rng.randint(-2**31, 2**31 - 1)]) for _ in range(rng.randint(1, 12))]
        for zero_run in (True, False):
            data = kw.fit_encode(row, zero_run)
            r = kw.FitReader(data)
            out = [0] * 12
            assert r.read_changes(out) == len(row) and out[:len(row)] == row, (row, data.hex())
            assert r.row_ok and not r.marker_row and r.pos == len(data)
    # An id of 0 with zeros up to index 4 and a negative field 5 must not open with 0xCE.
    assert kw.fit_encode([0, 0, 0, 0, 0, -5])[0] != 0xCE


def test_delta_rows_decode_to_the_absolute_values_and_leave_out_unchanged_tails():
    enc, dec = kw.DeltaEncoder(), kw.Decoder(clock=lambda: 1)
    dec.contracts[7] = kw.stock("SPY")
    q1 = [34_200_000, 5, 1, 45_000, 0, 10, 2, 45_010, 0, 8, 20240102]
    q2 = [34_200_100, 6, 1, 44_990, 0, 10, 2, 45_010, 0, 8, 20240102]
    p1 = enc.encode(kw.B_QUOTE, 7, q1)
    p2 = enc.encode(kw.B_QUOTE, 7, q2)
    assert kw.FitReader(p2).read_changes([0] * 12) == 5  # id + the first four changes
    e1, e2 = dec.decode(kw.QUOTE, p1), dec.decode(kw.QUOTE, p2)
    assert e1 == ("quote", kw.stock("SPY"), 34_200_000, 5, 1, 450.0, 0, 10, 2, 450.1, 0, 20240102, 1)
    assert e2[2:6] == (34_200_100, 6, 1, 449.9) and e2[8:10] == (2, 450.1)
    # A later row that changes nothing is the id alone; a full row may always be sent.
    assert dec.decode(kw.QUOTE, enc.encode(kw.B_QUOTE, 7, q2)) [2:] == e2[2:]
    assert dec.decode(kw.QUOTE, enc.encode(kw.B_QUOTE, 7, q1, full=True))[2:] == e1[2:]


def test_decoder_refuses_a_short_first_row_and_a_bad_price_type_and_skips_markers():
    dec = kw.Decoder(clock=lambda: 0)
    assert dec.decode(kw.TRADE, kw.fit_encode([3, 1, 2])) == kw.DECODE_FAILED
    assert dec.decode(kw.TRADE, kw.fit_encode([3] + [1] * 9)) == kw.DECODE_FAILED  # too many fields
    assert dec.decode(kw.TRADE, bytes.fromhex("ce12df")) is None
    assert dec.decode(kw.TRADE, kw.fit_encode([3, 1, 2, 3, 4, 5, 6, 20, 7])) == kw.DECODE_FAILED
    assert dec.failures == 3
    # The row refused for its price type still became the baseline: a change of -20
    # brings the price type to 0, whose prices read 0.0.
    ok = dec.decode(kw.TRADE, kw.fit_encode([3, 0, 0, 0, 0, 0, 0, -20]))
    assert ok[:9] == ("trade", kw.placeholder(3), 1, 2, 4, 3, 6, 0.0, 7)


@pytest.mark.parametrize("bid, ask, bid_size, ask_size, mb, ma, mid", [
    (100, 102, 5, 10, 99, 103, 101),
    (100, 102, 10, 5, 100, 101, 100),
    (102, 101, 10, 5, 103, 100, 101),
    (100, 100, 5, 10, 101, 101, 101),
    (0, 50, 10, 5, 0, 49, 24),
    (1, 5, 1, 9, 1, 6, 3),
])
def test_market_value_adjusts_for_size_imbalance_and_spread(bid, ask, bid_size, ask_size, mb, ma, mid):
    assert kw.market_value(bid, ask, bid_size, ask_size) == (mb, ma)
    assert kw.midpoint(mb, ma) == mid


# --- the peer -------------------------------------------------------------------------------

def connect(peer, **kw_args):
    return KestaClient(peer.port, peer.pin, **kw_args)


def test_pin_is_the_leafs_key_and_a_client_pinned_elsewhere_refuses_the_server(peer, kesta_cert_dir):
    assert peer.pin == (kesta_cert_dir / "server.pin").read_text()
    with pytest.raises(PinMismatch):
        KestaClient(peer.port, "00" * 32)
    with KestaPeer.started(kesta_cert_dir, cert_name="wrong-host") as other:
        assert other.pin != peer.pin
        with KestaClient(other.port, other.pin) as c:
            assert c.login()[0] == "login_success"


def test_login_is_answered_after_the_scripted_control_frames_and_recorded(peer):
    peer.login({"accept": True, "permissions": "stocks:pro", "before": [{"msg": "connected"}, {"msg": "ping"}]})
    with connect(peer) as c:
        c.send(kw.CREDENTIALS, kw.password_login("me@example.com", "s3cret"))
        events = [c.read_event() for _ in range(3)]
    assert events == [("connected",), ("ping", b"\x00"), ("login_success", "stocks:pro")]
    with connect(peer) as c:
        assert c.login(kw.api_key_login("KEY-123")) == ("login_success", "peer-permissions")
    logins = peer.state()["logins"]
    assert logins[0] == {"conn": 1, "form": "password", "user": "me@example.com", "password": "s3cret"}
    assert logins[1] == {"conn": 2, "form": "api_key", "build_id": "corvexa/0.5.0", "user": "", "key": "KEY-123"}


def test_login_rejection_carries_each_reason_and_closes(peer):
    reasons = sorted(kw.REMOVE_REASONS)
    peer.login(*({"reject": r} for r in reasons))
    for reason in reasons:
        with connect(peer) as c:
            assert c.login() == ("disconnected", reason)
            assert c.read_frame(timeout=5) is None


def test_login_answers_other_than_accept(peer):
    peer.login({"frames": [{"msg": "error", "text": "bad"}]}, {"frames": []}, {"refuse": True})
    with connect(peer) as c:
        assert c.login() == ("server_error", "bad")
    with connect(peer) as c:
        c.send(kw.CREDENTIALS, kw.password_login("a@b.c", "pw"))
        with pytest.raises(TimeoutError):
            c.read_frame(timeout=0.3)
    with pytest.raises((ConnectionError, OSError)):
        connect(peer)
    with connect(peer) as c:  # the script is used up: accept
        assert c.login()[0] == "login_success"


def test_subscribe_gets_a_contract_id_then_subscribed_and_ids_stay_per_contract(peer):
    spy, aapl = kw.stock("SPY"), kw.option("AAPL", 20250117, True, 150_000)
    peer.subscribe_answers({}, {}, {"code": kw.MAX_STREAMS_REACHED}, {"answer": False}, {})
    with connect(peer) as c:
        c.login()
        c.send(kw.QUOTE, kw.subscribe_payload(1, spy))
        assert [c.read_event() for _ in range(2)] == [("contract_assigned", 1, spy), ("req_response", 1, 0)]
        c.send(kw.TRADE, kw.subscribe_payload(2, aapl))
        assert [c.read_event() for _ in range(2)] == [("contract_assigned", 2, aapl), ("req_response", 2, 0)]
        c.send(kw.MARKET_VALUE, kw.subscribe_payload(3, spy))
        assert c.read_event() == ("req_response", 3, kw.MAX_STREAMS_REACHED)
        c.send(kw.QUOTE, kw.subscribe_payload(4, aapl))  # not answered
        c.send(kw.TRADE, kw.full_stream_payload(5, kw.SEC_OPTION))
        assert c.read_event() == ("req_response", 5, 0)
        c.send(kw.REMOVE_QUOTE, kw.subscribe_payload(6, spy))
        c.send(kw.STOP, b"\x00")
        assert c.read_frame(timeout=5) is None
    recs = peer.frames()
    assert [r["name"] for r in recs] == ["Credentials", "Quote", "Trade", "MarketValue", "Quote", "Trade",
                                        "RemoveQuote", "Stop"]
    assert recs[2]["contract"] == aapl._asdict() and recs[5]["sec_type"] == kw.SEC_OPTION
    assert [r.get("req_id") for r in recs[1:7]] == [1, 2, 3, 4, 5, 6]
    assert peer.state()["contracts"] == [{"id": 1, "contract": spy._asdict()}, {"id": 2, "contract": aapl._asdict()}]


def test_ticks_of_every_kind_reach_the_client_as_delta_rows(peer):
    spy, spx, opt = kw.stock("SPY"), kw.index("SPX"), kw.option("SPY", 20240119, False, 472_500)
    with connect(peer) as c:
        c.login()
        for i, (code, con) in enumerate([(kw.QUOTE, spy), (kw.MARKET_VALUE, spx), (kw.OPEN_INTEREST, opt)], 1):
            c.send(code, kw.subscribe_payload(i, con))
            c.read_event(), c.read_event()
        quote = dict(zip(kw.QUOTE_FIELDS, [34_200_000, 5, 1, 47_000, 0, 10, 2, 47_010, 0, 8, 20240102]))
        peer.send(
            {"msg": "quote", "id": 1, **quote},
            {"msg": "quote", "id": 1, "bid": 47_002, "ms_of_day": 34_200_005},
            {"msg": "trade", "id": 1, "ms_of_day": 1, "sequence": 9, "size": 100, "condition": 3, "price": 47_005,
             "exchange": 4, "price_type": 8, "date": 20240102},
            {"msg": "open_interest", "id": 3, "ms_of_day": 2, "open_interest": 12_345, "date": 20240102},
            {"msg": "ohlcvc", "id": 1, "ms_of_day": 3, "open": 1, "high": 4, "low": 1, "close": 2, "volume": -1,
             "count": 7, "price_type": 10, "date": 20240102},
            {"msg": "market_value", "id": 1, "bid_size": 10, "ask_size": 5},
            {"msg": "index_market_value", "id": 2, "ms_of_day": 4, "price": 4_700_012, "price_type": 8,
             "date": 20240102},
        )
        ev = [c.read_event() for _ in range(7)]
    assert ev[0][:12] == ("quote", spy, 34_200_000, 5, 1, 470.0, 0, 10, 2, 470.1, 0, 20240102)
    assert ev[1][2] == 34_200_005 and ev[1][5] == 470.02 and ev[1][9] == 470.1
    assert ev[2][:9] == ("trade", spy, 1, 9, 3, 100, 4, 470.05, 20240102)
    assert ev[3][:5] == ("open_interest", opt, 2, 12_345, 20240102)
    assert ev[4][:10] == ("ohlcvc", spy, 3, 1.0, 4.0, 1.0, 2.0, 4_294_967_295, 7, 20240102)
    # Market value on the quote baseline: bid 47002, ask 47010, bid size 10 >= ask size 5.
    assert ev[5][:7] == ("market_value", spy, 34_200_005, 470.03, 470.09, 470.06, 20240102)
    assert ev[6][:5] == ("index_market_value", spx, 4, 47000.12, 20240102)


def test_clearing_frames_reset_the_delta_state_and_disconnects_follow_the_script(peer):
    with connect(peer) as c:
        c.login()
        peer.send({"msg": "contract", "id": 5, "contract": {"symbol": "QQQ", "sec_type": 0}},
                  {"msg": "open_interest", "id": 5, "ms_of_day": 1, "open_interest": 10, "date": 20240102},
                  {"msg": "start"},
                  {"msg": "open_interest", "id": 5, "open_interest": 11},
                  {"msg": "marker", "code": kw.OPEN_INTEREST},
                  {"msg": "raw", "code": 5, "hex": "00"},
                  {"msg": "raw", "code": kw.INFO, "hex": "01"},
                  {"msg": "disconnected", "reason": 12}, {"action": "close"})
        events = []
        while (e := c.read_event(timeout=5)) is not None:
            events.append(e)
    assert events == [
        ("contract_assigned", 5, kw.stock("QQQ")),
        ("open_interest", kw.stock("QQQ"), 1, 10, 20240102, events[1][5]),
        ("market_open",),
        # After the clear the row is sent whole again; the contract map is empty.
        ("open_interest", kw.placeholder(5), 1, 11, 20240102, events[3][5]),
        ("unknown_frame", kw.INFO, b"\x01"),
        ("disconnected", 12),
    ]
    assert peer.wait(closed=1)


def test_the_peers_request_count_leaves_out_the_clients_pings(peer):
    spy = kw.stock("SPY")
    with connect(peer) as c:
        c.login()
        c.send(kw.PING, b"\x00")
        c.send_frames([(kw.QUOTE, kw.subscribe_payload(1, spy)), (kw.REMOVE_QUOTE, kw.subscribe_payload(2, spy))])
        assert peer.wait(requests=2)
        assert not peer.wait(requests=3, timeout=0.2)
        assert peer.wait(frames=4)


def test_peer_records_arrival_times_so_bursts_can_be_checked(peer):
    spy = kw.stock("SPY")
    peer.subscribe_answers(*({"answer": False} for _ in range(120)))
    with connect(peer) as c:
        c.login()
        reqs = [(kw.QUOTE, kw.subscribe_payload(i, spy)) for i in range(1, 121)]
        for start in range(0, 120, 50):
            c.send_frames(reqs[start:start + 50])
            time.sleep(0.05)
        assert peer.wait(frames=121)
    subs = peer.frames(codes={kw.QUOTE})
    assert [f["req_id"] for f in subs] == list(range(1, 121))
    assert bursts(subs, gap_ms=25) == [50, 50, 20]


def test_a_client_that_churns_subscriptions_leaves_the_peer_a_window_of_frames_and_exact_counts(kesta_cert_dir):
    """A client that subscribes and unsubscribes without end (an app's churn, for a day)
    must not grow the peer: it keeps the last frames of its window, counts every frame, and
    holds subscribed only what is live. A reader asking for frames the window lost is told
    so rather than handed a part."""
    window, pairs, chunk = 500, 6000, 500
    names = [kw.stock(f"S{n}") for n in range(100)]
    with KestaPeer.started(kesta_cert_dir, frame_window=window) as peer, connect(peer) as c:
        c.login()
        req = 0
        for start in range(0, pairs, chunk):
            batch = []
            for n in range(start, start + chunk):
                batch += [(kw.QUOTE, kw.subscribe_payload(req + 1, names[n % len(names)])),
                          (kw.REMOVE_QUOTE, kw.subscribe_payload(req + 2, names[n % len(names)]))]
                req += 2
            c.send_frames(batch)
            for _ in range(2 * chunk):  # each subscribe's contract and answer
                assert c.read_event() is not None
        c.send(kw.QUOTE, kw.subscribe_payload(req + 1, names[0]))
        assert peer.wait(frames=2 * pairs + 2)
        state = peer.state()
        assert len(state["frames"]) == window and state["frame_window"] == window
        assert state["frames_total"] == 2 * pairs + 2
        assert state["frame_counts"] == {"1": {"Credentials": 1, "Quote": pairs + 1, "RemoveQuote": pairs}}
        # The window is the newest frames, in the order read.
        assert [f["req_id"] for f in state["frames"]] == list(range(req + 2 - window, req + 2))
        assert peer.subscribed() == {1: ["Quote S0"]}
        assert len(state["contracts"]) == len(names)
        with pytest.raises(LookupError, match="keeps only the last 500"):
            peer.frames(conn=1)
        with pytest.raises(LookupError):
            peer.frames(codes={kw.CREDENTIALS})
        with connect(peer) as other:
            other.login()
            assert peer.wait(logins=2)
            assert [f["name"] for f in peer.frames(conn=2)] == ["Credentials"]  # all of them: no error
        peer.reset()
        assert (peer.state()["frames"], peer.state()["frames_total"], peer.state()["frame_counts"]) == ([], 0, {})


def test_a_reset_ends_what_a_connection_of_before_it_still_reads(peer):
    """The peer is the module's, reset for each test: a connection of the test before that
    is still reading what its client wrote must record nothing in the new records (under a
    number a new connection has again) and answer nothing."""
    peer.settings(answer_subscribes=False)
    flood = [(kw.QUOTE, kw.subscribe_payload(i, kw.stock(f"S{i}"))) for i in range(1, 100_001)]
    with connect(peer) as old:
        old.login()

        def write() -> None:
            with contextlib.suppress(OSError):  # the peer closes it under the writes
                old.send_frames(flood)
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        assert peer.wait(frames=1000)  # it is reading them
        peer.reset()
        assert old.read_frame(timeout=10) is None  # closed, unanswered
        writer.join(10)
        with connect(peer) as new:
            assert new.login()[0] == "login_success"
            assert peer.wait(logins=1)
    assert [(f["conn"], f["name"]) for f in peer.frames()] == [(1, "Credentials")]
    assert peer.subscribed() == {}


def test_pings_at_the_configured_interval_and_pushes_to_one_connection(peer):
    peer.settings(ping_interval_ms=20)
    with connect(peer) as a, connect(peer) as b:
        a.login(), b.login()
        assert [a.read_event() for _ in range(3)] == [("ping", b"\x00")] * 3
        peer.settings(ping_interval_ms=0)
        # The peer numbers a connection when its own end of the handshake is over, which
        # may come after the client's end of the next one: b is the one that logged in
        # second, whatever its number.
        b_conn = peer.state()["logins"][1]["conn"]
        assert peer.send({"msg": "error", "text": "only b"}, conn=b_conn) == 1
        while (e := b.read_event()) == ("ping", b"\x00"):
            pass
        assert e == ("server_error", "only b")
    assert peer.wait(closed=2)
    assert peer.send({"msg": "ping"}) == 0  # nobody is connected any more


def test_benchmark_recording_decodes_every_row_into_an_event():
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parent.parent / "bench" / "kesta_decode.py"
    spec = importlib.util.spec_from_file_location("kesta_decode_bench", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    stream = bench.record(3000, seed=5)
    dec = kw.Decoder()
    frames, used = kw.split_frames(stream)
    events = [dec.decode(c, p) for c, p in frames]
    assert used == len(stream) and dec.failures == 0
    kinds = {e[0] for e in events}
    assert kinds == {"contract_assigned", "quote", "trade", "market_value", "index_market_value", "ohlcvc",
                     "open_interest"}
    assert sum(1 for e in events if e[0] != "contract_assigned") == 3000
    assert bench.python_reference(stream)[0] == 3000


def test_broken_frames_and_an_aborted_connection(peer):
    with connect(peer) as c:
        c.login()
        peer.send({"msg": "bytes", "hex": "0503aa"}, {"action": "sleep", "ms": 50}, {"action": "reset"})
        assert c.read_frame(timeout=5) is None
        assert bytes(c.buf) == bytes.fromhex("0503aa")  # a header and 1 of 5 payload bytes, then the reset
    assert peer.wait(closed=1)


def test_ticks_go_on_while_the_peer_holds_and_it_counts_what_it_read(peer):
    with connect(peer) as c:
        c.login()
        conn = peer.state()["logins"][-1]["conn"]
        assert peer.send({"action": "hold"}, {"action": "ticks", "every_ms": 10, "count": 4, "step": "bid",
                                              "item": dict(msg="quote", id=1, bid=7, price_type=10, full=True)},
                         conn=conn) == 1
        read = peer.connections()[conn]["read_bytes"]
        c.send(kw.PING, b"\x00")
        assert [c.read_event()[0] for _ in range(4)] == ["quote"] * 4
        with pytest.raises(TimeoutError):  # the count is spent
            c.read_frame(timeout=0.1)
        assert eventually(lambda: peer.connections()[conn]["unread_bytes"] > 0)
        assert peer.connections()[conn]["read_bytes"] == read
        assert peer.resume(conn) == 1
        assert peer.wait(frames=2)
        assert peer.connections()[conn]["read_bytes"] == read + len(kw.frame(kw.PING, b"\x00"))


def test_a_relayed_connection_reads_the_client_at_its_rate_from_the_login_on(peer):
    rate = 1024
    peer.settings(read_bytes_per_s=rate)
    with connect(peer) as c:
        c.login()  # at full speed
        conn = peer.state()["logins"][-1]["conn"]
        read = peer.connections()[conn]["read_bytes"]
        pings = 600  # 1,800 bytes, TLS's own on top
        started = time.monotonic()
        c.send_frames([(kw.PING, b"\x00")] * pings)
        assert peer.wait(frames=1 + pings, timeout=20)
        assert peer.connections()[conn]["read_bytes"] == read + 3 * pings
        # The first step's read comes at once.
        assert time.monotonic() - started >= 3 * pings / rate - 1 / 16
