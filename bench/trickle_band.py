"""How thin a trickle a live session still sees as reading: a subscribe() loop runs past the
session's queue bound against the streaming peer's throttled relay (a 2 KiB receive buffer,
network-sized segments), and each try records whether the waiting call was refused as one
that stopped reading (and how long it had waited) or kept waiting for `--hold` seconds.

    PYTHONPATH=build/python python bench/trickle_band.py --rates 416,448,480,512,544 \
        --tries 4 --face both --out band.jsonl

One JSON line a try: face, rate, outcome ("refused", "waiting", or what else ended the
loop), the wait before a refusal, and the bytes the server read meanwhile. Run copies side
by side on separate CPUs (taskset), some beside busy loops on the same CPUs, to see the
band on a quiet and on a busy machine. The rates are tried in turn, so a change of load
falls on all of them.
"""
from __future__ import annotations

import argparse
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import corvexa  # noqa: E402
from corvexa import Contract  # noqa: E402
from peers import certs  # noqa: E402
from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer  # noqa: E402
from support.streaming import open_owner  # noqa: E402

BOUND = 16384  # the session's queue, in requests
FACES = ("Client.stream", "StreamingClient")


class Loop:
    """subscribe() in a loop on a thread until a call raises; when the loop first passed
    the bound (its calls begin to wait) and the exception that ended it."""

    def __init__(self, target) -> None:
        self.target, self.taken, self.error, self.error_at, self.past_bound_at = target, 0, None, None, None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            for n in range(5_000_000):
                self.target.subscribe(Contract.stock(f"S{n}").quote())
                self.taken += 1
                if self.taken == BOUND:
                    self.past_bound_at = time.monotonic()
        except BaseException as e:  # noqa: BLE001 - recorded
            self.error, self.error_at = e, time.monotonic()


def one_try(face: str, rate: int, timeout_ms: int, hold: float, peer, auvrel, orva, folder: Path) -> dict:
    peer.reset()
    peer.settings(read_bytes_per_s=rate, answer_subscribes=False, ping_interval_ms=100)
    owner = open_owner(face, peer, auvrel, orva, folder, streaming_timeout_ms=timeout_ms, reconnect_replay_pace_ms=0)
    target = owner if face == "StreamingClient" else owner.stream
    record: dict = {"face": face, "rate": rate, "timeout_ms": timeout_ms}
    try:
        target.start_streaming(lambda event: None)
        conn = peer.state()["logins"][-1]["conn"]
        loop = Loop(target)
        began = time.monotonic()
        while loop.past_bound_at is None and loop.thread.is_alive() and time.monotonic() - began < 30:
            time.sleep(0.01)
        read_before = peer.connections()[conn]["read_bytes"]
        loop.thread.join(hold)
        logins = len(peer.state()["logins"])
        record["read_bytes"] = peer.connections()[conn]["read_bytes"] - read_before
        if loop.thread.is_alive():
            record["outcome"] = "waiting"
        elif isinstance(loop.error, corvexa.NetworkError) and "stopped reading" in str(loop.error) and logins == 1:
            waited = loop.error_at - (loop.past_bound_at or began)
            # A join that came back late (a stalled machine) saw a refusal past the hold:
            # the call had kept waiting for all of it.
            record["outcome"] = "refused" if waited <= hold else "waiting"
            record["waited_s"] = round(waited, 2)
        else:
            record["outcome"] = f"{type(loop.error).__name__}: {loop.error}"[:200]
            record["logins"] = logins
    finally:
        (owner.stop_streaming if face == "StreamingClient" else owner.close)()
    return record


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rates", required=True, help="bytes a second, comma-separated")
    parser.add_argument("--tries", type=int, default=4, help="tries of each rate and face")
    parser.add_argument("--face", choices=(*FACES, "both"), default="both")
    parser.add_argument("--timeout-ms", type=int, default=corvexa.Config.production().streaming_timeout_ms)
    parser.add_argument("--hold", type=float, default=0.0,
                        help="seconds a call may wait before it counts as kept waiting (default: the time-out)")
    parser.add_argument("--out", required=True, help="JSON lines, appended")
    args = parser.parse_args()
    rates = [int(r) for r in args.rates.split(",")]
    faces = FACES if args.face == "both" else (args.face,)
    hold = args.hold or args.timeout_ms / 1000
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "certs").mkdir()
        certs.write_bundle(work / "certs", ["localhost"], ["127.0.0.1"])
        (work / "orva").mkdir()
        with KestaPeer.started(work / "certs") as peer, AuvrelPeer.started() as auvrel, \
                OrvaPeer.started(work / "orva") as orva, open(args.out, "a") as out:
            for n in range(args.tries):
                for rate in rates:
                    for face in faces:
                        folder = work / f"try-{n}-{rate}-{face}"
                        folder.mkdir()
                        record = one_try(face, rate, args.timeout_ms, hold, peer, auvrel, orva, folder)
                        out.write(json.dumps(record) + "\n")
                        out.flush()
                        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main()
