"""Loopback hosts that never answer a connection as a live server would: one whose kernel
drops connection requests (a full accept queue, as behind a firewall that drops them), one
that accepts and then stays silent, and a relay to a live server whose port can be made
to drop them later."""
from __future__ import annotations

import select
import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager

# A connect still pending after this long has been dropped, not refused or accepted.
PENDING_FOR = 0.2


def fill_accept_queue(listener: socket.socket, held: list[socket.socket]) -> str | None:
    """Makes the kernel drop further connection requests to `listener`, which nothing
    accepts from any more: its backlog is made 0 and its queue filled by connects kept in
    `held`. None when a probe's request was dropped; otherwise the reason this kernel does
    not drop it (it refuses under `tcp_abort_on_overflow=1`, or accepts past the queue)."""
    listener.listen(0)
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        held.append(s)
    probe = socket.socket()
    held.append(probe)
    probe.setblocking(False)
    probe.connect_ex(listener.getsockname())
    _, done, _ = select.select([], [probe], [], PENDING_FOR)
    if not done:
        return None
    err = probe.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    return (f"this kernel does not drop a connection request to a full accept queue (the connect "
            f"{'failed: ' + str(err) if err else 'completed'} within {PENDING_FOR} s)")


@contextmanager
def dropping_port() -> Iterator[int | str]:
    """A loopback port whose listener never accepts and whose accept queue is full, so the
    kernel drops further connection requests; or, when this kernel does not drop them, the
    reason as text, for the test to skip with."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    held = [listener]
    try:
        reason = fill_accept_queue(listener, held)
        yield reason if reason else listener.getsockname()[1]
    finally:
        for s in held:
            s.close()


class Relay:
    """A loopback port that relays each connection to 127.0.0.1:`target`, until
    `black_hole()` makes the kernel drop every further connection request to it (the
    connections already relayed go on)."""

    def __init__(self, target: int) -> None:
        self.target = target
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held: list[socket.socket] = [self.listener]
        self.lock = threading.Lock()
        self.holed = threading.Event()
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self) -> None:
        while not self.holed.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.02)
            if not ready or self.holed.is_set():
                continue
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.held += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def black_hole(self) -> str | None:
        """From now on the port drops connection requests: None, or why this kernel cannot."""
        self.holed.set()
        self.accepting.join()
        with self.lock:
            return fill_accept_queue(self.listener, self.held)

    def close(self) -> None:
        self.holed.set()
        self.accepting.join()
        with self.lock:
            for s in self.held:
                s.close()


@contextmanager
def silent_port() -> Iterator[int]:
    """A loopback port whose kernel accepts connections that nothing ever reads or answers:
    a TLS handshake with it waits for the server's first message."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()
