"""What a subscription costs as a live session holds more of them:

    PYTHONPATH=build/python python bench/subscribe_scale.py [--counts 1000,10000,100000]
        [--rounds 3] [--face StreamingClient|Client.stream]

Against the local streaming peer, which reads every request and records it (it answers
none, so that the cost measured is the calls' own, not that of delivering answers to the
callback meanwhile, and every request stays pending), a fresh session per measure subscribes COUNT
distinct contracts (a chain of option quotes) two ways: one `subscribe()` call each in a
loop, and one `subscribe_many()` of the whole list. It prints the seconds the calls took
per subscription (the best of the rounds) and that cost as a ratio to the cost at the
first count; a linear set keeps the ratio near 1 (target: at most 1.5 at 100,000 against
1,000). A call the client refuses is printed with its error instead.
"""
from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from support.local_peers import KestaPeer, streaming_config  # noqa: E402
from support.streaming import CREDS  # noqa: E402

TARGET = 1.5


def chain(count: int):
    """`count` distinct option quote subscriptions: strikes and expirations of one root."""
    import corvexa

    out = []
    for i in range(count):
        expiration = f"2026{1 + i % 12:02d}{1 + (i // 12) % 28:02d}"
        strike = f"{100 + i // 336}.{i % 2 * 5}"
        right = "C" if i % 2 else "P"
        out.append(corvexa.Contract.option("SPXW", expiration=expiration, strike=strike, right=right).quote())
    return out


def open_session(face: str, peer, folder: Path):
    import corvexa

    config = streaming_config(peer, folder)
    if face == "StreamingClient":
        owner = corvexa.StreamingClient(CREDS, config)
        target = owner
    else:
        raise SystemExit("only the StreamingClient face needs no login peer here")
    target.start_streaming(lambda event: None)
    return owner, target


def measure(face: str, peer, folder: Path, subs, way: str) -> float | str:
    """Seconds per subscription of one run, or the refusal's text."""
    peer.reset()
    peer.settings(answer_subscribes=False)
    owner, target = open_session(face, peer, folder)
    try:
        t0 = time.perf_counter()
        if way == "loop":
            for s in subs:
                target.subscribe(s)
        else:
            target.subscribe_many(subs)
        took = time.perf_counter() - t0
        assert len(target.active_subscriptions()) == len(subs)
        return took / len(subs)
    except Exception as e:  # noqa: BLE001 - a refusal is the measure's outcome
        return f"refused: {e}"
    finally:
        owner.stop_streaming()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--counts", default="1000,10000,100000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--face", default="StreamingClient")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    with tempfile.TemporaryDirectory() as tmp, KestaPeer.started() as peer:
        rows = []
        for way in ("loop", "subscribe_many"):
            base = None
            for count in counts:
                subs = chain(count)
                runs = [measure(args.face, peer, Path(tmp), subs, way) for _ in range(args.rounds)]
                refused = [r for r in runs if isinstance(r, str)]
                if refused:
                    rows.append((way, count, refused[0], ""))
                    continue
                best = min(runs)
                base = base or best
                rows.append((way, count, f"{best * 1e6:.2f} us", f"{best / base:.2f}"))
        print(f"{'way':<16}{'count':>8}  {'per subscription':<20}ratio to {counts[0]:,}")
        for way, count, cost, ratio in rows:
            print(f"{way:<16}{count:>8,}  {cost:<20}{ratio}")
        ratios = [float(r[3]) for r in rows if r[3] and r[1] == counts[-1]]
        print(f"target: at most {TARGET} at {counts[-1]:,}; "
              f"{'met' if ratios and max(ratios) <= TARGET and len(ratios) == 2 else 'not met'}")


if __name__ == "__main__":
    main()
