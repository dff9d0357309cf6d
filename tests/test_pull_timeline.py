"""The pull timeline the benchmarks record through the test module: off unless started, and
when started, one pull's request, reads, messages, lent chunks and decodes as they happened."""
from __future__ import annotations

import time

import _corvexa_testing as hooks

from peers.orva_chunks import b64
from support.endpoint_cases import CASES
from support.pulls import chunks_for

QUOTES = "option_history_quote"


def pull(client, orva, chunks):
    orva.scenario({CASES[QUOTES].rpc: [{"chunks": b64(chunks)}]})
    return getattr(client.market_data, f"{QUOTES}_builder")(*CASES[QUOTES].required).list()


def test_nothing_is_recorded_unless_started_and_nothing_after_it_stops(one_stream_client, orva, common):
    chunks = chunks_for(common, QUOTES, [2_000] * 3)
    hooks._debug_timeline_stop()
    pull(one_stream_client, orva, chunks)
    assert hooks._debug_timeline_stop() == []
    hooks._debug_timeline_start()
    hooks._debug_timeline_stop()
    pull(one_stream_client, orva, chunks)
    assert hooks._debug_timeline_stop() == []


def test_a_pull_is_recorded_from_its_first_read_to_its_result(one_stream_client, orva, common):
    # More chunks than the decode pool has threads, so most are lent and decoded apart.
    sizes = [6_000] * 8
    chunks = chunks_for(common, QUOTES, sizes)
    hooks._debug_timeline_start()
    started = time.perf_counter_ns()
    rows = pull(one_stream_client, orva, chunks)
    ended = time.perf_counter_ns()
    seen = hooks._debug_timeline_events()  # what was recorded, recording still on
    events = hooks._debug_timeline_stop()
    assert events[:len(seen)] == seen and seen
    assert len(rows) == sum(sizes)
    assert all(started <= ns <= ended for ns, *_ in events)
    marks = [mark for _, _, mark, *_ in events]
    # The request's stream is opened once and its bytes written before the first message is framed.
    assert marks.count("requested") == 1
    assert marks.index("requested") < marks.index("sent") < marks.index("framed")
    # Every message's bytes were read, each message framed once, in the order it was sent.
    assert sum(v for _, _, mark, v, *_ in events if mark == "received") >= sum(len(c) for c in chunks)
    framed = [v for _, _, mark, v, *_ in events if mark == "framed"]
    assert framed == [len(c) for c in chunks]
    # Each lent chunk is decoded exactly once, its end after its start on the same thread.
    queued = [v for _, _, mark, v, *_ in events if mark == "queued"]
    assert queued and len(set(queued)) == len(queued)
    starts = {v: (ns, tid) for ns, tid, mark, v, *_ in events if mark == "decode_start"}
    ends = {v: (ns, tid) for ns, tid, mark, v, *_ in events if mark == "decode_end"}
    assert marks.count("decode_start") == marks.count("decode_end") == len(starts) == len(ends)
    assert set(queued) <= set(starts) == set(ends)
    assert all(starts[i][0] <= ends[i][0] and starts[i][1] == ends[i][1] for i in starts)
    # The collection's end comes after every decode, the result last.
    assert marks.count("settled") == marks.count("collected") == 1
    assert marks.index("settled") < marks.index("collected")
    settled = next(ns for ns, _, mark, *_ in events if mark == "settled")
    assert all(ns <= settled for ns, _ in ends.values())
    # A wait for a chunk is a pool thread's decode of it, ended before the wait is.
    waits = {v: (ns, tid) for ns, tid, mark, v, *_ in events if mark == "wait_start"}
    waited = {v: (ns, tid) for ns, tid, mark, v, *_ in events if mark == "wait_end"}
    assert set(waits) == set(waited) <= set(starts)
    for i, (ns, tid) in waits.items():
        assert waited[i][1] == tid != starts[i][1] and ns <= waited[i][0] and ends[i][0] <= waited[i][0]
    # The rows are reserved at most once, before the collection ends.
    assert marks.count("reserved") <= 1
    assert all(v > 0 and ns <= settled for ns, _, mark, v, *_ in events if mark == "reserved")
    # Each thread's faults and system time so far never fall.
    by_thread: dict[int, list[tuple[int, int]]] = {}
    for _, tid, _, _, faults, sys_us in events:
        by_thread.setdefault(tid, []).append((faults, sys_us))
    for seen_by_one in by_thread.values():
        assert all(a[0] <= b[0] and a[1] <= b[1] for a, b in zip(seen_by_one, seen_by_one[1:]))
