"""The option history methods and builders against the local gRPC peer: buffered calls,
builder `list()` and `stream(handler)`, argument refusals and Ctrl-C during a held call."""
from __future__ import annotations

import base64
import datetime
import json
import pathlib
import signal
import threading
import time
import traceback

import pytest

import corvexa
import _corvexa_testing as hooks
from peers.orva_chunks import b64
from peers.process import under_sanitizer
from support.endpoint_cases import CASES, NAMES
from support.local_peers import OrvaPeer, client_config
from support.process_memory import mapped_bytes
from support.pulls import ENDPOINTS, STREAMING, chunks_for, open_calls, serve


@pytest.mark.parametrize("name", NAMES)
def test_buffered_call_and_builder_list_return_every_row(one_stream_client, orva, common, name):
    client = one_stream_client
    serve(orva, name, chunks_for(common, name, [3, 0, 4]))
    required = ENDPOINTS[name][3]
    rows = getattr(client.market_data, name)(*required, timeout_ms=10_000)
    assert len(rows) == 7
    built = getattr(client.market_data, f"{name}_builder")(*required).timeout_ms(10_000).list()
    frame = built.to_pandas()
    assert frame.shape[0] == 7 and frame.shape[1] >= len(ENDPOINTS[name][1]) - 1
    assert [r.date for r in built] == [r.date for r in rows]
    if CASES[name].plain_view:
        assert type(rows) is list  # the view's plain list; the builder keeps the typed one
    else:
        assert type(built).__name__ == type(rows).__name__


@pytest.mark.parametrize("name", STREAMING)
def test_stream_delivers_chunk_by_chunk_on_the_calling_thread(one_stream_client, orva, common, name):
    client = one_stream_client
    serve(orva, name, chunks_for(common, name, [2, 0, 3]))
    seen = []
    me = threading.get_ident()
    builder = getattr(client.market_data, f"{name}_builder")(*ENDPOINTS[name][3])
    assert builder.stream(lambda chunk: seen.append((len(chunk), threading.get_ident()))) is None
    assert seen == [(2, me), (0, me), (3, me)]
    row_class = type(getattr(client.market_data, name)(*ENDPOINTS[name][3])[0]).__name__
    kept = []
    builder.stream(kept.extend)
    assert {type(r).__name__ for r in kept} == {row_class}


def test_a_handler_exception_stops_the_stream_and_is_raised_as_is(client, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [1, 1, 1, 1]))
    boom = ValueError("handler says no")
    calls = []

    def handler(chunk):
        calls.append(len(chunk))
        if len(calls) == 2:
            raise boom

    with pytest.raises(ValueError) as info:
        client.market_data.option_history_quote_builder("SPY", "20240119").stream(handler)
    assert info.value is boom
    assert calls == [1, 1]
    assert hooks._debug_blocking_sleeps() is not None  # the module is still usable


def test_calls_inside_a_handler_are_refused_and_setters_see_the_builder_borrowed(client, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [1]))
    builder = client.market_data.option_history_quote_builder("SPY", "20240119")
    errors = []

    def handler(chunk):
        for call in (lambda: client.market_data.option_history_quote("SPY", "20240119"),
                     lambda: builder.strike("480")):
            try:
                call()
            except Exception as e:  # noqa: BLE001
                errors.append((type(e).__name__, str(e)))

    builder.stream(handler)
    assert errors[0][0] == "VelquorError" and "from inside a Python streaming delivery handler" in errors[0][1]
    assert errors[1] == ("RuntimeError", "Already borrowed")


@pytest.mark.parametrize("kwargs,exc,note", [
    ({"strike": 450.0}, TypeError, "strike"),
    ({"max_dte": 2**31}, OverflowError, "max_dte"),
    ({"strike_range": "3"}, TypeError, "strike_range"),
    ({"timeout_ms": -1}, OverflowError, "timeout_ms"),
    ({"date": 20240102}, AttributeError, "date"),
    ({"start_time": 5}, AttributeError, "start_time"),
    ({"exclusive": 1}, TypeError, "exclusive"),
])
def test_bad_arguments_raise_with_a_note_naming_the_parameter(client, orva, kwargs, exc, note):
    before = json.loads((orva.control_dir / "state.json").read_text())["calls"] \
        if (orva.control_dir / "state.json").exists() else 0
    with pytest.raises(exc) as info:
        client.market_data.option_history_trade_quote("SPY", "20240119", **kwargs)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    after = json.loads((orva.control_dir / "state.json").read_text())["calls"] \
        if (orva.control_dir / "state.json").exists() else 0
    assert after == before


def test_signatures_docstrings_and_no_direct_construction():
    view_type = corvexa.MarketDataView
    # The blocking form shows the documented true for `exclusive`; the awaitable form shows None.
    assert ", exclusive: bool = True, max_dte: int | None = None, " in view_type.option_history_trade_quote.__doc__
    assert ", exclusive: bool | None = None, max_dte: int | None = None, " in \
        view_type.option_history_trade_quote_async.__doc__
    assert view_type.option_history_eod_builder.__doc__.startswith(
        "option_history_eod_builder(self, symbol: str, expiration: str | datetime.date, start_date: str | "
        "datetime.date, end_date: str | datetime.date) -> OptionHistoryEodBuilder\n\nCreate a fluent-builder for "
        "`option_history_eod`.")
    assert corvexa.OptionHistoryQuoteBuilder.__doc__.startswith("Fetch NBBO quotes for an option contract")
    with pytest.raises(TypeError):
        corvexa.OptionHistoryQuoteBuilder()
    # Text parameters take the string enums too, and the stub says so.
    stub = pathlib.Path(corvexa.__file__).with_name("corvexa.pyi").read_text()
    assert "def right(self, value: str | Right) -> OptionHistoryQuoteBuilder:" in stub
    assert "def interval(self, value: str | Interval) -> OptionHistoryQuoteBuilder:" in stub


# A value each keyword-only parameter accepts, by name, else by its coercion.
KEYWORD_SAMPLES = {"strike": "475", "right": "call", "interval": "1m", "venue": "nqb"}
SAMPLE_OF_COERCION = {"date": "20240102", "time": "09:30:00", "int32": 3, "uint64": 10_000, "flag": False,
                      "float": 1.5}


def keyword_sample(name: str, coercion: str):
    return KEYWORD_SAMPLES.get(name) or SAMPLE_OF_COERCION.get(coercion, "x")


@pytest.mark.parametrize("name", NAMES)
def test_every_keyword_of_the_table_is_taken_by_the_method_and_a_builder_setter(one_stream_client, orva, common,
                                                                                name):
    client = one_stream_client
    case = CASES[name]
    # A single date, not a range beside it.
    keywords = [k for k in case.keyword if not ("date" in case.keyword and k in ("start_date", "end_date"))]
    values = {k: keyword_sample(k, case.coercions[k]) for k in keywords}
    md = client.market_data
    builder = getattr(md, f"{name}_builder")(*case.required)
    for k, v in values.items():
        assert getattr(builder, k)(v) is builder, k
    serve(orva, name, chunks_for(common, name, [2]))
    assert len(getattr(md, name)(*case.required, **values)) == 2
    serve(orva, name, chunks_for(common, name, [1]))
    assert len(builder.list()) == 1
    with pytest.raises(TypeError):
        getattr(md, name)(*case.required, not_a_parameter=1)


# Calls the signature refuses before anything converts: a TypeError naming the method
# (its wording is the binding library's).
@pytest.mark.parametrize("name,args,kwargs", [
    ("option_history_quote", ("SPY", "20240119", "475"), {}),  # a keyword-only value by position
    ("option_history_ohlc", ("SPY", "20240119"), {"max_dte": 3}),  # not a parameter of this endpoint
    ("option_history_eod", ("SPY", "20240119"), {}),  # required dates missing
    ("option_history_quote", ("SPY", "20240119"), {"symbol": "QQQ"}),  # given twice
    ("option_history_quote_builder", ("SPY", "20240119"), {"strike": "475"}),  # the factory takes required only
])
def test_a_call_the_signature_refuses_is_a_type_error_naming_the_method(client, name, args, kwargs):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(client.market_data, name)(*args, **kwargs)


def test_binding_errors_and_setter_refusals(client):
    md = client.market_data
    with pytest.raises(TypeError, match="expected str or enum value") as info:
        md.option_history_quote(None, "20240119")
    assert "while processing 'symbol'" in info.value.__notes__
    builder = md.option_history_trade_quote_builder("SPY", datetime.date(2024, 1, 19))
    assert builder.exclusive(False).max_dte(-1).strike_range(3) is builder
    with pytest.raises(AttributeError):
        md.option_history_eod_builder("SPY", "20240119", "20240102", "20240105").date


class Calls:
    """A date-like value whose conversion runs `call` first."""

    def __init__(self, call):
        self.call = call

    def strftime(self, fmt):
        self.call()
        return "20240102"


# A setter converts its `value` by the setter's own name; a refusal (None included: no
# setter makes a field absent again) carries the note of `value` and stores nothing.
@pytest.mark.parametrize("setter,value,exc,text", [
    ("strike", 500, TypeError, "expected str or enum value"),
    ("strike", None, TypeError, "expected str or enum value"),
    ("symbol", None, TypeError, "expected str or enum value"),
    ("date", None, AttributeError, "strftime"),
    ("expiration", 20240119, AttributeError, "strftime"),
    ("start_time", None, AttributeError, "strftime"),
    ("max_dte", None, TypeError, None),
    ("max_dte", 2**31, OverflowError, None),
    ("timeout_ms", -1, OverflowError, None),
    ("exclusive", 1, TypeError, None),
    ("exclusive", None, TypeError, None),
])
def test_setter_refusals_note_the_value_parameter(client, orva, common, setter, value, exc, text):
    builder = client.market_data.option_history_trade_quote_builder("SPY", "20240119").strike("475")
    with pytest.raises(exc, match=text) as info:
        getattr(builder, setter)(value)
    assert info.value.__notes__ == ["while processing 'value'"]
    serve(orva, "option_history_trade_quote", chunks_for(common, "option_history_trade_quote", [1]))
    requests = orva.control_dir / "requests.jsonl"
    start = len(requests.read_text().splitlines()) if requests.exists() else 0
    builder.list()
    body = b"".join(base64.b64decode(json.loads(line)["body_b64"])
                    for line in requests.read_text().splitlines()[start:])
    assert b"475" in body and b"20240119" in body


# A setter holds its builder while the value converts, so Python code run by the
# conversion finds it busy.
@pytest.mark.parametrize("setter,inner,text", [
    ("date", lambda b: b.list(), "Already mutably borrowed"),
    ("start_time", lambda b: b.right("call"), "Already borrowed"),
])
def test_a_setter_holds_the_builder_while_its_value_converts(client, setter, inner, text):
    builder = client.market_data.option_history_quote_builder("SPY", "20240119")
    with pytest.raises(RuntimeError, match=text):
        getattr(builder, setter)(Calls(lambda: inner(builder)))
    assert builder.strike("480") is builder  # free again afterwards


def test_a_handler_may_wait_for_calls_made_on_another_thread(client, orva, common):
    # The refusal counts handler calls per thread; the stream's shared hold on its
    # builder is seen from every thread.
    orva.scenario({"GetOptionHistoryQuote": [{"chunks": b64(chunks_for(common, "option_history_quote", [1]))}],
                   "GetOptionHistoryTrade": [{"chunks": b64(chunks_for(common, "option_history_trade", [2]))}]})
    builder = client.market_data.option_history_quote_builder("SPY", "20240119")
    seen = []

    def other():
        seen.append(len(client.market_data.option_history_trade("SPY", "20240119")))
        try:
            builder.strike("480")
        except RuntimeError as e:
            seen.append(str(e))

    def handler(chunk):
        worker = threading.Thread(target=other)
        worker.start()
        worker.join()

    builder.stream(handler)
    assert seen == [2, "Already borrowed"]
    assert builder.strike("480") is builder


def test_a_handler_that_is_not_callable_fails_only_when_a_chunk_arrives(client, orva, common):
    builder = client.market_data.option_history_trade_builder("SPY", "20240119")
    serve(orva, "option_history_trade", [])
    assert builder.stream(None) is None
    serve(orva, "option_history_trade", chunks_for(common, "option_history_trade", [1, 1]))
    with pytest.raises(TypeError, match="not callable"):
        builder.stream(None)


def test_parameters_reach_the_request(client, orva, common):
    serve(orva, "option_history_trade_quote", chunks_for(common, "option_history_trade_quote", [1]))
    requests = orva.control_dir / "requests.jsonl"
    start = len(requests.read_text().splitlines()) if requests.exists() else 0
    client.market_data.option_history_trade_quote("SPY", datetime.date(2024, 1, 19), strike="475", right="call",
                                                  exclusive=False, start_date=datetime.date(2024, 1, 2),
                                                  end_date="20240103")
    bodies = b"".join(base64.b64decode(json.loads(line)["body_b64"])
                      for line in requests.read_text().splitlines()[start:])
    for text in (b"SPY", b"20240119", b"475", b"20240102", b"20240103"):
        assert text in bodies


@pytest.mark.serial  # a bound of a few 20 ms slices
def test_ctrl_c_during_a_held_call_interrupts_promptly_and_closes_the_stream(client, orva, common):
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [2, 2]), hold_after=1)
    sent = []

    def send():
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and open_calls(orva) == 0:
            time.sleep(0.01)
        time.sleep(0.1)
        sent.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        client.market_data.option_history_quote("SPY", "20240119", timeout_ms=0)
    assert time.monotonic() - sent[0] < 0.2
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and open_calls(orva) != 0:
        time.sleep(0.02)
    assert open_calls(orva) == 0


def test_a_message_over_the_size_limit_fails_at_once_and_is_not_retried(client, orva):
    # Refused again on every attempt, so a retry can never succeed: the call must not be
    # taken for rate limiting and retried until its deadline.
    calls_before = json.loads((orva.control_dir / "state.json").read_text())["calls"]
    serve(orva, "option_history_quote", [bytes(4 * 1024 * 1024 + 1)])
    started = time.monotonic()
    with pytest.raises(corvexa.VelquorError) as info:
        client.market_data.option_history_quote("SPY", "20240119", timeout_ms=20_000)
    assert not isinstance(info.value, (corvexa.RateLimitError, corvexa.DeadlineExceededError))
    assert "4194305 bytes" in str(info.value) and "max_message_size (4194304 bytes)" in str(info.value)
    assert time.monotonic() - started < 10
    assert json.loads((orva.control_dir / "state.json").read_text())["calls"] == calls_before + 1


def test_a_deadline_ends_a_pull_whose_next_message_is_always_waiting(one_stream_client, orva, common):
    # 1,600 chunks of 40,000 quotes arrive faster than any client decodes them: the deadline
    # still ends the pull, instead of only once the last chunk is in. (A fast machine's pool
    # takes 160 within the 200 ms, and the pull then ends whole.)
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [40_000]), chunk_count=1600)
    with pytest.raises(corvexa.DeadlineExceededError, match="after 200 ms"):
        one_stream_client.market_data.option_history_quote("SPY", "20240119", timeout_ms=200)


def test_a_deadline_error_carries_the_failure_of_the_last_attempt_as_its_cause(auvrel, tmp_path, refused_port):
    # The port stays held once the server is gone, so no other server is given it meanwhile.
    with OrvaPeer.started(tmp_path, port=refused_port()) as gone:
        config = client_config(auvrel, gone, pool=1)
        config.bulk_fetch = "off"
        config.request_timeout_secs = 2
        config.retry_initial_delay_ms = 100
        config.retry_max_delay_ms = 200
        config.retry_max_attempts = 100
        client = corvexa.Client(api_key="test-key", config=config)
    # The server stopped after the client connected: every reconnect is refused until the
    # deadline ends the pull.
    with client, pytest.raises(corvexa.DeadlineExceededError) as caught:
        client.market_data.option_history_quote("SPY", "20240119", date="20240102")
    assert str(caught.value) == "Request deadline exceeded after 2000 ms"
    cause = caught.value.__cause__
    assert isinstance(cause, corvexa.NetworkError)
    assert str(cause).startswith("transport error (connection_closed): h2 connection closed: tcp connect: ")
    assert "Connection refused" in str(cause)
    assert "Connection refused" in "".join(traceback.format_exception(caught.value))


@pytest.mark.parametrize("form", ["list", "stream"])
def test_a_deadline_during_a_session_refresh_carries_the_rejected_attempt_as_its_cause(
        one_stream_client, orva, auvrel, form):
    # The server refuses the session and the login that would renew it never answers: the
    # deadline ends the pull while it waits for that login.
    orva.scenario({"GetOptionHistoryQuote": [{"code": 16, "message": "session expired"}, {"chunks": []}],
                   "fresh": form})
    builder = one_stream_client.market_data.option_history_quote_builder("SPY", "20240119").timeout_ms(500)
    auvrel.gate(True)
    try:
        with pytest.raises(corvexa.DeadlineExceededError) as caught:
            builder.list() if form == "list" else builder.stream(lambda chunk: None)
    finally:
        auvrel.gate(False)
    assert str(caught.value) == "Request deadline exceeded after 500 ms"
    cause = caught.value.__cause__
    assert isinstance(cause, corvexa.AuthenticationError)
    assert "session expired" in str(cause)


# The sanitizer's allocator keeps freed blocks in quarantine, address space and all.
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's allocator holds freed memory")
def test_kept_results_hold_the_address_space_of_their_rows_only(one_stream_client, orva, common):
    # Each result's rows outgrow the 1 MiB past which a pull reserves room for them; a kept
    # result holds only its rows' pages of that room, within a little slack.
    serve(orva, "option_history_quote", chunks_for(common, "option_history_quote", [4_000, 4_000, 4_000]))

    def pull():
        return one_stream_client.market_data.option_history_quote("SPY", "20240119", timeout_ms=30_000)

    for _ in range(3):  # the threads, caches and allocator arenas of the first pulls are not counted
        assert len(pull()) == 12_000
    before = mapped_bytes()
    kept = [pull() for _ in range(50)]
    grown = mapped_bytes() - before
    row_bytes = 12_000 * 128  # sizeof(QuoteTick)
    assert grown <= 50 * (row_bytes + (256 << 10)), f"{grown / 2**20:.0f} MiB for 50 results"
    assert all(len(k) == 12_000 for k in kept)
