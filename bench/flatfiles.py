"""Flat-file benchmark: decode + CSV, JSON Lines, JSON and HTML of a generated day file.

    python3 bench/flatfiles.py --build build [--rows 1000000] [--formats csv,jsonl,json,html]

Generates a STOCK trade-quote-like day file of at least --rows rows (1,000 symbols, the
rows of each a block of FIT changes), then in the same run decodes it with
  * this library (build/bench/flatfile: memory-mapped blob, 1 MiB write buffer), into
    each format, beside a minimal C++ decoder and formatter of the same blob
    (build/bench/flatfile_reference, from --reference-build, by default --build), the
    median of --runs interleaved runs each, the texts compared byte for byte; and
  * a pure-Python decoder writing CSV through the csv module,
each in its own process, and prints rows per second, the ratios, and the library's and
Python's peak memory against the blob's size. The CSV files are compared byte for byte.
"""
from __future__ import annotations

import argparse
import json
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "peers"))

CODES = [1, 131, 132, 135, 134, 101, 103, 105, 107, 4]  # ..., price_type
PRICES = {103, 107, 111, 112, 113, 114, 134, 191, 192, 193, 194, 195, 201, 202, 203, 204, 205}
NAMES = {1: "ms_of_day", 131: "sequence", 132: "size", 135: "exchange", 134: "price", 101: "bid_size",
         103: "bid", 105: "ask_size", 107: "ask", 4: "price_type"}


def _field(v: int) -> str:
    return ("e" + str(-v)) if v < 0 else str(v)


def generate(path: Path, rows: int, symbols: int = 1000) -> int:
    """Writes the blob; returns the row count."""
    per = -(-rows // symbols)
    index = bytearray()
    data = bytearray()
    width = len(CODES)
    for s in range(symbols):
        parts = []
        prev = None
        for r in range(per):
            row = [34_200_000 + r * 37, s * per + r, 100 + (r * 7) % 900, 1 + r % 20, 15_000 + (r * 13) % 400,
                   10 + r % 50, 14_990 + (r * 11) % 400, 20 + r % 40, 15_010 + (r * 17) % 400, 8]
            if prev is None:
                fields = row
            else:
                fields = [a - b for a, b in zip(row, prev)]
                while len(fields) > 1 and fields[-1] == 0:
                    fields.pop()
            text = "b".join(_field(v) for v in fields) + "d"
            parts.append(text + "0" if len(text) % 2 else text)
            prev = row
        block = bytes.fromhex("".join(parts))
        start = len(data)
        data += block
        root = f"S{s:04d}".encode()
        body = bytes([len(root)]) + root + struct.pack(">I", 20240102)
        index += struct.pack(">H", len(body)) + body + b"\0\0\0\0" + struct.pack(">qq", start, len(data))
    head = struct.pack(">I", width) + b"".join(struct.pack(">I", c) for c in CODES)
    path.write_bytes(head + struct.pack(">qq", len(index), len(data)) + bytes(index) + bytes(data))
    return per * symbols


def python_decode(blob_path: str, out_path: str) -> None:
    """Reference decoder: whole file read, nibbles walked in Python, csv.writer output."""
    import csv

    blob = Path(blob_path).read_bytes()
    n = struct.unpack_from(">I", blob, 0)[0]
    codes = struct.unpack_from(f">{n}I", blob, 4)
    index_len, data_len = struct.unpack_from(">qq", blob, 4 + 4 * n)
    pos = 20 + 4 * n
    index = blob[pos:pos + index_len]
    data = blob[pos + index_len:pos + index_len + data_len]
    pt = codes.index(4) if 4 in codes else None
    cols = [i for i in range(n) if i != pt]
    with open(out_path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["symbol"] + [NAMES[codes[i]] for i in cols])
        p = 0
        while p < len(index):
            (body_len,) = struct.unpack_from(">H", index, p)
            body = index[p + 2:p + 2 + body_len]
            root = body[1:1 + body[0]].decode()
            start, end = struct.unpack_from(">qq", index, p + 2 + body_len + 4)
            p += body_len + 22
            prev = [0] * n
            first = True
            row = [0] * n
            field = 0
            k = 0
            neg = False
            for byte in data[start:end]:
                for nib in (byte >> 4, byte & 15):
                    if nib <= 9:
                        field = field * 10 + nib
                    elif nib == 0xE:
                        neg = True
                    elif nib == 0xB or nib == 0xD:
                        row[k] = -field if neg else field
                        k += 1
                        field, neg = 0, False
                        if nib == 0xD:
                            if first:
                                prev = row[:k] + [0] * (n - k)
                                first = False
                            else:
                                prev = [((prev[i] + row[i] + 2**31) % 2**32 - 2**31) if i < k else prev[i]
                                        for i in range(n)]
                            ptype = prev[pt]
                            out = [root]
                            for i in cols:
                                v = prev[i]
                                if codes[i] in PRICES:
                                    x = v / 10 ** (10 - ptype) if ptype < 10 else v * 10 ** (ptype - 10)
                                    out.append(_plain(x))
                                else:
                                    out.append(v)
                            w.writerow(out)
                            k = 0
                            break  # the rest of this byte is padding
    print(json.dumps({"maxrss_kib": peak_kib()}))


def peak_kib() -> int:
    """This process's peak resident memory (VmHWM; ru_maxrss would include the parent's
    peak from before the exec)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def _plain(x: float) -> str:
    from decimal import Decimal

    text = format(Decimal(repr(x)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--formats", default="csv,jsonl,json,html")
    ap.add_argument("--runs", type=int, default=3, help="interleaved runs of each side per format (median)")
    ap.add_argument("--no-python", action="store_true", help="skip the pure-Python decoder")
    ap.add_argument("--reference-build", help="build tree of flatfile_reference (default: --build)")
    ap.add_argument("--python-decode", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.python_decode:
        python_decode(*args.python_decode)
        return
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        blob = work / "day.blob"
        rows = generate(blob, args.rows)
        size = blob.stat().st_size
        library = str(ROOT / args.build / "bench" / "flatfile")
        reference = str(ROOT / (args.reference_build or args.build) / "bench" / "flatfile_reference")
        print(f"flat file: {rows:,} rows, blob {size / 2**20:.1f} MiB")
        for fmt in args.formats.split(","):
            lib_times, ref_times = [], []
            for _ in range(args.runs):
                lib = subprocess.run([library, str(blob), str(work / f"cpp.{fmt}"), fmt], check=True,
                                     capture_output=True, text=True)
                lib_times.append(json.loads(lib.stdout)["seconds"])
                ref = subprocess.run([reference, str(blob), str(work / f"ref.{fmt}"), fmt], check=True,
                                     capture_output=True, text=True)
                ref_times.append(json.loads(ref.stdout)["seconds"])
            same = (work / f"cpp.{fmt}").read_bytes() == (work / f"ref.{fmt}").read_bytes()
            lib_s, ref_s = statistics.median(lib_times), statistics.median(ref_times)
            print(f"  {fmt:<5} {(work / f'cpp.{fmt}').stat().st_size / 2**20:6.1f} MiB: corvexa {lib_s:.3f} s"
                  f" ({rows / lib_s:,.0f} rows/s), minimal decoder {ref_s:.3f} s; ratio {lib_s / ref_s:.2f}x"
                  f" (target <= 1.5; medians of {args.runs}); texts identical: {same}", flush=True)
            if fmt != "csv":
                (work / f"cpp.{fmt}").unlink()
            (work / f"ref.{fmt}").unlink()
        if args.no_python:
            return
        t0 = time.perf_counter()
        cpp = subprocess.run([library, str(blob), str(work / "cpp.csv")], check=True, capture_output=True, text=True)
        cpp_wall = time.perf_counter() - t0
        cpp_res = json.loads(cpp.stdout)
        t0 = time.perf_counter()
        py = subprocess.run([sys.executable, __file__, "--python-decode", str(blob), str(work / "py.csv")],
                            check=True, capture_output=True, text=True)
        py_wall = time.perf_counter() - t0
        py_res = json.loads(py.stdout)
        same = (work / "cpp.csv").read_bytes() == (work / "py.csv").read_bytes()
        csv_mib = (work / "cpp.csv").stat().st_size / 2**20
        print(f"flat file: {rows:,} rows, blob {size / 2**20:.1f} MiB, CSV {csv_mib:.1f} MiB,"
              f" outputs identical: {same}")
        print(f"  corvexa decode+CSV: {cpp_res['seconds']:.3f} s in-call ({rows / cpp_res['seconds']:,.0f} rows/s),"
              f" {cpp_wall:.3f} s process, peak RSS {cpp_res['maxrss_kib'] / 1024:.1f} MiB"
              f" = {cpp_res['maxrss_kib'] * 1024 / size:.2f} x blob")
        print(f"  pure Python + csv:  {py_wall:.3f} s process ({rows / py_wall:,.0f} rows/s),"
              f" peak RSS {py_res['maxrss_kib'] / 1024:.1f} MiB = {py_res['maxrss_kib'] * 1024 / size:.2f} x blob")
        print(f"  ratio (Python time / corvexa time, process wall clock): {py_wall / cpp_wall:.1f}x")


if __name__ == "__main__":
    main()
