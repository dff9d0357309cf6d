"""Nothing the binding made outlives the interpreter: runs that read record batches with
`for` and `async for`, reconnect through a Python policy, or close while events flow end
without the binding layer's leak report ("leaked N instances", types, functions) on
stderr. Each run is a fresh interpreter against the module's peers, since the report
comes only at its exit."""
from __future__ import annotations

import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

from peers.process import child_env
from support.exit_scripts import prelude_for

ROOT = Path(__file__).resolve().parents[1]


SCENARIOS = {
    "for": """
        c = client()
        with c.stream.batches(batch_size=2, linger_ms=20) as reader:
            subscribed(c)
            peer.send(*quotes(5, 6, 7))
            rows = 0
            for batch in reader:
                rows += batch.num_rows
                if rows == 3:
                    break
        assert list(reader) == []
        c.close()
    """,
    "async for": """
        async def run():
            global c, reader  # kept to the end of the run, as a script keeps them
            c = client()
            async with c.stream.batches(batch_size=2, linger_ms=20) as reader:
                subscribed(c)
                peer.send(*quotes(5, 6, 7))
                rows = 0
                async for batch in reader:
                    rows += batch.num_rows
                    if rows == 3:
                        break
                # A pull that waits when the stream closes ends it.
                threading.Timer(0.2, reader.close).start()
                assert [b async for b in reader] == []
            c.close()
        asyncio.run(run())
    """,
    "reconnect storm": """
        # Through the view's record batches and through a standalone client's callback.
        c = client()
        with c.stream.batches(batch_size=1) as reader:
            subscribed(c)
            for n in range(2, 6):
                peer.send({"action": "close"})
                assert peer.wait(logins=n) and peer.wait(requests=n)
            peer.send(*quotes(1))
            assert next(reader).num_rows == 1
        c.close()
        peer.reset()
        seen = Seen()
        s = standalone(seen)
        for n in range(1, 5):
            peer.send({"action": "close"})
            assert eventually(lambda: len(seen.of(corvexa.Reconnected)) == n)
        s.stop_streaming()
        assert asked
    """,
    "close while streaming": """
        c = client()
        reader = c.stream.batches(batch_size=4)
        subscribed(c)
        flowing = threading.Thread(target=lambda: peer.send(*quotes(*range(1, 400))))
        flowing.start()
        next(reader)
        # Closed from another thread while this one pulls and events keep coming.
        threading.Timer(0.05, reader.close).start()
        for _ in reader:
            pass
        flowing.join(10)

        async def run():
            c2 = client()
            r = c2.stream.batches(batch_size=4)
            subscribed(c2)
            pending = asyncio.ensure_future(r.__anext__())
            await asyncio.sleep(0.1)
            r.close()
            try:
                await pending
            except StopAsyncIteration:
                pass
            else:
                raise AssertionError("a pull waiting at the close got a batch")
            c2.close()
        asyncio.run(run())
        c.close()
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_a_run_leaves_nothing_of_the_binding_behind(scenario, peer, auvrel, orva, tmp_path):
    pytest.importorskip("pyarrow")
    auvrel.reset()
    code = prelude_for(peer, auvrel, orva, tmp_path)
    code += textwrap.dedent(SCENARIOS[scenario]) + '\nprint("done", flush=True)\n'
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0 and "done" in out.stdout, out.stderr
    assert "leaked" not in out.stderr, out.stderr


def test_a_reconnect_callback_a_library_thread_lets_go_of_as_the_process_exits_is_released(tmp_path):
    # The last copy of a Config's callback goes on a native thread after exit has begun,
    # without the interpreter lock: the callback must still be released (its __del__ runs)
    # rather than kept, with whatever its globals hold, past the interpreter's end.
    code = textwrap.dedent("""
        import corvexa, _corvexa_testing

        class Policy:
            def __call__(self, reason, attempt):
                return 0

            def __del__(self):
                print("released", flush=True)

        config = corvexa.Config.production()
        config.reconnect_callback = Policy()
        _corvexa_testing._debug_let_go_of_reconnect_policy_as_exit_begins(config)
        del config
        print("done", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done", "released"], (out.stdout, out.stderr)


def test_the_exit_hook_takes_the_members_off_the_enumerations_last():
    # docs/usage.md: an atexit function registered before the import runs after the
    # library's hook, and finds every enumeration class without its members.
    tables = tomllib.loads((ROOT / "tools" / "tables" / "string_enums.toml").read_text())
    first = {"SecType": "STOCK"} | {e["name"]: e["members"][0][0] for e in tables["enum"]}
    code = textwrap.dedent(f"""
        import atexit

        def kept():
            return sorted(name for name, member in {first!r}.items() if hasattr(getattr(corvexa, name), member))

        atexit.register(lambda: print("after", *kept(), flush=True))
        import corvexa
        print("before", *kept(), flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["before " + " ".join(sorted(first)), "after"], (out.stdout, out.stderr)


def test_subscriptions_kept_to_the_end_and_made_after_the_exit_hook_leave_nothing_behind():
    # The module holds the Subscription class only until its exit hook: the class and its
    # getters go with the module's teardown, while an atexit function registered before the
    # import, which runs after the hook, still makes, reads and sends one.
    code = textwrap.dedent("""
        import atexit

        def late():
            sub = corvexa.Contract.stock("LATE").quote()
            print("after", sub.kind, sub.contract.symbol, _corvexa_testing._debug_coerce_subscriptions([sub]),
                  flush=True)

        atexit.register(late)
        import corvexa, _corvexa_testing

        class Holder:
            pass

        kept = [corvexa.Contract.stock(f"S{n}").quote() for n in range(3)] + [corvexa.SecType.OPTION.full_trades()]
        cycle = Holder()
        cycle.me, cycle.subs = cycle, kept[:2]
        print("before", len(kept), flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=child_env(PYTHONPATH=":".join(sys.path), CORVEXA_LEAK_REPORT="1"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["before 4", "after quote LATE 1"], (out.stdout, out.stderr)
    assert "leaked" not in out.stderr, out.stderr


# A script that starts streaming and simply ends, with the client and the callback's events
# kept at module level. Its callback prints when it is let go of.
ENDS_STREAMING_PRELUDE = """
class Callback:
    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)

    def __del__(self):
        print("released", flush=True)

def quoted(seen):
    peer.send(*quotes(5, 6, 7))
    assert eventually(lambda: len([e for e in seen.events if isinstance(e, corvexa.Quote)]) == 3)

def streaming(custom_policy):
    seen = Callback()
    s = standalone(seen, custom_policy)
    quoted(seen)
    return s, seen
"""

ENDS_STREAMING = {
    "StreamingClient, live, default policy": "s, seen = streaming(False)",
    "StreamingClient, live, custom policy": "s, seen = streaming(True)",
    # The server drops the connection and the script ends while the session reconnects.
    "StreamingClient, reconnecting, default policy": """
        s, seen = streaming(False)
        peer.send({"action": "close"})
    """,
    "StreamingClient, reconnecting, custom policy": """
        s, seen = streaming(True)
        peer.send({"action": "close"})
    """,
    "Client.stream, no close": """
        c = client()
        seen = Callback()
        c.stream.start_streaming(seen)
        subscribed(c)
        quoted(seen)
    """,
}


@pytest.mark.parametrize("mode", list(ENDS_STREAMING))
def test_a_script_that_ends_while_streaming_stops_the_session_and_releases_its_callback(
        mode, peer, auvrel, orva, tmp_path):
    auvrel.reset()
    peer.reset()
    code = prelude_for(peer, auvrel, orva, tmp_path)
    code += ENDS_STREAMING_PRELUDE + textwrap.dedent(ENDS_STREAMING[mode]) + '\nprint("done", flush=True)\n'
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0, out.stderr
    # The callback goes at the exit, with the events it holds, and nothing is reported.
    assert out.stdout.split() == ["done", "released"], (out.stdout, out.stderr)
    assert "leaked" not in out.stderr, out.stderr
