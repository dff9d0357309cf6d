"""The pip page's errors, as a user meets them: every row of its error table is raised, as
exactly that class, by each case the row names, against the local peers; and the page's
claims around the table (misuse, the environment variables) are each shown by running
them."""
from __future__ import annotations

import base64
import logging
import re
import threading
import time
from pathlib import Path

import pytest

import corvexa
import _corvexa_testing as hooks
from peers.process import stop_peer
from support.endpoint_cases import CASES
from support.local_peers import client_config, start_announcing, streaming_config
from support.streaming import connection_kept, eventually

ROOT = Path(__file__).resolve().parents[1]
PAGE = (ROOT / "docs" / "pypi.md").read_text()
ERRORS = PAGE[PAGE.index("## Errors"):PAGE.index("## One example per family")]
ENVIRONMENT = PAGE[PAGE.index("## Log in"):PAGE.index("## Errors")]
EOD = CASES["stock_history_eod"].rpc
ARGS = ("AAPL", "20240102", "20240105")


def one_line(text: str) -> str:
    return re.sub(r"\s+", " ", text)


def table() -> dict[str, str]:
    """Each row's class and what its row says raises it."""
    rows = {}
    for line in ERRORS.splitlines():
        if line.startswith("| `"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            rows[re.match(r"`(\w+)`", cells[0]).group(1)] = cells[1]
    return rows


class Peers:
    """What a case needs: the peers, a config that reaches them, a scratch folder."""

    def __init__(self, auvrel, orva, peer, common, tmp_path, monkeypatch, refused_port):
        self.auvrel, self.orva, self.peer, self.common = auvrel, orva, peer, common
        self.tmp_path, self.monkeypatch = tmp_path, monkeypatch
        self.closed_port = refused_port  # a loopback port that refuses connections

    def config(self, **settings) -> corvexa.Config:
        self.auvrel.reset()
        config = client_config(self.auvrel, self.orva)
        config.retry_max_attempts = 1  # the first failure is the answer
        for name, value in settings.items():
            setattr(config, name, value)
        return config

    def connect(self, **settings) -> corvexa.Client:
        return corvexa.Client(api_key="k", config=self.config(**settings))

    def call(self, method: str, *args, **kwargs) -> None:
        with self.connect() as client:
            getattr(client.market_data, method)(*args, **kwargs)

    def pull(self, answer: dict, **kwargs) -> None:
        """The EOD pull, answered by the historical peer with `answer`."""
        self.orva.scenario({EOD: [answer] * 4})
        with self.connect() as client:
            client.market_data.stock_history_eod(*ARGS, **kwargs)

    def status(self, code: int, **extra) -> None:
        self.pull({"code": code, "message": "scripted", **extra})

    def streaming(self, *login_answers: dict, **settings) -> None:
        """Streaming started on a client whose streaming server answers its login so."""
        self.peer.login(*login_answers)
        self.auvrel.reset()
        config = client_config(self.auvrel, self.orva, config=streaming_config(self.peer, self.tmp_path))
        for name, value in settings.items():
            setattr(config, name, value)
        with corvexa.Client(api_key="k", config=config) as client:
            client.stream.start_streaming(lambda event: None)
            time.sleep(0.2)

    def flat_file_refused(self) -> None:
        config = client_config(self.auvrel, self.orva, config=streaming_config(self.peer, self.tmp_path))
        config._flatfile_hosts = [f"127.0.0.1:{self.flat_files}"]
        config._streaming_allowed_hosts = ["localhost", "127.0.0.1"]
        config.flatfiles_max_attempts = 1
        self.auvrel.reset()
        with corvexa.Client(api_key="k", config=config) as client:
            client.flat_files.option_eod("20240102")

    def file(self, name: str, text: str) -> str:
        path = self.tmp_path / name
        path.write_text(text)
        return str(path)


def refused_login(p: Peers) -> None:
    config = p.config()
    p.auvrel.script({"status": 401})
    corvexa.Client(api_key="not-a-key", config=config)


def failed_login(p: Peers) -> None:
    config = p.config()
    p.auvrel.script({"status": 500})
    corvexa.Client(api_key="k", config=config)


def silent_streaming_login(p: Peers) -> None:
    """The streaming server takes the connection and never answers the login."""
    with pytest.raises(corvexa.VelquorError) as info:
        p.streaming({"frames": []}, streaming_timeout_ms=300)
    assert "sent no login response within 300ms" in str(info.value), info.value
    raise info.value


def undecodable(p: Peers, **fields) -> None:
    message = p.common.ResponseData(**fields)
    p.pull({"chunks": [base64.b64encode(message.SerializeToString()).decode()]})


def not_a_response_data(p: Peers) -> None:
    # Field 1, the compressed bytes, sent as a number: no ResponseData at all.
    with pytest.raises(corvexa.VelquorError) as info:
        p.pull({"chunks": [base64.b64encode(b"\x08\x01").decode()]})
    assert str(info.value).startswith("gRPC status Internal: failed to decode Protobuf message: ResponseData."), \
        info.value
    raise info.value


def bad_compression(p: Peers) -> None:
    message = p.common.ResponseData(original_size=8, compressed_data=b"\x00" * 8)
    message.compression_description.algo = 9
    p.pull({"chunks": [base64.b64encode(message.SerializeToString()).decode()]})


def unreachable_streaming(p: Peers) -> None:
    env = p.file("far.env", f"VELQUOR_STREAMING_TYPE=DEV\nVELQUOR_STREAMING_HOST=localhost\n"
                            f"VELQUOR_STREAMING_PORT={p.closed_port()}\n")
    p.auvrel.reset()
    config = client_config(p.auvrel, p.orva, config=corvexa.Config.from_dotenv(env))
    with corvexa.Client(api_key="k", config=config) as client:
        client.stream.start_streaming(lambda event: None)


def unreachable_flat_files(p: Peers) -> None:
    with p.connect(_flatfile_hosts=[f"127.0.0.1:{p.closed_port()}"], flatfiles_max_attempts=1) as client:
        client.flat_files.option_eod("20240102")


def api_key_unset(p: Peers) -> None:
    p.monkeypatch.delenv("VELQUOR_API_KEY", raising=False)
    corvexa.Client.from_env(p.config())


# (class, what its row says raises it, the case). Every row has at least one; the words
# are the row's own, so a row that changes what it claims fails until its cases follow.
ROW_CASES = [
    ("InvalidCredentialsError", "the login refused the API key", refused_login),
    ("InvalidCredentialsError", "a credentials or `.env` file holds none",
     lambda p: corvexa.Client.from_file(p.file("creds.txt", "someone@example.com\n"), p.config())),
    ("InvalidCredentialsError", "a credentials or `.env` file holds none",
     lambda p: corvexa.Client.from_dotenv(p.file("x.env", "VELQUOR_MARKET_DATA_TYPE=PROD\n"))),
    ("AuthenticationError", "the login server failed", failed_login),
    ("AuthenticationError", "the service no longer accepts the session", lambda p: p.status(16)),
    ("SubscriptionError", "your subscription does not include the data asked for", lambda p: p.status(7)),
    ("RateLimitError", "too many requests", lambda p: p.status(8, retry_after_ms=1500)),
    ("InvalidParameterError", "a date", lambda p: p.call("stock_history_eod", "AAPL", "20240102", "2024-13-45")),
    ("InvalidParameterError", "a right",
     lambda p: p.call("option_history_eod", "SPY", "20240119", "20240102", "20240105", right="sideways")),
    ("InvalidParameterError", "a port of 0", lambda p: p.connect(market_data_port=0)),
    ("InvalidParameterError", "`VELQUOR_API_KEY` unset", api_key_unset),
    ("ConfigError", "no credentials", lambda p: corvexa.Client(config=p.config())),
    ("ConfigError", "conflicting ones",
     lambda p: corvexa.Client(api_key="k", email="someone@example.com", password="pw", config=p.config())),
    ("ConfigError", "an unknown `market_data_type` or `streaming_type`",
     lambda p: corvexa.Client(api_key="k", market_data_type="PRODD")),
    ("ConfigError", "an unknown `market_data_type` or `streaming_type`",
     lambda p: corvexa.Client(api_key="k", streaming_type="LIVE")),
    ("ConfigError", "a credentials or `.env` file cannot be read",
     lambda p: corvexa.Client.from_file(str(p.tmp_path / "missing.txt"), p.config())),
    ("ConfigError", "a credentials or `.env` file cannot be read",
     lambda p: corvexa.Client.from_dotenv(str(p.tmp_path / "missing.env"))),
    ("NotFoundError", "the service has no data for the request", lambda p: p.status(5)),
    ("NetworkError", "a connection could not be made",
     lambda p: p.connect(market_data_port=p.closed_port())),
    ("NetworkError", "a connection could not be made", unreachable_streaming),
    ("NetworkError", "a connection could not be made", unreachable_flat_files),
    ("NetworkError", "or broke", lambda p: hooks._debug_raise("transport", "connection_closed", "reset by peer")),
    ("NetworkError", "TLS failed", lambda p: p.connect(_market_data_tls=True)),  # the peer speaks plain text
    ("NetworkError", "the streaming server disconnected", lambda p: p.streaming({"reject": 6})),
    ("NetworkError", "it sent no answer to a live stream's login within `Config.streaming_timeout_ms`",
     silent_streaming_login),
    ("UnavailableError", "the service is temporarily unavailable", lambda p: p.status(14)),
    ("DeadlineExceededError", "a call", lambda p: p.pull({"chunks": [], "delay_ms_before": 3000}, timeout_ms=200)),
    # (The login service's time-out after its retries, 34 s, raised here as the core gives it.)
    ("DeadlineExceededError", "the login to the login service (when a client is made, or logs in again)",
     lambda p: hooks._debug_raise("auth", "Timeout", "login timed out")),
    ("DeadlineExceededError", "a connection", lambda p: hooks._debug_raise("stream", "Timeout", "connect timed out")),
    ("DeadlineExceededError", "a live stream's server kept sending other frames past its login's time-out",
     lambda p: p.streaming({"frames": [{"msg": "ping"}, {"action": "sleep", "ms": 70}] * 15},
                           streaming_timeout_ms=300)),
    ("SchemaMismatchError", "could not be decompressed", bad_compression),
    ("SchemaMismatchError", "or decoded", lambda p: undecodable(p, original_size=4, compressed_data=b"\xff" * 4)),
    ("StreamError", "no flat-file server would serve the request", lambda p: p.flat_file_refused()),
    # Those below come about deep in long runs or only past long time-outs (the tests of
    # their layers bring them about); here, the core error each is raised as.
    ("StreamError", "a streaming protocol error", lambda p: hooks._debug_raise("stream", "ProtocolError", "bad")),
    ("StreamError", "subscriptions a reconnect could not restore",
     lambda p: hooks._debug_raise("partial_reconnect", 2)),
    ("StreamError", "date bands of a split pull that failed", lambda p: hooks._debug_raise("partial_shard_fetch", 1)),
    ("VelquorError", "any other failure of the service", lambda p: p.status(13)),
    ("VelquorError", "any other failure of the service", lambda p: p.status(2)),
    ("VelquorError", "a message that is not a `ResponseData` at all", not_a_response_data),
]


@pytest.fixture(scope="module")
def flat_file_peer(kesta_cert_dir, tmp_path_factory):
    """A flat-file server that refuses every request as busy (it shares the streaming
    peer's leaf, as the two connections share one pin)."""
    scenario = tmp_path_factory.mktemp("flatfiles") / "scenario.json"
    scenario.write_text('{"files": {}, "connections": [{"answer": "reject:busy"}]}')
    proc, lines = start_announcing(["flatfile_peer.py", "--tls", str(kesta_cert_dir), "--scenario", str(scenario)],
                                   20.0)
    yield int(lines["PORT"])
    stop_peer(proc)


@pytest.fixture
def peers(auvrel, orva, peer, common, flat_file_peer, tmp_path, monkeypatch, refused_port):
    p = Peers(auvrel, orva, peer, common, tmp_path, monkeypatch, refused_port)
    p.flat_files = flat_file_peer
    return p


def test_every_row_has_its_cases():
    rows = table()
    assert {cls for cls, _, _ in ROW_CASES} == set(rows)
    for cls, words, _ in ROW_CASES:
        assert words in rows[cls], (cls, words)


@pytest.mark.parametrize("cls, words, case", ROW_CASES, ids=[f"{c}-{w}" for c, w, _ in ROW_CASES])
def test_each_row_is_raised_by_the_cases_it_names(peers, cls, words, case):
    with pytest.raises(corvexa.VelquorError) as info:
        case(peers)
    assert type(info.value) is getattr(corvexa, cls), info.value
    if cls == "RateLimitError":
        assert info.value.retry_after == 1.5  # what the service asked for


# ---- the live refusals --------------------------------------------------------------------

def live_refusals() -> dict[str, str]:
    """The live refusals' table: each message (the row's quoted words) and its class."""
    rows = {}
    for line in ERRORS.splitlines():
        if line.startswith('| "'):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            rows[re.match(r'"([^"]+)"', cells[0]).group(1)] = re.fullmatch(r"`(\w+)`", cells[1]).group(1)
    return rows


def live_client(p: Peers, **settings) -> corvexa.Client:
    p.auvrel.reset()
    config = client_config(p.auvrel, p.orva, config=streaming_config(p.peer, p.tmp_path))
    for name, value in settings.items():
        setattr(config, name, value)
    client = corvexa.Client(api_key="k", config=config)
    client.stream.start_streaming(lambda event: None)
    return client


def stalled_server(p: Peers) -> None:
    """A loop of subscribes against a server that stops reading after the login, with a
    streaming time-out of 6 s: the waiting call is refused after 3 s, before the session
    gives the connection up at 6 s, a drop held off here so that a loaded machine slow to
    fill the queue still sees the refusal."""
    p.peer.settings(ping_interval_ms=100)
    with live_client(p, streaming_timeout_ms=6000) as client, connection_kept():
        assert p.peer.send({"action": "hold"}, conn=p.peer.state()["logins"][-1]["conn"]) == 1
        for n in range(5_000_000):
            try:
                client.stream.subscribe(corvexa.Contract.stock(f"S{n}").quote())
            except corvexa.NetworkError as e:
                assert "the server has stopped reading" in str(e), e
                # It says what comes next: the refusal of the next row, until the login.
                assert 'logs in again, refusing calls "not authenticated" until it has, and then sends what it ' \
                       'holds again -- call again once is_authenticated() is true' in str(e), e
                raise


def logging_in_again(p: Peers) -> None:
    """The connection drops and the session logs in again on its own, to a login the server
    does not answer: a call meanwhile is refused."""
    with live_client(p) as client:
        p.peer.login({"frames": []})
        logins = p.peer.state()["logins"]
        assert p.peer.send({"action": "reset"}, conn=logins[-1]["conn"]) == 1
        assert p.peer.wait(logins=len(logins) + 1)  # the unanswered one
        assert not client.stream.is_authenticated()
        client.stream.subscribe(corvexa.Contract.stock("SPY").quote())


def during_a_reconnect(p: Peers) -> None:
    with live_client(p) as client:
        hooks._debug_sync_arm("live_session.reconnect_torn_down")
        t = threading.Thread(target=client.stream.reconnect, daemon=True)
        t.start()
        try:
            assert hooks._debug_sync_wait_reached("live_session.reconnect_torn_down", 10_000)
            client.stream.subscribe(corvexa.Contract.stock("SPY").quote())
        finally:
            hooks._debug_sync_release("live_session.reconnect_torn_down")
            t.join(10)


def gave_up(p: Peers) -> None:
    """The server ends the session for good, so it stops reconnecting: a call then is told so."""
    with live_client(p) as client:
        assert p.peer.send({"msg": "disconnected", "reason": 6}) == 1
        assert eventually(lambda: not client.stream.is_streaming())
        client.stream.subscribe(corvexa.Contract.stock("SPY").quote())


def kept_for_the_next_reconnect(p: Peers) -> None:
    """A reconnect() whose login the server refuses keeps the callback and the set: a call
    then is told so, and to call reconnect() again."""
    with live_client(p) as client:
        p.peer.login({"reject": 6})
        with pytest.raises(corvexa.NetworkError, match="server rejected login"):
            client.stream.reconnect()
        client.stream.subscribe(corvexa.Contract.stock("SPY").quote())


def repeats_unanswered(p: Peers) -> None:
    """One name subscribed again and again against a server that answers nothing: the
    repeats wait until their bound is reached, and the next is refused."""
    p.peer.settings(answer_subscribes=False)
    try:
        with live_client(p) as client:
            for _ in range(1_000_000):
                client.stream.subscribe(corvexa.Contract.stock("SPY").quote())
    finally:
        p.peer.settings(answer_subscribes=True)


LIVE_CASES = {
    "command queue full": stalled_server,
    "subscribe refused": repeats_unanswered,
    "not authenticated": logging_in_again,
    "the session stopped reconnecting": gave_up,
    "no session is connected: the last reconnect() failed": kept_for_the_next_reconnect,
    "streaming is reconnecting -- wait for reconnect() to return, then make this call again": during_a_reconnect,
}


def test_each_live_refusal_is_raised_as_its_class(peers):
    rows = live_refusals()
    assert set(rows) == set(LIVE_CASES)
    for message, cls in rows.items():
        with pytest.raises(corvexa.VelquorError) as info:
            LIVE_CASES[message](peers)
        assert type(info.value) is getattr(corvexa, cls), info.value
        assert message in str(info.value), info.value
    # The queue's refusal says why and what comes next, as its row does.
    assert "the server has stopped reading" in one_line(ERRORS)
    assert ('refuses calls "not authenticated" (below) until it has logged in again, then sends again what you '
            'hold: the message says so') in one_line(ERRORS)


# ---- the claims around the table ------------------------------------------------------

def test_misuse_raises_what_the_page_says(peers):
    prose = one_line(ERRORS)
    closed = peers.connect()
    closed.close()
    with peers.connect() as client:
        md = client.market_data
        for words, exc, text, call in [
            ("a call on a closed client a `RuntimeError`", RuntimeError, "client is closed",
             lambda: closed.market_data.stock_history_eod(*ARGS)),
            ("an argument of the wrong type a `TypeError`", TypeError, "expected str",
             lambda: md.stock_history_eod(123, *ARGS[1:])),
            ("(an entry of a list named by its place, as in `symbols[2]: expected str, got int`)", TypeError,
             "symbols[2]: expected str, got int", lambda: md.stock_snapshot_ohlc(["AAPL", "MSFT", 2])),
            ("a number its setting or argument cannot hold, such as a port above 65535, an `OverflowError`",
             OverflowError, "argument 'port'", lambda: setattr(corvexa.Config.production(), "market_data_port", 70000)),
            ("a date or time given as neither a text nor an object with `strftime`, such as the `int` 20240102, an "
             "`AttributeError`", AttributeError, "'int' object has no attribute 'strftime'",
             lambda: md.stock_history_eod("AAPL", 20240102, "20240105")),
        ]:
            assert words in prose
            with pytest.raises(exc, match=re.escape(text)) as info:
                call()
            assert type(info.value) is exc


@pytest.mark.parametrize("var, value, field, kept", [
    ("VELQUOR_MARKET_DATA_PORT", "84a3", "market_data_port", 443),
    ("VELQUOR_STREAMING_PORT", "70000", None, None),
    ("VELQUOR_AUVREL_URL", "ftp://login.example", "auvrel_url", None),
])
def test_a_malformed_port_or_login_url_is_logged_and_ignored(monkeypatch, caplog, var, value, field, kept):
    assert "a malformed port or login URL is logged and ignored" in one_line(ENVIRONMENT)
    for name in ("VELQUOR_MARKET_DATA_PORT", "VELQUOR_STREAMING_PORT", "VELQUOR_AUVREL_URL"):
        monkeypatch.delenv(name, raising=False)
    before = repr(corvexa.Config.production()), corvexa.Config.production().auvrel_url
    monkeypatch.setenv(var, value)
    with caplog.at_level(logging.WARNING, logger="corvexa.config.env"):
        config = corvexa.Config.production()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and value in r.getMessage()]
    assert (repr(config), config.auvrel_url) == before
    if kept is not None:
        assert getattr(config, field) == kept


def test_a_host_is_taken_as_it_is_and_an_unknown_environment_is_refused(monkeypatch):
    prose = one_line(ENVIRONMENT)
    assert "a host is taken as it is" in prose and "an unknown environment name raises `InvalidParameterError`" in prose
    monkeypatch.setenv("VELQUOR_MARKET_DATA_HOST", "bad host!")
    assert corvexa.Config.production().market_data_host == "bad host!"
    monkeypatch.delenv("VELQUOR_MARKET_DATA_HOST")
    for var in ("VELQUOR_MARKET_DATA_TYPE", "VELQUOR_STREAMING_TYPE"):
        monkeypatch.setenv(var, "PRODD")
        with pytest.raises(corvexa.InvalidParameterError, match=var):
            corvexa.Config.production()
        monkeypatch.delenv(var)


def test_a_blank_api_key_is_refused_as_an_unset_one(peers, monkeypatch):
    assert "unset or blank raises `InvalidParameterError`" in ENVIRONMENT
    monkeypatch.setenv("VELQUOR_API_KEY", "   ")
    with pytest.raises(corvexa.InvalidParameterError):
        corvexa.Client.from_env(peers.config())
