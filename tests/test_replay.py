"""decode_response_bytes: recorded response messages replayed into the typed list a live pull
gives, with the decoder's errors for damaged recordings."""
from __future__ import annotations

import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import zstandard

import corvexa
from corvexa import decode_response_bytes
from peers.orva_chunks import b64, table_chunk
from peers.process import child_env
from support.endpoint_cases import CASES, NAMES
from support.pulls import chunks_for

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "gen"))
import builders  # noqa: E402
import gen_replay  # noqa: E402
import tables  # noqa: E402

PRICE = ["ms_of_day", "price", "date"]


def price_row(i: int, symbol: str | None = None):
    cells = [("number", 34_200_000 + i), ("price", (4_500_000 + i, 6)), ("number", 20240102)]
    return cells if symbol is None else [("text", symbol), *cells]


@pytest.fixture(scope="module")
def returns():
    _, endpoints = tables.load_endpoints()
    return gen_replay.load_returns(endpoints, tables.load_ticks(), builders.load_builders())


@pytest.mark.parametrize("name", NAMES)
def test_replayed_recording_equals_the_live_pull(one_stream_client, orva, common, name):
    chunks = chunks_for(common, name, [0, 3, 2, 4])
    orva.scenario({CASES[name].rpc: [{"chunks": b64(chunks)}]})
    # The builder's list() is the typed list for every endpoint (some view methods give a
    # plain list), and one request, so the rows are the ones sent.
    builder = getattr(one_stream_client.market_data, f"{name}_builder")(*CASES[name].required)
    live = builder.timeout_ms(10_000).list()
    replayed = decode_response_bytes(name, chunks)
    assert type(replayed) is type(live) and len(replayed) == len(live) == 9
    assert [repr(r) for r in replayed] == [repr(r) for r in live]
    assert replayed.to_arrow().equals(live.to_arrow())


QUOTES = "option_history_quote"


# Chunks of many rows, and more of them than the decode pool has threads: they are decoded
# apart and folded back in order, as a live pull's are. Empty chunks and chunks without a
# header list (every other one is compressed) are read in their place.
@pytest.mark.parametrize("sizes", [[6_000] * 8, [20_000, 0, 15_000, 1, 30_000, 12_000]])
def test_a_long_recording_replays_into_the_pulled_rows(one_stream_client, orva, common, sizes):
    chunks = chunks_for(common, QUOTES, sizes)
    chunks[2] = table_chunk(common, [], [])
    orva.scenario({CASES[QUOTES].rpc: [{"chunks": b64(chunks)}]})
    live = getattr(one_stream_client.market_data, f"{QUOTES}_builder")(*CASES[QUOTES].required).list()
    replayed = decode_response_bytes(QUOTES, chunks)
    assert len(replayed) == len(live) == sum(sizes) - sizes[2]
    assert replayed.to_arrow().equals(live.to_arrow())


def test_every_row_returning_endpoint_replays_into_its_class_and_text_lists_are_unknown(returns):
    assert len(gen_replay.replayable(returns)) == 52
    for name, cls in returns.items():
        if cls == gen_replay.STRING_LIST:
            with pytest.raises(ValueError, match=f"unknown endpoint `{name}`"):
                decode_response_bytes(name, [])
        else:
            empty = decode_response_bytes(name, [])
            assert type(empty) is getattr(corvexa, cls + "List") and len(empty) == 0, name


def test_rows_join_across_chunks_under_the_first_non_empty_headers(common):
    chunks = [table_chunk(common, [], [price_row(0)]), table_chunk(common, [], [price_row(1)], compress=True),
              table_chunk(common, PRICE, [price_row(2)]), table_chunk(common, [], [price_row(3)])]
    rows = decode_response_bytes("index_history_price", chunks)
    assert type(rows) is corvexa.PriceTickList
    assert [r.ms_of_day for r in rows] == [34_200_000, 34_200_001, 34_200_002, 34_200_003]
    assert rows[0].price == 450.0 and rows[3].date == 20240102
    assert rows.to_arrow().column_names == PRICE


def test_a_live_pull_fails_at_rows_before_any_header_list_as_a_streamed_one_does(one_stream_client, orva, common):
    # A replay reads them under the list a later chunk brings (above); every road of a live
    # pull reads them under none and fails at their chunk, whatever comes later.
    name = "index_history_price"
    chunks = [table_chunk(common, [], [price_row(0)]), table_chunk(common, PRICE, [price_row(1)], compress=True)]
    orva.scenario({CASES[name].rpc: [{"chunks": b64(chunks)}] * 3})
    builder = getattr(one_stream_client.market_data, f"{name}_builder")(*CASES[name].required).timeout_ms(10_000)
    seen = []
    errors = []
    for road in (builder.list, lambda: builder.stream(seen.append)):
        with pytest.raises(corvexa.VelquorError) as failed:
            road()
        errors.append(str(failed.value))
    assert seen == []
    assert errors[0] == errors[1]
    assert "required column `ms_of_day` missing from 1-row DataTable; available headers: " in errors[0]
    assert len(decode_response_bytes(name, chunks)) == 2


@pytest.mark.parametrize("symbols,column", [
    (["SPX", "SPX"], ["SPX", "SPX"]),  # one symbol for the whole response
    (["SPX", "NDX"], ["SPX", "NDX"]),  # one per row
    ([], []),                          # a root column but no rows: a single empty symbol
])
def test_the_root_column_gives_the_response_symbols(common, symbols, column):
    rows = [price_row(i, s) for i, s in enumerate(symbols)]
    table = decode_response_bytes("index_history_price", [table_chunk(common, ["root", *PRICE], rows)]).to_arrow()
    assert table.column_names == ["symbol", *PRICE]
    assert table.column("symbol").to_pylist() == column


def test_a_contract_list_keeps_its_own_symbol_column(common):
    chunk = table_chunk(common, ["root", "expiration", "strike", "right"],
                        [[("text", "SPY"), ("number", 20240119), ("price", (4_500_000, 6)), ("text", "C")]])
    contracts = decode_response_bytes("option_list_contracts", [chunk])
    assert type(contracts) is corvexa.OptionContractList
    assert contracts.to_arrow().column_names == ["symbol", "expiration", "strike", "right"]
    assert contracts[0].symbol == "SPY" and contracts[0].right == "C"


def response(common, payload: bytes, **fields) -> bytes:
    msg = common.ResponseData(compressed_data=payload, **{k: v for k, v in fields.items() if k != "algo"})
    if "algo" in fields:
        msg.compression_description.algo = fields["algo"]
    return msg.SerializeToString()


def damaged(common) -> dict[str, tuple[list[bytes], type, str]]:
    good = table_chunk(common, PRICE, [price_row(0)])
    table = common.DataTable()
    table.headers.extend(PRICE)
    payload = table.SerializeToString()
    big = b"\x0a\x03abc" * (4_194_304 // 5 + 1)  # headers "abc", over 4,194,304 bytes in all
    prefix = "decode_response_bytes: chunk "
    return {
        "truncated message": ([good, good, good[:-3]], ValueError,
                              prefix + "2 is not a valid proto::ResponseData: failed to decode Protobuf message: "),
        "corrupt zstd payload": ([good, response(common, b"\x28\xb5\x2f\xfd garbage", algo=1, original_size=64)],
                                 RuntimeError, prefix + "1 decode failed: "),
        "unknown compression": ([response(common, payload, algo=7, original_size=len(payload))], RuntimeError,
                                prefix + "0 decode failed: "),
        "payload over the limit": ([response(common, big)], RuntimeError, prefix + "0 decode failed: "),
        "negative announced size": ([response(common, zstandard.ZstdCompressor().compress(payload), algo=1,
                                              original_size=-1)], RuntimeError, prefix + "0 decode failed: "),
        "corrupt table": ([response(common, b"\x12\x05\x0a")], RuntimeError, prefix + "0 decode failed: "),
        "headers reordered": ([good, table_chunk(common, ["price", "ms_of_day", "date"], [])], RuntimeError,
                              prefix + "1 header drift: first [ms_of_day,price,date] != chunk [price,ms_of_day,date]"),
        "one header more": ([good, table_chunk(common, [*PRICE, "x"], [])], RuntimeError,
                            prefix + "1 header drift: first [ms_of_day,price,date] != chunk [ms_of_day,price,date,x]"),
        "required column missing": ([table_chunk(common, ["ms_of_day", "date"], [price_row(0)[::2]])], RuntimeError,
                                    "required column `price` missing from 1-row DataTable; available headers: "
                                    "ms_of_day,date"),
    }


@pytest.mark.parametrize("case", ["truncated message", "corrupt zstd payload", "unknown compression",
                                  "payload over the limit", "negative announced size", "corrupt table",
                                  "headers reordered", "one header more", "required column missing"])
def test_damaged_recordings_raise_the_decoder_errors(common, case):
    chunks, error, text = damaged(common)[case]
    with pytest.raises(error) as info:
        decode_response_bytes("index_history_price", chunks)
    assert type(info.value) is error
    assert str(info.value).startswith(text), str(info.value)
    if case.startswith(("headers", "one header", "required")):
        assert str(info.value) == text


LOGGED_REPLAY = textwrap.dedent("""
    import logging, pickle, sys
    import corvexa

    class Count(logging.Handler):
        seen = 0

        def emit(self, record):
            Count.seen += 1

    logger = logging.getLogger("corvexa.orva.decode.headers")
    logger.setLevel(1)
    logger.addHandler(Count())
    rows = corvexa.decode_response_bytes(sys.argv[2], pickle.load(open(sys.argv[1], "rb")))
    print(len(rows), Count.seen > 0)
""")


# In a process of its own: a replay that waited for the threads while they wait for the
# interpreter lock would hang it.
def test_a_replay_finishes_while_its_decode_threads_log(common, tmp_path):
    recording = tmp_path / "chunks.pickle"
    recording.write_bytes(pickle.dumps(chunks_for(common, QUOTES, [3_000] * 8)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(corvexa.__file__).parent),
                                                       os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", LOGGED_REPLAY, str(recording), QUOTES], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "24000 True\n"


@pytest.mark.parametrize("case,at,error,text", [
    ("cut message", 5, ValueError, "5 is not a valid proto::ResponseData: failed to decode Protobuf message: "),
    ("corrupt zstd payload", 6, RuntimeError, "6 decode failed: "),
    ("headers dropped one", 7, RuntimeError, "7 header drift: first [{}] != chunk [ms_of_day]"),
])
def test_a_bad_chunk_of_a_long_recording_is_reported_at_its_position(common, case, at, error, text):
    chunks = chunks_for(common, QUOTES, [6_000] * 10)
    later_bad = response(common, b"\x28\xb5\x2f\xfd garbage", algo=1, original_size=64)
    chunks[at] = {"cut message": chunks[at][:-3], "corrupt zstd payload": later_bad,
                  "headers dropped one": table_chunk(common, ["ms_of_day"], [])}[case]
    chunks[9] = later_bad  # only the first bad chunk is reported
    with pytest.raises(error) as info:
        decode_response_bytes(QUOTES, chunks)
    assert type(info.value) is error
    assert str(info.value).startswith("decode_response_bytes: chunk " + text.format(",".join(CASES[QUOTES].headers)))


def test_missing_required_column_without_rows_is_an_empty_list(common):
    assert len(decode_response_bytes("index_history_price", [table_chunk(common, ["ms_of_day", "date"], [])])) == 0


@pytest.mark.parametrize("endpoint,chunks,error,note", [
    (b"index_history_price", b"x", TypeError, "endpoint"),  # the endpoint is converted first
    ("index_history_price", b"\x0a\x00", TypeError, "chunks"),  # items of a bytes object are integers
    ("index_history_price", "abc", TypeError, "chunks"),
    ("index_history_price", ["abc"], TypeError, "chunks"),
    ("index_history_price", [[1, 256]], ValueError, "chunks"),
    ("index_history_price", None, TypeError, "chunks"),
])
def test_unconvertible_arguments_name_the_parameter(endpoint, chunks, error, note):
    with pytest.raises(error) as info:
        decode_response_bytes(endpoint, chunks)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_a_chunk_that_is_no_byte_string_is_named_by_its_place():
    with pytest.raises(TypeError) as info:
        decode_response_bytes("index_history_price", [b""] * 3000 + ["abc"])
    assert str(info.value) == "chunks[3000]: a recorded chunk must be a byte string, not 'str'"


def test_names_are_checked_before_chunks_and_exactly():
    for name in ("Index_history_price", "index_history_price ", "stock_list_symbols", "", "index_history_price\0"):
        with pytest.raises(ValueError) as info:
            decode_response_bytes(name, [b"\xff\xff garbage"])
        text = str(info.value)
        assert text.startswith(f"decode_response_bytes: unknown endpoint `{name}` — ")
        assert "tools/tables/endpoints.toml" in text and "tools/gen" in text


def test_byte_arrays_and_integer_lists_are_chunks(common):
    chunk = table_chunk(common, PRICE, [price_row(5)])
    for form in (bytearray(chunk), list(chunk), memoryview(chunk)):
        assert decode_response_bytes(chunks=[form], endpoint="index_history_price")[0].ms_of_day == 34_200_005


# What runs before the first client makes no runtime of its own settings: the client's
# worker count holds. Its conversion is large enough to share its columns out over threads.
BEFORE_THE_FIRST_CLIENT = textwrap.dedent("""
    import pickle, sys
    from types import SimpleNamespace
    import corvexa
    import _corvexa_testing as hooks
    from support.local_peers import client_config

    login_url, orva_port, recording, step = sys.argv[1:5]
    rows = corvexa.decode_response_bytes("option_history_quote", pickle.load(open(recording, "rb")))
    if step == "to_arrow":
        assert rows.to_arrow().num_rows == len(rows)
    config = client_config(SimpleNamespace(url=login_url, ca_pem=None),
                           SimpleNamespace(port=int(orva_port), ca_pem=None))
    config.worker_threads = 3
    with corvexa.Client(api_key="k", config=config) as client:
        print(hooks._debug_runtime_workers())
""")


@pytest.mark.parametrize("step", ["replay", "to_arrow"])
def test_the_first_clients_worker_count_holds_whatever_ran_before_it(auvrel, orva, common, tmp_path, step):
    auvrel.reset()
    recording = tmp_path / "chunks.pickle"
    recording.write_bytes(pickle.dumps(chunks_for(common, QUOTES, [40_000, 30_000])))
    proc = subprocess.run([sys.executable, "-c", BEFORE_THE_FIRST_CLIENT, auvrel.url, str(orva.port), str(recording),
                           step], env=child_env(PYTHONPATH=":".join(sys.path)), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "3\n"
