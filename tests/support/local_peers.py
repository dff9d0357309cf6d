"""Local login, ORVA and streaming peers as subprocesses, and a `Config` that points a client at them.

The test modules get the peers as fixtures (`tests/conftest.py`); a script starts them itself:

    with AuvrelPeer.started() as login, OrvaPeer.started(tmp) as orva:
        config = client_config(login, orva)
"""
from __future__ import annotations

import contextlib
import json
import os
import selectors
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from peers import kesta_wire as kw
from peers.process import peer_stderr, spawn_peer, start_peer, stop_peer


def _read_lines_until_port(proc: subprocess.Popen, timeout: float) -> dict[str, str]:
    """The peer's "WORD value" lines up to and including PORT."""
    lines: dict[str, str] = {}
    buf = b""
    end = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while "PORT" not in lines:
            left = end - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise RuntimeError("peer printed no port in time")
            byte = os.read(proc.stdout.fileno(), 1)
            if not byte:
                raise RuntimeError("peer exited before printing its port")
            buf += byte
            if buf.endswith(b"\n"):
                word, _, value = buf.decode().strip().partition(" ")
                lines[word] = value
                buf = b""
    return lines


def start_announcing(args: list[str], timeout: float) -> tuple[subprocess.Popen, dict[str, str]]:
    """Runs a peer script of tests/peers/ and reads its announcement lines; a peer that
    fails to start raises with its own error output."""
    proc = spawn_peer(args)
    try:
        return proc, _read_lines_until_port(proc, timeout)
    except RuntimeError as e:
        stop_peer(proc)
        raise RuntimeError(f"peer {args[0]}: {e}; its stderr:\n{peer_stderr(proc)}") from None
    except BaseException:
        stop_peer(proc)
        raise


class AuvrelPeer:
    """The login peer; `tls_dir` makes it serve HTTPS with a leaf of the test CA."""

    def __init__(self, tls_dir: Path | None = None, timeout: float = 20.0) -> None:
        args = ["auvrel_peer.py"]
        if tls_dir is not None:
            args += ["--tls-dir", str(tls_dir)]
        self.proc, lines = start_announcing(args, timeout)
        self.port = int(lines["PORT"])
        self.control_port = int(lines["CONTROL"])
        self.ca_pem = Path(lines["CA"]).read_text() if "CA" in lines else None
        scheme = "https" if tls_dir is not None else "http"
        host = "localhost" if tls_dir is not None else "127.0.0.1"
        self.url = f"{scheme}://{host}:{self.port}/v1/login"

    @classmethod
    @contextlib.contextmanager
    def started(cls, tls_dir: Path | None = None):
        peer = cls(tls_dir)
        try:
            yield peer
        finally:
            peer.stop()

    def stop(self) -> None:
        stop_peer(self.proc)

    def _control(self, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}/__control/{path}", data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def script(self, *answers: dict) -> None:
        self._control("script", list(answers))

    def gate(self, closed: bool) -> None:
        self._control("gate", {"closed": closed})

    def reset(self) -> None:
        self._control("reset", {})

    def state(self) -> dict:
        return self._control("state")


class OrvaPeer:
    """The gRPC peer over plain-text HTTP/2, or over TLS with the leaf of the test CA
    bundle in `tls_dir` (`peers.certs.write_bundle`); its scenario and records live in
    `control_dir`. `cert_name` picks another leaf of the bundle, `port` a port of one's own
    (that of a peer that stopped, say) instead of an ephemeral one."""

    def __init__(self, control_dir: Path, tls_dir: Path | None = None, cert_name: str = "server",
                 port: int = 0) -> None:
        self.control_dir = Path(control_dir)
        tls = [] if tls_dir is None else ["--tls", str(tls_dir), "--cert-name", cert_name]
        self.proc, self.port = start_peer(["orva_grpc_peer.py", "--control-dir", str(self.control_dir), *tls,
                                           "--port", str(port)])
        self.ca_pem = None if tls_dir is None else (Path(tls_dir) / "ca.pem").read_text()

    @classmethod
    @contextlib.contextmanager
    def started(cls, control_dir: Path | None = None, tls_dir: Path | None = None, cert_name: str = "server",
                port: int = 0):
        with contextlib.ExitStack() as stack:
            if control_dir is None:
                control_dir = Path(stack.enter_context(tempfile.TemporaryDirectory()))
            peer = cls(control_dir, tls_dir, cert_name, port)
            stack.callback(peer.stop)
            yield peer

    def stop(self) -> None:
        stop_peer(self.proc)

    def scenario(self, table: dict) -> None:
        tmp = self.control_dir / "scenario.json.tmp"
        tmp.write_text(json.dumps(table))
        tmp.replace(self.control_dir / "scenario.json")


class KestaPeer:
    """The streaming peer over TLS with a leaf of the test CA from `cert_dir` (written
    when missing); `pin` is the hex SHA-256 of the leaf's SubjectPublicKeyInfo. See
    tests/peers/kesta_peer.py for the scripts, frame items and records; `frame_window`
    is how many frame records it keeps, the newest (None: the peer's own default)."""

    def __init__(self, cert_dir: Path, cert_name: str = "server", timeout: float = 20.0,
                 frame_window: int | None = None) -> None:
        window = [] if frame_window is None else ["--frame-window", str(frame_window)]
        self.proc, lines = start_announcing(["kesta_peer.py", "--tls", str(cert_dir), "--cert-name", cert_name,
                                              *window], timeout)
        self.port = int(lines["PORT"])
        self.control_port = int(lines["CONTROL"])
        self.pin = lines["PIN"]
        self.ca_pem = (Path(cert_dir) / "ca.pem").read_text()

    @classmethod
    @contextlib.contextmanager
    def started(cls, cert_dir: Path | None = None, cert_name: str = "server", frame_window: int | None = None):
        with contextlib.ExitStack() as stack:
            if cert_dir is None:
                cert_dir = Path(stack.enter_context(tempfile.TemporaryDirectory()))
            peer = cls(cert_dir, cert_name, frame_window=frame_window)
            stack.callback(peer.stop)
            yield peer

    def stop(self) -> None:
        stop_peer(self.proc)

    def _control(self, path: str, body=None, timeout: float = 30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}/__control/{path}", data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read())

    def login(self, *answers: dict) -> None:
        self._control("login", list(answers))

    def subscribe_answers(self, *answers: dict) -> None:
        self._control("subscribe", list(answers))

    def send(self, *frames: dict, conn: int | None = None) -> int:
        """Writes the frame items to connection `conn`, or to every logged-in one; returns
        the number of connections written to."""
        return self._control("send", {"conn": conn, "frames": list(frames)})["sent"]

    def settings(self, **values) -> None:
        self._control("settings", values)

    def answer_held(self, refuse=(), code: int | None = None, repeats: bool = False) -> dict:
        """Answers every subscribe left unanswered so far, refusing those whose subscription
        ("Quote S1") is in `refuse` and, with `repeats`, those whose subscription an earlier
        of these answers accepted (the server keeps the first); returns {"answered": n,
        "refused": m} once written."""
        body: dict = {"refuse": list(refuse)}
        if code is not None:
            body["code"] = code
        if repeats:
            body["repeats"] = True
        return self._control("answer_held", body, timeout=120)

    def resume(self, conn: int | None = None) -> int:
        """Connection `conn` (or every one) reads again after a "hold" frame item; returns
        the number of connections resumed."""
        return self._control("resume", {"conn": conn})["resumed"]

    def reset(self) -> None:
        self._control("reset", {})

    def wait(self, timeout: float = 10.0, **count: int) -> bool:
        """Waits until one count (frames, requests: the subscribe and unsubscribe frames alone,
        logins, connections or closed) reaches its value."""
        return self._control("wait", {**count, "timeout_ms": int(timeout * 1000)}, timeout + 10)["ok"]

    def state(self) -> dict:
        return self._control("state")

    def connections(self) -> dict[int, dict]:
        """The connection records ("open", "logged_in", "read_bytes", "unread_bytes", ...)
        by connection number, without the rest of the state."""
        return {c["conn"]: c for c in self._control("connections", {})["connections"]}

    def subscribed(self) -> dict[int, list[str]]:
        """What each connection holds subscribed now, by connection number (see the peer's
        "subscribed" record)."""
        return {int(conn): held for conn, held in self._control("subscribed", {})["subscribed"].items()}

    def frames(self, conn: int | None = None, codes: set[int] | None = None) -> list[dict]:
        """Every frame record of connection `conn` (None: of all) with a code in `codes`
        (None: any), oldest first. Raises when the peer's window no longer holds all of
        them, rather than hand back a part that reads as the whole (`state()["frames"]`
        is the window as it is)."""
        state = self.state()
        got = [f for f in state["frames"]
               if (conn is None or f["conn"] == conn) and (codes is None or f["code"] in codes)]
        names = None if codes is None else {kw.MSG_NAMES.get(code, str(code)) for code in codes}
        read = sum(n for c, counts in state["frame_counts"].items() if conn is None or int(c) == conn
                   for name, n in counts.items() if names is None or name in names)
        if len(got) < read:
            raise LookupError(f"the streaming peer read {read} such frames and keeps only the last "
                              f"{state['frame_window']} frames of all: start it with a larger frame_window, "
                              f"or read a count (\"frame_counts\") or the \"subscribed\" record instead")
        return got


def localhost_certs(tmp_path_factory, name: str) -> Path:
    """A new folder with a test CA and a server leaf for localhost and 127.0.0.1."""
    from peers import certs

    d = tmp_path_factory.mktemp(name)
    certs.write_bundle(d, ["localhost"], ["127.0.0.1"])
    return d


def bursts(frames: list[dict], gap_ms: float) -> list[int]:
    """Sizes of the groups of recorded frames that arrived less than `gap_ms` apart."""
    sizes: list[int] = []
    last = None
    for f in frames:
        if last is None or (f["t"] - last) * 1000 >= gap_ms:
            sizes.append(0)
        sizes[-1] += 1
        last = f["t"]
    return sizes


def client_config(login: AuvrelPeer, orva: OrvaPeer, pool: int = 2, config=None):
    """A Config (`config`, else the production one) that logs in at `login` and opens
    `pool` channels to `orva`: TLS ones trusting the test CA when the peer serves TLS,
    plain-text ones otherwise."""
    import corvexa

    config = config or corvexa.Config.production()
    config.auvrel_url = login.url
    if login.ca_pem:
        config._auth_extra_ca_pem = login.ca_pem
    if orva.ca_pem:
        config.market_data_host = "localhost"
        config._market_data_extra_ca_pem = orva.ca_pem
    else:
        config.market_data_host = "127.0.0.1"
        config._market_data_tls = False
    config.market_data_port = orva.port
    config.max_concurrent_requests = pool
    return config


def streaming_config(peer: KestaPeer, env_dir: Path):
    """A Config whose one streaming host is `peer`, pinned to its certificate, with the
    park wait mode, no pings and a small ring (the .env file goes to `env_dir`)."""
    import corvexa

    env = Path(env_dir) / "peer.env"
    # One streaming entry, the peer: the single-host environment with its host and port replaced.
    env.write_text(f"VELQUOR_STREAMING_TYPE=DEV\nVELQUOR_STREAMING_HOST=localhost\nVELQUOR_STREAMING_PORT={peer.port}\n")
    config = corvexa.Config.from_dotenv(str(env))
    config._streaming_pin_sha256 = peer.pin
    config._streaming_allowed_hosts = ["localhost"]
    config.wait_mode = "park"
    config.streaming_ping_interval_ms = 100000
    config.streaming_ring_size = 1024
    return config
