"""A live session read through TLS over loopback, against the decode of the same frames:

    python bench/live_tls.py [--build build] [--rows 1000000]
        [--rounds 3] [--baseline-build OTHER_BUILD ...]
        [--server-cpus 12 --client-cpus 8-11] [--baseline-target 1.02]

Records the decode benchmark's stream (bench/kesta_decode.py: contract assignments, then
ROWS delta-coded tick rows) and replays it to a `StreamingClient` from a local TLS server
that costs the client nothing it can wait on: once the session's login is answered it
encrypts the whole recording ahead (records of the most plaintext TLS allows), and on the
session's first subscribe writes the ciphertext to the socket as fast as loopback takes
it. Each session runs in a fresh process of the build under test, with a ring that holds
every event, so its io thread never waits for the Python callback. Per session it prints

  * the io thread's (`kesta-io`) CPU time per event, from the subscribe until it has
    published the whole replay (/proc's schedstat of the thread: time on a CPU, in
    nanoseconds), while the callback holds the replay's first event;
  * the io thread's wall-clock time per event: from the first data event's `received_at_ns`
    to the last's, over the data events between (what a user reading the stamps sees; it
    counts the waits on the socket and on a shared CPU too, which the CPU time does not);
  * the events a second the Python callback then gets, draining the ring;

and, in the same rounds, the minimal decoder (`kesta_reference`, bench/kesta_reference.cpp)
reading the same frames from memory with no TLS, as the floor. The figure judged is the io
thread's time per event over the floor's (the medians of the rounds): the decode with
everything a live session adds to it, the TLS read first. With --baseline-build (once or
more), other build trees' modules run interleaved with this one's, each round in another
order, so that a change is measured before and after in one run, and the build under test's
io thread figures are printed over each baseline's, per round (the sessions of one round
ran side by side) and as the median of those ratios. It exits non-zero when a session of
the build under test lost events or its ratio passes the target; a baseline's figures are
printed beside it, marked when they miss the target, and decide nothing, unless
--baseline-target is given: then the build under test also fails when the median of its
per-round wall-clock ratios to a baseline passes that. --server-cpus and --client-cpus pin
the replaying server (this process, and the minimal decoder) and each session's process to
CPUs of their own (a list as taskset takes it, e.g. 8-11 or 3,5), which a machine shared
with other work needs for a difference of a few per cent to show.
"""
from __future__ import annotations

import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from peers import certs  # noqa: E402
from peers import kesta_wire as kw  # noqa: E402

# The io thread's time per event may be at most this many times the minimal decoder's
# over the same frames without TLS.
TARGET = 2.5
IO_THREAD = "kesta-io"
# More slots than events, so the io thread never meets a full ring: at least this many.
RING_SLOTS = 1 << 20
SESSION_LIMIT_S = 120.0
# The name the build under test is reported by; the baselines are the others.
UNDER_TEST = "library"


class Replayer:
    """A TLS server on loopback for one session at a time: answers the login, then, on the
    first subscribe, writes the recording as ciphertext encrypted before it was asked for."""

    def __init__(self, cert_dir: Path, recording: bytes) -> None:
        self.recording = recording
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert_dir / "server.pem", cert_dir / "server.key")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.error: BaseException | None = None

    def close(self) -> None:
        self.listener.close()

    def serve_one(self) -> threading.Thread:
        def run() -> None:
            try:
                self._session()
            except BaseException as e:  # noqa: BLE001 - reported by the caller
                self.error = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def _session(self) -> None:
        self.listener.settimeout(SESSION_LIMIT_S)
        raw, _ = self.listener.accept()
        with raw:
            raw.settimeout(SESSION_LIMIT_S)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    if not self._feed(raw, incoming):
                        return
            raw.sendall(outgoing.read())
            frames = self._frames(raw, tls, incoming)
            if next(c for c in frames if c in (kw.CREDENTIALS, None)) is None:
                return
            tls.write(kw.frame(kw.METADATA, b"bench-permissions"))
            raw.sendall(outgoing.read())
            tls.write(self.recording)
            ciphertext = outgoing.read()
            if next(c for c in frames if c in (kw.QUOTE, None)) is None:
                return
            raw.sendall(ciphertext)
            # The client's STOP and close end the session; what else it sends is dropped.
            for _ in frames:
                pass

    @staticmethod
    def _feed(raw: socket.socket, incoming: ssl.MemoryBIO) -> bool:
        data = raw.recv(65536)
        if not data:
            return False
        incoming.write(data)
        return True

    def _frames(self, raw: socket.socket, tls: ssl.SSLObject, incoming: ssl.MemoryBIO):
        """The codes of the client's frames as they come; None once its connection ends."""
        buf = bytearray()
        while True:
            try:
                data = tls.read(65536)
            except ssl.SSLWantReadError:
                if not self._feed(raw, incoming):
                    yield None
                    return
                continue
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                data = b""
            if not data:  # the client's close message
                yield None
                return
            buf += data
            got, used = kw.split_frames(buf)
            del buf[:used]
            for code, _ in got:
                yield code


def thread_cpu_ns(name: str) -> int:
    """Time on a CPU of this process's one thread called `name`, in nanoseconds."""
    found = []
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                found.append(int((task / "schedstat").read_text().split()[0]))
        except OSError:
            continue
    if len(found) != 1:
        sys.exit(f"expected one {name} thread, found {len(found)}")
    return found[0]


def settle(session, events: int, limit: float) -> bool:
    """Until the io thread has published the whole replay: the ring hands slots back only
    once a drain step's callbacks are over, so while the callback holds the replay's first
    event the ring holds all `events` of it once the last is published."""
    end = time.monotonic() + limit
    while session.ring_occupancy() < events:
        if time.monotonic() >= end:
            return False
        time.sleep(0.005)
    return True


def ring_slots(events: int) -> int:
    """A ring size whose data room (all but 1/64 of it) holds `events` and the login's."""
    need = events + events // 63 + 64
    return max(RING_SLOTS, 1 << (need - 1).bit_length())


def cpu_list(text: str | None) -> set[int] | None:
    """A CPU list as taskset takes it ("8-11", "3,5,7-8"), or None."""
    if not text:
        return None
    cpus: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def pinned(cpus: set[int] | None):
    """A preexec_fn that pins the child to `cpus`, or None."""
    return None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))


def client(port: int, pin: str, events: int, folder: Path) -> None:
    """One session in this process, which waits for `events` callbacks (the contract
    assignments among them). The callback holds the replay's first event until the io
    thread has published the rest, so the io thread's figure is its own, not one that
    shares cache lines with the consumer, and the callback's figure is its own too.
    Prints {"events", "io_ns", "span_ns", "data", "delivered", "seconds", "dropped",
    "finished"}: span_ns from the first data event's received_at_ns to the last's, over
    `data` data events."""
    import corvexa
    from support.streaming import CREDS

    env = folder / "bench.env"
    env.write_text(f"VELQUOR_STREAMING_TYPE=DEV\nVELQUOR_STREAMING_HOST=localhost\nVELQUOR_STREAMING_PORT={port}\n")
    config = corvexa.Config.from_dotenv(str(env))
    config._streaming_pin_sha256 = pin
    config._streaming_allowed_hosts = ["localhost"]
    config.streaming_ping_interval_ms = 100_000
    config.streaming_timeout_ms = 60_000
    config.streaming_ring_size = ring_slots(events)
    config.wait_mode = "park"

    seen = 0
    goal = -1
    holding = False
    data, first_at, last_at = 0, 0, 0
    held, release, done = threading.Event(), threading.Event(), threading.Event()

    def on_event(event) -> None:
        nonlocal seen, data, first_at, last_at
        at = getattr(event, "received_at_ns", None)
        if at is not None:
            if data == 0:
                first_at = at
            last_at = at
            data += 1
        if holding:
            held.set()
            release.wait(SESSION_LIMIT_S)
        seen += 1
        if seen == goal:
            done.set()

    session = corvexa.StreamingClient(CREDS, config)
    session.start_streaming(on_event)
    try:
        time.sleep(0.05)  # what the login delivers (its metadata) is in
        goal = seen + events
        holding = True
        cpu0 = thread_cpu_ns(IO_THREAD)
        session.subscribe(corvexa.Contract.stock("S000").quote())
        finished = held.wait(SESSION_LIMIT_S) and settle(session, events, SESSION_LIMIT_S)
        io_ns = thread_cpu_ns(IO_THREAD) - cpu0
        start = seen
        holding = False
        t0 = time.perf_counter()
        release.set()
        finished = done.wait(SESSION_LIMIT_S) and finished
        seconds = time.perf_counter() - t0
        dropped = session.dropped_event_count()
    finally:
        release.set()
        session.stop_streaming()
    print(json.dumps({"events": seen - (goal - events), "io_ns": io_ns, "span_ns": last_at - first_at, "data": data,
                      "delivered": seen - start, "seconds": seconds, "dropped": dropped, "finished": finished}))


def native(program: Path, stream: Path, cpus: set[int] | None = None) -> dict:
    line = subprocess.run([str(program), str(stream)], check=True, capture_output=True, text=True,
                          preexec_fn=pinned(cpus)).stdout
    return json.loads(line.strip().splitlines()[-1])


def session(build: Path, replayer: Replayer, pin: str, events: int, folder: Path,
            cpus: set[int] | None = None) -> dict:
    server = replayer.serve_one()
    env = dict(os.environ, PYTHONPATH=str(build.resolve() / "python"))
    out = subprocess.run([sys.executable, __file__, "--client", str(replayer.port), pin, str(events), str(folder)],
                         env=env, capture_output=True, text=True, timeout=SESSION_LIMIT_S + 30,
                         preexec_fn=pinned(cpus))
    # A session that failed says why at once; the server's thread then ends at its time-out.
    if out.returncode != 0:
        sys.exit(f"the session of {build} failed:\n{out.stderr}")
    server.join(SESSION_LIMIT_S)
    if replayer.error is not None:
        sys.exit(f"the server failed: {replayer.error!r}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def wall_ns(s: dict) -> float:
    """The io thread's wall-clock time per data event, from the stamps of the first and last."""
    return s["span_ns"] / max(s["data"] - 1, 1)


def report(builds: dict[str, Path], runs: dict[str, list[dict]], minimal: list[float], events: int,
           callbacks: int, baseline_target: float | None = None) -> bool:
    """Prints each build's figures over the rounds, and whether the build under test
    (UNDER_TEST) met the target: only its sessions decide that. A baseline is measured to
    compare with, so one that misses the target (an older build, say) is marked so and
    fails nothing; with `baseline_target`, the build under test also fails when the median
    of its per-round wall-clock ratios to a baseline passes it."""
    met = False
    for name, build in builds.items():
        sessions = runs[name]
        lost = [s for s in sessions if not s["finished"] or s["events"] != callbacks or s["dropped"]]
        io = [s["io_ns"] / events for s in sessions]
        rate = [s["delivered"] / s["seconds"] / 1e6 for s in sessions]
        ratio = statistics.median(io) / statistics.median(minimal)
        meets = ratio <= TARGET and not lost
        if name == UNDER_TEST:
            met = meets
        print(f"{name} ({build}):")
        print(f"  io thread through TLS: {min(io):.0f}-{max(io):.0f} ns an event (median"
              f" {statistics.median(io):.0f}), {ratio:.2f}x the minimal"
              f" decoder (target <= {TARGET:g}{'' if meets else ', missed'}); Python callback:"
              f" {min(rate):.2f}-{max(rate):.2f} million events/s")
        wall = [wall_ns(s) for s in sessions]
        print(f"  io thread's wall clock, first to last data event: {min(wall):.1f}-{max(wall):.1f} ns an event"
              f" (median {statistics.median(wall):.1f})")
        if lost:
            print(f"  WARNING: sessions lost events: {lost}")
    # The build under test over each baseline, round by round: a round's sessions ran one
    # after the other, so they shared the machine's load of the moment.
    for name in builds:
        if name == UNDER_TEST:
            continue
        for label, figure in (("wall clock", wall_ns), ("CPU time", lambda s: s["io_ns"])):
            ratios = [figure(a) / figure(b) for a, b in zip(runs[UNDER_TEST], runs[name])]
            median = statistics.median(ratios)
            judged = label == "wall clock" and baseline_target is not None
            missed = judged and median > baseline_target
            met = met and not missed
            print(f"{UNDER_TEST} over {name}, io thread's {label}: {min(ratios):.3f}-{max(ratios):.3f}x a round,"
                  f" median {median:.3f}x, slower in {sum(r > 1 for r in ratios)} of {len(ratios)}"
                  + (f" (target <= {baseline_target:g}{', missed' if missed else ''})" if judged else ""))
    print(f"target {'met' if met else 'NOT met'} by the build under test")
    return met


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=Path, default=ROOT / "build")
    ap.add_argument("--baseline-build", type=Path, action="append", default=[],
                    help="another build tree, run interleaved (a before/after); may be given more than once")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cpus", help="CPUs of the replaying server and the minimal decoder, e.g. 12")
    ap.add_argument("--client-cpus", help="CPUs of each session's process, e.g. 8-11")
    ap.add_argument("--baseline-target", type=float,
                    help="fail when the build under test's median per-round wall-clock ratio to a baseline passes this")
    ap.add_argument("--client", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.client:
        port, pin, events, folder = args.client
        client(int(port), pin, int(events), Path(folder))
        return

    from kesta_decode import record

    builds = {UNDER_TEST: args.build}
    for n, other in enumerate(args.baseline_build, 1):
        builds[f"baseline {n}" if len(args.baseline_build) > 1 else "baseline"] = other
    server_cpus, client_cpus = cpu_list(args.server_cpus), cpu_list(args.client_cpus)
    if server_cpus is not None:
        os.sched_setaffinity(0, server_cpus)  # the replayer's thread starts from this one
    floor = args.build / "bench" / "kesta_reference"
    if not floor.exists():
        sys.exit(f"{floor} not built")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        pin = certs.write_bundle(folder / "tls", ["localhost"], ["127.0.0.1"])
        t0 = time.perf_counter()
        recording = record(args.rows)
        stream = folder / "stream.bin"
        stream.write_bytes(recording)
        print(f"recorded {args.rows:,} tick rows ({len(recording):,} bytes) in {time.perf_counter() - t0:.1f}s")
        # Every frame is one callback: the ticks and the contract assignments before them.
        callbacks = len(kw.split_frames(recording)[0])
        replayer = Replayer(folder / "tls", recording)
        events = native(floor, stream, server_cpus)["events"]

        runs: dict[str, list[dict]] = {name: [] for name in builds}
        minimal: list[float] = []
        try:
            for r in range(args.rounds):
                minimal.append(native(floor, stream, server_cpus)["seconds"] / events * 1e9)
                order = list(builds.items())
                order = order[r % len(order):] + order[:r % len(order)]
                for name, build in order:
                    runs[name].append(session(build, replayer, pin, callbacks, folder, client_cpus))
        finally:
            replayer.close()

        print(f"{events:,} tick events a session, {args.rounds} rounds (ranges over the rounds; medians judged;"
              f" a machine shared with other work moves them)")
        print(f"minimal decoder, no TLS: {min(minimal):.0f}-{max(minimal):.0f} ns an event"
              f" (median {statistics.median(minimal):.0f})")
        met = report(builds, runs, minimal, events, callbacks, args.baseline_target)
    if not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
