"""The streaming wire format in pure Python: frames, contract records, payloads, the FIT
nibble code with a delta encoder, and a reference decoder of server frames.

Both sides of the protocol use it: the fake streaming server (kesta_peer.py) encodes
with it, and the tests and the decode benchmark decode with it. It is written from the
protocol's rules, independently of the C++ core, so the two can be checked against each
other.

Frame: [payload length u8][message code u8][payload]; integers inside payloads are
big-endian. A tick payload is one FIT row: the contract id, then the kind's fields as
changes against the previous row of the same contract and kind.
"""
from __future__ import annotations

import struct
import time
from collections import namedtuple

MAX_PAYLOAD = 255

# Message codes.
CREDENTIALS, SESSION_TOKEN, INFO, METADATA, CONNECTED = 0, 1, 2, 3, 4
PING, ERROR, DISCONNECTED, RECONNECTED = 10, 11, 12, 13
CONTRACT, QUOTE, TRADE, OPEN_INTEREST, OHLCVC, MARKET_VALUE = 20, 21, 22, 23, 24, 25
START, RESTART, STOP, REQ_RESPONSE = 30, 31, 32, 40
REMOVE_QUOTE, REMOVE_TRADE, REMOVE_OPEN_INTEREST, REMOVE_MARKET_VALUE = 51, 52, 53, 54

MSG_NAMES = {
    0: "Credentials", 1: "SessionToken", 2: "Info", 3: "Metadata", 4: "Connected", 10: "Ping", 11: "Error",
    12: "Disconnected", 13: "Reconnected", 20: "Contract", 21: "Quote", 22: "Trade", 23: "OpenInterest",
    24: "Ohlcvc", 25: "MarketValue", 30: "Start", 31: "Restart", 32: "Stop", 40: "ReqResponse",
    51: "RemoveQuote", 52: "RemoveTrade", 53: "RemoveOpenInterest", 54: "RemoveMarketValue",
}

# Answers to subscription requests.
SUBSCRIBED, RESPONSE_ERROR, MAX_STREAMS_REACHED, INVALID_PERMS = 0, 1, 2, 3

REMOVE_REASONS = {
    0: "InvalidCredentials", 1: "InvalidLoginValues", 2: "InvalidLoginSize", 3: "GeneralValidationError",
    4: "TimedOut", 5: "ClientForcedDisconnect", 6: "AccountAlreadyConnected", 7: "SessionTokenExpired",
    8: "InvalidSessionToken", 9: "FreeAccount", 12: "TooManyRequests", 13: "NoStartDate", 14: "LoginTimedOut",
    15: "ServerRestarting", 16: "SessionTokenNotFound", 17: "ServerUserDoesNotExist",
    18: "InvalidCredentialsNullUser", 0xFFFF: "Unspecified",
}
UNSPECIFIED = 0xFFFF
PERMANENT_REASONS = frozenset({0, 1, 2, 6, 9, 17, 18})

# Security types as the contract record carries them.
SEC_UNKNOWN, SEC_STOCK, SEC_OPTION, SEC_INDEX, SEC_RATE = -1, 0, 1, 2, 3

CLIENT_BUILD_ID = b"corvexa/0.5.0"


def frame(code: int, payload: bytes = b"") -> bytes:
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"frame payload too large: {len(payload)} bytes (max {MAX_PAYLOAD})")
    return bytes((len(payload), code)) + payload


def split_frames(buf: bytes | bytearray, start: int = 0) -> tuple[list[tuple[int, bytes]], int]:
    """The whole frames in buf from start on, and the offset of the first unread byte."""
    out, at, n = [], start, len(buf)
    while at + 2 <= n:
        length = buf[at]
        end = at + 2 + length
        if end > n:
            break
        out.append((buf[at + 1], bytes(buf[at + 2 : end])))
        at = end
    return out, at


# --- contracts ---------------------------------------------------------------------------

Contract = namedtuple("Contract", "symbol sec_type expiration is_call strike_thousandths")


def stock(symbol: str) -> Contract:
    return Contract(symbol, SEC_STOCK, None, None, None)


def index(symbol: str) -> Contract:
    return Contract(symbol, SEC_INDEX, None, None, None)


def option(symbol: str, expiration: int, is_call: bool, strike_thousandths: int) -> Contract:
    return Contract(symbol, SEC_OPTION, expiration, is_call, strike_thousandths)


def placeholder(contract_id: int) -> Contract:
    return Contract(f"__pending:{contract_id}", SEC_UNKNOWN, None, None, None)


def encode_contract(c: Contract) -> bytes:
    root = c.symbol.encode()
    if c.sec_type == SEC_OPTION:
        return (bytes((len(root) + 12, len(root))) + root + bytes((1,))
                + struct.pack(">iBi", c.expiration or 0, 1 if c.is_call else 0, c.strike_thousandths or 0))
    return bytes((len(root) + 3, len(root))) + root + bytes((c.sec_type & 0xFF,))


class ContractError(ValueError):
    pass


def decode_contract(data: bytes) -> tuple[Contract, int]:
    """One contract record from the start of data, and its total size."""
    n = len(data)
    if n == 0 or n < data[0]:
        raise ContractError("contract data too short")
    total, rlen = data[0], data[1] if n > 1 else 0
    if total < 3 or rlen + 3 > total:
        raise ContractError(f"invalid contract total_size: {total}")
    try:
        root = data[2 : 2 + rlen].decode()
    except UnicodeDecodeError:
        raise ContractError("contract root is not valid UTF-8") from None
    sec = data[2 + rlen]
    if sec > 3:
        raise ContractError(f"unknown sec_type code: {sec}")
    if sec == SEC_OPTION:
        if total != rlen + 12:
            raise ContractError(f"invalid contract total_size: {total}")
        exp, right, strike = struct.unpack_from(">iBi", data, 3 + rlen)
        return Contract(root, sec, exp, right != 0, strike), total
    if total != rlen + 3:
        raise ContractError(f"invalid contract total_size: {total}")
    return Contract(root, sec, None, None, None), total


def contract_json(c: Contract) -> dict:
    return c._asdict()


def contract_from_json(d: dict) -> Contract:
    return Contract(d["symbol"], d.get("sec_type", SEC_STOCK), d.get("expiration"), d.get("is_call"),
                    d.get("strike_thousandths"))


# --- payloads the client sends ------------------------------------------------------------

def password_login(email: str, password: str) -> bytes:
    user, pw = email.encode(), password.encode()
    return bytes((0,)) + struct.pack(">H", len(user)) + user + pw


def api_key_login(key: str, email: str | None = None, build_id: bytes = CLIENT_BUILD_ID) -> bytes:
    user = (email or "").encode()
    return bytes((3, len(build_id))) + build_id + bytes((2,)) + struct.pack(">H", len(user)) + user + key.encode()


def parse_login(payload: bytes) -> dict:
    """What a credentials payload carries; "form" is "password", "api_key" or "unknown"."""
    if len(payload) >= 3 and payload[0] == 0:
        (ulen,) = struct.unpack_from(">H", payload, 1)
        user = payload[3 : 3 + ulen]
        return {"form": "password", "user": user.decode(errors="replace"),
                "password": payload[3 + ulen :].decode(errors="replace")}
    if len(payload) >= 2 and payload[0] == 3:
        blen = payload[1]
        build = payload[2 : 2 + blen]
        at = 2 + blen
        if len(payload) >= at + 3 and payload[at] == 2:
            (ulen,) = struct.unpack_from(">H", payload, at + 1)
            user = payload[at + 3 : at + 3 + ulen]
            return {"form": "api_key", "build_id": build.decode(errors="replace"),
                    "user": user.decode(errors="replace"),
                    "key": payload[at + 3 + ulen :].decode(errors="replace")}
    return {"form": "unknown"}


def subscribe_payload(req_id: int, c: Contract) -> bytes:
    return struct.pack(">i", req_id) + encode_contract(c)


def full_stream_payload(req_id: int, sec_type: int) -> bytes:
    return struct.pack(">iB", req_id, sec_type & 0xFF)


def parse_request(payload: bytes) -> dict:
    """A subscribe or unsubscribe payload: the request id and a contract or a security
    type (the 5-byte full-stream form)."""
    out: dict = {}
    if len(payload) >= 4:
        out["req_id"] = struct.unpack_from(">i", payload)[0]
    if len(payload) == 5:
        out["sec_type"] = payload[4]
    elif len(payload) > 5:
        try:
            c, _ = decode_contract(payload[4:])
            out["contract"] = contract_json(c)
        except ContractError as e:
            out["error"] = str(e)
    return out


# --- FIT nibble rows ----------------------------------------------------------------------

def _wrap32(v: int) -> int:
    return ((v + 0x80000000) & 0xFFFFFFFF) - 0x80000000


def fit_encode(fields: list[int], zero_run: bool = True) -> bytes:
    """One FIT row. Zero fields carry no digits; with zero_run, a run of zero fields that
    reaches index 4 is folded into the 0xC code (the next field is then index 5)."""
    nibbles: list[int] = []
    n = len(fields)
    j = 0
    while j < n:
        v = _wrap32(fields[j])
        if v < 0:
            nibbles.append(0xE)
            nibbles.extend(int(d) for d in str(-v))
        elif v:
            nibbles.extend(int(d) for d in str(v))
        if j == n - 1:
            nibbles.append(0xD)
            break
        if zero_run and j <= 3 and n > 5 and all(_wrap32(f) == 0 for f in fields[j + 1 : 5]):
            nibbles.append(0xC)
            j = 5
            continue
        nibbles.append(0xB)
        j += 1
    if nibbles[:2] == [0xC, 0xE] and zero_run:
        return fit_encode(fields, zero_run=False)  # 0xCE would open a marker row
    if len(nibbles) % 2:
        nibbles.append(0xF)
    return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))


class FitReader:
    """Reads FIT rows one at a time, as the client's reader does."""

    __slots__ = ("data", "pos", "marker_row", "row_ok")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0
        self.marker_row = False
        self.row_ok = False

    def read_changes(self, out: list[int]) -> int:
        self.marker_row = self.row_ok = False
        data, pos, end = self.data, self.pos, len(self.data)
        if pos >= end:
            return 0
        if data[pos] == 0xCE:
            self.marker_row = True
            pos += 1
            while pos < end:
                b = data[pos]
                pos += 1
                if (b >> 4) == 0xD or (b & 0xF) == 0xD:
                    self.pos = pos
                    self.row_ok = True
                    return 0
            self.pos = end
            return 0
        room = len(out)
        j = 0
        value = 0
        digits = 0
        neg = False
        overflow = False
        while pos < end:
            b = data[pos]
            pos += 1
            for nib in (b >> 4, b & 0xF):
                if nib <= 9:
                    if digits < 10:
                        value = value * 10 + nib
                        digits += 1
                    else:
                        overflow = True
                elif nib == 0xB or nib == 0xC or nib == 0xD:
                    v = _wrap32(value)
                    if neg:
                        v = _wrap32(-v)
                    if j < room:
                        out[j] = v
                    value = digits = 0
                    neg = False
                    if nib == 0xD:
                        self.pos = pos
                        self.row_ok = not overflow
                        return j + 1
                    if nib == 0xC and j + 1 <= 4:
                        for k in range(j + 1, min(5, room)):
                            out[k] = 0
                        j = 5
                    else:
                        j += 1
                elif nib == 0xE:
                    neg = True
        self.pos = end
        if digits == 0 and not neg:
            return j
        v = _wrap32(value)
        if neg:
            v = _wrap32(-v)
        if j < room:
            out[j] = v
        return j + 1


# --- ticks --------------------------------------------------------------------------------

# Baseline kinds: market-value frames share the quote baseline (the trade one for an index).
B_QUOTE, B_TRADE, B_OPEN_INTEREST, B_OHLCVC = 0, 1, 2, 3

QUOTE_FIELDS = ("ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
                "ask_condition", "price_type", "date")
TRADE_FIELDS = ("ms_of_day", "sequence", "size", "condition", "price", "exchange", "price_type", "date")
OI_FIELDS = ("ms_of_day", "open_interest", "date")
OHLCVC_FIELDS = ("ms_of_day", "open", "high", "low", "close", "volume", "count", "price_type", "date")

# Tick kind -> (message code, baseline, field names).
TICKS = {
    "quote": (QUOTE, B_QUOTE, QUOTE_FIELDS),
    "trade": (TRADE, B_TRADE, TRADE_FIELDS),
    "open_interest": (OPEN_INTEREST, B_OPEN_INTEREST, OI_FIELDS),
    "ohlcvc": (OHLCVC, B_OHLCVC, OHLCVC_FIELDS),
    "market_value": (MARKET_VALUE, B_QUOTE, QUOTE_FIELDS),
    "index_market_value": (MARKET_VALUE, B_TRADE, TRADE_FIELDS),
}


class DeltaEncoder:
    """The server's side of the delta code: remembers the last row sent per (baseline,
    contract id) and sends each new row as changes, trailing unchanged fields left out
    (`full` keeps them). The first row of a baseline, and any row after `clear`, carries
    every field as its absolute value."""

    def __init__(self, zero_run: bool = True) -> None:
        self.baselines: dict[tuple[int, int], list[int]] = {}
        self.zero_run = zero_run

    def clear(self) -> None:
        self.baselines.clear()

    def last(self, baseline: int, contract_id: int) -> list[int] | None:
        b = self.baselines.get((baseline, contract_id))
        return None if b is None else list(b)

    def fields(self, baseline: int, contract_id: int, values: list[int], full: bool = False) -> list[int]:
        values = [_wrap32(v) for v in values]
        prev = self.baselines.get((baseline, contract_id))
        if prev is not None and len(prev) == len(values):
            deltas = [_wrap32(v - p) for v, p in zip(values, prev)]
            while deltas and deltas[-1] == 0 and not full:
                deltas.pop()
        else:
            deltas = values
        self.baselines[(baseline, contract_id)] = values
        return [contract_id, *deltas]

    def encode(self, baseline: int, contract_id: int, values: list[int], full: bool = False) -> bytes:
        return fit_encode(self.fields(baseline, contract_id, values, full), self.zero_run)


# --- reference decoder --------------------------------------------------------------------

POW10 = [10.0 ** i for i in range(20)]
_DIV10 = [0.0] + [10.0 ** (10 - i) for i in range(1, 10)]
MAX_PRICE_TYPE = 19
DECODE_FAILED = "decode_failed"


def to_f64(value: int, price_type: int) -> float:
    if price_type == 0:
        return 0.0
    if price_type < 10:
        return value / _DIV10[price_type]
    return value * POW10[price_type - 10]


def _sat_inc(v: int) -> int:
    return v + 1 if v < 0x7FFFFFFF else v


def market_value(bid: int, ask: int, bid_size: int, ask_size: int) -> tuple[int, int]:
    """(market bid, market ask) after the size-imbalance and spread adjustment."""
    if ask_size > bid_size:
        mask = _sat_inc(ask)
        if bid == ask:
            return mask, mask
        return (bid - 1 if bid >= 2 else bid), mask
    mask = ask - 1 if ask >= 3 else ask
    if bid == ask:
        return mask, mask
    if bid == 0:
        return 0, mask
    if bid >= mask:
        return _sat_inc(bid), mask
    return min(bid + 1, max(mask, 1) - 1), mask


def _tdiv2(v: int) -> int:
    return -((-v) // 2) if v < 0 else v // 2


def _tmod2(v: int) -> int:
    return v - 2 * _tdiv2(v)


def midpoint(mb: int, ma: int) -> int:
    return _tdiv2(mb) + _tdiv2(ma) + _tdiv2(_tmod2(mb) + _tmod2(ma))


def _text(payload: bytes) -> str:
    return payload.decode("utf-8", errors="replace")


def _is_binary(payload: bytes) -> bool:
    return any(b < 9 or 14 <= b <= 31 for b in payload)


def remove_reason(payload: bytes) -> int:
    if len(payload) < 2:
        return UNSPECIFIED
    (code,) = struct.unpack_from(">H", payload)
    return code if code in REMOVE_REASONS else UNSPECIFIED


class Decoder:
    """Turns server frames into events, as the client's io thread does: contract map,
    per-(baseline, contract) delta state, price conversion, market values.

    Events are tuples whose first item names the kind: data events
      ("quote", contract, ms_of_day, bid_size, bid_exchange, bid, bid_condition, ask_size,
       ask_exchange, ask, ask_condition, date, received_at_ns)
      ("trade", contract, ms_of_day, sequence, condition, size, exchange, price, date, received_at_ns)
      ("open_interest", contract, ms_of_day, open_interest, date, received_at_ns)
      ("ohlcvc", contract, ms_of_day, open, high, low, close, volume, count, date, received_at_ns)
      ("market_value", contract, ms_of_day, market_bid, market_ask, market_price, date, received_at_ns)
      ("index_market_value", contract, ms_of_day, market_price, date, received_at_ns)
    and control events ("login_success", text), ("contract_assigned", id, contract),
    ("req_response", req_id, result), ("market_open",), ("market_close",),
    ("server_error", text), ("disconnected", reason), ("parse_error", text),
    ("unknown_frame", code, payload), ("connected",), ("ping", payload),
    ("reconnected_server",), ("restart",). `decode` returns None for a frame that gives
    nothing and DECODE_FAILED for a data frame that did not decode. An index market
    value is the frame's price unchanged.
    """

    def __init__(self, clock=time.time_ns) -> None:
        self.contracts: dict[int, Contract] = {}
        self.baselines: dict[tuple[int, int], list[int]] = {}
        self.row = [0] * 12
        self.marker_seen = False
        self.failures = 0
        self.clock = clock

    def clear(self) -> None:
        self.baselines.clear()
        self.contracts.clear()
        self.marker_seen = False

    def _row(self, baseline: int, payload: bytes, n: int):
        """The absolute values of one tick row, or None when it does not decode."""
        self.marker_seen = False
        if not payload:
            return None
        row = self.row
        for i in range(12):
            row[i] = 0
        r = FitReader(payload)
        f = r.read_changes(row)
        if not r.row_ok:
            return None
        if r.marker_row:
            self.marker_seen = True
            return None
        if f == 0:
            return None
        cid = row[0]
        g = f - 1
        key = (baseline, cid)
        base = self.baselines.get(key)
        if g > n or (base is None and g != n):
            return None
        out = row[1 : n + 1]
        if base is not None:
            for i in range(min(n, g)):
                out[i] = _wrap32(out[i] + base[i])
            for i in range(g, n):
                out[i] = base[i]
        self.baselines[key] = out
        return cid, out

    def _contract(self, cid: int) -> Contract:
        c = self.contracts.get(cid)
        return c if c is not None else placeholder(cid)

    def _failed(self):
        if self.marker_seen:
            return None
        self.failures += 1
        return DECODE_FAILED

    def decode(self, code: int, payload: bytes):
        now = self.clock()
        if code == QUOTE or code == TRADE or code == OHLCVC or code == OPEN_INTEREST:
            return self._tick(code, payload, now)
        if code == MARKET_VALUE:
            return self._market_value(payload, now)
        return self._control(code, payload)

    def _checked(self, baseline: int, payload: bytes, n: int, price_type_at: int | None):
        """(contract id, values) of a row that decoded with a valid price type; otherwise
        (None, what to return for the frame)."""
        got = self._row(baseline, payload, n)
        if got is None:
            return None, self._failed()
        if price_type_at is not None and got[1][price_type_at] & 0xFFFFFFFF > MAX_PRICE_TYPE:
            self.failures += 1
            return None, DECODE_FAILED
        return got, None

    def _tick(self, code: int, payload: bytes, now: int):
        if code == QUOTE:
            got, failed = self._checked(B_QUOTE, payload, 11, 9)
            if got is None:
                return failed
            cid, v = got
            pt = v[9]
            return ("quote", self._contract(cid), v[0], v[1], v[2], to_f64(v[3], pt), v[4], v[5], v[6],
                    to_f64(v[7], pt), v[8], v[10], now)
        if code == TRADE:
            got, failed = self._checked(B_TRADE, payload, 8, 6)
            if got is None:
                return failed
            cid, v = got
            return ("trade", self._contract(cid), v[0], v[1], v[3], v[2], v[5], to_f64(v[4], v[6]), v[7], now)
        if code == OPEN_INTEREST:
            got, failed = self._checked(B_OPEN_INTEREST, payload, 3, None)
            if got is None:
                return failed
            cid, v = got
            return ("open_interest", self._contract(cid), v[0], v[1], v[2], now)
        got, failed = self._checked(B_OHLCVC, payload, 9, 7)
        if got is None:
            return failed
        cid, v = got
        pt = v[7]
        return ("ohlcvc", self._contract(cid), v[0], to_f64(v[1], pt), to_f64(v[2], pt), to_f64(v[3], pt),
                to_f64(v[4], pt), v[5] & 0xFFFFFFFF, v[6] & 0xFFFFFFFF, v[8], now)

    def _market_value(self, payload: bytes, now: int):
        self.marker_seen = False
        if not payload:
            self.failures += 1
            return DECODE_FAILED
        probe = [0]
        reader = FitReader(payload)
        reader.read_changes(probe)
        c = self.contracts.get(probe[0])
        if c is not None and c.sec_type == SEC_INDEX:
            got, failed = self._checked(B_TRADE, payload, 8, 6)
            if got is None:
                return failed
            cid, v = got
            return ("index_market_value", self._contract(cid), v[0], to_f64(v[4], v[6]), v[7], now)
        got, failed = self._checked(B_QUOTE, payload, 11, 9)
        if got is None:
            return failed
        cid, v = got
        pt = v[9]
        mb, ma = market_value(v[3], v[7], v[1], v[5])
        return ("market_value", self._contract(cid), v[0], to_f64(mb, pt), to_f64(ma, pt),
                to_f64(midpoint(mb, ma), pt), v[10], now)

    def _control(self, code: int, payload: bytes):
        if code == METADATA:
            return ("login_success", _text(payload))
        if code == CONNECTED:
            return ("connected",)
        if code == PING:
            return ("ping", bytes(payload))
        if code == ERROR:
            return None if _is_binary(payload) else ("server_error", _text(payload))
        if code == DISCONNECTED:
            return ("disconnected", remove_reason(payload))
        if code == RECONNECTED:
            self.clear()
            return ("reconnected_server",)
        if code == CONTRACT:
            try:
                if len(payload) < 5:
                    raise ContractError(f"CONTRACT payload too short: {len(payload)} bytes")
                (cid,) = struct.unpack_from(">i", payload)
                c, used = decode_contract(payload[4:])
                if used + 4 != len(payload):
                    raise ContractError(
                        f"CONTRACT frame has {len(payload) - used - 4} trailing byte(s) after the contract record")
            except ContractError as e:
                return ("parse_error", f"failed to parse CONTRACT message: {e}")
            self.contracts[cid] = c
            return ("contract_assigned", cid, c)
        if code == START:
            self.clear()
            return ("market_open",)
        if code == RESTART:
            self.clear()
            return ("restart",)
        if code == STOP:
            self.clear()
            return ("market_close",)
        if code == REQ_RESPONSE:
            if len(payload) < 8:
                return ("parse_error", "failed to parse REQ_RESPONSE: stream error (ProtocolError): "
                        f"REQ_RESPONSE payload too short: {len(payload)} bytes, expected 8")
            req_id, result = struct.unpack_from(">ii", payload)
            if not 0 <= result <= 3:
                return ("parse_error", "failed to parse REQ_RESPONSE: stream error (ProtocolError): "
                        f"unknown REQ_RESPONSE code: {result}")
            return ("req_response", req_id, result)
        return ("unknown_frame", code, bytes(payload))
