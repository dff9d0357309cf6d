"""Fixtures shared by the test modules: the local peers (module-scoped, so each module
starts its own), configs and clients that reach them, and the independent protobuf
stubs. Plain helpers live in the `support` package."""
import importlib
import os
import signal
import socket
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

TESTS = Path(__file__).resolve().parent
# Test helpers and peers import as top-level packages (`from peers import certs`,
# `from support.wire import varint`).
sys.path.insert(0, str(TESTS))

from peers import orva_stubs  # noqa: E402
from support.local_peers import AuvrelPeer, KestaPeer, OrvaPeer, client_config, localhost_certs  # noqa: E402

# The Ctrl-C tests raise SIGINT in this process. Started from a shell that ignores it (a job
# put in the background by a non-interactive shell), Python keeps it ignored: the signal would
# never arrive and a call waiting without a deadline would wait for ever. The tests need
# Python's own handler whatever the shell did.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The fixtures import corvexa when they run: the tests of the peers and of the tables
# need no built module.


def _lock_rule_breaches():
    """Entries into Python (and waits to take the interpreter lock back) that a thread made
    while it held one of the library's mutexes, so far in this process; None before the
    module is loaded."""
    if "corvexa" not in sys.modules:
        return None
    try:
        import _corvexa_testing
    except ImportError:
        return None
    return _corvexa_testing._debug_lock_rule_breaches()


@pytest.fixture(autouse=True)
def _no_python_under_a_library_lock():
    """Fails a test during which any thread entered Python (a log record, a callback, a
    dropped callable), or waited for the interpreter lock, while it held a library mutex."""
    before = _lock_rule_breaches() or 0
    yield
    after = _lock_rule_breaches()
    if after is not None and after > before:
        pytest.fail(f"{after - before} entries into Python under a library mutex during this test", pytrace=False)


@pytest.fixture(scope="module")
def cert_dir(tmp_path_factory):
    return localhost_certs(tmp_path_factory, "certs")


@pytest.fixture(scope="module")
def kesta_cert_dir(tmp_path_factory):
    """The streaming peer's certificates."""
    return localhost_certs(tmp_path_factory, "kesta-certs")


@pytest.fixture(scope="module")
def kesta_peer(kesta_cert_dir):
    with KestaPeer.started(kesta_cert_dir) as peer:
        yield peer


@pytest.fixture
def peer(kesta_peer):
    """The module's streaming peer with empty scripts and records."""
    kesta_peer.reset()
    return kesta_peer


@pytest.fixture(scope="module")
def auvrel():
    with AuvrelPeer.started() as peer:
        yield peer


@pytest.fixture(scope="module")
def orva(tmp_path_factory):
    with OrvaPeer.started(tmp_path_factory.mktemp("orva")) as peer:
        yield peer


@pytest.fixture
def peer_config(auvrel, orva):
    """A Config for the two peers, with the login peer reset to its defaults."""
    auvrel.reset()
    return client_config(auvrel, orva)


@pytest.fixture
def refused_port():
    """Gives loopback ports that refuse connections until the test ends: each is held by a
    socket bound to it that never listens, so no peer started meanwhile, by this run or any
    other process of the machine, is given the port, as it could be one merely released.
    The socket allows its address to be reused, so that the test's own peer may listen on
    the port for a while: connections are refused before it starts and after it stops."""
    held: list[socket.socket] = []

    def take() -> int:
        s = socket.socket()
        held.append(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

    yield take
    for s in held:
        s.close()


@pytest.fixture
def unanswered_port():
    """A loopback port that drops connection requests (support/dropping.py); the test is
    skipped with the reason on a kernel that refuses or accepts them instead."""
    from support.dropping import dropping_port

    with dropping_port() as port:
        if isinstance(port, str):
            pytest.skip(port)
        yield port


@pytest.fixture(scope="module")
def common():
    """The service's common messages, for building the peer's answer tables."""
    return orva_stubs.load().common


@pytest.fixture
def client(peer_config):
    import corvexa

    with corvexa.Client(api_key="test-key", config=peer_config) as c:
        yield c


@pytest.fixture
def one_stream_client(peer_config):
    """A client that runs every pull as one request: an endpoint whose required dates span
    several days would otherwise be cut into bands, each served the whole scripted answer."""
    import corvexa

    peer_config.bulk_fetch = "off"
    with corvexa.Client(api_key="test-key", config=peer_config) as c:
        yield c


@pytest.fixture
def make_client(auvrel, orva):
    """Makes clients of the two peers with `pool` channels (the fan-out width), and closes
    them after the test."""
    import corvexa

    made = []

    def make(pool: int = 2):
        auvrel.reset()
        client = corvexa.Client(api_key="test-key", config=client_config(auvrel, orva, pool=pool))
        made.append(client)
        return client
    yield make
    for c in made:
        c.close()


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """Python protobuf stubs generated from the service definition of the build, an
    implementation independent of our codec."""
    from grpc_tools import protoc

    root = TESTS.parent
    build = Path(os.environ.get("CORVEXA_BUILD_DIR", root / "build"))
    gen_proto = build / "generated" / "proto"
    assert (gen_proto / "orva.proto").exists(), f"no generated service definition under {gen_proto}"
    out = tmp_path_factory.mktemp("orva_pb")
    rc = protoc.main(["protoc", f"-I{gen_proto}", f"-I{root / 'core' / 'proto'}", f"--python_out={out}",
                      "orva_common.proto", "orva.proto"])
    assert rc == 0, "protoc failed"
    sys.path.insert(0, str(out))
    try:
        yield SimpleNamespace(common=importlib.import_module("orva_common_pb2"),
                              service=importlib.import_module("orva_pb2"))
    finally:
        sys.path.remove(str(out))
        sys.modules.pop("orva_pb2", None)
        sys.modules.pop("orva_common_pb2", None)
