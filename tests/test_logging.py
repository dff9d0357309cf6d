"""The library's log events reach Python logging under the right names and levels."""
import json
import logging
import signal
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import pytest

import corvexa
import _corvexa_testing as hooks
from peers.process import child_env, under_sanitizer
from support.local_peers import streaming_config
from support.streaming import CREDS


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def target():
    """A fresh target per test: the level cache is keyed by target and lives for the process."""
    return f"corvexa::test_{uuid.uuid4().hex[:8]}::unit"


@pytest.fixture
def collect(target):
    name = target.replace("::", ".")
    logger = logging.getLogger(name)
    handler = Collect()
    logger.addHandler(handler)
    logger.setLevel(1)
    yield logger, handler
    logger.removeHandler(handler)


@pytest.mark.parametrize("foreign_thread", [False, True])
@pytest.mark.parametrize(
    "level, number", [("TRACE", 5), ("DEBUG", 10), ("INFO", 20), ("WARN", 30), ("ERROR", 40)]
)
def test_event_reaches_the_logger_named_after_its_target(target, collect, level, number, foreign_thread):
    logger, handler = collect
    hooks._debug_log(level, target, "connected", [("name", "abc"), ("port", 443)], foreign_thread)
    [record] = handler.records
    assert record.name == logger.name and record.levelno == number
    assert record.getMessage() == 'connected name="abc" port=443'


@pytest.mark.parametrize(
    "message, fields, text",
    [
        ("", [("a", 1), ("b", True)], " a=1 b=true"),
        ("m", [("x", 1.0), ("y", 0.25), ("z", -3), ("w", 1e20)], "m x=1.0 y=0.25 z=-3 w=1e20"),
        ("m", [("q", 'say "hi"\n\\')], 'm q="say \\"hi\\"\\n\\\\"'),
        ("server error", [("message", 'server says "hi"')], 'server error message="server says \\"hi\\""'),
        ("login failed", [("message", "bad"), ("code", 7)], 'login failed message="bad" code=7'),
        ("", [("message", "")], ' message=""'),
    ],
)
def test_event_text(target, collect, message, fields, text):
    hooks._debug_log("INFO", target, message, fields)
    assert collect[1].records[0].getMessage() == text


def test_levels_below_the_logger_are_dropped_and_a_new_level_applies_soon(target, collect):
    logger, handler = collect
    logger.setLevel(logging.WARNING)
    hooks._debug_log("INFO", target, "first")
    hooks._debug_log("INFO", target, "second")
    hooks._debug_log("TRACE", target, "trace")
    assert handler.records == []
    logger.setLevel(logging.DEBUG)
    time.sleep(0.3)
    hooks._debug_log("INFO", target, "third")
    hooks._debug_log("TRACE", target, "trace")
    assert [r.getMessage() for r in handler.records] == ["third"]
    logger.setLevel(1)
    time.sleep(0.3)
    hooks._debug_log("TRACE", target, "trace", [], True)
    assert [r.levelno for r in handler.records] == [20, 5]


def test_a_raising_handler_does_not_reach_the_emitter(target, collect):
    class Boom(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

        def handleError(self, record):
            raise RuntimeError("handler failed again")

    logger, handler = collect
    boom = Boom()
    logger.addHandler(boom)
    try:
        hooks._debug_log("ERROR", target, "still fine", [], True)
        hooks._debug_log("ERROR", target, "still fine")
    finally:
        logger.removeHandler(boom)


def test_a_ctrl_c_that_lands_in_a_log_handler_is_raised_again(target, collect):
    # The interpreter runs a pending signal's handler inside whatever Python code runs next,
    # a log handler the library calls included: its KeyboardInterrupt must not be dropped
    # with the log event, but come again at the next signal check.
    class Interrupted(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt

    seen = []
    previous = signal.signal(signal.SIGINT, lambda *_: seen.append("sigint"))
    logger, _ = collect
    interrupted = Interrupted()
    logger.addHandler(interrupted)
    try:
        hooks._debug_log("ERROR", target, "interrupted")
        for _ in range(100):
            if seen:
                break
            time.sleep(0.01)
        hooks._debug_log("ERROR", target, "interrupted", [], True)
        for _ in range(100):
            if len(seen) == 2:
                break
            time.sleep(0.01)
    finally:
        logger.removeHandler(interrupted)
        signal.signal(signal.SIGINT, previous)
    assert seen == ["sigint", "sigint"]


def test_core_warning_arrives_under_its_module_logger(monkeypatch):
    logger = logging.getLogger("corvexa.config.env")
    handler = Collect()
    logger.addHandler(handler)
    logger.setLevel(1)
    monkeypatch.setenv("VELQUOR_MARKET_DATA_PORT", "not-a-port")
    try:
        corvexa.Config.production()
    finally:
        logger.removeHandler(handler)
    [record] = [r for r in handler.records if r.levelno == logging.WARNING]
    assert record.getMessage().startswith("ignoring malformed env var; keeping hardcoded default")
    assert "not-a-port" in record.getMessage()


def test_no_secret_reaches_the_logs(tmp_path, monkeypatch):
    root = logging.getLogger("corvexa")
    handler = Collect()
    root.addHandler(handler)
    root.setLevel(1)
    secret = "Pw-" + uuid.uuid4().hex
    try:
        (tmp_path / "creds.txt").write_text(f"me@x.com\n{secret}\n")
        (tmp_path / ".env").write_text(f"VELQUOR_PASSWORD={secret}\nVELQUOR_MARKET_DATA_PORT=bad\n"
                                       f"VELQUOR_AUVREL_URL=HTTPS://me:{secret}@auth.example/p?key={secret}\n")
        (tmp_path / "one.txt").write_text(secret)
        monkeypatch.setenv("VELQUOR_API_KEY", secret)
        corvexa.Credentials.from_env()
        corvexa.Credentials(" me@x.com ", secret)
        corvexa.Credentials.from_file(str(tmp_path / "creds.txt"))
        with pytest.raises(corvexa.InvalidCredentialsError) as e:
            corvexa.Credentials.from_file(str(tmp_path / "one.txt"))
        assert secret not in str(e.value)
        with pytest.raises(corvexa.InvalidCredentialsError):
            corvexa.Credentials.from_dotenv(str(tmp_path / ".env"))
        corvexa.Config.from_dotenv(str(tmp_path / ".env"))
    finally:
        root.removeHandler(handler)
    assert handler.records, "the .env file's bad port should have logged a warning"
    assert all(secret not in r.getMessage() for r in handler.records)


def test_a_server_error_text_is_a_field_of_the_logged_event(peer, tmp_path):
    """The streaming peer's error frames, at login and later, reach the log with the
    server's text as the event's `message` field."""
    loggers = [logging.getLogger(n) for n in ("corvexa.kesta.decode", "corvexa.kesta.io_loop.login")]
    handler = Collect()
    for logger in loggers:
        logger.addHandler(handler)
        logger.setLevel(logging.WARNING)
    try:
        c = corvexa.StreamingClient(CREDS, streaming_config(peer, tmp_path))
        c.start_streaming(lambda event: None)
        assert peer.send({"msg": "error", "text": 'server says "hi"'}) == 1
        deadline = time.monotonic() + 10
        while not handler.records and time.monotonic() < deadline:
            time.sleep(0.01)
        c.stop_streaming()

        peer.login({"frames": [{"msg": "error", "text": "bad"}]})
        refused = corvexa.StreamingClient(CREDS, streaming_config(peer, tmp_path))
        with pytest.raises(corvexa.VelquorError):
            refused.start_streaming(lambda event: None)
    finally:
        for logger in loggers:
            logger.removeHandler(handler)
    texts = [r.getMessage() for r in handler.records]
    assert texts[0] == 'server error message="server says \\"hi\\""'
    assert 'server error during login message="bad"' in texts


def test_a_log_filter_still_at_work_on_a_library_thread_at_exit_does_not_end_the_process():
    # The filter gives the interpreter lock up and asks for it back again and again, so
    # that it asks while the interpreter finalises, once the exit's bound for the calls in
    # hand has passed: the thread must not take the process down with it.
    code = textwrap.dedent("""
        import logging, threading, time
        import corvexa, _corvexa_testing

        started = threading.Event()

        def at_work(record):
            started.set()
            while True:
                time.sleep(0.001)

        logger = logging.getLogger("corvexa.exit_test.busy")
        logger.addFilter(at_work)
        logger.setLevel(1)
        threading.Thread(target=_corvexa_testing._debug_log, daemon=True,
                         args=("INFO", "corvexa::exit_test::busy", "m", [], True)).start()
        assert started.wait(30)
        print("ending", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert (out.returncode, out.stdout, out.stderr) == (0, "ending\n", "")


# One record's road with its thread's allocation N refused (alone, or with every later
# one), for every N until the road makes fewer than N + 1: each N in a process forked from
# one that has logged nothing for the target yet, so every N meets the same road. The
# record reaches Python whole or is lost and counted, the process lives, and the next
# record, with memory at hand, is logged whole. The allocations counted are the C++ ones
# (the preloaded operator new); Python's own fail as MemoryError inside the logging call.
_ROAD_PROBE = textwrap.dedent("""
    import itertools, json, logging, sys
    import corvexa
    import _corvexa_testing as hooks
    from support.forked import run_forked

    road, rest = sys.argv[1], sys.argv[2] == "rest"
    TARGET = "corvexa::probe::record_road"
    MESSAGE = "m" * 40
    FIELDS = [("name", "a" * 40), ("port", 443), ("ratio", 0.25)]
    WHOLE = MESSAGE + ' name="' + "a" * 40 + '" port=443 ratio=0.25'
    NOTHING = 1 << 62

    class Collect(logging.Handler):
        def __init__(self):
            super().__init__(level=1)
            self.texts = []

        def emit(self, record):
            self.texts.append(record.getMessage())

    handler = Collect()
    logger = logging.getLogger(TARGET.replace("::", "."))
    logger.addHandler(handler)
    logger.setLevel(1)

    def emitted(refuse):
        before, seen = hooks._debug_log_records_lost(), len(handler.texts)
        reached, _ = hooks._debug_log_refusing("WARN", TARGET, MESSAGE, FIELDS, road, refuse, rest)
        return reached, handler.texts[seen:], hooks._debug_log_records_lost() - before

    def apart(n):
        reached, first, lost = emitted(n)
        _, second, lost_after = emitted(NOTHING)
        return [reached, first, lost, second, lost_after]

    lost_count = whole_count = 0
    for n in itertools.count():
        status, got = run_forked(lambda: apart(n))
        if status != 0:
            sys.exit(f"allocation {n} refused: the process ended with status {status:#x}")
        reached, first, lost, second, lost_after = got
        if (second, lost_after) != ([WHOLE], 0):
            sys.exit(f"allocation {n} refused: the next record gave {second}, {lost_after} lost")
        if not reached and (first, lost) == ([WHOLE], 0):
            break
        if reached and (first, lost) == ([], 1):
            lost_count += 1
        elif reached and (first, lost) == ([WHOLE], 0):
            whole_count += 1
        else:
            sys.exit(f"allocation {n} refused: the record gave {first}, {lost} lost")
    print(json.dumps({"allocations": n, "lost": lost_count, "whole": whole_count}))
""")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's operator new answers the module, not the refusing one")
@pytest.mark.parametrize("mode", ["one", "rest"])
@pytest.mark.parametrize("road", ["python", "native", "locked"])
def test_a_record_short_of_memory_at_any_step_is_lost_and_counted_and_the_next_is_whole(road, mode):
    allocator = Path(hooks.__file__).with_name("libcorvexa_refusing_allocator.so")
    out = subprocess.run([sys.executable, "-c", _ROAD_PROBE, road, mode], capture_output=True, text=True,
                         timeout=240, env=child_env(PYTHONPATH=":".join(sys.path), LD_PRELOAD=str(allocator)))
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    # A road whose allocations the probe never saw proved nothing; one refusal at least
    # must have cost the record.
    assert got["allocations"] > 0 and got["lost"] > 0, got
