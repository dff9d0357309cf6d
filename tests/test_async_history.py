"""The awaitable option history methods and builder `list_async()` against the local gRPC
peer: results, concurrency under the request semaphore, cancellation, call-time refusals,
and a loop or interpreter that goes away while requests are in flight."""
from __future__ import annotations

import asyncio
import base64
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import corvexa
from support.endpoint_cases import CASES, NAMES
from support.local_peers import OrvaPeer, client_config
from support.pulls import ENDPOINTS, chunks_for, open_calls, serve


def peer_state(orva) -> dict:
    path = orva.control_dir / "state.json"
    return json.loads(path.read_text()) if path.exists() else {"open_calls": 0, "max_open_calls": 0, "calls": 0}


def request_bodies(orva, since: int) -> list[bytes]:
    path = orva.control_dir / "requests.jsonl"
    lines = path.read_text().splitlines() if path.exists() else []
    return [base64.b64decode(json.loads(line)["body_b64"]) for line in lines[since:]]


def request_count(orva) -> int:
    path = orva.control_dir / "requests.jsonl"
    return len(path.read_text().splitlines()) if path.exists() else 0


async def until(predicate, timeout: float = 5.0) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("name", NAMES)
async def test_awaitables_yield_what_the_blocking_forms_return(make_client, orva, common, name):
    serve(orva, name, chunks_for(common, name, [3, 0, 4]))
    md = make_client().market_data
    required = ENDPOINTS[name][3]
    blocking = getattr(md, name)(*required)
    awaited = await getattr(md, f"{name}_async")(*required, timeout_ms=10_000)
    listed = await getattr(md, f"{name}_builder")(*required).list_async()
    # A view that returns plain lists does so awaited too; its builder gives the typed list.
    typed = getattr(md, f"{name}_builder")(*required).list() if CASES[name].plain_view else blocking
    assert type(awaited) is type(blocking) and type(listed) is type(typed)
    assert listed.to_pandas().equals(typed.to_pandas())
    assert [repr(r) for r in awaited] == [repr(r) for r in typed]


async def test_fifty_gathered_pulls_share_the_loop_and_respect_the_request_semaphore(auvrel, common, tmp_path):
    pool = 3
    with OrvaPeer.started(tmp_path) as peer:
        serve(peer, "option_history_quote", chunks_for(common, "option_history_quote", [5, 5]), delay_ms_before=40)
        auvrel.reset()
        with corvexa.Client(api_key="k", config=client_config(auvrel, peer, pool=pool)) as client:
            md = client.market_data
            ticks = 0
            done = asyncio.Event()

            async def ticker():
                nonlocal ticks
                while not done.is_set():
                    ticks += 1
                    await asyncio.sleep(0.005)

            beat = asyncio.create_task(ticker())
            started = time.monotonic()
            results = await asyncio.gather(*[md.option_history_quote_async("SPY", "20240119") for _ in range(50)])
            elapsed = time.monotonic() - started
            done.set()
            await beat
        state = peer_state(peer)
    assert [len(r) for r in results] == [10] * 50
    assert state["calls"] == 50
    assert state["max_open_calls"] == pool  # bounded, and the bound was reached
    # 50 calls of at least 40 ms each, three at a time, take at least 17 rounds; the
    # ticker kept running throughout.
    assert elapsed >= 0.6
    assert ticks >= 30


@pytest.mark.parametrize("how", ["task.cancel", "wait_for", "future.cancel"])
async def test_cancelling_an_awaitable_stops_the_request_and_frees_its_permit(make_client, orva, common, how):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [2, 2]), hold_after=1)
    md = make_client(pool=1).market_data
    pending = md.option_history_quote_async("SPY", "20240119", timeout_ms=0)
    await until(lambda: open_calls(orva) == 1)
    if how == "task.cancel":
        async def pull():
            return await pending
        task = asyncio.create_task(pull())
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    elif how == "wait_for":
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(pending, 0.1)
    else:
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
    assert pending.cancelled()
    await until(lambda: open_calls(orva) == 0)
    # One permit: a following call runs only if the cancelled one gave it back.
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [2]))
    rows = await asyncio.wait_for(md.option_history_quote_async("SPY", "20240119"), 5)
    assert len(rows) == 2


async def test_timeout_ms_sets_the_deadline_and_expiry_raises_at_the_await(make_client, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [1, 1]), hold_after=1)
    md = make_client().market_data
    started = time.monotonic()
    for pending in (md.option_history_quote_async("SPY", "20240119", timeout_ms=300),
                    md.option_history_quote_builder("SPY", "20240119").timeout_ms(300).list_async()):
        with pytest.raises(corvexa.DeadlineExceededError, match=r"^Request deadline exceeded after 300 ms$"):
            await pending
        assert 0.25 < time.monotonic() - started < 3
    await until(lambda: open_calls(orva) == 0)


async def test_failures_raise_at_the_await_and_refusals_at_the_call(make_client, orva, common):
    md = make_client().market_data
    before = request_count(orva)
    # A date the coercer passes on but the request rejects: the call returns, the await raises.
    pending = md.option_history_eod_async("SPY", "20240119", "20241301", "20240105")
    assert isinstance(pending, asyncio.Future)
    with pytest.raises(corvexa.InvalidParameterError):
        await pending
    builder = md.option_history_eod_builder("SPY", "20240119", "20240102", "2024-01-0x")
    with pytest.raises(corvexa.InvalidParameterError):
        await builder.list_async()
    assert request_count(orva) == before  # nothing was sent
    # Argument errors raise from the call itself, as the blocking form's do.
    with pytest.raises(OverflowError) as info:
        md.option_history_quote_async("SPY", "20240119", timeout_ms=-1)
    assert "while processing 'timeout_ms'" in info.value.__notes__
    with pytest.raises(TypeError, match=r"^option_history_ohlc_async\(\): incompatible function arguments"):
        md.option_history_ohlc_async("SPY", "20240119", max_dte=3)
    # A server failure: the call returned normally, the await raises the mapped class.
    orva.scenario({"GetOptionHistoryQuote": [{"code": 5, "message": "no such contract"}]})
    pending = md.option_history_quote_async("SPY", "20240119")
    with pytest.raises(corvexa.VelquorError):
        await pending


def test_without_a_running_loop_the_call_raises_and_sends_nothing(make_client, orva):
    md = make_client().market_data
    before = request_count(orva)
    for call in (lambda: md.option_history_quote_async("SPY", "20240119"),
                 lambda: md.option_history_trade_builder("SPY", "20240119").list_async()):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    time.sleep(0.2)
    assert request_count(orva) == before


def test_awaitables_are_not_refused_inside_a_delivery_handler(make_client, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [1]))
    md = make_client().market_data
    seen = []

    def handler(rows):
        for call in (lambda: md.option_history_quote_async("SPY", "20240119"),
                     lambda: md.option_history_quote_builder("SPY", "20240119").list_async(),
                     lambda: md.option_history_quote("SPY", "20240119")):
            try:
                call()
            except Exception as e:  # noqa: BLE001
                seen.append((type(e).__name__, str(e)))

    md.option_history_quote_builder("SPY", "20240119").stream(handler)
    # No loop runs on the delivering thread, so the loop lookup answers, not the deadlock
    # refusal that the blocking call gets.
    assert seen[:2] == [("RuntimeError", "no running event loop")] * 2
    assert seen[2][0] == "VelquorError" and "delivery handler" in seen[2][1]


async def test_requests_carry_the_values_of_the_call(make_client, orva, common):
    serve(orva, "option_history_trade_quote", chunks_for(common, "option_history_trade_quote", [1]))
    md = make_client().market_data
    since = request_count(orva)
    builder = md.option_history_trade_quote_builder("SPY", "20240119").strike("470")
    pending = builder.list_async()
    builder.strike("475")  # a later setter changes later runs only
    await pending
    await md.option_history_trade_quote_async("SPY", "20240119", strike="480", exclusive=False)
    await md.option_history_trade_quote_async("SPY", "20240119", strike="485")
    first, second, third = request_bodies(orva, since)
    # The contract's strike field (3, length 3), so a session id that happens to hold the
    # digits cannot match.
    strike = b"\x1a\x03"
    assert strike + b"470" in first and strike + b"475" not in first
    assert strike + b"480" in second and strike + b"485" in third
    # exclusive defaults to the builder's true when omitted; False is sent as false.
    blocking_since = request_count(orva)
    md.option_history_trade_quote("SPY", "20240119", strike="485")
    assert request_bodies(orva, blocking_since)[0] == third
    assert second.replace(b"480", b"485") != third


# What each awaitable form's docstring says it returns, and which asyncio helpers take it.
FUTURE = ("The call starts the request at once and returns an `asyncio.Future` of the running event loop: await "
          "it, or hand it to `asyncio.gather`, `asyncio.wait_for`, `asyncio.wait` or `asyncio.shield`. "
          "`asyncio.create_task` and `TaskGroup.create_task` take a coroutine, not a future: in a `TaskGroup`, "
          "create the task from an `async def` that awaits the call.")


def test_signatures_and_docstrings():
    view = corvexa.MarketDataView
    doc = view.option_history_trade_quote_async.__doc__
    # The awaitable takes what the blocking form takes; `exclusive` shows None there, where the
    # blocking form shows the true that both start with.
    blocking_sig, blocking = view.option_history_trade_quote.__doc__.split("\n", 1)
    expected_sig = blocking_sig.replace("option_history_trade_quote(", "option_history_trade_quote_async(")
    expected_sig = expected_sig.replace("-> TradeQuoteTickList", "-> asyncio.Future[TradeQuoteTickList]")
    expected_sig = expected_sig.replace(", exclusive: bool = True, ", ", exclusive: bool | None = None, ")
    assert doc.split("\n", 1)[0] == expected_sig
    assert ", exclusive: bool = True, " in blocking_sig
    assert doc.split("\n", 1)[1] == blocking + (
        "\n\n\nAsync companion \u2014 returns an awaitable (`asyncio.Future`).\nIt runs on the one shared runtime "
        "of the blocking variant;\nno second runtime is created per call.\n\n" + FUTURE)
    builder = corvexa.OptionHistoryQuoteBuilder
    assert builder.list_async.__doc__.endswith(
        "Async companion to `list()` \u2014 awaitable yields the typed list wrapper. " + FUTURE)
    assert builder.list.__doc__.endswith(
        "Execute the request and return a typed list wrapper.\n\nChain `.to_polars()` / `.to_pandas()` / "
        "`.to_arrow()` / `.to_list()`\non the result to convert to the downstream representation.")

    fan_out = ("Under `bulk_fetch = \"auto\"` a large history pull may fan out across concurrent sub-requests: "
               "every chunk is still delivered exactly once, but chunks from different sub-requests interleave in "
               "arrival order rather than the single-stream order (`bulk_fetch = \"off\"` restores it). ")
    for cls, endpoint, note in [(corvexa.OptionHistoryQuoteBuilder, "option_history_quote", fan_out),
                                (corvexa.OptionHistoryOpenInterestBuilder, "option_history_open_interest", "")]:
        assert cls.stream_async.__doc__.split("\n\n", 1)[1] == (
            f"Async companion to `stream()` \u2014 awaitable yields `None` when the streamed response of `{endpoint}` "
            "rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, one call at a time, on a "
            "worker thread; a stream's next chunk is not fetched until its handler call returns. " + note + FUTURE +
            " Cancelling it (`cancel()`, the task awaiting it cancelled, `asyncio.wait_for`, `asyncio.timeout`) "
            "drops the in-flight gRPC stream (RST_STREAM on the underlying h2 stream) and fetches no further "
            "chunks. A handler call already running when the cancellation lands runs to its end (Python is not "
            "interruptible mid-call), and the awaiter sees the cancellation only once that call has returned: no "
            "handler runs after it.")


# --- A loop or interpreter that goes away with requests in flight ---------------------

SCRIPT = textwrap.dedent("""
    import asyncio, os, sys, time
    import corvexa

    mode, login_url, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    config = corvexa.Config.production()
    config.auvrel_url = login_url
    config.market_data_host = "127.0.0.1"
    config.market_data_port = port
    config._market_data_tls = False
    config.max_concurrent_requests = 2
    client = corvexa.Client(api_key="k", config=config)
    md = client.market_data

    async def start():
        pulls = [md.option_history_quote_async("SPY", "20240119", timeout_ms=0) for _ in range(4)]
        pulls.append(md.option_history_quote_builder("SPY", "20240119").timeout_ms(0).list_async())
        await asyncio.sleep(0.4)
        return pulls

    if mode == "close-loop":
        # Requests held at the server; the loop closes under them, then the interpreter exits.
        loop = asyncio.new_event_loop()
        pulls = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.3)
    elif mode == "results-after-close":
        # The results arrive after the loop has closed: they are dropped.
        async def start_only():
            return [md.option_history_quote_async("SPY", "20240119") for _ in range(4)]
        loop = asyncio.new_event_loop()
        pulls = loop.run_until_complete(start_only())
        loop.close()
        time.sleep(1.0)
    elif mode == "exit-in-flight":
        # The interpreter exits from inside the running loop.
        async def main():
            await start()
            raise SystemExit(0)
        asyncio.run(main())
    print("done", flush=True)
""")


@pytest.mark.parametrize("mode,script", [
    ("close-loop", {"hold_after": 1}),
    ("results-after-close", {"delay_ms_before": 400}),
    ("exit-in-flight", {"hold_after": 1}),
])
def test_a_closed_loop_or_exiting_interpreter_neither_crashes_nor_hangs(auvrel, orva, common, mode, script):
    auvrel.reset()
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [2, 2]), **script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(corvexa.__file__).parent),
                                                       os.environ.get("PYTHONPATH", "")]))
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", SCRIPT, mode, auvrel.url, str(orva.port)], env=env,
                          capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - started
    assert proc.returncode == 0, proc.stderr
    assert elapsed < 20
    if mode != "exit-in-flight":
        assert proc.stdout == "done\n"
    deadline = time.monotonic() + 5
    while open_calls(orva) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert open_calls(orva) == 0  # the process took its calls with it
