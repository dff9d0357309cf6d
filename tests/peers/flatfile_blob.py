"""Flat-file day blobs for tests, and the text each output format must hold for them.

    python3 tests/peers/flatfile_blob.py DIR

writes, for each of the five datasets served (option eod, open_interest, trade_quote;
stock eod, trade_quote), DIR/<name>.blob and the expected outputs DIR/<name>.csv,
.jsonl, .json, .html and .rows (one JSON list per row: symbol, expiration, strike,
right, then [name, kind, value] per value). The expected texts are computed here from
the rows, not from the blob, so a decoder that misreads the blob cannot agree with them.

Blob layout (big-endian): [column count u32][codes u32...][INDEX length i64]
[DATA length i64][INDEX][DATA]. An INDEX entry is [body length u16][root length u8]
[root][STOCK/INDEX: date u32 | OPTION: expiration u32, right u8, strike i32, date u32]
[4 unread bytes][block start i64][block end i64]. A block is FIT rows: nibbles high
first, digits 0-9, 0xB ends a field, 0xD ends the row, 0xE negates the field; the first
row is absolute, each later row holds the changes against the row before.
"""
from __future__ import annotations

import json
import struct
import sys
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import Path

NAMES = {
    0: "date", 1: "ms_of_day", 2: "correction", 4: "price_type", 5: "ms_of_day2",
    101: "bid_size", 102: "bid_exchange", 103: "bid", 104: "bid_condition", 105: "ask_size",
    106: "ask_exchange", 107: "ask", 108: "ask_condition", 111: "midpoint", 112: "vwap",
    113: "qwap", 114: "wap", 121: "open_interest", 131: "sequence", 132: "size",
    133: "condition", 134: "price", 135: "exchange", 136: "condition_flags", 137: "price_flags",
    138: "volume_type", 139: "records_back", 141: "volume", 142: "count", 191: "open",
    192: "high", 193: "low", 194: "close", 195: "net_change", 201: "implied_vol",
    202: "bid_implied_vol", 203: "ask_implied_vol", 204: "underlying_price", 205: "iv_error",
    241: "ext_condition1", 242: "ext_condition2", 243: "ext_condition3", 244: "ext_condition4",
}
PRICE = {103, 107, 111, 112, 113, 114, 134, 191, 192, 193, 194, 195, 201, 202, 203, 204, 205}
PRICE_TYPE = 4


def column_name(code: int) -> str:
    if code in NAMES:
        return NAMES[code]
    return f"unknown_{struct.unpack('>i', struct.pack('>I', code))[0]}"


def wrap32(v: int) -> int:
    return (v + 2**31) % 2**32 - 2**31


# --- FIT rows -------------------------------------------------------------------------

def fit_row(fields: list[int]) -> bytes:
    nibbles: list[int] = []
    for i, v in enumerate(fields):
        if v < 0:
            nibbles.append(0xE)
        nibbles.extend(int(d) for d in str(abs(v)))
        nibbles.append(0xD if i == len(fields) - 1 else 0xB)
    if not fields:
        nibbles.append(0xD)
    if len(nibbles) % 2:
        nibbles.append(0)
    return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def fit_block(rows: list[list[int]]) -> bytes:
    """Absolute rows as a block: the first row whole, later rows as changes, with
    trailing unchanged fields left off."""
    out = bytearray()
    prev: list[int] | None = None
    for row in rows:
        if prev is None:
            out += fit_row(row)
        else:
            deltas = [wrap32(a - b) for a, b in zip(row, prev)]
            while len(deltas) > 1 and deltas[-1] == 0:
                deltas.pop()
            out += fit_row(deltas)
        prev = row
    return bytes(out)


# --- blobs ----------------------------------------------------------------------------

@dataclass
class Entry:
    root: str
    rows: list[list[int]]
    expiration: int | None = None
    right: str | None = None
    strike: int | None = None  # thousandths
    date: int = 20240102
    block: bytes | None = None  # raw block bytes instead of rows


def index_body(e: Entry, option: bool) -> bytes:
    root = e.root.encode()
    body = bytes([len(root)]) + root
    if option:
        body += struct.pack(">IBiI", e.expiration, ord(e.right), e.strike, e.date)
    else:
        body += struct.pack(">I", e.date)
    return body


def build_blob(codes: list[int], entries: list[Entry], option: bool) -> bytes:
    index = bytearray()
    data = bytearray()
    for e in entries:
        block = e.block if e.block is not None else fit_block(e.rows)
        start = len(data)
        data += block
        body = index_body(e, option)
        index += struct.pack(">H", len(body)) + body + b"\0\0\0\0" + struct.pack(">qq", start, len(data))
    head = struct.pack(">I", len(codes)) + b"".join(struct.pack(">I", c) for c in codes)
    return head + struct.pack(">qq", len(index), len(data)) + bytes(index) + bytes(data)


# --- expected outputs -----------------------------------------------------------------

def price(value: int, price_type: int) -> float:
    if price_type == 0:
        return 0.0
    if price_type < 10:
        return value / 10 ** (10 - price_type)
    return value * float(10 ** (price_type - 10))


def plain_double(v: float) -> str:
    text = format(Decimal(repr(v)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def json_double(v: float) -> str:
    mag = abs(v)
    if v == 0 or 1e-5 <= mag < 1e16:
        text = plain_double(v)
        return text if "." in text else text + ".0"
    mant, exp = f"{v:.17e}".split("e")
    # shortest mantissa that reads back
    for digits in range(1, 18):
        mant, exp = f"{v:.{digits - 1}e}".split("e")
        if float(f"{mant}e{exp}") == v:
            break
    if "." in mant:
        mant = mant.rstrip("0").rstrip(".")
    return f"{mant}e{int(exp)}"


def json_string(s: str) -> str:
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20:
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def html(s: str) -> str:
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def csv_field(s: str) -> str:
    if any(c in s for c in ',"\r\n'):
        return '"' + s.replace('"', '""') + '"'
    return s


@dataclass
class Dataset:
    name: str
    option: bool
    codes: list[int]
    entries: list[Entry] = field(default_factory=list)

    @property
    def pt_index(self) -> int | None:
        return self.codes.index(PRICE_TYPE) if PRICE_TYPE in self.codes else None

    def decoded(self):
        """(entry, [(name, kind, value)]) per row; kind is "int" or "float"."""
        pti = self.pt_index
        for e in self.entries:
            for row in e.rows:
                values = []
                for i, c in enumerate(self.codes):
                    if i == pti:
                        continue
                    if pti is not None and c in PRICE:
                        values.append((column_name(c), "float", price(row[i], row[pti])))
                    else:
                        values.append((column_name(c), "int", row[i]))
                yield e, values

    def contract_names(self) -> list[str]:
        return ["symbol", "expiration", "strike", "right"] if self.option else ["symbol"]

    def csv(self) -> str:
        data_names = [column_name(c) for i, c in enumerate(self.codes) if i != self.pt_index]
        lines = [",".join(self.contract_names()) + "," + ",".join(data_names)]
        for e, values in self.decoded():
            cells = [csv_field(e.root)]
            if self.option:
                cells += [str(e.expiration), plain_double(e.strike / 1000.0), e.right]
            cells += [plain_double(v) if k == "float" else str(v) for _, k, v in values]
            lines.append(",".join(cells))
        return "\n".join(lines) + "\n"

    def objects(self) -> list[str]:
        out = []
        for e, values in self.decoded():
            members = {"symbol": json_string(e.root)}
            if self.option:
                members["expiration"] = str(e.expiration)
                members["strike"] = json_double(e.strike / 1000.0)
                members["right"] = json_string(e.right)
            for n, k, v in values:
                members[n] = json_double(v) if k == "float" else str(v)
            keys = sorted(members, key=lambda s: s.encode())
            out.append("{" + ",".join(f"{json_string(k)}:{members[k]}" for k in keys) + "}")
        return out

    def jsonl(self) -> str:
        return "".join(o + "\n" for o in self.objects())

    def json(self) -> str:
        return "[" + ",".join(self.objects()) + "]"

    def html(self) -> str:
        names = self.contract_names() + [column_name(c) for i, c in enumerate(self.codes) if i != self.pt_index]
        text = "<table>\n<thead><tr>" + "".join(f"<th>{html(n)}</th>" for n in names) + "</tr></thead>\n<tbody>\n"
        for e, values in self.decoded():
            cells = [html(e.root)]
            if self.option:
                cells += [str(e.expiration), plain_double(e.strike / 1000.0), e.right]
            cells += [plain_double(v) if k == "float" else str(v) for _, k, v in values]
            text += "<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>\n"
        return text + "</tbody>\n</table>\n"

    def rows(self) -> str:
        lines = []
        for e, values in self.decoded():
            strike = None if e.strike is None else e.strike / 1000.0
            lines.append(json.dumps([e.root, e.expiration, strike, e.right, [list(v) for v in values]]))
        return "\n".join(lines) + "\n"

    def blob(self) -> bytes:
        return build_blob(self.codes, self.entries, self.option)


# --- the five datasets ----------------------------------------------------------------

EOD = [1, 5, 191, 192, 193, 194, 141, 142, 101, 102, 103, 104, 105, 106, 107, 108, 4, 0]
OPEN_INTEREST = [1, 121, 0]
TRADE_QUOTE = [1, 131, 241, 242, 243, 244, 133, 132, 135, 134, 136, 137, 138, 139, 5,
               101, 102, 103, 104, 105, 106, 107, 108, 4, 0]


def _series(seed: int, n: int, width: int, price_cols: set[int], pt_col: int | None, pt: int) -> list[list[int]]:
    rows = []
    for r in range(n):
        row = []
        for c in range(width):
            if c == pt_col:
                row.append(pt)
            elif c in price_cols:
                row.append(15000 + seed * 37 + r * 5 - c)  # prices move a little
            else:
                row.append(34_200_000 + r * 1000 + c if c in (0, 14) else (seed * 7 + r * 3 + c) % 97 - 5)
        rows.append(row)
    return rows


def _entries(codes: list[int], option: bool, pt: int, roots: list[str]) -> list[Entry]:
    pt_col = codes.index(PRICE_TYPE) if PRICE_TYPE in codes else None
    price_cols = {i for i, c in enumerate(codes) if c in PRICE}
    date_col = codes.index(0) if 0 in codes else None
    out = []
    for k, root in enumerate(roots):
        rows = _series(k + 1, 40 + 3 * k, len(codes), price_cols, pt_col, pt)
        if date_col is not None:
            for row in rows:
                row[date_col] = 20240102
        if option:
            for strike, right in ((150000, "C"), (152500, "P")):
                out.append(Entry(root, [list(r) for r in rows], 20240119, right, strike))
        else:
            out.append(Entry(root, rows))
    # In the first entry: a negative value, then a change that wraps past the i32 maximum.
    first = out[0].rows
    for v in (-7, 2**31 - 1, -(2**31)):
        first.append(list(first[-1]))
        first[-1][1] = v
    return out


def datasets() -> list[Dataset]:
    roots = ["AAPL", "A&B<C>", 'Q"X,Y', "SPY"]
    return [
        Dataset("option_eod", True, EOD, _entries(EOD, True, 8, roots[:3])),
        Dataset("option_open_interest", True, OPEN_INTEREST, _entries(OPEN_INTEREST, True, 0, roots[:2])),
        Dataset("option_trade_quote", True, TRADE_QUOTE, _entries(TRADE_QUOTE, True, 7, roots[:2])),
        Dataset("stock_eod", False, EOD, _entries(EOD, False, 10, roots)),
        Dataset("stock_trade_quote", False, TRADE_QUOTE, _entries(TRADE_QUOTE, False, 6, roots[:3])),
    ]


def write_fixtures(directory: Path) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    for ds in datasets():
        (directory / f"{ds.name}.blob").write_bytes(ds.blob())
        for ext, text in (("csv", ds.csv()), ("jsonl", ds.jsonl()), ("json", ds.json()), ("html", ds.html()),
                          ("rows", ds.rows())):
            (directory / f"{ds.name}.{ext}").write_bytes(text.encode())


if __name__ == "__main__":
    write_fixtures(Path(sys.argv[1]))
