import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import corvexa
import pytest
from peers.process import child_env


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


def test_all_follows_the_import_sequence():
    names = corvexa.__all__
    assert names[:10] == ["Credentials", "Config", "Client", "MarketDataView", "StreamView", "RecordBatchStream",
                          "AsyncClient", "StreamingClient", "MarketDataClient", "StreamingSession"]
    # Then the fluent values and the streamed event classes; then the tick classes by
    # row-type name, each followed by its list and iterator; then the builder classes, the
    # string enums and the exception classes.
    assert names[10:15] == ["Contract", "Subscription", "SecType", "__fluent_api__", "__fluent_classes__"]
    assert names[17] == "ContractRef" and names[40] == "UnknownFrame"
    rows = [n for n in names if hasattr(corvexa, n + "ListIter")]
    assert rows == sorted(rows) and rows[0] == "CalendarDay"
    assert names[15:17] == ["FlatFilesNamespace", "FlatFileRowList"]
    assert names[41:44] == ["CalendarDay", "CalendarDayList", "CalendarDayListIter"]
    assert names.index("TradeTickListIter") < names.index("OptionHistoryEodBuilder")
    builders = [n for n in names if n.startswith("OptionHistory")]
    assert builders == ["OptionHistoryEodBuilder", "OptionHistoryOhlcBuilder", "OptionHistoryTradeBuilder",
                        "OptionHistoryQuoteBuilder", "OptionHistoryTradeQuoteBuilder",
                        "OptionHistoryOpenInterestBuilder", "OptionHistoryGreeksAllBuilder",
                        "OptionHistoryGreeksEodBuilder", "OptionHistoryGreeksFirstOrderBuilder",
                        "OptionHistoryGreeksSecondOrderBuilder", "OptionHistoryGreeksThirdOrderBuilder",
                        "OptionHistoryGreeksImpliedVolatilityBuilder", "OptionHistoryTradeGreeksAllBuilder",
                        "OptionHistoryTradeGreeksFirstOrderBuilder", "OptionHistoryTradeGreeksSecondOrderBuilder",
                        "OptionHistoryTradeGreeksThirdOrderBuilder",
                        "OptionHistoryTradeGreeksImpliedVolatilityBuilder"]
    # The other endpoints' builder classes follow in the endpoint table's order, up to the enums.
    rest = names[names.index(builders[-1]) + 1:names.index("Right")]
    assert rest[:7] == ["StockHistoryEodBuilder", "StockHistoryOhlcBuilder", "StockHistoryQuoteBuilder",
                        "StockHistoryTradeBuilder", "StockHistoryTradeQuoteBuilder", "IndexHistoryEodBuilder",
                        "InterestRateHistoryEodBuilder"]
    assert rest[7:12] == ["OptionAtTimeTradeBuilder", "OptionAtTimeQuoteBuilder", "StockAtTimeTradeBuilder",
                          "StockAtTimeQuoteBuilder", "IndexAtTimePriceBuilder"]
    snapshots = [n for n in rest if "Snapshot" in n]
    assert len(snapshots) == 17 and rest[12:29] == snapshots
    assert rest[29:34] == ["IndexHistoryOhlcBuilder", "IndexHistoryPriceBuilder", "CalendarOpenTodayBuilder",
                           "CalendarOnDateBuilder", "CalendarYearBuilder"]
    assert rest[34] == "OptionListSymbolsBuilder" and rest[-1] == "IndexListDatesBuilder"
    assert all(n.endswith("Builder") for n in rest)
    assert names.index("CalendarDayListIter") < names.index("StringList") < names.index("OptionHistoryEodBuilder")
    assert names[names.index("Version") + 1:names.index("VelquorError")] == ["util"]
    # The exception classes (their aliases last) come before the module functions.
    assert names.index("TimeoutError") == names.index("NoDataFoundError") + 1
    assert names.index("TimeoutError") < names.index("split_date_range")
    assert names.index("split_date_range") + 1 == names.index("_blocked_kesta_methods")
    assert len(names) == len(set(names))
    assert all(hasattr(corvexa, n) for n in names)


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


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three CPUs to restrict the process to")
@pytest.mark.parametrize(("cpus", "decoders"), [(2, 1), (3, 2)])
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
