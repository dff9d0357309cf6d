"""A blocking call whose task cannot be allocated, started or completed fails with
MemoryError and leaves the runtime whole."""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _corvexa_testing as hooks
from peers.process import child_env, under_sanitizer

# One blocking call with allocation N of one thread refused, for every N until the call
# makes fewer than N + 1: each N in a child forked from a process that has no runtime yet,
# so every N meets the same road. The call returns or raises MemoryError, the process
# lives, and the next call, with memory at hand, returns. The allocations counted are the
# C++ ones (operator new, and aligned_alloc, where asio takes its frames and handlers).
_SPAWN_PROBE = textwrap.dedent("""
    import json, sys
    import corvexa
    import _corvexa_testing as hooks
    from support.forked import each_refusal

    where, ms = sys.argv[1], int(sys.argv[2])

    def apart(n):
        reached, _, raised = hooks._debug_blocking_sleep_refusing(ms, where, n)
        return [reached, raised, hooks._debug_blocking_sleep(1)]

    raised_count = returned_count = 0
    for n, (reached, raised, again) in each_refusal(apart):
        if again != 1:
            sys.exit(f"allocation {n} refused: the next call gave {again}")
        if not reached:
            break
        if raised == "MemoryError":
            raised_count += 1
        elif raised == "":
            returned_count += 1
        else:
            sys.exit(f"allocation {n} refused: the call raised {raised}")
    print(json.dumps({"allocations": n, "raised": raised_count, "returned": returned_count}))
""")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's operator new answers the module, not the refusing one")
@pytest.mark.parametrize("where", ["caller", "runtime"])
# A request of no wait, and one whose 1 ms sleep starts a timer on the runtime: an awaited
# operation's start whose memory is refused is the call's MemoryError too.
@pytest.mark.parametrize("ms", [0, 1])
def test_a_blocking_call_whose_spawn_is_short_of_memory_raises_memory_error_and_the_runtime_goes_on(where, ms):
    allocator = Path(hooks.__file__).with_name("libcorvexa_refusing_allocator.so")
    out = subprocess.run([sys.executable, "-c", _SPAWN_PROBE, where, str(ms)], capture_output=True, text=True,
                         timeout=240, env=child_env(PYTHONPATH=":".join(sys.path), LD_PRELOAD=str(allocator)))
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    # A road whose allocations the probe never saw proved nothing; on each thread one
    # refusal at least must have failed the call.
    assert got["allocations"] > 0 and got["raised"] > 0, got


# A login and a pull on a runtime of one worker, with allocation N of that worker refused,
# for every N the road makes: each N in a child forked from a process with no runtime yet.
# The pull returns its rows or raises MemoryError at once, the process lives, and
# the next pull returns the rows. The one road the library cannot answer is asio's own:
# its strand allocates as it schedules itself again inside a destructor, where a refusal
# ends the process; a child that ends there says so, and is counted apart. Where the C
# runtime cannot name the road (its backtrace from a terminate handler stops short), the
# rest is held and the row then skips, saying so.
_PULL_PROBE = textwrap.dedent("""
    import json, os, signal, sys, time
    from types import SimpleNamespace
    import corvexa
    import _corvexa_testing as hooks
    from support.forked import run_forked
    from support.local_peers import client_config

    login = SimpleNamespace(url=sys.argv[1], ca_pem=None)
    orva = SimpleNamespace(port=int(sys.argv[2]), ca_pem=None)
    clients = []  # kept: a client's end is not the walk's road

    def pull():
        client = corvexa.Client(api_key="k", config=client_config(login, orva, pool=1))
        clients.append(client)
        rows = client.market_data.option_history_quote("SPY", "20240119", strike="475", right="call",
                                                        date="20240102")
        return len(rows)

    def apart(n, answer_fd):
        hooks._debug_name_terminate_road(answer_fd, corvexa.__file__)
        signal.alarm(60)  # a pull that waits for ever ends the child with SIGALRM
        began = time.monotonic()
        reached, _, raised = hooks._debug_runtime_call_refusing(n, pull)
        took = time.monotonic() - began
        return [reached, None if raised is None else type(raised).__name__, pull(), took]

    counts = {"raised": 0, "returned": 0, "asio strand": 0, "unnamed": 0}
    n = 0
    while True:
        status, got = run_forked(lambda fd, n=n: apart(n, fd), answer_fd=True)
        if status != 0:
            if got in ("asio strand", "unnamed") and os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGABRT:
                counts[got] += 1
                n += 1
                continue
            sys.exit(f"allocation {n} refused: the process ended with status {status:#x} ({got})")
        reached, raised, again, took = got
        if again != 400:
            sys.exit(f"allocation {n} refused: the next pull gave {again}")
        # These pulls take milliseconds: one that took this long waited for something that
        # was never coming, and got out only by a deadline or a dead connection.
        if took > 15:
            sys.exit(f"allocation {n} refused: the pull took {took:.1f} s ({raised})")
        if not reached:
            break
        if raised == "MemoryError":
            counts["raised"] += 1
        elif raised is None:
            counts["returned"] += 1
        else:
            sys.exit(f"allocation {n} refused: the pull raised {raised}")
        n += 1
    print(json.dumps({"allocations": n, **counts}))
""")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's operator new answers the module, not the refusing one")
def test_a_pull_whose_runtime_is_short_of_memory_at_any_step_raises_memory_error_or_returns():
    from peers import orva_stubs
    from peers.orva_chunks import b64, quote_chunks
    from support.local_peers import AuvrelPeer, OrvaPeer

    allocator = Path(hooks.__file__).with_name("libcorvexa_refusing_allocator.so")
    with AuvrelPeer.started() as login, OrvaPeer.started() as orva:
        orva.scenario({"GetOptionHistoryQuote": [{"chunks": b64(quote_chunks(orva_stubs.load().common, 4, 100))}]})
        out = subprocess.run([sys.executable, "-c", _PULL_PROBE, login.url, str(orva.port)], capture_output=True,
                             text=True, timeout=1200,
                             env=child_env(PYTHONPATH=":".join(sys.path), LD_PRELOAD=str(allocator)))
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.splitlines()[-1])
    # The road was walked to its end, most refusals failed the pull, and asio's own road
    # stayed the exception it is.
    assert got["allocations"] > 100 and got["raised"] > got["allocations"] // 2, got
    assert got["asio strand"] + got["unnamed"] <= got["allocations"] // 20, got
    if got["unnamed"]:
        pytest.skip(f"{got['unnamed']} of the children that ended could not name where: this C runtime's backtrace "
                    "from a terminate handler stops before the library's frames, so an end in the library cannot "
                    "be told from one in asio's strand")
