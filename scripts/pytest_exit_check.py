"""Runs pytest and fails the run when any of its interpreters reports binding objects still
alive at its exit (the binding library's "nanobind: leaked N instances!", types, functions,
keep_alive records).

    python scripts/pytest_exit_check.py [PYTEST ARGS...]

The module prints that report only when CORVEXA_LEAK_REPORT is 1 (a user's process prints
none); this script sets it for pytest and everything pytest starts.

That report is written to stderr while an interpreter finalizes, after pytest has chosen
its exit status, so no hook inside the run can see it. pytest's stderr is read here
through a pipe that every process of the run inherits (xdist workers, and child
interpreters of tests that do not capture their stderr), and read to its end: the check
ends only once the last of them has exited, a worker that outlives the controller
included. Everything read is passed on unchanged. The exit status is pytest's, or 1 when
a report was seen (pytest's own failure status is kept)."""
from __future__ import annotations

import os
import signal
import subprocess
import sys

# How each section of the report begins.
MARK = b"nanobind: leaked "


def main(args: list[str]) -> int:
    # Ctrl-C reaches pytest through the terminal's process group; this process stays to
    # read the rest of what it writes.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    env = {**os.environ, "CORVEXA_LEAK_REPORT": "1"}
    child = subprocess.Popen([sys.executable, "-m", "pytest", *args], stderr=subprocess.PIPE, env=env)
    assert child.stderr is not None
    reports: list[bytes] = []
    out = sys.stderr.buffer
    for line in child.stderr:
        out.write(line)
        out.flush()
        # Found anywhere in the line: it may follow output that had no line end of its own.
        at = line.find(MARK)
        if at >= 0:
            reports.append(line[at:].rstrip())
    status = child.wait()
    if not reports:
        return status
    print(f"\n{len(reports)} report(s) of binding objects alive at an interpreter's exit:", file=sys.stderr)
    for r in reports:
        print("  " + r.decode(errors="replace"), file=sys.stderr)
    return status if status not in (0, 5) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
