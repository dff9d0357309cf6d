"""The main job, run against a local simulated service: the real one needs an account.

Starts the local login and ORVA peers on loopback, connects a `Client` to them through
the code-only settings, and pulls option quotes four ways (a buffered call, a builder's
`list()`, a `stream(handler)` and an awaitable call on an `AsyncClient`), printing each
as a pandas frame with a summary line.

Then it starts the local streaming peer and streams a few seconds of live quotes and
trades: to a callback of a `StreamingClient` entered with `async with`, and as Arrow
record batches read with `async for` from `client.stream.batches()`.
"""
import asyncio
import sys
import tempfile
import threading
import time
from pathlib import Path

import corvexa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from peers import orva_stubs  # noqa: E402
from peers.orva_chunks import b64, quote_chunks  # noqa: E402
from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer, client_config, streaming_config  # noqa: E402

CHUNKS, ROWS_PER_CHUNK = 8, 2_500
LIVE_SECONDS, TICKS_PER_SECOND = 3.0, 5


def summary(what: str, frame, started: float) -> None:
    elapsed = (time.perf_counter() - started) * 1000
    print(f"{what}: {frame.shape[0]} rows x {frame.shape[1]} columns in {elapsed:.1f} ms")


async def async_pull(config) -> None:
    """The same pull from a coroutine: connect and request without blocking the loop."""
    started = time.perf_counter()
    async with await corvexa.AsyncClient.connect(corvexa.Credentials.from_api_key("demo-key"), config) as client:
        print(repr(client))
        quotes = await client.option_history_quote_async("SPY", "20240119", strike="475", right="call",
                                                         date="20240102")
        summary("AsyncClient option_history_quote_async", quotes.to_pandas(), started)


def feed(peer: KestaPeer, contract_id: int, seconds: float, stop: threading.Event) -> None:
    """Plays the market on the streaming peer: a quote and a trade of the contract every
    tick, prices moving by a cent, until `seconds` have passed or `stop` is set."""
    bid, sequence, ms = 47_510, 0, 34_200_000
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stop.is_set():
        bid += (1, -1, 2, 0, -2)[sequence % 5]
        sequence += 1
        ms += 1000 // TICKS_PER_SECOND
        # Price type 8: the integer is hundredths.
        peer.send({"msg": "quote", "id": contract_id, "ms_of_day": ms, "bid_size": 10 + sequence % 7, "bid": bid,
                   "ask_size": 12, "ask": bid + 3, "price_type": 8, "date": 20240102, "full": sequence == 1},
                  {"msg": "trade", "id": contract_id, "ms_of_day": ms, "sequence": sequence, "size": 100,
                   "price": bid + 1, "price_type": 8, "date": 20240102, "full": sequence == 1})
        time.sleep(1 / TICKS_PER_SECOND)


async def play(peer: KestaPeer, seconds: float, stop: threading.Event) -> None:
    """Waits for the subscription to reach the peer, then feeds it off the event loop."""
    assert await asyncio.to_thread(peer.wait, frames=2), "the subscription did not reach the streaming peer"
    contract_id = peer.state()["contracts"][-1]["id"]
    await asyncio.to_thread(feed, peer, contract_id, seconds, stop)


async def live_callbacks(peer: KestaPeer, config) -> None:
    """Live events into a callback on the streaming client's dispatcher thread."""
    events = []

    def on_event(event) -> None:
        events.append(event)
        if isinstance(event, (corvexa.Quote, corvexa.Trade)):
            print(f"  {event!r}")

    peer.reset()
    started = time.perf_counter()
    creds = corvexa.Credentials("demo@example.com", "demo-password")
    async with corvexa.StreamingClient(creds, config) as client:
        client.start_streaming(on_event)
        client.subscribe(corvexa.Contract.stock("SPY").quote())
        client.subscribe(corvexa.Contract.stock("SPY").trade())
        print(f"{client!r} at {client.last_connected_addr()}")
        await play(peer, LIVE_SECONDS, threading.Event())
        await asyncio.sleep(0.2)  # the last ticks reach the callback
    kinds = sorted({type(e).__name__ for e in events})
    print(f"StreamingClient callback: {len(events)} events ({', '.join(kinds)}) in "
          f"{time.perf_counter() - started:.1f} s; streaming after the block: {client.is_streaming()}")


async def live_batches(peer: KestaPeer, config) -> None:
    """The same market as Arrow record batches, pulled with async for."""
    peer.reset()
    rows, stop = 0, threading.Event()
    with corvexa.Client(api_key="demo-key", config=config) as client:
        async with client.stream.batches(batch_size=4, linger_ms=250) as reader:
            client.stream.subscribe(corvexa.Contract.stock("SPY").quote())
            player = asyncio.create_task(play(peer, LIVE_SECONDS, stop))
            async for batch in reader:
                print(f"  batch of {batch.num_rows} rows")
                for r in batch.to_pylist():
                    values = (f"bid={r['bid']} ask={r['ask']}" if r["event_type"] == "quote"
                              else f"price={r['price']} size={r['size']}")
                    print(f"    {r['event_type']:<5} {r['symbol']} ms_of_day={r['ms_of_day']} {values}")
                rows += batch.num_rows
                if player.done():
                    break
            stop.set()
            await player
    print(f"RecordBatchStream: {rows} rows in Arrow batches")


def stream_live(login: AuvrelPeer, orva: OrvaPeer) -> None:
    with tempfile.TemporaryDirectory() as tmp, KestaPeer.started(Path(tmp) / "certs") as peer:
        print(f"streaming peer at localhost:{peer.port} (TLS, pinned)")
        asyncio.run(live_callbacks(peer, streaming_config(peer, tmp)))
        asyncio.run(live_batches(peer, client_config(login, orva, config=streaming_config(peer, tmp))))


def main() -> None:
    import pandas as pd

    print(f"corvexa {corvexa.__version__}")
    chunks = quote_chunks(orva_stubs.load().common, CHUNKS, ROWS_PER_CHUNK)
    with AuvrelPeer.started() as login, OrvaPeer.started() as orva:
        print(f"login peer at {login.url}, ORVA peer at 127.0.0.1:{orva.port} (h2c)")
        orva.scenario({"GetOptionHistoryQuote": [{"chunks": b64(chunks)}]})
        with corvexa.Client(api_key="demo-key", config=client_config(login, orva)) as client:
            print(repr(client))
            md = client.market_data

            started = time.perf_counter()
            quotes = md.option_history_quote("SPY", "20240119", strike="475", right="call", date="20240102")
            frame = quotes.to_pandas()
            print(frame.head(10).to_string())
            summary("buffered option_history_quote", frame, started)

            started = time.perf_counter()
            builder = md.option_history_quote_builder("SPY", "20240119").strike("475").right("call").date("20240102")
            summary("builder list()", builder.list().to_pandas(), started)

            started = time.perf_counter()
            sizes = []
            parts = []

            def on_chunk(rows):
                sizes.append(len(rows))
                parts.append(pd.DataFrame({"ms_of_day": [r.ms_of_day for r in rows], "bid": [r.bid for r in rows],
                                           "ask": [r.ask for r in rows]}))

            builder.stream(on_chunk)
            summary(f"stream(handler), {len(sizes)} chunks", pd.concat(parts, ignore_index=True), started)

        asyncio.run(async_pull(client_config(login, orva)))
        stream_live(login, orva)


if __name__ == "__main__":
    main()
