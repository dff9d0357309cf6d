"""How soon a stop ends a long pull, and what the pull costs after it:

    PYTHONPATH=build/python python bench/stop_latency.py [--client-cpus 8,9] [--server-cpus 5-7]
        [--processes 10] [--at 0.3,0.6,1.0] [--runs 3] [--roads TEXT,...]

The local gRPC peer (plain-text HTTP/2) answers a quote pull of 6,400,000 rows: 160
messages of one 40,000-row chunk, and a text list (`option_list_symbols`) of 6,400,000
texts: 64 messages of 100,000. Each run is a fresh process on the client CPUs that
starts the pull and stops it AT seconds after the call, by one of the roads:

  * `list() Ctrl-C`: SIGINT to the process while `list()` waits; from the signal to the
    `KeyboardInterrupt` out of the call;
  * `list_async() cancelled`: the awaiting task cancelled; from `cancel()` to the
    `CancelledError` in the task that awaited the pull;
  * `stream(handler) raises`: the first handler call after AT raises; from that raise to
    the exception out of `stream()`;
  * `stream_async(handler) cancelled`: the task awaiting `stream_async` cancelled; from
    `cancel()` to its `CancelledError`;
  * `text list() Ctrl-C`: SIGINT while the text list's call waits, as for `list()`;
  * `text list() timeout_ms`: the call made with `timeout_ms` of AT seconds; from that
    deadline to the `DeadlineExceededError` (an answer returned past it is counted apart);
  * `text list() whole`: the call left alone; its latency is the whole call's time.

Then the process sleeps 2 s and says how much CPU time it used meanwhile: the work the
stopped pull went on doing. Each setting runs with one process alone (quiet) and with
`--processes` of them at once on the same client CPUs (under load). Printed per road,
point and load: the latency's median and maximum over the runs, the CPU time after the
stop's median and maximum, the median of its user time (the rest is the system's, mostly
handing back the pages of the rows dropped), and the largest growth of the resident memory
from before the call to the end of those 2 s (what is kept for reuse is handed back after
a second without use). A run whose pull ended before its stop is counted apart."""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from peers import orva_stubs  # noqa: E402
from python_road import parse_cpus  # noqa: E402
from peers.orva_chunks import b64, table_chunk  # noqa: E402
from support.local_peers import AuvrelPeer, OrvaPeer  # noqa: E402
from support.pulls import ENDPOINTS, chunks_for  # noqa: E402

ENDPOINT = "option_history_quote"
CHUNK_ROWS, MESSAGES = 40_000, 160
TEXT_ENDPOINT = "option_list_symbols"
TEXT_ROWS, TEXT_MESSAGES = 100_000, 64
ROADS = ("list() Ctrl-C", "list_async() cancelled", "stream(handler) raises", "stream_async(handler) cancelled",
         "text list() Ctrl-C", "text list() timeout_ms", "text list() whole")

CHILD = """
import asyncio, json, os, signal, sys, threading, time
from types import SimpleNamespace
sys.path.insert(0, {tests!r})
import corvexa
from support.local_peers import client_config

road, at = {road!r}, {at!r}
login = SimpleNamespace(url={login_url!r}, ca_pem=None)
orva = SimpleNamespace(port={orva_port}, ca_pem=None)
c = corvexa.Client(api_key="k", config=client_config(login, orva))
builder = c.market_data.{endpoint}_builder(*{args!r})
stopped, raised, done, late = [], [], [], []

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

rss_before = rss()

def stop_at(action):
    def run():
        stopped.append(time.monotonic())
        action()
    threading.Timer(at, run).start()

if road in ("list() Ctrl-C", "text list() Ctrl-C"):
    stop_at(lambda: signal.raise_signal(signal.SIGINT))
    try:
        builder.list()
        done.append(True)
    except KeyboardInterrupt:
        raised.append(time.monotonic())
elif road == "text list() timeout_ms":
    stopped.append(time.monotonic() + at)
    try:
        builder.timeout_ms(int(at * 1000)).list()
        done.append(True)
        late.append(time.monotonic() - stopped[0])
    except corvexa.DeadlineExceededError:
        raised.append(time.monotonic())
elif road == "text list() whole":
    stopped.append(time.monotonic())
    builder.list()
    raised.append(time.monotonic())
elif road == "stream(handler) raises":
    start = time.monotonic()
    def handler(rows):
        if time.monotonic() - start >= at:
            stopped.append(time.monotonic())
            raise ValueError("stop")
    try:
        builder.stream(handler)
        done.append(True)
    except ValueError:
        raised.append(time.monotonic())
else:
    async def main():
        loop = asyncio.get_running_loop()
        if road == "list_async() cancelled":
            task = asyncio.ensure_future(builder.list_async())
        else:
            task = asyncio.ensure_future(builder.stream_async(lambda rows: None))
        def cancel():
            stopped.append(time.monotonic())
            task.cancel()
        loop.call_later(at, cancel)
        try:
            await task
            done.append(True)
        except asyncio.CancelledError:
            raised.append(time.monotonic())
    asyncio.run(main())

cpu, t0 = time.process_time(), os.times()
time.sleep(2.0)
cpu_after = time.process_time() - cpu
t1 = os.times()
print(json.dumps({{"finished": bool(done), "latency": raised[0] - stopped[0] if raised and stopped else None,
                  "cpu_after": cpu_after, "user_after": t1.user - t0.user, "rss_growth": rss() - rss_before,
                  "late": late[0] if late else None}}),
      flush=True)
"""


def run_batch(code: str, processes: int, cpus: set[int]) -> list[dict]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus)) for _ in range(processes)]
    out = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=300)
        lines = stdout.decode().strip().splitlines()
        if p.returncode != 0 or not lines:
            out.append({"error": stderr.decode()[-500:] or f"status {p.returncode}"})
            continue
        out.append(json.loads(lines[-1]))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client-cpus", default="8,9", help="the CPUs of the pulling processes (default 8,9)")
    parser.add_argument("--server-cpus", default="5-7", help="the CPUs of the peers (default 5-7)")
    parser.add_argument("--processes", type=int, default=10, help="processes at once under load (default 10)")
    parser.add_argument("--at", default="0.3,0.6,1.0", help="seconds after the call the stop comes")
    parser.add_argument("--runs", type=int, default=3, help="runs (batches under load) per setting (default 3)")
    parser.add_argument("--roads", default="", help="only the roads whose name holds one of these texts")
    args = parser.parse_args()
    wanted = [w for w in args.roads.split(",") if w]
    roads = [r for r in ROADS if not wanted or any(w in r for w in wanted)]
    points = [float(p) for p in args.at.split(",")]
    client_cpus = parse_cpus(args.client_cpus)
    os.sched_setaffinity(0, parse_cpus(args.server_cpus))
    common = orva_stubs.load().common
    rpc, _, _, required = ENDPOINTS[ENDPOINT]
    chunk = chunks_for(common, ENDPOINT, [CHUNK_ROWS])
    text_rpc, text_headers, _, text_required = ENDPOINTS[TEXT_ENDPOINT]
    texts = table_chunk(common, text_headers, [[("text", f"SYM{i:07d}")] for i in range(TEXT_ROWS)])
    with tempfile.TemporaryDirectory() as tmp, AuvrelPeer.started() as login, \
            OrvaPeer.started(Path(tmp) / "orva") as orva:
        orva.scenario({rpc: [{"chunks": b64(chunk), "chunk_count": MESSAGES}],
                       text_rpc: [{"chunks": b64([texts]), "chunk_count": TEXT_MESSAGES}]})
        print(f"{MESSAGES} messages of {CHUNK_ROWS:,} quote rows, {TEXT_MESSAGES} of {TEXT_ROWS:,} texts; "
              f"client CPUs {args.client_cpus}, {args.runs} runs per setting")
        print(f"{'road':<34} {'at':>4} {'load':>6}  {'latency median / max':>22}  {'CPU after median / max':>24}"
              f"  {'of it user':>10}  {'RSS growth':>11}")
        for road in roads:
            for at in points:
                for processes in (1, args.processes):
                    text = road.startswith("text list")
                    code = textwrap.dedent(CHILD.format(tests=str(TESTS), road=road, at=at, login_url=login.url,
                                                        orva_port=orva.port,
                                                        endpoint=TEXT_ENDPOINT if text else ENDPOINT,
                                                        args=text_required if text else required))
                    results = [r for _ in range(args.runs) for r in run_batch(code, processes, client_cpus)]
                    errors = [r["error"] for r in results if "error" in r]
                    stopped = [r for r in results if "error" not in r and r["latency"] is not None]
                    lat = [r["latency"] for r in stopped]
                    cpu = [r["cpu_after"] for r in stopped]
                    user = [r["user_after"] for r in stopped]
                    rss = [r["rss_growth"] / (1 << 20) for r in stopped]
                    load = "quiet" if processes == 1 else f"x{processes}"
                    line = f"{road:<34} {at:>4} {load:>6}  "
                    if lat:
                        line += f"{statistics.median(lat):>10.3f} / {max(lat):<6.3f} s  " \
                                f"{statistics.median(cpu):>10.3f} / {max(cpu):<6.3f} s  " \
                                f"{statistics.median(user):>8.3f} s  {max(rss):>7.1f} MiB"
                    past = [r["late"] for r in results if (r.get("late") or 0) > 0]
                    finished = sum(1 for r in results if r.get("finished")) - len(past)
                    if past:
                        line += f"  ({len(past)} answered {max(past):.3f} s past the deadline at most)"
                    if finished:
                        line += f"  ({finished} finished before the stop)"
                    if errors:
                        line += f"  ({len(errors)} failed: {errors[0].strip().splitlines()[-1]})"
                    print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
