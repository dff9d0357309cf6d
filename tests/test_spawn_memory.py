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
