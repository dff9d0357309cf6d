"""Streaming decode benchmark: `python bench/kesta_decode.py [--build build]`.

Records a stream as the server would send it (contract assignments, then at least
1,000,000 delta-coded FIT tick rows over a few hundred contracts: quotes, trades, open
interest, OHLCVC and market values, prices moving by small random steps), writes it as
the raw frame bytes to a file, and reports decoded events per second for

  * the pure-Python reference decoder (tests/peers/kesta_wire.py): frames split from
    the bytes, each decoded into one tuple per event;
  * the library's decoder and event ring, when the build has the `bench_kesta_decode`
    program: frames read from the same bytes, decoded on one thread, published into the
    ring and drained on another; it prints one JSON line {"events", "seconds", ...};
  * a minimal FIT + delta decoder of the same frames (`kesta_reference`, bench/
    kesta_reference.cpp): no checks, logging, metrics or ring, the floor of the decode;

and the library's ratio to each (the median of --runs interleaved runs of the native
programs, and the ratio of their fastest runs). With --baseline-build, the library
program of another build tree (an earlier commit's, say) runs interleaved with them and
gets the same ratios, so that a change is measured before and after in one run. The
native programs print a digest of the events' fields, which must agree. The recording is
deterministic (seeded), so the file can be kept and reused with --stream.
"""
from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import kesta_wire as kw  # noqa: E402

DATE = 20240102
# Share of each kind among the rows, in percent.
MIX = (("quote", 60), ("trade", 22), ("market_value", 8), ("ohlcvc", 5), ("open_interest", 5))


def contracts(rng: random.Random) -> list[kw.Contract]:
    out = [kw.stock(f"S{i:03d}") for i in range(300)]
    out += [kw.option("SPY", 20240119 + (i % 3) * 7, bool(i % 2), 400_000 + 500 * i) for i in range(200)]
    out += [kw.index(f"IX{i}") for i in range(8)]
    rng.shuffle(out)
    return out


def record(rows: int, seed: int = 1) -> bytes:
    """The frame bytes of one recorded session with `rows` tick rows."""
    rng = random.Random(seed)
    cons = contracts(rng)
    enc = kw.DeltaEncoder()
    out = bytearray()
    for cid, c in enumerate(cons, 1):
        out += kw.frame(kw.CONTRACT, cid.to_bytes(4, "big") + kw.encode_contract(c))
    non_index = [i for i, c in enumerate(cons, 1) if c.sec_type != kw.SEC_INDEX]
    options = [i for i, c in enumerate(cons, 1) if c.sec_type == kw.SEC_OPTION]
    indices = [i for i, c in enumerate(cons, 1) if c.sec_type == kw.SEC_INDEX]
    mid = {cid: rng.randint(1_000, 500_000) for cid in range(1, len(cons) + 1)}
    state: dict[tuple[str, int], list[int]] = {}
    kinds = [k for k, share in MIX for _ in range(share)]
    ms = 34_200_000
    for _ in range(rows):
        ms += rng.randint(0, 3)
        kind = rng.choice(kinds)
        if kind == "open_interest":
            cid = rng.choice(options)
        elif kind == "market_value" and rng.random() < 0.1:
            kind, cid = "index_market_value", rng.choice(indices)
        else:
            cid = rng.choice(non_index)
        m = mid[cid] = max(100, mid[cid] + rng.randint(-3, 3))
        code, baseline, names = kw.TICKS[kind]
        prev = state.get((kind, cid))
        if kind in ("quote", "market_value"):
            spread = rng.randint(1, 4)
            values = [ms, rng.randint(1, 50), prev[2] if prev else rng.randint(1, 20), m - spread, 0,
                      rng.randint(1, 50), prev[6] if prev else rng.randint(1, 20), m + spread, 0, 8, DATE]
        elif kind in ("trade", "index_market_value"):
            values = [ms, (prev[1] + 1) if prev else 1, rng.choice((100, 100, 200, 1, 50)), 0, m,
                      prev[5] if prev else rng.randint(1, 20), 8, DATE]
        elif kind == "ohlcvc":
            values = [ms, m - 5, m + 7, m - 9, m, (prev[5] if prev else 0) + rng.randint(1, 500),
                      (prev[6] if prev else 0) + 1, 8, DATE]
        else:
            values = [ms, (prev[1] if prev else rng.randint(0, 100_000)) + rng.randint(-5, 5), DATE]
        state[(kind, cid)] = values
        out += kw.frame(code, enc.encode(baseline, cid, values))
    return bytes(out)


def python_reference(stream: bytes, on_event=None) -> tuple[int, float]:
    """Data events decoded (each handed to `on_event` when given) and seconds taken."""
    t0 = time.perf_counter()
    dec = kw.Decoder()
    decode = dec.decode
    frames, _ = kw.split_frames(stream)
    events = 0
    for code, payload in frames:
        e = decode(code, payload)
        if e is not None and e != kw.DECODE_FAILED and len(e) > 4:
            events += 1
            if on_event is not None:
                on_event(e)
    return events, time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=ROOT / "build")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--stream", type=Path, help="reuse (or write) the recorded stream at this path")
    ap.add_argument("--runs", type=int, default=5, help="interleaved runs of the native programs (median)")
    ap.add_argument("--reference-build", type=Path, help="build tree of kesta_reference (default: --build)")
    ap.add_argument("--baseline-build", type=Path,
                    help="another build tree whose library runs interleaved (a before/after)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = args.stream or Path(tmp) / "kesta_stream.bin"
        if not path.exists():
            t0 = time.perf_counter()
            path.write_bytes(record(args.rows))
            print(f"recorded {args.rows:,} tick rows ({path.stat().st_size:,} bytes) in "
                  f"{time.perf_counter() - t0:.1f}s")
        stream = path.read_bytes()
        py_events, py_secs = python_reference(stream)
        print(f"python reference: {py_events:,} events in {py_secs:.2f}s = {py_events / py_secs:,.0f} events/s")
        native = args.build / "bench" / "bench_kesta_decode"
        if not native.exists():
            print(f"native: {native} not built; skipped")
            return
        reference = (args.reference_build or args.build) / "bench" / "kesta_reference"

        def run(program: Path) -> dict:
            line = subprocess.run([str(program), str(path)], check=True, capture_output=True, text=True).stdout
            return json.loads(line.strip().splitlines()[-1])

        programs = {"library": native}
        if args.baseline_build:
            programs["baseline"] = args.baseline_build / "bench" / "bench_kesta_decode"
        if reference.exists():
            programs["minimal"] = reference
        runs: dict[str, list[dict]] = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, program in programs.items():
                runs[name].append(run(program))
        ref_runs = runs.get("minimal", [])
        ref_secs = statistics.median(r["seconds"] for r in ref_runs) if ref_runs else None
        # The fastest run of each beside the medians: the library's two threads are moved
        # by the machine's other load far more than the one-thread minimal decoder, and
        # the best run shows the decode itself.
        ref_best = min(r["seconds"] for r in ref_runs) if ref_runs else None
        for name in ("baseline", "library"):
            if name not in runs:
                continue
            lib_runs = runs[name]
            label = "library decoder + ring" + (f" ({programs[name].parent.parent})" if "baseline" in runs else "")
            got = lib_runs[0]
            secs = statistics.median(r["seconds"] for r in lib_runs)
            rate = got["events"] / secs
            print(f"{label}: {got['events']:,} events in {secs:.3f}s = {rate:,.0f} events/s"
                  f" ({secs / got['events'] * 1e9:.0f} ns an event; median of {args.runs})")
            if got["events"] != py_events:
                print(f"WARNING: event counts differ (library {got['events']:,}, python {py_events:,})")
            print(f"  ratio library / python: {rate / (py_events / py_secs):.1f}")
            if ref_secs is None:
                continue
            # A library build from before the digest gives only its count.
            same = all(r.get("digest", ref_runs[0]["digest"]) == ref_runs[0]["digest"]
                       and r["events"] == ref_runs[0]["events"] for r in lib_runs + ref_runs)
            best = min(r["seconds"] for r in lib_runs)
            print(f"  ratio library time / minimal decoder time: {secs / ref_secs:.2f}x (target <= 3);"
                  f" events equal (count{' and digest of every field' if 'digest' in got else ''}): {same}")
            print(f"  fastest runs: {best / got['events'] * 1e9:.0f} ns an event, {best / ref_best:.2f}x the minimal"
                  f" decoder's fastest")
        if ref_secs is None:
            print(f"minimal decoder: {reference} not built; skipped")
            return
        print(f"minimal FIT + delta decoder: {ref_runs[0]['events']:,} events in {ref_secs:.3f}s"
              f" ({ref_secs / ref_runs[0]['events'] * 1e9:.0f} ns an event; fastest"
              f" {ref_best / ref_runs[0]['events'] * 1e9:.0f} ns)")


if __name__ == "__main__":
    main()
