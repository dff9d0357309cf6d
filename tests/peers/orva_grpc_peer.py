"""A real gRPC server for the ORVA service that answers every RPC from a script.

    python3 tests/peers/orva_grpc_peer.py --control-dir DIR [--tls CERT_DIR]
        [--cert-name server|wrong-host|expired] [--host 127.0.0.1] [--port N]

Binds --port on --host (default: an ephemeral port, so a peer can come back on the port
of one that stopped) and prints exactly "PORT <n>" (flushed) once it
serves. Runs until SIGTERM/SIGINT, or until its stdin reaches EOF when stdin is a pipe
(so a parent that dies takes the peer with it). With --tls it serves TLS with
CERT_DIR/<cert-name>.pem and .key as written by tests/peers/certs.py; the default
cert-name "server" is valid for localhost, 127.0.0.1 and ::1, "wrong-host" only for
wrong.invalid, and "expired" has the server leaf's names but expired yesterday. Serves
all 60 RPCs of VaroVivarodiz.BetaQuenlark (taken from the generated service
definition); other paths get UNIMPLEMENTED and are not recorded.

Scenario: before each call the peer reads DIR/scenario.json (absent: every call is an
empty OK stream). Replace it atomically; a half-written file is re-read for half a
second before the call fails with INTERNAL "peer scenario error: ...". It maps a method
name ("GetOptionHistoryQuote") or "*" (any other method) to a list of call scripts;
each call of that key takes the next script, and the last one repeats. When the file's
content changes, every key starts again at its first script. A call whose method has
rules under the top-level "by_body" key ({"GetX": [{"contains": "text", ...script}]})
answers with the first rule whose "contains" text (or every text of a "contains" list)
occurs in the request message bytes (UTF-8), before and without touching the scripts
above; the rule's other fields are the script.
A script (every field optional):

    {"chunks": [base64 of each response message, sent as is],
     "chunk_count": N,          # send N messages, cycling through "chunks"
     "code": 0, "message": "",  # the final gRPC status
     "retry_after_ms": null,    # add grpc-status-details-bin: google.rpc.Status
                                #   {code, message, details: [RetryInfo{retry_delay}]}
     "status_details_b64": null,# or send these exact grpc-status-details-bin bytes
     "http_status_code": null,  # trailing metadata "http_status_code": str(value)
     "delay_ms_before": 0,      # wait before the response head
     "delay_ms_between": 0,     # wait between messages
     "hold_after": null,        # after that many messages, wait until the client cancels
     "trailers_only": false}    # answer with one HEADERS frame (status, no messages);
                                #   otherwise the response head is always sent on its
                                #   own first, even when no message follows

Records, all in DIR:
- requests.jsonl, one line per call, written before anything is answered:
  {"call": n, "method": "GetX", "path": "/VaroVivarodiz.BetaQuenlark/GetX",
   "metadata": [[key, value], ...] (values of "-bin" keys in base64; what grpcio
   exposes: user-agent and custom entries, not the pseudo-headers, content-type, te or
   grpc-* headers; the h2 fault peer's --log shows a client's full header set),
   "timeout_s": seconds left before the client's deadline, or null without a
   grpc-timeout, "body_b64": the exact request message bytes, "peer": "ipv4:..."}
- events.jsonl: {"event": "start"|"end"|"cancelled", "method": "GetX", "call": n}.
  "end" is written before the final status leaves the server; "cancelled" when the
  client reset the stream (or the connection went away) before that.
- state.json: {"open_calls": n, "max_open_calls": m, "calls": total}, replaced
  atomically on every change. A call is open from "start" until "end"/"cancelled", so
  after a client sees a call's status, open_calls no longer counts it; after a client
  cancels, the count drops as soon as the server has seen the reset.
"""
from __future__ import annotations

import base64
import functools
import json
import os
import sys
import threading
import time
from concurrent import futures
from pathlib import Path

import grpc

import orva_stubs
import process

_CODES = {c.value[0]: c for c in grpc.StatusCode}


class Recorder:
    """The peer's files in the control directory; every write is under one lock."""

    def __init__(self, directory: Path):
        self.dir = directory
        self.lock = threading.Lock()
        self.calls = 0
        self.open = 0
        self.max_open = 0
        self._write_state()

    def _append(self, name: str, record: dict) -> None:
        with open(self.dir / name, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def _write_state(self) -> None:
        tmp = self.dir / f".state.{os.getpid()}.tmp"
        tmp.write_text(json.dumps({"open_calls": self.open, "max_open_calls": self.max_open, "calls": self.calls}))
        os.replace(tmp, self.dir / "state.json")

    def start(self, method: str, request: dict) -> int:
        with self.lock:
            self.calls += 1
            self.open += 1
            self.max_open = max(self.max_open, self.open)
            call = self.calls
            self._append("requests.jsonl", {"call": call, "method": method, **request})
            self._append("events.jsonl", {"event": "start", "method": method, "call": call})
            self._write_state()
            return call

    def finish(self, method: str, call: int, event: str) -> None:
        with self.lock:
            self.open -= 1
            self._append("events.jsonl", {"event": event, "method": method, "call": call})
            self._write_state()


class Scenario:
    """Reads scenario.json per call and hands out each key's scripts in order."""

    def __init__(self, path: Path):
        self.path = path
        self.lock = threading.Lock()
        self.text: str | None = None
        self.table: dict = {}
        self.cursor: dict[str, int] = {}

    def _read(self) -> tuple[str, dict]:
        # A writer that does not replace the file atomically may be caught half-way.
        for attempt in range(50):
            try:
                text = self.path.read_text(encoding="utf-8")
            except FileNotFoundError:
                return "{}", {}
            if text == self.text:
                return text, self.table  # parsing megabytes of chunks again would delay every call
            try:
                return text, json.loads(text)
            except ValueError:
                if attempt == 49:
                    raise
                time.sleep(0.01)

    def next_script(self, method: str, body: bytes = b"") -> dict:
        with self.lock:
            text, table = self._read()
            if text != self.text:
                self.text, self.table, self.cursor = text, table, {}
            for rule in table.get("by_body", {}).get(method, []):
                texts = rule["contains"]
                if all(t.encode() in body for t in ([texts] if isinstance(texts, str) else texts)):
                    return rule
            key = method if method in table else "*"
            scripts = table.get(key) or [{}]
            i = self.cursor.get(key, 0)
            self.cursor[key] = i + 1
            return scripts[min(i, len(scripts) - 1)]


def _timeout(remaining: float | None) -> float | None:
    # grpcio reports "no deadline" as a remaining time of centuries.
    return None if remaining is None or remaining > 1e9 else round(remaining, 3)


def _metadata_pairs(metadata) -> list[list[str]]:
    out = []
    for key, value in metadata or ():
        if isinstance(value, bytes):
            value = base64.b64encode(value).decode()
        out.append([key, value])
    return out


class Call:
    """One call's life: the open/closed bookkeeping is settled exactly once, by whichever
    comes first, the handler finishing its answer or grpcio reporting the termination."""

    def __init__(self, recorder: Recorder, method: str, number: int):
        self.recorder = recorder
        self.method = method
        self.number = number
        self.terminated = threading.Event()
        self._settled = False
        self._lock = threading.Lock()

    def settle(self, event: str) -> None:
        with self._lock:
            if self._settled:
                return
            self._settled = True
        self.recorder.finish(self.method, self.number, event)

    def on_terminated(self) -> None:
        self.settle("cancelled")
        self.terminated.set()

    def wait(self, ms: float | None) -> bool:
        """Sleeps `ms` (forever when None); False once the client is gone."""
        self.terminated.wait(None if ms is None else ms / 1000)
        return not self.terminated.is_set()


class Handler(grpc.GenericRpcHandler):
    def __init__(self, stubs, recorder: Recorder, scenario: Scenario):
        self.stubs = stubs
        self.methods = set(stubs.methods)
        self.recorder = recorder
        self.scenario = scenario

    def service(self, details):
        service, _, method = details.method.lstrip("/").partition("/")
        if service != orva_stubs.SERVICE or method not in self.methods:
            return None
        # No (de)serializers: the handler sees and sends the exact message bytes.
        return grpc.unary_stream_rpc_method_handler(lambda body, ctx: self._answer(details.method, method, body, ctx))

    def _answer(self, path: str, method: str, body: bytes, context):
        number = self.recorder.start(method, {
            "path": path,
            "metadata": _metadata_pairs(context.invocation_metadata()),
            "timeout_s": _timeout(context.time_remaining()),
            "body_b64": base64.b64encode(body).decode(),
            "peer": context.peer(),
        })
        call = Call(self.recorder, method, number)
        if not context.add_callback(call.on_terminated):
            call.on_terminated()
            return
        try:
            script = self.scenario.next_script(method, body)
            messages, status = _plan(self.stubs, script)
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            call.settle("end")
            context.set_code(grpc.StatusCode.INTERNAL)
            context.set_details(f"peer scenario error: {e!r}")
            return

        if script.get("delay_ms_before") and not call.wait(script["delay_ms_before"]):
            return
        if not script.get("trailers_only"):
            context.send_initial_metadata(())
            hold_after = script.get("hold_after")
            for i, message in enumerate(messages):
                if hold_after is not None and i == hold_after:
                    break
                if i and script.get("delay_ms_between") and not call.wait(script["delay_ms_between"]):
                    return
                yield message
                if not context.is_active():
                    return
            if hold_after is not None:
                call.wait(None)
                return
        code, message, trailing = status
        context.set_trailing_metadata(trailing)
        context.set_code(code)
        if message:
            context.set_details(message)
        call.settle("end")


@functools.lru_cache(maxsize=32)
def _chunk_bytes(text: str) -> bytes:
    # Each call of a scenario sends the same chunks: they are decoded once, not per call.
    return base64.b64decode(text)


def _plan(stubs, script: dict):
    chunks = [_chunk_bytes(c) for c in script.get("chunks", [])]
    count = script.get("chunk_count")
    messages = chunks if count is None or not chunks else [chunks[i % len(chunks)] for i in range(count)]
    code = int(script.get("code", 0))
    message = script.get("message", "")
    trailing = []
    if script.get("status_details_b64") is not None:
        trailing.append(("grpc-status-details-bin", base64.b64decode(script["status_details_b64"])))
    elif script.get("retry_after_ms") is not None:
        trailing.append(("grpc-status-details-bin", stubs.retry_status(code, message, int(script["retry_after_ms"]))))
    if script.get("http_status_code") is not None:
        trailing.append(("http_status_code", str(script["http_status_code"])))
    return messages, (_CODES[code], message, tuple(trailing))


def main() -> None:
    ap = process.peer_arguments(__doc__)
    ap.add_argument("--control-dir", required=True, type=Path)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    args.control_dir.mkdir(parents=True, exist_ok=True)

    stubs = orva_stubs.load()
    handler = Handler(stubs, Recorder(args.control_dir), Scenario(args.control_dir / "scenario.json"))
    options = [
        ("grpc.so_reuseport", 0),
        ("grpc.max_send_message_length", -1),
        ("grpc.max_receive_message_length", -1),
        # The client under test pings while calls are open; never punish it for that.
        ("grpc.http2.max_ping_strikes", 0),
        ("grpc.http2.min_ping_interval_without_data_ms", 0),
        ("grpc.keepalive_permit_without_calls", 1),
    ]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=256), handlers=[handler], options=options)
    host = f"[{args.host}]" if ":" in args.host else args.host
    if args.tls:
        key = (args.tls / f"{args.cert_name}.key").read_bytes()
        cert = (args.tls / f"{args.cert_name}.pem").read_bytes()
        port = server.add_secure_port(f"{host}:{args.port}", grpc.ssl_server_credentials([(key, cert)]))
    else:
        port = server.add_insecure_port(f"{host}:{args.port}")
    server.start()

    stop = threading.Event()
    process.stop_on_signal_or_stdin_eof(stop.set)
    print(f"PORT {port}", flush=True)
    while not stop.is_set():  # sleeping, not waiting on the event: its set() may run in a signal handler
        time.sleep(0.2)
    server.stop(grace=None).wait(2)


if __name__ == "__main__":
    main()
    sys.stdout.flush()
    # Handler threads still parked on a held call must not keep the process alive.
    os._exit(0)
