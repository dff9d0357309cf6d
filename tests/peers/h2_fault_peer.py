"""A frame-level HTTP/2 peer that answers gRPC calls the way a correct server never does.

    python3 tests/peers/h2_fault_peer.py --scenario NAME [--tls CERT_DIR]
        [--cert-name server|wrong-host] [--host 127.0.0.1] [--log FILE]
        [--messages N] [--message-size B] [--grpc-message TEXT]
        [--retry-after-ms MS] [--http-status-code VALUE] [--grpc-status TEXT]

Binds an ephemeral port, prints exactly "PORT <n>" (flushed) and serves any number of
connections, each on its own thread, until SIGTERM/SIGINT or EOF on a piped stdin.
With --tls it speaks TLS (ALPN "h2") with CERT_DIR/<cert-name>.pem/.key from
tests/peers/certs.py. One scenario per process; every request on every connection
gets the same treatment once its request has ended (END_STREAM), except where noted:

  refused_stream     RST_STREAM(REFUSED_STREAM) as soon as the request HEADERS arrive
  cancel             response head, then RST_STREAM(CANCEL)
  goaway_midstream   response head and one message, then GOAWAY(NO_ERROR) whose
                     last_stream_id is below the stream (stream id - 2, at least 0),
                     then the connection is closed
  trailers_only_4    a single HEADERS frame with END_STREAM: :status 200,
  trailers_only_8    content-type application/grpc, grpc-status N and grpc-message
  trailers_only_14   ("deadline exceeded", "resource exhausted", "unavailable",
  trailers_only_16   "unauthenticated" unless --grpc-message is given)
  no_trailers        response head and --messages messages (default 1), then an empty
                     DATA frame with END_STREAM; no trailers
  bad_status_details response head, then trailers grpc-status 8, grpc-message
                     "resource exhausted" and grpc-status-details-bin "/w==" (the
                     single byte 0xFF, which is no valid google.rpc.Status)
  silent_tcp         accepts TCP and then never reads or writes (ignores --tls)
  tls_no_settings    completes the TLS handshake, then reads and discards everything
                     and never writes: no SETTINGS (requires --tls)
  goaway_at_settings the first connection sends its SETTINGS and GOAWAY(NO_ERROR) with
                     last_stream_id 0 in one write, then reads and discards everything
                     and stays open; later connections answer as stream_many
  http1_answer       answers the client's first bytes with "HTTP/1.1 400 Bad Request"
                     (no HTTP/2 at all), then reads and discards everything and keeps
                     the connection open
  reopen_http1       the first connection speaks HTTP/2 and closes as soon as a request
                     arrives, answering nothing; every later one answers as http1_answer
  reopen_ping_first  as reopen_http1, but every later connection sends a PING before
                     (instead of) its SETTINGS, then reads and discards everything
  oversize_message   response head, one message whose 5-byte prefix announces
                     --message-size bytes (default 4 MiB + 1) followed by all of them,
                     then OK trailers
  huge_prefix        response head, then only a 5-byte prefix announcing a message of
                     0x7fffffff bytes; nothing follows and the stream stays open
  stream_many        response head, --messages messages (default 100) of
                     --message-size bytes (default 64), then OK trailers
  http_404           :status 404 with a short text/plain body
  header_bomb        a response head that decodes to about 129 MB from about 37 KB of
                     HPACK (HEADERS and CONTINUATION): one 4,000-byte header entered
                     in the dynamic table, then named by its index 32,000 times; the
                     stream stays open
  trailer_bomb       response head and one message, then trailers grpc-status 0 followed
                     by the same bomb, with END_STREAM
  informational_head a 100 head, then the response head, --messages messages (default 3)
                     and OK trailers
  informational_flood
                     :status 103 heads on the stream, as fast as it can, for up to 60 s
                     or until the connection fails (also once the client has reset it)
  data_after_end     response head, one message and OK trailers, then small DATA
                     frames on that ended stream, as fast as it can, as above
  headers_after_reset
                     response head, RST_STREAM(INTERNAL_ERROR), then :status 200 heads on
                     that reset stream, as fast as it can, as above
  stream_window_overrun
                     response head, then 81,920 zero bytes of DATA (16,384 empty
                     messages) in one write, past a stream window of 65,535; the stream
                     stays open
  no_streams         SETTINGS MAX_CONCURRENT_STREAMS 0 after its first SETTINGS; a
                     request that comes anyway is answered as stream_many
  window_held        SETTINGS INITIAL_WINDOW_SIZE 1 and no WINDOW_UPDATE ever, so the
                     client's request never gets past its first byte
  window_trickle     SETTINGS INITIAL_WINDOW_SIZE 1, and a stream WINDOW_UPDATE of 1 for
                     each byte of the request, 300 ms after it; then answers as stream_many
  stall_mid_message  response head and the first 50 bytes of a 100-byte message; then
                     nothing, while the connection lives (PINGs are answered)
  goaway_hold        response head and one message, then GOAWAY(NO_ERROR) naming the
                     stream as processed; the stream is never finished nor the
                     connection closed
  violation_after_ping
                     response head; 300 ms later a PING, and once its ACK arrives, a
                     connection WINDOW_UPDATE of increment 0 (as window_update_zero);
                     then it ignores all it reads (the client's GOAWAY too) and keeps
                     the connection open
  rst_no_error       response head, --messages messages (default 2), then
                     RST_STREAM(NO_ERROR) in place of trailers
  ping_flood         response head, then --messages PING frames (default 5000) in one
                     write, then one message and OK trailers
  window_overflow    response head, then two connection WINDOW_UPDATEs of 2^31-1, then
                     one message and OK trailers
  extreme_settings   SETTINGS HEADER_TABLE_SIZE 0, INITIAL_WINDOW_SIZE 2^31-1,
                     MAX_FRAME_SIZE 2^24-1 and ENABLE_PUSH 0, then the response head,
                     three messages and OK trailers
  html_body          :status 200, content-type text/html and an HTML page, ended
  tiny_frames        response head, one message of --message-size bytes (default 1 MiB)
                     sent one byte per DATA frame, then OK trailers
  raw_status         response head, --messages messages (default 1), then trailers
                     grpc-status --grpc-status (default "0") and grpc-message
                     --grpc-message, both sent as given (no percent-encoding)
  chatty             response head, then --messages messages (default 5000), each in a
                     DATA frame of its own with 32 bytes of padding and after a PING, a
                     connection WINDOW_UPDATE of 1 and a stream WINDOW_UPDATE of 1; then
                     OK trailers
  KIND_after_end     response head and OK trailers, then one frame that carries nothing,
  KIND_mid_call      again and again as data_after_end does; mid_call: the same after
                     the response head alone, the stream open.
                     KIND is the frame: window_update (stream, increment 1),
                     connection_window_update, rst_stream (NO_ERROR), priority,
                     ping_ack, settings_ack, unknown_type (type 0xEB, 4 bytes),
                     empty_data (no END_STREAM), padded_empty_data (3 bytes of padding),
                     goaway (NO_ERROR, last_stream_id the call's stream)
  goaway_descending_mid_call
                     as goaway_mid_call, but each GOAWAY names a last_stream_id 2 below
                     the one before, from 2^31-1 down (never below the call's stream)
  empty_continuation_mid_call
                     the response head in a HEADERS frame without END_HEADERS, then
                     CONTINUATION frames without payload, as data_after_end does
  goaway_spent_refuse
  goaway_spent_error response head, then 1,001 GOAWAY(NO_ERROR) naming the call's stream as
                     processed, all the client's allowance takes after the first, then
                     one that tells something new: refuse, a GOAWAY(NO_ERROR) whose
                     last_stream_id is below the stream, the connection kept open; error,
                     a GOAWAY(ENHANCE_YOUR_CALM) naming the stream, and the connection
                     closed
  asked_KIND_after_end
  asked_KIND_mid_call
                     as KIND_after_end and KIND_mid_call, with frames that ask for an
                     answer, in batches of 999 (just under nghttp2's bound on answers
                     queued): each batch once the client has answered the one before.
                     KIND is ping, or settings (without entries)

Each of these sends the response head, then one frame that breaks HTTP/2 (the client
ends the connection with a GOAWAY of its own):

  push_promise            PUSH_PROMISE, though the client's SETTINGS disabled push
  table_size_past_setting a header block that starts with an HPACK table-size update
                          to 4097, past the client's SETTINGS_HEADER_TABLE_SIZE (4096)
  table_size_after_field  a header block with a table-size update after a field
  data_on_idle_stream     DATA on a stream the client never opened
  window_update_zero      a connection WINDOW_UPDATE whose increment is 0
  oversize_frame          DATA of 16,385 bytes, past SETTINGS_MAX_FRAME_SIZE (16,384)
  settings_enable_push    SETTINGS with ENABLE_PUSH 1, which only a client may send
  settings_odd_length     SETTINGS whose payload (5 bytes) is no whole number of entries
  continuation_alone      CONTINUATION that follows no HEADERS
  ping_on_stream          PING on the call's stream instead of stream 0
  rst_on_idle_stream      RST_STREAM on a stream the client never opened

Every message is a ResponseData encoding of exactly the announced length: field 1
(compressed_data) holding zero bytes, padded with field 3 = 0 where the length
cannot be hit otherwise. --retry-after-ms adds grpc-status-details-bin (a
google.rpc.Status with one RetryInfo detail) and --http-status-code adds an
"http_status_code" entry to the status of trailers_only_* and bad_status_details
(--retry-after-ms replaces the 0xFF details there).

Data is sent under the client's flow control: never more than
local_flow_control_window(stream) allows, and the rest waits for WINDOW_UPDATE, so a
client that does not return credit stalls. Data the client sends is credited back at
once.

--log FILE receives one JSON line per frame of interest the peer receives, and per
connection opened or closed; every line carries "conn" (1, 2, ... in accept order):
  {"event": "connection"} / {"event": "closed"}   ("closed" is written before the peer
                                                  closes its side)
  {"frame": "HEADERS", "stream": id, "headers": [[name, value], ...]}
  {"frame": "DATA", "stream": id, "length": n}          (flow-controlled length)
  {"frame": "RST_STREAM", "stream": id, "code": c}
  {"frame": "WINDOW_UPDATE", "stream": id, "increment": n}   (stream 0: connection)
  {"frame": "PING"} / {"frame": "PING", "ack": true}
  {"frame": "SETTINGS", "settings": {"INITIAL_WINDOW_SIZE": n, ...}}
  {"frame": "GOAWAY", "code": c, "last_stream_id": id}
"""
from __future__ import annotations

import base64
import collections
import itertools
import json
import os
import socket
import ssl
import threading
import time
import urllib.parse
from pathlib import Path

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

import process


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


END_HEADERS = 0x4
ACK = 0x1
PADDED = 0x8
# Frames that carry no data and answer nothing the client asked, as the frame a scenario
# sends without end on stream `sid`: "<kind>_after_end" once the call is answered (OK
# trailers), "<kind>_mid_call" after the response head, the stream open.
EMPTY_FRAMES = {
    "window_update": lambda sid: frame(8, 0, sid, (1).to_bytes(4, "big")),
    "connection_window_update": lambda sid: frame(8, 0, 0, (1).to_bytes(4, "big")),
    "rst_stream": lambda sid: frame(3, 0, sid, (0).to_bytes(4, "big")),
    # No exclusive bit, on stream 0, weight 16.
    "priority": lambda sid: frame(2, 0, sid, (0).to_bytes(4, "big") + b"\x0f"),
    "ping_ack": lambda sid: frame(6, ACK, 0, b"\0" * 8),
    "settings_ack": lambda sid: frame(4, ACK, 0, b""),
    "unknown_type": lambda sid: frame(0xEB, 0, 0, b"\0" * 4),
    "empty_data": lambda sid: frame(0, 0, sid, b""),
    # Three bytes of padding and no data.
    "padded_empty_data": lambda sid: frame(0, PADDED, sid, b"\x03" + b"\0" * 3),
    # The first GOAWAY stops new streams; each one after it says the same again.
    "goaway": lambda sid: frame(7, 0, 0, sid.to_bytes(4, "big") + (0).to_bytes(4, "big")),
}
EMPTY_FLOODS = {f"{kind}_{when}": (kind, when == "after_end") for kind in EMPTY_FRAMES
                for when in ("after_end", "mid_call")}
# Frames that ask the client for an answer, by their type: each is legal, and the client
# answers each one.
ASKED_FRAMES = {"ping": (6, b"\0" * 8), "settings": (4, b"")}
ASKED_BATCHES = {f"asked_{kind}_{when}": (kind, when == "after_end") for kind in ASKED_FRAMES
                 for when in ("after_end", "mid_call")}
# nghttp2 ends a connection with 1,000 answers queued.
ASKED_BATCH = 999
# The frame each of these scenarios sends after the response head on stream `sid`.
VIOLATIONS = {
    "push_promise": lambda sid: frame(5, END_HEADERS, sid, (sid + 1).to_bytes(4, "big") + b"\x82"),
    # HPACK: 001 and a 5-bit prefix integer, 31 + 98 + 31 * 128 = 4097; 0x88 is ":status 200".
    "table_size_past_setting": lambda sid: frame(1, END_HEADERS, sid, b"\x3f\xe2\x1f\x88"),
    "table_size_after_field": lambda sid: frame(1, END_HEADERS, sid, b"\x88\x20"),
    "data_on_idle_stream": lambda sid: frame(0, 0, sid + 2, b"\0" * 4),
    "window_update_zero": lambda sid: frame(8, 0, 0, (0).to_bytes(4, "big")),
    "oversize_frame": lambda sid: frame(0, 0, sid, b"\0" * 16_385),
    "settings_enable_push": lambda sid: frame(4, 0, 0, (2).to_bytes(2, "big") + (1).to_bytes(4, "big")),
    "settings_odd_length": lambda sid: frame(4, 0, 0, b"\0" * 5),
    "continuation_alone": lambda sid: frame(9, END_HEADERS, sid, b"\x88"),
    "ping_on_stream": lambda sid: frame(6, 0, sid, b"\0" * 8),
    "rst_on_idle_stream": lambda sid: frame(3, 0, sid + 2, (0).to_bytes(4, "big")),
}

SCENARIOS = ["refused_stream", "cancel", "goaway_midstream", "trailers_only_4", "trailers_only_8",
             "trailers_only_14", "trailers_only_16", "no_trailers", "bad_status_details", "silent_tcp",
             "tls_no_settings", "goaway_at_settings", "http1_answer", "reopen_http1", "reopen_ping_first",
             "oversize_message", "huge_prefix", "stream_many", "http_404", "header_bomb", "trailer_bomb",
             "informational_head", "stall_mid_message", "goaway_hold", "violation_after_ping",
             "informational_flood", "data_after_end", "headers_after_reset", "stream_window_overrun",
             "no_streams", "window_held", "window_trickle", "rst_no_error", "ping_flood", "window_overflow",
             "extreme_settings", "html_body", "raw_status", "tiny_frames", "chatty", "goaway_descending_mid_call",
             "empty_continuation_mid_call", "goaway_spent_refuse", "goaway_spent_error", *VIOLATIONS, *EMPTY_FLOODS,
             *ASKED_BATCHES]
STATUS_TEXT = {4: "deadline exceeded", 8: "resource exhausted", 14: "unavailable", 16: "unauthenticated"}
GRPC_HEAD = [(":status", "200"), ("content-type", "application/grpc")]
OVERSIZE = 4 * 1024 * 1024 + 1
# The HPACK encoder enters the first of these fields in its dynamic table and names the
# others by index: one byte each on the wire.
BOMB = [("x-bomb", "b" * 4000)] * 32_000


# --- the few Protocol Buffers encodings the peer needs -----------------------------------

def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _field_bytes(number: int, value: bytes) -> bytes:
    return _varint(number << 3 | 2) + _varint(len(value)) + value


def _field_varint(number: int, value: int) -> bytes:
    return _varint(number << 3) + _varint(value)


def response_data(size: int) -> bytes:
    """A ResponseData of exactly `size` bytes (size >= 2)."""
    for total, tail in ((size, b""), (size - 2, _field_varint(3, 0))):
        n = total - 2
        while n >= 0 and 1 + len(_varint(n)) + n > total:
            n -= 1
        if n >= 0 and 1 + len(_varint(n)) + n == total:
            return _field_bytes(1, bytes(n)) + tail
    raise ValueError(f"no ResponseData of {size} bytes")


def retry_status(code: int, message: str, retry_after_ms: int) -> bytes:
    """google.rpc.Status{code, message, details: [Any{RetryInfo{retry_delay}}]}."""
    duration = _field_varint(1, retry_after_ms // 1000) + _field_varint(2, retry_after_ms % 1000 * 1_000_000)
    detail = _field_bytes(1, b"type.googleapis.com/google.rpc.RetryInfo") + _field_bytes(2, _field_bytes(1, duration))
    return _field_varint(1, code) + _field_bytes(2, message.encode()) + _field_bytes(3, detail)


def grpc_frame(message: bytes, announced: int | None = None) -> bytes:
    return b"\0" + (len(message) if announced is None else announced).to_bytes(4, "big") + message


# --- the peer ----------------------------------------------------------------------------

class Log:
    def __init__(self, path: Path | None):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.lock = threading.Lock()

    def write(self, conn: int, record: dict) -> None:
        if self.file:
            with self.lock:
                self.file.write(json.dumps({"conn": conn, **record}) + "\n")
                self.file.flush()


class Outgoing:
    """The rest of one stream's answer: body bytes still to send, then a closing step."""

    def __init__(self, messages: list[bytes], finish):
        self.messages = collections.deque(messages)
        self.buffer = bytearray()
        self.finish = finish

    def take(self, limit: int) -> bytes:
        while len(self.buffer) < limit and self.messages:
            self.buffer += self.messages.popleft()
        chunk = bytes(self.buffer[:limit])
        del self.buffer[:limit]
        return chunk

    @property
    def empty(self) -> bool:
        return not self.buffer and not self.messages


class Connection:
    def __init__(self, sock: socket.socket, number: int, args, log: Log):
        self.sock = sock
        self.number = number
        self.args = args
        self.log = log
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.outgoing: dict[int, Outgoing] = {}
        self.closing = False
        self.deaf = False  # reads and ignores everything

    def run(self) -> None:
        self.h2.initiate_connection()
        if self.args.scenario == "no_streams":
            self.h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
        elif self.args.scenario in ("window_held", "window_trickle"):
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1})
        if self.args.scenario == "goaway_at_settings" and self.number == 1:
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
            self.flush()
            while self.sock.recv(65536):
                pass
            return
        self.flush()
        while not self.closing:
            data = self.sock.recv(65536)
            if not data:
                return
            if self.deaf:
                continue
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                self.flush()
                return
            for event in events:
                self.record(event)
                self.handle(event)
            self.pump()
            self.flush()

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def record(self, e) -> None:
        E = h2.events
        if isinstance(e, (E.RequestReceived, E.TrailersReceived)):
            rec = {"frame": "HEADERS", "stream": e.stream_id, "headers": [list(h) for h in e.headers]}
        elif isinstance(e, E.DataReceived):
            rec = {"frame": "DATA", "stream": e.stream_id, "length": e.flow_controlled_length}
        elif isinstance(e, E.StreamReset) and e.remote_reset:
            rec = {"frame": "RST_STREAM", "stream": e.stream_id, "code": int(e.error_code)}
        elif isinstance(e, E.WindowUpdated):
            rec = {"frame": "WINDOW_UPDATE", "stream": e.stream_id, "increment": e.delta}
        elif isinstance(e, E.PingReceived):
            rec = {"frame": "PING"}
        elif isinstance(e, E.PingAckReceived):
            rec = {"frame": "PING", "ack": True}
        elif isinstance(e, E.RemoteSettingsChanged):
            rec = {"frame": "SETTINGS",
                   "settings": {getattr(k, "name", str(k)): v.new_value for k, v in e.changed_settings.items()}}
        elif isinstance(e, E.ConnectionTerminated):
            rec = {"frame": "GOAWAY", "code": int(e.error_code), "last_stream_id": e.last_stream_id}
        else:
            return
        self.log.write(self.number, rec)

    def handle(self, e) -> None:
        E = h2.events
        if isinstance(e, E.DataReceived):
            if self.args.scenario == "window_held":
                return
            try:
                if self.args.scenario == "window_trickle" and not e.stream_ended:
                    time.sleep(0.3)
                    self.h2.increment_flow_control_window(e.flow_controlled_length, e.stream_id)
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            except h2.exceptions.StreamClosedError:
                pass
        elif isinstance(e, E.RequestReceived) and self.args.scenario.startswith("reopen_"):
            self.closing = True
        elif isinstance(e, E.RequestReceived) and self.args.scenario == "refused_stream":
            self.h2.reset_stream(e.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
        elif isinstance(e, E.StreamEnded) and self.args.scenario != "refused_stream":
            self.answer(e.stream_id)
        elif isinstance(e, E.StreamReset):
            self.outgoing.pop(e.stream_id, None)
        elif isinstance(e, E.ConnectionTerminated):
            self.closing = True
        elif isinstance(e, E.PingAckReceived) and self.args.scenario == "violation_after_ping":
            self.raw(VIOLATIONS["window_update_zero"](0))
            self.deaf = True

    def answer(self, sid: int) -> None:
        a, scenario = self.args, self.args.scenario
        if scenario == "cancel":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.h2.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        elif scenario.startswith("trailers_only_"):
            code = int(scenario.rsplit("_", 1)[1])
            self.h2.send_headers(sid, GRPC_HEAD + self.status(code), end_stream=True)
        elif scenario == "bad_status_details":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.h2.send_headers(sid, self.status(8, details=b"\xff"), end_stream=True)
        elif scenario == "header_bomb":
            self.h2.send_headers(sid, GRPC_HEAD + BOMB)
        elif scenario == "trailer_bomb":
            self.start_body(sid, [grpc_frame(response_data(64))],
                            lambda s: self.h2.send_headers(s, [("grpc-status", "0")] + BOMB, end_stream=True))
        elif scenario == "http_404":
            self.h2.send_headers(sid, [(":status", "404"), ("content-type", "text/plain")])
            self.h2.send_data(sid, b"not found\n", end_stream=True)
        elif scenario == "goaway_midstream":
            self.start_body(sid, [grpc_frame(response_data(a.message_size or 64))], self.goaway)
        elif scenario == "no_trailers":
            message = grpc_frame(response_data(a.message_size or 64))
            self.start_body(sid, [message] * (a.messages or 1), lambda s: self.h2.end_stream(s))
        elif scenario == "oversize_message":
            size = a.message_size or OVERSIZE
            self.start_body(sid, [grpc_frame(response_data(size))], self.ok_trailers)
        elif scenario == "huge_prefix":
            self.start_body(sid, [b"\x00\x7f\xff\xff\xff"], lambda s: None)
        elif scenario == "informational_head":
            self.h2.send_headers(sid, [(":status", "100")])
            message = grpc_frame(response_data(a.message_size or 64))
            self.start_body(sid, [message] * (a.messages or 3), self.ok_trailers)
        elif scenario == "informational_flood":
            # HPACK: a literal field without indexing, the name ":status" (index 8), "103".
            self.flood(frame(1, END_HEADERS, sid, b"\x08\x03103"))
        elif scenario == "data_after_end":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.h2.send_data(sid, grpc_frame(response_data(64)))
            self.ok_trailers(sid)
            self.flood(frame(0, 0, sid, b"\0" * 16))
        elif scenario == "headers_after_reset":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.h2.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
            self.flood(frame(1, END_HEADERS, sid, b"\x88"))
        elif scenario == "stream_window_overrun":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.raw(frame(0, 0, sid, bytes(16384)) * 5)
        elif scenario == "stall_mid_message":
            self.start_body(sid, [grpc_frame(response_data(100))[:50]], lambda s: None)
        elif scenario == "goaway_hold":
            self.start_body(sid, [grpc_frame(response_data(64))], self.goaway_keeping)
        elif scenario == "violation_after_ping":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.flush()
            time.sleep(0.3)
            self.h2.ping(b"corvexa!")
        elif scenario == "rst_no_error":
            message = grpc_frame(response_data(a.message_size or 64))
            self.start_body(sid, [message] * (a.messages or 2),
                            lambda s: self.h2.reset_stream(s, h2.errors.ErrorCodes.NO_ERROR))
        elif scenario == "ping_flood":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.raw(b"".join(frame(6, 0, 0, i.to_bytes(8, "big")) for i in range(a.messages or 5000)))
            self.rest_of_body(sid, [grpc_frame(response_data(64))], self.ok_trailers)
        elif scenario == "window_overflow":
            self.h2.send_headers(sid, GRPC_HEAD)
            self.raw(frame(8, 0, 0, (0x7fffffff).to_bytes(4, "big")) * 2)
            self.rest_of_body(sid, [grpc_frame(response_data(64))], self.ok_trailers)
        elif scenario == "extreme_settings":
            self.raw(frame(4, 0, 0, b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big")
                                              for k, v in ((1, 0), (4, 0x7fffffff), (5, 0xffffff), (2, 0)))))
            self.start_body(sid, [grpc_frame(response_data(64))] * 3, self.ok_trailers)
        elif scenario == "html_body":
            self.h2.send_headers(sid, [(":status", "200"), ("content-type", "text/html")])
            self.h2.send_data(sid, b"<html><body>maintenance</body></html>\n", end_stream=True)
        elif scenario == "raw_status":
            raw = [("grpc-status", a.grpc_status), ("grpc-message", a.grpc_message or "")]
            self.start_body(sid, [grpc_frame(response_data(64))] * (1 if a.messages is None else a.messages),
                            lambda s: self.h2.send_headers(s, raw, end_stream=True))
        elif scenario == "tiny_frames":
            self.h2.send_headers(sid, GRPC_HEAD)
            body = grpc_frame(response_data(a.message_size or 1024 * 1024))
            self.raw(b"".join(frame(0, 0, sid, body[i:i + 1]) for i in range(len(body))))
            self.ok_trailers(sid)
        elif scenario == "chatty":
            self.h2.send_headers(sid, GRPC_HEAD)
            message = grpc_frame(response_data(a.message_size or 64))
            for i in range(a.messages if a.messages is not None else 5000):
                self.h2.ping(i.to_bytes(8, "big"))
                self.h2.increment_flow_control_window(1)
                self.h2.increment_flow_control_window(1, stream_id=sid)
                self.h2.send_data(sid, message, pad_length=32)
                self.flush()
            self.ok_trailers(sid)
        elif scenario in EMPTY_FLOODS:
            kind, after_end = EMPTY_FLOODS[scenario]
            self.h2.send_headers(sid, GRPC_HEAD)
            if after_end:
                self.ok_trailers(sid)
            self.flood(EMPTY_FRAMES[kind](sid))
        elif scenario == "goaway_descending_mid_call":
            self.h2.send_headers(sid, GRPC_HEAD)
            ids = iter(range(0x7FFFFFFF, sid - 1, -2))
            self.flood(lambda: b"".join(EMPTY_FRAMES["goaway"](i) for i in itertools.islice(ids, 1000)))
        elif scenario == "empty_continuation_mid_call":
            self.flush()
            # HPACK: 0x88 is ":status 200"; then "content-type: application/grpc", a literal
            # field without indexing whose name is index 31.
            self.raw(frame(1, 0, sid, b"\x88\x0f\x10\x10application/grpc"))
            self.flood(frame(9, 0, sid, b""))
        elif scenario in ("goaway_spent_refuse", "goaway_spent_error"):
            self.h2.send_headers(sid, GRPC_HEAD)
            repeats = EMPTY_FRAMES["goaway"](sid) * 1001
            if scenario == "goaway_spent_refuse":
                self.raw(repeats + EMPTY_FRAMES["goaway"](max(0, sid - 2)))
                self.deaf = True
            else:
                self.raw(repeats + frame(7, 0, 0, sid.to_bytes(4, "big") + (11).to_bytes(4, "big") + b"overloaded"))
                self.closing = True
        elif scenario in ASKED_BATCHES:
            kind, after_end = ASKED_BATCHES[scenario]
            self.h2.send_headers(sid, GRPC_HEAD)
            if after_end:
                self.ok_trailers(sid)
            self.asked_batches(*ASKED_FRAMES[kind])
        elif scenario in VIOLATIONS:
            self.h2.send_headers(sid, GRPC_HEAD)
            self.raw(VIOLATIONS[scenario](sid))
        elif scenario in ("stream_many", "goaway_at_settings", "no_streams", "window_trickle"):
            message = grpc_frame(response_data(a.message_size or 64))
            self.start_body(sid, [message] * (a.messages if a.messages is not None else 100), self.ok_trailers)

    def flood(self, one) -> None:
        """Sends `one` again and again, for up to 60 s, until the connection fails: a
        frame, or a function that gives the next batch of frames (empty once it has no more)."""
        self.flush()
        batch = (lambda: one * (16384 // len(one))) if isinstance(one, bytes) else one
        until = time.monotonic() + 60
        while time.monotonic() < until:
            data = batch()
            if not data:
                break
            self.sock.sendall(data)
        self.closing = True

    def asked_batches(self, kind: int, payload: bytes) -> None:
        """Sends ASKED_BATCH frames of type `kind` that ask for an answer, then reads until
        the client has answered them all, again and again, for up to 60 s, until the
        connection fails."""
        self.flush()
        batch = frame(kind, 0, 0, payload) * ASKED_BATCH
        pending = bytearray()
        until = time.monotonic() + 60
        while time.monotonic() < until:
            self.sock.sendall(batch)
            answers = 0
            while answers < ASKED_BATCH:
                data = self.sock.recv(65536)
                if not data:
                    self.closing = True
                    return
                pending += data
                while len(pending) >= 9 and len(pending) >= 9 + int.from_bytes(pending[:3], "big"):
                    answers += pending[3] == kind and pending[4] & ACK != 0
                    del pending[:9 + int.from_bytes(pending[:3], "big")]
        self.closing = True

    def raw(self, data: bytes) -> None:
        self.flush()
        self.sock.sendall(data)

    def status(self, code: int, details: bytes | None = None) -> list[tuple[str, str]]:
        a = self.args
        text = a.grpc_message if a.grpc_message is not None else STATUS_TEXT[code]
        fields = [("grpc-status", str(code)),
                  ("grpc-message", urllib.parse.quote(text, safe=" !\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~"))]
        if a.retry_after_ms is not None:
            details = retry_status(code, text, a.retry_after_ms)
        if details is not None:
            fields.append(("grpc-status-details-bin", base64.b64encode(details).decode()))
        if a.http_status_code is not None:
            fields.append(("http_status_code", a.http_status_code))
        return fields

    def start_body(self, sid: int, messages: list[bytes], finish) -> None:
        self.h2.send_headers(sid, GRPC_HEAD)
        self.outgoing[sid] = Outgoing(messages, finish)

    def rest_of_body(self, sid: int, messages: list[bytes], finish) -> None:
        """The body of a stream whose head was sent already."""
        self.outgoing[sid] = Outgoing(messages, finish)

    def ok_trailers(self, sid: int) -> None:
        self.h2.send_headers(sid, [("grpc-status", "0")], end_stream=True)

    def goaway(self, sid: int) -> None:
        self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=max(0, sid - 2))
        self.closing = True

    def goaway_keeping(self, sid: int) -> None:
        """GOAWAY that names `sid` as processed; the connection stays open."""
        self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=sid)

    def pump(self) -> None:
        """Sends what the client's windows allow; finishes streams whose body is out."""
        for sid, out in list(self.outgoing.items()):
            try:
                while not out.empty:
                    window = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                    if window <= 0:
                        break
                    self.h2.send_data(sid, out.take(window))
                    self.flush()  # keeps memory flat under a huge window
                if out.empty:
                    del self.outgoing[sid]
                    out.finish(sid)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                self.outgoing.pop(sid, None)
            if self.closing:
                return


def serve_connection(sock: socket.socket, number: int, args, log: Log, tls: ssl.SSLContext | None) -> None:
    log.write(number, {"event": "connection"})
    try:
        if args.scenario == "silent_tcp":
            threading.Event().wait()
        if tls:
            sock = tls.wrap_socket(sock, server_side=True)
        if args.scenario == "tls_no_settings":
            while sock.recv(65536):
                pass
            return
        reopened = args.scenario.startswith("reopen_") and number > 1
        if args.scenario == "http1_answer" or (reopened and args.scenario == "reopen_http1"):
            sock.recv(65536)
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n"
                         b"bad request\n")
            while sock.recv(65536):
                pass
            return
        if reopened:
            sock.sendall(frame(6, 0, 0, b"\0" * 8))
            while sock.recv(65536):
                pass
            return
        Connection(sock, number, args, log).run()
    except (OSError, ssl.SSLError):
        pass
    finally:
        log.write(number, {"event": "closed"})
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def tls_context(cert_dir: Path, name: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_dir / f"{name}.pem", cert_dir / f"{name}.key")
    ctx.set_alpn_protocols(["h2"])
    return ctx


def main() -> None:
    ap = process.peer_arguments(__doc__)
    ap.add_argument("--scenario", required=True, choices=SCENARIOS)
    ap.add_argument("--log", type=Path)
    ap.add_argument("--messages", type=int)
    ap.add_argument("--message-size", type=int)
    ap.add_argument("--grpc-message")
    ap.add_argument("--retry-after-ms", type=int)
    ap.add_argument("--http-status-code")
    ap.add_argument("--grpc-status", default="0")
    args = ap.parse_args()
    if args.scenario == "tls_no_settings" and not args.tls:
        ap.error("tls_no_settings needs --tls")
    if args.message_size is not None and args.message_size < 2:
        ap.error("--message-size must be at least 2")

    tls = tls_context(args.tls, args.cert_name) if args.tls else None
    log = Log(args.log)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((args.host, 0))
    listener.listen(128)
    process.stop_on_signal_or_stdin_eof(lambda: os._exit(0))
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_connection, args=(sock, number, args, log, tls), daemon=True).start()


if __name__ == "__main__":
    main()
