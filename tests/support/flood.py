"""A loopback server that floods a client with what it reads and is never answered by:
TLS records that carry no data (session tickets, key updates that ask for no answer), a
data record whose bytes come one at a time, or, before any TLS, plaintext handshake
records of HelloRequests. It is the build's `flood_peer` (core/tests/peers/flood_peer.cpp,
which says what each flood sends), found in the build tree that `CORVEXA_BUILD_DIR` names.

    with flooding("tickets:800", cert_dir, framing="kesta") as port:
        ...  # every connection to 127.0.0.1:port floods once the client's first frame came
"""
from __future__ import annotations

import contextlib
import os
import struct
import subprocess
import tempfile
from collections.abc import Iterator
from pathlib import Path

from peers.process import peer_env, peer_stderr, stop_peer
from support.local_peers import _read_lines_until_port

ROOT = Path(__file__).resolve().parents[2]
# The program of the build under test, or of CORVEXA_TEST_PROGRAMS_DIR (for a tree that
# builds no C++ tests: the stable-ABI module's, whose core is the main build's).
PROGRAM = Path(os.environ.get("CORVEXA_TEST_PROGRAMS_DIR")
               or Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build")) / "core" / "tests") / "flood_peer"

# The floods, by the name the rows give them.
TLS_FLOODS = {
    "tickets, 800 at a time": "tickets:800",
    "tickets, one at a time": "tickets:1",
    "key updates": "key-updates",
    "a data record a byte at a time": "dribble",
}
HANDSHAKE_FLOOD = {"HelloRequest records": "hello"}
FLOODS = {**TLS_FLOODS, **HANDSHAKE_FLOOD}

# What a dribbled record carries on each road: frames the reader takes and waits on after.
KESTA_PING = bytes([1, 10, 0])


def flatfile_frame(code: int, payload: bytes = b"", rid: int = -1) -> bytes:
    return struct.pack(">IHq", len(payload), code, rid) + payload


FLATFILE_NOTICE = flatfile_frame(100, b"working", 0)
# A notice whose megabyte of payload never ends, for a login that reads only a few frames.
FLATFILE_ENDLESS_NOTICE = struct.pack(">IHq", 1 << 20, 100, 0)
# The flat-file login's answer: METADATA, then the session token.
FLATFILE_LOGIN_ANSWER = flatfile_frame(3, b'{"bundle":"test"}') + flatfile_frame(1, b"token")


@contextlib.contextmanager
def flooding(flood: str, cert_dir: Path | None = None, *, framing: str = "bytes", frames: int = 1,
             answers: tuple[tuple[int, bytes], ...] = (), prefix: bytes = b"", filler: bytes = b"\0",
             record_bytes: int | None = None, relay_first: int | None = None) -> Iterator[int]:
    """Runs the flood peer for the block and gives its port. `flood` is a key of FLOODS;
    `cert_dir` holds certs.py's server.pem and server.key (the TLS floods); the other
    options are the program's own."""
    assert PROGRAM.exists(), f"the flood peer is not built: {PROGRAM} (make build)"
    args = [str(PROGRAM), "--flood", FLOODS[flood], "--framing", framing, "--frames", str(frames),
            "--filler", filler.hex()]
    if cert_dir is not None:
        args += ["--cert", str(cert_dir / "server.pem"), "--key", str(cert_dir / "server.key")]
    for after, data in answers:
        args += ["--answer", f"{after}:{data.hex()}"]
    if prefix:
        args += ["--prefix", prefix.hex()]
    if record_bytes is not None:
        args += ["--record-bytes", str(record_bytes)]
    if relay_first is not None:
        args += ["--relay-first", str(relay_first)]
    stderr = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=peer_env())
    proc.stderr_file = stderr  # type: ignore[attr-defined]
    try:
        try:
            port = int(_read_lines_until_port(proc, 20.0)["PORT"])
        except RuntimeError as e:
            raise RuntimeError(f"flood peer: {e}; its stderr:\n{peer_stderr(proc)}") from None
        yield port
    finally:
        stop_peer(proc)
