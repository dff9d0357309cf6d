"""Loopback hosts that never answer a connection as a live server would: one whose kernel
drops connection requests (a full accept queue, as behind a firewall that drops them), and
one that accepts and then stays silent."""
from __future__ import annotations

import select
import socket
from collections.abc import Iterator
from contextlib import contextmanager

# A connect still pending after this long has been dropped, not refused or accepted.
PENDING_FOR = 0.2


@contextmanager
def dropping_port() -> Iterator[int | str]:
    """A loopback port whose listener never accepts and whose accept queue is full, so the
    kernel drops further connection requests; or, when this kernel does not drop them (it
    refuses them under `tcp_abort_on_overflow=1`, or accepts past the queue), the reason
    as text, for the test to skip with."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held = [listener]
    try:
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
        if done:
            err = probe.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            yield (f"this kernel does not drop a connection request to a full accept queue (the connect "
                   f"{'failed: ' + str(err) if err else 'completed'} within {PENDING_FOR} s)")
        else:
            yield listener.getsockname()[1]
    finally:
        for s in held:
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
