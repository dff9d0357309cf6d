"""A stand-in for the streaming server, for tests.

    python3 tests/peers/kesta_peer.py --tls CERT_DIR [--cert-name server|wrong-host]
        [--host 127.0.0.1] [--frame-window N]

Serves the framed streaming protocol over TLS with CERT_DIR/<cert-name>.pem and .key
(tests/peers/certs.py writes them when CERT_DIR/ca.pem is missing; the default leaf is
valid for localhost, 127.0.0.1 and ::1). Stdout carries exactly these lines, then
nothing more:

    PIN <hex SHA-256 of the leaf's SubjectPublicKeyInfo>   (what a client pins)
    CONTROL <control port>
    PORT <streaming port>

Runs until SIGTERM/SIGINT, or until its piped stdin reaches EOF.

Each connection is served on its own thread. The first frame a client sends should be
its credentials; the peer answers it with the next login answer of the script (default:
accept). After that, every subscribe request is answered with the next subscribe answer
(default: assign the contract an id, then answer Subscribed); unsubscribes, pings and
the stop frame are recorded and not answered; after the stop frame the peer reads on
(and drops what it reads) until the client ends the connection, for at most 2 s, and then
closes it. Frames the tests push through the control port are written between reads.
Every frame a client sends is counted, by connection and kind; the last N of them
(--frame-window, 10000 by default) are kept as records with their arrival time, so a
client that churns subscriptions for a day leaves the peer's memory as it found it. What
a connection holds subscribed ("subscribed" below) is kept whole: it is bounded by the
live set.

Control port (HTTP, JSON bodies):
    POST /__control/login      list of login answers, appended to the login script
    POST /__control/subscribe  list of subscribe answers, appended to that script
    POST /__control/send       {"conn": n or null, "frames": [frame item, ...]}; null
                               means every logged-in connection. Answers once written:
                               {"sent": number of connections}
    POST /__control/settings   {"ping_interval_ms": n (0: no pings), "next_contract_id": n,
                               "answer_subscribes": bool (false: a subscribe the script
                               does not answer goes unanswered; default true),
                               "read_bytes_per_s": n (0: off, the default),
                               "rcvbuf_bytes": n (0: the kernel's own, the default),
                               "segment_bytes": n (0: loopback's own, the default)}; a
                               connection accepted while "read_bytes_per_s" is set comes
                               through a relay that, from the login on, reads the client's
                               socket at most that many bytes a second (in 16 steps a
                               second), that socket's receive buffer and window small and
                               its segments of network size from the start: a server
                               behind a slow link, whose client's writes trickle; one
                               accepted while "rcvbuf_bytes" is set keeps a receive buffer
                               and window of that size from the start, so a "hold" leaves
                               its buffer as it is rather than shrinking it under a window
                               already offered (which drops what the client sends and
                               leaves it sending slowly long after the resume); one
                               accepted while "segment_bytes" is set carries segments of
                               that size from the handshake on, in both directions, so
                               that its client's send buffer stays small, as on a network
    POST /__control/answer_held {"refuse": [subscription, ...], "code": c (default 2,
                               MaxStreamsReached), "repeats": bool}: answers every subscribe
                               left unanswered so far (by "answer_subscribes" or {"answer":
                               false}), in the order read, on its connection if still open:
                               with code c when its subscription (in the words of
                               "subscribed") is listed, which takes it out of that
                               connection's "subscribed" record, else as accepted, the
                               Contract frame first. With "repeats", one whose subscription
                               an earlier one of these answers accepted is refused with code
                               c and its subscription stays in the record: a server at its
                               limit that keeps the first and refuses the repeat. Answers
                               {"answered": n, "refused": m} once written: a server that
                               holds its answers, then sends them late
    POST /__control/resume     {"conn": n or null}: connection n (null: every one) reads
                               again after a "hold"; answers {"resumed": number of connections}
    POST /__control/subscribed {}: {"subscribed": ...} alone, as in the state below (what a
                               test of many subscriptions reads without every frame record)
    POST /__control/connections {}: {"connections": ...} alone, as in the state below
    POST /__control/reset      empty scripts, no records, no counts; open connections are
                               closed, and what they still read is not recorded
    POST /__control/wait       {"frames": n} | {"requests": n} | {"logins": n} |
                               {"connections": n} | {"closed": n}, optional "timeout_ms"
                               (default 10000); waits until the count is reached: {"ok":
                               bool}. "frames" counts every frame since the reset, kept or
                               not; "requests" counts the subscribe and unsubscribe frames
                               alone: a client's own pings are frames too
    GET  /__control/state      {"accepted", "connections": [{"conn", "open",
                               "logged_in", "tls", "read_bytes", "unread_bytes",
                               "client_end"}],
                               "logins": [{"conn", "form", "user",
                               "password" | "key", "build_id"}], "frames": [record],
                               "frames_total", "frame_window", "frame_counts": {conn:
                               {name: count}}, "contracts": [{"id", "contract"}],
                               "subscribed": {conn: [subscription, ...]}}

"frames" holds the last "frame_window" frames read since the reset, oldest first;
"frames_total" counts all of them, and "frame_counts" counts them by connection and
message name, so a reader can tell whether the window still holds every frame it asks for.

A connection's "read_bytes" counts the bytes the peer has read of what its client sent
(after TLS); "unread_bytes" is what waits unread in the receive queue of its socket that
faces the client (TLS records, or a relayed connection's bytes not yet relayed);
"client_end" is how the client ended it after its stop frame: "close_notify" (TLS's
close), "unclean" (TCP's end without it), "reset", or null (not seen).

"subscribed" is what each connection holds subscribed at this moment: every subscribe
adds its subscription (once, at the place of its first subscribe), every unsubscribe
takes it out. A subscription reads "Quote AAPL" (kind and symbol, an option's fields
after it: "Quote SPY 20250117 True 450500") or "Trade full 1" (kind, "full", the security
type code).

A frame record: {"conn", "t" (monotonic seconds at arrival), "code", "name",
"payload_hex"}, with "req_id" and "contract" (or "sec_type" for a whole-type request)
for subscribe and unsubscribe frames.

Login answers:
    {"accept": true, "permissions": text, "before": [frame item, ...],
     "after_requests": {"count": n, "frames": [frame item, ...]}}
        the frames of "before", then Metadata with the permissions (default text below);
        once the connection has read n subscribe and unsubscribe requests, the frames of
        "after_requests" (written before it reads the next frame)
    {"reject": reason}     Disconnected with that reason (u16), then the connection closes
    {"frames": [frame item, ...]}   exactly these (an empty list: stay silent)
    {"refuse": true}       taken when a connection arrives: closed before TLS

Subscribe answers:
    {"code": n}            ReqResponse with this code (any 32-bit value); code 0 is
                           preceded by the Contract frame assigning the contract its id
    {"contract_id": n}     assign this id instead of the peer's own (per contract
                           record, ids start at "next_contract_id", 1 by default)
    {"answer": false}      no answer at all
    {"after": [frame item, ...]}    frames written right after the answer
Keys combine, e.g. {"code": 0, "after": [{"msg": "quote", ...}]}.

Frame items (the "msg" selects the frame; ticks are FIT rows, delta-coded per
connection against the last row the peer sent for that contract and kind):
    {"msg": "metadata", "text": t}      {"msg": "connected"}      {"msg": "ping"}
    {"msg": "error", "text": t} or {"msg": "error", "hex": h}
    {"msg": "disconnected", "reason": r} (omit "reason" for a 1-byte payload)
    {"msg": "reconnected"} {"msg": "start"} {"msg": "restart"} {"msg": "stop"}
        (these four reset the delta state, as they do at the client)
    {"msg": "contract", "id": n, "contract": {"symbol", "sec_type", "expiration",
        "is_call", "strike_thousandths"}}
    {"msg": "req_response", "req_id": n, "code": c}
    {"msg": "quote" | "trade" | "open_interest" | "ohlcvc" | "market_value" |
        "index_market_value", "id": contract id, <field>: value, ..., "full": bool}
        fields by name (kesta_wire.QUOTE_FIELDS etc.); a field left out keeps the value
        last sent for that contract and kind (0 at first); "full" sends every field
    {"msg": "marker", "code": c}         a FIT marker row under code c
    {"msg": "raw", "code": c, "hex": h}  any code and payload
    {"msg": "bytes", "hex": h}           bytes on the stream as they are (broken frames)
    {"action": "close"}  end the connection (TLS close, then TCP)
    {"action": "close", "unread": true}
        the TLS close once the client's bytes wait unread in the socket (at most 10 s),
        then, once the client's side has taken all that was sent to it (at most 10 s),
        the socket closed with them, which TCP answers with a reset: what the client
        sends is still arriving, and the close_notify waits in its socket
    {"action": "reset"}  abort the connection with a TCP reset
    {"action": "reset", "sent": true}
        the TLS close (its close_notify, without waiting for the client's), then, once
        the client's side has taken all that was sent to it (at most 10 s), the TCP
        reset: the client's next write fails with everything before it waiting in its
        socket, whatever it reads meanwhile
    {"action": "sleep", "ms": n}
    {"action": "stall", "ms": n}   stop reading for n ms with the receive buffer shrunk to
        its least, so that the client's writes soon wait on a full socket
    {"action": "hold"}   the same until /__control/resume, without holding the connection's
        thread: the connection stays open, writes what the control port sends and reads
        nothing; once resumed it reads and records what the client sent meanwhile
    {"action": "flood", "item": tick item, "ms": n}
        the tick, then the same tick unchanged again and again, back to back with no gap
        between writes, until the connection ends or n ms (default 10000) pass; the
        client's frames are still read and answered between writes
    {"action": "ticks", "item": tick item, "every_ms": n, "count": k, "step": field}
        the tick now and again every n ms (k of them; default: until the connection
        ends), its field "step" (default "bid") one higher each time; written whether
        or not the connection reads, so after a "hold" it is a server that goes on
        sending while it reads nothing
    {"action": "flow", "high": h, "low": l}
        from then on a server whose writes wait until its client reads them before it
        reads on (a TLS transport with a write buffer and water marks): everything the
        connection writes goes into its output buffer, written as the socket takes it
        (the socket's send buffer held at 64 KiB), and it reads only while that buffer
        holds at most h bytes (default 65536); once above, it reads nothing until the
        buffer is down to l (default 16384). After a "hold", it reads so once resumed
"""
from __future__ import annotations

import fcntl
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import termios
import threading
import time
from collections import deque
from http.server import ThreadingHTTPServer
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, str(Path(__file__).resolve().parent))
import certs  # noqa: E402
import kesta_wire as kw  # noqa: E402
import process  # noqa: E402

DEFAULT_PERMISSIONS = "peer-permissions"
SUBSCRIBE_CODES = {kw.QUOTE, kw.TRADE, kw.OPEN_INTEREST, kw.MARKET_VALUE}
UNSUBSCRIBE_CODES = {kw.REMOVE_QUOTE, kw.REMOVE_TRADE, kw.REMOVE_OPEN_INTEREST, kw.REMOVE_MARKET_VALUE}
CLEARING = {"reconnected": kw.RECONNECTED, "start": kw.START, "restart": kw.RESTART, "stop": kw.STOP}
LOOP_SECS = 0.05
STOP_LINGER_SECS = 2.0  # how long the peer reads on after a stop frame for the client's end
FLOOD_BLOCK_BYTES = 16384
RESUMED_RCVBUF = 4 << 20
FLOW_SNDBUF = 64 << 10
FLOW_WRITE_BYTES = 16384  # at most one TLS record a send, retried whole when it would block
RELAY_STEPS = 16  # a throttled relay's reads a second
FRAME_WINDOW = 10_000  # frame records kept, the newest: a few MiB
# A throttled connection's segments and receive buffer, as on a network rather than
# loopback: the receiver tells the client of each small read (a window update) only once
# its free room passes a segment and a sixteenth of its buffer, so loopback's 64 KiB
# segments and a buffer of megabytes would show a slow reader as one that reads nothing
# for minutes. Both are set before the connection carries data, since a buffer shrunk
# under a window already offered drops what the client then sends.
RELAY_SEGMENT = 1460
RELAY_RCVBUF = 2 << 10
LOOPBACK_SEGMENT = 65535  # no clamp: the route's own segment size
UNCLAMPED_WINDOW = 1 << 30  # above any window the kernel offers of its own


def subscription_key(kind_code: int, rec: dict) -> str:
    """The text a subscription is held under in the "subscribed" record."""
    kind = kw.MSG_NAMES.get(kind_code, str(kind_code))
    if "sec_type" in rec:
        return f"{kind} full {rec['sec_type']}"
    c = rec.get("contract") or {}
    extra = [str(c[k]) for k in ("expiration", "is_call", "strike_thousandths") if c.get(k) is not None]
    return " ".join([kind, str(c.get("symbol")), *extra])


def fixed_rcvbuf(state: "State") -> int:
    """The receive buffer a connection accepted now keeps from the start (0: the kernel's)."""
    return RELAY_RCVBUF if state.read_bytes_per_s > 0 else state.rcvbuf_bytes


class Closed(Exception):
    """The connection ended (by the client or by a scripted close)."""


class State:
    def __init__(self, frame_window: int = FRAME_WINDOW) -> None:
        if frame_window < 1:
            raise ValueError(f"a frame window holds at least one frame, not {frame_window}")
        self.frame_window = frame_window
        self.cond = threading.Condition()
        self.conns: list[Connection] = []
        self.generation = 0
        self.listener: socket.socket | None = None  # the streaming port, once it listens
        self.reset()

    def clamp_segments(self) -> None:
        """Connections accepted from here on, while throttling is set, carry network-sized
        segments, and never offer the client more window than their fixed receive buffer
        (the listener's TCP_MAXSEG and TCP_WINDOW_CLAMP go into each handshake): an offer
        larger than the buffer would have the kernel drop what the client sends into it,
        and the client retransmit it ever more slowly."""
        if self.listener is None:
            return
        throttled = self.read_bytes_per_s > 0
        try:
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG,
                                     RELAY_SEGMENT if throttled else self.segment_bytes or LOOPBACK_SEGMENT)
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_WINDOW_CLAMP,
                                     fixed_rcvbuf(self) or UNCLAMPED_WINDOW)
        except OSError:
            pass

    def reset(self) -> None:
        with self.cond:
            for c in self.conns:
                c.request_close()
            self.login_script: deque[dict] = deque()
            self.subscribe_script: deque[dict] = deque()
            self.ping_interval = 0.0
            self.next_contract_id = 1
            self.answer_subscribes = True
            self.read_bytes_per_s = 0
            self.rcvbuf_bytes = 0
            self.segment_bytes = 0
            self.contract_ids: dict[bytes, int] = {}
            self.clamp_segments()
            self.accepted = 0
            self.conns = []
            self.logins: list[dict] = []
            self.frames: deque[dict] = deque(maxlen=self.frame_window)
            self.frames_total = 0
            self.frame_counts: dict[int, dict[str, int]] = {}
            self.requests = 0
            self.subscribed: dict[int, dict[str, None]] = {}
            # Subscribes left unanswered, in the order read: (connection, payload, subscription).
            self.held: list[tuple[Connection, bytes, str]] = []
            self.generation += 1
            self.cond.notify_all()

    def take_refusal(self) -> bool:
        with self.cond:
            if self.login_script and self.login_script[0].get("refuse"):
                self.login_script.popleft()
                return True
            return False

    def contract_id(self, record: bytes, forced: int | None) -> int:
        with self.cond:
            if forced is not None:
                self.contract_ids[record] = forced
                return forced
            cid = self.contract_ids.get(record)
            if cid is None:
                cid = self.contract_ids[record] = self.next_contract_id
                self.next_contract_id += 1
            return cid

    def snapshot(self) -> dict:
        with self.cond:
            contracts = [{"id": cid, "contract": kw.contract_json(kw.decode_contract(rec)[0])}
                         for rec, cid in self.contract_ids.items()]
            return {
                "accepted": self.accepted,
                "connections": self.connections(),
                "logins": list(self.logins),
                "frames": list(self.frames),
                "frames_total": self.frames_total,
                "frame_window": self.frame_window,
                "frame_counts": {str(conn): dict(counts) for conn, counts in self.frame_counts.items()},
                "contracts": contracts,
                "subscribed": {str(conn): list(held) for conn, held in self.subscribed.items()},
            }

    def connections(self) -> list[dict]:
        with self.cond:
            return [{"conn": c.n, "open": c.open, "logged_in": c.logged_in, "tls": c.tls_version,
                     "read_bytes": c.read_bytes, "unread_bytes": c.unread_bytes(), "client_end": c.client_end}
                    for c in self.conns]

    def count(self, what: str) -> int:
        if what == "frames":
            return self.frames_total
        if what == "requests":
            return self.requests
        if what == "logins":
            return len(self.logins)
        if what == "connections":
            return len(self.conns)
        if what == "closed":
            return sum(1 for c in self.conns if not c.open)
        raise ValueError(what)


class Connection:
    """One client. Its thread is the only user of the socket: it reads, answers, and
    writes what the control port queued (`push` waits until that is written)."""

    def __init__(self, state: State, n: int, sock: ssl.SSLSocket, wire: socket.socket) -> None:
        self.state = state
        self.n = n
        self.wire = wire  # the socket that faces the client: `sock`, or a relay's
        # The records it belongs to (made under the state's lock): a reset starts new ones.
        self.generation = state.generation
        self.sock = sock
        self.open = True
        self.logged_in = False
        self.fixed_rcvbuf = False  # its receive buffer was sized at the accept: a hold leaves it
        self.tls_version = sock.version()
        self.encoder = kw.DeltaEncoder()
        # Field values last written per (kind, contract id); unlike the encoder's baselines
        # they survive the clearing frames, so an item may still leave fields out.
        self.values: dict[tuple[str, int], list[int]] = {}
        self.outbox: deque[tuple[list[dict], threading.Event]] = deque()
        self.wake_r, self.wake_w = socket.socketpair()
        self.close_requested = False
        self.buf = bytearray()
        self.next_ping = 0.0
        self.flood = b""  # the bytes written again whenever nothing has arrived
        self.flood_until = 0.0
        self.holding = False  # reads nothing until resumed
        self.read_bytes = 0
        self.requests_read = 0
        self.client_end: str | None = None  # how the client ended it after its stop frame
        # The login's "after_requests": written once that many requests have been read.
        self.after_requests: dict | None = None
        self.ticker: dict | None = None
        # A "flow" connection's water marks; what it writes waits in `out`.
        self.flow: dict | None = None
        self.out = bytearray()

    # --- called from other threads ---

    def push(self, items: list[dict], timeout: float = 10.0) -> bool:
        done = threading.Event()
        with self.state.cond:
            if not self.open:
                return False
            self.outbox.append((items, done))
        self._wake()
        return done.wait(timeout)

    def request_close(self) -> None:
        self.close_requested = True
        self._wake()

    def resume(self) -> bool:
        held, self.holding = self.holding, False
        self._wake()
        return held

    def unread_bytes(self) -> int:
        """Called under the state's lock while the connection is open, so its socket is."""
        if not self.open:
            return 0
        try:
            return struct.unpack("i", fcntl.ioctl(self.wire.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        except (OSError, ValueError):
            return 0  # a relay's socket that its relay closed

    def _wake(self) -> None:
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    # --- the connection's own thread ---

    def run(self) -> None:
        try:
            self._serve()
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            self._finish()

    def _finish(self) -> None:
        with self.state.cond:
            self.open = False
            pending = list(self.outbox)
            self.outbox.clear()
            self.state.cond.notify_all()
        for _, done in pending:
            done.set()
        try:
            self.sock.close()
        except OSError:
            pass
        self.wake_r.close()
        self.wake_w.close()

    def _serve(self) -> None:
        while True:
            if self.close_requested:
                raise Closed
            self._drain_outbox()
            self._maybe_ping()
            self._maybe_tick()
            if self.flood and time.monotonic() >= self.flood_until:
                self.flood = b""
            self._write_out()
            if self.holding:
                self._wait(read=False)
                if not self.holding and not self.fixed_rcvbuf:
                    # Room again, so what waited drains at once rather than a few bytes per ACK.
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RESUMED_RCVBUF)
                continue
            if not self._flow_reads():
                self._wait(read=False)
                continue
            if not self.sock.pending() and not self._wait(read=True):
                if self.flood:
                    self.send_all(self.flood)
                continue
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue  # a TLS record without application data
            if not data:
                raise Closed
            self.read_bytes += len(data)
            self._received(data, time.monotonic())

    def _await_client_end(self) -> None:
        """Reads and drops what the client sends until it ends the connection (at most
        STOP_LINGER_SECS), and records how it did."""
        end = time.monotonic() + STOP_LINGER_SECS
        while time.monotonic() < end:
            try:
                if not self.sock.pending():
                    select.select([self.sock], [], [], LOOP_SECS)
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except ssl.SSLEOFError:
                self.client_end = "unclean"
                return
            except OSError:
                self.client_end = "reset"
                return
            if not data:
                self.client_end = "close_notify"
                return

    def _wait_unread(self) -> None:
        """Until what the client sends waits unread in the socket that faces it (or 10 s)."""
        end = time.monotonic() + 10
        while time.monotonic() < end:
            with self.state.cond:
                if self.unread_bytes() > 0:
                    return
            select.select([self.wire], [], [], LOOP_SECS)

    def _close_notify(self) -> None:
        """Sends TLS's close message (as long as 10 s while the socket has no room for
        it), without waiting for the client's."""
        self.sock.setblocking(False)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                self.sock.unwrap()
                return
            except ssl.SSLWantWriteError:
                select.select([], [self.sock], [], LOOP_SECS)
            except (OSError, ssl.SSLError):
                return  # sent: the client's close message is not waited for

    def _wait_sent(self) -> None:
        """Until the client's side has taken all that this socket sent (or 10 s): the close
        with bytes unread makes TCP reset the connection, which drops whatever this side's
        queue still holds, and the client is to find those frames waiting in its socket."""
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                queued = struct.unpack("i", fcntl.ioctl(self.wire.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
            except OSError:
                return
            if queued == 0:
                return
            time.sleep(0.005)

    def _wait(self, read: bool) -> bool:
        """Waits for the control port, for the socket to take what `out` holds, and when
        `read` for the client's bytes, at most until the next timed write; returns whether
        the socket has something to read."""
        now = time.monotonic()
        timeout = LOOP_SECS
        if read and self.flood:
            timeout = 0
        if self.ticker is not None:
            timeout = min(timeout, max(0.0, self.ticker["next"] - now))
        ready, _, _ = select.select([self.wake_r, *([self.sock] if read else [])], [self.sock] if self.out else [],
                                    [], timeout)
        if self.wake_r in ready:
            self.wake_r.recv(4096)
        return self.sock in ready

    def _flow_reads(self) -> bool:
        """Whether a "flow" connection reads now (any other does)."""
        flow = self.flow
        if flow is None:
            return True
        if len(self.out) > flow["high"]:
            flow["waiting"] = True
        elif len(self.out) <= flow["low"]:
            flow["waiting"] = False
        return not flow["waiting"]

    def _write_out(self) -> None:
        """Writes what `out` holds as far as the socket takes it, without waiting."""
        while self.out:
            try:
                n = self.sock.send(bytes(self.out[:FLOW_WRITE_BYTES]))
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return
            del self.out[:n]

    def send_all(self, data: bytes) -> None:
        if self.flow is not None:
            self.out += data
            return
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                select.select([self.sock], [self.sock], [], LOOP_SECS)
                continue
            view = view[n:]

    def _drain_outbox(self) -> None:
        while True:
            with self.state.cond:
                if not self.outbox:
                    return
                items, done = self.outbox.popleft()
            try:
                self.write(items)
            finally:
                done.set()

    def _maybe_ping(self) -> None:
        interval = self.state.ping_interval
        if interval <= 0 or not self.logged_in:
            return
        now = time.monotonic()
        if now >= self.next_ping:
            self.next_ping = now + interval
            self.send_all(kw.frame(kw.PING, b"\x00"))

    def _maybe_tick(self) -> None:
        ticker = self.ticker
        if ticker is None or time.monotonic() < ticker["next"]:
            return
        item = dict(ticker["item"], full=bool(ticker["item"].get("full")) and ticker["sent"] == 0)
        item[ticker["step"]] = int(item.get(ticker["step"], 0)) + ticker["sent"]
        self.send_all(self._encode(item))
        ticker["sent"] += 1
        ticker["next"] = time.monotonic() + ticker["every"]
        if ticker["count"] is not None and ticker["sent"] >= ticker["count"]:
            self.ticker = None

    def _received(self, data: bytes, t: float) -> None:
        self.buf += data
        frames, used = kw.split_frames(self.buf)
        del self.buf[:used]
        for code, payload in frames:
            self._record(code, payload, t)
            self._answer(code, payload)
            if code in SUBSCRIBE_CODES or code in UNSUBSCRIBE_CODES:
                self.requests_read += 1
                after = self.after_requests
                if after is not None and self.requests_read >= after["count"]:
                    self.after_requests = None
                    self.write(after["frames"])

    def _record(self, code: int, payload: bytes, t: float) -> None:
        rec = {"conn": self.n, "t": t, "code": code, "name": kw.MSG_NAMES.get(code, str(code)),
               "payload_hex": payload.hex()}
        if code in SUBSCRIBE_CODES or code in UNSUBSCRIBE_CODES:
            rec.update(kw.parse_request(payload))
        with self.state.cond:
            self._check_current()
            self.state.frames.append(rec)
            self.state.frames_total += 1
            counts = self.state.frame_counts.setdefault(self.n, {})
            counts[rec["name"]] = counts.get(rec["name"], 0) + 1
            if code in SUBSCRIBE_CODES or code in UNSUBSCRIBE_CODES:
                self.state.requests += 1
                held = self.state.subscribed.setdefault(self.n, {})
                key = subscription_key(code if code in SUBSCRIBE_CODES else code - 30, rec)
                if code in SUBSCRIBE_CODES:
                    held.setdefault(key, None)
                else:
                    held.pop(key, None)
            if code == kw.CREDENTIALS:
                self.state.logins.append({"conn": self.n, **kw.parse_login(payload)})
            self.state.cond.notify_all()

    def _check_current(self) -> None:
        """Called under the state's lock: a connection of before the reset, still reading
        what its client wrote before it went, ends here, so that none of it lands in the new
        records (under a number a new connection has again) or is answered by the new
        scripts and settings."""
        if self.generation != self.state.generation:
            raise Closed

    def _answer(self, code: int, payload: bytes) -> None:
        if code == kw.CREDENTIALS:
            with self.state.cond:
                self._check_current()
                answer = self.state.login_script.popleft() if self.state.login_script else {"accept": True}
            self._login(answer)
        elif code == kw.STOP:
            self._await_client_end()
            raise Closed
        elif code in SUBSCRIBE_CODES and self.logged_in:
            with self.state.cond:
                self._check_current()
                answer = (self.state.subscribe_script.popleft() if self.state.subscribe_script
                          else {} if self.state.answer_subscribes else {"answer": False})
                if answer.get("answer") is False:
                    self.state.held.append((self, payload, subscription_key(code, kw.parse_request(payload))))
            self._subscribe(payload, answer)

    def answer_held(self, held: list[tuple[bytes, str]], refuse: set[str], code: int, repeats: bool) -> int:
        """Called from the control port: writes the answers to `held` (this connection's
        subscribes left unanswered); returns how many were refused."""
        out = bytearray()
        refused = 0
        accepted: set[str] = set()
        for payload, key in held:
            (req_id,) = struct.unpack_from(">i", payload)
            if repeats and key in accepted:
                refused += 1
                out += kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", req_id, code & 0xFFFFFFFF))
                continue
            if key in refuse:
                refused += 1
                with self.state.cond:
                    self.state.subscribed.get(self.n, {}).pop(key, None)
                out += kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", req_id, code & 0xFFFFFFFF))
                continue
            accepted.add(key)
            if len(payload) > 5:
                record = payload[4:]
                out += kw.frame(kw.CONTRACT, struct.pack(">i", self.state.contract_id(record, None)) + record)
            out += kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", req_id, kw.SUBSCRIBED))
        self.push([{"msg": "bytes", "hex": out.hex()}], timeout=60)
        return refused

    def _login(self, answer: dict) -> None:
        if "reject" in answer:
            self.write([{"msg": "disconnected", "reason": answer["reject"]}, {"action": "close"}])
        elif "frames" in answer:
            self.write(answer["frames"])
        else:
            self.after_requests = answer.get("after_requests")
            self.write(answer.get("before", []))
            self.write([{"msg": "metadata", "text": answer.get("permissions", DEFAULT_PERMISSIONS)}])
            self.logged_in = True
            self.next_ping = time.monotonic() + self.state.ping_interval

    def _subscribe(self, payload: bytes, answer: dict) -> None:
        if len(payload) < 5 or answer.get("answer") is False:
            return
        (req_id,) = struct.unpack_from(">i", payload)
        code = int(answer.get("code", kw.SUBSCRIBED))
        out = []
        if code == kw.SUBSCRIBED and len(payload) > 5:
            record = payload[4:]
            cid = self.state.contract_id(record, answer.get("contract_id"))
            out.append(kw.frame(kw.CONTRACT, struct.pack(">i", cid) + record))
        out.append(kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", req_id, code & 0xFFFFFFFF)))
        self.send_all(b"".join(out))
        self.write(answer.get("after", []))

    # --- writing frame items ---

    def write(self, items: list[dict]) -> None:
        pending = bytearray()
        for item in items:
            action = item.get("action")
            if action is None:
                if item.get("msg") == "metadata":
                    self.logged_in = True
                pending += self._encode(item)
                continue
            if pending:
                self.send_all(pending)
                pending.clear()
            if action == "sleep":
                time.sleep(item.get("ms", 0) / 1000)
            elif action == "stall":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
                time.sleep(item.get("ms", 0) / 1000)
            elif action == "hold":
                if not self.fixed_rcvbuf:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
                self.holding = True
            elif action == "ticks":
                self.ticker = {"item": item["item"], "every": item["every_ms"] / 1000, "count": item.get("count"),
                               "step": item.get("step", "bid"), "sent": 0, "next": time.monotonic()}
            elif action == "flow":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, FLOW_SNDBUF)
                self.flow = {"high": item.get("high", 65536), "low": item.get("low", 16384), "waiting": False}
            elif action == "flood":
                tick = item["item"]
                pending += self._encode(tick)
                # Every field unchanged: the same frame bytes each time, whatever came before.
                again = self._encode({"msg": tick["msg"], "id": tick["id"]})
                self.flood = again * max(1, FLOOD_BLOCK_BYTES // len(again))
                self.flood_until = time.monotonic() + item.get("ms", 10_000) / 1000
            elif action == "close":
                if self.flow is not None:
                    self.flow, waiting = None, bytes(self.out)
                    self.out.clear()
                    self.send_all(waiting)
                if item.get("unread"):
                    self._wait_unread()
                try:
                    self.sock.settimeout(1.0)
                    self.sock.unwrap().close()
                except (OSError, ssl.SSLError):
                    pass
                if item.get("unread"):
                    self._wait_sent()
                raise Closed
            elif action == "reset":
                if item.get("sent"):
                    self._close_notify()
                    self._wait_sent()
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raise Closed
            else:
                raise ValueError(f"unknown action {action!r}")
        if pending:
            self.send_all(pending)

    def _encode(self, item: dict) -> bytes:
        msg = item["msg"]
        if msg in kw.TICKS:
            code, baseline, names = kw.TICKS[msg]
            cid = int(item["id"])
            last = self.values.get((msg, cid)) or self.encoder.last(baseline, cid) or [0] * len(names)
            values = [int(item.get(name, last[i])) for i, name in enumerate(names)]
            self.values[(msg, cid)] = values
            return kw.frame(code, self.encoder.encode(baseline, cid, values, bool(item.get("full"))))
        if msg in CLEARING:
            self.encoder.clear()
            return kw.frame(CLEARING[msg])
        if msg == "metadata":
            return kw.frame(kw.METADATA, item.get("text", DEFAULT_PERMISSIONS).encode())
        if msg == "connected":
            return kw.frame(kw.CONNECTED)
        if msg == "ping":
            return kw.frame(kw.PING, b"\x00")
        if msg == "error":
            return kw.frame(kw.ERROR, bytes.fromhex(item["hex"]) if "hex" in item else item.get("text", "").encode())
        if msg == "disconnected":
            return kw.frame(kw.DISCONNECTED, struct.pack(">H", item["reason"]) if "reason" in item else b"\x00")
        if msg == "contract":
            record = kw.encode_contract(kw.contract_from_json(item["contract"]))
            return kw.frame(kw.CONTRACT, struct.pack(">i", item["id"]) + record)
        if msg == "req_response":
            return kw.frame(kw.REQ_RESPONSE, struct.pack(">iI", item["req_id"], item.get("code", 0) & 0xFFFFFFFF))
        if msg == "marker":
            return kw.frame(item.get("code", kw.QUOTE), bytes((0xCE, 0x12, 0xDF)))
        if msg == "raw":
            return kw.frame(item["code"], bytes.fromhex(item.get("hex", "")))
        if msg == "bytes":
            return bytes.fromhex(item["hex"])
        raise ValueError(f"unknown frame item {item!r}")


class Relay:
    """Carries a connection's bytes between the client's socket and the TLS server's end of
    a socket pair, on two threads; from the connection's login on, it reads the client at
    most `rate` bytes a second. Either side's end ends both."""

    def __init__(self, client: socket.socket, rate: int) -> None:
        self.client, self.rate = client, rate
        self.server_end, self.inner = socket.socketpair()
        self.conn: Connection | None = None  # set once the TLS handshake is done
        self.lock = threading.Lock()
        self.running = 2
        client.settimeout(None)
        for direction in (self._to_server, self._to_client):
            threading.Thread(target=self._pipe, args=(direction,), daemon=True).start()

    def _pipe(self, direction) -> None:
        try:
            direction()
        except OSError:
            pass
        finally:
            self.end()

    def _to_server(self) -> None:
        throttled, next_read = False, 0.0
        while True:
            size = 65536
            if not throttled:
                # Bytes ready are looked at before the login is: the login's answer is sent
                # after the connection counts as logged in, so what the client sends once
                # it has read the answer finds it so.
                select.select([self.client], [], [])
            if self.conn is not None and self.conn.logged_in:
                throttled = True
                time.sleep(max(0.0, next_read - time.monotonic()))
                size = max(1, self.rate // RELAY_STEPS)
            data = self.client.recv(size)
            if not data:
                return
            # Counted from after the read, so that a quiet client earns no burst.
            next_read = time.monotonic() + 1 / RELAY_STEPS
            self.inner.sendall(data)

    def _to_client(self) -> None:
        while data := self.inner.recv(65536):
            self.client.sendall(data)

    def end(self) -> None:
        with self.lock:
            self.running -= 1
            last = self.running <= 0
        for s in (self.client, self.inner):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if last:
            self.client.close()
            self.inner.close()


class StreamServer:
    def __init__(self, state: State, tls: ssl.SSLContext, host: str) -> None:
        self.state = state
        self.tls = tls
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def serve_forever(self) -> None:
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handshake, args=(raw,), daemon=True).start()

    def _handshake(self, raw: socket.socket) -> None:
        if self.state.take_refusal():
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            return
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.state.cond:
            rate = self.state.read_bytes_per_s
            fixed = fixed_rcvbuf(self.state)
        if fixed:
            # Sized from the start (see RELAY_RCVBUF), so the kernel never offers more
            # window than it holds; a relay's holds little it has not read.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, fixed)
        relay = Relay(raw, rate) if rate > 0 else None
        tls_end = relay.server_end if relay else raw
        tls_end.settimeout(10)
        try:
            # A TCP end without TLS's close is an error of its own, not an empty read.
            conn_sock = self.tls.wrap_socket(tls_end, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError):
            tls_end.close()  # a relay ends with it
            return
        conn_sock.setblocking(False)
        with self.state.cond:
            self.state.accepted += 1
            # (wrap_socket took the plain socket's descriptor over: the TLS socket faces the client.)
            conn = Connection(self.state, self.state.accepted, conn_sock, raw if relay else conn_sock)
            conn.fixed_rcvbuf = bool(fixed)
            if relay:
                relay.conn = conn
            self.state.conns.append(conn)
            self.state.cond.notify_all()
        conn.run()


class ControlHandler(process.JsonControlHandler):
    server: "ControlServer"

    def do_POST(self) -> None:
        state = self.server.state
        arg = self.json_body()
        try:
            self.reply(self.dispatch(state, self.path.removeprefix("/__control/"), arg))
        except (KeyError, ValueError, TypeError) as e:
            self.reply({"error": f"{type(e).__name__}: {e}"}, 400)

    @staticmethod
    def dispatch(state: State, what: str, arg):
        if what == "login":
            with state.cond:
                state.login_script.extend(arg)
            return {"queued": len(arg)}
        if what == "subscribe":
            with state.cond:
                state.subscribe_script.extend(arg)
            return {"queued": len(arg)}
        if what == "send":
            with state.cond:
                targets = [c for c in state.conns if c.open and (
                    c.n == arg["conn"] if arg.get("conn") is not None else c.logged_in)]
            sent = sum(1 for c in targets if c.push(arg["frames"]))
            return {"sent": sent}
        if what == "answer_held":
            with state.cond:
                held, state.held = state.held, []
            by_conn: dict[Connection, list[tuple[bytes, str]]] = {}
            for conn, payload, key in held:
                by_conn.setdefault(conn, []).append((payload, key))
            refuse = set(arg.get("refuse", []))
            code = int(arg.get("code", kw.MAX_STREAMS_REACHED))
            repeats = bool(arg.get("repeats", False))
            refused = sum(conn.answer_held(items, refuse, code, repeats)
                          for conn, items in by_conn.items() if conn.open)
            return {"answered": len(held), "refused": refused}
        if what == "resume":
            with state.cond:
                targets = [c for c in state.conns if arg.get("conn") is None or c.n == arg["conn"]]
            return {"resumed": sum(1 for c in targets if c.resume())}
        if what == "settings":
            with state.cond:
                if "ping_interval_ms" in arg:
                    state.ping_interval = arg["ping_interval_ms"] / 1000
                if "next_contract_id" in arg:
                    state.next_contract_id = int(arg["next_contract_id"])
                if "answer_subscribes" in arg:
                    state.answer_subscribes = bool(arg["answer_subscribes"])
                if "read_bytes_per_s" in arg:
                    state.read_bytes_per_s = int(arg["read_bytes_per_s"])
                if "rcvbuf_bytes" in arg:
                    state.rcvbuf_bytes = int(arg["rcvbuf_bytes"])
                if "segment_bytes" in arg:
                    state.segment_bytes = int(arg["segment_bytes"])
                state.clamp_segments()
            return {}
        if what == "reset":
            state.reset()
            return {}
        if what == "connections":
            return {"connections": state.connections()}
        if what == "subscribed":
            with state.cond:
                return {"subscribed": {str(conn): list(held) for conn, held in state.subscribed.items()}}
        if what == "wait":
            timeout = arg.pop("timeout_ms", 10_000) / 1000
            (key, target), = arg.items()
            with state.cond:
                ok = state.cond.wait_for(lambda: state.count(key) >= target, timeout)
            return {"ok": ok}
        raise KeyError(what)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state: State) -> None:
        super().__init__(("127.0.0.1", 0), ControlHandler)
        self.state = state


def tls_context(directory: Path, cert_name: str) -> tuple[ssl.SSLContext, str]:
    if not (directory / "ca.pem").exists():
        certs.write_bundle(directory, ["localhost"], ["127.0.0.1", "::1"])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(directory / f"{cert_name}.pem", directory / f"{cert_name}.key")
    leaf = x509.load_pem_x509_certificate((directory / f"{cert_name}.pem").read_bytes())
    spki = leaf.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return ctx, hashlib.sha256(spki).hexdigest()


def main() -> None:
    ap = process.peer_arguments(__doc__)
    ap.add_argument("--frame-window", type=int, default=FRAME_WINDOW, metavar="N",
                    help=f"frame records kept, the newest (default {FRAME_WINDOW}); every frame is counted")
    args = ap.parse_args()
    if args.tls is None:
        ap.error("--tls CERT_DIR is required: the streaming protocol runs over TLS only")
    state = State(args.frame_window)
    tls, pin = tls_context(args.tls, args.cert_name)
    server = StreamServer(state, tls, args.host)
    with state.cond:
        state.listener = server.sock
        state.clamp_segments()
    control = ControlServer(state)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    process.stop_on_signal_or_stdin_eof(lambda: os._exit(0))
    print(f"PIN {pin}")
    print(f"CONTROL {control.server_address[1]}")
    print(f"PORT {server.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
