"""Binding objects that hold Python callables take part in the cyclic garbage collector: a
session, a client with a stream or reconnect callback and a builder with a handler, each
in a cycle with its callback, are freed by `gc.collect()`, a client with its connections,
whatever holds the client's views. A running session's callback stays reachable, as a
running thread's function does, and an owner collected while its dispatcher delivers lets
go of its callback without a crash."""
from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref
from types import SimpleNamespace

import pytest

import corvexa
from corvexa import Config, Contract, StreamingClient
from peers.process import child_env
from support.local_peers import client_config, streaming_config
from support.pulls import ENDPOINTS, chunks_for, open_calls, serve
from support.streaming import CREDS, Seen, eventually, quotes


class Token:
    """Held by a callback's closure: its weak reference dies with the callback."""


@contextlib.contextmanager
def collector_paused():
    """Only the test's own gc.collect() collects, so a cycle kept alive shows as alive."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def cycle_through(make_owner):
    """A callback whose closure holds what `make_owner(callback)` returns, which holds the
    callback; gives the weak reference of a token the closure holds too."""
    token, box = Token(), []

    def callback(*_):
        return token, box

    box.append(make_owner(callback))
    return weakref.ref(token)


def collected(token) -> bool:
    gc.collect()
    return token() is None


@pytest.fixture
def owners(auvrel, orva, peer, tmp_path):
    """Makers of the objects that stream from the local streaming peer, by kind; the test
    drops them itself, unclosed."""
    auvrel.reset()

    def config(**settings):
        c = streaming_config(peer, tmp_path)
        for k, v in settings.items():
            setattr(c, k, v)
        return c

    def client(**settings):
        return corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config(**settings)))

    return {
        "Client": client,
        "StreamView": lambda **s: client(**s).stream,  # the view outlives its client object
        "AsyncClient": lambda **s: corvexa.AsyncClient(corvexa.Credentials.from_api_key("k"),
                                                       client_config(auvrel, orva, config=config(**s))),
        "StreamingClient": lambda **s: StreamingClient(CREDS, config(**s)),
        "MarketDataClient": lambda: corvexa.MarketDataClient(corvexa.Credentials.from_api_key("k"),
                                                             client_config(auvrel, orva)),
    }


def reports(obj, held) -> bool:
    """Whether the collector is told that `obj` holds `held`."""
    return any(r is held for r in gc.get_referents(obj))


def test_the_collector_is_told_what_an_object_holds(owners):
    def callback(event):
        pass

    standalone = StreamingClient(CREDS, Config.dev())
    session = standalone.streaming(callback)
    assert reports(session, standalone) and reports(session, callback) and reports(session, type(session))
    # The wrappers report the client they wrap (the one object of that class they hold).
    for wrapper in (owners["AsyncClient"](), owners["MarketDataClient"]()):
        assert [type(r) for r in gc.get_referents(wrapper) if type(r) is corvexa.Client] == [corvexa.Client]
    for obj in (session, standalone, owners["Client"](), owners["Client"]().stream):
        assert gc.is_tracked(obj), type(obj)


def clients_of(obj) -> list:
    return [r for r in gc.get_referents(obj) if type(r) is corvexa.Client]


def test_a_callback_slot_is_reported_by_its_client_and_not_while_a_dispatcher_holds_it(owners, peer):
    client, seen = owners["Client"](reconnect_policy="manual"), Seen()
    view = client.stream
    view.start_streaming(seen)
    view.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(requests=1)
    assert not reports(client, seen)  # the dispatcher calls it
    peer.send({"action": "close"})
    assert eventually(lambda: reports(client, seen))
    # The slot is the client's alone; a view reports the client it holds, and the callable
    # once only, through it.
    assert clients_of(view) == [client] and not reports(view, seen)
    client = None
    assert reports(clients_of(view)[0], seen)


def test_a_session_in_a_cycle_with_its_callback_is_collected(owners):
    client = owners["Client"]()
    for owner in (lambda: StreamingClient(CREDS, Config.dev()), lambda: client):
        with collector_paused():
            token = cycle_through(lambda cb, owner=owner: owner().streaming(cb))
            assert token() is not None, "freed without the collector: no cycle was made"
            assert collected(token)


def test_a_standalone_client_in_a_cycle_with_its_reconnect_callback_is_collected():
    with collector_paused():
        config = Config.dev()
        token = cycle_through(lambda cb: (setattr(config, "reconnect_callback", cb), StreamingClient(CREDS, config))[1])
        # The Config, alive outside the cycle, holds the callable too: the cycle is reachable.
        assert not collected(token)
        config = None
        assert collected(token)


@pytest.fixture
def connect(auvrel, orva):
    """Makers of each client class from a Config, reaching the local historical peer."""
    auvrel.reset()
    creds = corvexa.Credentials.from_api_key("k")

    async def connected(config):
        return await corvexa.AsyncClient.connect(creds, client_config(auvrel, orva, config=config))

    return {
        "Client": lambda config: corvexa.Client(api_key="k", config=client_config(auvrel, orva, config=config)),
        "MarketDataClient": lambda config: corvexa.MarketDataClient(creds, client_config(auvrel, orva, config=config)),
        "AsyncClient": lambda config: corvexa.AsyncClient(creds, client_config(auvrel, orva, config=config)),
        "AsyncClient.connect": lambda config: asyncio.run(connected(config)),
        "StreamingClient": lambda config: StreamingClient(CREDS, config),
    }


class Holder:
    """Holds a client whose Config's reconnect callback is a method of the holder's."""

    def on_reconnect(self, reason, attempt):
        return None


def sockets_to(port: int) -> set[int]:
    """The inodes of this process's open TCP sockets whose far end is `port`."""
    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith("socket:["):
                mine.add(int(target[len("socket:["):-1]))
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in list(table)[1:]]
    return {int(row[9]) for row in rows if int(row[2].split(":")[1], 16) == port and int(row[9]) in mine}


@pytest.mark.parametrize("kind", ["Client", "MarketDataClient", "AsyncClient", "AsyncClient.connect",
                                  "StreamingClient"])
@pytest.mark.parametrize("config_in_cycle", [False, True], ids=["config apart", "config in the cycle"])
def test_a_client_in_a_cycle_through_its_reconnect_callback_is_collected_with_its_connections(
        kind, config_in_cycle, connect, orva):
    with collector_paused():
        before = sockets_to(orva.port)
        holder, config = Holder(), Config.production()
        config.reconnect_callback = holder.on_reconnect
        holder.client = connect[kind](config)
        opened = sockets_to(orva.port) - before
        assert bool(opened) == (kind != "StreamingClient")  # it streams only when asked to
        gone = weakref.ref(holder)
        del holder
        if config_in_cycle:
            gone().config = config
        else:
            # The Config holds the callback as well: while it lives, the cycle is reachable.
            assert not collected(gone)
        del config
        assert gone() is not None, "freed without the collector: no cycle was made"
        assert collected(gone)
        assert eventually(lambda: not sockets_to(orva.port) & opened), "its connections stay open"


def test_a_clients_reconnect_callback_is_reported_by_the_client_while_only_its_views_reach_it(connect):
    def on_reconnect(reason, attempt):
        return None

    config = Config.production()
    config.reconnect_callback = on_reconnect
    client = connect["Client"](config)
    # The Config and the client each count their own reference.
    assert reports(client, on_reconnect) and reports(config, on_reconnect)
    # Views and builders hold the client object, not its core: each reports the client, and
    # the client still counts the callable, once.
    md = client.market_data
    taken = [md, client.stream, client.flat_files, md.option_history_quote_builder(*ENDPOINTS[QUOTE][3])]
    assert all(clients_of(t) == [client] and not reports(t, on_reconnect) for t in taken)
    assert reports(client, on_reconnect)
    client.close()
    assert not reports(client, on_reconnect)
    with pytest.raises(RuntimeError, match="client is closed"):
        md.option_history_quote(*ENDPOINTS[QUOTE][3])


# What an application object keeps besides its client, by case, as attributes from its
# client: the object is the client's reconnect callback, so each makes a cycle through the
# client's core.
VIEWS = {
    "market_data": ("Client", lambda c: {"view": c.market_data}),
    "stream": ("Client", lambda c: {"view": c.stream}),
    "flat_files": ("Client", lambda c: {"view": c.flat_files}),
    "a builder": ("Client", lambda c: {"builder": c.market_data.option_history_quote_builder(*ENDPOINTS[QUOTE][3])}),
    "every view twice": ("Client", lambda c: {"views": [c.market_data, c.stream, c.flat_files] * 2}),
    "a view held by another object": ("Client", lambda c: {"parts": SimpleNamespace(md=[c.market_data])}),
    "a view that outlives its client attribute": ("Client", lambda c: {"view": c.stream, "client": None}),
    "a view's bound method": ("Client", lambda c: {"fetch": c.market_data.option_history_quote}),
    "MarketDataClient.flat_files": ("MarketDataClient", lambda c: {"view": c.flat_files}),
    "an AsyncClient's forwarded method": ("AsyncClient", lambda c: {"fetch": c.option_history_quote_async}),
}


@pytest.mark.parametrize("case", list(VIEWS))
def test_a_client_kept_with_its_views_in_a_cycle_is_collected_with_its_connections(case, connect, orva):
    kind, keep = VIEWS[case]
    with collector_paused():
        before = sockets_to(orva.port)
        app, config = Holder(), Config.production()
        config.reconnect_callback = app.on_reconnect
        app.client = connect[kind](config)
        vars(app).update(keep(app.client))  # no local name keeps a view
        opened = sockets_to(orva.port) - before
        assert opened
        gone = weakref.ref(app)
        del app, config
        assert gone() is not None, "freed without the collector: no cycle was made"
        assert collected(gone)
        assert eventually(lambda: not sockets_to(orva.port) & opened), "its connections stay open"


def test_a_view_held_from_outside_keeps_its_cycle_and_its_client_working(connect, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [3]))
    # A view whose client object has no other holder works on.
    view = connect["Client"](Config.production()).market_data
    gc.collect()
    assert len(view.option_history_quote(*ENDPOINTS[QUOTE][3])) == 3
    serve(orva, QUOTE, chunks_for(common, QUOTE, [2]))
    with collector_paused():
        app, config = Holder(), Config.production()
        config.reconnect_callback = app.on_reconnect
        app.client = connect["Client"](config)
        market_data = app.market_data = app.client.market_data
        stream = app.client.stream
        gone = weakref.ref(app)
        del app, config
        # Reachable through either view: the collector leaves it, and the client works.
        assert not collected(gone)
        del market_data
        assert not collected(gone)
        assert not stream.is_streaming()
        assert len(clients_of(stream)[0].market_data.option_history_quote(*ENDPOINTS[QUOTE][3])) == 2
        del stream
        assert collected(gone)


def test_a_client_whose_call_is_in_flight_is_collected_once_the_call_ends(connect, orva, common):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [3]), delay_ms_before=1500)
    rows = []
    with collector_paused():
        holder, config = Holder(), Config.production()
        config.reconnect_callback = holder.on_reconnect
        holder.client = connect["Client"](config)
        del config
        view = holder.client.market_data
        pulling = threading.Thread(target=lambda v: rows.extend(v.option_history_quote(*ENDPOINTS[QUOTE][3])),
                                   args=(view,))
        pulling.start()
        assert eventually(lambda: open_calls(orva) == 1)
        del view
        gone = weakref.ref(holder)
        del holder
        # The call shares the core: the collector runs beside it and leaves the cycle.
        assert not collected(gone)
        pulling.join(20)
        assert len(rows) == 3
        assert collected(gone)


@pytest.mark.parametrize("kind", ["Client", "StreamView", "AsyncClient", "StreamingClient"])
def test_a_client_whose_stream_callback_holds_it_is_collected_once_its_session_ends(kind, owners, peer):
    def start(callback):
        owner = owners[kind](reconnect_policy="manual")
        streams = owner.stream if kind == "Client" else owner
        streams.start_streaming(callback)
        streams.subscribe(Contract.stock("SPY").quote())
        return owner

    with collector_paused():
        token = cycle_through(start)
        assert peer.wait(requests=1)
        # While the session runs its dispatcher calls the callback: it stays reachable.
        peer.send(*quotes(1, 2))
        assert not collected(token)
        # The peer ends the session, which does not reconnect; the dispatcher lets go of
        # its reference as its thread ends, and the collector then frees the cycle.
        peer.send({"action": "close"})
        assert eventually(lambda: collected(token))


def streaming_owner_held_by_a_cycle(make, kind, callback):
    """An owner streaming to `callback` that only a session in a cycle of its own holds."""
    owner = make()
    streams = owner.stream if kind == "Client" else owner
    streams.start_streaming(callback)
    streams.subscribe(Contract.stock("SPY").quote())
    return cycle_through(lambda cb: owner.streaming(cb))


@pytest.mark.parametrize("kind", ["Client", "StreamingClient"])
def test_an_owner_collected_while_its_dispatcher_delivers_lets_go_of_its_callback(kind, owners, peer):
    # The collector clears and frees the owner while the dispatcher calls the stream's
    # callback, whose own reference goes when the torn-down dispatcher ends.
    seen = Seen()
    released = weakref.ref(seen)
    with collector_paused():
        token = streaming_owner_held_by_a_cycle(owners[kind], kind, seen)
        assert peer.wait(requests=1)
        flowing = threading.Thread(target=lambda: peer.send(*quotes(*range(1, 3000))))
        flowing.start()
        assert eventually(lambda: len(seen.of(corvexa.Quote)) > 20)
        assert collected(token)
        flowing.join(20)
    # In order, each once (a full ring drops events, by its policy).
    bids = [q.bid for q in seen.of(corvexa.Quote)]
    assert bids == sorted(set(bids))
    seen = None
    assert eventually(lambda: released() is None)


QUOTE = "option_history_quote"


def handler_in_a_cycle(builder, sizes):
    """A handler in a cycle with itself that holds `builder`; and its token's weak reference."""
    token, box = Token(), [builder]

    def handler(rows):
        sizes.append(len(rows))
        return token, box

    box.append(handler)
    return handler, weakref.ref(token)


async def awaited(run, handler):
    return await run(handler)


def test_a_builder_in_a_cycle_with_its_handler_is_collected(one_stream_client, orva, common):
    chunks = chunks_for(common, QUOTE, [2, 0, 1])
    for terminal in ("stream", "stream_async"):
        with collector_paused():
            serve(orva, QUOTE, chunks)
            builder = one_stream_client.market_data.option_history_quote_builder(*ENDPOINTS[QUOTE][3])
            sizes = []
            handler, token = handler_in_a_cycle(builder, sizes)
            run = getattr(builder, terminal)
            if terminal == "stream":
                run(handler)
            else:
                asyncio.run(awaited(run, handler))
            assert sizes == [2, 0, 1]
            del builder, handler, run
            assert token() is not None, "freed without the collector: no cycle was made"
            assert collected(token), terminal


def run_child(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env=child_env(PYTHONPATH=":".join(sys.path)))


def test_a_module_level_session_in_a_cycle_with_its_callback_ends_without_a_leak_report():
    out = run_child("""
        from corvexa import Config, Credentials, StreamingClient

        creds = Credentials("me@example.com", "pw")

        def cb0(event):
            pass

        s0 = StreamingClient(creds, Config.dev()).streaming(cb0)
    """)
    assert (out.returncode, out.stderr) == (0, "")


def test_thousands_of_collected_session_cycles_keep_no_memory():
    # The resident size after a warm-up round of the same loop, against the size after a
    # second round: the memory the second round's cycles keep once collected. The
    # sanitizer's allocator keeps what is freed in quarantine, so there only the count is
    # checked.
    from peers.process import under_sanitizer

    out = run_child("""
        import ctypes, gc, weakref
        from corvexa import Config, Credentials, StreamingClient
        from support.process_memory import resident_bytes

        libc = ctypes.CDLL("libc.so.6")
        creds, config = Credentials("me@example.com", "pw"), Config.dev()

        class Token:
            pass

        def resident():
            gc.collect()
            libc.malloc_trim(0)
            return resident_bytes()

        def cycles(n):
            tokens = []
            for _ in range(n):
                token, box = Token(), []
                box.append(StreamingClient(creds, config).streaming(lambda event: (token, box)))
                tokens.append(weakref.ref(token))
            return tokens

        cycles(3000)
        before = resident()
        tokens = cycles(3000)
        after = resident()
        print(sum(t() is not None for t in tokens), after - before)
    """)
    assert out.returncode == 0, out.stderr
    alive, kept = map(int, out.stdout.split())
    assert alive == 0
    if not under_sanitizer():
        assert kept < 512 * 1024, f"3,000 collected cycles keep {kept / 2**20:.2f} MiB"
