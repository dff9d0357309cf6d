"""Response chunks for the gRPC peer's scenarios, built with the Python protobuf classes.

A chunk is one ResponseData message (optionally zstd-compressed) around a DataTable;
the peer sends the bytes as they are. `common` is the compiled orva_common_pb2 module
(orva_stubs.load().common, or the test suite's `pb.common`).
"""
from __future__ import annotations

import base64
import random


def set_cell(cell, kind: str, payload) -> None:
    """Fills one DataValue: kind "null", "number", "text", "price" ((value, type)) or "timestamp"."""
    if kind == "null":
        cell.null_value = 0
    elif kind == "number":
        cell.number = payload
    elif kind == "text":
        cell.text = payload
    elif kind == "price":
        cell.price.value, cell.price.type = payload
    elif kind == "timestamp":
        cell.timestamp.epoch_ms = payload


def chunk_bytes(common, table, compress: bool) -> bytes:
    payload = table.SerializeToString()
    msg = common.ResponseData(original_size=len(payload))
    if compress:
        import zstandard

        msg.compressed_data = zstandard.ZstdCompressor().compress(payload)
        msg.compression_description.algo = 1
    else:
        msg.compressed_data = payload
    return msg.SerializeToString()


def table_chunk(common, headers: list[str], rows: list[list[tuple[str, object]]], compress: bool = False) -> bytes:
    """One chunk of a table with these headers; each row is a list of (kind, payload) cells."""
    table = common.DataTable()
    table.headers.extend(headers)
    for cells in rows:
        row = table.data_table.add()
        for kind, payload in cells:
            set_cell(row.values.add(), kind, payload)
    return chunk_bytes(common, table, compress)


def b64(chunks: list[bytes]) -> list[str]:
    return [base64.b64encode(c).decode() for c in chunks]


QUOTE_HEADERS = ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
                 "ask_condition", "date", "expiration", "strike", "right"]


def quote_rows(rng: random.Random, n: int, start_ms: int = 34_200_000, date: int = 20240102,
               expiration: int = 20240119, strike: float = 475.0, right: str = "C") -> list[list[tuple[str, object]]]:
    """`n` NBBO quotes of one contract, one per 100 ms from `start_ms`, around a drifting mid."""
    mid = 5.0 + rng.random() * 10
    rows = []
    for i in range(n):
        mid = max(0.05, mid + rng.gauss(0, 0.01))
        spread = rng.choice([0.01, 0.02, 0.05, 0.10])
        bid, ask = round(mid - spread / 2, 2), round(mid + spread / 2, 2)
        rows.append([
            ("number", start_ms + 100 * i), ("number", rng.randint(1, 500)), ("number", rng.choice([1, 4, 7, 42])),
            ("price", (int(round(bid * 10_000)), 6)), ("number", 50), ("number", rng.randint(1, 500)),
            ("number", rng.choice([1, 4, 7, 42])), ("price", (int(round(ask * 10_000)), 6)), ("number", 50),
            ("number", date), ("number", expiration), ("price", (int(round(strike * 1000)), 7)), ("text", right),
        ])
    return rows


def quote_chunks(common, chunks: int, rows_per_chunk: int, seed: int = 20240102, compress: bool = True) -> list[bytes]:
    """`chunks` consecutive quote chunks of `rows_per_chunk` rows each."""
    rng = random.Random(seed)
    out = []
    for c in range(chunks):
        rows = quote_rows(rng, rows_per_chunk, start_ms=34_200_000 + c * rows_per_chunk * 100)
        out.append(table_chunk(common, QUOTE_HEADERS, rows, compress))
    return out
