"""The Python road, end to end: `python bench/python_road.py` (also run by `make bench`).

Serves option quote rows (1,000,000 and 5,000,000 rows by default) from the local gRPC
peer in zstd-compressed chunks of two sizes: 10,000 rows, and full-size chunks just under
the default 4 MiB message limit (what a server that fills its messages sends). The server
sends the contract columns first (root, expiration, strike, right, then ms_of_day, the
quote side, price_type, date), and about half the rows carry a Null cell (a condition,
exchange or size left out) or a "no price". Then it pulls them, each side in its own
fresh process so peak memory and import costs are its own:

  * this library: the whole road as a user sees it in a new process (imports, client,
    `option_history_quote(...)` into a typed list, `to_pandas()`), then the same pull and
    conversion again warm (best of WARM_RUNS); the pull's peak memory over the typed
    rows' size, and the time `iter(list)` takes to give its first row;
  * a grpcio client that discards the messages: the transport's own time on this server
    (best of WARM_RUNS fresh processes);
  * a pure-Python client of the same server (1M rows only): grpcio stubs, Python protobuf
    and zstandard decode, rows into a pandas frame.

Before the pulls (--steps), `to_arrow()` of 1M option quote rows and of 1M trade-quote rows
(made by `decode_response_bytes` from recorded chunks, no server) runs in a process of its
own on 4 of the client CPUs, beside the floor of its output: the first touch of as many
fresh bytes as the table holds in private anonymous memory (what the library's buffers
are), by NumPy on one thread and on four, measured in the same process; the same in
shared memory, slower to fault in, is printed beside. The time is the median of its calls
(the first call's is printed too: later calls may fill buffers the process already has).
With --baseline the step runs --rounds fresh processes of each build, interleaved. With
--save-tables DIR the tables are written there (Arrow IPC); with --compare-tables DIR
they are compared column for column with those written before (by another build, say),
and every repeated conversion is compared with the first.

With --steps timeline, a fresh process on the client CPUs pulls 1M option quote rows in
full-size chunks with the library's timeline recording (the private test module's switch;
off, a mark costs one relaxed load), cold and then warm, and prints per thread what it did
when: the request opened and written, bytes read off the connection, messages framed,
chunks lent to the decode pool, each chunk's decode with its page faults, the collection's
end. A grpcio client takes the server's first answer before them, as in the pull's rounds.

With --steps accounting, where a pull's time goes, in --rounds (at least ACCOUNTING_ROUNDS)
fresh processes on the client CPUs, each with its client made: for the process's first pull
and its second, from the timeline, when the first and last messages were framed, when the
first and last decodes ran, the result made and handed to Python, each decode's time, their
time and system time summed (the system time is mostly the first touch of pages), their
page faults, the chunks decoded on the collection's thread and its waits for a pool
thread's chunk, and the CPU time of the decode threads and of the others
(/proc/self/task/*/schedstat). Beside each process, pull_reference in a fresh process of
its own on the same CPUs: its first decode, what making its decoders took, and its system
time; then the first pull over the floor's first and the second over the floor's warm.

With --steps stream, 1M option quote rows in full-size chunks are pulled as a typed list,
through `stream(handler)` and through `stream_async(handler)` (a handler that counts the
rows) and through `stream(handler)` with a handler that reads every row, in fresh processes
of each road (and, with --baseline, each build) interleaved: the first pull of each process
(cold) and the best of WARM_RUNS after it (warm), the medians, and each process's peak RSS.
Beside them, from the list's processes: iterating the typed list, `to_list()` of it, the
pull then that iteration, and a row's `sys.getsizeof`, with the targets' ratios.

Then (--steps replay) the recorded answer of 1M option quote rows in full-size chunks is
replayed with `decode_response_bytes` in a fresh process on the client CPUs: its first run's
peak memory over the typed rows' size, its best warm time beside the best warm pull of the
same answer from the server in that same process, and whether the replayed rows equal the
pulled ones.

Beside each pull (unless --no-limit), in the same rounds, the machine's limit of it:
`pull_reference` (bench/pull_reference.cpp, from --reference-build) decompresses the same
chunks the server sends with plain zstd and decodes them with the floor decoder
(bench/quote_floor.hpp: every cell read, each row written once at its place, none of the
library's checks) into quote rows laid out as the library's, on as many threads as the client
CPUs, each chunk into its own place; warm into rows already faulted in, cold into a fresh
mapping (the first touch of the rows' bytes paid too), and first: the first decode of its fresh
process, each thread making its zstd context and buffer, against which a pull's first in its
fresh process is put (its "first" figure, beside its "cold" against the best cold); never
below its time to receive as many bytes over loopback TCP from a process on the server CPUs
(HTTP/2 and gRPC framing not counted), nor below the time a grpcio client of the same server,
over the same transport, takes to receive the answer (measured in the same round: warm on
a channel already open, cold on a new one) plus one chunk's decode on one thread, the work
left once the last message is in. Each build's warm, cold and first pull is printed over the
limit of its round, the medians over rounds with every value, and whether its rows equal the
reference's (their count and, per field, the count of values present and their sum).
That the limit is a floor is measured in the same round: `bench/decode chunks` decodes each
chunk on one thread with the library's chunk decode (as a decode thread of a pull does, into
its place) and with the floor decoder in turn, in one process, and the median chunk of each
is printed; where the floor is the slower, or its rows differ from the library's, the output
says that the limit is void.
Beside it, each pull over that limit with the server's own delay to its first message (the
grpcio client's, on an open channel and on a new one) put before the whole decode, since no
client can decode before a message is in: what of the gap is the server's.

Every figure is printed beside a ratio against a baseline measured in this same run.
With --baseline BUILD the library of another build tree pulls each configuration as well,
--rounds times, each of its fresh processes interleaved with one of this build's, so that
both meet the same load, the two builds taking turns going first (the second of a pair
meets a server the first warmed); the medians of both and their ratio are printed side by
side.
With --tls every side reaches the server over TLS (a test CA made for the run), as in
production; without it, over plain-text HTTP/2.

The server (and the login peer) run on CPUs of their own, the clients on the others
(--server-cpus, --client-cpus; by default the last third of the cores this process may
use goes to the server, each with all of its hardware threads, so that no client CPU
shares a core with the server's; a client CPU that does is named in the output). Each
configuration runs quiet, then loaded: one busy process at normal priority on each
client CPU, as a notebook or a backtest beside the pull would be.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import resource
import subprocess
import sys
import time
from pathlib import Path

_STARTED = time.perf_counter()  # before any library import: the fresh-process figure starts here

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

ROWS_PER_CHUNK = 10_000
METHOD = "GetOptionHistoryQuote"
# Full-size chunks: the decompressed table just under the default 4 MiB message limit.
FULL_CHUNK_BYTES = (4 << 20) - (64 << 10)
DISTINCT_CHUNKS = 4
# The contract columns first, then the quote, an extra column, the date.
HEADERS = ["root", "expiration", "strike", "right", "ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition",
           "ask_size", "ask_exchange", "ask", "ask_condition", "price_type", "date"]
# Columns a row may carry as Null (the server leaves them out), by index in HEADERS.
NULLABLE = [5, 6, 8, 9, 10, 12]
BID, ASK = 7, 11
# Warm figures and the discarding client are the best of this many runs: a single run
# moves by a third with the machine's state (and pyarrow's to_pandas alone by more).
WARM_RUNS = 3
# Rounds of pull_reference in each of its processes (each figure is their best).
LIMIT_ROUNDS = 3


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def minor_faults() -> int:
    """The page faults of every thread of this process so far."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def cpu_list(cpus) -> str:
    return ",".join(str(c) for c in sorted(cpus))


def parse_cpus(text: str) -> set[int]:
    out: set[int] = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def process_cpus(pid: int) -> str:
    """The CPUs the threads of process `pid` may run on, as ranges."""
    seen = set()
    for task in Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith("Cpus_allowed_list:"):
                seen.add(line.split()[1])
    return " ".join(sorted(seen))


def quote_rows(rng: random.Random, n: int, start_ms: int) -> list[list[tuple[str, object]]]:
    """`n` quotes of one contract; about half carry a Null cell or a "no price"."""
    mid = 5.0 + rng.random() * 10
    rows = []
    for i in range(n):
        mid = max(0.05, mid + rng.gauss(0, 0.01))
        spread = rng.choice([0.01, 0.02, 0.05, 0.10])
        row = [("text", "SPY"), ("number", 20240119), ("price", (475_000, 7)), ("text", "C"),
               ("number", start_ms + 10 * i), ("number", rng.randint(1, 500)), ("number", rng.choice([1, 4, 7, 42])),
               ("price", (int(round((mid - spread / 2) * 10_000)), 6)), ("number", 50),
               ("number", rng.randint(1, 500)), ("number", rng.choice([1, 4, 7, 42])),
               ("price", (int(round((mid + spread / 2) * 10_000)), 6)), ("number", 50), ("number", 6),
               ("number", 20240102)]
        if rng.random() < 0.5:
            if rng.random() < 0.7:
                row[rng.choice(NULLABLE)] = ("null", 0)
            else:
                row[rng.choice([BID, ASK])] = ("price", (0, 0))
        rows.append(row)
    return rows


def make_chunks(common, rows_per_chunk: int | None) -> tuple[list[bytes], int]:
    """A few distinct chunks of `rows_per_chunk` rows (None: full-size), and their row count."""
    from peers.orva_chunks import table_chunk

    if rows_per_chunk is None:
        probe = quote_rows(random.Random(1), 2000, 34_200_000)
        size = len(table_chunk(common, HEADERS, probe, compress=False))
        rows_per_chunk = int(FULL_CHUNK_BYTES / (size / len(probe)) * 0.98)
    rng = random.Random(20240102)
    chunks = []
    for c in range(DISTINCT_CHUNKS):
        rows = quote_rows(rng, rows_per_chunk, 34_200_000 + c * rows_per_chunk * 10)
        chunks.append(table_chunk(common, HEADERS, rows, compress=True))
    return chunks, rows_per_chunk


class Load:
    """One busy process per CPU in `cpus`, at normal priority, while the block runs."""

    def __init__(self, cpus) -> None:
        self.cpus = sorted(cpus)
        self.procs: list[subprocess.Popen] = []

    def __enter__(self):
        for cpu in self.cpus:
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                               preexec_fn=lambda c=cpu: os.sched_setaffinity(0, {c})))
        return self

    def __exit__(self, *exc) -> None:
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def channel(port: int, ca: str | None):
    """A grpcio channel to the local server, over TLS when `ca` (a PEM file) is given."""
    import grpc

    options = [("grpc.max_receive_message_length", 64 << 20)]
    if ca is None:
        return grpc.insecure_channel(f"127.0.0.1:{port}", options=options)
    creds = grpc.ssl_channel_credentials(root_certificates=Path(ca).read_bytes())
    return grpc.secure_channel(f"localhost:{port}", creds, options=options)


# The flow-control windows the library's sides grant (--windows), handed to them in their environment.
WINDOWS_ENV = "CORVEXA_BENCH_WINDOWS"


def bench_client(login_url: str, port: int, ca: str | None):
    """A client of the local peers, over TLS when `ca` (a PEM file) is given."""
    import corvexa

    config = corvexa.Config.production()
    if windows := os.environ.get(WINDOWS_ENV):
        stream_kb, connection_kb = (int(x) for x in windows.split(","))
        config.market_data_stream_window_size_kb = stream_kb
        config.market_data_connection_window_size_kb = connection_kb
    config.auvrel_url = login_url
    config.market_data_port = port
    if ca is None:
        config.market_data_host = "127.0.0.1"
        config._market_data_tls = False
    else:
        config.market_data_host = "localhost"
        config._market_data_extra_ca_pem = Path(ca).read_text()
    return corvexa.Client(api_key="bench-key", config=config)


def pull_quotes(client):
    return client.market_data.option_history_quote("SPY", "20240119", date="20240102", timeout_ms=0)


def native_side(login_url: str, port: int, ca: str | None) -> dict:
    import corvexa  # noqa: F401
    import pandas  # noqa: F401  (a user's to_pandas() imports it as well)
    import pyarrow  # noqa: F401

    with bench_client(login_url, port, ca) as client:
        def pull():
            return pull_quotes(client)

        base = rss_kib()
        faults = minor_faults()
        started = time.perf_counter()
        rows = pull()
        pull_seconds = time.perf_counter() - started
        pull_faults = minor_faults() - faults
        pull_peak = peak_kib()  # the pull alone: nothing else has run since `base`
        frame = rows.to_pandas()
        fresh_seconds = time.perf_counter() - _STARTED
        first = time.perf_counter()
        next(iter(rows))
        first_row_seconds = time.perf_counter() - first
        n = len(frame)
        import _corvexa_testing
        typed_bytes = len(rows) * _corvexa_testing._debug_record_size("QuoteTick")
        del frame, rows

        warm_pull = warm_total = float("inf")
        warm_faults = []
        for _ in range(WARM_RUNS):
            faults = minor_faults()
            started = time.perf_counter()
            rows = pull()
            pulled = time.perf_counter() - started
            warm_faults.append(minor_faults() - faults)
            rows.to_pandas()
            warm_pull = min(warm_pull, pulled)
            warm_total = min(warm_total, time.perf_counter() - started)
        sums = row_sums(rows)
        del rows
    return {"cpus": cpu_list(os.sched_getaffinity(0)), "rows": n, "fresh_seconds": fresh_seconds,
            "pull_seconds": pull_seconds, "warm_pull": warm_pull,
            "warm_total": warm_total, "first_row_seconds": first_row_seconds,
            "pull_growth": (pull_peak - base) * 1024, "typed_bytes": typed_bytes, "sums": sums,
            "pull_faults": pull_faults, "warm_faults": warm_faults}


# The quote fields pull_reference sums, in its order.
LIMIT_FIELDS = ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
                "ask_condition", "date", "expiration", "strike", "right"]


def row_sums(rows) -> dict[str, list[int]]:
    """Per field, the count of values present and their sum as pull_reference makes it (a double's bit
    patterns, a right's character code, each mod 2^64)."""
    import numpy as np

    table = rows.to_arrow()
    out = {}
    for name in LIMIT_FIELDS:
        column = table.column(name).combine_chunks()
        present = len(column) - column.null_count
        if name == "right":
            counts = column.value_counts()
            total = sum(ord(v.as_py()[0]) * c.as_py() for v, c in zip(counts.field(0), counts.field(1))
                        if v.is_valid and v.as_py())
        elif str(column.type) == "double":
            total = int(np.asarray(column.fill_null(0.0)).view(np.uint64).sum(dtype=np.uint64))
        else:
            total = int(np.asarray(column.fill_null(0), dtype=np.int64).sum())
        out[name] = [present, total % (1 << 64)]
    return out


def discard_side(port: int, ca: str | None) -> dict:
    """A grpcio client that receives the answer and discards it: first on a new channel (its connection
    and handshake counted), then WARM_RUNS more calls on that channel, the best of which is "warm"."""
    from peers import orva_stubs

    stubs = orva_stubs.load()
    request = stubs.request_class(METHOD)()
    started = time.perf_counter()
    chan = channel(port, ca)
    # The raw message bytes: nothing is parsed, as a client that only receives would do.
    call = chan.unary_stream(f"/{orva_stubs.SERVICE}/{METHOD}", request_serializer=type(request).SerializeToString,
                                response_deserializer=None)
    messages = iter(call(request))
    next(messages)
    first = time.perf_counter() - started
    count = 1 + sum(1 for _ in messages)
    seconds = time.perf_counter() - started
    warm = warm_first = float("inf")
    for _ in range(WARM_RUNS):
        started = time.perf_counter()
        messages = iter(call(request))
        next(messages)
        warm_first = min(warm_first, time.perf_counter() - started)
        sum(1 for _ in messages)
        warm = min(warm, time.perf_counter() - started)
    chan.close()
    return {"messages": count, "seconds": seconds, "warm": warm, "first_message": first, "warm_first": warm_first,
            "cpus": cpu_list(os.sched_getaffinity(0))}


def python_side(port: int, ca: str | None) -> dict:
    import pandas as pd
    import zstandard

    from peers import orva_stubs

    stubs = orva_stubs.load()
    request = stubs.request_class(METHOD)()
    base = rss_kib()
    started = time.perf_counter()
    chan = channel(port, ca)
    stub = stubs.grpc.BetaQuenlarkStub(chan)
    dctx = zstandard.ZstdDecompressor()
    columns: dict[str, list] = {}
    for msg in getattr(stub, METHOD)(request):
        payload = msg.compressed_data
        if msg.compression_description.algo == 1:
            payload = dctx.decompress(payload, max_output_size=msg.original_size)
        table = stubs.common.DataTable.FromString(payload)
        headers = list(table.headers)
        cols = [columns.setdefault(h, []) for h in headers]
        for row in table.data_table:
            for col, cell in zip(cols, row.values):
                which = cell.WhichOneof("data_type")
                if which == "price":
                    t = cell.price.type
                    v = 0.0 if t == 0 else (cell.price.value / 10 ** (10 - t) if t < 10
                                            else float(cell.price.value * 10 ** (t - 10)))
                elif which == "number":
                    v = cell.number
                elif which == "text":
                    v = cell.text
                else:
                    v = None
                col.append(v)
    frame = pd.DataFrame(columns)
    seconds = time.perf_counter() - started
    chan.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"rows": len(frame), "seconds": seconds, "peak_growth": (peak - base) * 1024}


ARROW_ROWS = 1_000_000
ARROW_RUNS = 5
ARROW_CPUS = 4
ARROW_CHUNK_ROWS = 25_000
TRADE_QUOTE_HEADERS = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3", "ext_condition4",
                       "condition", "size", "exchange", "price", "condition_flags", "price_flags", "volume_type",
                       "records_back", "quote_ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition",
                       "ask_size", "ask_exchange", "ask", "ask_condition", "date", "root", "expiration", "strike",
                       "right"]


def trade_quote_rows(rng: random.Random, n: int, start_ms: int) -> list[list[tuple[str, object]]]:
    """`n` trade-quotes over a few contracts of both rights; some cells Null."""
    rows = []
    for i in range(n):
        price = 100_000 + rng.randint(-5_000, 5_000)
        row = [("number", start_ms + 3 * i), ("number", i), ("number", 255), ("number", 255), ("number", 255),
               ("number", 255), ("number", rng.choice([0, 18, 95])), ("number", rng.randint(1, 50)),
               ("number", rng.choice([1, 4, 7, 42])), ("price", (price, 6)), ("number", 0), ("number", 0),
               ("number", 0), ("number", 0), ("number", start_ms + 3 * i - 1), ("number", rng.randint(1, 500)),
               ("number", 1), ("price", (price - 10, 6)), ("number", 50), ("number", rng.randint(1, 500)),
               ("number", 7), ("price", (price + 10, 6)), ("number", 50), ("number", 20240102), ("text", "SPY"),
               ("number", 20240119), ("price", (470_000 + 5_000 * rng.randint(0, 4), 7)),
               ("text", rng.choice("CP"))]
        if rng.random() < 0.3:
            row[rng.choice([6, 8, 16, 20])] = ("null", 0)
        rows.append(row)
    return rows


def first_touch_seconds(nbytes: int, threads: int, private: bool = True) -> float:
    """The first touch of `nbytes` fresh bytes (one write per byte, as a column's fill), on
    `threads` threads, each its own slice; NumPy releases the interpreter lock while it writes.
    In private anonymous memory, what the library's buffers are, or (`private` false) in
    shared anonymous memory, whose pages take longer to fault in."""
    import concurrent.futures
    import mmap

    import numpy as np

    flags = (mmap.MAP_PRIVATE if private else mmap.MAP_SHARED) | mmap.MAP_ANONYMOUS
    best = float("inf")
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for _ in range(ARROW_RUNS):
            # A fresh mapping each time: memory malloc gives back may be pages touched before.
            m = mmap.mmap(-1, nbytes, flags=flags)
            a = np.frombuffer(m, np.uint8)
            bounds = [nbytes * k // threads for k in range(threads + 1)]
            started = time.perf_counter()
            list(pool.map(lambda part: part.fill(1), [a[bounds[k]:bounds[k + 1]] for k in range(threads)]))
            best = min(best, time.perf_counter() - started)
            del a
            m.close()
    return best


def to_arrow_side(save: str | None, compare: str | None) -> dict:
    import statistics

    import corvexa
    import pyarrow as pa
    import pyarrow.ipc

    from peers import orva_stubs
    from peers.orva_chunks import table_chunk

    common = orva_stubs.load().common
    out = {"cpus": cpu_list(os.sched_getaffinity(0))}
    repeat = ARROW_ROWS // (2 * ARROW_CHUNK_ROWS)
    for name, endpoint, headers, make in [
            ("quote", "option_history_quote", HEADERS, quote_rows),
            ("trade_quote", "option_history_trade_quote", TRADE_QUOTE_HEADERS, trade_quote_rows)]:
        rng = random.Random(7)
        chunks = [table_chunk(common, headers, make(rng, ARROW_CHUNK_ROWS, 34_200_000 + c * 1_000_000))
                  for c in range(2)]
        rows = corvexa.decode_response_bytes(endpoint, chunks * repeat)
        times = []
        first = None
        same_runs = True
        for _ in range(ARROW_RUNS):
            started = time.perf_counter()
            table = rows.to_arrow()
            times.append(time.perf_counter() - started)
            if first is None:
                first = table
            else:
                same_runs = same_runs and table.equals(first)
            del table
        nbytes = first.nbytes
        result = {"rows": first.num_rows, "columns": first.num_columns, "nbytes": nbytes,
                  "seconds": statistics.median(times), "first_call": times[0],
                  "floor1": first_touch_seconds(nbytes, 1), "floor4": first_touch_seconds(nbytes, ARROW_CPUS),
                  "floor4_shared": first_touch_seconds(nbytes, ARROW_CPUS, private=False),
                  "same_runs": same_runs}
        path = f"{name}.arrow"
        if save:
            with pa.OSFile(str(Path(save) / path), "wb") as f, pyarrow.ipc.new_file(f, first.schema) as w:
                w.write_table(first)
        if compare:
            with pa.memory_map(str(Path(compare) / path)) as f:
                before = pyarrow.ipc.open_file(f).read_all()
            differing = [n for n in first.schema.names if n not in before.schema.names
                         or not first.column(n).equals(before.column(n))]
            result["same_as_saved"] = first.schema.equals(before.schema) and not differing
            result["differing"] = differing
        out[name] = result
        del rows, first
    return out


def arrow_step(a, client_cpus) -> None:
    """With --baseline, --rounds fresh processes of each build, interleaved, and the medians."""
    import statistics

    cpus = set(sorted(client_cpus)[:ARROW_CPUS])
    args = ["--side", "to_arrow"]
    if a.save_tables:
        args += ["--save-tables", a.save_tables]
    if a.compare_tables:
        args += ["--compare-tables", a.compare_tables]
    builds = ([("baseline", a.baseline)] if a.baseline else []) + [("this build", None)]
    rounds = a.rounds if a.baseline else 1
    runs: dict[str, list[dict]] = {label: [] for label, _ in builds}
    for _ in range(rounds):
        for label, build in builds:
            runs[label].append(run_side(args, cpus, build))
    for name, what in [("quote", "option quote"), ("trade_quote", "trade-quote")]:
        x = runs[builds[-1][0]][0][name]
        print(f"\nto_arrow() of {x['rows']:,} {what} rows ({x['columns']} columns, {x['nbytes'] / (1 << 20):.0f} MiB),"
              f" CPUs {runs[builds[-1][0]][0]['cpus']}")
        for label, _ in builds:
            rs = [r[name] for r in runs[label]]
            ratios = [r["seconds"] / r["floor4"] for r in rs]
            head = f"  {label}: " if len(builds) > 1 else "  "
            def seconds(key: str, rs: list[dict] = rs) -> str:
                return " ".join(f"{r[key]:.3f}" for r in rs)

            print(f"{head}to_arrow {seconds('seconds')} s (each the median of {ARROW_RUNS} calls;"
                  f" first calls {seconds('first_call')} s)")
            print(f"    floor: first touch of its bytes in private memory on {ARROW_CPUS} threads {seconds('floor4')} s"
                  f" (1 thread {seconds('floor1')} s; shared memory on {ARROW_CPUS} {seconds('floor4_shared')} s)")
            print(f"    ratio to the {ARROW_CPUS}-thread private floor {' '.join(f'{v:.2f}' for v in ratios)}x,"
                  f" median {statistics.median(ratios):.2f}x  (target <= 1.5)")
            for r in rs:
                check = f"repeated conversions equal: {r['same_runs']}"
                if "same_as_saved" in r:
                    check += f"; equal to the saved table column for column: {r['same_as_saved']}"
                    if r["differing"]:
                        check += f" (differing: {', '.join(r['differing'])})"
                print(f"    {check}", flush=True)


REPLAY_ROWS = 1_000_000
REPLAY_ENDPOINT = "option_history_quote"
# Both take a fifth of a second: a few more runs than WARM_RUNS keep the ratio out of the noise.
REPLAY_RUNS = 5


def recording(raw: list[bytes], count: int) -> list[bytes]:
    """The messages the peer sends for `count` messages cycling through `raw`, in order."""
    return [raw[i % len(raw)] for i in range(count)]


def replay_side(login_url: str, port: int, ca: str | None, path: str) -> dict:
    """`decode_response_bytes` of the recorded answer (first and warm), then the pull of the
    same answer in the same process, and whether their rows are equal."""
    import pickle

    import corvexa
    import pyarrow  # noqa: F401  (for the comparison, imported before anything is measured)

    raw, count = pickle.loads(Path(path).read_bytes())
    chunks = recording(raw, count)
    base = rss_kib()
    started = time.perf_counter()
    rows = corvexa.decode_response_bytes(REPLAY_ENDPOINT, chunks)
    first = time.perf_counter() - started
    growth = (peak_kib() - base) * 1024  # the first replay alone: nothing else has run since `base`
    import _corvexa_testing
    typed_bytes = len(rows) * _corvexa_testing._debug_record_size("QuoteTick")
    del rows
    replay = float("inf")
    for _ in range(REPLAY_RUNS):
        rows = None  # the previous list goes before the next is made, as in the pulls
        started = time.perf_counter()
        rows = corvexa.decode_response_bytes(REPLAY_ENDPOINT, chunks)
        replay = min(replay, time.perf_counter() - started)
    pull = float("inf")
    with bench_client(login_url, port, ca) as client:
        for _ in range(REPLAY_RUNS):
            pulled = None
            started = time.perf_counter()
            pulled = pull_quotes(client)
            pull = min(pull, time.perf_counter() - started)
    same = len(rows) == len(pulled) and rows.to_arrow().equals(pulled.to_arrow())
    return {"cpus": cpu_list(os.sched_getaffinity(0)), "rows": len(rows), "chunks": count, "first": first,
            "replay": replay, "pull": pull, "growth": growth, "typed_bytes": typed_bytes, "same": same}


MEMORY_PULLS = 3
# Longer than the library's idle time (a second) and a little more, for the threads to see it.
MEMORY_IDLE_SECONDS = 2.5


def memory_side(login_url: str, port: int, ca: str | None) -> dict:
    """RSS at each step of pulls and conversions, every result and table dropped, then after the idle time:
    each against the level before the first pull (imports and client made)."""
    import corvexa  # noqa: F401
    import pyarrow  # noqa: F401

    steps: list[tuple[str, float]] = []
    with bench_client(login_url, port, ca) as client:
        # The level before: what the process holds with the free pages of its heap handed back, as
        # the library hands back its own once idle.
        trim_heap()
        base = rss_kib()

        def step(name: str) -> None:
            steps.append((name, (rss_kib() - base) / 1024))

        results = [pull_quotes(client) for _ in range(MEMORY_PULLS)]
        step(f"after {MEMORY_PULLS} pulls")
        tables = [r.to_arrow() for r in results]
        step(f"after {MEMORY_PULLS} to_arrow()")
        for i in range(MEMORY_PULLS):
            tables.pop()
            step(f"table {i + 1} dropped")
        for i in range(MEMORY_PULLS):
            results.pop()
            step(f"result {i + 1} dropped")
        time.sleep(MEMORY_IDLE_SECONDS)
        step(f"after {MEMORY_IDLE_SECONDS} s idle")
    return {"base_mib": base / 1024, "steps": steps, "limit": cgroup_limit_text()}


def road_memory_side(login_url: str, port: int, ca: str | None, road: str) -> dict:
    """RSS after one pull of the same rows as a list or through `stream(handler)` (each chunk's rows counted and
    let go of), every row dropped, the library's idle time and the free pages of every heap handed back: against
    the level after connecting, so that what a road keeps after it is done shows."""
    import corvexa  # noqa: F401

    with bench_client(login_url, port, ca) as client:
        trim_heap()
        base = rss_kib()
        if road == "list":
            rows = len(pull_quotes(client))
        else:
            seen = [0]

            def handler(chunk) -> None:
                seen[0] += len(chunk)

            stream_builder(client).stream(handler)
            rows = seen[0]
        time.sleep(MEMORY_IDLE_SECONDS)
        trim_heap()
        return {"rows": rows, "after_mib": (rss_kib() - base) / 1024}


STREAM_ROADS = ["list", "stream", "stream_read", "stream_async"]


def stream_builder(client):
    return client.market_data.option_history_quote_builder("SPY", "20240119").date("20240102").timeout_ms(0)


def stream_time_side(login_url: str, port: int, ca: str | None, road: str) -> dict:
    """The first (cold) pull of a fresh process whose client is made, then the best of WARM_RUNS warm ones,
    as a typed list, through `stream(handler)` or through `stream_async(handler)`: the handler counts each
    chunk's rows (the rows a handler is given are made for it either way); through `stream_read`, a
    `stream(handler)` whose handler reads every row's bid. The list road also times, best of WARM_RUNS on the
    last list, iterating it reading every row's bid, `to_list()` of it, and the pull then that iteration; and
    gives `sys.getsizeof` of a row. `peak_mib`: the process's peak RSS, over its level after connecting."""
    import asyncio

    import corvexa  # noqa: F401

    seen = [0]

    def handler(chunk) -> None:
        seen[0] += len(chunk)

    def reader(chunk) -> None:
        for t in chunk:
            t.bid  # noqa: B018 (the read is the work)
        seen[0] += len(chunk)

    async def stream_async(client) -> None:
        await stream_builder(client).stream_async(handler)  # the call needs the running loop

    def iterate(rows) -> None:
        for t in rows:
            t.bid  # noqa: B018 (the read is the work)

    def pull(client) -> int:
        seen[0] = 0
        if road == "list":
            return len(pull_quotes(client))
        if road == "stream":
            stream_builder(client).stream(handler)
        elif road == "stream_read":
            stream_builder(client).stream(reader)
        else:
            asyncio.run(stream_async(client))
        return seen[0]

    def best(step) -> float:
        out = float("inf")
        for _ in range(WARM_RUNS):
            started = time.perf_counter()
            step()
            out = min(out, time.perf_counter() - started)
        return out

    with bench_client(login_url, port, ca) as client:
        trim_heap()
        base = rss_kib()
        started = time.perf_counter()
        rows = pull(client)
        cold = time.perf_counter() - started
        warm = best(lambda: pull(client))
        out = {"rows": rows, "cold": cold, "warm": warm}
        if road == "list":
            quotes = pull_quotes(client)
            out["iterate"] = best(lambda: iterate(quotes))
            out["to_list"] = best(lambda: quotes.to_list())
            out["row_bytes"] = sys.getsizeof(quotes[0])
            del quotes
            out["list_iterate"] = best(lambda: iterate(pull_quotes(client)))
        out["peak_mib"] = (peak_kib() - base) / 1024
    return out


def trim_heap() -> None:
    """The free pages of every malloc arena handed back (glibc's malloc_trim), where there is one."""
    import ctypes
    import ctypes.util

    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim(0)


def memory_cgroups() -> list[tuple[Path, str]]:
    """This process's memory cgroup directories with their limit file: v2's where its memory controller
    is there, and v1's."""
    out = []
    v2 = Path("/sys/fs/cgroup")
    v2_memory = (v2 / "cgroup.controllers").exists() and "memory" in (v2 / "cgroup.controllers").read_text().split()
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if not controllers and v2_memory:
            out.append((v2 / path.lstrip("/"), "memory.max"))
        elif "memory" in controllers.split(","):
            out.append((v2 / "memory" / path.lstrip("/"), "memory.limit_in_bytes"))
    return out


def cgroup_limit_text() -> str:
    """This process's memory cgroup limit as its file says."""
    for directory, name in memory_cgroups():
        with contextlib.suppress(OSError, ValueError):
            value = int((directory / name).read_text().strip())
            if value < 1 << 50:
                return f"{value >> 20} MiB"
    return "none"


@contextlib.contextmanager
def memory_cgroup(limit: int):
    """A memory cgroup of `limit` bytes below this process's own, removed afterwards; None where none
    can be made."""
    made = None
    for directory, name in memory_cgroups()[:1]:
        try:
            made = directory / f"corvexa-bench-{os.getpid()}"
            made.mkdir()
            (made / name).write_text(str(limit))
        except OSError as e:
            print(f"note: no memory cgroup could be made under {directory} ({e})", flush=True)
            with contextlib.suppress(OSError):
                made.rmdir()
            made = None
    try:
        yield made
    finally:
        if made is not None:
            with contextlib.suppress(OSError):
                made.rmdir()


def memory_step(login, tls_dir: Path | None, client_cpus, a) -> None:
    """RSS through pulls, conversions and drops, and after the idle time, inside a 1 GiB memory cgroup and
    outside one; with --baseline, each build's fresh processes interleaved, the median of the rounds."""
    import statistics

    from peers.orva_chunks import b64
    from support.local_peers import OrvaPeer

    common = __import__("peers.orva_stubs", fromlist=["load"]).load().common
    raw, per_chunk = make_chunks(common, None)
    count = -(-REPLAY_ROWS // per_chunk)
    builds = ([("baseline", a.baseline)] if a.baseline else []) + [("this build", None)]
    with OrvaPeer.started(tls_dir=tls_dir) as orva, memory_cgroup(1 << 30) as cgroup:
        orva.scenario({METHOD: [{"chunks": b64(raw), "chunk_count": count}]})
        args = ["--side", "memory", "--login", login.url, "--port", str(orva.port)]
        if tls_dir is not None:
            args += ["--ca", str(tls_dir / "ca.pem")]
        places = [("outside a cgroup", None)] + ([("in a 1 GiB cgroup", cgroup)] if cgroup is not None else [])
        runs: dict[tuple[str, str], list[dict]] = {(b, p): [] for b, _ in builds for p, _ in places}
        for _ in range(a.rounds if a.baseline else 1):
            for place, group in places:
                for label, build in builds:
                    runs[(label, place)].append(run_side(args, client_cpus, build, group))
    columns = [(b, p) for p, _ in places for b, _ in builds]
    names = [name for name, _ in runs[columns[0]][0]["steps"]]
    print(f"\nRSS over the level before the first pull, MiB ({MEMORY_PULLS} pulls of {count * per_chunk:,} quote rows,"
          f" each converted; medians of {len(runs[columns[0]])} rounds, every round in brackets)")
    for b, p in columns:
        r = runs[(b, p)]
        level = statistics.median(x["base_mib"] for x in r)
        print(f"  {b}, {p}: cgroup limit {r[0]['limit']}, level before {level:.0f} MiB")
    width = max(len(n) for n in names)
    print("  " + " " * width + "".join(f" | {b + ', ' + p:>38}" for b, p in columns))
    for i, name in enumerate(names):
        cells = []
        for col in columns:
            values = [x["steps"][i][1] for x in runs[col]]
            cells.append(f"{statistics.median(values):7.1f} ({' '.join(f'{v:.0f}' for v in values)})")
        print(f"  {name:<{width}}" + "".join(f" | {c:>38}" for c in cells))
    print("  target: after the idle time within 16 MiB of the level before", flush=True)
    road_memory_step(raw, count, login, tls_dir, client_cpus, builds, a)


def road_sides(raw: list[bytes], count: int, login, tls_dir: Path | None, client_cpus,
               builds: list[tuple[str, str | None]], side: str, roads: list[str], rounds: int,
               alternate: bool) -> dict[tuple[str, str], list[dict]]:
    """`rounds` fresh processes of `side` for each road and build, interleaved, against a server of `count`
    chunks `raw`; with `alternate`, the builds take turns going first."""
    from peers.orva_chunks import b64
    from support.local_peers import OrvaPeer

    runs: dict[tuple[str, str], list[dict]] = {(b, r): [] for b, _ in builds for r in roads}
    with OrvaPeer.started(tls_dir=tls_dir) as orva:
        orva.scenario({METHOD: [{"chunks": b64(raw), "chunk_count": count}]})
        args = ["--side", side, "--login", login.url, "--port", str(orva.port)]
        if tls_dir is not None:
            args += ["--ca", str(tls_dir / "ca.pem")]
        for i in range(rounds):
            for road in roads:
                for label, build in builds[::-1] if alternate and i % 2 else builds:
                    runs[(label, road)].append(run_side([*args, "--road", road], client_cpus, build))
    return runs


# Fresh processes of each road and build for the comparison of what the roads leave.
ROAD_MEMORY_ROUNDS = 4


def road_memory_step(raw: list[bytes], count: int, login, tls_dir: Path | None, client_cpus,
                     builds: list[tuple[str, str | None]], a) -> None:
    """What one pull leaves after the idle time, as a list and through stream(handler): fresh processes of each road
    (and, with --baseline, each build) interleaved, outside a cgroup."""
    import statistics

    rounds = max(a.rounds, ROAD_MEMORY_ROUNDS)
    roads = ["list", "stream"]
    sides = road_sides(raw, count, login, tls_dir, client_cpus, builds, "road_memory", roads, rounds, False)
    runs = {key: [r["after_mib"] for r in found] for key, found in sides.items()}
    rows = sides[(builds[0][0], roads[0])][0]["rows"]
    print(f"\nRSS over the level after connecting, after one pull of {rows:,} quote rows, every row dropped,"
          f" {MEMORY_IDLE_SECONDS} s idle and the heaps trimmed (MiB, medians of {rounds} fresh processes,"
          " every one in brackets)")
    for label, _ in builds:
        cells = []
        for road in roads:
            values = runs[(label, road)]
            cells.append(f"{road} {statistics.median(values):5.1f} ({' '.join(f'{v:.1f}' for v in values)})")
        gap = statistics.median(runs[(label, "stream")]) - statistics.median(runs[(label, "list")])
        print(f"  {label}: " + "; ".join(cells) + f"; stream(handler) over the list {gap:+.1f}")
    print("  target: stream(handler) within 4 MiB of the list", flush=True)


# Fresh processes of each road and build for the stream timings.
STREAM_TIME_ROUNDS = 4


def stream_time_step(raw: list[bytes], count: int, login, tls_dir: Path | None, client_cpus, a) -> None:
    """A pull of the same rows as a list, through stream(handler) and through stream_async(handler), cold (the
    first of a fresh process) and warm: fresh processes of each road (and, with --baseline, each build)
    interleaved, the builds taking turns going first; the medians."""
    import statistics

    rounds = max(a.rounds, STREAM_TIME_ROUNDS)
    builds = ([("baseline", a.baseline)] if a.baseline else []) + [("this build", None)]
    runs = road_sides(raw, count, login, tls_dir, client_cpus, builds, "stream_time", STREAM_ROADS, rounds, True)
    rows = runs[(builds[0][0], STREAM_ROADS[0])][0]["rows"]
    print(f"\n{rows:,} quote rows in {count} full-size chunks as a list and through a handler (seconds, medians of"
          f" {rounds} fresh processes, every one in brackets; cold: the first pull of the process; stream_read: a"
          " handler that reads every row's bid)")

    def line(name: str, road: str, key: str, fmt: str = "6.3f") -> None:
        cells = []
        for label, _ in builds:
            values = [r[key] for r in runs[(label, road)]]
            cells.append(f"{label} {statistics.median(values):{fmt}} ({' '.join(f'{v:{fmt}}' for v in values)})")
        text = f"  {name:<26} " + "; ".join(cells)
        if a.baseline:
            ratio = statistics.median(r[key] for r in runs[("this build", road)]) / \
                statistics.median(r[key] for r in runs[("baseline", road)])
            text += f"; this build / baseline {ratio:.2f}"
        print(text, flush=True)

    for road in STREAM_ROADS:
        for kind in ("warm", "cold"):
            line(f"{road} {kind}", road, kind)
    line("list() then iterate (bid)", "list", "list_iterate")
    line("typed list iterate (bid)", "list", "iterate")
    line("to_list()", "list", "to_list")
    line("sys.getsizeof(row), bytes", "list", "row_bytes", ".0f")
    for road in STREAM_ROADS:
        line(f"{road} peak RSS, MiB", road, "peak_mib", ".1f")
    for label, _ in builds:
        med = {k: statistics.median(r[k] for r in runs[(label, "list")])
               for k in ("to_list", "iterate", "list_iterate")}
        read = statistics.median(r["warm"] for r in runs[(label, "stream_read")])
        print(f"  {label}: to_list() / iterate {med['to_list'] / med['iterate']:.2f} (target at most 1.5);"
              f" stream_read / (list() then iterate) {read / med['list_iterate']:.2f} (target at most 1.0)", flush=True)


def replay_step(common, login, tls_dir: Path | None, tmp: str, client_cpus, a) -> None:
    import pickle

    from peers.orva_chunks import b64
    from support.local_peers import OrvaPeer

    raw, per_chunk = make_chunks(common, None)
    count = -(-REPLAY_ROWS // per_chunk)  # at least REPLAY_ROWS rows
    path = Path(tmp) / "recording.pickle"
    path.write_bytes(pickle.dumps((raw, count)))
    builds = ([(f"baseline build {a.baseline}", a.baseline)] if a.baseline else []) + [("this build", None)]
    runs: dict[str, list[dict]] = {label: [] for label, _ in builds}
    with OrvaPeer.started(tls_dir=tls_dir) as orva:
        orva.scenario({METHOD: [{"chunks": b64(raw), "chunk_count": count}]})
        args = ["--side", "replay", "--login", login.url, "--port", str(orva.port), "--recording", str(path)]
        if tls_dir is not None:
            args += ["--ca", str(tls_dir / "ca.pem")]
        for _ in range(a.rounds if a.baseline else 1):
            for label, build in builds:
                runs[label].append(run_side(args, client_cpus, build))
    mib = 1 << 20
    r = runs["this build"][0]
    print(f"\nreplay of {r['rows']:,} quote rows, {r['chunks']} full-size chunks, beside the pull of the same answer"
          f" (client CPUs {r['cpus']})")
    for label, _ in builds:
        rs = runs[label]
        r = median_run([{**x, "warm_pull": x["replay"] / x["pull"]} for x in rs])
        head = f"  {label}: " if len(builds) > 1 else "  "
        print(f"{head}corvexa pull into a typed list  {r['pull']:7.3f} s warm (best of {REPLAY_RUNS})")
        ratios = " ".join(f"{x['replay'] / x['pull']:.2f}" for x in rs)
        print(f"    decode_response_bytes           {r['replay']:7.3f} s warm (best of {REPLAY_RUNS}),"
              f" {r['first']:.3f} s first  ({r['replay'] / r['pull']:.2f}x the pull; target <= 1.3;"
              f" every round {ratios})")
        print(f"    replay peak growth {r['growth'] / mib:.1f} MiB / typed rows {r['typed_bytes'] / mib:.1f} MiB"
              f" = {r['growth'] / r['typed_bytes']:.2f}  (target <= 1.2)")
        print(f"    replayed rows equal the pulled ones: {all(x['same'] for x in rs)}", flush=True)

TIMELINE_ROWS = 1_000_000
TIMELINE_COLUMNS = 96


def recorded_pull(t, client) -> tuple[int, list[tuple], int, int]:
    """One pull with the timeline recorded: its row count, its events, and when it was called and returned
    (perf_counter ns). The rows are dropped before it returns, as the previous list is before the next pull."""
    t._debug_timeline_start()
    started = time.perf_counter_ns()
    rows = pull_quotes(client)
    returned = time.perf_counter_ns()
    return len(rows), t._debug_timeline_stop(), started, returned


def timeline_side(login_url: str, port: int, ca: str | None) -> dict:
    """The timeline of the first (cold) pull in a fresh process and of a warm one after it, each as text."""
    import _corvexa_testing as t
    import corvexa  # noqa: F401

    out = {"cpus": cpu_list(os.sched_getaffinity(0))}
    with bench_client(login_url, port, ca) as client:
        for kind in ("cold", "warm", "warm"):
            rows, events, started, ended = recorded_pull(t, client)
            names = {}
            for tid in {e[1] for e in events}:
                with contextlib.suppress(OSError):
                    names[tid] = Path(f"/proc/self/task/{tid}/comm").read_text().strip()
            out[kind] = timeline_text(events, started, ended, names, rows)
    return out


def timeline_text(events: list[tuple], started: int, ended: int, names: dict[int, str], rows: int) -> list[str]:
    """Per thread: what it did over the pull (time in ms from the call), and a bar of the pull's time, each
    character a slice of it: '#' decoding, 'r' reading bytes off the connection, 'f' framing or lending
    messages, '.' none of those (waiting, or work the timeline does not mark)."""
    span = max(ended - started, 1)
    ms = lambda ns: (ns - started) / 1e6  # noqa: E731
    threads: dict[int, list[tuple]] = {}
    for e in events:
        threads.setdefault(e[1], []).append(e)
    width = TIMELINE_COLUMNS
    slot = lambda ns: min(width - 1, max(0, (ns - started) * width // span))  # noqa: E731
    lines = [f"{rows:,} rows in {span / 1e6:.1f} ms; each character {span / width / 1e6:.2f} ms"]
    for tid, evs in sorted(threads.items(), key=lambda kv: kv[1][0][0]):
        bar = ["."] * width
        received = sum(e[3] for e in evs if e[2] == "received")
        framed = [e for e in evs if e[2] == "framed"]
        queued = [e for e in evs if e[2] == "queued"]
        spans, opened, busy = [], {}, 0
        for e in evs:
            if e[2] == "decode_start":
                opened[e[3]] = e
            elif e[2] == "decode_end" and e[3] in opened:
                s = opened.pop(e[3])
                spans.append((e[3], s[0], e[0], e[4] - s[4]))
                busy += e[0] - s[0]
        for e in evs:
            if e[2] == "received" and bar[slot(e[0])] == ".":
                bar[slot(e[0])] = "r"
            elif e[2] in ("framed", "queued") and bar[slot(e[0])] in ".r":
                bar[slot(e[0])] = "f"
        for _, s, end, _ in spans:
            for i in range(slot(s), slot(end) + 1):
                bar[i] = "#"
        name = names.get(tid, str(tid))
        lines.append(f"  {name:<15} |{''.join(bar)}|")
        parts = []
        if received:
            reads = [e for e in evs if e[2] == "received"]
            parts.append(f"received {received / (1 << 20):.1f} MiB in {len(reads)} reads,"
                         f" {ms(reads[0][0]):.1f}-{ms(reads[-1][0]):.1f} ms")
        if framed:
            parts.append(f"framed {len(framed)} messages, the first at {ms(framed[0][0]):.1f} ms,"
                         f" the last at {ms(framed[-1][0]):.1f} ms")
        if queued:
            parts.append(f"lent {len(queued)} chunks, the first at {ms(queued[0][0]):.1f} ms")
        for e in evs:
            if e[2] == "requested":
                parts.append(f"opened the request's stream at {ms(e[0]):.1f} ms")
        if sent := [e for e in evs if e[2] == "sent"]:
            parts.append(f"wrote {sum(e[3] for e in sent):,} bytes in {len(sent)} writes, the first done at"
                         f" {ms(sent[0][0]):.1f} ms")
        if spans:
            each = ", ".join(f"{i}:{ms(s):.1f}-{ms(end):.1f}" for i, s, end, _ in spans)
            parts.append(f"decoded {len(spans)} chunks, busy {busy / 1e6:.1f} ms,"
                         f" {sum(f for *_, f in spans)} faults while decoding ({each})")
        for e in evs:
            if e[2] in ("settled", "collected"):
                parts.append(f"{'every chunk folded' if e[2] == 'settled' else 'the result made'} at {ms(e[0]):.1f} ms")
        parts.append(f"{evs[-1][4] - evs[0][4]} faults between its first and last mark")
        lines.extend(f"      {p}" for p in parts)
    return lines


def timeline_step(common, login, tls_dir: Path | None, client_cpus, a) -> None:
    from peers.orva_chunks import b64
    from support.local_peers import OrvaPeer

    raw, per_chunk = make_chunks(common, None)
    count = -(-TIMELINE_ROWS // per_chunk)
    with OrvaPeer.started(tls_dir=tls_dir) as orva:
        orva.scenario({METHOD: [{"chunks": b64(raw), "chunk_count": count}]})
        port = ["--port", str(orva.port)] + (["--ca", str(tls_dir / "ca.pem")] if tls_dir is not None else [])
        # The server's first answer decodes the scenario's chunks: a grpcio client takes it first, as
        # in the pull's rounds, so that the cold pull meets the server those rounds meet.
        run_side(["--side", "discard", *port], client_cpus)
        r = run_side(["--side", "timeline", "--login", login.url, *port], client_cpus)
    print(f"\ntimeline of a pull of {count} full-size chunks, client CPUs {r['cpus']}:"
          " '#' decoding, 'r' reading off the connection, 'f' framing or lending a message")
    for kind in ("cold", "warm"):
        print(f"  {kind} pull: " + r[kind][0])
        print("\n".join(r[kind][1:]), flush=True)


ACCOUNTING_ROUNDS = 10


def thread_runtimes() -> dict[int, int]:
    """Each thread's time on a CPU so far, in ns (/proc/self/task/*/schedstat)."""
    out = {}
    for task in Path("/proc/self/task").iterdir():
        with contextlib.suppress(OSError, ValueError):
            out[int(task.name)] = int((task / "schedstat").read_text().split()[0])
    return out


def pull_phases(events: list[tuple], started: int, returned: int, cpu: dict[int, int], decoders: set[int]) -> dict:
    """Where one pull's time went, from its timeline (ms from the call unless named otherwise)."""
    ms = lambda ns: (ns - started) / 1e6  # noqa: E731
    first = lambda mark: next((e for e in events if e[2] == mark), None)  # noqa: E731
    opened, spans, waits, waiting = {}, [], [], {}
    for e in events:
        if e[2] == "decode_start":
            opened[e[3]] = e
        elif e[2] == "decode_end" and e[3] in opened:
            spans.append((opened.pop(e[3]), e))
        elif e[2] == "wait_start":
            waiting[e[3]] = e
        elif e[2] == "wait_end" and e[3] in waiting:
            waits.append((waiting.pop(e[3]), e))
    each_chunk = sorted((end[0] - begin[0]) / 1e6 for begin, end in spans)
    framed, collected, settled = first("framed"), first("collected"), first("settled")
    reserved = first("reserved")
    return {
        "total": ms(returned),
        "first_message": ms(framed[0]) if framed else None,
        "first_decode": min(ms(b[0]) for b, _ in spans) if spans else None,
        "last_message": ms(max(e[0] for e in events if e[2] == "framed")) if framed else None,
        "last_decode": max(ms(e[0]) for _, e in spans) if spans else None,
        "settled": ms(settled[0]) if settled else None,
        "collected": ms(collected[0]) if collected else None,
        "handover": (returned - collected[0]) / 1e6 if collected else None,
        "reserved": ms(reserved[0]) if reserved else None,
        "chunks_here": sum(1 for begin, _ in spans if begin[1] not in decoders),
        "chunk_median": each_chunk[len(each_chunk) // 2] if each_chunk else None,
        "chunk_max": each_chunk[-1] if each_chunk else None,
        "decode_busy": sum(e[0] - b[0] for b, e in spans) / 1e6,
        "decode_sys": sum(e[5] - b[5] for b, e in spans) / 1e3,
        "decode_faults": sum(e[4] - b[4] for b, e in spans),
        "waits": len(waits), "waited": sum(e[0] - b[0] for b, e in waits) / 1e6,
        "cpu_decoders": sum(v for t, v in cpu.items() if t in decoders) / 1e6,
        "cpu_others": sum(v for t, v in cpu.items() if t not in decoders) / 1e6,
    }


def accounting_side(login_url: str, port: int, ca: str | None) -> dict:
    """The phases of the first pull of a fresh process whose client is made, and of the second."""
    import _corvexa_testing as t
    import corvexa  # noqa: F401

    out = {}
    with bench_client(login_url, port, ca) as client:
        for kind in ("first", "second"):
            before = thread_runtimes()
            decoders = {tid for tid in before
                        if Path(f"/proc/self/task/{tid}/comm").read_text().strip() == "corvexa-decode"}
            rows, events, started, returned = recorded_pull(t, client)
            after = thread_runtimes()
            cpu = {tid: v - before.get(tid, 0) for tid, v in after.items()}
            out[kind] = pull_phases(events, started, returned, cpu, decoders)
            out[kind]["rows"] = rows
    return out


# The accounting's columns: (key, heading), in ms unless the heading says otherwise.
ACCOUNTING_COLUMNS = [
    ("total", "pull"), ("reserved", "reserve"), ("first_message", "1st msg"), ("first_decode", "1st dec"),
    ("last_message", "last msg"), ("last_decode", "last dec"), ("collected", "result"), ("handover", "to Py"),
    ("chunk_median", "chunk"),
    ("chunk_max", "max chk"), ("decode_busy", "dec busy"), ("decode_sys", "dec sys"), ("decode_faults", "faults"),
    ("chunks_here", "n here"), ("waited", "waited"), ("cpu_decoders", "cpu dec"), ("cpu_others", "cpu io"),
]


def accounting_step(common, login, tls_dir: Path | None, client_cpus, server_cpus, tmp: str, a) -> None:
    """The first and second pull's phases in each of --rounds (at least ACCOUNTING_ROUNDS) fresh processes,
    each beside the floor's first decode in a fresh process of its own, on the same CPUs."""
    from peers.orva_chunks import b64
    from support.local_peers import OrvaPeer

    raw, per_chunk = make_chunks(common, None)
    count = -(-TIMELINE_ROWS // per_chunk)
    rounds = max(a.rounds, ACCOUNTING_ROUNDS)
    reference = a.reference_build / "bench" / "pull_reference"
    chunks_file = Path(tmp) / "accounting-chunks"
    write_limit_chunks(chunks_file, raw, count)
    runs, floors = [], []
    with OrvaPeer.started(tls_dir=tls_dir) as orva:
        orva.scenario({METHOD: [{"chunks": b64(raw), "chunk_count": count}]})
        port = ["--port", str(orva.port)] + (["--ca", str(tls_dir / "ca.pem")] if tls_dir is not None else [])
        run_side(["--side", "discard", *port], client_cpus)  # the server's first answer, as in the pull step
        for _ in range(rounds):
            runs.append(run_side(["--side", "accounting", "--login", login.url, *port], client_cpus))
            floors.append(limit_run(reference, chunks_file, client_cpus, server_cpus, None))
    print(f"\nwhere the time of a pull of {count} full-size chunks goes, {rounds} fresh processes on client CPUs"
          f" {cpu_list(client_cpus)} (ms from the call; 'reserve' the rows' reservation made; 'chunk' a decode's"
          " median; 'dec busy', 'dec sys' summed over the decodes; 'n here' chunks decoded on the collection's"
          " thread; 'waited' its waits for a pool thread's chunk; 'cpu dec', 'cpu io' the decode threads' and the"
          " other threads' CPU time)")
    header = "  " + " ".join(f"{h:>8}" for _, h in ACCOUNTING_COLUMNS)

    def cell(v) -> str:
        return f"{'-':>8}" if v is None else f"{v:8.1f}" if isinstance(v, float) else f"{v:8d}"

    for kind in ("first", "second"):
        print(f"  {kind} pull of the process:")
        print(header)
        for r in runs:
            print("  " + " ".join(cell(r[kind][k]) for k, _ in ACCOUNTING_COLUMNS))
        for name, pick in (("median", median), ("min", min), ("max", max)):
            cells = []
            for k, _ in ACCOUNTING_COLUMNS:
                values = [r[kind][k] for r in runs if r[kind][k] is not None]
                cells.append(cell(pick(values)) if values else cell(None))
            print(f"  {' '.join(cells)}  {name}")
    ms = lambda key: " ".join(f"{f[key] * 1e3:.1f}" for f in floors)  # noqa: E731
    warm = [min(f["warm"]) for f in floors]
    print(f"  the floor's first decode in its own fresh process ({floors[0]['threads']} threads), ms: {ms('first')};"
          f" making the decoders {ms('first_setup')}, decoding {ms('first_busy')}, of which system time"
          f" {ms('first_sys')} (summed over the threads); its best warm decode"
          f" {' '.join(f'{v * 1e3:.1f}' for v in warm)}")
    firsts = [r["first"]["total"] / (f["first_limit"] * 1e3) for r, f in zip(runs, floors)]
    seconds = [r["second"]["total"] / (f["warm_limit"] * 1e3) for r, f in zip(runs, floors)]
    print(f"  first pull over the floor's first: {median(firsts):.2f}x ({' '.join(f'{v:.2f}' for v in firsts)});"
          f" second pull over the floor's warm: {median(seconds):.2f}x ({' '.join(f'{v:.2f}' for v in seconds)})")


def run_side(args: list[str], cpus, build: str | None = None, cgroup: Path | None = None) -> dict:
    """One side in a fresh process on `cpus`; with `build`, the library of that build tree instead;
    with `cgroup`, in that memory cgroup."""
    env = None
    if build is not None:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(Path(build).resolve() / "python"),
                                                             os.environ.get("PYTHONPATH", "")])}

    def start() -> None:
        os.sched_setaffinity(0, cpus)
        if cgroup is not None:
            (cgroup / "cgroup.procs").write_text(str(os.getpid()))

    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, env=env,
                         preexec_fn=start)
    if out.returncode != 0:
        # The side's own traceback says why (a module not built, a peer gone).
        sys.exit(f"the {args[1]} side failed (exit status {out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def warm_list(runs: list[dict], key: str = "warm_pull") -> str:
    return " ".join(f"{r[key]:.3f}" for r in runs)


def median_run(runs: list[dict]) -> dict:
    """The run whose warm pull is the median of `runs`."""
    return sorted(runs, key=lambda r: r["warm_pull"])[len(runs) // 2]


def median_of(runs: list[dict], key: str) -> float:
    """The median of one figure over `runs`, each figure taken on its own: the run with the median warm pull
    need not have the median cold one."""
    return sorted(r[key] for r in runs)[len(runs) // 2]


def core_of(cpu: int) -> set[int]:
    """The CPUs that share `cpu`'s core (its hardware threads) as the kernel reports them; {cpu} when it
    does not. A virtual machine may report none while its CPUs share the host's cores all the same."""
    try:
        siblings = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list").read_text().strip()
    except OSError:
        return {cpu}
    return (parse_cpus(siblings) | {cpu}) if siblings else {cpu}


def split_cpus(a) -> tuple[set[int], set[int]]:
    allowed = sorted(os.sched_getaffinity(0))
    if a.server_cpus:
        server = parse_cpus(a.server_cpus)
    else:
        # Whole cores: a server thread on the other hardware thread of a client CPU's core
        # slows that CPU down whenever it runs.
        cores: list[set[int]] = []
        for cpu in allowed:
            if not any(cpu in core for core in cores):
                cores.append(core_of(cpu) & set(allowed))
        if len(cores) > 1:
            server = set().union(*cores[-max(1, len(cores) // 3):])
        else:
            server = set(allowed[-max(1, len(allowed) // 3):]) if len(allowed) > 1 else set(allowed)
    client = parse_cpus(a.client_cpus) if a.client_cpus else set(allowed) - server or server
    return client, server


def cores_shared(client: set[int], server: set[int]) -> set[int]:
    """The client CPUs whose core also has a server CPU (another hardware thread of it)."""
    return {c for c in client if (core_of(c) - {c}) & server}


def write_limit_chunks(path: Path, raw: list[bytes], count: int) -> None:
    """The chunks as pull_reference reads them: the distinct ones, and how many the server sends."""
    import struct

    with path.open("wb") as f:
        f.write(struct.pack("<II", len(raw), count))
        for chunk in raw:
            f.write(struct.pack("<I", len(chunk)) + chunk)


def limit_run(reference: Path, chunks_file: Path, cpus, server_cpus, receive: dict | None,
              chunk_bench: Path | None = None) -> dict:
    """One run of pull_reference on `cpus` (as many decode threads): its best warm, cold, one-chunk and
    receive times of LIMIT_ROUNDS, and the limits they make. A decode is never faster than receiving the
    bytes: over loopback TCP, and (with `receive`, a discarding grpcio client of this round) through
    grpcio's HTTP/2 over the same transport as the pull, after which the last chunk is still to decode.
    With `chunk_bench` (bench/decode), the library's chunk decode against the floor's on one thread, in
    one process over the same chunks (`chunk_library`, `chunk_floor`: a median chunk per round)."""
    def run(command: list[str]) -> dict:
        out = subprocess.run(command, capture_output=True, text=True, check=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        return json.loads(out.stdout)

    r = run([str(reference), str(chunks_file), str(LIMIT_ROUNDS), cpu_list(server_cpus)])
    if chunk_bench is not None:
        chunks = run([str(chunk_bench), "chunks", str(chunks_file), str(LIMIT_ROUNDS)])
        r["chunk_library"], r["chunk_floor"] = chunks["library"], chunks["floor"]
        r["chunk_differing_rows"] = chunks["differing_rows"]
    recv = min(r["recv"])
    one = min(r["one"])
    r["grpc_warm"] = receive["warm"] if receive else 0.0
    r["grpc_cold"] = receive["seconds"] if receive else 0.0
    r["warm_limit"] = max(min(r["warm"]), recv, r["grpc_warm"] + one)
    r["cold_limit"] = max(min(r["cold"]), recv, r["grpc_cold"] + one)
    # The process's first decode, each thread's zstd context and buffer made in it: the floor of a
    # fresh process's first pull, which a new channel serves.
    r["first_limit"] = max(r["first"], recv, r["grpc_cold"] + one)
    # No client decodes before the server's first message is in: with that delay (grpcio's, on an open
    # channel and on a new one) the whole decode still follows.
    r["grpc_warm_first"] = receive["warm_first"] if receive else 0.0
    r["grpc_cold_first"] = receive["first_message"] if receive else 0.0
    r["warm_served"] = max(r["warm_limit"], r["grpc_warm_first"] + min(r["warm"]))
    r["cold_served"] = max(r["cold_limit"], r["grpc_cold_first"] + min(r["cold"]))
    r["first_served"] = max(r["first_limit"], r["grpc_cold_first"] + r["first"])
    return r


def median(values: list[float]) -> float:
    return sorted(values)[len(values) // 2]


def chunk_lines(limits: list[dict]) -> list[str]:
    """One chunk's decode on one thread: pull_reference's, and the floor's against the library's in one
    process over the same chunks; said plainly when the floor is the slower, since the limit made of it
    then bounds nothing."""
    if not all("chunk_floor" in r for r in limits):
        return []
    floor = [median(r["chunk_floor"]) for r in limits]
    library = [median(r["chunk_library"]) for r in limits]
    ratios = [f / lib for f, lib in zip(floor, library)]
    ms = lambda values: " ".join(f"{v * 1e3:.1f}" for v in values)  # noqa: E731
    lines = [f"  one chunk on one thread, ms: pull_reference {ms(min(r['one']) for r in limits)};"
             f" in one process, the chunks taken in turn: the floor {ms(floor)}, the library's decode {ms(library)},"
             f" floor / library {' '.join(f'{v:.2f}' for v in ratios)}"]
    if any(v > 1 for v in ratios):
        lines.append("  VOID: the floor decodes a chunk slower than the library"
                     f" ({'every round' if all(v > 1 for v in ratios) else 'in some rounds'}): the limit is no floor,"
                     " and the ratios against it say nothing")
    if differing := sum(r["chunk_differing_rows"] for r in limits):
        lines.append(f"  VOID: the floor's rows differ from the library's in {differing} rows")
    return lines


# Each build's pulls against the limits: its best warm pull against the floor's best warm decode, its
# first pull (that of a fresh process whose client is made) against the best cold decode of a warmed
# process and against the floor's own first decode in its fresh process.
PULL_KINDS = (("warm", "warm_pull"), ("cold", "pull_seconds"), ("first", "pull_seconds"))


def limit_lines(limits: list[dict], builds: list[tuple[str, list[dict]]]) -> list[str]:
    """The limit of each round, and each build's warm, cold and first pull against the limits of its round."""
    def seconds(key: str, pick=min) -> str:
        return " ".join(f"{pick(r[key]) if pick else r[key]:.3f}" for r in limits)

    rounds = f"{len(limits)} round{'s' if len(limits) > 1 else ''}"
    lines = [f"  machine's limit, {limits[0]['threads']} threads (pull_reference; best of {LIMIT_ROUNDS} per round,"
             f" {rounds}): warm {seconds('warm_limit', None)} s, cold {seconds('cold_limit', None)} s,"
             f" first in its process {seconds('first_limit', None)} s"
             f"  (decode warm {seconds('warm')}, cold {seconds('cold')}, the process's first {seconds('first', None)},"
             f" one chunk on one thread {seconds('one')};"
             f" receiving the bytes over loopback TCP {seconds('recv')};"
             f" a grpcio client receiving the answer warm {seconds('grpc_warm', None)},"
             f" on a new channel {seconds('grpc_cold', None)})",
             "  (the limit: the larger of the decode and a receive; grpcio's receive plus one chunk's decode;"
             " a pull's cold and first figures are both the first pull of its fresh process, cold against the"
             " best cold decode, first against the floor's first decode in a fresh process)"]
    lines += chunk_lines(limits)
    for name, runs in builds:
        pairs = list(zip(runs, limits))
        differ = sorted({f for run, lim in pairs for f in LIMIT_FIELDS if run["sums"][f] != lim["sums"][f]}
                        | ({"row count"} if any(run["rows"] != lim["rows"] for run, lim in pairs) else set()))
        same = "True" if not differ else "False, " + ", ".join(differ) + " differ"
        parts = []
        for kind, key in PULL_KINDS:
            ratios = [run[key] / lim[kind + "_limit"] for run, lim in zip(runs, limits)]
            parts.append(f"{kind} {median([run[key] for run in runs]):.3f} s"
                         f" / {median([lim[kind + '_limit'] for lim in limits]):.3f} s = {median(ratios):.2f}x"
                         f" ({' '.join(f'{v:.2f}' for v in ratios)})")
        lines.append(f"  {name} against the limit: {'; '.join(parts)}; target: warm <= 1.2, first <= 1.3;"
                     f" rows equal the reference's (count and every field's sum): {same}")
        served = []
        for kind, key in PULL_KINDS:
            ratios = [run[key] / lim[kind + "_served"] for run, lim in pairs]
            served.append(f"{kind} {median(ratios):.2f}x ({' '.join(f'{v:.2f}' for v in ratios)})")
        lines.append(f"    against the limit with the server's delay to its first message (grpcio's, warm"
                     f" {seconds('grpc_warm_first', None)} s, on a new channel {seconds('grpc_cold_first', None)} s)"
                     f" before the decode: {'; '.join(served)}")
    return lines


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--side",
                    choices=["native", "python", "discard", "to_arrow", "replay", "memory", "road_memory",
                             "stream_time", "timeline", "accounting"])
    ap.add_argument("--road", choices=STREAM_ROADS,
                    help="(the road_memory and stream_time sides' own option) how it pulls")
    ap.add_argument("--steps", default="to_arrow,replay,pull",
                    help="'to_arrow', 'replay', 'memory', 'stream', 'timeline', 'pull' or several, comma-separated")
    ap.add_argument("--save-tables", help="write the to_arrow tables into this directory")
    ap.add_argument("--compare-tables", help="compare the to_arrow tables with those saved in this directory")
    ap.add_argument("--login")
    ap.add_argument("--port", type=int)
    ap.add_argument("--ca", help="(a side's own option) the test CA's PEM file, for TLS")
    ap.add_argument("--recording", help="(the replay side's own option) the recorded chunks, pickled")
    ap.add_argument("--rows", default="1000000,5000000", help="row counts to pull, comma-separated")
    ap.add_argument("--chunks", default="10000,full",
                    help="rows per chunk, comma-separated; 'full' for chunks just under the message limit")
    ap.add_argument("--load", default="quiet,loaded", help="'quiet', 'loaded' or both, comma-separated")
    ap.add_argument("--client-cpus", help="CPUs for the clients, e.g. 0-3 (default: all but the server's)")
    ap.add_argument("--server-cpus", help="CPUs for the server and login peers, e.g. 4-5")
    ap.add_argument("--no-python", action="store_true", help="skip the pure-Python client")
    ap.add_argument("--tls", action="store_true", help="serve and pull over TLS instead of plain-text HTTP/2")
    ap.add_argument("--baseline", metavar="BUILD",
                    help="another build tree whose library pulls each configuration too, interleaved with this one"
                         " (ROUNDS times each), so that both meet the same load; its figures are printed beside")
    ap.add_argument("--rounds", type=int, default=1,
                    help="the pull step's fresh processes of each build per configuration, each beside a limit of"
                         " its own; with --baseline, the to_arrow, memory and replay steps' rounds too")
    ap.add_argument("--reference-build", type=Path, default=ROOT / "build",
                    help="build tree of bench/pull_reference, the machine's limit of the pull (default: build)")
    ap.add_argument("--no-limit", action="store_true", help="skip the machine's limit in the pull step")
    ap.add_argument("--windows", metavar="STREAM_KB,CONNECTION_KB",
                    help="the HTTP/2 flow-control windows the library's clients grant, in KiB (default: the library's)")
    a = ap.parse_args()
    if a.windows:
        os.environ[WINDOWS_ENV] = a.windows
    if a.side:
        side = {"native": lambda: native_side(a.login, a.port, a.ca), "python": lambda: python_side(a.port, a.ca),
                "discard": lambda: discard_side(a.port, a.ca),
                "to_arrow": lambda: to_arrow_side(a.save_tables, a.compare_tables),
                "replay": lambda: replay_side(a.login, a.port, a.ca, a.recording),
                "memory": lambda: memory_side(a.login, a.port, a.ca),
                "road_memory": lambda: road_memory_side(a.login, a.port, a.ca, a.road),
                "stream_time": lambda: stream_time_side(a.login, a.port, a.ca, a.road),
                "accounting": lambda: accounting_side(a.login, a.port, a.ca),
                "timeline": lambda: timeline_side(a.login, a.port, a.ca)}[a.side]
        print(json.dumps(side()))
        return

    import tempfile

    from peers import certs, orva_stubs
    from peers.orva_chunks import b64
    from support.local_peers import AuvrelPeer, OrvaPeer

    mib = 1 << 20
    client_cpus, server_cpus = split_cpus(a)
    reference = a.reference_build / "bench" / "pull_reference"
    chunk_bench = a.reference_build / "bench" / "decode"
    needs_limit = "accounting" in a.steps.split(",") or ("pull" in a.steps.split(",") and not a.no_limit)
    if needs_limit and not (reference.exists() and chunk_bench.exists()):
        sys.exit(f"{reference} or {chunk_bench} is not built (make build), or pass --no-limit")
    steps = a.steps.split(",")
    if "to_arrow" in steps:
        arrow_step(a, client_cpus)
    if not {"replay", "pull", "memory", "stream", "timeline", "accounting"} & set(steps):
        return
    # The peers inherit this process's CPUs; the clients get theirs as they start.
    os.sched_setaffinity(0, server_cpus)
    common = orva_stubs.load().common
    counts = [int(x) for x in a.rows.split(",")]
    sizes = [None if x == "full" else int(x) for x in a.chunks.split(",")]
    loads = a.load.split(",")
    summary = []
    with AuvrelPeer.started() as login, tempfile.TemporaryDirectory(prefix="corvexa-bench-") as tmp:
        tls_dir = Path(tmp) if a.tls else None
        if tls_dir is not None:
            certs.write_bundle(tls_dir, ["localhost"], ["127.0.0.1"])
        print(f"transport: {'TLS' if a.tls else 'plain-text HTTP/2'}; client CPUs {cpu_list(client_cpus)},"
              f" server CPUs {cpu_list(server_cpus)}; {os.cpu_count()} CPUs on the machine", flush=True)
        if shared := cores_shared(client_cpus, server_cpus):
            print(f"note: client CPUs {cpu_list(shared)} share a core with a server CPU; they run slower"
                  " while the server is busy", flush=True)
        if "memory" in steps:
            memory_step(login, tls_dir, client_cpus, a)
        if "replay" in steps:
            replay_step(common, login, tls_dir, tmp, client_cpus, a)
        if "stream" in steps:
            raw, per_chunk = make_chunks(common, None)
            stream_time_step(raw, -(-REPLAY_ROWS // per_chunk), login, tls_dir, client_cpus, a)
        if "timeline" in steps:
            timeline_step(common, login, tls_dir, client_cpus, a)
        if "accounting" in steps:
            accounting_step(common, login, tls_dir, client_cpus, server_cpus, tmp, a)
        if "pull" not in steps:
            return
        for size in sizes:
            raw, per_chunk = make_chunks(common, size)
            chunks = b64(raw)
            label = f"{per_chunk:,}-row chunks" + (" (full-size)" if size is None else "")
            for load in loads:
                results, base_results = {}, {}
                for rows in counts:
                    chunk_count = max(1, round(rows / per_chunk))
                    with OrvaPeer.started(tls_dir=tls_dir) as orva, \
                            (Load(client_cpus) if load == "loaded" else contextlib.nullcontext()):
                        orva.scenario({METHOD: [{"chunks": chunks, "chunk_count": chunk_count}]})
                        port = ["--port", str(orva.port)]
                        if tls_dir is not None:
                            port += ["--ca", str(tls_dir / "ca.pem")]
                        discard = min((run_side(["--side", "discard", *port], client_cpus) for _ in range(WARM_RUNS)),
                                      key=lambda r: r["seconds"])
                        native_args = ["--side", "native", "--login", login.url, *port]
                        base_runs, own_runs, limits = [], [], []
                        chunks_file = Path(tmp) / "limit-chunks"
                        if not a.no_limit:
                            write_limit_chunks(chunks_file, raw, chunk_count)
                        for i in range(a.rounds):
                            # The builds take turns going first: the second of a pair meets a server
                            # warmed by the first, which favours its cold pull.
                            pair = [(base_runs, a.baseline), (own_runs, None)] if a.baseline else [(own_runs, None)]
                            for runs, build in pair[::-1] if i % 2 else pair:
                                runs.append(run_side(native_args, client_cpus, build))
                            if not a.no_limit:
                                receive = run_side(["--side", "discard", *port], client_cpus)
                                limits.append(limit_run(reference, chunks_file, client_cpus, server_cpus, receive,
                                                        chunk_bench))
                        native = median_run(own_runs)
                        baseline = median_run(base_runs) if base_runs else None
                        first = not a.no_python and rows == counts[0] and size == sizes[0] and load == loads[0]
                        python = run_side(["--side", "python", *port], client_cpus) if first else None
                        server_cpu_text = process_cpus(orva.proc.pid)
                    native["discard"] = discard["seconds"]
                    results[rows] = native
                    if baseline:
                        base_results[rows] = baseline
                    full = size is None
                    print(f"\n{native['rows']:,} quote rows, {chunk_count} {label}, {load}"
                          f" (client CPUs {native['cpus']}, server threads on {server_cpu_text})")
                    print(f"  grpcio, messages discarded      {discard['seconds']:7.3f} s  (best of {WARM_RUNS};"
                          f" the first message {discard['first_message'] * 1e3:.1f} ms after the call;"
                          f" warm on the same channel {discard['warm']:.3f} s)")
                    target = ("; target <= 1.5" if load == "quiet" else "; target <= 3") if full else ""
                    print(f"  corvexa pull into a typed list  {native['pull_seconds']:7.3f} s cold,"
                          f" {native['warm_pull']:.3f} s warm (best of {WARM_RUNS})"
                          f"  ({native['warm_pull'] / discard['seconds']:.1f}x the discarding client"
                          f"{target if rows == 1_000_000 else ''})")
                    print("  corvexa fresh process: imports, client, pull, to_pandas "
                          f" {native['fresh_seconds']:7.3f} s"
                          f"  (warm pull + to_pandas {native['warm_total']:.3f} s)")
                    print(f"  pull peak growth {native['pull_growth'] / mib:.1f} MiB"
                          f" / typed rows {native['typed_bytes'] / mib:.1f} MiB"
                          f" = {native['pull_growth'] / native['typed_bytes']:.2f}  (target <= 1.2)")
                    print(f"  iter(list) to its first row     {native['first_row_seconds'] * 1e3:7.3f} ms")
                    fault_runs = ([("baseline build", base_runs)] if baseline else []) + [("this build", own_runs)]
                    for name, runs in fault_runs:
                        print(f"  page faults of the pull, {name}: cold"
                              f" {' '.join(str(r['pull_faults']) for r in runs)}; warm (each of {WARM_RUNS} pulls)"
                              f" {' / '.join(' '.join(str(f) for f in r['warm_faults']) for r in runs)}")
                    if baseline:
                        print(f"  baseline build {a.baseline}: warm pull {median_of(base_runs, 'warm_pull'):.3f} s,"
                              f" cold {median_of(base_runs, 'pull_seconds'):.3f} s, peak growth"
                              f" {baseline['pull_growth'] / baseline['typed_bytes']:.2f}; this build / baseline:"
                              f" warm {median_of(own_runs, 'warm_pull') / median_of(base_runs, 'warm_pull'):.3f},"
                              f" cold {median_of(own_runs, 'pull_seconds') / median_of(base_runs, 'pull_seconds'):.3f}"
                              f"  (medians of {a.rounds} interleaved rounds; warm: {warm_list(own_runs)}"
                              f" against {warm_list(base_runs)}; cold: {warm_list(own_runs, 'pull_seconds')}"
                              f" against {warm_list(base_runs, 'pull_seconds')})")
                        print("  peak growth / typed rows of every round: "
                              + " ".join(f"{r['pull_growth'] / r['typed_bytes']:.2f}" for r in own_runs)
                              + " against " + " ".join(f"{r['pull_growth'] / r['typed_bytes']:.2f}" for r in base_runs))
                    if limits:
                        builds = ([(f"baseline build {a.baseline}", base_runs)] if base_runs else []) + \
                            [("this build", own_runs)]
                        print("\n".join(limit_lines(limits, builds)))
                    if python:
                        print(f"  pure Python grpcio + protobuf   {python['seconds']:7.3f} s  "
                              f"({python['seconds'] / native['fresh_seconds']:.1f}x the fresh corvexa pull +"
                              f" to_pandas, {python['seconds'] / native['warm_total']:.1f}x warm; target >= 30)")
                    summary.append((label, load, native))
                # Each larger pull beside the smallest of the same run: its warm time over the
                # smallest's, and its peak growth over its rows.
                lo = counts[0]
                if len(counts) > 1:
                    print(f"\nrows / {lo:,} rows ({label}, {load}): warm pull time (linear; target),"
                          " peak growth / rows")
                for hi in counts[1:]:
                    line = (f"  {hi:>11,}  {scaled_pull(results, hi, lo)}  (linear {hi / lo:.1f};"
                            f" target <= {hi / lo * 1.05:.1f}, peak <= 1.2)")
                    if base_results:
                        line += f";  baseline build {scaled_pull(base_results, hi, lo)}"
                    print(line)
    print("\nsummary: rows, chunks, load: warm pull / discarding client; pull peak growth / typed rows")
    for label, load, n in summary:
        print(f"  {n['rows']:>9,}  {label:<32} {load:<7} {n['warm_pull']:.3f} s / {n['discard']:.3f} s"
              f" = {n['warm_pull'] / n['discard']:4.1f}x;  {n['pull_growth'] / n['typed_bytes']:.2f}")


def scaled_pull(results: dict[int, dict], hi: int, lo: int) -> str:
    """The warm pull of `hi` rows over that of `lo` rows, and its peak growth over its rows."""
    return (f"{results[hi]['warm_pull'] / results[lo]['warm_pull']:6.2f},"
            f" {results[hi]['pull_growth'] / results[hi]['typed_bytes']:.2f}")


if __name__ == "__main__":
    main()
