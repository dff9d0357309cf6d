"""Loading and checking the tick and endpoint tables."""
from __future__ import annotations

import tomllib
from dataclasses import dataclass, field
from pathlib import Path

TABLES = Path(__file__).resolve().parent.parent / "tables"

COLUMN_KINDS = {"time", "date", "decimal", "i32", "i64", "opt_code", "right", "text", "day_type"}
ARROW_TYPES = {"Int32", "Int64", "Float64", "Utf8"}
# Cell readers and the column kinds whose field type each one fills.
READER_KINDS = {
    "price_f64": {"decimal"},
    "number": {"time", "i32", "opt_code"},
    "number_i64": {"i64"},
    "date": {"date"},
    "contract_expiration": {"date"},
    "contract_right": {"right"},
    "eod_number": {"time", "i32", "opt_code"},
    "eod_number_i64": {"i64"},
    "eod_date": {"date"},
}
CONTRACT = ("expiration", "strike", "right")
FIELD_KINDS = {"string", "opt_string", "rep_string", "opt_int32", "opt_double", "opt_bool", "contract"}


class TableError(Exception):
    pass


@dataclass
class Column:
    name: str
    kind: str
    header: str  # wire header name in the base table
    reader: str | None = None  # cell reader of the generated decoder
    role: str | None = None  # "required", "optional", "nullable" or "contract"
    arrow: str = ""  # Arrow type of its table column
    nullable: bool = False  # its table column and its Python attribute may be null / None


@dataclass
class Record:
    name: str
    option_capable: bool
    presence: str  # "base" or "calendar"
    columns: list[Column]
    generated_decoder: bool = True
    parser: str = ""  # name of the row decoder function
    doc: str = ""  # description of the Python row class
    is_cancelled: bool = False  # the row class offers is_cancelled (condition 40..44)
    row_bytes: int | None = None  # what a row counts for the buffered-size warning; None: its size

    @property
    def contract(self) -> list[Column]:
        """The option contract columns whose zero values read as null."""
        return [c for c in self.columns if self.option_capable and c.name in CONTRACT]

    @property
    def base_table(self) -> list[Column]:
        if self.option_capable:
            return [c for c in self.columns if c.name not in ("expiration", "strike", "right")]
        return list(self.columns)

    @property
    def aligned(self) -> bool:
        return all(c.kind != "text" for c in self.columns)


@dataclass
class QueryField:
    number: int
    name: str | None  # None: reserved, never filled
    kind: str


@dataclass
class QueryFamily:
    key: str
    messages: list[str]
    fields: list[QueryField]

    @property
    def struct_name(self) -> str:
        return self.messages[0]


@dataclass
class Endpoint:
    name: str
    family: QueryFamily
    extra: dict = field(default_factory=dict)

    @property
    def camel(self) -> str:
        return "".join(p[:1].upper() + p[1:] for p in self.name.split("_"))

    @property
    def request_message(self) -> str:
        return self.camel + "Request"

    @property
    def query_message(self) -> str:
        return self.camel + "RequestQuery"

    @property
    def rpc_method(self) -> str:
        return "Get" + self.camel


def load_ticks(path: Path | None = None) -> list[Record]:
    data = tomllib.loads((path or TABLES / "ticks.toml").read_text())
    kinds: dict[str, str] = data["columns"]
    for col, kind in kinds.items():
        if kind not in COLUMN_KINDS:
            raise TableError(f"column {col}: unknown kind {kind}")
    groups: dict[str, list[str]] = data.get("groups", {})
    records = []
    for row in data["record"]:
        names: list[str] = []
        for item in row["columns"]:
            if item.startswith("@"):
                names.extend(groups[item[1:]])
            else:
                names.append(item)
        if len(set(names)) != len(names):
            raise TableError(f"{row['name']}: duplicate column")
        headers = row.get("headers", {})
        for h in headers:
            if h not in names:
                raise TableError(f"{row['name']}: header override for unknown column {h}")
        cols = []
        for n in names:
            if n not in kinds:
                raise TableError(f"{row['name']}: column {n} has no kind")
            cols.append(Column(n, kinds[n], headers.get(n, n)))
        rec = Record(row["name"], bool(row["option_capable"]), row.get("presence", "base"), cols,
                     doc=row.get("doc", ""), is_cancelled=bool(row.get("is_cancelled", False)),
                     row_bytes=row.get("row_bytes"))
        if rec.option_capable and tuple(c.name for c in cols[-3:]) != CONTRACT:
            raise TableError(f"{rec.name}: option-capable records end with the contract columns")
        if not rec.doc:
            raise TableError(f"{rec.name}: a record needs its class description (doc)")
        attach_arrow(rec, data["arrow"])
        attach_decoder(rec, row, data)
        records.append(rec)
    return records


def load_day_types(path: Path | None = None) -> list[str]:
    return list(tomllib.loads((path or TABLES / "ticks.toml").read_text())["day_types"]["words"])


def attach_arrow(rec: Record, arrow: dict[str, str]) -> None:
    for c in rec.columns:
        c.arrow = arrow.get(c.kind, "")
        if c.arrow not in ARROW_TYPES:
            raise TableError(f"{rec.name}.{c.name}: kind {c.kind} has no Arrow type")
        c.nullable = c.kind == "opt_code" or (rec.option_capable and c.name in CONTRACT)


def snake(name: str) -> str:
    return "".join("_" + ch.lower() if ch.isupper() else ch for ch in name).lstrip("_")


def attach_decoder(rec: Record, row: dict, data: dict) -> None:
    """Gives each column its reader and role, or marks the record's decoder hand-written."""
    decoder = row.get("decoder", "generated")
    if decoder == "custom":
        rec.generated_decoder = False
        rec.parser = row["parser"]
        return
    if decoder != "generated":
        raise TableError(f"{rec.name}: unknown decoder {decoder}")
    if not rec.name.endswith("Tick"):
        raise TableError(f"{rec.name}: a generated decoder needs a name ending in Tick")
    rec.parser = row.get("parser", "parse_" + snake(rec.name[: -len("Tick")]) + "_ticks")
    readers = {**data["readers"], **row.get("readers", {})}
    required = row.get("required", [])
    names = [c.name for c in rec.columns]
    if not required or any(r not in names for r in required):
        raise TableError(f"{rec.name}: required must name at least one of its columns")
    if required != [n for n in names if n in required]:
        raise TableError(f"{rec.name}: required columns are looked up in record order")
    for c in rec.columns:
        contract = rec.option_capable and c.name in CONTRACT
        c.reader = data["contract_readers"][c.name] if contract else readers.get(c.kind)
        if c.reader not in READER_KINDS or c.kind not in READER_KINDS[c.reader]:
            raise TableError(f"{rec.name}.{c.name}: reader {c.reader} cannot fill a {c.kind} column")
        if contract:
            c.role = "contract"
        elif c.name in required:
            if c.kind == "opt_code":
                raise TableError(f"{rec.name}.{c.name}: an optional code cannot be required")
            c.role = "required"
        else:
            c.role = "nullable" if c.kind == "opt_code" else "optional"


def load_endpoints(path: Path | None = None) -> tuple[list[QueryFamily], list[Endpoint]]:
    data = tomllib.loads((path or TABLES / "endpoints.toml").read_text())
    families: list[QueryFamily] = []
    by_message: dict[str, QueryFamily] = {}
    for key, spec in data["query"].items():
        fields = []
        for text in spec["fields"]:
            num_s, name, kind = text.split()
            if kind not in FIELD_KINDS:
                raise TableError(f"query {key}: unknown field kind {kind}")
            fields.append(QueryField(int(num_s), None if name == "-" else name, kind))
        numbers = [f.number for f in fields]
        if numbers != sorted(numbers) or len(set(numbers)) != len(numbers) or any(n > 15 for n in numbers):
            raise TableError(f"query {key}: field numbers must ascend, be unique and fit a one-byte key")
        fam = QueryFamily(key, list(spec["messages"]), fields)
        families.append(fam)
        for m in fam.messages:
            if m in by_message:
                raise TableError(f"query message {m} listed twice")
            by_message[m] = fam
    endpoints = []
    for row in data["endpoint"]:
        row = dict(row)
        name = row.pop("name")
        camel = "".join(p[:1].upper() + p[1:] for p in name.split("_"))
        fam = by_message.pop(camel + "RequestQuery", None)
        if fam is None:
            raise TableError(f"endpoint {name}: no query layout lists {camel}RequestQuery")
        endpoints.append(Endpoint(name, fam, row))
    if by_message:
        raise TableError(f"query messages without an endpoint: {sorted(by_message)}")
    return families, endpoints
