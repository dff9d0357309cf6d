"""A stand-in for the flat-file server, for tests.

    python3 tests/peers/flatfile_peer.py --tls CERT_DIR --scenario FILE

Speaks the flat-file protocol over TLS on 127.0.0.1 at an ephemeral port, with a leaf
of the test certificate authority (written to CERT_DIR by certs.py unless it is there).
Stdout carries exactly "PIN <hex SHA-256 of the leaf's SubjectPublicKeyInfo>" and then
"PORT <port>".

Frames: [payload length u32][code u16][request id i64][payload], big-endian. The client
sends login (code 0) and version (code 5) frames with id -1; the peer answers METADATA
(3) and SESSION_TOKEN (1). A FLAT_FILE request (217) carries
"MSG_CODE=217&id=..&start_date=..&REQ=..&SEC=..&rth=true&ivl=0"; the file is served as
217 chunks with the request's id and ends with 218.

The scenario is a JSON object:
    files        {"OPTION/1/20240102": "path of the blob", ...} (SEC/REQ/date)
    chunk        chunk size in bytes (default 4096)
    log          path of a file that gets one JSON line per connection ({"tls": "refused"}
                 for a client that broke off the handshake)
    held         path of a file made when a "stall-after" answer has sent its bytes and
                 holds the connection (a test's sign that the client is mid-file)
    connections  list of plans, one per accepted connection in order; the last one
                 repeats. A plan is an object:
        login    "ok" (default), "disconnect:<reason>" (DISCONNECTED during the login,
                 a reason "short" sends a one-byte payload), "token-first", "stall",
                 "trickle:<ms>" (the usual answers, one byte every <ms> milliseconds),
                 "frames:<code>,<code>,..." (exactly these answers: 3 a METADATA
                 {"bundle":<position>}, 3x a METADATA of invalid UTF-8, 1 and 4 a
                 token, any other code an empty payload)
        answer   "file" (default), "reject:<text>" (code 101), "truncate:<bytes>"
                 (close after that many file bytes), "reset:<bytes>" (reset the
                 connection, RST, after that many file bytes), "stall" (never answer),
                 "stall-after:<bytes>", "foreign" (a chunk with another id),
                 "trickle:<ms>" (the first chunk frame one byte every <ms> milliseconds),
                 "disconnect:<reason>" (DISCONNECTED after the first chunk), "notice"
                 (a code-100 frame between chunks), "notices:<ms>" (a code-100 frame
                 every <ms> milliseconds for 5 s and no file, then silence),
                 "empty-chunks:<ms>" (the same with chunks of no bytes)
"""
from __future__ import annotations

import json
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import certs  # noqa: E402
from process import peer_arguments, stop_on_signal_or_stdin_eof  # noqa: E402

HEADER = struct.Struct(">IHq")


def read_exact(sock, n: int) -> bytes:
    buf = bytearray()
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return bytes(buf)


def read_frame(sock) -> tuple[int, int, bytes]:
    length, code, rid = HEADER.unpack(read_exact(sock, HEADER.size))
    return code, rid, read_exact(sock, length)


def hold_until_client_leaves(sock) -> None:
    """A stalled answer: say nothing until the client gives up and closes."""
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def frame(code: int, rid: int, payload: bytes = b"") -> bytes:
    return HEADER.pack(len(payload), code, rid) + payload


def send_trickled(sock, data: bytes, how: str) -> None:
    """Sends `data` one byte every <ms> of a "trickle:<ms>" plan."""
    pause = int(how.split(":", 1)[1]) / 1000
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(pause)


class Peer:
    def __init__(self, scenario: dict):
        self.scenario = scenario
        self.files = scenario.get("files", {})
        self.chunk = int(scenario.get("chunk", 4096))
        self.plans = scenario.get("connections", [{}]) or [{}]
        self.log_path = scenario.get("log")
        self.lock = threading.Lock()
        self.count = 0

    def next_plan(self) -> tuple[int, dict]:
        with self.lock:
            n = self.count
            self.count += 1
        return n, self.plans[min(n, len(self.plans) - 1)]

    def record(self, entry: dict) -> None:
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self, sock) -> None:
        n, plan = self.next_plan()
        entry: dict = {"conn": n}
        try:
            self.login(sock, plan.get("login", "ok"), entry)
            if "login_result" in entry:
                return
            code, rid, payload = read_frame(sock)
            entry.update(code=code, id=rid, request=payload.decode())
            self.answer(sock, rid, payload.decode(), plan.get("answer", "file"), entry)
        except (EOFError, OSError):
            entry.setdefault("client_left", True)
        finally:
            self.record(entry)

    def login(self, sock, how: str, entry: dict) -> None:
        code, rid, payload = read_frame(sock)
        entry["login"] = {"code": code, "id": rid, "length": len(payload)}
        code, rid, payload = read_frame(sock)
        entry["version"] = {"code": code, "id": rid, "payload": payload.hex()}
        if how.startswith("disconnect:"):
            reason = how.split(":", 1)[1]
            body = b"\x01" if reason == "short" else struct.pack(">H", int(reason))
            sock.sendall(frame(102, -1, body))
            entry["login_result"] = "disconnected"
            return
        if how == "stall":
            hold_until_client_leaves(sock)
            entry["login_result"] = "stalled"
            return
        if how.startswith("frames:"):
            for i, code in enumerate(how.split(":", 1)[1].split(",")):
                if code == "3x":
                    sock.sendall(frame(3, -1, b"ab\xffc"))
                else:
                    body = {"3": f'{{"bundle":{i}}}'.encode(), "1": b"token", "4": b"token"}.get(code, b"")
                    sock.sendall(frame(int(code), -1, body))
            return
        metadata = frame(3, -1, b'{"bundle":"test"}')
        token = frame(1, -1, b"token")
        if how.startswith("trickle:"):
            send_trickled(sock, metadata + token, how)
            return
        sock.sendall(token + metadata if how == "token-first" else metadata + token)

    def answer(self, sock, rid: int, request: str, how: str, entry: dict) -> None:
        fields = dict(kv.split("=", 1) for kv in request.split("&") if "=" in kv)
        if how.startswith("reject:"):
            sock.sendall(frame(101, 0, how.split(":", 1)[1].encode()))
            return
        if how == "stall":
            hold_until_client_leaves(sock)
            return
        if how.startswith(("notices:", "empty-chunks:")):
            pause = int(how.split(":", 1)[1]) / 1000
            idle = frame(100, 0, b"working") if how.startswith("notices:") else frame(217, rid)
            end = time.monotonic() + 5.0
            while time.monotonic() < end:
                sock.sendall(idle)
                time.sleep(pause)
            hold_until_client_leaves(sock)
            return
        key = f"{fields.get('SEC')}/{fields.get('REQ')}/{fields.get('start_date')}"
        path = self.files.get(key)
        if path is None:
            sock.sendall(frame(101, rid, f"no file for {key}".encode()))
            return
        data = Path(path).read_bytes()
        limit = None
        if how.startswith(("truncate:", "stall-after:", "reset:")):
            limit = int(how.split(":", 1)[1])
        sent = 0
        for start in range(0, len(data), self.chunk):
            piece = data[start:start + self.chunk]
            if limit is not None and sent + len(piece) > limit:
                piece = piece[: limit - sent]
                if piece:
                    sock.sendall(frame(217, rid, piece))
                if how.startswith("stall-after:"):
                    if held := self.scenario.get("held"):
                        Path(held).touch()
                    hold_until_client_leaves(sock)
                if how.startswith("reset:"):
                    # No lingering: the close that follows sends RST, not FIN.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return  # the connection closes (at once, after a reset)
            if how == "foreign":
                sock.sendall(frame(217, rid + 1000, piece))
                return
            if how.startswith("trickle:") and start == 0:
                send_trickled(sock, frame(217, rid, piece), how)
                sent += len(piece)
                continue
            sock.sendall(frame(217, rid, piece))
            sent += len(piece)
            if how.startswith("disconnect:"):
                sock.sendall(frame(102, rid, struct.pack(">H", int(how.split(":", 1)[1]))))
                return
            if how == "notice":
                sock.sendall(frame(100, 0, b"hello"))
        sock.sendall(frame(218, rid))


def main() -> None:
    ap = peer_arguments(__doc__)
    ap.add_argument("--scenario", type=Path, required=True)
    args = ap.parse_args()
    tls_dir: Path = args.tls
    if not (tls_dir / "server.pem").exists():
        certs.write_bundle(tls_dir, ["localhost"], ["127.0.0.1"])
    pin = (tls_dir / "server.pin").read_text().strip()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls_dir / f"{args.cert_name}.pem", tls_dir / f"{args.cert_name}.key")
    peer = Peer(json.loads(args.scenario.read_text()))

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                tls = ctx.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                peer.record({"tls": "refused"})
                return
            try:
                peer.serve(tls)
            finally:
                try:
                    tls.close()
                except OSError:
                    pass

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server((args.host, 0), Handler)
    stop_on_signal_or_stdin_eof(lambda: threading.Thread(target=server.shutdown, daemon=True).start())
    print(f"PIN {pin}", flush=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
