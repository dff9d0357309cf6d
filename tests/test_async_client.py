"""`AsyncClient`: awaitable and blocking construction, closing, repr and the attribute
routing onto the wrapped `Client`."""
from __future__ import annotations

import ast
import asyncio
import base64
import time
from pathlib import Path

import pytest

import corvexa
from support.pulls import chunks_for, serve

REFUSAL = ("AsyncClient surfaces only `*_async` market-data methods plus streaming lifecycle helpers; {} is not on "
           "the async surface. Use `Client` for the synchronous market-data methods.")
OPEN = "AsyncClient(market_data=connected, streaming=none)"
KEY = corvexa.Credentials.from_api_key("test-key")


def close_now(client) -> None:
    async def closing():
        await client.close()
    asyncio.run(closing())


def login_body(auvrel, i: int = -1) -> bytes:
    return base64.b64decode(auvrel.state()["requests"][i]["body_b64"])


async def test_connect_yields_a_connected_client_that_async_with_closes(peer_config, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [2, 1]))
    pending = corvexa.AsyncClient.connect(KEY, peer_config)
    assert isinstance(pending, asyncio.Future)
    client = await pending
    assert type(client) is corvexa.AsyncClient and repr(client) == OPEN
    async with client as entered:
        assert entered is client
        assert len(await client.option_history_quote_async("SPY", "20240119")) == 3
    assert repr(client) == "AsyncClient(closed)"
    assert await client.close() is None
    assert await client.close() is None  # closing twice does nothing
    with pytest.raises(RuntimeError, match="client is closed"):
        client.option_history_quote_async  # noqa: B018 - forwarded to the closed Client


async def test_an_exception_in_the_body_propagates_after_the_client_closed(peer_config):
    with pytest.raises(ZeroDivisionError):
        async with await corvexa.AsyncClient.connect(KEY, peer_config) as client:
            1 / 0
    assert repr(client) == "AsyncClient(closed)"
    assert await client.__aexit__() is False


async def test_connect_refuses_arguments_at_once_and_fails_logins_at_the_await(peer_config, auvrel):
    for args in ((KEY, "config"), ("creds", peer_config), (None, peer_config)):
        with pytest.raises(TypeError):
            corvexa.AsyncClient.connect(*args)
    auvrel.script({"status": 401})
    pending = corvexa.AsyncClient.connect(corvexa.Credentials("someone@example.com", "wrong"), peer_config)
    with pytest.raises(corvexa.InvalidCredentialsError):
        await pending
    assert b"wrong" in login_body(auvrel)


def test_connect_without_a_running_loop_raises(peer_config):
    with pytest.raises(RuntimeError, match="no running event loop"):
        corvexa.AsyncClient.connect(KEY, peer_config)
    with pytest.raises(TypeError):  # argument checks come first
        corvexa.AsyncClient.connect(KEY, None)


async def test_connect_from_file_reads_the_file_at_the_call(peer_config, auvrel, tmp_path):
    with pytest.raises(corvexa.ConfigError):
        corvexa.AsyncClient.connect_from_file(str(tmp_path / "missing"), peer_config)
    one_line = tmp_path / "one_line"
    one_line.write_text("only@example.com\n")
    with pytest.raises(corvexa.InvalidCredentialsError):
        corvexa.AsyncClient.connect_from_file(str(one_line), peer_config)
    with pytest.raises(TypeError):
        corvexa.AsyncClient.connect_from_file(tmp_path / "creds.txt", peer_config)
    creds = tmp_path / "creds.txt"
    creds.write_text("file@example.com\nfile-password\n")
    pending = corvexa.AsyncClient.connect_from_file(str(creds), config=peer_config)
    creds.unlink()  # already read
    client = await pending
    assert b"file-password" in login_body(auvrel)
    await client.close()


def test_blocking_constructors_outside_a_loop(peer_config, auvrel, tmp_path):
    client = corvexa.AsyncClient(creds=KEY, config=peer_config)
    assert repr(client) == OPEN
    creds = tmp_path / "creds.txt"
    creds.write_text("file@example.com\nfile-password\n")
    from_file = corvexa.AsyncClient.from_file(str(creds), peer_config)
    assert b"file-password" in login_body(auvrel)
    with pytest.raises(TypeError):
        corvexa.AsyncClient(KEY, "config")
    auvrel.script({"status": 401})
    with pytest.raises(corvexa.InvalidCredentialsError):
        corvexa.AsyncClient(KEY, peer_config)
    for c in (client, from_file):
        close_now(c)
        assert repr(c) == "AsyncClient(closed)"


async def test_cancelling_a_connect_held_at_the_login_abandons_it(peer_config, auvrel):
    auvrel.gate(True)
    try:
        pending = corvexa.AsyncClient.connect(KEY, peer_config)
        deadline = time.monotonic() + 5
        while auvrel.state()["held"] == 0:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.02)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        deadline = time.monotonic() + 5
        while auvrel.state()["disconnects"] == 0:
            assert time.monotonic() < deadline, "the login request was not dropped"
            await asyncio.sleep(0.02)
    finally:
        auvrel.gate(False)


ROUTED_TO_VIEW = ["option_history_quote_async", "option_history_eod_async"]
REFUSED = ["option_history_quote", "option_history_quote_builder", "market_data", "stream", "session_uuid",
           "subscription_info", "subscribe_", "Subscribe", "STREAMING", "from_env",
           # A name is matched whole: a NUL character ends nothing, and a lone surrogate is no name listed.
           "start_streaming\0", "close\0tail", "\udc80"]
# Forwarded to the Client (or its stream view), whose own lookup answers.
FORWARDED = ["streaming", "flat_files", "subscribe", "last_event_received_at_unix_nanos", "start_streaming",
             "ring_capacity", "nothing_async", "_async"]


def test_attribute_routing(peer_config):
    client = corvexa.AsyncClient(KEY, peer_config)
    try:
        for name in ROUTED_TO_VIEW:
            method = getattr(client, name)
            assert type(method.__self__) is corvexa.MarketDataView and method.__name__ == name
        for name in REFUSED:
            with pytest.raises(AttributeError) as info:
                getattr(client, name)
            assert str(info.value) == REFUSAL.format(name)
        for name in FORWARDED:
            try:
                getattr(client, name)
            except AttributeError as e:
                assert "async surface" not in str(e)  # the Client's own answer, not the refusal
        assert callable(client.close) and not hasattr(client, "list_async")
    finally:
        close_now(client)


def test_the_stub_lists_the_awaitable_surface():
    stub = Path(corvexa.__file__).with_name("corvexa.pyi")
    tree = ast.parse(stub.read_text())
    classes = {node.name: {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
               for node in tree.body if isinstance(node, ast.ClassDef)}
    awaitable = {n for n in dir(corvexa.MarketDataView) if n.endswith("_async")}
    assert awaitable and awaitable <= classes["MarketDataView"] and awaitable <= classes["AsyncClient"]
    assert {"connect", "connect_from_file", "from_file", "close", "__aenter__", "__aexit__"} <= classes["AsyncClient"]
    builders = [n for n in classes if n.endswith("Builder")]
    assert builders and all("list_async" in classes[n] for n in builders)
    assert corvexa.AsyncClient.__doc__.startswith("AsyncClient(creds, config)\n\n")
    assert "AsyncClient" in corvexa.__all__
    assert corvexa.__all__.index("AsyncClient") == corvexa.__all__.index("RecordBatchStream") + 1


async def test_client_async_with_closes_off_the_loop_and_lets_the_body_exception_through(peer_config):
    client = corvexa.Client(api_key="test-key", config=peer_config)
    async with client as entered:
        assert entered is client
    assert repr(client) == "Client(closed)"
    assert await client.__aexit__(None, None, None) is False  # closing twice is harmless

    other = corvexa.Client(api_key="test-key", config=peer_config)
    with pytest.raises(KeyError):
        async with other:
            raise KeyError("body")
    assert repr(other) == "Client(closed)"
