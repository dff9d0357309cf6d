"""The Python road, end to end: `python bench/python_road.py` (also run by `make bench`).

Serves 1,000,000 option quote rows (100 zstd-compressed chunks of 10,000 rows) from the
local gRPC peer, then pulls them, each side in its own process so peak memory is its own:

  * this library: `client.market_data.option_history_quote(...)` into a typed list, then
    `to_pandas()`;
  * a pure-Python client of the same server: grpcio stubs, Python protobuf and zstandard
    decode, rows into a pandas frame.

Prints each side's seconds and peak resident growth, the ratio of the times (target: at
least 10), and the library's peak growth over the size of its typed rows (row count times
the record size; target: at most 1.5) and over the Arrow size of the same rows.
"""
from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

CHUNKS, ROWS_PER_CHUNK = 100, 10_000
METHOD = "GetOptionHistoryQuote"


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def native_side(login_url: str, port: int) -> dict:
    import _corvexa_testing
    import corvexa
    import pandas  # noqa: F401  (imported before the baseline, as on the other side)
    import pyarrow  # noqa: F401

    config = corvexa.Config.production()
    config.auvrel_url = login_url
    config.market_data_host = "127.0.0.1"
    config.market_data_port = port
    config._market_data_tls = False
    with corvexa.Client(api_key="bench-key", config=config) as client:
        base = rss_kib()
        started = time.perf_counter()
        rows = client.market_data.option_history_quote("SPY", "20240119", date="20240102", timeout_ms=0)
        frame = rows.to_pandas()
        seconds = time.perf_counter() - started
        # Read before the sizes below are worked out: the Arrow table they build is not
        # part of the measured road.
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        typed_bytes = len(rows) * _corvexa_testing._debug_record_size("QuoteTick")
        arrow_bytes = rows.to_arrow().nbytes
    return {"rows": len(frame), "seconds": seconds, "peak_growth": (peak - base) * 1024, "typed_bytes": typed_bytes,
            "arrow_bytes": arrow_bytes}


def python_side(port: int) -> dict:
    import grpc
    import pandas as pd
    import zstandard

    from peers import orva_stubs

    stubs = orva_stubs.load()
    request = stubs.request_class(METHOD)()
    base = rss_kib()
    started = time.perf_counter()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.max_receive_message_length", 64 << 20)])
    stub = stubs.grpc.BetaQuenlarkStub(channel)
    dctx = zstandard.ZstdDecompressor()
    columns: dict[str, list] = {}
    for msg in getattr(stub, METHOD)(request):
        payload = msg.compressed_data
        if msg.compression_description.algo == 1:
            payload = dctx.decompress(payload, max_output_size=msg.original_size)
        table = stubs.common.DataTable.FromString(payload)
        headers = list(table.headers)
        cols = [columns.setdefault(h, []) for h in headers]
        for row in table.data_table:
            for col, cell in zip(cols, row.values):
                which = cell.WhichOneof("data_type")
                if which == "price":
                    t = cell.price.type
                    v = 0.0 if t == 0 else (cell.price.value / 10 ** (10 - t) if t < 10
                                            else float(cell.price.value * 10 ** (t - 10)))
                elif which == "number":
                    v = cell.number
                elif which == "text":
                    v = cell.text
                else:
                    v = None
                col.append(v)
    frame = pd.DataFrame(columns)
    seconds = time.perf_counter() - started
    channel.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"rows": len(frame), "seconds": seconds, "peak_growth": (peak - base) * 1024}


def run_side(args: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", choices=["native", "python"])
    ap.add_argument("--login")
    ap.add_argument("--port", type=int)
    a = ap.parse_args()
    if a.side == "native":
        print(json.dumps(native_side(a.login, a.port)))
        return
    if a.side == "python":
        print(json.dumps(python_side(a.port)))
        return

    from peer_fixtures import AuvrelPeer, OrvaPeer
    from peers import orva_stubs
    from peers.orva_chunks import b64, quote_chunks

    chunks = quote_chunks(orva_stubs.load().common, 10, ROWS_PER_CHUNK)
    with AuvrelPeer.started() as login, OrvaPeer.started() as orva:
        orva.scenario({METHOD: [{"chunks": b64(chunks), "chunk_count": CHUNKS}]})
        native = run_side(["--side", "native", "--login", login.url, "--port", str(orva.port)])
        python = run_side(["--side", "python", "--port", str(orva.port)])
    mib = 1 << 20
    for name, r in (("corvexa typed list + to_pandas()", native), ("pure Python grpcio + protobuf", python)):
        print(f"{name:34s} {r['rows']:>9,} rows  {r['seconds']:7.3f} s  peak growth {r['peak_growth'] / mib:7.1f} MiB")
    print(f"ratio (pure Python / corvexa): {python['seconds'] / native['seconds']:.1f}x  (target >= 10)")
    print(f"corvexa peak growth / typed rows ({native['typed_bytes'] / mib:.1f} MiB): "
          f"{native['peak_growth'] / native['typed_bytes']:.2f}  (target <= 1.5)")
    print(f"corvexa peak growth / the rows as Arrow ({native['arrow_bytes'] / mib:.1f} MiB): "
          f"{native['peak_growth'] / native['arrow_bytes']:.2f}")


if __name__ == "__main__":
    main()
