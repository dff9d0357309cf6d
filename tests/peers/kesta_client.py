"""A minimal streaming client in Python, for tests of the peer and for differential
checks: TLS pinned to the server's SubjectPublicKeyInfo, frames in and out, events from
the reference decoder of kesta_wire."""
from __future__ import annotations

import hashlib
import hmac
import socket
import ssl
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization

try:
    from . import kesta_wire as kw
except ImportError:  # run from tests/peers/ itself
    import kesta_wire as kw


class PinMismatch(ssl.SSLError):
    pass


def spki_sha256(der_cert: bytes) -> str:
    cert = x509.load_der_x509_certificate(der_cert)
    spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).hexdigest()


class KestaClient:
    def __init__(self, port: int, pin: str, host: str = "localhost", address: str = "127.0.0.1",
                 timeout: float = 10.0) -> None:
        # No chain of trust: the server is accepted by its public key alone.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((address, port), timeout=timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, server_hostname=host)
        presented = spki_sha256(self.sock.getpeercert(binary_form=True))
        if not hmac.compare_digest(presented, pin.lower()):
            self.sock.close()
            raise PinMismatch(f"SPKI pin mismatch for {host!r}")
        self.buf = bytearray()
        self.decoder = kw.Decoder()

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def send(self, code: int, payload: bytes = b"") -> None:
        self.sock.sendall(kw.frame(code, payload))

    def send_frames(self, frames: list[tuple[int, bytes]]) -> None:
        """Several frames in one write."""
        self.sock.sendall(b"".join(kw.frame(c, p) for c, p in frames))

    def read_frame(self, timeout: float = 10.0) -> tuple[int, bytes] | None:
        """The next frame with a message code, or None once the server has closed the
        connection."""
        end = time.monotonic() + timeout
        while True:
            frames, used = kw.split_frames(self.buf)
            if frames:
                code, payload = frames[0]
                del self.buf[: 2 + len(payload)]
                if code not in kw.MSG_NAMES:
                    continue  # not a message code: the frame reader skips it
                return code, payload
            self.sock.settimeout(max(end - time.monotonic(), 0.001))
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLEOFError):
                data = b""
            if not data:
                return None
            self.buf += data

    def read_event(self, timeout: float = 10.0):
        """The next decoded event (frames that decode to nothing are passed over); None
        at the end of the connection."""
        while True:
            got = self.read_frame(timeout)
            if got is None:
                return None
            event = self.decoder.decode(*got)
            if event is not None:
                return event

    def login(self, payload: bytes | None = None):
        self.send(kw.CREDENTIALS, payload if payload is not None else kw.password_login("me@example.com", "pw"))
        return self.read_event()
