"""What an idle live session costs in delay and in wake-ups:

    PYTHONPATH=build/python python bench/idle_session.py [--calls 300] [--seconds 3]
        [--face StreamingClient|Client.stream|both]

Against the local streaming peer, which records each frame's arrival on the system's
monotonic clock, a session with nothing else to do (no pings either way, no answers to
its subscribes) makes CALLS `subscribe()` calls one at a time, each once the peer has the
one before and after a pause of 1 to 50 ms more (so that the calls fall at every point of
whatever timer the io thread keeps). Per face it prints

  * the time from the call to the peer's read of its frame, median and 99th percentile;
  * the same for a minimal Python TLS client writing the same frame to the same peer (the
    floor: the loopback, TLS and the peer's own wake-up), and the session's median as a
    ratio to it;
  * how often the session's io thread (`kesta-io`) wakes while the session is idle:
    its context switches a second over SECONDS (/proc/self/task/*/status).

It exits non-zero when the median from call to peer exceeds 1 ms or its 99th
percentile 5 ms, on either face.
"""
from __future__ import annotations

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from peers import kesta_wire as kw  # noqa: E402
from peers.kesta_client import KestaClient  # noqa: E402
from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer, client_config, streaming_config  # noqa: E402
from support.streaming import CREDS  # noqa: E402

FACES = ("StreamingClient", "Client.stream")
MEDIAN_TARGET_MS, P99_TARGET_MS = 1.0, 5.0
IO_THREAD = "kesta-io"


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def arrivals(peer, conn: int, count: int) -> list[float]:
    """The arrival times of the connection's subscribe frames, once `count` are in."""
    return [f["t"] for f in peer.frames(conn, codes={kw.QUOTE})][:count]


def delays(peer, conn: int, send, calls: int) -> list[float]:
    """Seconds from each call of `send(n)` to the peer's read of its frame."""
    rng = random.Random(7)
    made = []
    frames = len(peer.frames(conn))
    for n in range(calls):
        time.sleep(rng.uniform(0.001, 0.050))
        made.append(time.monotonic())
        send(n)
        if not peer.wait(frames=frames + n + 1, timeout=10):
            sys.exit(f"the peer did not receive call {n}")
    return [a - m for a, m in zip(arrivals(peer, conn, calls), made)]


def floor(peer, calls: int) -> list[float]:
    """The same measure for a minimal Python client on a connection of its own."""
    peer.reset()
    with KestaClient(peer.port, peer.pin) as c:
        c.login()
        conn = peer.state()["logins"][-1]["conn"]
        return delays(peer, conn, lambda n: c.send(kw.QUOTE, kw.subscribe_payload(n + 1, kw.stock(f"F{n}"))), calls)


def io_thread_switches() -> int:
    """The context switches of this process's one `kesta-io` thread so far."""
    found = []
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != IO_THREAD:
                continue
            fields = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines())
        except OSError:
            continue  # a thread that ended meanwhile
        found.append(int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"]))
    if len(found) != 1:
        sys.exit(f"expected one {IO_THREAD} thread, found {len(found)}")
    return found[0]


def measure(face: str, peers, folder: Path, calls: int, seconds: float) -> tuple[list[float], float]:
    """The delays of one face's session, and its io thread's wake-ups a second while idle."""
    import corvexa

    login, orva, peer = peers
    peer.reset()
    peer.settings(answer_subscribes=False)
    config = streaming_config(peer, folder)
    # The server sends nothing while the session idles and takes its calls: a read deadline
    # past the whole run keeps the one connection.
    config.streaming_timeout_ms = 60_000
    if face == "StreamingClient":
        owner = target = corvexa.StreamingClient(CREDS, config)
    else:
        owner = corvexa.Client(api_key="k", config=client_config(login, orva, config=config))
        target = owner.stream
    try:
        target.start_streaming(lambda event: None)
        conn = peer.state()["logins"][-1]["conn"]
        time.sleep(0.2)  # past the login's own traffic
        before, t0 = io_thread_switches(), time.monotonic()
        time.sleep(seconds)
        wakeups = (io_thread_switches() - before) / (time.monotonic() - t0)
        measured = delays(peer, conn, lambda n: target.subscribe(corvexa.Contract.stock(f"S{n}").quote()), calls)
        return measured, wakeups
    finally:
        (owner.stop_streaming if face == "StreamingClient" else owner.close)()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--face", default="both", choices=(*FACES, "both"))
    args = ap.parse_args()
    faces = FACES if args.face == "both" else (args.face,)
    with (tempfile.TemporaryDirectory() as tmp, AuvrelPeer.started() as login,
          OrvaPeer.started() as orva, KestaPeer.started() as peer):
        base = floor(peer, args.calls)
        base_median = statistics.median(base)
        print(f"{'from a call to the peer':<34}{'median':>10}{'p99':>10}   ratio to the floor")
        print(f"{'floor (a Python TLS client)':<34}{base_median * 1e3:>8.3f}ms{percentile(base, 99) * 1e3:>8.3f}ms")
        met = True
        wakes = []
        for face in faces:
            measured, wakeups = measure(face, (login, orva, peer), Path(tmp), args.calls, args.seconds)
            median, p99 = statistics.median(measured) * 1e3, percentile(measured, 99) * 1e3
            met &= median <= MEDIAN_TARGET_MS and p99 <= P99_TARGET_MS
            print(f"{face:<34}{median:>8.3f}ms{p99:>8.3f}ms   {median / (base_median * 1e3):.1f}")
            wakes.append((face, wakeups))
        print()
        for face, wakeups in wakes:
            print(f"{face}: the idle io thread wakes {wakeups:.1f} times a second (over {args.seconds:g} s)")
        print(f"target: median at most {MEDIAN_TARGET_MS:g} ms, 99th percentile at most {P99_TARGET_MS:g} ms; "
              f"{'met' if met else 'not met'}")
    if not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
