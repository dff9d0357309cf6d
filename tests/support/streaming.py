"""Streaming deliveries under test: the credentials the streaming peer takes, callbacks that
record or hold what the dispatcher delivers, and the quote frames the peer sends."""
import asyncio
import contextlib
import threading
import time

import corvexa
from corvexa import Credentials

CREDS = Credentials("me@example.com", "pw")


def eventually(done, limit=10.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


# What every call is told while a failed reconnect() keeps the callback and the
# subscriptions for the next one, and what a start is told then.
KEPT = ("no session is connected: the last reconnect() failed, and the session's callback and subscriptions are "
        "kept for the next one -- call reconnect() again to restore them, or stop_streaming() to let them go and "
        "start afresh")
KEPT_START = ("start_streaming() is refused while a failed reconnect() keeps the session's callback and "
              "subscriptions for the next reconnect() -- call reconnect() again, or stop_streaming() to let them "
              "go, then start_streaming()")


class Seen:
    """Events the dispatcher delivered, with the threads they arrived on."""

    def __init__(self):
        self.events, self.threads = [], set()

    def __call__(self, event):
        self.threads.add(threading.current_thread().ident)
        self.events.append(event)

    def of(self, cls):
        return [e for e in self.events if isinstance(e, cls)]


def quotes(*bids):
    """Quotes for contract 1 with these bids (price type 10: the integer is the price)."""
    return [dict(msg="quote", id=1, bid=b, price_type=10, full=i == 0) for i, b in enumerate(bids)]


DRAIN_WARNING = ("streaming drain timed out after 5000ms; the session's threads have not ended: the consumer callback, "
                 "or the I/O thread (in a slow logging handler, say), may still be running.")
CLOSE_WARNING = ("client close drain timed out after 5000ms; the streaming session's threads have not ended: the "
                 "consumer callback, or the I/O thread (in a slow logging handler, say), may still be running.")


def thread_name():
    """The OS name of the calling thread (the first 15 bytes of the name it was given)."""
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Stuck:
    """A callback that holds its dispatcher on the first quote until released."""

    def __init__(self):
        self.bids, self.names, self.entered, self.release = [], [], threading.Event(), threading.Event()

    def __call__(self, event):
        if isinstance(event, corvexa.Quote):
            self.bids.append(event.bid)
            self.names.append(thread_name())
            self.entered.set()
            self.release.wait(20)


GIVEN_UP = "kesta.connection_given_up"


class Kept:
    """What `connection_kept()` yields: whether the session came to give its connection up
    (it waits there), and the release that lets the drop go on."""

    def __init__(self, hooks):
        self._hooks = hooks

    def came(self, limit: float = 0) -> bool:
        return self._hooks._debug_sync_wait_reached(GIVEN_UP, int(limit * 1000))

    def release(self) -> None:
        self._hooks._debug_sync_release(GIVEN_UP)


@contextlib.contextmanager
def connection_kept():
    """Holds the io thread where it would give up a connection that broke or timed out,
    for as long as the block runs (at most the sync point's own bound, 20 s): the connection
    a row's calls were queued on stays installed and logged in however slowly a loaded
    machine runs the row, while the row can still see that the time-out came. Leaving the
    block lets the drop go on."""
    import _corvexa_testing as hooks  # only the rows that hold a drop need the test module

    kept = Kept(hooks)
    hooks._debug_sync_arm(GIVEN_UP)
    try:
        yield kept
    finally:
        kept.release()


def open_owner(face: str, peer, auvrel, orva, folder, **settings):
    """What a face of a live session belongs to, on the local peers: a StreamingClient for
    the face "StreamingClient", else a Client (whose `stream` is the face); `settings` are
    set on the streaming configuration first."""
    from support.local_peers import client_config, streaming_config

    config = streaming_config(peer, folder)
    for name, value in settings.items():
        setattr(config, name, value)
    if face == "StreamingClient":
        return corvexa.StreamingClient(CREDS, config)
    auvrel.reset()
    return corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config))


@contextlib.asynccontextmanager
async def loop_ticks(every: float = 0.005):
    """The times at which the running event loop ran a task that wakes every `every`
    seconds, while the block runs: a call that holds the loop leaves a gap without ticks."""
    ticks: list[float] = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(every)

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0.05)
    try:
        yield ticks
    finally:
        task.cancel()
