"""The tick decoders against an independent encoder and an independent reading of the cells.

Random quote and trade-quote chunks are encoded with Python protobuf (plain or zstd),
decoded by the library, and compared with rows computed here from the same cells (Eastern
times through the system time-zone database). Malformed and truncated chunks must fail
with the decoder's own texts.
"""
from __future__ import annotations

import random
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

import _corvexa_testing as hooks

from peers.orva_chunks import set_cell
from peers.orva_chunks import chunk_bytes as _chunk_bytes

SEED = 20240701
EASTERN = ZoneInfo("America/New_York")

QUOTE = ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
         "ask_condition", "date", "expiration", "strike", "right"]
TRADE_QUOTE = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4",
               "condition", "size", "exchange", "price", "condition_flags", "price_flags", "volume_type",
               "records_back", "quote_ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
               "ask_exchange", "ask", "ask_condition", "date", "expiration", "strike", "right"]
NULLABLE = {"bid_exchange", "bid_condition", "ask_exchange", "ask_condition", "ext_condition1", "ext_condition2",
            "ext_condition3", "ext_condition4", "condition", "exchange"}
PRICES = {"bid", "ask", "price", "strike"}
TIMES = {"ms_of_day", "quote_ms_of_day"}


def eastern(ms: int) -> tuple[int, int]:
    dt = datetime.fromtimestamp(ms / 1000, tz=EASTERN)
    return (dt.hour * 3600 + dt.minute * 60 + dt.second) * 1000 + ms % 1000, dt.year * 10000 + dt.month * 100 + dt.day


def price_value(value: int, ptype: int) -> float:
    if ptype == 0:
        return 0.0
    return value / 10 ** (10 - ptype) if ptype < 10 else float(value * 10 ** (ptype - 10))


def random_cell(rng: random.Random, field: str):
    """A valid cell for the field: (kind, payload, the value the field must receive)."""
    if rng.random() < 0.1:
        return ("null", None, None if field in NULLABLE else ("" if field == "right" else 0))
    if field in PRICES:
        if rng.random() < 0.3:
            n = rng.randint(-10**6, 10**6)
            return ("number", n, float(n))
        v, t = rng.randint(-2**31, 2**31 - 1), rng.randint(0, 19)
        return ("price", (v, t), price_value(v, t))
    if field == "right":
        text = rng.choice(["C", "CALL", "P", "PUT"])
        return ("text", text, text[0])
    if field in ("date", "expiration"):
        y, m, d = rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28)
        if rng.random() < 0.5:
            return ("text", f"{y}-{m}-{d}", y * 10000 + m * 100 + d)
        return ("number", y * 10000 + m * 100 + d, y * 10000 + m * 100 + d)
    if rng.random() < 0.2:
        ms = rng.randint(0, 4_133_980_799_999)
        return ("timestamp", ms, eastern(ms)[0])
    n = rng.randint(-2**31, 2**31 - 1)
    return ("number", n, n)


def random_case(pb, rng: random.Random, fields: list[str], required: set[str]):
    """A table over a random subset of the fields in random order, and the expected rows."""
    present = [f for f in fields if f in required or rng.random() < 0.7]
    rng.shuffle(present)
    table = pb.common.DataTable()
    table.headers.extend(present)
    expected = []
    for _ in range(rng.choice([1, 3, 300])):
        row = table.data_table.add()
        values = {}
        for f in present:
            kind, payload, value = random_cell(rng, f)
            set_cell(row.values.add(), kind, payload)
            values[f] = value
        expected.append(tuple(values.get(f, None if f in NULLABLE else ("" if f == "right" else 0)) for f in fields))
    return table, expected


@pytest.mark.parametrize("kind,fields,required", [
    ("QuoteTick", QUOTE, {"ms_of_day", "bid", "ask"}),
    ("TradeQuoteTick", TRADE_QUOTE, {"ms_of_day", "price"}),
])
def test_random_tables_decode_to_the_independently_read_rows(pb, kind, fields, required):
    rng = random.Random(SEED)
    for i in range(40):
        table, expected = random_case(pb, rng, fields, required)
        got = hooks._debug_decode_ticks(kind, _chunk_bytes(pb.common, table, compress=i % 2 == 0))
        assert got == expected, f"case {i}: headers {list(table.headers)}"


def test_timestamp_column_feeds_time_and_date(pb):
    table = pb.common.DataTable()
    table.headers.extend(["timestamp", "bid", "ask"])
    for ms in (1_719_840_600_000, 1_704_205_800_000, 1_710_163_800_000):
        row = table.data_table.add()
        set_cell(row.values.add(), "timestamp", ms)
        set_cell(row.values.add(), "number", 1)
        set_cell(row.values.add(), "number", 2)
    got = hooks._debug_decode_ticks("QuoteTick", _chunk_bytes(pb.common, table, compress=True))
    expected_ms = (1_719_840_600_000, 1_704_205_800_000, 1_710_163_800_000)
    assert [(r[0], r[9]) for r in got] == [eastern(ms) for ms in expected_ms]


def test_malformed_and_truncated_chunks_fail_with_the_decoder_texts(pb):
    table = pb.common.DataTable()
    table.headers.extend(["ms_of_day", "bid", "ask"])
    row = table.data_table.add()
    for v in (1, 2, 3):
        set_cell(row.values.add(), "number", v)
    payload = table.SerializeToString()

    truncated = pb.common.ResponseData(compressed_data=payload[:-1], original_size=len(payload) - 1)
    with pytest.raises(ValueError, match=r"^decode failed \(protobuf decode: failed to decode Protobuf message: "):
        hooks._debug_decode_ticks("QuoteTick", truncated.SerializeToString())

    too_big = pb.common.ResponseData(compressed_data=payload, original_size=len(payload))
    with pytest.raises(ValueError, match=r"exceeds max_message_size 4\)"):
        hooks._debug_decode_ticks("QuoteTick", too_big.SerializeToString(), max_message_size=4)

    bad_type = pb.common.DataTable()
    bad_type.headers.extend(["ms_of_day", "bid", "ask"])
    cells = bad_type.data_table.add().values
    set_cell(cells.add(), "number", 1)
    set_cell(cells.add(), "price", (1, 20))
    set_cell(cells.add(), "number", 1)
    with pytest.raises(ValueError, match=r"invalid price_type 20 \(expected 0\.\.=19\)"):
        hooks._debug_decode_ticks("QuoteTick", _chunk_bytes(pb.common, bad_type, compress=False))
