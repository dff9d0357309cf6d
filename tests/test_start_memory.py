"""A live start that raises, for want of memory at any step of its call, started nothing:
no session is streaming, the server holds no open connection, and the next start works, on
both faces and for a batches() reader."""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _corvexa_testing as hooks
from peers.process import child_env, under_sanitizer

# One start with allocation N of the calling thread refused, for every N until the start
# makes fewer than N + 1: each N in a child forked from a process that has not started a
# session yet, so every N meets the same road. After a raise the face is not streaming and
# the server sees every connection closed while the child still lives; either way the
# next start, with memory at hand, streams.
_START_PROBE = textwrap.dedent("""
    import json, sys, time, urllib.request
    from types import SimpleNamespace
    import corvexa
    import _corvexa_testing as hooks
    from support.forked import each_refusal
    from support.local_peers import client_config, streaming_config
    from support.streaming import CREDS

    face, port, control, pin, login_url, orva_port, tmp = sys.argv[1:8]
    kesta = SimpleNamespace(port=int(port), pin=pin)

    def open_connections():
        req = urllib.request.Request(f"http://127.0.0.1:{control}/__control/connections", data=b"{}",
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return [c for c in json.loads(resp.read())["connections"] if c["open"]]

    def closed_within(limit):
        end = time.monotonic() + limit
        while open_connections():
            if time.monotonic() > end:
                return False
            time.sleep(0.01)
        return True

    def face_of():
        config = streaming_config(kesta, tmp)
        if face == "streaming_client":
            return corvexa.StreamingClient(CREDS, config)
        config = client_config(SimpleNamespace(url=login_url, ca_pem=None),
                               SimpleNamespace(port=int(orva_port), ca_pem=None), config=config)
        return corvexa.Client(api_key="k", config=config).stream

    def start(live):
        # A reader's session starts with the reader; it ends with the reader's close.
        if face == "batches":
            return live.batches().close
        live.start_streaming(lambda event: None)
        return live.stop_streaming

    def apart(n):
        live = face_of()
        stops = []
        reached, _, raised = hooks._debug_call_refusing(n, lambda: stops.append(start(live)))
        if raised is None:
            stops[0]()
            left = "returned"
        else:
            left = [type(raised).__name__, live.is_streaming(), closed_within(10), str(raised)]
        try:
            stop = start(live)
        except RuntimeError as e:
            return [reached, left, str(e), False]
        again = live.is_streaming()
        stop()
        return [reached, left, again, closed_within(10)]

    raised_count = returned_count = 0
    assert closed_within(10), "a connection is open before the first start"
    for n, (reached, left, again, closed) in each_refusal(apart):
        if not (again and closed):
            sys.exit(f"allocation {n} refused: after {left} the next start gave streaming={again}, closed={closed}")
        if not reached:
            break
        if left == "returned":
            returned_count += 1
        elif left[:3] == ["MemoryError", False, True]:
            raised_count += 1
        else:
            sys.exit(f"allocation {n} refused: the start raised and left [class, streaming, closed] {left}")
    print(json.dumps({"allocations": n, "raised": raised_count, "returned": returned_count}))
""")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's operator new answers the module, not the refusing one")
@pytest.mark.parametrize("face", ["streaming_client", "stream_view", "batches"])
def test_a_start_that_raises_for_want_of_memory_started_nothing(face, peer, auvrel, orva, tmp_path):
    allocator = Path(hooks.__file__).with_name("libcorvexa_refusing_allocator.so")
    auvrel.reset()
    out = subprocess.run([sys.executable, "-c", _START_PROBE, face, str(peer.port), str(peer.control_port), peer.pin,
                          auvrel.url, str(orva.port), str(tmp_path)],
                         capture_output=True, text=True, timeout=280,
                         env=child_env(PYTHONPATH=":".join(sys.path), LD_PRELOAD=str(allocator)))
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.splitlines()[-1])
    # A start whose allocations the probe never saw proved nothing; one refusal at least
    # must have failed the start.
    assert got["allocations"] > 0 and got["raised"] > 0, got
