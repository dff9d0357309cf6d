"""Flat files from Python against the local flat-file peer: the `flat_files` namespace and
its row lists, the download to a path, the awaitable forms, and the server's faults."""
from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import signal
import stat
import sys
import threading
import time
from pathlib import Path

import pytest

import corvexa
from peers.process import stop_peer
from support.local_peers import start_announcing

sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))
import flatfile_blob  # noqa: E402

DATE = "20240102"
DATASETS = {  # name: (sec_type, req code)
    "option_eod": ("OPTION", 1),
    "option_open_interest": ("OPTION", 103),
    "option_trade_quote": ("OPTION", 207),
    "stock_eod": ("STOCK", 1),
    "stock_trade_quote": ("STOCK", 207),
}
REQ_NAMES = {1: "eod", 103: "open_interest", 207: "trade_quote"}
FORMATS = ("csv", "jsonl", "json", "html")


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    directory = tmp_path_factory.mktemp("flatfile-fixtures")
    flatfile_blob.write_fixtures(directory)
    return directory


class FlatFilePeer:
    def __init__(self, fixtures: Path, work: Path, plans: list[dict], chunk: int = 777,
                 cert_name: str = "server") -> None:
        self.log = work / "peer.log"
        files = {f"{sec}/{req}/{DATE}": str(fixtures / f"{name}.blob") for name, (sec, req) in DATASETS.items()}
        scenario = work / "scenario.json"
        scenario.write_text(json.dumps({"files": files, "chunk": chunk, "log": str(self.log), "connections": plans}))
        self.proc, lines = start_announcing(
            ["flatfile_peer.py", "--tls", str(fixtures.parent / "certs"), "--scenario", str(scenario),
             "--cert-name", cert_name], 20.0)
        self.pin, self.port = lines["PIN"], int(lines["PORT"])
        self.front: list[FlatFilePeer] = []  # the peers whose hosts a client tries first

    def stop(self) -> None:
        stop_peer(self.proc)

    def connections(self) -> list[dict]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def serve(fixtures, tmp_path, peer_config, monkeypatch):
    """Starts the flat-file peer with the given connection plans and returns a client set up
    for it. The system's temporary directory is the test's own, so leftovers show."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    started: list[FlatFilePeer] = []
    clients: list = []

    def start_peer(plans, cert_name: str, chunk: int) -> FlatFilePeer:
        work = tmp_path / f"peer{len(started)}"
        work.mkdir()
        peer = FlatFilePeer(fixtures, work, plans or [{}], chunk=chunk, cert_name=cert_name)
        started.append(peer)
        return peer

    # `in_front`: the peers whose hosts come before this peer's, in that order, each its
    # certificate's name or a pair of that name and its connection plans; those peers are
    # the returned peer's `front`.
    def start(plans=None, *, attempts: int = 1, read_timeout: int = 1, connect_timeout: int = 5,
              cert_name: str = "server", chunk: int = 777, in_front: tuple = ()):
        front = []
        for host in in_front:
            name, host_plans = (host, None) if isinstance(host, str) else host
            front.append(start_peer(host_plans, name, chunk))
        peer = start_peer(plans, cert_name, chunk)
        peer.front = front
        peer_config._flatfile_hosts = [f"127.0.0.1:{p.port}" for p in (*front, peer)]
        peer_config._streaming_pin_sha256 = peer.pin
        peer_config._streaming_allowed_hosts = ["127.0.0.1"]
        peer_config.flatfiles_max_attempts = attempts
        peer_config.flatfiles_initial_backoff_secs = 1  # the smallest the settings take
        peer_config.flatfiles_max_backoff_secs = 1
        peer_config.flatfiles_jitter = False
        peer_config.flatfiles_read_timeout_secs = read_timeout
        peer_config.flatfiles_connect_timeout_secs = connect_timeout
        client = corvexa.Client(email="someone@example.com", password="pw", config=peer_config)
        clients.append(client)
        return client, peer

    yield start
    for client in clients:
        client.close()
    for peer in started:
        peer.stop()


def scratch_left(tmp_path: Path) -> list[str]:
    return sorted(p.name for p in (tmp_path / "tmp").iterdir())


def expected_rows(fixtures: Path, name: str) -> list[dict]:
    out = []
    for line in (fixtures / f"{name}.rows").read_text().splitlines():
        symbol, expiration, strike, right, values = json.loads(line)
        row = {"symbol": symbol, "expiration": expiration, "strike": strike, "right": right}
        for column, kind, value in values:
            row[column] = float(value) if kind == "float" else value
        out.append(row)
    return out


def test_every_dataset_as_rows(serve, fixtures, tmp_path):
    client, peer = serve()
    ns = client.flat_files
    for name, (sec, req) in DATASETS.items():
        want = expected_rows(fixtures, name)
        rows = getattr(ns, name)(DATE)
        assert type(rows) is corvexa.FlatFileRowList
        assert len(rows) == len(want) and bool(rows)
        assert repr(rows) == f"FlatFileRowList({len(want)} rows)"
        got = rows.to_list()
        assert got == want, name
        assert list(got[0])[:4] == ["symbol", "expiration", "strike", "right"]
        # The generic form, with the strings in any case, is the same request.
        assert ns.request(sec.lower(), REQ_NAMES[req], DATE).to_list() == want
    assert scratch_left(tmp_path) == []
    stock = ns.stock_eod(DATE).to_list()[0]
    assert stock["expiration"] is None and stock["strike"] is None and stock["right"] is None
    # One connection per pull, each with its own request id.
    assert wait_until(lambda: len(peer.connections()) == 2 * len(DATASETS) + 1)
    assert len({c["id"] for c in peer.connections()}) == 2 * len(DATASETS) + 1


def test_row_list_has_no_indexing_or_iteration_and_converts_to_tables(serve):
    client, _ = serve()
    rows = client.flat_files.request("Option", "TRADEQUOTE", DATE)
    with pytest.raises(TypeError):
        rows[0]
    with pytest.raises(TypeError):
        iter(rows)
    with pytest.raises(TypeError):
        corvexa.FlatFileRowList()
    with pytest.raises(TypeError):
        corvexa.FlatFilesNamespace()
    first = rows.to_list()[0]
    table = rows.to_arrow()
    assert table.num_rows == len(rows)
    assert table.column_names[:4] == ["symbol", "expiration", "strike", "right"]
    assert table.slice(0, 1).to_pylist()[0] == first
    frame = rows.to_pandas()
    assert list(frame.columns) == table.column_names and len(frame) == len(rows)
    polars_frame = rows.to_polars()
    assert polars_frame.columns == table.column_names and polars_frame.height == len(rows)
    assert rows.to_arrow().equals(table)  # built afresh, unchanged


def test_namespace_handles(serve):
    client, _ = serve()
    a, b = client.flat_files, client.flat_files
    assert a is not b
    assert repr(a) == "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)"
    # After the close the property fails, and a handle taken before it refuses new calls.
    assert len(a.option_open_interest(DATE)) > 0
    client.close()
    for use in (lambda: client.flat_files, lambda: a.option_open_interest(DATE)):
        with pytest.raises(RuntimeError, match="client is closed"):
            use()


def test_market_data_client_hands_out_the_same_namespace(serve, peer_config):
    serve()  # points peer_config at the flat-file peer
    creds = corvexa.Credentials("someone@example.com", "pw")
    with corvexa.MarketDataClient(creds, peer_config) as client:
        ns = client.flat_files
        assert type(ns) is corvexa.FlatFilesNamespace
        assert len(ns.stock_eod(DATE)) > 0


def test_every_dataset_written_in_every_format(serve, fixtures, tmp_path):
    client, _ = serve()
    out = tmp_path / "out"
    for name, (sec, req) in DATASETS.items():
        for fmt in FORMATS:
            written = client.flatfile_to_path(sec, REQ_NAMES[req], DATE, str(out / fmt / name), fmt)
            assert written == str(out / fmt / f"{name}.{fmt}")
            assert Path(written).read_bytes() == (fixtures / f"{name}.{fmt}").read_bytes(), (name, fmt)
    assert sorted(p.name for p in out.rglob("*") if p.is_file()) == sorted(
        f"{name}.{fmt}" for name in DATASETS for fmt in FORMATS)


@pytest.mark.parametrize("target, fmt, written, text", [
    ("day", None, "day.csv", "stock_eod.csv"),
    ("day", "NDJSON", "day.jsonl", "stock_eod.jsonl"),
    ("day.txt", "json", "day.txt", "stock_eod.json"),
])
def test_the_target_gets_the_format_extension_only_when_it_has_none(serve, fixtures, tmp_path, target, fmt,
                                                                     written, text):
    client, _ = serve()
    args = ("STOCK", "EOD", DATE, str(tmp_path / target)) + ((fmt,) if fmt else ())
    assert client.flatfile_to_path(*args) == str(tmp_path / written)
    assert (tmp_path / written).read_bytes() == (fixtures / text).read_bytes()
    assert not list(tmp_path.glob("*.raw")) and not list(tmp_path.glob("*.tmp"))


def test_argument_errors_come_before_any_request(serve, tmp_path):
    client, peer = serve()
    ns = client.flat_files
    target = str(tmp_path / "x")
    # A bad date or dataset is the configuration error of an invalid parameter.
    cases = [
        (lambda: ns.request("FUTURE", "EOD", DATE), corvexa.InvalidParameterError,
         'sec_type must be OPTION, STOCK or INDEX, got "FUTURE"'),
        (lambda: ns.request("OPTION", "bars", DATE), corvexa.InvalidParameterError,
         'req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got "bars"'),
        (lambda: client.flatfile_to_path("STOCK", "EOD", DATE, target, "xml"), corvexa.InvalidParameterError,
         'format must be csv, json, jsonl, ndjson or html, got "xml"'),
        (lambda: ns.request(1, "EOD", DATE), TypeError, None),
        (lambda: ns.stock_eod(20240102), TypeError, None),
        (lambda: client.flatfile_to_path("STOCK", "EOD", DATE, tmp_path / "x"), TypeError, None),
        (lambda: ns.request("INDEX", "EOD", DATE), corvexa.InvalidParameterError,
         "flat-file service does not serve index eod"),
        (lambda: ns.request("STOCK", "OHLC", "2024-01-02"), corvexa.InvalidParameterError,
         "flat-file service does not serve stock ohlc"),
        (lambda: ns.stock_eod("20230229"), corvexa.InvalidParameterError, "is not a valid Gregorian date"),
        (lambda: client.flatfile_to_path("STOCK", "EOD", "2024010", target), corvexa.InvalidParameterError,
         "must be YYYYMMDD digits"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as raised:
            call()
        if text:
            assert text in str(raised.value)
    # Parsing comes before the closed-client check.
    client.close()
    with pytest.raises(corvexa.InvalidParameterError, match="format must be"):
        client.flatfile_to_path("STOCK", "EOD", DATE, target, "xml")
    with pytest.raises(RuntimeError, match="client is closed"):
        client.flatfile_to_path("STOCK", "EOD", DATE, target)
    assert os.listdir(tmp_path / "tmp") == [] and not Path(target).exists() and not Path(target + ".csv").exists()
    assert peer.connections() == []


async def awaited(make):
    return await make()


def test_text_with_a_nul_is_refused_before_anything_is_opened_or_sent(serve, tmp_path):
    # The file system and the server would see only the text before the NUL.
    client, peer = serve(attempts=2)
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    ns = client.flat_files
    cases = [
        (lambda: client.flatfile_to_path("STOCK", "EOD", DATE, str(victim) + "\0.csv"), "holds a NUL character"),
        (lambda: asyncio.run(awaited(lambda: client.flatfile_to_path_async("STOCK", "EOD", DATE,
                                                                           str(victim) + "\0.csv"))),
         "holds a NUL character"),
        (lambda: client.flatfile_to_path("STOCK", "EOD", DATE + "\0", str(victim)), "must be YYYYMMDD digits"),
        (lambda: ns.stock_eod("2024010\0"), "must be YYYYMMDD digits"),
        (lambda: client.flatfile_to_path("STOCK\0", "EOD", DATE, str(victim)), "sec_type must be"),
        (lambda: ns.request("STOCK", "EOD\0", DATE), "req_type must be"),
    ]
    for call, text in cases:
        with pytest.raises(corvexa.InvalidParameterError, match=text):
            call()
    assert victim.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.glob("victim*")) == ["victim"]
    assert scratch_left(tmp_path) == [] and peer.connections() == []


def test_a_destination_that_cannot_take_the_file_fails_before_the_login(serve, tmp_path, monkeypatch):
    client, peer = serve()
    monkeypatch.chdir(tmp_path)  # what a relative path would leave shows here
    (tmp_path / "adir.csv").mkdir()
    (tmp_path / "afile").write_text("")
    cases = [
        ("", corvexa.InvalidParameterError, "path must not be empty"),
        (str(tmp_path / "adir.csv"), corvexa.NetworkError, "IO error: Is a directory (os error 21)"),
        (str(tmp_path / "new") + "/", corvexa.NetworkError, "IO error: Is a directory (os error 21)"),
        (str(tmp_path / "adir.csv") + "/..", corvexa.NetworkError, "IO error: Is a directory (os error 21)"),
        ("/sys/day", corvexa.NetworkError, "IO error: Permission denied (os error 13)"),  # even for root
        (str(tmp_path / "afile" / "day"), corvexa.NetworkError, "IO error: "),
    ]
    for target, kind, text in cases:
        with pytest.raises(corvexa.VelquorError) as raised:
            client.flatfile_to_path("STOCK", "EOD", DATE, target)
        assert type(raised.value) is kind and text in str(raised.value), target
    assert peer.connections() == []
    assert sorted(p.name for p in tmp_path.iterdir() if p.name not in ("tmp", "peer0")) == ["adir.csv", "afile"]
    assert list((tmp_path / "adir.csv").iterdir()) == []


def test_an_exported_file_gets_the_mode_of_any_new_file(serve, tmp_path):
    client, _ = serve()
    for umask in (0o022, 0o002, 0o077):
        old = os.umask(umask)
        try:
            written = client.flatfile_to_path("STOCK", "EOD", DATE, str(tmp_path / f"day{umask:o}"), "jsonl")
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(written).st_mode) == 0o666 & ~umask, oct(umask)


@pytest.mark.parametrize("plan, options, kind, text", [
    # 54-byte first frame at one byte per 50 ms: 2.7 s against a 1 s read limit.
    ({"answer": "trickle:50"}, {"read_timeout": 1, "chunk": 40}, corvexa.StreamError,
     "stream truncated after 0 bytes"),
    # Notices, or chunks of no bytes, every 200 ms and no file: they do not keep the 1 s
    # read limit from running out.
    ({"answer": "notices:200"}, {"read_timeout": 1}, corvexa.StreamError, "stream truncated after 0 bytes"),
    ({"answer": "empty-chunks:200"}, {"read_timeout": 1}, corvexa.StreamError, "stream truncated after 0 bytes"),
    # 50 bytes of login answers at one byte per 50 ms: 2.5 s against a 1 s login limit.
    ({"login": "trickle:50"}, {"connect_timeout": 1}, corvexa.NetworkError, "timed out after 1s"),
])
def test_a_server_that_trickles_bytes_is_held_to_the_time_limits(serve, plan, options, kind, text):
    client, _ = serve([plan], **options)
    started = time.monotonic()
    with pytest.raises(corvexa.VelquorError) as raised:
        client.flat_files.stock_eod(DATE)
    assert time.monotonic() - started < 2.0
    assert type(raised.value) is kind and text in str(raised.value)


# `connections`: what the two calls (rows, then a file) open together.
@pytest.mark.parametrize("plans, attempts, kind, text, connections", [
    ([{"answer": "reject:busy"}], 3, corvexa.StreamError, "FLAT_FILE request rejected: busy", 2),
    ([{"answer": "truncate:1000"}], 2, corvexa.StreamError, "", 4),
    ([{"answer": "foreign"}], 1, None, "", 2),
    ([{"answer": "disconnect:6"}], 1, None, "", 2),
    ([{"login": "disconnect:2"}], 3, None, "", 2),
    ([{"answer": "stall"}], 1, None, "", 2),
    ([{"answer": "truncate:1000"}, {}], 2, None, None, 3),  # a retry that succeeds
])
def test_scripted_faults_leave_nothing_behind(serve, tmp_path, plans, attempts, kind, text, connections):
    client, peer = serve(plans, attempts=attempts)
    out = tmp_path / "out"
    for run in (lambda: client.flat_files.stock_eod(DATE),
                lambda: client.flatfile_to_path("STOCK", "EOD", DATE, str(out / "day"))):
        if text is None:
            run()
            continue
        with pytest.raises(corvexa.VelquorError) as raised:
            run()
        if kind is not None:
            assert type(raised.value) is kind
        assert text in str(raised.value)
    assert scratch_left(tmp_path) == []
    left = sorted(p.name for p in out.iterdir()) if out.exists() else []
    assert left == ([] if text is not None else ["day.csv"])
    assert wait_until(lambda: len(peer.connections()) == connections), peer.connections()


def test_awaitable_forms(serve, fixtures, tmp_path):
    client, _ = serve()

    async def main():
        rows = await client.flat_files.option_eod_async(DATE)
        generic = await client.flat_files.request_async("stock", "trade_quote", DATE)
        written = await client.flatfile_to_path_async("OPTION", "OPEN_INTEREST", DATE, str(tmp_path / "oi"),
                                                      format="html")
        return rows, generic, written

    rows, generic, written = asyncio.run(main())
    assert rows.to_list() == expected_rows(fixtures, "option_eod")
    assert generic.to_list() == expected_rows(fixtures, "stock_trade_quote")
    assert written == str(tmp_path / "oi.html")
    assert Path(written).read_bytes() == (fixtures / "option_open_interest.html").read_bytes()
    # Bad strings and a closed client raise at call time, before any awaitable exists.
    with pytest.raises(corvexa.InvalidParameterError):
        client.flat_files.request_async("FUTURE", "EOD", DATE)
    client.close()
    with pytest.raises(RuntimeError, match="client is closed"):
        client.flatfile_to_path_async("STOCK", "EOD", DATE, str(tmp_path / "x"))
    assert scratch_left(tmp_path) == []


def wait_until(predicate, timeout: float = 5.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def test_a_cancelled_awaitable_leaves_nothing_behind(serve, tmp_path):
    client, _ = serve([{"answer": "stall-after:3000"}], read_timeout=60)
    out = tmp_path / "out"

    async def cancel(make, scratch):
        task = asyncio.ensure_future(make())
        # A listing taken while a file in it comes and goes (the check that the folder
        # takes new files) is read again.
        modes: set[int] = set()
        while not modes:
            await asyncio.sleep(0.02)
            try:
                modes = {stat.S_IMODE(p.stat().st_mode) for p in scratch()}
            except FileNotFoundError:
                pass
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Gone when the awaiter resumes, not some time later.
        assert scratch() == []
        return modes

    async def main():
        to_file = await asyncio.wait_for(
            cancel(lambda: client.flatfile_to_path_async("STOCK", "EOD", DATE, str(out / "day")),
                   lambda: list(out.iterdir()) if out.exists() else []), 10)
        to_memory = await asyncio.wait_for(
            cancel(lambda: client.flat_files.stock_eod_async(DATE), lambda: list((tmp_path / "tmp").iterdir())), 10)
        return to_file, to_memory

    old = os.umask(0o022)
    try:
        assert asyncio.run(main()) == ({0o600}, {0o600})  # scratch files stay private
    finally:
        os.umask(old)



@pytest.mark.parametrize("how", ["ctrl-c", "cancel"])
def test_a_stop_ends_a_connect_the_host_never_answers(peer_config, tmp_path, monkeypatch, unanswered_port, how,
                                                      caplog):
    # The stop the caller asked for is no failure: logged at DEBUG, under the flat-file
    # logger and its service's name, never as a warning.
    caplog.set_level(logging.DEBUG, logger="flatfiles")
    time.sleep(0.3)  # past the bridge's cached logger levels
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    peer_config._flatfile_hosts = [f"127.0.0.1:{unanswered_port}"]
    peer_config.flatfiles_max_attempts = 1
    peer_config.flatfiles_connect_timeout_secs = 30
    with corvexa.Client(email="someone@example.com", password="pw", config=peer_config) as client:
        if how == "ctrl-c":
            # Cancelled when the call ends first (a kernel that refuses instead of dropping),
            # so that no Ctrl-C lands outside the call.
            timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
            sent = time.monotonic() + 0.3
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    client.flat_files.stock_eod(DATE)
            finally:
                timer.cancel()
            stopped = time.monotonic() - sent
        else:
            async def main():
                task = asyncio.ensure_future(client.flat_files.stock_eod_async(DATE))
                await asyncio.sleep(0.3)
                cancelled = time.monotonic()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                return time.monotonic() - cancelled
            stopped = asyncio.run(main())
    # Not once the 30 s connect limit has run out.
    assert stopped < 2.0
    assert list(tmp_path.iterdir()) == []
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    stops = [r for r in caplog.records if "connection stopped" in r.getMessage()]
    assert [(r.name, r.levelno) for r in stops] == [("flatfiles", logging.DEBUG)]
    assert stops[0].getMessage().startswith("flat-file connection stopped")


def test_a_server_with_another_key_is_refused_once(serve, tmp_path):
    # The peer presents a certificate whose key is not the pinned one: the one handshake is
    # refused, and neither another host nor another attempt follows.
    client, peer = serve(attempts=3, cert_name="wrong-host")
    with pytest.raises(corvexa.NetworkError) as raised:
        client.flat_files.stock_eod(DATE)
    assert str(raised.value) == (
        f"TLS error: TLS handshake with 127.0.0.1:{peer.port} failed: SPKI pin mismatch: presented leaf "
        'SubjectPublicKeyInfo did not match the expected Velquor pin for host "127.0.0.1"')
    assert wait_until(lambda: peer.connections() != [])
    time.sleep(0.3)
    assert peer.connections() == [{"tls": "refused"}]
    assert scratch_left(tmp_path) == []


# A host that presents another key is refused on its own: the walk goes on to the next host,
# and none is tried twice. When every host refuses, the last host's refusal is the error,
# which no further attempt retries.
@pytest.mark.parametrize("cert_names, served", [
    (("wrong-host", "server"), True),
    (("wrong-host", "wrong-host", "server"), True),
    (("wrong-host", "wrong-host"), False),
])
def test_a_host_with_another_key_does_not_end_the_walk(serve, tmp_path, cert_names, served):
    client, peer = serve(attempts=3, cert_name=cert_names[-1], in_front=cert_names[:-1])
    refused = [{"tls": "refused"}]
    if served:
        assert client.flat_files.stock_eod(DATE)
        assert wait_until(lambda: len(peer.connections()) == 1)
        assert "tls" not in peer.connections()[0] and "code" in peer.connections()[0]
    else:
        with pytest.raises(corvexa.NetworkError) as raised:
            client.flat_files.stock_eod(DATE)
        assert str(raised.value).startswith(
            f"TLS error: TLS handshake with 127.0.0.1:{peer.port} failed: SPKI pin mismatch")
        assert wait_until(lambda: peer.connections() != [])
    time.sleep(0.3)
    assert [p.connections() for p in peer.front] == [refused] * len(peer.front)
    if not served:
        assert peer.connections() == refused
    assert scratch_left(tmp_path) == []


STALL_ONCE = [{"login": "stall"}, {}]


# Each host: its certificate's name, its connection plans and how many connections the
# request opens on it. A host that met a failure another attempt may mend, and did not
# refuse its connection, has the request retried whatever a later host said: the request
# is served in either order, and the retry's warning names that host. Once the attempts
# have run out, the error is the last attempt's, which passes by the hosts that refused.
@pytest.mark.parametrize("hosts, attempts, failing, warned", [
    pytest.param([("server", STALL_ONCE, 2), ("wrong-host", None, 1)], 3, None, [0], id="stalls-then-refuses"),
    pytest.param([("wrong-host", None, 1), ("server", STALL_ONCE, 2)], 3, None, [1], id="refuses-then-stalls"),
    pytest.param([("wrong-host", None, 1), ("wrong-host", None, 1)], 3, (1, "TLS error: TLS handshake with {} failed"),
                 [], id="every-host-refuses"),
    pytest.param([("server", STALL_ONCE, 1), ("wrong-host", None, 1)], 1,
                 (0, "IO error: market-data connect/login to {} timed out after 1s"), [],
                 id="stalls-then-refuses-one-attempt"),
    pytest.param([("server", [{"login": "stall"}], 2), ("wrong-host", None, 1)], 2,
                 (0, "IO error: market-data connect/login to {} timed out after 1s"), [0],
                 id="stalls-for-ever-then-refuses"),
    pytest.param([("server", STALL_ONCE, 2), ("server", STALL_ONCE, 1)], 3, None, [1], id="two-hosts-stall-once"),
])
def test_a_transient_failure_is_retried_whatever_a_later_host_said(serve, tmp_path, caplog, hosts, attempts,
                                                                    failing, warned):
    caplog.set_level(logging.WARNING, logger="flatfiles")
    *front, (cert_name, plans, _) = hosts
    client, peer = serve(plans, attempts=attempts, connect_timeout=1, cert_name=cert_name,
                         in_front=tuple((name, front_plans) for name, front_plans, _ in front))
    peers = [*peer.front, peer]
    addresses = [f"127.0.0.1:{p.port}" for p in peers]
    time.sleep(0.3)  # past the bridge's cached logger levels
    if failing is None:
        assert client.flat_files.stock_eod(DATE)
    else:
        with pytest.raises(corvexa.NetworkError) as raised:
            client.flat_files.stock_eod(DATE)
        host, text = failing
        assert str(raised.value).startswith(text.format(addresses[host]))
    retries = [r.getMessage() for r in caplog.records if "will retry" in r.getMessage()]
    assert [i for m in retries for i, a in enumerate(addresses) if a in m] == warned, retries
    want = [n for _, _, n in hosts]
    assert wait_until(lambda: [len(p.connections()) for p in peers] == want)
    time.sleep(0.3)
    assert [len(p.connections()) for p in peers] == want
    assert scratch_left(tmp_path) == []


# Every failure of an attempt on a host names that host (host:port), in the retry's warning
# and in the error the request ends with, whatever the failure: a reset in the middle of the
# file, a DISCONNECTED after the login or during it, a stream cut short, a host that refuses
# the connection (`None`: the one host's port refuses), a refused request (not retried).
@pytest.mark.parametrize("plan, kind, text, retried", [
    pytest.param({"answer": "reset:1000"}, corvexa.NetworkError, "IO error: Connection reset by peer", True,
                 id="reset-mid-file"),
    pytest.param({"answer": "disconnect:4"}, corvexa.StreamError,
                 "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=4)", True,
                 id="disconnect-after-login"),
    pytest.param({"login": "disconnect:4"}, corvexa.StreamError,
                 "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=4)", True,
                 id="disconnect-during-login"),
    pytest.param({"answer": "truncate:1000"}, corvexa.StreamError,
                 "FLATFILES unavailable: stream truncated after 1000 bytes", True, id="cut-mid-file"),
    pytest.param(None, corvexa.NetworkError, "IO error: Connection refused", True, id="connection-refused"),
    pytest.param({"answer": "reject:busy"}, corvexa.StreamError,
                 "FLATFILES unavailable: FLAT_FILE request rejected: busy", False, id="request-rejected"),
])
def test_every_failure_of_an_attempt_names_its_host(serve, peer_config, refused_port, caplog, plan, kind, text,
                                                     retried):
    caplog.set_level(logging.WARNING, logger="flatfiles")
    client, peer = serve([plan or {}], attempts=2)
    address = f"127.0.0.1:{peer.port}"
    with contextlib.ExitStack() as stack:
        if plan is None:
            address = f"127.0.0.1:{refused_port()}"
            peer_config._flatfile_hosts = [address]
            client = stack.enter_context(corvexa.Client(email="someone@example.com", password="pw",
                                                        config=peer_config))
        time.sleep(0.3)  # past the bridge's cached logger levels
        with pytest.raises(corvexa.VelquorError) as raised:
            client.flat_files.stock_eod(DATE)
    named = f"(flat-file host {address})"
    assert type(raised.value) is kind and str(raised.value).startswith(text), str(raised.value)
    assert named in str(raised.value), str(raised.value)
    retries = [r.getMessage() for r in caplog.records if "will retry" in r.getMessage()]
    assert len(retries) == retried and all(named in m for m in retries), retries


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)


def test_a_pull_logs_its_connection_under_the_flat_file_logger(serve):
    client, _peer = serve()
    loggers = {name: logging.getLogger(name) for name in ("flatfiles", "corvexa.kesta.connection")}
    handlers = {name: Collect() for name in loggers}
    for name, logger in loggers.items():
        logger.addHandler(handlers[name])
        logger.setLevel(logging.DEBUG)
    try:
        time.sleep(0.3)  # past the bridge's cached logger levels
        client.flat_files.stock_eod(DATE)
    finally:
        for name, logger in loggers.items():
            logger.removeHandler(handlers[name])
            logger.setLevel(logging.NOTSET)
    messages = [r.getMessage() for r in handlers["flatfiles"].records]
    assert "attempting flat-file connection" in messages[0]
    assert any("flat-file connected" in m for m in messages)
    assert not any("KESTA" in m for m in messages)
    assert any(m.startswith("FLAT_FILE_END") for m in messages)
    assert handlers["corvexa.kesta.connection"].records == []


def client_sockets_to(port: int) -> list[str]:
    """The timer field ("tr:when") of each established IPv4 socket whose remote port is `port`;
    a "02" timer is the keep-alive timer."""
    out = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
            out.append(fields[5])
    return out


def test_flat_file_connections_arm_no_tcp_keepalive(serve):
    # While the server holds back its answer, the client's socket is open and idle: a
    # keep-alive timer would show on it. Its timer is read throughout the pull, which the
    # read timeout ends; a loaded machine may keep the socket from showing at any one time.
    client, peer = serve([{"answer": "stall"}], read_timeout=2)
    failed = []
    pull = threading.Thread(target=lambda: failed.append(pytest.raises(corvexa.VelquorError,
                                                                       client.flat_files.stock_eod, DATE)))
    pull.start()
    timers = []
    try:
        while pull.is_alive():
            timers += [t.split(":")[0] for t in client_sockets_to(peer.port)]
            time.sleep(0.02)
    finally:
        pull.join()
    assert timers and "02" not in timers, timers
    assert len(failed) == 1
