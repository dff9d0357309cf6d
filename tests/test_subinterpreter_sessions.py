"""A process that has made a subinterpreter, before or after its live session started,
stops, closes and exits that session cleanly. Once any subinterpreter exists, CPython's
own check of the interpreter lock answers yes on every thread; a library thread that
trusted it let go of the session's callback without the lock, at the stop or at the exit."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from peers.process import child_env
from support.exit_scripts import prelude_for
from support.subinterpreters import AVAILABLE, NEW_INTERPRETER

pytestmark = pytest.mark.skipif(not AVAILABLE, reason="this Python has no module to make a subinterpreter with")

# After the exit tests' prelude (support/exit_scripts.py): the peers, `client()` and
# `standalone()`.
SCRIPT = """
def made():
    in_new_interpreter({code}, legacy={legacy}, destroy=False)

if {before}:
    made()
delivered = threading.Event()
# A function whose last reference is the session's: a library thread lets go of it.
if {standalone}:
    owner = face = standalone(lambda event: delivered.set())
    close = owner.shutdown
else:
    owner = client()
    face, close = owner.stream, owner.close
    face.start_streaming(lambda event: delivered.set())
    subscribed(owner)
assert delivered.wait(10)
if not {before}:
    made()
if {stop}:
    face.stop_streaming()
    print("stopped", flush=True)
    close()
    print("closed", flush=True)
"""

# (face, interpreter, made, what it runs, end): a stop and a close (a StreamingClient's
# shutdown) before the exit, or the exit stopping the session still running.
ROWS = [
    *[(face, kind, when, "x = 1", "stop") for face in ("standalone", "client") for kind in ("legacy", "isolated")
      for when in ("before", "after")],
    ("standalone", "legacy", "after", "import", "stop"),
    ("client", "isolated", "before", "import", "stop"),
    ("standalone", "legacy", "after", "x = 1", "exit"),
    ("client", "isolated", "after", "x = 1", "exit"),
]


@pytest.mark.parametrize(("face", "kind", "when", "code", "end"), ROWS,
                         ids=["-".join(r).replace(" ", "") for r in ROWS])
def test_a_session_beside_a_subinterpreter_stops_closes_and_exits(face, kind, when, code, end, peer, auvrel, orva,
                                                                   tmp_path):
    auvrel.reset()
    script = NEW_INTERPRETER + prelude_for(peer, auvrel, orva, tmp_path) + textwrap.dedent(SCRIPT).format(
        code="IMPORT" if code == "import" else repr(code), legacy=kind == "legacy", before=when == "before",
        standalone=face == "standalone", stop=end == "stop")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=90,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert (out.returncode, out.stderr) == (0, ""), f"{out.stderr}\nstdout: {out.stdout}"
    lines = out.stdout.splitlines()
    refused = [line for line in lines if line.startswith("refused:")]
    assert len(refused) == (code == "import"), lines
    assert [line for line in lines if line not in refused] == (["stopped", "closed"] if end == "stop" else [])
