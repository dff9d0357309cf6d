"""The main job, run against a local simulated service: the real one needs an account.

Starts the local login and ORVA peers on loopback, connects a `Client` to them through
the code-only settings, and pulls option quotes four ways (a buffered call, a builder's
`list()`, a `stream(handler)` and an awaitable call on an `AsyncClient`), printing each
as a pandas frame with a summary line.
"""
import asyncio
import sys
import time
from pathlib import Path

import corvexa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from peer_fixtures import AuvrelPeer, OrvaPeer, client_config  # noqa: E402
from peers import orva_stubs  # noqa: E402
from peers.orva_chunks import b64, quote_chunks  # noqa: E402

CHUNKS, ROWS_PER_CHUNK = 8, 2_500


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


if __name__ == "__main__":
    main()
