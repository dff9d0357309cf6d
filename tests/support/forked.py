"""One step run in a child made by fork(), so that every run of it starts from the same
process: the child's answer (JSON) and how it ended."""
import json
import os
import sys


def run_forked(step, answer_fd=False):
    """Runs `step()` in a forked child: (wait status, the JSON of what it returned), the
    answer None when the child ended before it gave one. With `answer_fd`, `step` is given
    the descriptor its answer goes to, for an answer written as the child ends."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(step(w) if answer_fd else step()).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return status, json.loads(data) if data else None


def each_refusal(step):
    """For n = 0, 1, ...: `step(n)` run by run_forked, yielding (n, its answer), whose first
    item says whether allocation n was refused; the first answer that says no is the last.
    A child that died ends the process with a message naming n."""
    n = 0
    while True:
        status, got = run_forked(lambda n=n: step(n))
        if status != 0:
            sys.exit(f"allocation {n} refused: the process ended with status {status:#x}")
        yield n, got
        if not got[0]:
            return
        n += 1
