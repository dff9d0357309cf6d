"""One step run in a child made by fork(), so that every run of it starts from the same
process: the child's answer (JSON) and how it ended."""
import json
import os


def run_forked(step):
    """Runs `step()` in a forked child: (wait status, the JSON of what it returned), the
    answer None when the child ended before it gave one."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(step()).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return status, json.loads(data) if data else None
