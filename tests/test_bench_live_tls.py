"""The live TLS benchmark's replay: a recording written ahead as ciphertext reaches a
session's callback whole, event for event, in records of the most plaintext TLS allows."""
import importlib.util
import os
import sys
from pathlib import Path

import corvexa  # noqa: F401  (the module under test, for the session's process)

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from kesta_decode import record  # noqa: E402

from peers import certs  # noqa: E402
from peers import kesta_wire as kw  # noqa: E402


def load_bench():
    spec = importlib.util.spec_from_file_location("live_tls", ROOT / "bench" / "live_tls.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_replayed_recording_reaches_the_callback_whole(tmp_path):
    live = load_bench()
    # Enough rows for dozens of full records, and rows of every kind.
    recording = record(20_000, seed=3)
    # One callback a frame: the contract assignments and every tick.
    callbacks = len(kw.split_frames(recording)[0])
    pin = certs.write_bundle(tmp_path / "tls", ["localhost"], ["127.0.0.1"])
    replayer = live.Replayer(tmp_path / "tls", recording)
    build = Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build"))
    try:
        got = live.session(build, replayer, pin, callbacks, tmp_path)
    finally:
        replayer.close()
    assert got["finished"] and got["events"] == callbacks and got["dropped"] == 0, got
    assert got["io_ns"] > 0 and got["seconds"] > 0
    # The stamps span the data events, every one of them a tick of the recording.
    assert got["data"] == 20_000 and got["span_ns"] > 0, got


def a_round(io_ns: int, *, dropped: int = 0, span_ns: int | None = None) -> dict:
    return {"events": 10, "io_ns": io_ns, "span_ns": io_ns if span_ns is None else span_ns, "data": 11,
            "delivered": 10, "seconds": 1.0, "dropped": dropped, "finished": True}


# (the build under test's io time, a baseline's, the baseline's drops, whether the run passes)
# against a floor of 100 ns an event over 10 events (1000 ns a round): the target is 2.5x.
VERDICTS = [
    (2000, 2700, 0, True),   # a baseline past the target is only marked
    (2000, 2000, 3, True),   # and so is one that lost events
    (2700, 2000, 0, False),  # the build under test past the target fails the run
]


def test_only_the_build_under_test_decides_the_verdict(capsys):
    live = load_bench()
    for under_test, baseline, dropped, passes in VERDICTS:
        runs = {live.UNDER_TEST: [a_round(under_test)] * 3, "baseline": [a_round(baseline, dropped=dropped)] * 3}
        builds = {name: Path(name) for name in runs}
        assert live.report(builds, runs, [100.0] * 3, 10, 10) is passes, (under_test, baseline, dropped)
        out = capsys.readouterr().out
        missed = [line for line in out.splitlines() if "missed" in line]
        assert len(missed) == (under_test > 2500) + (baseline > 2500 or dropped > 0), out
        assert f"target {'met' if passes else 'NOT met'} by the build under test" in out


# (the build under test's wall clock a round, the baseline's, whether the run passes) against
# a baseline target of 1.02: the median of the per-round ratios is judged.
BASELINE_VERDICTS = [
    ([1010, 1030, 990], [1000, 1000, 1000], True),    # 1.01 median
    ([1030, 1030, 990], [1000, 1000, 1000], False),   # 1.03 median: slower in 2 of 3
    ([1300, 1300, 1300], [1290, 1280, 1300], True),   # slow rounds are judged against their own
]


def test_a_baseline_target_judges_the_median_of_the_rounds_ratios(capsys):
    live = load_bench()
    for under_test, baseline, passes in BASELINE_VERDICTS:
        runs = {live.UNDER_TEST: [a_round(2000, span_ns=10 * n) for n in under_test],
                "baseline": [a_round(2000, span_ns=10 * n) for n in baseline]}
        builds = {name: Path(name) for name in runs}
        assert live.report(builds, runs, [100.0] * 3, 10, 10, baseline_target=1.02) is passes, under_test
        out = capsys.readouterr().out
        assert ("wall clock" in out) and (("missed" in out) is not passes), out
        # Without the target the same rounds only print their ratios.
        assert live.report(builds, runs, [100.0] * 3, 10, 10) is True
        assert "missed" not in capsys.readouterr().out
