"""How long a call made through asyncio.to_thread leaves the event loop without a tick,
against a floor: a thread that computes as long without the interpreter lock. Another
program's burst can lengthen any one try, so each figure is the best of several."""
import asyncio
import hashlib
import sys
import time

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


def best_gaps(call, floor=hash_a_long_buffer) -> tuple[float, float]:
    """The loop's shortest longest-gap over the tries: through the floor's thread, and
    through `call` made in a thread."""
    async def run():
        tries = []
        async with loop_ticks(every=0.001) as ticks:
            for _ in range(TRIES):
                tries.append((await timed(asyncio.to_thread(floor)), await timed(asyncio.to_thread(call))))
        return min(longest_gap(ticks, f) for f, _ in tries), min(longest_gap(ticks, c) for _, c in tries)

    return asyncio.run(run())


def assert_leaves_the_loop_ticking(call) -> None:
    """The call's gap is less than a switch interval (the turn the interpreter gives a
    thread of Python code) longer than the floor's."""
    floor, gap = best_gaps(call)
    assert gap < floor + sys.getswitchinterval(), {"floor_ms": floor * 1e3, "call_ms": gap * 1e3}


def assert_holds_the_loop_within(ratio: float, walk, call) -> None:
    """The call's gap is less than `ratio` times the gap of `walk`, Python code that walks
    the same input, from which the interpreter hands its lock over every switch interval."""
    floor, gap = best_gaps(call, floor=walk)
    assert gap < ratio * floor, {"walk_ms": floor * 1e3, "call_ms": gap * 1e3}
