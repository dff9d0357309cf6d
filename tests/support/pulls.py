"""Pulls against the local gRPC peer: the answer tables of each endpoint of the table,
the scenario that serves them, and what the peer recorded of the calls."""
from __future__ import annotations

import asyncio
import json
import random

from peers.orva_chunks import b64, quote_rows, table_chunk
from support.endpoint_cases import CASES, NAMES

# Per endpoint of the table: its RPC, the headers of the peer's tables, one row's cells
# for row i, and the required arguments.
ENDPOINTS = {name: (c.rpc, c.headers, c.row, c.required) for name, c in CASES.items()}
# The endpoints whose builders stream (fetch-only ones have list terminals only).
STREAMING = [name for name in NAMES if not CASES[name].fetch_only]


def chunks_for(common, name: str, sizes: list[int]) -> list[bytes]:
    _, headers, row, _ = ENDPOINTS[name]
    out, at = [], 0
    for n in sizes:
        if row is None:
            rows = quote_rows(random.Random(at), n, start_ms=34_200_000 + 100 * at)
        else:
            rows = [row(at + i) for i in range(n)]
        out.append(table_chunk(common, headers, rows, compress=at % 2 == 0))
        at += n
    return out


def serve(orva, name: str, chunks: list[bytes], **script) -> None:
    orva.scenario({ENDPOINTS[name][0]: [{"chunks": b64(chunks), **script}]})


def quote_builder(client):
    """The option quote history builder over the required arguments of the table."""
    return client.market_data.option_history_quote_builder(*ENDPOINTS["option_history_quote"][3])


def stream_with(form: str, b, handler) -> None:
    """`b.stream(handler)`, or for "stream_async" `await b.stream_async(handler)` on a loop of its own."""
    if form == "stream":
        b.stream(handler)
    else:
        async def run():
            await b.stream_async(handler)
        asyncio.run(run())


def open_calls(orva) -> int:
    return json.loads((orva.control_dir / "state.json").read_text())["open_calls"]


def request_records(orva) -> list[dict]:
    """The requests the peer recorded, oldest first."""
    path = orva.control_dir / "requests.jsonl"
    return [json.loads(line) for line in (path.read_text().splitlines() if path.exists() else [])]


# ---- A response carrying every column of a record ------------------------------------

DAY_TYPES = ["open", "early_close", "full_close", "weekend"]
# The wire headers of the calendar columns, which the calendar decoder matches exactly.
CALENDAR_HEADERS = {"open_time": "open", "close_time": "close", "status": "type"}


def cell(kind: str, i: int, k: int) -> tuple[str, object]:
    """A distinct cell for column `k` of row `i`; every third row leaves its optional codes
    empty."""
    if kind == "day_type":
        return ("text", DAY_TYPES[(i + k) % len(DAY_TYPES)])
    if kind == "opt_code":
        return ("null", 0) if i % 3 == 2 else ("number", 10 * k + i)
    if kind == "decimal":
        return ("price", (1000 * k + 7 * i + 1, 8))  # type 8: hundredths
    if kind == "time":
        return ("number", 34_200_000 + 1000 * k + i)
    if kind == "date":
        return ("number", 20240102 + i)
    if kind == "i64":
        return ("number", 5_000_000_000 + k + i)
    return ("number", 100 * k + i)


def expected(kind: str, i: int, k: int):
    tag, payload = cell(kind, i, k)
    if tag == "null":
        return None
    if tag == "price":
        return payload[0] / 100
    return payload


def wire_header(record, column) -> str:
    return CALENDAR_HEADERS.get(column.name, column.header) if record.presence == "calendar" else column.header


def full_table(record, rows: int):
    """Headers and rows of a response carrying every column of `record`, the option
    contract last where the record has one; alternate rows are calls and puts of two
    contracts."""
    base = record.base_table
    headers = [wire_header(record, c) for c in base]
    if record.option_capable:
        headers += ["expiration", "strike", "right"]
    body, want = [], []
    for i in range(rows):
        cells = [cell(c.kind, i, k) for k, c in enumerate(base)]
        row = {c.name: expected(c.kind, i, k) for k, c in enumerate(base)}
        if record.option_capable:
            cells += [("number", 20240119 + i % 2), ("price", (475_000 + 5_000 * i, 7)), ("text", "CP"[i % 2])]
            row.update(expiration=20240119 + i % 2, strike=475.0 + 5 * i, right="CP"[i % 2])
        body.append(cells)
        want.append(row)
    return headers, body, want
