"""The blocking bridge and the client classes, against the local login and ORVA peers."""
import asyncio
import logging
import signal
import threading
import time
import uuid

import pytest

import corvexa
import _corvexa_testing as hooks
from support.local_peers import AuvrelPeer, client_config
from support.signals import sigint_after, sigint_once

CLOSED = "client is closed; construct a new client to make further calls"
REFUSAL = ("a synchronous market-data call was made from inside a Python streaming delivery handler, which would "
           "deadlock; issue the request from a background thread instead (a second client on the delivery thread "
           "is rejected the same way)")


# --- the blocking bridge -----------------------------------------------------------

@pytest.mark.serial  # a bound of a few 20 ms slices
def test_bridge_returns_the_value_and_waits_in_parallel_with_other_threads():
    assert hooks._debug_blocking_sleep(0) == 0
    results = []
    threads = [threading.Thread(target=lambda: results.append(hooks._debug_blocking_sleep(300))) for _ in range(3)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [300, 300, 300]
    assert time.monotonic() - start < 0.8  # the lock is not held while waiting


@pytest.mark.parametrize("variant, kind, exc", [
    ("auth", "InvalidCredentials", corvexa.InvalidCredentialsError),
    ("grpc", 14, corvexa.UnavailableError),
    ("transport", "tcp", corvexa.NetworkError),
    ("config", "MissingField", corvexa.InvalidParameterError),
])
def test_bridge_raises_the_mapped_exception_of_a_core_error(variant, kind, exc):
    with pytest.raises(exc) as info:
        hooks._debug_blocking_fail(variant, kind, "the message")
    assert "the message" in str(info.value)


def test_bridge_refuses_inside_a_delivery_handler_without_starting_the_request():
    before = hooks._debug_blocking_sleeps()
    with pytest.raises(corvexa.VelquorError) as info:
        hooks._debug_blocking_sleep(5, in_delivery_handler=True)
    assert str(info.value) == REFUSAL
    after = hooks._debug_blocking_sleeps()
    assert after["started"] == before["started"]
    assert after["gone"] == before["gone"] + 1
    assert hooks._debug_blocking_sleep(5) == 5  # outside the handler the same call runs


def test_a_request_runs_handlers_on_the_waiting_thread_where_synchronous_calls_are_refused():
    seen = []

    def handler(i):
        with pytest.raises(corvexa.VelquorError) as info:
            hooks._debug_blocking_sleep(1)
        seen.append((i, threading.get_ident(), str(info.value) == REFUSAL))
    assert hooks._debug_blocking_deliver(3, handler) == 3
    me = threading.get_ident()
    assert seen == [(0, me, True), (1, me, True), (2, me, True)]


@pytest.mark.serial  # a bound of a few 20 ms slices
def test_ctrl_c_interrupts_promptly_and_the_request_has_unwound_before_the_raise():
    before = hooks._debug_blocking_sleeps()
    sent = sigint_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        hooks._debug_blocking_sleep(60_000)
    assert time.monotonic() - sent[0] < 0.1  # one 20 ms slice plus the unwind
    after = hooks._debug_blocking_sleeps()
    assert after["cancelled"] == before["cancelled"] + 1
    assert after["gone"] == before["gone"] + 1


def test_a_signal_handler_that_does_not_raise_only_runs():
    seen = []
    old = signal.signal(signal.SIGUSR1, lambda *_: seen.append(threading.current_thread() is threading.main_thread()))
    try:
        threading.Timer(0.05, lambda: signal.raise_signal(signal.SIGUSR1)).start()
        assert hooks._debug_blocking_sleep(200) == 200
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert seen == [True]


# --- constructing a Client ---------------------------------------------------------

MISSING = "no authentication argument given — pass api_key=..., the email=... and password=... pair, or credentials=..."
CONFLICT = "conflicting authentication arguments — pass exactly one of api_key, the email/password pair, or credentials"
PAIR = "email/password authentication needs both email= and password="


@pytest.mark.parametrize("kwargs, message", [
    ({}, MISSING),
    ({"api_key": None, "credentials": None}, MISSING),
    ({"api_key": "k", "email": "a@b.c", "password": "p"}, CONFLICT),
    ({"api_key": "k", "credentials": corvexa.Credentials.from_api_key("k")}, CONFLICT),
    ({"api_key": "k", "password": "p"}, CONFLICT),
    ({"email": "a@b.c"}, PAIR),
    ({"password": "p"}, PAIR),
])
def test_exactly_one_way_of_authenticating(kwargs, message):
    with pytest.raises(corvexa.ConfigError) as info:
        corvexa.Client(**kwargs)
    assert str(info.value) == message


def test_arguments_of_the_wrong_type_raise_type_error():
    with pytest.raises(TypeError):
        corvexa.Client(api_key="k", config="not a config")
    with pytest.raises(TypeError):
        corvexa.MarketDataClient("creds", corvexa.Config.production())
    with pytest.raises(TypeError):
        corvexa.Client(None, None, "positional api key")


def test_an_unknown_environment_is_refused_only_without_a_config(peer_config, auvrel):
    with pytest.raises(corvexa.ConfigError):
        corvexa.Client(api_key="k", market_data_type="MOON")
    with corvexa.Client(api_key="k", config=peer_config, market_data_type="MOON") as client:
        assert repr(client) == "Client(market_data=connected, streaming=none)"


def test_connected_client_answers_from_its_login(peer_config, auvrel):
    with corvexa.Client(credentials=None, api_key="key-1", config=peer_config) as client:
        assert type(client.market_data) is corvexa.MarketDataView
        assert client.subscription_info() == [
            ("stock", "Pro"), ("options", "Value"), ("indices", "Unknown"), ("interest_rate", "Unknown")]
        state = auvrel.state()
        assert state["logins"] == 1
        assert client.session_uuid() == state["sessions"][-1]
        assert b"key-1" in __import__("base64").b64decode(state["requests"][0]["body_b64"])


def test_every_factory_logs_in_with_its_credentials(peer_config, auvrel, tmp_path, monkeypatch):
    creds_file = tmp_path / "creds.txt"
    creds_file.write_text("file@example.com\nfile-password\n")
    dotenv = tmp_path / ".env"
    dotenv.write_text("VELQUOR_API_KEY=dotenv-key\n")
    monkeypatch.setenv("VELQUOR_API_KEY", "env-key")
    factories = [
        (lambda: corvexa.Client.from_env(peer_config), b"env-key"),
        (lambda: corvexa.Client.from_file(str(creds_file), peer_config), b"file-password"),
        (lambda: corvexa.Client.from_dotenv(str(dotenv), peer_config), b"dotenv-key"),
        (lambda: corvexa.MarketDataClient.from_file(str(creds_file), peer_config), b"file-password"),
    ]
    for i, (make, secret) in enumerate(factories):
        with make():
            body = __import__("base64").b64decode(auvrel.state()["requests"][i]["body_b64"])
            assert secret in body


def test_factories_fail_on_their_credentials_before_connecting(tmp_path, monkeypatch):
    monkeypatch.delenv("VELQUOR_API_KEY", raising=False)
    with pytest.raises(corvexa.InvalidParameterError):
        corvexa.Client.from_env()
    with pytest.raises(corvexa.ConfigError):
        corvexa.Client.from_file(str(tmp_path / "missing"))
    one_line = tmp_path / "one_line"
    one_line.write_text("only@example.com\n")
    with pytest.raises(corvexa.InvalidCredentialsError):
        corvexa.MarketDataClient.from_file(str(one_line))


def test_a_login_answer_without_a_user_gives_unknown_tiers(peer_config, auvrel):
    auvrel.script({"status": 200, "json": {"sessionId": str(uuid.uuid4())}})
    creds = corvexa.Credentials("someone@example.com", "pw")
    with corvexa.Client(creds, peer_config) as client:
        assert [label for _, label in client.subscription_info()] == ["Unknown"] * 4


def test_rejected_login_raises_invalid_credentials(peer_config, auvrel):
    auvrel.script({"status": 401})
    with pytest.raises(corvexa.InvalidCredentialsError):
        corvexa.Client(email="someone@example.com", password="wrong", config=peer_config)


def test_the_login_url_is_logged_without_its_userinfo_or_query(peer_config, auvrel):
    secret = "Pw-" + uuid.uuid4().hex
    peer_config.auvrel_url = auvrel.url.replace("http://", f"http://me:{secret}@") + f"?key={secret}"
    messages = []
    handler = logging.Handler()
    handler.emit = lambda record: messages.append(record.getMessage())
    logger = logging.getLogger("corvexa")
    logger.addHandler(handler)
    logger.setLevel(1)
    time.sleep(0.3)  # the bridge's cached logger levels expire after 250 ms
    try:
        corvexa.Client(api_key="k", config=peer_config).close()
    except corvexa.VelquorError as e:
        assert secret not in str(e)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert any(m.startswith("Auvrel auth URL") for m in messages)
    assert not [m for m in messages if secret in m]


def test_login_over_https_trusts_the_code_only_extra_anchor(orva, tmp_path):
    with AuvrelPeer.started(tmp_path) as login:
        with corvexa.Client(api_key="k", config=client_config(login, orva)) as client:
            assert client.session_uuid() == login.state()["sessions"][-1]


# A login answer with neither a length nor chunks ends where the connection does: whole
# only when the server closed TLS with its alert, not when the TCP connection just ended.
# A malformed answer's error says what was wrong with it.
@pytest.mark.parametrize("answer, error", [
    ({"framing": "close", "close_notify": True}, None),
    ({"framing": "close", "close_notify": False},
     "authentication response was malformed: the body ran to an end of the connection without a TLS close"),
    ({"body": "<html>502 Bad Gateway</html>"},
     "authentication response was malformed: invalid JSON at byte 1 reading struct AuthResponse"),
], ids=["tls_close", "cut", "not_json"])
def test_a_login_answer_to_the_end_needs_the_tls_close_and_a_malformed_one_says_why(orva, tmp_path, answer, error):
    with AuvrelPeer.started(tmp_path) as login:
        login.script({"status": 200, **answer})
        if error is None:
            with corvexa.Client(api_key="k", config=client_config(login, orva)) as client:
                assert client.session_uuid() == login.state()["sessions"][-1]
            return
        with pytest.raises(corvexa.VelquorError) as info:
            corvexa.Client(api_key="k", config=client_config(login, orva))
        assert str(info.value) == f"Authentication error (ServerError): {error}"
        assert login.state()["logins"] == 1


def test_unreachable_market_data_host_fails_the_connect(peer_config, refused_port):
    peer_config.market_data_port = refused_port()
    with pytest.raises(corvexa.NetworkError) as info:
        corvexa.Client(api_key="k", config=peer_config)
    assert "channel 0: " in str(info.value)


@pytest.mark.serial  # a bound of a few 20 ms slices
def test_ctrl_c_during_a_login_held_at_the_gate_abandons_the_connect(peer_config, auvrel):
    auvrel.gate(closed=True)
    try:
        sent = sigint_once(lambda: auvrel.state()["held"] >= 1)
        with pytest.raises(KeyboardInterrupt):
            corvexa.Client(api_key="k", config=peer_config)
        assert time.monotonic() - sent[0] < 0.2
        deadline = time.monotonic() + 5
        while auvrel.state()["disconnects"] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert auvrel.state()["disconnects"] == 1  # the held login's connection was closed
    finally:
        auvrel.gate(closed=False)


# --- lifecycle -------------------------------------------------------------------------

def test_close_empties_the_client_once_and_for_all(peer_config):
    client = corvexa.Client(api_key="k", config=peer_config)
    view = client.market_data
    assert client.close() is None
    assert client.close() is None
    assert repr(client) == "Client(closed)"
    for use in (lambda: client.market_data, client.session_uuid, client.subscription_info):
        with pytest.raises(RuntimeError) as info:
            use()
        assert str(info.value) == CLOSED
    with pytest.raises(RuntimeError) as info:  # a view taken earlier refuses as the client does
        view.stock_history_eod("SPY", "20240102", "20240105")
    assert str(info.value) == CLOSED


def test_context_managers_close_and_let_the_body_exception_through(peer_config):
    with pytest.raises(ZeroDivisionError):
        with corvexa.Client(api_key="k", config=peer_config) as client:
            1 / 0
    assert repr(client) == "Client(closed)"

    async def body():
        async with corvexa.Client(api_key="k", config=peer_config) as c:
            assert repr(c).startswith("Client(market_data")
        return c
    assert repr(asyncio.run(body())) == "Client(closed)"


# --- MarketDataClient ---------------------------------------------------------------

def test_blocked_names_are_a_fresh_list_each_time():
    names = corvexa._blocked_kesta_methods()
    assert len(names) == 17 and names[0] == "start_streaming" and names[-2:] == ["streaming", "stream"]
    names.clear()
    assert len(corvexa._blocked_kesta_methods()) == 17


def test_market_data_client_refuses_streaming_and_forwards_the_rest(peer_config):
    client = corvexa.MarketDataClient(corvexa.Credentials.from_api_key("k"), peer_config)
    with client:
        for name in corvexa._blocked_kesta_methods():
            with pytest.raises(AttributeError) as info:
                getattr(client, name)
            assert str(info.value) == (
                f"MarketDataClient is the standalone market-data surface and does not expose {name}. Use "
                "StreamingClient(creds, config) for streaming, or Client(creds, config) for the unified handle.")
        for name in ("subscribe_", "Subscribe", "is_authenticated", "start_streaming\0", "\udc80"):
            with pytest.raises(AttributeError) as info:
                getattr(client, name)
            assert "standalone" not in str(info.value)
        assert type(client.market_data) is corvexa.MarketDataView
        assert client.subscription_info()[0] == ("stock", "Pro")
        assert isinstance(client.session_uuid(), str)
    assert repr(client) == "MarketDataClient(connected)"
    assert client.close() is None
    with pytest.raises(RuntimeError) as info:
        client.session_uuid()
    assert str(info.value) == CLOSED
