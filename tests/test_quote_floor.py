"""The pull benchmark's floor decoder (bench/quote_floor.hpp) against the library's chunk
decode, and the benchmark's verdict on a floor that is none.

`bench/decode chunks` decodes each chunk with both, as the pull benchmark measures them, and
counts the rows where any field differs: a floor that writes other rows than the library's
bounds nothing. The chunks hold every encoding the floor reads a way of its own (Null cells,
prices without a value or a type, ten-byte negative varints, types that multiply), in the
server's column layout, which the floor reads in a fixed sequence, and in another.
"""
from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

from peers.orva_chunks import table_chunk

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import python_road as road  # noqa: E402

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

# The program of the build under test, or of CORVEXA_BENCH_DIR (a tree that builds no
# benchmarks names another's).
DECODE = Path(os.environ.get("CORVEXA_BENCH_DIR") or Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build"))
              / "bench") / "decode"

# Another layout than the server's: the record's order, an unknown column between.
RECORD_ORDER = ["ms_of_day", "bid_size", "bid_exchange", "bid", "extra", "bid_condition", "ask_size", "ask_exchange",
                "ask", "ask_condition", "date", "expiration", "strike", "right"]
NULLABLE = ["bid_size", "bid_exchange", "bid_condition", "ask_size", "ask_exchange", "ask_condition"]


def rough_rows(rng: random.Random, n: int, headers: list[str]) -> list[list[tuple[str, object]]]:
    rows = []
    for i in range(n):
        cells = {
            "root": ("text", "SPY"), "expiration": ("number", 20240119),
            "strike": ("price", (rng.choice([475_000, 12, -3]), rng.choice([7, 10, 13, 19]))),
            "right": ("text", rng.choice("CP")), "ms_of_day": ("number", rng.choice([0, 127, 128, 86_399_999, i])),
            "bid_size": ("number", rng.choice([1, 127, 128, 500, -1, -(2**31)])),
            "bid_exchange": ("number", rng.choice([0, 4, 2**31 - 1])),
            "bid": ("price", (rng.randint(-50_000, 500_000), rng.choice([6, 8, 11]))),
            "bid_condition": ("number", 50), "ask_size": ("number", rng.randint(1, 500)),
            "ask_exchange": ("number", 42), "ask": ("price", (rng.randint(1, 2**31 - 1), 6)),
            "ask_condition": ("number", -7), "price_type": ("number", 6), "date": ("number", 20240102),
            "extra": ("text", "x" * rng.randint(0, 200)),
        }
        roll = rng.random()
        if roll < 0.3:
            cells[rng.choice(NULLABLE)] = ("null", 0)
        elif roll < 0.4:
            cells[rng.choice(["bid", "ask"])] = ("price", (0, 0))  # no price: an empty Price
        elif roll < 0.5:
            cells[rng.choice(["bid", "ask"])] = ("price", (rng.randint(1, 10**6), 0))  # the type left out
        elif roll < 0.6:
            cells[rng.choice(["bid", "ask", "strike"])] = ("price", (0, rng.choice([1, 6, 15])))  # the value left out
        rows.append([cells[h] for h in headers])
    return rows


@pytest.mark.parametrize("headers", [road.HEADERS, RECORD_ORDER], ids=["server layout", "another layout"])
def test_the_floor_writes_the_rows_the_library_decodes(common, tmp_path, headers):
    if not DECODE.exists():
        # A build without benchmarks skips it; CI, which builds them, must run it.
        if os.environ.get("CI", "").lower() not in ("", "0", "false", "no", "off"):
            pytest.fail(f"{DECODE} is missing: CI runs this test on the program its build makes")
        pytest.skip("bench/decode is not built")
    rng = random.Random(83)
    sizes = [700, 1, 300]
    chunks = [table_chunk(common, headers, rough_rows(rng, n, headers), compress=True) for n in sizes]
    path = tmp_path / "chunks"
    road.write_limit_chunks(path, chunks, 5)  # the server cycles through them: 700, 1, 300, 700, 1
    out = subprocess.run([str(DECODE), "chunks", str(path), "1"], check=True, capture_output=True, text=True,
                         timeout=120)
    result = json.loads(out.stdout)
    assert (result["chunks"], result["rows"]) == (5, 1702)
    assert result["differing_rows"] == 0


def limit(floor: list[float], library: list[float], differing: int = 0) -> dict:
    return {"one": [0.010], "chunk_floor": floor, "chunk_library": library, "chunk_differing_rows": differing}


@pytest.mark.parametrize("limits, void", [
    ([limit([0.006, 0.007], [0.008, 0.008])], []),
    # A run is judged by the median of its rounds: one slow round is not a slower floor.
    ([limit([0.006, 0.009, 0.006], [0.008, 0.008, 0.008])], []),
    ([limit([0.009], [0.008]), limit([0.007], [0.008])], ["slower than the library (in some rounds)"]),
    ([limit([0.009], [0.008]), limit([0.010], [0.008])], ["slower than the library (every round)"]),
    ([limit([0.006], [0.008], differing=3)], ["differ from the library's in 3 rows"]),
])
def test_the_pull_bench_says_when_its_limit_is_void(limits, void):
    lines = road.chunk_lines(limits)
    assert "the floor" in lines[0] and "the library's decode" in lines[0]
    said = [line for line in lines if "VOID" in line]
    assert len(said) == len(void) and all(w in line for w, line in zip(void, said))


def test_the_figures_set_against_the_baseline_are_each_the_median_of_their_own_rounds():
    # The round with the median warm pull need not have the median cold pull: the pull
    # step sets each figure against the baseline's as the median of its own rounds.
    own = [{"warm_pull": 0.09, "pull_seconds": 0.20}, {"warm_pull": 0.10, "pull_seconds": 0.11},
           {"warm_pull": 0.11, "pull_seconds": 0.12}]
    assert road.median_run(own)["pull_seconds"] == 0.11
    assert road.median_of(own, "warm_pull") == 0.10
    assert road.median_of(own, "pull_seconds") == 0.12
    assert road.median_of([{"x": v} for v in (3, 1, 4, 1, 5)], "x") == 3
