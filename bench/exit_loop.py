"""Runs each row of the exit table (tests/support/exit_table.py) many times and says, per row,
how many runs crashed (a signal, or another exit status than the script means), printed
something on stderr beyond the script's own traceback, were slow to exit after the
script's end, left files in their temporary directory, or, for the rows that stop a long
pull, were slow to raise after the stop or used CPU time after it (bench/stop_latency.py
measures those two), and how long the exits took (the median and the slowest run, from the
script's end or its Ctrl-C). For landing checks:

    PYTHONPATH=build/python python bench/exit_loop.py [--runs 20] [--parallel 4] [--row TEXT]

Each of the `--parallel` workers starts a set of local peers of its own and runs its share
of the runs one after another. The exit status is 1 when any run was bad, else 0. The
leak report is on for the rows that run with it in the tests (CORVEXA_LEAK_REPORT)."""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from peers import orva_stubs  # noqa: E402
from support import exit_table  # noqa: E402
from support.exit_scripts import prelude_for  # noqa: E402
from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer  # noqa: E402

KINDS = ("crashed", "printed", "slow", "left", "slow to stop", "busy after the stop")


class PeerSet:
    """The login, gRPC, streaming and flat-file peers of one worker, with the table's answers."""

    def __init__(self, stack: ExitStack, common) -> None:
        self.tmp = Path(stack.enter_context(tempfile.TemporaryDirectory()))
        self.auvrel = stack.enter_context(AuvrelPeer.started())
        self.orva = stack.enter_context(OrvaPeer.started(self.tmp / "orva"))
        self.kesta = stack.enter_context(KestaPeer.started(self.tmp / "kesta"))
        self.orva.scenario(exit_table.scenario(common))
        self.flat_files = exit_table.FlatFilePeers(self.tmp / "flat-files")
        stack.callback(self.flat_files.stop)

    def run(self, row: exit_table.Row) -> tuple[list[str], float | None]:
        """The run's problems and its exit time."""
        self.auvrel.reset()
        self.kesta.reset()
        prelude = prelude_for(self.kesta, self.auvrel, self.orva, self.tmp) + self.flat_files.helpers()
        out = exit_table.run(row, prelude)
        return exit_table.problems(row, out), out.exit_seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="runs of each row (default 20)")
    parser.add_argument("--parallel", type=int, default=4, help="workers, each with its own peers (default 4)")
    parser.add_argument("--row", default="", help="only the rows whose name holds this text")
    parser.add_argument("--verbose", action="store_true", help="print what each bad run showed")
    args = parser.parse_args()
    os.environ.setdefault("CORVEXA_LEAK_REPORT", "1")
    rows = [r for r in exit_table.ROWS if args.row in r.name]
    common = orva_stubs.load().common
    bad = {r.name: Counter() for r in rows}
    exits: dict[str, list[float]] = {r.name: [] for r in rows}
    lock = threading.Lock()
    with ExitStack() as stack:
        sets = [PeerSet(stack, common) for _ in range(max(1, args.parallel))]
        free = list(sets)

        def one(row: exit_table.Row) -> None:
            with lock:
                peers = free.pop()
            try:
                found, seconds = peers.run(row)
            finally:
                with lock:
                    free.append(peers)
            with lock:
                if seconds is not None:
                    exits[row.name].append(seconds)
                for kind in {f.split(":", 1)[0] for f in found}:
                    bad[row.name][kind] += 1
                bad[row.name]["bad"] += bool(found)
                if found and args.verbose:
                    print(f"{row.name}: " + "; ".join(found), file=sys.stderr)

        with ThreadPoolExecutor(len(sets)) as pool:
            for _ in pool.map(one, [r for r in rows for _ in range(args.runs)]):
                pass
    width = max(len(r.name) for r in rows)
    for r in rows:
        counts = bad[r.name]
        detail = ", ".join(f"{counts[k]} {k}" for k in KINDS if counts[k])
        times = exits[r.name]
        timing = f"exit {statistics.median(times):.2f} s, at most {max(times):.2f} s" if times else "no exit timed"
        print(f"{r.name:<{width}}  {timing}  {counts['bad']} bad of {args.runs}" + (f": {detail}" if detail else ""))
    return 1 if any(c["bad"] for c in bad.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
