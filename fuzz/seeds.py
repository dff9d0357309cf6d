"""Writes the seed corpus of every fuzz target, made with the encoders the tests use.

    python3 fuzz/seeds.py OUT_DIR

OUT_DIR/<target>/ gets a handful of valid inputs per target (existing files are replaced).
"""
from __future__ import annotations

import base64
import json
import random
import struct
import sys
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "peers"))

import flatfile_blob  # noqa: E402
import kesta_wire as kw  # noqa: E402
import orva_chunks  # noqa: E402
import orva_stubs  # noqa: E402


def orva_response(stubs) -> list[bytes]:
    common = stubs.common
    rng = random.Random(7)
    out = [orva_chunks.table_chunk(common, orva_chunks.QUOTE_HEADERS, orva_chunks.quote_rows(rng, n), compress=z)
           for n, z in ((1, False), (3, True), (12, False), (40, True))]
    trade = ["ms_of_day", "sequence", "size", "condition", "price", "exchange", "date"]
    cells = [[("number", 34_200_000 + i), ("number", i), ("number", 100), ("number", 0), ("price", (1250 + i, 8)),
              ("number", 4), ("number", 20240102)] for i in range(5)]
    out.append(orva_chunks.table_chunk(common, trade, cells, compress=True))
    # One chunk for each of the other reader families: its own header list, prices where
    # the record holds decimals, numbers elsewhere.
    trade_group = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4",
                   "condition", "size", "exchange", "price"]
    quote_cols = ["bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask", "ask_condition"]
    greeks = ["implied_volatility", "delta", "gamma", "theta", "vega", "rho", "iv_error", "vanna", "charm", "vomma",
              "veta", "speed", "zomma", "color", "ultima", "d1", "d2", "dual_delta", "dual_gamma", "epsilon", "lambda",
              "vera"]
    families = [
        (trade_group + ["condition_flags", "price_flags", "volume_type", "records_back", "quote_ms_of_day"]
         + quote_cols + ["date"], {"price", "bid", "ask"}),
        (["ms_of_day", "open", "high", "low", "close", "volume", "count", "vwap", "date"],
         {"open", "high", "low", "close", "vwap"}),
        (["created", "last_trade", "open", "high", "low", "close", "volume", "count"] + quote_cols + ["date"],
         {"open", "high", "low", "close", "bid", "ask"}),
        (["ms_of_day", "bid", "ask"] + greeks + ["underlying_ms_of_day", "underlying_price", "date"],
         {"bid", "ask", "underlying_price", *greeks}),
    ]
    for headers, prices in families:
        def cell(name, i, prices=prices):
            if name == "date":
                return ("number", 20240102)
            if name.endswith("ms_of_day") or name in ("created", "last_trade"):
                return ("number", 34_200_000 + 1000 * i)
            return ("price", (1250 + i, 8)) if name in prices else ("number", i % 7)
        rows = [[cell(h, i) for h in headers] for i in range(4)]
        out.append(orva_chunks.table_chunk(common, headers, rows, compress=len(out) % 2 == 0))
    mixed = [[("null", None), ("text", "SPY"), ("timestamp", 1_704_200_000_000), ("price", (-5, 2))]]
    out.append(orva_chunks.table_chunk(common, ["a", "b", "c", "d"], mixed))
    return out


def grpc_status(stubs) -> list[bytes]:
    out = []
    for code, message, ms in ((8, "resource exhausted", 1500), (14, "unavailable 50%25", 0), (4, "", 86_400_000)):
        details = stubs.retry_status(code, message, ms)
        out.append(details)
        out.append(f"{code}\n{message}\n{base64.b64encode(details).decode()}\n 503 ".encode())
    out.append(b"0\n\n\n")
    return out


def login_response() -> list[bytes]:
    user = {"email": "someone@example.com", "stockSubscription": 3, "optionsSubscription": 1,
            "indicesSubscription": None, "interestRateSubscription": None}
    body = {"sessionId": str(uuid.UUID(int=0x7B3E9D026A1C4F8BB2D753C0E8A91F46)), "user": user,
            "sessionCreated": "2024-05-01T12:00:00Z"}
    return [json.dumps(body).encode(), json.dumps({k: v for k, v in body.items() if k != "user"}).encode(),
            json.dumps(body, indent=2).encode() + b"\n", b'{"sessionId":"x","user":null,"extra":[1,{"a":"\\u00e9"}]}']


def login_http() -> list[bytes]:
    # The first byte sets the body limit ((b + 1) * 64 bytes), the second how the reads are cut.
    body = json.dumps({"sessionId": str(uuid.UUID(int=0x7B3E9D026A1C4F8BB2D753C0E8A91F46)), "user": None}).encode()
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    chunked = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7]) for i in range(0, len(body), 7))
    answers = [
        head + b"Content-Length: %d\r\n\r\n%s" % (len(body), body),
        head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked + b"0\r\nX-Trailer: t\r\n\r\n",
        b"HTTP/1.1 100 Continue\r\n\r\n" + head + b"X-Note: a\r\n b\r\nContent-Length: %d, %d\r\n\r\n%s"
        % (len(body), len(body), body),
        head + b"\r\n" + body,
        b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno",
        b"HTTP/1.1 204 No Content\r\n\r\n",
    ]
    return [bytes((i * 37 % 256, i)) + a for i, a in enumerate(answers)]


def dotenv() -> list[bytes]:
    return [b"VELQUOR_API_KEY=abc\n", b"export VELQUOR_API_KEY='quoted value'\n# comment\nA=\"1\"\r\nB=\n",
            b"VELQUOR_MARKET_DATA_TYPE=STAGE\nVELQUOR_MARKET_DATA_TYPE=PROD\n  spaced = value  \n=novalue\n"]


def tick_stream(seed: int, rows: int) -> bytes:
    """Contract frames, then delta-coded ticks of every kind against them."""
    rng = random.Random(seed)
    contracts = [kw.stock("AAPL"), kw.option("SPY", 20240119, True, 475_000), kw.index("SPX")]
    enc = kw.DeltaEncoder()
    out = bytearray()
    for cid, c in enumerate(contracts, 1):
        out += kw.frame(kw.CONTRACT, struct.pack(">i", cid) + kw.encode_contract(c))
    for _ in range(rows):
        kind = rng.choice(list(kw.TICKS))
        code, baseline, names = kw.TICKS[kind]
        values = [rng.randint(-5, 50_000) for _ in names]
        if "price_type" in names:
            values[names.index("price_type")] = 8
        out += kw.frame(code, enc.encode(baseline, rng.randint(1, len(contracts)), values))
    return bytes(out)


def kesta_frames() -> list[bytes]:
    # The first byte sets the read size the target cuts the stream into.
    streams = [tick_stream(seed, 30) for seed in (1, 2)]
    control = (kw.frame(kw.METADATA, b"permissions") + kw.frame(kw.CONNECTED) + kw.frame(kw.PING, b"\x00")
               + kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", 1, 0)) + kw.frame(kw.ERROR, b"bad")
               + kw.frame(kw.QUOTE, bytes((0xCE, 0x12, 0xDF))) + kw.frame(kw.DISCONNECTED, struct.pack(">H", 12)))
    return [b"\xfe" + streams[0], b"\x06" + streams[1], b"\x00" + control]


def fit() -> list[bytes]:
    rows = [kw.fit_encode([34_200_000, 5, 0, 0, 0, 0, 12, -7, 20240102]), kw.fit_encode([1, -2147483648, 2147483647]),
            kw.fit_encode([0, 0, 0, 0, 0, 0, 1], zero_run=False), bytes((0xCE, 0x12, 0xDF))]
    return [bytes((16,)) + b"".join(rows), bytes((3,)) + rows[0], bytes((0,)) + rows[1] + rows[3]]


def flatfile_blob_seeds() -> list[bytes]:
    # The first byte picks the security type: 0 OPTION, 1 STOCK, 2 INDEX.
    out = []
    for ds in flatfile_blob.datasets():
        ds.entries = ds.entries[:2]
        for e in ds.entries:
            e.rows = e.rows[:4] + e.rows[-3:]
        out.append(bytes((0 if ds.option else 1,)) + ds.blob())
    # A stock blob read as an index blob, and one cut inside its DATA section.
    out.append(b"\x02" + out[-1][1:])
    out.append(out[-2][: len(out[-2]) - 9])
    return out


def main() -> None:
    out = Path(sys.argv[1])
    stubs = orva_stubs.load()
    corpora = {"orva_response": orva_response(stubs), "grpc_status": grpc_status(stubs),
               "login_response": login_response(), "login_http": login_http(),
               "dotenv": dotenv(), "kesta_frames": kesta_frames(), "fit": fit(),
               "flatfile_blob": flatfile_blob_seeds()}
    for target, seeds in corpora.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for i, seed in enumerate(seeds):
            (d / f"seed-{i:02d}").write_bytes(seed)


if __name__ == "__main__":
    main()
