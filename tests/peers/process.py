"""Starting a peer program as a subprocess and learning its port.

Every peer prints "PORT <n>" on stdout once it accepts connections. `start_peer` waits
for that line (failing with the peer's stderr if it exits or stays silent), and
`running_peer` stops the process again on leaving the block. The peer's stdin is a pipe
that the peers watch (`stop_on_signal_or_stdin_eof`, the peer side), so a test run that
dies also stops its peers.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import selectors
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Callable

PEERS = Path(__file__).resolve().parent


# Settings of a sanitized build (`make sanitize`) that a child interpreter needs to load
# the instrumented module: the preloaded runtime and its options.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


def under_sanitizer() -> bool:
    """Whether this process runs with the sanitizer runtime preloaded (`make sanitize`)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# Whether the module reports its objects alive at an interpreter's end: the leak gate
# (scripts/pytest_exit_check.py) sets it, and a child interpreter keeps it.
_LEAK_REPORT_VAR = "CORVEXA_LEAK_REPORT"


def child_env(**env: str) -> dict[str, str]:
    """The environment `env` for a child interpreter, plus this process's sanitizer settings
    and leak report setting."""
    inherited = {k: os.environ[k] for k in (*_SANITIZER_VARS, _LEAK_REPORT_VAR) if k in os.environ}
    return {**inherited, **env}


def peer_env() -> dict[str, str]:
    """This process's environment for a peer: peers never load the module, so they run
    without the sanitizer runtime, at full speed."""
    return {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}


def spawn_peer(args: list[str]) -> subprocess.Popen:
    """Starts a peer under this interpreter; its stderr is kept for `peer_stderr`, so a
    peer that dies can say why (a missing package, a port in use)."""
    script = args[0] if "/" in args[0] else str(PEERS / args[0])
    stderr = tempfile.TemporaryFile()
    proc = subprocess.Popen([sys.executable, script, *args[1:]], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=stderr, env=peer_env())
    proc.stderr_file = stderr  # type: ignore[attr-defined]
    return proc


def start_peer(args: list[str], timeout: float = 20.0) -> tuple[subprocess.Popen, int]:
    """`args[0]` is a script name under tests/peers/ (or a path); the rest its options."""
    proc = spawn_peer(args)
    line = b""
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        end = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not sel.select(left):
                stop_peer(proc)
                raise RuntimeError(f"peer {args} printed no port within {timeout}s: {peer_stderr(proc)}")
            byte = os.read(proc.stdout.fileno(), 1)
            if not byte:
                stop_peer(proc)
                raise RuntimeError(f"peer {args} exited before printing its port: {peer_stderr(proc)}")
            line += byte
    word, _, port = line.decode().strip().partition(" ")
    if word != "PORT" or not port.isdigit():
        stop_peer(proc)
        raise RuntimeError(f"peer {args} printed {line!r} instead of its port")
    return proc, int(port)


def stop_peer(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in (proc.stdin, proc.stdout):
        if f:
            f.close()
    # Its stderr file is closed with it, and what it held kept for `peer_stderr`.
    kept = getattr(proc, "stderr_file", None)
    if kept is not None and not kept.closed:
        proc.stderr_text = peer_stderr(proc)  # type: ignore[attr-defined]
        kept.close()


def peer_stderr(proc: subprocess.Popen) -> str:
    """What a peer started by `spawn_peer` wrote on stderr so far, or in all once stopped."""
    f = proc.stderr_file  # type: ignore[attr-defined]
    if f.closed:
        return proc.stderr_text  # type: ignore[attr-defined]
    f.seek(0)
    return f.read().decode(errors="replace")


@contextlib.contextmanager
def running_peer(args: list[str], timeout: float = 20.0):
    proc, port = start_peer(args, timeout)
    try:
        yield proc, port
    finally:
        stop_peer(proc)


def stop_on_signal_or_stdin_eof(stop: Callable[[], None]) -> None:
    """Peer side: calls `stop` on SIGTERM or SIGINT, and at EOF of stdin when stdin is a
    pipe (a terminal or /dev/null is no sign that the parent went away)."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop())
    if not stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        return

    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        stop()

    threading.Thread(target=watch, daemon=True).start()


def peer_arguments(doc: str) -> argparse.ArgumentParser:
    """Peer side: the options every peer shares (where to listen, whether to speak TLS)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--tls", type=Path, metavar="CERT_DIR", help="serve TLS with certs.py's files from CERT_DIR")
    ap.add_argument("--cert-name", default="server", help="server (default) or wrong-host")
    ap.add_argument("--host", default="127.0.0.1")
    return ap


class JsonControlHandler(BaseHTTPRequestHandler):
    """Peer side: the base of a control port that answers JSON. GET /__control/state
    replies with `self.server.state.snapshot()`; subclasses handle POST."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt: str, *args) -> None:  # keep stderr quiet
        pass

    def reply(self, value, status: int = 200) -> None:
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        if self.path == "/__control/state":
            self.reply(self.server.state.snapshot())
        else:
            self.send_error(404)

    def json_body(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
        return json.loads(raw) if raw else None
