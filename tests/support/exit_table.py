"""The ways a script ends while the library works, as a table of child scripts: each row is
one road (a blocking stream, a streaming callback, a record-batch reader, an awaitable left
pending, work on a daemon thread, a session left open, a flat-file request) and one way of
ending (falling off the end, `sys.exit()`, an exception, Ctrl-C, `client.close()` after
`asyncio.run`). A row holds when its child exits with the code the script means, within
`exit_bound()` of reaching its end (a little more on a machine loaded enough to slow an idle
script's exit: `problems`), prints nothing on stderr but the script's own traceback, and
leaves nothing in its temporary directory (a folder of its own, its TMPDIR) but what the
script meant to write there. The rows that stop a long pull while it decodes also hold the
call to raise within `stop_bound()` of the stop, the process to use at most
`idle_cpu_bound()` of CPU time in the second after, and the next call on the client to work.

tests/test_exit_table.py runs every row once; bench/exit_loop.py runs each many times."""
from __future__ import annotations

import json
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from peers import flatfile_blob
from peers.orva_chunks import b64
from peers.process import child_env, stop_peer, under_sanitizer
from support.local_peers import start_announcing
from support.pages import ROOT
from support.pulls import ENDPOINTS, chunks_for

# The long stream: 200 chunks of 20,000 quotes (seconds of work for a handler of each); the
# short one: three small chunks of trades; the held one: a chunk, then the peer waits until
# the call is cancelled; the big one: 160 chunks of 40,000 quotes, more than a client on two
# CPUs decodes in a second.
LONG, SHORT, HELD, BIG = "option_history_quote", "stock_history_trade", "option_history_ohlc", "stock_history_quote"

# What every row's script has after the prelude: clients of the peers and the markers the
# parent times the end by. `end()` is called where the script reaches its end (just before
# sys.exit() or a raise, or as its last line); `ready()` where it waits for Ctrl-C.
HELPERS = """
import os, signal

def historical():
    return client(bulk_fetch="off")

def long_builder(c):
    return c.market_data.{long}_builder(*{long_args!r})

def short_builder(c):
    return c.market_data.{short}_builder(*{short_args!r})

def held_builder(c):
    return c.market_data.{held}_builder(*{held_args!r})

def big_builder(c):
    return c.market_data.{big}_builder(*{big_args!r})

# Made before the client: its decode threads are then sized for two CPUs, as a user's
# laptop or container gives them.
def two_cpus():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])

# When the script stopped its call (a signal sent, a task cancelled, a handler raising).
STOPS = []

def stop_after(seconds, action):
    def stop():
        STOPS.append(time.monotonic())
        action()
    threading.Timer(seconds, stop).start()

# Once the stopped call has raised: the time since the stop, and the CPU time the process
# uses in the second after, while the script only sleeps.
def stop_took():
    print("LATENCY %.4f" % (time.monotonic() - STOPS[0]), flush=True)
    cpu = time.process_time()
    time.sleep(1.0)
    print("CPU %.4f" % (time.process_time() - cpu), flush=True)

def next_call_works(c):
    assert sum(1 for _ in short_builder(c).list()) == 12

def end():
    print("END", flush=True)

def ready():
    print("READY", flush=True)

def on_daemon(target):
    t = threading.Thread(target=target, daemon=True)
    t.start()
    return t
"""


class FlatFilePeers:
    """Two flat-file peers serving the stock end-of-day file of FLAT_DATE: `whole` sends it
    all, `stalled` stops after its first bytes and holds the connection."""

    def __init__(self, folder: Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        flatfile_blob.write_fixtures(folder / "fixtures")
        self.procs: list[subprocess.Popen] = []
        self.ports: dict[str, int] = {}
        for name, answer in (("whole", "file"), ("stalled", "stall-after:100")):
            plan = folder / f"{name}.json"
            plan.write_text(json.dumps({"files": {f"STOCK/1/{FLAT_DATE}": str(folder / "fixtures" / "stock_eod.blob")},
                                        "connections": [{"answer": answer}]}))
            proc, lines = start_announcing(["flatfile_peer.py", "--tls", str(folder / "certs"), "--scenario",
                                            str(plan)], 20.0)
            self.procs.append(proc)
            self.ports[name] = int(lines["PORT"])
            self.pin = lines["PIN"]

    def stop(self) -> None:
        for proc in self.procs:
            stop_peer(proc)

    def helpers(self) -> str:
        """The script's `flat_client(name)`: a Client of the named flat-file peer."""
        return FLAT_HELPERS.format(ports=self.ports, pin=self.pin)


FLAT_DATE = "20240102"
FLAT_HELPERS = """
import tempfile

FLAT_PORTS = {ports!r}
# The child's own temporary directory: rows to memory put their scratch file here, and the
# downloads of the table write here, so that the parent sees whatever is left.
SCRATCH = Path(tempfile.gettempdir())

def flat_client(name):
    config = client_config(login, orva)
    config._flatfile_hosts = ["127.0.0.1:%d" % FLAT_PORTS[name]]
    config._streaming_pin_sha256 = {pin!r}
    config._streaming_allowed_hosts = ["127.0.0.1"]
    config.flatfiles_max_attempts = 1
    config.flatfiles_read_timeout_secs = 60
    return corvexa.Client(email="someone@example.com", password="pw", config=config)

def until_downloading():
    # The raw download's scratch file exists from the request on: the stalled peer then
    # holds the connection after its first bytes.
    give_up = time.monotonic() + 30
    while not list(SCRATCH.glob("*.raw.*.tmp")):
        assert time.monotonic() < give_up, "the download never began"
        time.sleep(0.01)
"""


def scenario(common) -> dict:
    """The gRPC peer's answers the rows rely on."""
    return {
        ENDPOINTS[LONG][0]: [{"chunks": b64(chunks_for(common, LONG, [20_000])), "chunk_count": 200}],
        ENDPOINTS[SHORT][0]: [{"chunks": b64(chunks_for(common, SHORT, [3, 4, 5]))}],
        ENDPOINTS[HELD][0]: [{"chunks": b64(chunks_for(common, HELD, [5])), "hold_after": 1}],
        ENDPOINTS[BIG][0]: [{"chunks": b64(chunks_for(common, BIG, [40_000])), "chunk_count": 160}],
    }


@dataclass(frozen=True)
class Row:
    road: str
    ending: str
    code: str
    # The exit status the script means (a negative one: ended by that signal).
    status: int = 0
    # The last line of the script's own traceback on stderr, when it ends by an exception.
    traceback: str | None = None
    # Ctrl-C: SIGINT is sent once the script prints READY.
    sigint: bool = False
    # The binding's leak report on, as in the tests; off as in a user's process, for the
    # rows whose objects a daemon thread holds at exit.
    report: bool = True
    # What the script itself leaves in its temporary directory.
    leaves: tuple[str, ...] = ()
    # The script stops a call and prints what stop_took() measures.
    stops: bool = False
    # Its stop's latency is a figure of an optimised build only: an unoptimised one (the
    # sanitizer build is -O0) makes and frees the 6.4M rows' column buffers byte by byte
    # around the stop, seconds that no stop can shorten.
    stop_bound_unoptimised: bool = True

    @property
    def name(self) -> str:
        return f"{self.road} / {self.ending}"


FALLS_OFF, SYS_EXIT, SYS_EXIT_CALLBACK, RAISES, CTRL_C, CLOSE_AFTER_RUN = (
    "falls off the end", "sys.exit() in the main thread", "sys.exit() in a callback",
    "exception out of a callback", "Ctrl-C", "client.close() after asyncio.run")
INTERRUPTED = -signal.SIGINT

# A stream_async(handler) task and an awaitable pull that asyncio.run leaves pending: a
# plain future, which asyncio.run does not cancel, with the pull still running.
PENDING_STREAM = """
c = historical()
seen = []
def handler(rows):
    seen.append(len(rows))
    time.sleep({sleep})
async def main():
    asyncio.ensure_future(long_builder(c).stream_async(handler))
    while len(seen) < 3:
        await asyncio.sleep(0.01)
asyncio.run(main())
"""
PENDING_PULL = """
c = historical()
async def main():
    asyncio.ensure_future(held_builder(c).list_async())
    await asyncio.sleep(0.3)
asyncio.run(main())
"""
CALLBACK_STREAM = """
c = client()
seen = Seen()
c.stream.start_streaming(seen)
subscribed(c)
peer.send(*quotes(5, 6, 7))
assert eventually(lambda: len(seen.of(corvexa.Quote)) == 3)
"""
# A library thread whose Python code takes the lock back every 10 ms and never returns:
# the finalizing interpreter ends it there. It is held at its entry's end until the
# interpreter's last step, then let go (the test module prints on stderr if it never got
# there). What its frames hold is alive at the end by design: a user's process reports no
# leak, so these rows run as one.
ENDED_BY_FINALIZER = """
import _corvexa_testing
_corvexa_testing._debug_sync_arm("python.entry_ended_by_finalizer")
_corvexa_testing._debug_sync_release_at_finalize("python.entry_ended_by_finalizer")
got = threading.Event()
def forever(*_):
    got.set()
    while True:
        time.sleep(0.01)
"""
ENDED_INSIDE = {
    "the stream's dispatcher, in a callback": """
c = client()
c.stream.start_streaming(forever)
subscribed(c)
assert got.wait(10)
""",
    # On its way out past its entry, the thread is held where it drops work for the blocking
    # pool until the main thread, ending the process, destroys the runtime: it then reaches for
    # nothing the process's exit has destroyed.
    "a blocking-pool thread, in a stream_async(handler) handler": """
_corvexa_testing._debug_sync_arm("python.pool_work_dropped_at_finalize")
_corvexa_testing._debug_sync_release_when_reached("python.pool_work_dropped_at_finalize", "runtime.destroyed")
c = historical()
async def main():
    asyncio.ensure_future(long_builder(c).stream_async(forever))
    while not got.is_set():
        await asyncio.sleep(0.01)
asyncio.run(main())
""",
}
ENDED_INSIDE_ROWS = [Row(f"{road} that the finalizing interpreter ends", FALLS_OFF,
                         ENDED_BY_FINALIZER + code + "end()", report=False) for road, code in ENDED_INSIDE.items()]
# A callback that never returns, which a stop before the script's end waited its bound for
# and gave up on (its RuntimeWarning recorded): the exit waits no second bound for it.
STOPPED_FIRST = ENDED_BY_FINALIZER + """
import warnings
{start}
assert got.wait(10)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    {stop}
assert [w.category for w in caught] == [RuntimeWarning], caught
"""
STOPS_THAT_GIVE_UP = {
    "Client.stream.stop_streaming()": ("c = client()\nc.stream.start_streaming(forever)\nsubscribed(c)",
                                       "c.stream.stop_streaming()"),
    "Client.close()": ("c = client()\nc.stream.start_streaming(forever)\nsubscribed(c)", "c.close()"),
    "a StreamingClient's with block": ("s = standalone(forever)", "with s:\n        pass"),
}
STOPPED_FIRST_ROWS = [Row(f"a callback that never returns, given up on by {stop}", FALLS_OFF,
                          STOPPED_FIRST.format(start=start, stop=code) + "end()", report=False)
                      for stop, (start, code) in STOPS_THAT_GIVE_UP.items()]
# A reader's pull parked on a daemon thread when the script ends, blocking or awaitable:
# the wake-up that the exit's stop of its session sends is held until the interpreter's
# last step, by which time the exit has ended the loop the pull waits in, and the thread
# that waits is parked for good. The wake-up must then touch nothing of that waiter.
WOKEN_AT_FINALIZE = """
import _corvexa_testing
_corvexa_testing._debug_sync_arm("python.reader_pull_parks", hold=False)
_corvexa_testing._debug_sync_arm("python.waiter_wake")
_corvexa_testing._debug_sync_release_at_finalize("python.waiter_wake", until="python.waiter_wake_done")
c = client()
reader = c.stream.batches()
subscribed(c)
on_daemon({pull})
assert _corvexa_testing._debug_sync_wait_reached("python.reader_pull_parks", 10000)
"""
PARKED_PULLS = {
    "for batch in reader": "lambda: [batch for batch in reader]",
    "async for batch in reader": "lambda: asyncio.run(pull_async())",
}
PULL_ASYNC = """
async def pull_async():
    async for batch in reader:
        pass
"""
WOKEN_AT_FINALIZE_ROWS = [Row(f"a reader's pull parked on a daemon thread ({road}), woken once finalizing", FALLS_OFF,
                              PULL_ASYNC + WOKEN_AT_FINALIZE.format(pull=pull) + "end()", report=False)
                          for road, pull in PARKED_PULLS.items()]
READER = """
c = client()
reader = c.stream.batches(batch_size=1)
subscribed(c)
peer.send(*quotes(5, 6, 7))
"""
DAEMON_READER = READER + """
def pull():
    for batch in reader:
        pass
t = on_daemon(pull)
time.sleep(0.2)
"""
STANDALONE = """
seen = Seen()
s = standalone(seen)
peer.send(*quotes(5, 6, 7))
assert eventually(lambda: len(seen.of(corvexa.Quote)) == 3)
"""
ASYNC_FOR = """
c = client()
async def main():
    reader = c.stream.batches(batch_size=1)
    subscribed(c)
    peer.send(*quotes(5, 6, 7))
    async for batch in reader:
        {body}
asyncio.run(main())
"""
# A long pull stopped while it decodes, by each way a caller stops a call.
STOP_START = """
two_cpus()
c = historical()
"""
STOPPED_TASK = STOP_START + """
async def main():
    task = asyncio.ensure_future(big_builder(c).{call})
    asyncio.get_running_loop().call_later(0.3, lambda: (STOPS.append(time.monotonic()), task.cancel()))
    try:
        await task
    except asyncio.CancelledError:
        stop_took()
asyncio.run(main())
next_call_works(c)
end()
"""
# (road, ending, script, status, traceback)
STOPPED_PULLS = [
    ("a long list()", CTRL_C, STOP_START + """
stop_after(0.3, lambda: signal.raise_signal(signal.SIGINT))
try:
    big_builder(c).list()
except KeyboardInterrupt:
    stop_took()
    next_call_works(c)
    end()
    raise
""", INTERRUPTED, "KeyboardInterrupt"),
    ("a long list()", "signal.alarm() as its time-out", STOP_START + """
class TimedOut(Exception):
    pass
def on_alarm(signum, frame):
    raise TimedOut("the pull took too long")
signal.signal(signal.SIGALRM, on_alarm)
STOPS.append(time.monotonic() + 0.3)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    big_builder(c).list()
except TimedOut:
    stop_took()
    next_call_works(c)
    end()
    raise
""", 1, "TimedOut: the pull took too long"),
    ("a long stream(handler)", "its handler raises", STOP_START + """
start = time.monotonic()
def handler(rows):
    if time.monotonic() - start >= 0.3:
        STOPS.append(time.monotonic())
        raise ValueError("enough rows")
try:
    big_builder(c).stream(handler)
except ValueError:
    stop_took()
    next_call_works(c)
    end()
    raise
""", 1, "ValueError: enough rows"),
    # Ctrl-C soon after the start: the conversion of the 6.4M rows takes far longer. (The
    # list's own size is no news here.)
    ("a large to_arrow()", CTRL_C, """
two_cpus()
c = client(bulk_fetch="off", warn_on_buffered_threshold_bytes=0)
ticks = big_builder(c).list()
stop_after(0.05, lambda: signal.raise_signal(signal.SIGINT))
try:
    ticks.to_arrow()
except KeyboardInterrupt:
    stop_took()
    next_call_works(c)
    end()
    raise
""", INTERRUPTED, "KeyboardInterrupt"),
    ("a long list_async()", "its task cancelled", STOPPED_TASK.format(call="list_async()"), 0, None),
    ("a long stream_async(handler)", "its task cancelled", STOPPED_TASK.format(call="stream_async(lambda rows: None)"),
     0, None),
]

# The work of a daemon thread still running when the main thread ends.
DAEMON_WORK = {
    "builder stream(handler) on a daemon thread": """
c = historical()
on_daemon(lambda: long_builder(c).stream(lambda rows: time.sleep(0.01)))
time.sleep(0.3)
""",
    "a pull on a daemon thread": """
c = historical()
on_daemon(lambda: held_builder(c).list())
time.sleep(0.3)
""",
    # Ends once the first conversion has returned: with pyarrow imported, not importing.
    "to_arrow() on a daemon thread": """
c = historical()
ticks = short_builder(c).list()
converted = threading.Event()
def convert():
    while True:
        ticks.to_arrow()
        converted.set()
on_daemon(convert)
converted.wait(30)
time.sleep(0.1)
""",
    "a Config on a daemon thread": """
def hold():
    config = corvexa.Config.production()
    time.sleep(60)
on_daemon(hold)
time.sleep(0.1)
""",
}

# A user's reconnect() of a running callback session, on a daemon thread, held while the
# script ends: on its new session's login (the peer stays silent) or in its restore, which
# sends one subscription every 3 s. The exit's stop of the session ends it there.
DAEMON_RECONNECT = """
PACED = {{"reconnect_replay_pace_ms": 3000, "reconnect_replay_burst_size": 1}}
{owner}
target.start_streaming(lambda event: None)
target.subscribe_many([Contract.stock(symbol).quote() for symbol in "ABC"])
assert peer.wait(frames=4)
{hold}
on_daemon(target.reconnect)
assert peer.wait(logins=2){restoring}
"""
RECONNECT_OWNERS = {
    "Client.stream": "c = client(**PACED)\ntarget = c.stream",
    "StreamingClient": """config = streaming_config(peer, TMP)
for key, value in PACED.items():
    setattr(config, key, value)
target = corvexa.StreamingClient(CREDS, config)""",
}
RECONNECT_HOLDS = {
    "its new login unanswered": ('peer.login({"frames": []})', ""),
    "its restore paced": ("", " and peer.wait(frames=6)"),
}

# A start on a daemon thread held on its login (the peer stays silent) while the script
# ends: a callback session's start_streaming() on either face, and a batches() reader's
# opening. The exit's stop of the session ends it there, as it ends a reconnect.
DAEMON_START = """
PACED = {{}}
{owner}
peer.login({{"frames": []}})
on_daemon(lambda: {start})
assert peer.wait(logins=1)
"""
START_CALLBACK = "target.start_streaming(lambda event: None)"
DAEMON_STARTS = {
    "Client.stream.start_streaming()": (RECONNECT_OWNERS["Client.stream"], START_CALLBACK),
    "StreamingClient.start_streaming()": (RECONNECT_OWNERS["StreamingClient"], START_CALLBACK),
    "Client.stream.batches()": (RECONNECT_OWNERS["Client.stream"], "target.batches(batch_size=1)"),
}

# The two forms of a flat-file request: rows to memory, and a download to a path.
FLAT_REQUESTS = {
    "a flat-file request for rows": f'c.flat_files.stock_eod("{FLAT_DATE}")',
    "a flat-file download": f'c.flatfile_to_path("STOCK", "EOD", "{FLAT_DATE}", str(SCRATCH / "eod.csv"))',
}

ROWS: list[Row] = [
    Row("blocking stream", FALLS_OFF, """
        c = historical()
        n = []
        short_builder(c).stream(lambda rows: n.append(len(rows)))
        assert n == [3, 4, 5]
        end()
    """),
    Row("blocking stream", SYS_EXIT_CALLBACK, """
        c = historical()
        def handler(rows):
            end()
            sys.exit(3)
        long_builder(c).stream(handler)
    """, status=3),
    Row("blocking stream", RAISES, """
        c = historical()
        def handler(rows):
            end()
            raise ValueError("out of the handler")
        long_builder(c).stream(handler)
    """, status=1, traceback="ValueError: out of the handler"),
    Row("blocking stream", CTRL_C, """
        c = historical()
        def handler(rows):
            if not ready.__dict__.get("done"):
                ready.done = True
                ready()
        long_builder(c).stream(handler)
    """, status=INTERRUPTED, traceback="KeyboardInterrupt", sigint=True),
    Row("callback stream", FALLS_OFF, CALLBACK_STREAM + "end()"),
    Row("callback stream", SYS_EXIT, CALLBACK_STREAM + "end()\nsys.exit(4)", status=4),
    Row("callback stream", CTRL_C, CALLBACK_STREAM + "ready()\ntime.sleep(30)", status=INTERRUPTED,
        traceback="KeyboardInterrupt", sigint=True),
    Row("batches() on the main thread", FALLS_OFF, READER + "next(reader)\nend()"),
    Row("batches() on the main thread", SYS_EXIT, READER + """
for batch in reader:
    end()
    sys.exit(5)
""", status=5),
    Row("batches() on the main thread", CTRL_C, READER + """
for batch in reader:
    if batch.num_rows and not ready.__dict__.get("done"):
        ready.done = True
        ready()
""", status=INTERRUPTED, traceback="KeyboardInterrupt", sigint=True),
    Row("batches() on a daemon thread", FALLS_OFF, DAEMON_READER + "end()", report=False),
    Row("batches() on a daemon thread", SYS_EXIT, DAEMON_READER + "end()\nsys.exit(6)", status=6, report=False),
    # What the pages tell a script to do with such a thread: close the client and join it.
    # Nothing is left then, with the leak report on.
    Row("batches() on a daemon thread, the client closed and the thread joined", FALLS_OFF,
        DAEMON_READER + "c.close()\nt.join()\nend()"),
    Row("async for over a stream", FALLS_OFF, ASYNC_FOR.format(body="break") + "end()"),
    Row("async for over a stream", CTRL_C, ASYNC_FOR.format(body="ready()\n        await asyncio.sleep(30)"),
        status=INTERRUPTED, traceback="KeyboardInterrupt", sigint=True),
    Row("stream_async(handler) pending at asyncio.run's end", FALLS_OFF, PENDING_STREAM.format(sleep=0.01) + "end()"),
    Row("stream_async(handler) pending at asyncio.run's end, a handler that does not sleep", FALLS_OFF,
        PENDING_STREAM.format(sleep=0) + "end()"),
    Row("stream_async(handler) pending at asyncio.run's end", CLOSE_AFTER_RUN,
        PENDING_STREAM.format(sleep=0.01) + "c.close()\nend()"),
    Row("stream_async(handler) pending at asyncio.run's end", SYS_EXIT,
        PENDING_STREAM.format(sleep=0.01) + "end()\nsys.exit(7)", status=7),
    Row("awaitable pull pending at asyncio.run's end", FALLS_OFF, PENDING_PULL + "end()"),
    Row("awaitable pull pending at asyncio.run's end", CLOSE_AFTER_RUN, PENDING_PULL + "c.close()\nend()"),
    *(Row(road, FALLS_OFF, work + "end()", report=False) for road, work in DAEMON_WORK.items()),
    *(Row(f"{owner}.reconnect() on a daemon thread, {hold}", FALLS_OFF,
          DAEMON_RECONNECT.format(owner=code, hold=script, restoring=restoring) + "end()", report=False)
      for owner, code in RECONNECT_OWNERS.items() for hold, (script, restoring) in RECONNECT_HOLDS.items()),
    *(Row(f"{start} on a daemon thread, its login unanswered", FALLS_OFF,
          DAEMON_START.format(owner=code, start=call) + "end()", report=False)
      for start, (code, call) in DAEMON_STARTS.items()),
    Row("a session left open", FALLS_OFF, STANDALONE + "end()"),
    Row("a session left open", SYS_EXIT, STANDALONE + "end()\nsys.exit(8)", status=8),
    Row("a session left open", "an exception out of the script", STANDALONE + """
end()
raise RuntimeError("the script fails")
""", status=1, traceback="RuntimeError: the script fails"),
    Row("a session left open", CTRL_C, STANDALONE + "ready()\ntime.sleep(30)", status=INTERRUPTED,
        traceback="KeyboardInterrupt", sigint=True),
    Row("a flat-file download", FALLS_OFF, f"""
        c = flat_client("whole")
        c.flatfile_to_path("STOCK", "EOD", "{FLAT_DATE}", str(SCRATCH / "eod.csv"), "csv")
        end()
    """, leaves=("eod.csv",)),
    *(Row(f"{road}, its server stalled mid-file", CTRL_C, f"""
        c = flat_client("stalled")
        def interrupt():
            until_downloading()
            ready()
        threading.Thread(target=interrupt, daemon=True).start()
        {call}
    """, status=INTERRUPTED, traceback="KeyboardInterrupt", sigint=True) for road, call in FLAT_REQUESTS.items()),
    *(Row(f"{road} on a daemon thread, its server stalled mid-file", FALLS_OFF, f"""
        c = flat_client("stalled")
        on_daemon(lambda: {call})
        until_downloading()
        end()
    """, report=False) for road, call in FLAT_REQUESTS.items()),
    Row("an awaitable flat-file request pending at asyncio.run's end, its server stalled mid-file", FALLS_OFF, f"""
        c = flat_client("stalled")
        async def main():
            asyncio.ensure_future(c.flat_files.stock_eod_async("{FLAT_DATE}"))
            while not list(SCRATCH.glob("*.raw.*.tmp")):
                await asyncio.sleep(0.01)
        asyncio.run(main())
        end()
    """),
    *(Row(road, ending, code, status=status, traceback=traceback, stops=True,
          stop_bound_unoptimised=road != "a large to_arrow()")
      for road, ending, code, status, traceback in STOPPED_PULLS),
    # session -> callback -> its module's globals -> session: only the collector can free it.
    Row("a session in a cycle with its callback", FALLS_OFF, """
        def cb0(event):
            pass
        s0 = corvexa.StreamingClient(CREDS, corvexa.Config.dev()).streaming(cb0)
        end()
    """),
]


def exit_bound() -> float:
    """Seconds a child may take from reaching its end to its exit: the instrumented build
    runs several times slower."""
    return 8.0 if under_sanitizer() else 1.0


def exit_wait_bound() -> float:
    """Seconds the exit waits in all for the library's threads inside Python code, as the
    binding defines it."""
    source = (ROOT / "python" / "src" / "support" / "py_support.cpp").read_text()
    match = re.search(r"kExitEntryBound = std::chrono::milliseconds\((\d+)\);", source)
    assert match, "py_support.cpp no longer defines kExitEntryBound"
    return int(match.group(1)) / 1000


def stop_bound() -> float:
    """Seconds a stopped call may take to raise: the wait for the next signal check (20 ms)
    and the unwinding of the pull, on a loaded machine. A pull that finished the work it had
    in hand first took a second or more."""
    return 2.5 if under_sanitizer() else 0.5


def idle_cpu_bound() -> float:
    """CPU seconds the process may use in the second after a stopped call raised, while the
    script sleeps: what an abandoned awaitable's unwinding takes after its CancelledError."""
    return 1.0 if under_sanitizer() else 0.25


# A script that makes a client and closes it before its end: what an exit takes on the
# machine as loaded at the time, the library's runtime to end but no work in hand.
IDLE = Row("a client closed before the end", FALLS_OFF, "c = client()\nc.close()\nend()")
# A run slower than exit_bound() is still quick when within the bound and this many of
# IDLE's exits measured right after it: a loaded machine slows every exit (a row that takes
# 0.3 s took 1.25 s with two test runs at once on one machine), while work left to finish,
# or a wait on a bound, takes seconds more however quiet the machine.
IDLE_EXITS = 4


@dataclass
class Outcome:
    status: int | None  # None: killed after the time limit
    stderr: str
    exit_seconds: float | None  # from its end (or the SIGINT) to its exit; None: never reached
    left: list[str]  # the names in its temporary directory after its exit
    # What stop_took() printed: seconds from the stop to the raise, and CPU seconds after it.
    stop_latency: float | None = None
    idle_cpu: float | None = None
    stdout: list[str] = field(default_factory=list)  # its lines, as printed


def run(row: Row, prelude: str, limit: float = 120.0) -> Outcome:
    """Runs the row's script after `prelude` (with FlatFilePeers.helpers()) in a child
    interpreter."""
    helpers = HELPERS.format(long=LONG, long_args=ENDPOINTS[LONG][3], short=SHORT, short_args=ENDPOINTS[SHORT][3],
                             held=HELD, held_args=ENDPOINTS[HELD][3], big=BIG, big_args=ENDPOINTS[BIG][3])
    code = prelude + helpers + textwrap.dedent(row.code)
    scratch = Path(tempfile.mkdtemp(prefix="exit-row-"))
    try:
        return _run_in(row, code, scratch, limit)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _run_in(row: Row, code: str, scratch: Path, limit: float) -> Outcome:
    env = child_env(PYTHONPATH=":".join(sys.path), TMPDIR=str(scratch))
    if not row.report:
        env.pop("CORVEXA_LEAK_REPORT", None)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    ended: list[float] = []
    err: list[bytes] = []
    measured: dict[bytes, float] = {}
    printed: list[str] = []

    def watch_stdout() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            printed.append(line.decode(errors="replace").rstrip("\n"))
            word, _, value = line.strip().partition(b" ")
            if word == b"END":
                ended.append(time.monotonic())
            elif word == b"READY" and row.sigint:
                ended.append(time.monotonic())
                proc.send_signal(signal.SIGINT)
            elif word in (b"LATENCY", b"CPU"):
                measured[word] = float(value)

    def read_stderr() -> None:
        assert proc.stderr is not None
        err.append(proc.stderr.read())

    readers = [threading.Thread(target=watch_stdout), threading.Thread(target=read_stderr)]
    for t in readers:
        t.start()
    try:
        status: int | None = proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = None
    exited = time.monotonic()
    for t in readers:
        t.join()
    return Outcome(status, b"".join(err).decode(errors="replace"), exited - ended[0] if ended else None,
                   sorted(p.name for p in scratch.iterdir()), measured.get(b"LATENCY"), measured.get(b"CPU"), printed)


# What never belongs to a script's own traceback.
FOREIGN = ("leaked", "Exception ignored", "Fatal Python error", "Warning", "Error in atexit")


def problems(row: Row, out: Outcome, idle_exit: Callable[[], float | None] | None = None) -> list[str]:
    """What is wrong with one run of `row`: "crashed" (a signal or another status than the
    script means), "printed" (stderr beyond the script's own traceback), "slow" (no exit
    within exit_bound() of its end, nor, when `idle_exit` runs IDLE and gives its exit
    time, within the bound and IDLE_EXITS times that), "left" (files in its temporary
    directory that the script did not mean to write), and for a row that stops a call
    "slow to stop" (no raise within stop_bound() of the stop) or "busy after the stop" (more
    CPU time than idle_cpu_bound() in the second after); with the details."""
    found = []
    if out.status != row.status:
        found.append(f"crashed: status {out.status}, meant {row.status}")
    rest = out.stderr
    if row.traceback:
        lines = rest.strip().splitlines()
        # The traceback of the script's exception, with those it was raised in handling of.
        if lines and lines[0] == "Traceback (most recent call last):" and lines[-1] == row.traceback and \
                not any(mark in rest for mark in FOREIGN):
            rest = ""
    if rest.strip():
        found.append("printed: " + rest.strip()[-2000:])
    if out.exit_seconds is None or out.exit_seconds > exit_bound():
        idle = idle_exit() if idle_exit is not None and out.exit_seconds is not None else None
        if idle is None or out.exit_seconds > exit_bound() + IDLE_EXITS * idle:
            found.append(f"slow: exited {out.exit_seconds} s after its end" +
                         (f", an idle script {idle} s" if idle is not None else ""))
    if out.left != sorted(row.leaves):
        found.append(f"left: {out.left}")
    if row.stops and (row.stop_bound_unoptimised or not under_sanitizer()) and (
            out.stop_latency is None or out.stop_latency > stop_bound()):
        found.append(f"slow to stop: raised {out.stop_latency} s after the stop")
    if row.stops and (out.idle_cpu is None or out.idle_cpu > idle_cpu_bound()):
        found.append(f"busy after the stop: {out.idle_cpu} s of CPU time in the second after")
    return found

