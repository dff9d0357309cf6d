"""The library's tick decoder and event ring against the pure-Python reference decoder.

A seeded stream of server frames, rougher than any real session (extreme and wrapping
values, every price type including invalid ones, short first rows, cut-off rows, marker
rows, ticks for contracts never assigned, clearing frames between delta rows), goes
through the library's frame reader, decoder and ring (the `bench_kesta_decode` program)
and through tests/peers/kesta_wire.py; both must give the same events in the same order
and count the same decode failures.
"""
from __future__ import annotations

import json
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

from peers import kesta_wire as kw

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

ROOT = Path(__file__).resolve().parent.parent
# The program of the build under test, or of CORVEXA_BENCH_DIR (a tree that builds no
# benchmarks, such as the stable-ABI module's, names another's).
BENCH = Path(os.environ.get("CORVEXA_BENCH_DIR") or Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build")) / "bench"
             ) / "bench_kesta_decode"

# Control kinds of the reference decoder -> the library's control variant numbers.
CONTROL = {"login_success": 0, "contract_assigned": 1, "req_response": 2, "market_open": 3, "market_close": 4,
           "server_error": 5, "disconnected": 6, "parse_error": 10, "unknown_frame": 11, "connected": 12,
           "ping": 13, "reconnected_server": 14, "restart": 15}
EXTREMES = [0, 1, -1, 2**31 - 1, -2**31, 99, 10**9]
CONTRACTS = [kw.stock("SPY"), kw.index("SPX"), kw.option("QQQ", 20240119, True, 400_500), kw.stock("AB\u00e9")]


def wild_stream(frames: int, seed: int) -> bytes:
    rng = random.Random(seed)
    enc = kw.DeltaEncoder()
    out = bytearray()

    def value():
        return rng.choice(EXTREMES) if rng.random() < 0.2 else rng.randint(-50_000, 50_000)

    for cid, c in enumerate(CONTRACTS, 1):
        out += kw.frame(kw.CONTRACT, struct.pack(">i", cid) + kw.encode_contract(c))
    for _ in range(frames):
        roll = rng.random()
        if roll < 0.02:
            code = rng.choice([kw.START, kw.STOP, kw.RESTART, kw.RECONNECTED])
            enc.clear()
            out += kw.frame(code)
            continue
        if roll < 0.04:
            cid = rng.randint(1, 6)
            c = CONTRACTS[(cid - 1) % len(CONTRACTS)]
            out += kw.frame(kw.CONTRACT, struct.pack(">i", cid) + kw.encode_contract(c))
            continue
        if roll < 0.05:
            out += kw.frame(rng.choice([kw.QUOTE, kw.TRADE, kw.MARKET_VALUE]), bytes.fromhex("ce12df"))
            continue
        if roll < 0.06:
            out += kw.frame(rng.choice([kw.PING, kw.ERROR, kw.REQ_RESPONSE, kw.CONNECTED]), bytes(rng.randrange(9)))
            continue
        kind = rng.choice(list(kw.TICKS))
        code, baseline, names = kw.TICKS[kind]
        cid = rng.randint(1, 6)  # 5 and 6 may have no contract
        values = [value() for _ in names]
        if "price_type" in names:
            values[names.index("price_type")] = rng.choice(list(range(0, 20)) + [8, 8, 10, 20, 21, -1])
        fields = enc.fields(baseline, cid, values, full=rng.random() < 0.1)
        if rng.random() < 0.05:
            fields = fields[: rng.randint(1, len(fields))]  # a short row: refused unless a baseline exists
            enc.baselines.pop((baseline, cid), None)
        payload = kw.fit_encode(fields, zero_run=rng.random() < 0.5)
        if rng.random() < 0.02:
            payload = payload[:-1]  # cut off before the end of the row
            enc.baselines.pop((baseline, cid), None)
        out += kw.frame(code, payload)
    return bytes(out)


def reference(stream: bytes) -> tuple[list, int]:
    dec = kw.Decoder(clock=lambda: 0)
    events = []
    frames, _ = kw.split_frames(stream)
    for code, payload in frames:
        e = dec.decode(code, payload)
        if e is None or e == kw.DECODE_FAILED:
            continue
        if e[0] in CONTROL:
            events.append(["control", CONTROL[e[0]]])
        else:
            c = e[1]
            events.append([e[0], c.symbol, c.sec_type, *e[2:-1]])
    return events, dec.failures


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_library_decoder_and_ring_agree_with_the_reference_decoder(tmp_path, seed):
    if not BENCH.exists():
        # A build without benchmarks skips it; CI, which builds them, must run it.
        if os.environ.get("CI", "").lower() not in ("", "0", "false", "no", "off"):
            pytest.fail(f"{BENCH} is missing: CI runs this test on the program its build makes")
        pytest.skip("bench_kesta_decode is not built")
    stream = wild_stream(4000, seed)
    path = tmp_path / "stream.bin"
    path.write_bytes(stream)
    out = subprocess.run([str(BENCH), str(path), "--dump"], check=True, capture_output=True, text=True,
                         timeout=120).stdout.splitlines()
    summary = json.loads(out[-1])
    got = [json.loads(line) for line in out[:-1]]
    want, failures = reference(stream)
    assert failures > 0 and any(e[1].startswith("__pending:") for e in want if e[0] != "control")
    for i, (g, w) in enumerate(zip(got, want)):
        assert g == w, f"event {i}"
    assert len(got) == len(want)
    assert summary["decode_failed"] == failures
