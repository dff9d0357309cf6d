"""A peer that dies before announcing its port says why: its own error output is in the
error the test (or the demo) sees, not only "exited before printing its port"."""
import pytest

from peers.process import start_peer
from support.local_peers import start_announcing

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

DYING_PEER = "import sys\nsys.stderr.write(\"ModuleNotFoundError: No module named 'cryptography'\\n\")\nsys.exit(1)\n"


@pytest.mark.parametrize("start", [lambda args: start_peer(args, 10), lambda args: start_announcing(args, 10)],
                         ids=["start_peer", "start_announcing"])
def test_a_peer_that_dies_at_start_shows_its_stderr(tmp_path, start):
    script = tmp_path / "dying_peer.py"
    script.write_text(DYING_PEER)
    with pytest.raises(RuntimeError, match="exited before printing its port") as raised:
        start([str(script)])
    assert "No module named 'cryptography'" in str(raised.value)
