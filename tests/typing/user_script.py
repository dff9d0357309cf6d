"""A user's script over the surfaces README.md shows, for the type checkers only: it is never
run (it would need the real service). `mypy --strict` and basedpyright in strict mode check
it against the built stub (scripts/typecheck.py); a stub that drifts from what a user writes
fails them."""
from __future__ import annotations

import asyncio
import datetime
import time

import pandas
import polars
import pyarrow

import corvexa
from corvexa import util


def on_event(event: object) -> None:
    print(event)


def blocking(client: corvexa.Client) -> None:
    info: list[tuple[str, str]] = client.subscription_info()
    print(info, client.session_uuid())
    quotes: corvexa.QuoteTickList = client.market_data.option_history_quote("SPY", "20240119", date="20240102")
    frame: pandas.DataFrame = quotes.to_pandas()
    table: pyarrow.Table = quotes.to_arrow()
    pl_frame: polars.DataFrame = quotes.to_polars()
    rows: list[corvexa.QuoteTick] = quotes.to_list()
    print(frame, table, pl_frame, rows[0].bid, len(quotes), quotes[0], quotes[1:])
    for tick in quotes:
        print(tick.ask)
    eod = client.market_data.stock_history_eod("AAPL", datetime.date(2024, 1, 2), "20240131")
    print(eod.to_arrow().num_rows)
    symbols: corvexa.StringList = client.market_data.stock_list_symbols()
    first: str = symbols[0]
    some: corvexa.StringList = symbols[:10]
    names: list[str] = symbols.to_list()
    print(first, some, names, symbols.to_arrow(), symbols.to_pandas(), symbols.to_polars())


def builders(client: corvexa.Client) -> None:
    builder = client.market_data.option_history_quote_builder("SPY", "20240119").date("20240102").interval("1m")
    quotes: corvexa.QuoteTickList = builder.list()
    print(quotes.to_arrow())

    def on_chunk(chunk: list[corvexa.TradeTick]) -> None:
        print(len(chunk))

    client.market_data.option_history_trade_builder("SPY", "20240119").date("20240102").stream(on_chunk)


async def builders_async(client: corvexa.Client) -> None:
    builder = client.market_data.stock_history_trade_builder("AAPL").date("20240102")
    trades: corvexa.TradeTickList = await builder.list_async()
    print(trades.to_polars())

    def on_chunk(chunk: list[corvexa.TradeTick]) -> None:
        print(len(chunk))

    await builder.stream_async(on_chunk)
    # The awaitables are futures: gathered as they are, in a TaskGroup through a coroutine.
    streamed, listed = await asyncio.gather(builder.stream_async(on_chunk), builder.list_async())
    count: int = len(listed)

    async def listed_again() -> corvexa.TradeTickList:
        return await builder.list_async()

    async with asyncio.TaskGroup() as tg:
        task = tg.create_task(listed_again())
    print(count, len(task.result()), streamed)


async def asynchronous() -> None:
    creds = corvexa.Credentials.from_api_key("...")
    async with await corvexa.AsyncClient.connect(creds, corvexa.Config.production()) as client:
        quotes: corvexa.QuoteTickList = await client.option_history_quote_async("SPY", "20240119", date="20240102")
        print(quotes.to_pandas())
        # What it forwards to the client's flat-files namespace, stream view and client.
        day: corvexa.FlatFileRowList = await client.stock_eod_async("20240102")
        path: str = await client.flatfile_to_path_async("STOCK", "EOD", "20240102", "out/day")
        client.subscribe(corvexa.Contract.stock("SPY").quote())
        print(day, path, client.is_streaming(), client.flat_files, client.streaming(on_event))
    from_file: corvexa.AsyncClient = await corvexa.AsyncClient.connect_from_file("creds.txt")
    await from_file.close()


def flat_files(client: corvexa.Client) -> None:
    rows: corvexa.FlatFileRowList = client.flat_files.option_eod("20240102")
    table: pyarrow.Table = rows.to_arrow()
    frame: pandas.DataFrame = rows.to_pandas()
    pl_frame: polars.DataFrame = rows.to_polars()
    dicts: list[dict[str, object]] = rows.to_list()
    also: corvexa.FlatFileRowList = client.flat_files.request("option", "eod", "20240102")
    print(table, frame, pl_frame, dicts, len(also))
    path: str = client.flatfile_to_path("STOCK", "TRADE_QUOTE", "20240102", "out/day", "jsonl")
    print(path)


async def flat_files_async(client: corvexa.Client) -> None:
    rows: corvexa.FlatFileRowList = await client.flat_files.stock_eod_async("20240102")
    path: str = await client.flatfile_to_path_async("OPTION", "EOD", "20240102", "out/day", format="csv")
    print(len(rows), path)


def errors(client: corvexa.Client) -> None:
    try:
        client.market_data.stock_history_eod("AAPL", "20240102", "20240131")
    except corvexa.RateLimitError as e:
        wait: float | None = e.retry_after
        print(wait)
    except corvexa.NoDataFoundError:
        pass
    except corvexa.VelquorError as e:
        print(e)


def helpers() -> None:
    print(util.condition_name(0), util.exchange_symbol(5))
    print(util.timestamp_ms(20240701, 34_200_000))
    bands: list[tuple[str, str]] = corvexa.split_date_range("20200101", "20231231")
    print(bands)


def streaming(client: corvexa.Client) -> None:
    with client.streaming(on_event) as s:
        s.subscribe(corvexa.Contract.stock("SPY").quote())
        s.subscribe(corvexa.SecType.OPTION.full_trades())
        time.sleep(10)
    with client.stream.batches(batch_size=10_000) as reader:
        client.stream.subscribe(corvexa.Contract.stock("SPY").trade())
        for batch in reader:
            print(batch.num_rows)
        schema: pyarrow.Schema = reader.schema
        print(schema)


async def streaming_async(client: corvexa.Client, creds: corvexa.Credentials) -> None:
    async with client.stream.batches(batch_size=10_000, linger_ms=50) as reader:
        client.stream.subscribe(corvexa.Contract.stock("SPY").trade())
        async for batch in reader:
            print(batch.num_rows, batch.schema)
    async with corvexa.StreamingClient(creds, corvexa.Config.production()) as streaming:
        streaming.start_streaming(on_event)
        streaming.subscribe(corvexa.Contract.stock("AAPL").trade())
        await asyncio.sleep(10)


def first_bid(symbol: str) -> float:
    # Returns inside the with block and nowhere after it: the exits never swallow an
    # exception, so a checker must not ask for a return after the block.
    with corvexa.Client(api_key="...") as client:
        return client.market_data.stock_history_quote(symbol, date="20240102")[0].bid


async def first_bid_async(creds: corvexa.Credentials, symbol: str) -> float:
    async with await corvexa.AsyncClient.connect(creds, corvexa.Config.production()) as client:
        quotes: corvexa.QuoteTickList = await client.stock_history_quote_async(symbol, date="20240102")
        return quotes[0].bid


def spreads(client: corvexa.Client) -> int:
    # A callback takes every event class; a narrower one is refused (tests/test_typing.py).
    def on_quote(event: object) -> None:
        if isinstance(event, corvexa.Quote):
            spread: float = event.ask - event.bid
            print(spread)

    with client.streaming(on_quote) as s:
        s.subscribe(corvexa.Contract.stock("SPY").quote())
        s.subscribe_many([corvexa.Contract.stock("QQQ").quote(), corvexa.SecType.OPTION.full_trades()])
        # An option's expiration as text (a date's strftime), its strike a number or text.
        expiry = datetime.date(2026, 12, 18).strftime("%Y%m%d")
        calls = [corvexa.Contract.option("SPY", expiration=expiry, strike=strike, right=corvexa.Right.CALL)
                 for strike in (550, 550.5, "551")]
        s.subscribe_many([call.quote() for call in calls])
        active: list[corvexa.Subscription] = s.active_subscriptions()
        print(active, s.is_streaming())
        return s.panic_count()


def event_kinds(streaming: corvexa.StreamingClient) -> None:
    # The lambda's parameter is typed by the stub: every event class has a `kind`.
    streaming.start_streaming(lambda event: print(event.kind, isinstance(event, corvexa.Trade) and event.price))
    with streaming.streaming(None) as s:
        s.unsubscribe(corvexa.Contract.stock("SPY").trade())


def configured() -> corvexa.Client:
    config = corvexa.Config.from_dotenv(".env")
    config.request_timeout_secs = 30
    config.max_concurrent_requests = None
    config.reconnect_callback = lambda attempt, reason: None if attempt > 5 else 1000
    with corvexa.MarketDataClient(corvexa.Credentials.from_env(), config) as market_data:
        print(market_data.flat_files.stock_eod("20240102"))
        # What it forwards to the market-data view and the client.
        eod: corvexa.EodTickList = market_data.stock_history_eod("AAPL", "20240102", "20240105")
        print(eod, market_data.market_data, market_data.session_uuid())
    dotenv: corvexa.Client = corvexa.Client.from_dotenv(".env")
    dotenv.close()
    return corvexa.Client.from_env(config)


def main() -> None:
    client = corvexa.Client(api_key="...")
    with client:
        blocking(client)
        builders(client)
        flat_files(client)
        errors(client)
        helpers()
        streaming(client)
        print(spreads(client))
    print(first_bid("AAPL"))
    asyncio.run(asynchronous())
    with configured() as other:
        asyncio.run(builders_async(other))
        asyncio.run(flat_files_async(other))
        asyncio.run(streaming_async(other, corvexa.Credentials.from_file("creds.txt")))
        print(asyncio.run(first_bid_async(corvexa.Credentials.from_file("creds.txt"), "SPY")))
    event_kinds(corvexa.StreamingClient(corvexa.Credentials.from_env(), corvexa.Config.production()))
