"""The Python road, end to end: `python bench/python_road.py` (also run by `make bench`).

Serves option quote rows (zstd-compressed chunks of 10,000 rows, 1,000,000 and 5,000,000
rows by default) from the local gRPC peer, then pulls them, each side in its own fresh
process so peak memory and import costs are its own:

  * this library: the whole road as a user sees it in a new process (imports, client,
    `option_history_quote(...)` into a typed list, `to_pandas()`), then the same pull and
    conversion again warm (best of WARM_RUNS); the pull's peak memory over the typed
    rows' size, and the time `iter(list)` takes to give its first row;
  * a grpcio client that discards the messages: the transport's own time on this server
    (best of WARM_RUNS fresh processes);
  * a pure-Python client of the same server (1M rows only): grpcio stubs, Python protobuf
    and zstandard decode, rows into a pandas frame.

Every figure is printed beside a ratio against a baseline measured in this same run.
With --tls every side reaches the server over TLS (a test CA made for the run), as in
production; without it, over plain-text HTTP/2.
"""
from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

_STARTED = time.perf_counter()  # before any library import: the fresh-process figure starts here

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

ROWS_PER_CHUNK = 10_000
METHOD = "GetOptionHistoryQuote"
# Warm figures and the discarding client are the best of this many runs: a single run
# moves by a third with the machine's state (and pyarrow's to_pandas alone by more).
WARM_RUNS = 3


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def channel(port: int, ca: str | None):
    """A grpcio channel to the local server, over TLS when `ca` (a PEM file) is given."""
    import grpc

    options = [("grpc.max_receive_message_length", 64 << 20)]
    if ca is None:
        return grpc.insecure_channel(f"127.0.0.1:{port}", options=options)
    creds = grpc.ssl_channel_credentials(root_certificates=Path(ca).read_bytes())
    return grpc.secure_channel(f"localhost:{port}", creds, options=options)


def native_side(login_url: str, port: int, ca: str | None) -> dict:
    import corvexa
    import pandas  # noqa: F401  (a user's to_pandas() imports it as well)
    import pyarrow  # noqa: F401

    config = corvexa.Config.production()
    config.auvrel_url = login_url
    config.market_data_port = port
    if ca is None:
        config.market_data_host = "127.0.0.1"
        config._market_data_tls = False
    else:
        config.market_data_host = "localhost"
        config._market_data_extra_ca_pem = Path(ca).read_text()
    with corvexa.Client(api_key="bench-key", config=config) as client:
        def pull():
            return client.market_data.option_history_quote("SPY", "20240119", date="20240102", timeout_ms=0)

        base = rss_kib()
        started = time.perf_counter()
        rows = pull()
        pull_seconds = time.perf_counter() - started
        pull_peak = peak_kib()  # the pull alone: nothing else has run since `base`
        frame = rows.to_pandas()
        fresh_seconds = time.perf_counter() - _STARTED
        first = time.perf_counter()
        next(iter(rows))
        first_row_seconds = time.perf_counter() - first
        n = len(frame)
        import _corvexa_testing
        typed_bytes = len(rows) * _corvexa_testing._debug_record_size("QuoteTick")
        del frame, rows

        warm_pull = warm_total = float("inf")
        for _ in range(WARM_RUNS):
            started = time.perf_counter()
            rows = pull()
            pulled = time.perf_counter() - started
            rows.to_pandas()
            warm_pull = min(warm_pull, pulled)
            warm_total = min(warm_total, time.perf_counter() - started)
            del rows
    return {"rows": n, "fresh_seconds": fresh_seconds, "pull_seconds": pull_seconds, "warm_pull": warm_pull,
            "warm_total": warm_total, "first_row_seconds": first_row_seconds,
            "pull_growth": (pull_peak - base) * 1024, "typed_bytes": typed_bytes}


def discard_side(port: int, ca: str | None) -> dict:
    from peers import orva_stubs

    stubs = orva_stubs.load()
    request = stubs.request_class(METHOD)()
    started = time.perf_counter()
    chan = channel(port, ca)
    # The raw message bytes: nothing is parsed, as a client that only receives would do.
    call = chan.unary_stream(f"/{orva_stubs.SERVICE}/{METHOD}", request_serializer=type(request).SerializeToString,
                                response_deserializer=None)
    count = sum(1 for _ in call(request))
    seconds = time.perf_counter() - started
    chan.close()
    return {"messages": count, "seconds": seconds}


def python_side(port: int, ca: str | None) -> dict:
    import pandas as pd
    import zstandard

    from peers import orva_stubs

    stubs = orva_stubs.load()
    request = stubs.request_class(METHOD)()
    base = rss_kib()
    started = time.perf_counter()
    chan = channel(port, ca)
    stub = stubs.grpc.BetaQuenlarkStub(chan)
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
    chan.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"rows": len(frame), "seconds": seconds, "peak_growth": (peak - base) * 1024}


def run_side(args: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", choices=["native", "python", "discard"])
    ap.add_argument("--login")
    ap.add_argument("--port", type=int)
    ap.add_argument("--ca", help="(a side's own option) the test CA's PEM file, for TLS")
    ap.add_argument("--rows", default="1000000,5000000", help="row counts to pull, comma-separated")
    ap.add_argument("--tls", action="store_true", help="serve and pull over TLS instead of plain-text HTTP/2")
    a = ap.parse_args()
    if a.side:
        side = {"native": lambda: native_side(a.login, a.port, a.ca), "python": lambda: python_side(a.port, a.ca),
                "discard": lambda: discard_side(a.port, a.ca)}[a.side]
        print(json.dumps(side()))
        return

    import tempfile

    from peers import certs, orva_stubs
    from peers.orva_chunks import b64, quote_chunks
    from support.local_peers import AuvrelPeer, OrvaPeer

    mib = 1 << 20
    chunks = b64(quote_chunks(orva_stubs.load().common, 10, ROWS_PER_CHUNK))
    counts = [int(x) for x in a.rows.split(",")]
    results = {}
    with AuvrelPeer.started() as login, tempfile.TemporaryDirectory(prefix="corvexa-bench-") as tmp:
        tls_dir = Path(tmp) if a.tls else None
        if tls_dir is not None:
            certs.write_bundle(tls_dir, ["localhost"], ["127.0.0.1"])
        print(f"transport: {'TLS' if a.tls else 'plain-text HTTP/2'}")
        for rows in counts:
            with OrvaPeer.started(tls_dir=tls_dir) as orva:
                orva.scenario({METHOD: [{"chunks": chunks, "chunk_count": rows // ROWS_PER_CHUNK}]})
                port = ["--port", str(orva.port)]
                if tls_dir is not None:
                    port += ["--ca", str(tls_dir / "ca.pem")]
                discard = min((run_side(["--side", "discard", *port]) for _ in range(WARM_RUNS)),
                              key=lambda r: r["seconds"])
                native = run_side(["--side", "native", "--login", login.url, *port])
                python = run_side(["--side", "python", *port]) if rows == counts[0] else None
            results[rows] = native
            print(f"\n{native['rows']:,} quote rows ({rows // ROWS_PER_CHUNK} chunks)")
            print(f"  grpcio, messages discarded      {discard['seconds']:7.3f} s  (best of {WARM_RUNS})")
            print(f"  corvexa pull into a typed list  {native['pull_seconds']:7.3f} s cold,"
                  f" {native['warm_pull']:.3f} s warm (best of {WARM_RUNS})"
                  f"  ({native['warm_pull'] / discard['seconds']:.1f}x the discarding client"
                  f"{'; target <= 3' if rows == 1_000_000 else ''})")
            print("  corvexa fresh process: imports, client, pull, to_pandas "
                  f" {native['fresh_seconds']:7.3f} s"
                  f"  (warm pull + to_pandas {native['warm_total']:.3f} s)")
            print(f"  pull peak growth {native['pull_growth'] / mib:.1f} MiB"
                  f" / typed rows {native['typed_bytes'] / mib:.1f} MiB"
                  f" = {native['pull_growth'] / native['typed_bytes']:.2f}  (target <= 1.2)")
            print(f"  iter(list) to its first row     {native['first_row_seconds'] * 1e3:7.3f} ms")
            if python:
                print(f"  pure Python grpcio + protobuf   {python['seconds']:7.3f} s  "
                      f"({python['seconds'] / native['fresh_seconds']:.1f}x the fresh corvexa pull + to_pandas, "
                      f"{python['seconds'] / native['warm_total']:.1f}x warm; target >= 30)")
    if len(counts) > 1:
        lo, hi = counts[0], counts[-1]
        ratio = results[hi]["warm_pull"] / results[lo]["warm_pull"]
        print(f"\n{hi:,} rows / {lo:,} rows pull time: {ratio:.2f}"
              f"  (linear: {hi / lo:.1f}; target <= {hi / lo * 1.1:.1f})")


if __name__ == "__main__":
    main()
