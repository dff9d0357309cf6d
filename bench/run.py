"""Decode benchmark: `make bench` (python bench/run.py --build build).

Builds realistic zstd-compressed chunks (1,000,000 quote rows and 1,000,000 trade-quote
rows, each chunk just under the 4 MiB default message size; and 1,000,000 quote rows twice
more with the contract columns first, once with every cell present and once with about
half the rows carrying a Null cell or a "no price") with the C++ bench program, then
reports rows per second for

  * this library's decoder (size check, decompression, table read, rows into records),
  * a pure-Python reference (Python protobuf + zstandard, one tuple per row),
  * zstd decompression alone of the same chunks (the floor),

and the two ratios: decoder / Python reference (target >= 50) and decode time /
decompression time (target <= 3).
"""
from __future__ import annotations

import argparse
import json
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SETS = ("quote", "trade_quote", "quote_contract_first", "quote_sparse")


def load_messages(work: Path):
    """Python protobuf classes for the shared messages, compiled from the wire contract."""
    from grpc_tools import protoc

    out = work / "pb"
    out.mkdir(exist_ok=True)
    rc = protoc.main(["protoc", f"-I{ROOT / 'core' / 'proto'}", f"--python_out={out}", "orva_common.proto"])
    if rc != 0:
        sys.exit("protoc failed on core/proto/orva_common.proto")
    sys.path.insert(0, str(out))
    import orva_common_pb2  # noqa: E402

    return orva_common_pb2


def read_chunks(path: Path) -> list[bytes]:
    data = path.read_bytes()
    chunks, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        chunks.append(data[at + 4 : at + 4 + n])
        at += 4 + n
    return chunks


def python_reference(pb, chunks: list[bytes]) -> tuple[int, float]:
    """Rows decoded and seconds taken: every chunk to a list of per-row tuples."""
    import zstandard

    dctx = zstandard.ZstdDecompressor()
    ResponseData, DataTable = pb.ResponseData, pb.DataTable

    def cell(v):
        kind = v.WhichOneof("data_type")
        if kind == "number":
            return v.number
        if kind == "price":
            p = v.price
            return p.value * 10.0 ** (p.type - 10) if p.type else 0.0
        if kind == "text":
            return v.text
        if kind == "timestamp":
            return v.timestamp.epoch_ms
        return None

    rows = 0
    t0 = time.perf_counter()
    for raw in chunks:
        msg = ResponseData.FromString(raw)
        payload = dctx.decompress(msg.compressed_data, max_output_size=max(msg.original_size, 1))
        table = DataTable.FromString(payload)
        out = [tuple(cell(v) for v in row.values) for row in table.data_table]
        rows += len(out)
    return rows, time.perf_counter() - t0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", type=Path, help="CMake build folder (default: build)")
    ap.add_argument("--work", type=Path, help="folder for the chunk files (default: a temporary folder)")
    args = ap.parse_args()

    program = (args.build if args.build.is_absolute() else ROOT / args.build) / "bench" / "decode"
    if not program.exists():
        sys.exit(f"{program} not found: build first (make build)")

    with tempfile.TemporaryDirectory(prefix="corvexa-bench-") as tmp:
        work = args.work or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        print(f"generating chunks in {work} ...", flush=True)
        subprocess.run([str(program), "generate", str(work)], check=True)
        print("measuring the C++ decoder and zstd alone ...", flush=True)
        measured = subprocess.run([str(program), "measure", str(work)], check=True, capture_output=True, text=True)
        native = {r["set"]: r for r in map(json.loads, measured.stdout.splitlines())}
        pb = load_messages(Path(tmp))

        ok = True
        for name in SETS:
            r = native[name]
            print(f"measuring the Python reference on {name} ...", flush=True)
            py_rows, py_s = python_reference(pb, read_chunks(work / f"{name}.chunks"))
            if py_rows != r["rows"]:
                sys.exit(f"{name}: the Python reference decoded {py_rows} rows, the decoder {r['rows']}")
            py_rate = py_rows / py_s
            vs_python = r["decode_rows_per_s"] / py_rate
            vs_zstd = r["decode_s"] / r["zstd_s"]
            ok &= vs_python >= 50 and vs_zstd <= 3
            print()
            print(f"{name}: {r['rows']:,} rows in {r['chunks']} chunks, "
                  f"{r['decompressed_bytes'] / 2**20:.1f} MiB decompressed, "
                  f"{r['compressed_bytes'] / 2**20:.1f} MiB on the wire")
            print(f"  decoder            {r['decode_rows_per_s']:>14,.0f} rows/s  ({r['decode_s'] * 1e3:8.1f} ms)")
            print(f"  Python reference   {py_rate:>14,.0f} rows/s  ({py_s * 1e3:8.1f} ms)")
            print(f"  zstd alone         {r['zstd_rows_per_s']:>14,.0f} rows/s  ({r['zstd_s'] * 1e3:8.1f} ms)")
            print(f"  decoder / Python reference: {vs_python:6.1f}x   (target >= 50x)")
            print(f"  decode time / zstd time:    {vs_zstd:6.2f}x   (target <= 3x)")
        print()
        print("all targets met" if ok else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
