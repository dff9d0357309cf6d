"""How long a call made through asyncio.to_thread leaves the event loop without a tick,
against a floor: a thread that computes as long without the interpreter lock. Another
program's burst can lengthen any one try, so each figure is the best of several. A call
that works through a list under the lock is also held to the handovers it made between
the list's slices, counted on its own thread: a gap alone cannot tell a call that never
hands the lock over from one that does, once the whole call is short."""
import asyncio
import contextlib
import hashlib
import os
import statistics
import subprocess
import sys
import time

import _corvexa_testing as hooks
import pytest

from peers.process import under_sanitizer
from support.streaming import loop_ticks

HASHED = bytes(16 << 20)
TRIES = 7


def hash_a_long_buffer() -> None:
    """Computes for a while (8 ms here) without the interpreter lock, which hashlib lets go
    of over a long buffer."""
    hashlib.sha256(HASHED)


def longest_gap(ticks: list[float], span: tuple[float, float]) -> float:
    """The longest time within `span` that the loop went without a tick."""
    edges = [span[0], *(t for t in ticks if span[0] < t < span[1]), span[1]]
    return max(b - a for a, b in zip(edges, edges[1:]))


async def timed(awaitable) -> tuple[float, float]:
    """The span of `awaitable`, up to its result: a large one is let go of after it."""
    began = time.monotonic()
    result = await awaitable
    ended = time.monotonic()
    del result
    return began, ended


def skip_under_sanitizers() -> None:
    if under_sanitizer():
        pytest.skip("under the sanitizers the module's instrumented code, and the sanitizer's allocator the "
                    "interpreter then uses (a whole copy of the list's references takes five times as long), run "
                    "several times slower than the uninstrumented floor the row compares with")


def a_python_list(n: int) -> list[tuple[str, str]]:
    """A list of `n` new tuples built by Python code, which the interpreter hands its lock
    away from once a thread waiting for it has asked (after a switch interval)."""
    return [("quote", f"S{i}") for i in range(n)]


def handovers_between_slices(items: int) -> int:
    """The fewest times a call that works through `items` under the interpreter lock offers
    it to a waiting thread: between every two of the module's slices."""
    return max(0, -(-items // hooks._debug_list_slice) - 1)


def counting_handovers(call, counts: list[int]):
    """`call`, which adds to `counts` how many times it offered the lock, on its thread."""
    def counted():
        before = hooks._debug_handovers()
        try:
            return call()
        finally:
            counts.append(hooks._debug_handovers() - before)
    return counted


def assert_handed_over_between_slices(counts: list[int], items: int) -> None:
    assert counts and min(counts) >= handovers_between_slices(items), {
        "handovers": counts, "at_least": handovers_between_slices(items)}


def best_gaps(call, floor=hash_a_long_buffer) -> tuple[float, float]:
    """The loop's shortest longest-gap over the tries: through `floor` made in a thread,
    and through `call` made in a thread."""
    async def run():
        tries = []
        async with loop_ticks(every=0.001) as ticks:
            for _ in range(TRIES):
                tries.append((await timed(asyncio.to_thread(floor)), await timed(asyncio.to_thread(call))))
        return min(longest_gap(ticks, f) for f, _ in tries), min(longest_gap(ticks, c) for _, c in tries)

    return asyncio.run(run())


# How many switch intervals the loop's thread may wait for the lock beyond the floor: its
# own (it asks for the lock only once its interval has run out, and gets it at the end of
# the slice under way), and one more for each other thread of the process that waits for
# the lock too (a session's dispatcher, a pool's thread) and is handed it first. Measured on
# 15 CPUs with nothing else running: a symbol list of 300,001 left 6.2 ms against a floor
# of 1.1 ms, the whole call taking 22 ms; 300,000 subscriptions handed back left 11-14 ms
# in most runs and up to 21 ms, against a Python list's 6.3 ms, where a call that never
# handed the lock over leaves 19-26 ms. So for a short call the timing cannot tell the two
# apart: the count of handovers is the judge of that, and the timing judges a call that
# holds the lock far longer than a slice.
MISSED_HANDOVERS = 3


def assert_leaves_the_loop_ticking(call, items: int | None = None) -> None:
    """The call's gap is less than MISSED_HANDOVERS switch intervals (the turn the
    interpreter gives a thread of Python code) longer than the floor's; with `items`, each
    try offered the lock between every two slices of as many items too."""
    counts: list[int] = []
    floor, gap = best_gaps(counting_handovers(call, counts))
    if items is not None:
        assert_handed_over_between_slices(counts, items)
    assert gap < floor + MISSED_HANDOVERS * sys.getswitchinterval(), {"floor_ms": floor * 1e3, "call_ms": gap * 1e3}


def assert_holds_the_loop_within(ratio: float, walk, call, items: int | None = None) -> None:
    """The call's gap is less than `ratio` times the gap of `walk`, Python code that walks
    the same input, from which the interpreter hands its lock over every switch interval,
    and one switch interval more; with `items`, each try offered the lock between every two
    slices of as many items too."""
    counts: list[int] = []
    floor, gap = best_gaps(counting_handovers(call, counts), floor=walk)
    if items is not None:
        assert_handed_over_between_slices(counts, items)
    bound = ratio * floor + (MISSED_HANDOVERS - 1) * sys.getswitchinterval()
    assert gap < bound, {"walk_ms": floor * 1e3, "call_ms": gap * 1e3, "bound_ms": bound * 1e3}


# How much longer than a Python list's the gap of a call that builds under the lock may be:
# a handover missed once costs another switch interval on a loaded machine. That slack is
# no test of the handovers themselves: a call that never handed the lock over left a gap
# only about twice as long as the Python list's (300,000 subscriptions, 15 ms against
# 8-9 ms), which the count of handovers each row also asserts tells apart.
PYTHON_LIST_SLACK = 2


def assert_hands_the_lock_over_as_python_does(call, n: int) -> None:
    """A call that works with the interpreter lock held, for a list of `n`, offers the lock
    between every two slices, and leaves the loop a gap within PYTHON_LIST_SLACK of the gap
    that building a Python list of `n` does: the loop's thread waits its switch interval
    for the lock either way, and no longer."""
    assert_holds_the_loop_within(PYTHON_LIST_SLACK, lambda: a_python_list(n), call, items=n)


def this_process_threads() -> list[int]:
    return [int(tid) for tid in os.listdir("/proc/self/task")]


HOG_BOUND_S = 300


@contextlib.contextmanager
def beside_a_cpu_hog():
    """Every thread of this process confined to one CPU, and a process that does nothing
    but compute on that CPU too, for the block; each thread's CPUs are given back after."""
    given = os.sched_getaffinity(0)
    cpu = min(given)
    saved = {}
    hog = None
    try:
        for tid in this_process_threads():
            with contextlib.suppress(OSError):  # a thread that ended meanwhile
                saved[tid] = os.sched_getaffinity(tid)
                os.sched_setaffinity(tid, {cpu})
        # Started from this thread, now on that CPU alone, the hog inherits the CPU; it
        # ends on its own after HOG_BOUND_S should this process die before it ends it.
        script = f"import time\nend = time.monotonic() + {HOG_BOUND_S}\nwhile time.monotonic() < end: pass"
        hog = subprocess.Popen([sys.executable, "-c", script])
        yield
    finally:
        if hog is not None:
            hog.kill()
            hog.wait()
        for tid in this_process_threads():
            with contextlib.suppress(OSError):
                os.sched_setaffinity(tid, saved.get(tid, given))


def gaps_in_a_row(call, calls: int = 5) -> list[float]:
    """The loop's longest gap through each of `calls` calls of `call` made in a thread one
    after another, every result kept until the last has returned."""
    async def run():
        kept, spans = [], []
        async with loop_ticks(every=0.001) as ticks:
            for _ in range(calls):
                began = time.monotonic()
                kept.append(await asyncio.to_thread(call))
                spans.append((began, time.monotonic()))
        return [longest_gap(ticks, span) for span in spans]

    return asyncio.run(run())


# Runs of five calls, interleaved with as many runs of five Python lists: a call that holds
# the lock too long does so in every run, where another program's burst lengthens one. The
# Python runs' longest gaps themselves differ by two or three times on a busy machine (9
# to 24 ms on two CPUs beside CI's background builds), so the calls' best run is held to
# their median, not to the luckiest.
ROWS_IN_A_ROW = 3


def assert_each_call_in_a_row_hands_the_lock_over_as_python_does(call, n: int) -> None:
    """Each of five calls in a row, every result kept, offers the lock between every two
    slices of `n`, and leaves the loop a gap within PYTHON_LIST_SLACK of the longest that
    five Python lists of `n` made so leave, and the switch intervals of the other threads
    that wait for the lock: the calls' best of ROWS_IN_A_ROW runs against the median of as
    many Python runs."""
    floors, runs, counts = [], [], []
    for _ in range(ROWS_IN_A_ROW):
        floors.append(max(gaps_in_a_row(lambda: a_python_list(n))))
        runs.append(gaps_in_a_row(counting_handovers(call, counts)))
    assert_handed_over_between_slices(counts, n)
    floor = statistics.median(floors)
    gaps = min(runs, key=max)
    bound = floor * PYTHON_LIST_SLACK + (MISSED_HANDOVERS - 1) * sys.getswitchinterval()
    assert max(gaps) < bound, {"python_list_ms": [f * 1e3 for f in floors], "bound_ms": bound * 1e3,
                               "calls_ms": [[g * 1e3 for g in run] for run in runs]}
