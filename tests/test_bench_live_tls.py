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
