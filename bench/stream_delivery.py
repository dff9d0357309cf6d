"""Streaming delivery benchmark: `make bench` (python bench/stream_delivery.py).

Measures how fast streamed trade events reach Python, with no network involved, through
the module's four hidden flood functions (a synthetic producer, the event ring, a
consumer thread and a Python callable):

  * per-event baseline: the interpreter lock, a conversion and one call per event;
  * lever 1a: the lock once per batch, still one call per event;
  * lever 1b: the lock once per batch and one call with a list of events;
  * lever 3: one pyarrow.Table of TradeTick rows per batch;

and, in the same run, a pure-Python decoder and callback loop over the same trades
recorded as server frames (a contract assignment, then one delta-coded trade frame per
event, decoded by the reference decoder of tests/peers/kesta_wire.py and handed to a
callback one tuple at a time). It prints events per second of each and the ratio of each
delivery model to the Python loop; the target for the callback path is 20 or more.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import kesta_wire as kw  # noqa: E402
from kesta_decode import python_reference  # noqa: E402

import corvexa  # noqa: E402

TARGET = 20.0


def record(n: int) -> bytes:
    """The frames of `n` trades of SPY with the flood functions' values (price 150.25)."""
    enc = kw.DeltaEncoder()
    out = bytearray(kw.frame(kw.CONTRACT, (1).to_bytes(4, "big") + kw.encode_contract(kw.stock("SPY"))))
    code, baseline, _ = kw.TICKS["trade"]
    for i in range(n):
        # ms_of_day, sequence, size, condition, price, exchange, price_type, date
        values = [i % 86_400_000, i & 0x7FFF_FFFF, 100, 0, 15025, 0, 8, 20240315]
        out += kw.frame(code, enc.encode(baseline, 1, values))
    return bytes(out)


class Count:
    """The same trivial callback for every road: counts what it is handed."""

    def __init__(self) -> None:
        self.events = 0

    def one(self, _event) -> None:
        self.events += 1

    def many(self, batch) -> None:
        self.events += len(batch)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--baseline-events", type=int, default=200_000,
                    help="events for the per-event baseline, the slowest road")
    ap.add_argument("--batch", type=int, default=4096, help="events per batch of levers 1a and 1b")
    ap.add_argument("--arrow-batch", type=int, default=65_536,
                    help="rows per table of lever 3 (the record-batch reader's default batch size)")
    args = ap.parse_args()

    stream = record(args.events)
    seen = Count()
    py_events, py_secs = python_reference(stream, seen.one)
    assert seen.events == py_events == args.events, (seen.events, py_events)
    py_rate = py_events / py_secs
    print(f"python decode + callback loop: {py_events:,} events in {py_secs:.2f}s = {py_rate:,.0f} events/s")

    roads = [
        ("per-event baseline", "__bench_flood_events", args.baseline_events, (), "one"),
        ("lever 1a batched calls", "__bench_flood_events_batched_calls", args.events, (args.batch,), "one"),
        ("lever 1b batched list", "__bench_flood_events_batched_list", args.events, (args.batch,), "many"),
        ("lever 3 arrow tables", "__bench_flood_events_arrow", args.events, (args.arrow_batch,), "many"),
    ]
    ratios = {}
    for label, name, n, extra, kind in roads:
        count = Count()
        delivered, elapsed_ns = getattr(corvexa, name)(n, *extra, getattr(count, kind))
        if delivered != n or count.events != n:
            print(f"WARNING: {label}: delivered {delivered:,}, callback saw {count.events:,} of {n:,}")
        rate = delivered / (elapsed_ns / 1e9)
        ratios[label] = rate / py_rate
        batch = f" (batches of {extra[0]:,})" if extra else ""
        print(f"{label}{batch}: {delivered:,} events in {elapsed_ns / 1e9:.3f}s = {rate:,.0f} events/s, "
              f"ratio to python {ratios[label]:.1f}")
    best_callback = max(ratios["lever 1a batched calls"], ratios["lever 1b batched list"])
    verdict = "met" if best_callback >= TARGET else "NOT met"
    print(f"callback path (best of levers 1a/1b) / python: {best_callback:.1f} (target >= {TARGET:.0f}: {verdict}); "
          f"arrow / python: {ratios['lever 3 arrow tables']:.1f}")


if __name__ == "__main__":
    main()
