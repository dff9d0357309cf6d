"""A call short of memory fails with MemoryError naming what it could not allocate, on
every road, and the process goes on: each case runs in a child interpreter whose address
space is limited (RLIMIT_AS) once its client exists, with every CPU of the machine allowed
and with two. Under such a limit the row store never reserves (untouched address space is
not free there), so a pull's rows are put together at its end, and that is the
allocation refused. A limit set before the interpreter starts (`ulimit -v`) is met by every
thread the client starts and by the client itself: the pull still fails alone, and the
process never ends in the C or C++ runtime for want of memory."""
from __future__ import annotations

import json
import re
import resource
import subprocess
import sys
import textwrap

import pytest

from peers.orva_chunks import b64
from peers.process import child_env, under_sanitizer
from support.endpoint_cases import CASES
from support.pages import page_text
from support.pulls import chunks_for

# The sanitizer runtime reserves terabytes of shadow address space: no limit fits it.
pytestmark = pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime needs an unlimited address space")

QUOTES = "option_history_quote"
CHUNK_ROWS = 10_000
CHUNKS = 300  # 3,000,000 rows, well over the room the limit leaves
# The rows put together, or a chunk's: whichever allocation the limit refuses first.
ROW_TEXT = (r"could not allocate ([\d.]+ [KMGT]?B for [\d,]+ QuoteTick rows"
            r"|memory to decode a response chunk of \d+ bytes)")

SCRIPT = textwrap.dedent('''
    import asyncio, json, os, resource, sys
    from types import SimpleNamespace

    login_url, orva_port, road, cpus, chunk_path = sys.argv[1:6]
    if int(cpus):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(cpus)])
    import corvexa
    from support.local_peers import client_config
    from support.process_memory import mapped_bytes

    def limit(room):
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + room, resource.RLIM_INFINITY))

    config = client_config(SimpleNamespace(url=login_url, ca_pem=None),
                           SimpleNamespace(port=int(orva_port), ca_pem=None))
    config.bulk_fetch = "off"
    if "WORKERS" in os.environ:
        config.worker_threads = int(os.environ["WORKERS"])
    client = corvexa.Client(api_key="k", config=config)
    md = client.market_data
    args = ("SPY", "20240119")
    with open(chunk_path, "rb") as f:
        chunk = f.read()

    async def awaited(make):
        return await make()

    def call():
        if road == "blocking":
            return md.option_history_quote(*args)
        if road == "builder":
            return md.option_history_quote_builder(*args).list()
        if road == "stream":
            kept = []  # every chunk's rows held, as a handler that gathers them would
            return md.option_history_quote_builder(*args).stream(kept.append)
        if road == "stream_counted":
            counted = []  # a handler that keeps nothing of the rows
            return md.option_history_quote_builder(*args).stream(lambda rows: counted.append(len(rows)))
        if road == "awaitable":
            return asyncio.run(awaited(lambda: md.option_history_quote_async(*args)))
        if road == "builder_async":
            return asyncio.run(awaited(md.option_history_quote_builder(*args).list_async))
        if road == "awaitable_without_threads":
            # A room smaller than a blocking-pool thread's stack (the stack limit, 8 MiB): the
            # pool can start no thread now.
            loop = asyncio.new_event_loop()
            limit(4 << 20)
            try:
                return len(loop.run_until_complete(awaited(lambda: md.option_history_quote_async(*args))))
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                loop.close()
        if road == "replay":
            return corvexa.decode_response_bytes("option_history_quote", [chunk] * int(sys.argv[6]))
        if road == "then_stream":
            # The road the pages give: the buffered pull refused, the same pull streamed.
            try:
                md.option_history_quote(*args)
                refused = None
            except MemoryError as e:
                refused = str(e)
            rows = [0]
            md.option_history_quote_builder(*args).stream(lambda chunk: rows.__setitem__(0, rows[0] + len(chunk)))
            return {"refused": refused, "streamed": rows[0]}
        rows = md.option_history_quote(*args)
        limit(32 << 20)
        return getattr(rows, road)()

    if road in ("blocking", "builder", "stream", "stream_counted", "awaitable", "builder_async", "replay",
                "then_stream") \
            and "CAPPED" not in os.environ:
        limit(256 << 20)
    try:
        result = call()
        out = {"type": None, "result": result if road in ("then_stream", "awaitable_without_threads") else None}
    except Exception as e:
        out = {"type": type(e).__name__, "text": str(e)}
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    client.close()
    print(json.dumps(out))
''')


@pytest.fixture(scope="module")
def quote_chunk(orva, common, tmp_path_factory):
    chunk = chunks_for(common, QUOTES, [CHUNK_ROWS])[0]
    path = tmp_path_factory.mktemp("oom") / "chunk.bin"
    path.write_bytes(chunk)
    return path


def run_child(auvrel, orva, quote_chunk, road: str, cpus: int, cap: int | None = None, chunks: int = CHUNKS,
              **env_vars: str) -> dict:
    """The child's outcome; with `cap`, its address space is limited to that many bytes
    from before the interpreter starts, as `ulimit -v` does. `env_vars` go to its
    environment (WORKERS: the client's worker_threads)."""
    auvrel.reset()
    orva.scenario({CASES[QUOTES].rpc: [{"chunks": b64([quote_chunk.read_bytes()]), "chunk_count": chunks}]})
    env = child_env(PYTHONPATH=":".join(sys.path), **({"CAPPED": "1"} if cap else {}), **env_vars)

    def capped() -> None:
        if cap:
            resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))

    out = subprocess.run([sys.executable, "-c", SCRIPT, auvrel.url, str(orva.port), road, str(cpus),
                          str(quote_chunk), str(chunks)],
                         capture_output=True, text=True, env=env, timeout=180, preexec_fn=capped)
    # The child ends by its own normal exit: never an abort in the C library.
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# A MemoryError that names what could not be allocated, whichever allocation it was.
NAMED = r"could not allocate \S.+"

# What each road's MemoryError says it could not allocate.
TEXTS = {
    "blocking": ROW_TEXT,
    "builder": ROW_TEXT,
    "stream": ROW_TEXT,
    "awaitable": ROW_TEXT,
    "builder_async": ROW_TEXT,
    "replay": ROW_TEXT,
    "to_arrow": r"could not allocate [\d.]+ [KMGT]?B for 3,000,000 QuoteTick rows as Arrow columns",
}
# What an awaitable's MemoryError says when its outcome could not be handed to its loop.
HAND_OFF_TEXT = "could not allocate memory to hand the result to its event loop"


# The limit comes once the client's threads run, so the room is what the call may use. The
# C library's allocator tries an allocation its arena refused again in another one, which
# it makes anew while it has fewer than eight per CPU, each reserving 64 MiB of the room:
# with a thread per CPU, a few such retries can leave the process no room at all, and an
# awaitable's outcome then cannot reach its event loop (handing it over allocates): it fails
# with the hand-off's MemoryError instead of the call's. On those roads its arenas are held
# to a few, so that what fills the room is the call's own data.
@pytest.mark.parametrize("cpus", [0, 2], ids=["every_cpu", "two_cpus"])
@pytest.mark.parametrize("road", list(TEXTS))
def test_a_call_short_of_memory_fails_with_memory_error_naming_it(auvrel, orva, quote_chunk, road, cpus):
    arenas = {"MALLOC_ARENA_MAX": "4"} if road in ("awaitable", "builder_async") else {}
    got = run_child(auvrel, orva, quote_chunk, road, cpus, **arenas)
    assert got["type"] == "MemoryError", got
    assert re.fullmatch(TEXTS[road], got["text"]), got


# Caps around the sizes where, before, a thread's first throw or the event loop's last
# allocation ended the process in about one run of ten on a machine with many CPUs.
@pytest.mark.parametrize("cap_mib", [512, 640, 768])
@pytest.mark.parametrize("road", ["blocking", "awaitable", "replay"])
def test_a_cap_from_the_start_fails_the_call_alone(auvrel, orva, quote_chunk, road, cap_mib):
    for _ in range(2):
        got = run_child(auvrel, orva, quote_chunk, road, 0, cap=cap_mib << 20)
        assert got["type"] == "MemoryError", got
        assert re.fullmatch(TEXTS[road], got["text"]), got


def test_an_awaitable_settles_when_the_process_can_start_no_thread(auvrel, orva, quote_chunk):
    # Its outcome reaches the event loop through a thread of the blocking pool: one is kept
    # from the client's start, so neither the conversion nor the hand-off waits for a thread
    # that can never start.
    # A hand-off refused for want of room, then dropped for its MemoryError, settles it too.
    got = run_child(auvrel, orva, quote_chunk, "awaitable_without_threads", 0, chunks=1)
    assert got == {"type": None, "result": CHUNK_ROWS} or re.fullmatch(ROW_TEXT + "|" + HAND_OFF_TEXT,
                                                                      got.get("text", "")), got


def test_a_pull_too_large_for_memory_goes_through_the_stream_road_the_pages_give(auvrel, orva, quote_chunk):
    # docs/pypi.md and docs/streaming.md: the buffered pull fails alone with the MemoryError
    # they quote, the process goes on, and the same builder's stream() gets through. Its
    # arenas are held to a few, as on the awaitable roads above: on a loaded machine the
    # refused pull's threads met in the allocator often enough that the allocator made an
    # arena for each (64 MiB of the room apiece); those outlive the pull and left the
    # stream's chunks no room, about one run in forty.
    got = run_child(auvrel, orva, quote_chunk, "then_stream", 0, MALLOC_ARENA_MAX="4")
    assert got["type"] is None, got
    quoted = set()
    for page in ("docs/pypi.md", "docs/streaming.md"):
        text = page_text(page)
        quoted |= set(re.findall(r"could not allocate [\d.]+ [KMGT]?B for [\d,]+ QuoteTick rows", text))
        assert "stream(handler)" in text and "the process goes on" in text, page
    assert len(quoted) == 1, quoted
    # The example's form; what was refused is the rows of the pull or of one of its chunks.
    assert re.fullmatch(r"could not allocate [\d.]+ [KMGT]?B for [\d,]+ QuoteTick rows", got["result"]["refused"]), got
    assert got["result"]["streamed"] == CHUNKS * CHUNK_ROWS


# Each thread that allocates reserves an allocator arena of the cap, so the threads are
# sized to the cap: a pull of 2,000,000 rows that fits on two CPUs (about 750 MiB at its
# peak, 320 MiB streamed) fits under the same cap on every CPU.
@pytest.mark.serial  # each child holds most of its cap
@pytest.mark.parametrize(("road", "cap_mib"), [("blocking", 1536), ("stream_counted", 768)])
def test_a_pull_that_fits_under_a_cap_on_two_cpus_fits_on_every_cpu(auvrel, orva, quote_chunk, road, cap_mib):
    for cpus in (2, 0):
        got = run_child(auvrel, orva, quote_chunk, road, cpus, cap=cap_mib << 20, chunks=200)
        assert got["type"] is None, (cpus, got)


# Each worker costs the cap an allocator arena and a stack (about 70 MiB of it), so a
# worker count set by hand is held to the cap's room as the library's own counts are.
# Taken as given, 24 workers filled 512 MiB or 768 MiB before the call's own data did,
# and a small allocation refused inside the event loop's code or the C++ runtime's
# exception pool ended the process (about one run of five under 512 MiB, one of twenty
# under 768 MiB) or left the call waiting, or a task failed with a bare std::bad_alloc;
# under 1 GiB none of these counts left the pull room to fit. Counted, never timed: under
# the smaller caps every run ends in its rows or in a MemoryError naming what it could not
# allocate, and under 1 GiB, where two workers fit the pull, in its rows.
CAPPED_WORKERS = [(cap_mib, workers) for cap_mib in (512, 768, 1024) for workers in (8, 16, 24)]


@pytest.mark.serial  # each child holds most of its cap
@pytest.mark.parametrize("road", ["blocking", "awaitable"])
@pytest.mark.parametrize(("cap_mib", "workers"), CAPPED_WORKERS, ids=[f"{c}MiB-{w}" for c, w in CAPPED_WORKERS])
def test_workers_set_by_hand_under_a_cap_end_in_the_rows_or_a_memory_error_naming_it(auvrel, orva, quote_chunk, road,
                                                                                     cap_mib, workers):
    for _ in range(4):
        got = run_child(auvrel, orva, quote_chunk, road, 0, cap=cap_mib << 20, chunks=200, WORKERS=str(workers))
        if cap_mib >= 1024:
            assert got["type"] is None, got
        else:
            assert got["type"] is None or (got["type"] == "MemoryError" and re.fullmatch(NAMED, got["text"])), got


# Held to the room two CPUs have, twelve workers set by hand fit a pull under a cap as
# two CPUs do, whether or not the application lets its threads share a few arenas
# (glibc's MALLOC_ARENA_MAX, which the library never sets itself).
@pytest.mark.serial  # each child holds most of its cap
@pytest.mark.parametrize("arenas", [None, "2"])
def test_workers_set_by_hand_fit_under_a_cap_as_two_cpus_do(auvrel, orva, quote_chunk, arenas):
    env_vars = {"WORKERS": "12", **({"MALLOC_ARENA_MAX": arenas} if arenas else {})}
    got = run_child(auvrel, orva, quote_chunk, "blocking", 0, cap=1024 << 20, chunks=200, **env_vars)
    assert got["type"] is None, got


# Without the fix a refused queue ends the child in std::terminate (a noexcept release).
LET_GO = textwrap.dedent('''
    import sys, _corvexa_testing
    obj = object()
    before = sys.getrefcount(obj)
    _corvexa_testing._debug_let_go_without_the_lock(obj, sys.argv[1] == "refused")
    print(sys.getrefcount(obj) - before, flush=True)
''')


@pytest.mark.parametrize(("queue", "left"), [("free", 0), ("refused", 2)])
def test_a_reference_let_go_without_the_lock_when_memory_is_short_is_kept_not_fatal(queue, left):
    # Both releases queue their decref for the lock's next holder; with no room to queue
    # it, the reference is kept (a leak of one object) and the process goes on.
    out = subprocess.run([sys.executable, "-c", LET_GO, queue], capture_output=True, text=True, timeout=60,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(left)], (out.stdout, out.stderr)
