"""How often a `stream_async(handler)` handler begins after its caller saw the stop:

    PYTHONPATH=build/python python bench/late_handlers.py [--client-cpus 8,9] [--server-cpus 5-7]
        [--processes 1,5,10] [--runs 60]

The local gRPC peer streams a quote pull of 400 chunks of 20 rows, a millisecond apart.
Each process runs RUNS calls on one event loop at the interpreter's default switch
interval, with a task that keeps the loop busy meanwhile; half of the calls are cancelled
after a few handler calls (`task.cancel()`), half end at a `timeout_ms`. A handler whose
first line runs once the caller has caught the CancelledError or the deadline's error is
a late one. Printed per number of processes at once on the client CPUs: the runs, the late
handlers, and how long after the caller's catch the latest began."""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from peers import orva_stubs  # noqa: E402
from peers.orva_chunks import b64  # noqa: E402
from python_road import parse_cpus  # noqa: E402
from support.local_peers import AuvrelPeer, OrvaPeer  # noqa: E402
from support.pulls import ENDPOINTS, chunks_for  # noqa: E402

ENDPOINT = "option_history_quote"

CHILD = """
import asyncio, json, sys, time
from types import SimpleNamespace
sys.path.insert(0, {tests!r})
import corvexa
from support.local_peers import client_config

config = client_config(SimpleNamespace(url={login_url!r}, ca_pem=None), SimpleNamespace(port={orva_port}, ca_pem=None))
config.bulk_fetch = "off"
c = corvexa.Client(api_key="k", config=config)
late = []

async def busy(done):
    while not done.is_set():
        sum(range(2000))
        await asyncio.sleep(0)

async def main():
    done = asyncio.Event()
    spinner = asyncio.ensure_future(busy(done))
    for run in range({runs}):
        seen, calls = [], []

        def handler(rows, seen=seen, calls=calls):
            if seen:
                late.append(time.monotonic() - seen[0])
            calls.append(len(rows))

        builder = c.market_data.{endpoint}_builder(*{args!r})
        if run % 2 == 0:
            task = asyncio.ensure_future(builder.stream_async(handler))
            while len(calls) < 2 + run % 5:
                await asyncio.sleep(0.001)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                seen.append(time.monotonic())
        else:
            try:
                await builder.timeout_ms(40 + 7 * (run % 9)).stream_async(handler)
            except corvexa.DeadlineExceededError:
                seen.append(time.monotonic())
        await asyncio.sleep(0.03)
    done.set()
    await spinner

asyncio.run(main())
print(json.dumps({{"late": late}}), flush=True)
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client-cpus", default="8,9", help="the CPUs of the calling processes (default 8,9)")
    parser.add_argument("--server-cpus", default="5-7", help="the CPUs of the peers (default 5-7)")
    parser.add_argument("--processes", default="1,5,10", help="processes at once (default 1,5,10)")
    parser.add_argument("--runs", type=int, default=60, help="calls per process (default 60)")
    args = parser.parse_args()
    client_cpus = parse_cpus(args.client_cpus)
    os.sched_setaffinity(0, parse_cpus(args.server_cpus))
    common = orva_stubs.load().common
    rpc, _, _, required = ENDPOINTS[ENDPOINT]
    with tempfile.TemporaryDirectory() as tmp, AuvrelPeer.started() as login, \
            OrvaPeer.started(Path(tmp) / "orva") as orva:
        orva.scenario({rpc: [{"chunks": b64(chunks_for(common, ENDPOINT, [20])), "chunk_count": 400,
                              "delay_ms_between": 1}]})
        code = textwrap.dedent(CHILD.format(tests=str(TESTS), login_url=login.url, orva_port=orva.port,
                                            endpoint=ENDPOINT, args=required, runs=args.runs))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        print(f"{args.runs} calls per process, client CPUs {args.client_cpus}")
        for processes in (int(p) for p in args.processes.split(",")):
            procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=env, preexec_fn=lambda: os.sched_setaffinity(0, client_cpus))
                     for _ in range(processes)]
            late, failed = [], []
            for p in procs:
                stdout, stderr = p.communicate(timeout=600)
                lines = stdout.decode().strip().splitlines()
                if p.returncode != 0 or not lines:
                    failed.append(stderr.decode().strip().splitlines()[-1:] or [f"status {p.returncode}"])
                    continue
                late += json.loads(lines[-1])["late"]
            line = f"{processes:>3} at once: {processes * args.runs:>5} runs, {len(late)} late"
            if late:
                line += f" (up to {max(late) * 1000:.1f} ms after the catch)"
            if failed:
                line += f"; {len(failed)} failed: {failed[0][0]}"
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
