"""A stand-in for the Auvrel login server, for tests.

    python3 tests/peers/auvrel_peer.py [--tls-dir DIR [--leaf KIND]]

Serves logins on 127.0.0.1 at an ephemeral port: HTTPS with a leaf of the test
certificate authority when --tls-dir is given (the CA, leaf and key are written to DIR
unless DIR/ca.pem exists), plain HTTP otherwise. A second, plain-HTTP port takes the
control requests below. --leaf serves a certificate that fails verification instead:
unknown-ca, wrong-name, expired, not-yet-valid or self-signed (the CA printed is still
the test CA). Stdout carries exactly these lines, then nothing more:

    CA <path of the CA certificate>      (with --tls-dir only)
    CONTROL <control port>
    PORT <login port>

Every POST to the login port is a login: it is recorded (request line, headers in order
and case, exact body bytes), counted, held while the gate is closed, and then answered
with the next answer of the script, or with a fresh session when the script is empty.

Control port:
    POST /__control/script  JSON list of answers, appended to the script
    POST /__control/gate    {"closed": true|false}; a closed gate holds logins
    POST /__control/reset   empty script, open gate, no records; held logins are let go
    GET  /__control/state   {"logins", "held", "disconnects", "connections", "requests",
                             "sessions"}
        requests: [{"method", "path", "version", "headers": [[name, value], ...],
                    "body_b64"}]; sessions: the session ids of the default answers sent.
        disconnects counts logins whose client went away while the login was held;
        connections the connections accepted, handshakes that failed included.

Answers (JSON objects):
    {"status": 401}                         that status, empty body
    {"status": 302, "headers": {...}}       extra response headers
    {"status": 200, "body": "raw text"}     the text as the body, exactly
    {"status": 200, "json": {...}}          the value encoded as the body
    {"status": 200}                         a fresh session (the default answer)
    {"status": 200, "framing": "chunked"}   the body in chunks of 7 bytes ("close": no
                                            length, the connection's end ends the body,
                                            after a TLS close_notify unless "close_notify"
                                            is false: then the TCP connection just ends)
    {"status": 200, "trickle_ms": 1000}     any of the above with the body sent one byte
                                            at a time, that many milliseconds apart
    {"raw": ["HTTP/1.1 200 OK\r\n...", ...]}
                                            exactly these bytes (each text's code points
                                            0-255 as bytes) instead of an answer, written
                                            one text at a time 50 ms apart so each comes
                                            in a read of its own; then the connection closes
    {"action": "stall"}                     never answer; hold until the client leaves
    {"action": "drop"}                      close the connection without an answer
    {"action": "refuse"}                    close the next connection at once, before any
                                            TLS handshake (used at connection time)
"""
from __future__ import annotations

import argparse
import base64
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import certs  # noqa: E402
import process  # noqa: E402

HOLD_LIMIT_SECS = 120.0
POLL_SECS = 0.02
RAW_PAUSE_SECS = 0.05


class State:
    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.reset()

    def reset(self) -> None:
        with self.cond:
            self.script: deque[dict] = deque()
            self.gate_open = True
            self.logins = 0
            self.held = 0
            self.disconnects = 0
            self.connections = 0
            self.requests: list[dict] = []
            self.sessions: list[str] = []
            # Held and stalled logins watch this to know they were let go.
            self.generation = getattr(self, "generation", 0) + 1
            self.cond.notify_all()

    def take_refusal(self) -> bool:
        with self.cond:
            if self.script and self.script[0].get("action") == "refuse":
                self.script.popleft()
                return True
            return False

    def snapshot(self) -> dict:
        with self.cond:
            return {
                "logins": self.logins,
                "held": self.held,
                "disconnects": self.disconnects,
                "connections": self.connections,
                "requests": list(self.requests),
                "sessions": list(self.sessions),
            }


def client_gone(sock: socket.socket) -> bool:
    p = select.poll()
    p.register(sock.fileno(), select.POLLIN | select.POLLRDHUP)
    for _, revents in p.poll(0):
        if revents & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            return True
    return False


def abort_connection(sock: socket.socket) -> None:
    # A zero linger turns the close into a reset, so the client learns at once.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def default_answer_body(state: State) -> bytes:
    session = str(uuid.uuid4())
    with state.cond:
        state.sessions.append(session)
    return json.dumps({
        "sessionId": session,
        "user": {
            "email": "someone@example.com",
            "stockSubscription": 3,
            "optionsSubscription": 1,
            "indicesSubscription": None,
            "interestRateSubscription": None,
        },
        "sessionCreated": "2024-05-01T12:00:00Z",
    }).encode()


class LoginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "LoginServer"

    def log_message(self, fmt: str, *args) -> None:  # keep stderr quiet
        pass

    def do_POST(self) -> None:
        state = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
        with state.cond:
            state.logins += 1
            state.requests.append({
                "method": self.command,
                "path": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
            })
            answer = state.script.popleft() if state.script else {}
            generation = state.generation
            if not state.gate_open:
                state.held += 1
                state.cond.notify_all()
                let_go = self.hold(lambda: state.gate_open)
                state.held -= 1
                if not let_go:
                    return
            if generation != state.generation:
                self.close_connection = True
                return
        self.answer(answer)

    def hold(self, released) -> bool:
        """Waits (with the state lock held) until released() or a reset; False when the
        client went away or the peer was reset meanwhile."""
        state = self.server.state
        generation = state.generation
        waited = 0.0
        while not released() and waited < HOLD_LIMIT_SECS:
            if generation != state.generation:
                self.close_connection = True
                return False
            if client_gone(self.connection):
                state.disconnects += 1
                self.close_connection = True
                return False
            state.cond.wait(POLL_SECS)
            waited += POLL_SECS
        return True

    def answer(self, answer: dict) -> None:
        action = answer.get("action")
        if action == "stall":
            with self.server.state.cond:
                self.hold(lambda: False)
            self.close_connection = True
            return
        if action in ("drop", "refuse"):
            self.close_connection = True
            abort_connection(self.connection)
            return
        if "raw" in answer:
            for i, part in enumerate(answer["raw"]):
                if i:
                    time.sleep(RAW_PAUSE_SECS)
                self.wfile.write(part.encode("latin-1"))
                self.wfile.flush()
            self.close_connection = True
            return
        status = int(answer.get("status", 200))
        if "body" in answer:
            body = answer["body"].encode()
        elif "json" in answer:
            body = json.dumps(answer["json"]).encode()
        elif 200 <= status <= 299:
            body = default_answer_body(self.server.state)
        else:
            body = b""
        self.send_response(status)
        headers = answer.get("headers", {})
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Type" not in headers:
            self.send_header("Content-Type", "application/json")
        framing = answer.get("framing", "length")
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 7):
                piece = body[i:i + 7]
                self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
            return
        if framing == "close":
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            if isinstance(self.connection, ssl.SSLSocket) and answer.get("close_notify", True):
                try:
                    self.connection.unwrap()  # sends the alert, then waits for the client's end
                except (ssl.SSLError, OSError):
                    pass
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        trickle = answer.get("trickle_ms")
        if trickle is None:
            self.wfile.write(body)
            return
        self.wfile.flush()
        for i in range(len(body)):
            if client_gone(self.connection):
                self.close_connection = True
                return
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            time.sleep(trickle / 1000)


class LoginServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state: State, tls: ssl.SSLContext | None) -> None:
        super().__init__(("127.0.0.1", 0), LoginHandler)
        self.state = state
        self.tls = tls

    def finish_request(self, request, client_address) -> None:
        with self.state.cond:
            self.state.connections += 1
        if self.state.take_refusal():
            abort_connection(request)
            return
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(conn, client_address)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()


class ControlHandler(process.JsonControlHandler):
    server: "ControlServer"

    def do_POST(self) -> None:
        state = self.server.state
        arg = self.json_body()
        if self.path == "/__control/script":
            with state.cond:
                state.script.extend(arg)
            self.reply({"queued": len(arg)})
        elif self.path == "/__control/gate":
            with state.cond:
                state.gate_open = not arg["closed"]
                state.cond.notify_all()
            self.reply({"closed": not state.gate_open})
        elif self.path == "/__control/reset":
            state.reset()
            self.reply({})
        else:
            self.send_error(404)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state: State) -> None:
        super().__init__(("127.0.0.1", 0), ControlHandler)
        self.state = state


NAMES, IPS = ["localhost"], ["127.0.0.1"]


def bad_leaf(directory: Path, kind: str) -> certs.Leaf:
    ca = certs.load_ca(directory)
    if kind == "unknown-ca":
        return certs.make_ca("another CA").issue(NAMES, IPS)
    if kind == "wrong-name":
        return ca.issue(["wrong.invalid"])
    if kind == "expired":
        return ca.issue(NAMES, IPS, days=7, valid_from_days=-8)
    if kind == "not-yet-valid":
        return ca.issue(NAMES, IPS, days=7, valid_from_days=1)
    if kind == "self-signed":
        return certs.self_signed_leaf(NAMES, IPS)
    raise SystemExit(f"unknown --leaf {kind}")


def tls_context(directory: Path, leaf: str | None) -> ssl.SSLContext:
    if not (directory / "ca.pem").exists():
        certs.write_bundle(directory, NAMES, IPS)
    cert, key = directory / "server.pem", directory / "server.key"
    if leaf:
        made = bad_leaf(directory, leaf)
        cert, key = directory / f"{leaf}.pem", directory / f"{leaf}.key"
        cert.write_bytes(made.cert_pem)
        key.write_bytes(made.key_pem)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir", type=Path)
    ap.add_argument("--leaf", choices=["unknown-ca", "wrong-name", "expired", "not-yet-valid", "self-signed"])
    args = ap.parse_args()

    state = State()
    tls = tls_context(args.tls_dir, args.leaf) if args.tls_dir else None
    login = LoginServer(state, tls)
    control = ControlServer(state)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    if args.tls_dir:
        print(f"CA {args.tls_dir / 'ca.pem'}")
    print(f"CONTROL {control.server_address[1]}")
    print(f"PORT {login.server_address[1]}", flush=True)
    login.serve_forever()


if __name__ == "__main__":
    main()
