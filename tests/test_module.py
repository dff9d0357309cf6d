import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import corvexa
import pytest
from peers.process import child_env, under_sanitizer
from support.subinterpreters import AVAILABLE as SUBINTERPRETERS, NEW_INTERPRETER


def test_module_imports_without_network_work():
    # The version is written once, in the project() call of the top-level CMakeLists.txt.
    cmake = (Path(__file__).resolve().parents[1] / "CMakeLists.txt").read_text()
    assert corvexa.__version__ == re.search(r"project\(corvexa\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert "Velquor" in corvexa.__doc__


def run_python(code: str) -> str:
    """Runs `code` in a fresh interpreter: the runtime and the installations are per process."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=child_env(PYTHONPATH=":".join(sys.path)), timeout=60)
    assert out.returncode == 0, out.stderr
    assert "leaked" not in out.stderr, out.stderr
    return out.stdout.strip()


# Every name the import adds, in the order it adds them: `__all__` lists them so, and a
# star import binds exactly these.
ROW_TYPES = """CalendarDay EodTick GreeksAllTick GreeksEodTick GreeksFirstOrderTick GreeksSecondOrderTick
    GreeksThirdOrderTick IndexPriceAtTimeTick InterestRateTick IvTick MarketValueTick OhlcTick OpenInterestTick
    OptionContract PriceTick QuoteTick TradeGreeksAllTick TradeGreeksFirstOrderTick TradeGreeksImpliedVolatilityTick
    TradeGreeksSecondOrderTick TradeGreeksThirdOrderTick TradeQuoteTick TradeTick""".split()
BUILDERS = """StockListSymbols StockListDates StockSnapshotOhlc StockSnapshotTrade StockSnapshotQuote
    StockSnapshotMarketValue StockHistoryEod StockHistoryOhlc StockHistoryTrade StockHistoryQuote
    StockHistoryTradeQuote StockAtTimeTrade StockAtTimeQuote
    OptionListSymbols OptionListDates OptionListExpirations OptionListStrikes OptionListContracts OptionSnapshotOhlc
    OptionSnapshotTrade OptionSnapshotQuote OptionSnapshotOpenInterest OptionSnapshotMarketValue
    OptionSnapshotGreeksImpliedVolatility OptionSnapshotGreeksAll OptionSnapshotGreeksFirstOrder
    OptionSnapshotGreeksSecondOrder OptionSnapshotGreeksThirdOrder
    OptionHistoryEod OptionHistoryOhlc OptionHistoryTrade OptionHistoryQuote OptionHistoryTradeQuote
    OptionHistoryOpenInterest OptionHistoryGreeksEod OptionHistoryGreeksAll OptionHistoryTradeGreeksAll
    OptionHistoryGreeksFirstOrder OptionHistoryTradeGreeksFirstOrder OptionHistoryGreeksSecondOrder
    OptionHistoryTradeGreeksSecondOrder OptionHistoryGreeksThirdOrder OptionHistoryTradeGreeksThirdOrder
    OptionHistoryGreeksImpliedVolatility OptionHistoryTradeGreeksImpliedVolatility OptionAtTimeTrade OptionAtTimeQuote
    IndexListSymbols IndexListDates IndexSnapshotOhlc IndexSnapshotPrice IndexSnapshotMarketValue IndexHistoryEod
    IndexHistoryOhlc IndexHistoryPrice IndexAtTimePrice CalendarOpenToday CalendarOnDate CalendarYear
    InterestRateHistoryEod""".split()
MODULE_NAMES = [
    "Credentials", "Config", "Client", "MarketDataView", "StreamView", "RecordBatchStream", "AsyncClient",
    "StreamingClient", "MarketDataClient", "StreamingSession",
    "Contract", "Subscription", "SecType", "__fluent_api__", "__fluent_classes__",
    "FlatFilesNamespace", "FlatFileRowList",
    *"""ContractRef Connected ContractAssigned Disconnected IndexMarketValue LoginSuccess MarketClose MarketOpen
        MarketValue Ohlcvc OpenInterest ParseError Ping Quote Reconnected ReconnectedServer Reconnecting
        ReconnectsExhausted ReqResponse Restart ServerError Trade UnknownControl UnknownFrame""".split(),
    *[row + suffix for row in ROW_TYPES for suffix in ("", "List", "ListIter")], "StringList", "StringListIter",
    *[name + "Builder" for name in BUILDERS],
    "Right", "Venue", "Interval", "RateType", "RequestType", "Version",
    "util",
    "VelquorError", "AuthenticationError", "InvalidCredentialsError", "SubscriptionError", "RateLimitError",
    "InvalidParameterError", "SchemaMismatchError", "NetworkError", "UnavailableError", "DeadlineExceededError",
    "NotFoundError", "StreamError", "ConfigError", "NoDataFoundError", "TimeoutError",
    "decode_response_bytes", "split_date_range", "_blocked_kesta_methods", "__bench_flood_events",
    "__bench_flood_events_batched_calls", "__bench_flood_events_batched_list", "__bench_flood_events_arrow",
]
UTIL_NAMES = ["condition_name", "condition_description", "is_cancel", "updates_volume", "quote_condition_name",
              "quote_condition_description", "is_firm", "is_halted", "exchange_name", "exchange_symbol",
              "calendar_status_name", "timestamp_ms", "sequence_signed_to_unsigned", "sequence_unsigned_to_signed"]


@pytest.mark.parametrize(("module", "names"), [("corvexa", MODULE_NAMES), ("corvexa.util", UTIL_NAMES)])
def test_all_lists_every_name_in_the_order_the_import_adds_it(module, names):
    assert len(ROW_TYPES) == 23 and len(BUILDERS) == 60
    imported = sys.modules[module]
    assert imported.__all__ == names
    bound: dict[str, object] = {}
    exec(f"from {module} import *", bound)
    del bound["__builtins__"]
    assert bound == {name: getattr(imported, name) for name in names}


def test_the_module_holds_no_test_hooks():
    assert [n for n in dir(corvexa) if n.startswith("_debug")] == []


def test_the_test_module_works_on_the_modules_one_state():
    # Imported first, the test module loads corvexa's shared object as its dependency;
    # Python's import of corvexa must then initialise that same copy, or the hooks would
    # raise exception classes, and count handler depths, that corvexa never sees.
    out = run_python("""
        import _corvexa_testing as hooks
        import corvexa
        try:
            hooks._debug_raise("auth", "InvalidCredentials", "refused")
        except corvexa.InvalidCredentialsError as e:
            print(type(e).__name__)
        config = hooks._debug_resolve_config(corvexa.Config.production())
        print(type(config) is corvexa.Config)
        depths = []
        hooks._debug_blocking_deliver(2, lambda i: depths.append(hooks._debug_delivery_handler_depth()))
        print(depths, hooks._debug_delivery_handler_depth())
    """)
    assert out == "InvalidCredentialsError\nTrue\n[1, 1] 0"


def test_stable_abi_type_names_match_what_cpython_prints():
    # The stable-ABI module cannot read tp_name and works the name out from the type's
    # attributes and flags; its messages must still name types as this build's do.
    import array
    import collections
    import datetime
    import decimal
    import re

    import numpy
    import pyarrow

    import _corvexa_testing as hooks

    class Local:
        class Inner:
            pass

    class Row(corvexa.QuoteTick):
        pass

    renamed = type("Before", (), {})()
    type(renamed).__name__ = "After"
    objects = [
        1, None, [], "s", b"b", 1.5, True, {}, object(), len,  # builtins
        datetime.date(2024, 1, 2), decimal.Decimal(1), collections.OrderedDict(), array.array("i"),
        re.compile("x"), iter([]), (x for x in ()),  # static extension types and heap types made at run time
        Local(), Local.Inner(), renamed, ValueError("v"),  # class statements
        corvexa.Config.production(), corvexa.SecType.STOCK, corvexa.VelquorError("e"),  # the binding's own
        corvexa.QuoteTick(), Row(),  # a row class the binding makes by PyType_FromSpec; a class statement's below
        numpy.int64(1), numpy.bool_(True), numpy.zeros(1), pyarrow.int64(), pyarrow.array([1]),
    ]
    names = hooks._debug_type_names(objects)
    assert [limited for _, limited in names] == [tp_name for tp_name, _ in names]
    assert ("numpy.bool", "numpy.bool") in names or ("numpy.bool_", "numpy.bool_") in names


def test_import_starts_no_thread_and_is_cached():
    out = run_python("""
        import os, sys
        before = len(os.listdir('/proc/self/task'))
        import corvexa
        after = len(os.listdir('/proc/self/task'))
        import corvexa as again
        print(before == after, again is sys.modules['corvexa'])
    """)
    assert out == "True True"


ANOTHER_INTERPRETER = "corvexa can be loaded in one interpreter of a process only: interpreter {} has loaded it"


@pytest.mark.skipif(not SUBINTERPRETERS, reason="this Python has no module to make a subinterpreter with")
@pytest.mark.parametrize(("legacy", "refusal"), [
    (True, ANOTHER_INTERPRETER.format(0)),
    # From 3.12 the interpreter itself refuses the module there, which declares that it
    # does not support subinterpreters.
    (False, ANOTHER_INTERPRETER.format(0) if sys.version_info < (3, 12)
     else "module corvexa does not support loading in subinterpreters"),
])
def test_a_second_interpreter_is_refused_and_the_first_goes_on(legacy, refusal):
    # A second load's classes would be other objects than those the process-wide type
    # tables know: the first interpreter's lists then refused their own rows.
    out = run_python(NEW_INTERPRETER + textwrap.dedent(f"""
        import corvexa
        ticks = corvexa.TradeTickList([corvexa.TradeTick(sequence=7)])
        # Left to the interpreter's exit, which a second load's classes crashed on 3.11.
        in_new_interpreter(IMPORT, legacy={legacy}, destroy=False)
        print(ticks[0].sequence, corvexa.TradeTickList(ticks)[0].sequence)
    """))
    refused, after = out.splitlines()
    assert refused.startswith(f"refused: {refusal}"), refused
    assert after == "7 7"


@pytest.mark.skipif(not SUBINTERPRETERS, reason="this Python has no module to make a subinterpreter with")
def test_the_first_interpreter_to_load_the_module_keeps_it():
    out = run_python(NEW_INTERPRETER + textwrap.dedent("""
        in_new_interpreter(IMPORT + "print(corvexa.TradeTickList([corvexa.TradeTick(sequence=7)])[0].sequence)",
                           legacy=True, destroy=True)
        exec(IMPORT)
    """))
    loaded, made, refused = out.splitlines()
    assert (loaded, made) == ("loaded", "7")
    assert refused.startswith("refused: " + ANOTHER_INTERPRETER.format(1)), refused


def test_a_second_load_in_one_interpreter_is_refused_and_the_first_module_goes_on():
    out = run_python("""
        import sys
        import corvexa
        first = corvexa
        del sys.modules["corvexa"]
        try:
            import corvexa
        except ImportError as e:
            print(e)
        sys.modules["corvexa"] = first
        import corvexa
        print(corvexa is first, len(corvexa.__all__) == len(first.__all__),
              corvexa.TradeTickList([corvexa.TradeTick(sequence=7)])[0].sequence)
    """)
    refusal, after = out.splitlines()
    assert refusal.startswith("corvexa cannot be loaded twice in one process: this interpreter has loaded it "
                              "before"), refusal
    assert "put it back in sys.modules['corvexa']" in refusal
    assert after == "True True 7"


def test_a_retry_after_a_load_that_failed_part_way_says_to_start_a_new_process():
    # The first load is admitted, then fails where its installations import atexit: no
    # module object of it was ever kept to put back.
    out = run_python("""
        import sys
        sys.modules["atexit"] = None
        try:
            import corvexa
        except ImportError as e:
            print("first failed")
        del sys.modules["atexit"]
        try:
            import corvexa
        except ImportError as e:
            print(e)
    """)
    first, retry = out.splitlines()
    assert first == "first failed"
    assert retry.startswith("corvexa cannot be loaded again in this process: its first load, in interpreter 0, "
                            "failed part-way (the error it raised says why)"), retry
    assert retry.endswith("so a load that failed cannot be made again in it; start a new process"), retry
    assert "sys.modules" not in retry


def test_import_leaves_asyncio_to_the_first_awaitable():
    # asyncio costs an interpreter about 50 ms to import: a script that never awaits does
    # not pay it. (The awaitables' own tests make their first one after asyncio is in.)
    assert run_python("""
        import sys
        import corvexa
        print("asyncio" in sys.modules)
    """) == "False"


def test_first_configuration_fixes_the_runtime_worker_count():
    out = run_python("""
        import corvexa
        import _corvexa_testing as hooks
        two = corvexa.Config.production(); two.worker_threads = 2
        eight = corvexa.Config.production(); eight.worker_threads = 8
        print(hooks._debug_runtime_workers(two), hooks._debug_runtime_workers(eight),
              hooks._debug_runtime_workers())
    """)
    assert out == "2 2 2"


@pytest.mark.parametrize(("cpus", "decoders"), [
    pytest.param(cpus, decoders, marks=pytest.mark.skipif(len(os.sched_getaffinity(0)) < cpus,
                                                          reason=f"needs {cpus} CPUs to restrict the process to"))
    for cpus, decoders in [(1, 1), (2, 2), (3, 3), (4, 3), (5, 4), (6, 4)]])
def test_runtime_and_decode_pool_are_sized_from_the_cpus_the_process_may_use(cpus, decoders):
    # Not from the machine's: under taskset or a container's CPU limit, more threads than
    # CPUs only take turns (and each keeps an allocator arena of its own).
    out = run_python(f"""
        import os
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])
        import _corvexa_testing as hooks
        print(hooks._debug_runtime_workers(), hooks._debug_decode_pool_workers())
    """)
    assert out == f"{cpus} {decoders}"


# Under an address-space cap each thread's allocator arena takes 64 MiB of it: below 4 GiB
# the threads are those of two CPUs, whatever the machine has, and a worker count given is
# held to them too; a cap with room for it keeps it.
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs more than two CPUs")
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime needs an unlimited address space")
@pytest.mark.parametrize(("cap_gib", "setting", "workers"), [(3, None, 2), (3, 5, 2), (16, 5, 5)])
def test_under_an_address_space_cap_the_threads_are_sized_to_it(cap_gib, setting, workers):
    out = run_python(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({cap_gib} << 30, resource.RLIM_INFINITY))
        import corvexa
        import _corvexa_testing as hooks
        config = corvexa.Config.production(); config.worker_threads = {setting}
        print(hooks._debug_runtime_workers(config), hooks._debug_decode_pool_workers())
    """)
    # One decode thread fewer than the CPUs the cap leaves room for (8 for each 16 GiB).
    decoders = min(max(min(len(os.sched_getaffinity(0)), cap_gib // 2) - 1, 1), 4)
    assert out == f"{workers} {decoders}"


def test_decode_pool_threads_run_at_the_callers_priority():
    # Below it, other work on the machine left them no time and decoding fell back to the loop.
    out = run_python("""
        import os, time
        from pathlib import Path
        import _corvexa_testing as hooks
        hooks._debug_decode_pool_workers()
        # Each thread names itself once it runs.
        deadline = time.monotonic() + 5
        while True:
            tasks = [t for t in Path("/proc/self/task").iterdir()
                     if t.joinpath("comm").read_text().strip() == "corvexa-decode"]
            if tasks or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        nice = [int(t.joinpath("stat").read_text().rsplit(")", 1)[1].split()[16]) for t in tasks]
        print(len(nice) > 0, set(nice) == {os.getpriority(os.PRIO_PROCESS, 0)})
    """)
    assert out == "True True"


def test_zero_worker_threads_gives_one_worker():
    out = run_python("""
        import corvexa
        import _corvexa_testing as hooks
        c = corvexa.Config.production(); c.worker_threads = 0
        print(hooks._debug_runtime_workers(c))
    """)
    assert out == "1"


def test_out_of_range_worker_count_is_a_parameter_error_and_leaves_no_runtime():
    out = run_python("""
        import corvexa
        import _corvexa_testing as hooks
        c = corvexa.Config.production(); c.worker_threads = 10**6
        try:
            hooks._debug_runtime_workers(c)
        except corvexa.InvalidParameterError as e:
            print("runtime.worker_threads" in str(e))
        c.worker_threads = 3
        print(hooks._debug_runtime_workers(c))
    """)
    assert out == "True\n3"


def test_foreign_thread_events_after_exit_begins_are_dropped():
    out = run_python("""
        import atexit, logging, threading, corvexa
        import _corvexa_testing as hooks
        logging.basicConfig(level=1)
        stop = threading.Event()
        def spam():
            while not stop.is_set():
                hooks._debug_log("INFO", "corvexa::exit", "tick", [], True)
        t = threading.Thread(target=spam, daemon=True)
        t.start()
        print("ok")
    """)
    assert out == "ok"
