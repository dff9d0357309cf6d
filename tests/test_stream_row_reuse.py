"""While a streamed pull runs, the memory of its row class's freed row objects is kept and
the next chunk's rows are made in it; the stream's end hands it back. A row the handler
keeps holds its values whatever is made after it, an object of a subclass never lends its
memory to a row, and once `stream(handler)` or `stream_async(handler)` has returned, the
rows' memory is no longer held."""
from __future__ import annotations

import gc
import tracemalloc

import pytest

import corvexa
from support.pulls import chunks_for, quote_builder, serve, stream_with

QUOTE = "option_history_quote"
FORMS = ["stream", "stream_async"]


class Sub(corvexa.QuoteTick):
    """A subclass: its objects carry a dict and the collector's header."""


@pytest.mark.parametrize("form", FORMS)
def test_rows_a_handler_keeps_hold_their_values_while_later_rows_reuse_freed_ones(one_stream_client, orva, common,
                                                                                  form):
    serve(orva, QUOTE, chunks_for(common, QUOTE, [700, 1, 900, 0, 650]))
    b = quote_builder(one_stream_client)
    expected = [repr(r) for r in b.list()]
    seen: list[str] = []
    kept: list[tuple[int, corvexa.QuoteTick]] = []

    def handler(rows):
        for r in rows:
            if len(seen) % 3 == 0:
                kept.append((len(seen), r))
            seen.append(repr(r))
            # Objects made and freed beside the rows: one of the class itself from its
            # constructor, whose memory a later row may take, and one of a subclass, whose
            # memory no row may.
            made, sub = corvexa.QuoteTick(bid=r.bid, ask=r.ask), Sub(bid=r.bid)
            sub.note = made
            assert (made.bid, sub.bid) == (r.bid, r.bid)
            del made, sub

    stream_with(form, b, handler)
    assert seen == expected
    assert [(i, repr(r)) for i, r in kept] == [(i, expected[i]) for i in range(0, len(expected), 3)]


@pytest.mark.parametrize("form", FORMS)
def test_a_streamed_pulls_row_memory_is_handed_back_when_it_returns(one_stream_client, orva, common, form):
    sizes = [5000, 5000, 5000, 5000]
    serve(orva, QUOTE, chunks_for(common, QUOTE, sizes))
    b = quote_builder(one_stream_client)
    counted: list[int] = []

    def handler(rows):
        counted.append(sum(1 for r in rows if r.bid >= 0))

    # A first pull makes the caches outside the measure; a list, as the memory a stream
    # kept and did not hand back would serve the next one unseen.
    handler(b.list())
    counted.clear()
    gc.collect()
    tracemalloc.start()
    try:
        stream_with(form, b, handler)
        gc.collect()
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert counted == sizes
    # The rows of a chunk alone are some 5000 * 112 bytes: what a pull left held would be
    # at least that.
    assert held < 256 * 1024
