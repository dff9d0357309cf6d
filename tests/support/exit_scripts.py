"""The start of a child interpreter's script in the exit tests: the peers of the parent, a
Client and a StreamingClient config pointing at them, and the helpers of the streaming
tests. `prelude_for` fills it in for a set of peers."""
from __future__ import annotations

from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent

PRELUDE = """
import asyncio, sys, threading, time
sys.path.insert(0, {tests!r})
from pathlib import Path
from types import SimpleNamespace
import corvexa
from corvexa import Contract
from support.local_peers import KestaPeer, client_config, streaming_config
from support.streaming import CREDS, Seen, eventually, quotes

peer = KestaPeer.__new__(KestaPeer)
peer.port, peer.control_port, peer.pin = {port}, {control_port}, {pin!r}
login = SimpleNamespace(url={login_url!r}, ca_pem={login_ca!r})
orva = SimpleNamespace(port={orva_port}, ca_pem={orva_ca!r})
TMP = Path({tmp!r})

asked = []

def policy(reason, attempt):
    asked.append(attempt)
    return 0

# A Client whose reconnects a Python policy decides: the policy's globals refer back to
# the client and its readers.
def client(**settings):
    config = streaming_config(peer, TMP)
    config.reconnect_callback = policy
    for k, v in settings.items():
        setattr(config, k, v)
    return corvexa.Client(api_key="k", config=client_config(login, orva, config=config))

def subscribed(c):
    c.stream.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(frames=2)

# A StreamingClient delivering to `callback`, subscribed, reconnecting by the Python policy
# or by the default one.
def standalone(callback, custom_policy=True):
    config = streaming_config(peer, TMP)
    if custom_policy:
        config.reconnect_callback = policy
    s = corvexa.StreamingClient(CREDS, config)
    s.start_streaming(callback)
    s.subscribe(Contract.stock("SPY").quote())
    assert peer.wait(frames=2)
    return s
"""


def prelude_for(peer, auvrel, orva, tmp: Path) -> str:
    """PRELUDE for the streaming peer `peer`, the login peer `auvrel` and the gRPC peer
    `orva`, with `tmp` as the child's folder for its files."""
    return PRELUDE.format(tests=str(TESTS), port=peer.port, control_port=peer.control_port, pin=peer.pin,
                          login_url=auvrel.url, login_ca=auvrel.ca_pem, orva_port=orva.port, orva_ca=orva.ca_pem,
                          tmp=str(tmp))
