"""Two installed builds of the module side by side: `python bench/module_builds.py PYTHON PYTHON`.

Each PYTHON is the interpreter of an environment where a wheel of this library (and
pyarrow) is installed, say the stable-ABI wheel and a version-specific one of the same
commit, both under one CPython. The local peers (under this interpreter) serve 1,000,000
option quote rows in full-size chunks, as bench/python_road.py's pull does; each round
starts one fresh process per build, alternating which goes first, so both meet the same
load. A process pulls the rows (the cold pull, then the best of WARM_RUNS) and converts
them with `to_arrow()` (best of WARM_RUNS). The medians over the rounds are printed, and
the median over the rounds of each build's ratio to the first one given.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import python_road as road


def client_side(login_url: str, port: int) -> dict:
    import pyarrow  # noqa: F401  (imported before the clock, as a user's program has it)

    with road.bench_client(login_url, port, None) as client:
        started = time.perf_counter()
        rows = road.pull_quotes(client)
        cold = time.perf_counter() - started
        n = len(rows)
        warm_pull = to_arrow = float("inf")
        for _ in range(road.WARM_RUNS):
            del rows
            started = time.perf_counter()
            rows = road.pull_quotes(client)
            warm_pull = min(warm_pull, time.perf_counter() - started)
        for _ in range(road.WARM_RUNS):
            started = time.perf_counter()
            table = rows.to_arrow()
            to_arrow = min(to_arrow, time.perf_counter() - started)
            assert table.num_rows == n
            del table
    import corvexa
    return {"rows": n, "cold_pull": cold, "warm_pull": warm_pull, "to_arrow": to_arrow,
            "module": Path(corvexa.__file__).name}


def run_client(python: str, login_url: str, port: int, cpus) -> dict:
    out = subprocess.run([python, __file__, "--side", login_url, str(port)], capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if out.returncode != 0:
        sys.exit(f"{python} failed (exit status {out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--side":
        print(json.dumps(client_side(sys.argv[2], int(sys.argv[3]))))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pythons", nargs=2, metavar="PYTHON")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--server-cpus", help="CPUs of the peers (default: the last third)")
    ap.add_argument("--client-cpus", help="CPUs of the clients (default: the others)")
    a = ap.parse_args()
    from peers import orva_stubs
    from peers.orva_chunks import b64
    from support.local_peers import AuvrelPeer, OrvaPeer

    client_cpus, server_cpus = road.split_cpus(a)
    os.sched_setaffinity(0, server_cpus)
    raw, per_chunk = road.make_chunks(orva_stubs.load().common, None)
    runs: dict[str, list[dict]] = {p: [] for p in a.pythons}
    with AuvrelPeer.started() as login, OrvaPeer.started() as orva:
        orva.scenario({road.METHOD: [{"chunks": b64(raw), "chunk_count": max(1, round(1_000_000 / per_chunk))}]})
        for r in range(a.rounds):
            for python in a.pythons if r % 2 == 0 else reversed(a.pythons):
                runs[python].append(run_client(python, login.url, orva.port, client_cpus))
    keys = ("cold_pull", "warm_pull", "to_arrow")
    first = runs[a.pythons[0]]
    print(f"client CPUs {road.cpu_list(client_cpus)}, server CPUs {road.cpu_list(server_cpus)};"
          f" {a.rounds} rounds, medians (s), and the median of each round's ratio to the first build's:")
    for python in a.pythons:
        mine = runs[python]
        med = {k: statistics.median(r[k] for r in mine) for k in keys}
        ratio = {k: statistics.median(r[k] / f[k] for r, f in zip(mine, first)) for k in keys}
        print(f"  {mine[0]['module']} ({mine[0]['rows']:,} rows, {python}):"
              f" cold pull {med['cold_pull']:.3f}, warm pull {med['warm_pull']:.3f}, to_arrow {med['to_arrow']:.3f};"
              f" / first: " + ", ".join(f"{ratio[k]:.3f}" for k in keys))


if __name__ == "__main__":
    main()
