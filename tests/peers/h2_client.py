"""A minimal blocking HTTP/2 client for testing the peers at the frame level.

It sends gRPC requests as a client library would (POST, content-type application/grpc,
te: trailers, one length-prefixed message with END_STREAM) and hands back the h2
events it receives, so a test sees exactly which frames a peer sent. Flow control is
the test's choice: with `auto_credit` every received byte is credited back at once,
without it nothing is until `credit` is called.
"""
from __future__ import annotations

import socket
import ssl
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import h2.settings


def grpc_messages(data: bytes) -> list[bytes]:
    """Splits a gRPC body into its messages (it must hold whole messages only)."""
    out, i = [], 0
    while i < len(data):
        n = int.from_bytes(data[i + 1:i + 5], "big")
        out.append(data[i + 5:i + 5 + n])
        i += 5 + n
    return out


class H2Client:
    def __init__(self, port: int, host: str = "127.0.0.1", *, ca: Path | None = None,
                 server_name: str = "localhost", initial_window: int | None = None,
                 auto_credit: bool = True, connect: bool = True):
        self.sock = socket.create_connection((host, port), timeout=5)
        if ca is not None:
            ctx = ssl.create_default_context(cafile=str(ca))
            ctx.set_alpn_protocols(["h2"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname=server_name)
        self.auto_credit = auto_credit
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.events: list = []
        self.closed = False
        if connect:
            self.h2.initiate_connection()
            if initial_window is not None:
                self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window})
            self.flush()

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def call(self, path: str, message: bytes = b"", headers: list[tuple[str, str]] = ()) -> int:
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", path),
                                   (":authority", "localhost"), ("content-type", "application/grpc"),
                                   ("te", "trailers"), *headers])
        self.h2.send_data(sid, b"\0" + len(message).to_bytes(4, "big") + message, end_stream=True)
        self.flush()
        return sid

    def reset(self, sid: int, code: int = 8) -> None:
        self.h2.reset_stream(sid, code)
        self.flush()

    def credit(self, sid: int, n: int) -> None:
        self.h2.acknowledge_received_data(n, sid)
        self.flush()

    def receive(self, timeout: float) -> list:
        """Events of one read, [] when nothing arrived within `timeout`."""
        if self.closed:
            return []
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except (socket.timeout, TimeoutError):
            return []
        if not data:
            self.closed = True
            return []
        events = self.h2.receive_data(data)
        for e in events:
            if self.auto_credit and isinstance(e, h2.events.DataReceived):
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        self.flush()
        self.events += events
        return events

    def run_until(self, done, timeout: float = 5.0) -> list:
        """Reads until `done(all events so far)` holds, the peer closes, or time runs out."""
        end = time.monotonic() + timeout
        while not done(self.events) and not self.closed and time.monotonic() < end:
            self.receive(min(0.2, max(0.01, end - time.monotonic())))
        return self.events

    def stream(self, sid: int) -> dict:
        """What arrived on one stream: head, body bytes, trailers, end and reset code."""
        out = {"head": None, "body": b"", "trailers": None, "ended": False, "reset": None}
        for e in self.events:
            if getattr(e, "stream_id", None) != sid:
                continue
            if isinstance(e, h2.events.ResponseReceived):
                out["head"] = dict(e.headers)
            elif isinstance(e, h2.events.DataReceived):
                out["body"] += e.data
            elif isinstance(e, h2.events.TrailersReceived):
                out["trailers"] = dict(e.headers)
            elif isinstance(e, h2.events.StreamEnded):
                out["ended"] = True
            elif isinstance(e, h2.events.StreamReset):
                out["reset"] = int(e.error_code)
        return out

    def stream_done(self, sid: int):
        """Whether the stream ended or was reset. Looks at those events alone: putting the
        body together on every check made a 4 MiB message quadratic in its DATA frames."""
        ends = (h2.events.StreamEnded, h2.events.StreamReset)
        return lambda _events: any(isinstance(e, ends) and getattr(e, "stream_id", None) == sid for e in self.events)

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
