"""What a subscription costs as a live session holds more of them:

    PYTHONPATH=build/python python bench/subscribe_scale.py [--counts 1000,10000,100000]
        [--rounds 3] [--face StreamingClient|Client.stream|both] [--cpus many|one|both]

Against the local streaming peer, which reads every request and answers each (a contract
id, then Subscribed), a fresh session per measure subscribes COUNT distinct contracts (a
chain of option quotes) two ways: one `subscribe()` call each in a loop, and
`subscribe_many()` of a list. Both faces are measured: a `StreamingClient`, and the stream
view of a `Client` (`Client.stream`, logged in at the local login peer). The calls go in
blocks (1,000 calls, or one list of 10,000), and the clock stops after each block until
the callback has seen the answer to every request sent: so the calls never outrun the
server (what is queued unsent stays well within the command queue), each block meets the
same answers arriving while it runs whatever the count, and what grows with the count is
the set the calls add to. It prints the seconds the calls
took per subscription (the best of the rounds) and that cost as a ratio to the cost at the
first count, and exits non-zero when a ratio at the last count exceeds the target (1.5 at
100,000 against 1,000) or a call was refused; a linear set keeps the ratio near 1. A call
the client refuses is printed with its error instead.

A third way, "loop ahead", makes the calls of a count in one go and waits for the answers
only after the clock has stopped: the loop then runs ahead of the connection as a script
does, past the command queue's bound at the larger counts, where a call waits for room
(back-pressure) until the server has read what fills the queue and the sockets' buffers.
Past those buffers its cost is the server's reading rate (this peer's, a Python program's),
not the client's, so it is printed beside the others and has no target; what it shows is
that every call is taken. With `--cpus both` (the default) the loops are measured again
with the whole process and its peers on one CPU (a child of this script, pinned), where the
loop outruns the session's threads at once; the target holds there too.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer, client_config, streaming_config  # noqa: E402
from support.streaming import CREDS  # noqa: E402

TARGET = 1.5
FACES = ("StreamingClient", "Client.stream")
WAYS = ("loop", "loop ahead", "subscribe_many")
UNTARGETED = {"loop ahead"}
# The subscriptions of one block: 1,000 calls in the loop, one list of 10,000; a loop ahead
# is one block of the whole count.
BLOCK = {"loop": 1000, "loop ahead": None, "subscribe_many": 10_000}
# Room for the events of a block's answers (a contract id, then the request's result),
# so none is dropped, and the same ring at every count.
RING = 1 << 15
# Seconds to wait for the answers to one block.
ANSWER_WAIT = 60.0


def chain(first: int, count: int):
    """`count` distinct option quote subscriptions from the `first`-th on: strikes and
    expirations of one root."""
    import corvexa

    out = []
    for i in range(first, first + count):
        expiration = f"2026{1 + i % 12:02d}{1 + (i // 12) % 28:02d}"
        strike = f"{100 + i // 336}.{i % 2 * 5}"
        right = "C" if i % 2 else "P"
        out.append(corvexa.Contract.option("SPXW", expiration=expiration, strike=strike, right=right).quote())
    return out


class Answers:
    """The callback: counts the answers to subscribe requests, and wakes a waiter at a count."""

    def __init__(self) -> None:
        import corvexa

        self.kind = corvexa.ReqResponse
        self.seen = 0
        self.cond = threading.Condition()

    def __call__(self, event) -> None:
        if isinstance(event, self.kind):
            with self.cond:
                self.seen += 1
                self.cond.notify_all()

    def wait(self, count: int, timeout: float) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: self.seen >= count, timeout)


def open_session(face: str, peers, folder: Path, callback):
    """The face's client (what is closed afterwards) and the object subscribed on."""
    import corvexa

    login, orva, peer = peers
    config = streaming_config(peer, folder)
    config.streaming_ring_size = RING
    if face == "StreamingClient":
        owner = corvexa.StreamingClient(CREDS, config)
        target = owner
    else:
        owner = corvexa.Client(api_key="k", config=client_config(login, orva, config=config))
        target = owner.stream
    target.start_streaming(callback)
    return owner, target


def close(face: str, owner) -> None:
    if face == "StreamingClient":
        owner.stop_streaming()
    else:
        owner.close()


def measure(face: str, peers, folder: Path, count: int, way: str) -> float | str:
    """Seconds per subscription of one run, or the refusal's text."""
    peer = peers[2]
    peer.reset()  # every subscribe answered
    answers = Answers()
    owner, target = open_session(face, peers, folder, answers)
    try:
        took = 0.0
        size = BLOCK[way] or count
        for start in range(0, count, size):
            # Made afresh for each block, so that every block's calls find their arguments
            # as recently made as the first's.
            block = chain(start, min(size, count - start))
            t0 = time.perf_counter()
            if way != "subscribe_many":
                for s in block:
                    target.subscribe(s)
            else:
                target.subscribe_many(block)
            took += time.perf_counter() - t0
            if not answers.wait(start + len(block), ANSWER_WAIT):
                return (f"refused: {answers.seen} of {start + len(block)} answers seen "
                        f"({target.dropped_event_count()} events dropped)")
        assert len(target.active_subscriptions()) == count
        return took / count
    except Exception as e:  # noqa: BLE001 - a refusal is the measure's outcome
        return f"refused: {e}"
    finally:
        close(face, owner)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--counts", default="1000,10000,100000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--face", default="both", choices=(*FACES, "both"))
    ap.add_argument("--cpus", default="both", choices=("many", "one", "both"))
    ap.add_argument("--ways", default=",".join(WAYS))
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    faces = FACES if args.face == "both" else (args.face,)
    ways = tuple(args.ways.split(","))
    one_cpu_met = True
    if args.cpus == "both":
        # The loops again in a child pinned, with the peers it starts, to one CPU.
        cpu = min(os.sched_getaffinity(0))
        child = [sys.executable, __file__, "--counts", args.counts, "--rounds", str(args.rounds), "--face", args.face,
                 "--cpus", "one", "--ways", "loop,loop ahead"]
        one_cpu_met = subprocess.run(child, preexec_fn=lambda: os.sched_setaffinity(0, {cpu})).returncode == 0
    if args.cpus == "one":
        print(f"on one CPU ({sorted(os.sched_getaffinity(0))}):")
    with (tempfile.TemporaryDirectory() as tmp, AuvrelPeer.started() as login,
          OrvaPeer.started() as orva, KestaPeer.started() as peer):
        rows = []
        for face in faces:
            for way in ways:
                base = None
                for count in counts:
                    runs = [measure(face, (login, orva, peer), Path(tmp), count, way) for _ in range(args.rounds)]
                    refused = [r for r in runs if isinstance(r, str)]
                    if refused:
                        rows.append((face, way, count, refused[0], ""))
                        continue
                    best = min(runs)
                    base = base or best
                    rows.append((face, way, count, f"{best * 1e6:.2f} us", f"{best / base:.2f}"))
        print(f"{'face':<18}{'way':<16}{'count':>8}  {'per subscription':<20}ratio to {counts[0]:,}")
        for face, way, count, cost, ratio in rows:
            print(f"{face:<18}{way:<16}{count:>8,}  {cost:<20}{ratio}")
        last = [r for r in rows if r[2] == counts[-1]]
        met = len(last) == len(faces) * len(ways) and all(
            r[4] and (r[1] in UNTARGETED or float(r[4]) <= TARGET) for r in last)
        print(f"target: at most {TARGET} at {counts[-1]:,} (not for {', '.join(sorted(UNTARGETED))}); "
              f"{'met' if met else 'not met'}")
    if not (met and one_cpu_met):
        sys.exit(1)


if __name__ == "__main__":
    main()
