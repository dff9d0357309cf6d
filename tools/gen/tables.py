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
    doc: str = ""  # what it means ([column_docs])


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
    docs: dict[str, str] = data["column_docs"]
    for col in kinds:
        if not docs.get(col):
            raise TableError(f"column {col}: no entry in [column_docs]")
    for col in docs:
        if col not in kinds:
            raise TableError(f"[column_docs]: {col} is not a column")
    groups: dict[str, list[str]] = data.get("groups", {})
    records = []
    for i, row in enumerate(data["record"]):
        for key in ("name", "option_capable", "columns"):
            if key not in row:
                raise TableError(f"record {row.get('name', f'row {i + 1}')}: missing key '{key}'")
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
            cols.append(Column(n, kinds[n], headers.get(n, n), doc=docs[n]))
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


ENDPOINT_KEYS = {"name", "builder", "query", "shard", "stream", "view_last", "doc", "async_none"}


def camel(name: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in name.split("_"))


def read_endpoint_table(path: Path | None = None) -> dict:
    """The endpoint table with each [[endpoint]] row's facts handed to the sections the
    generators read: its request query to its layout's `messages`, its name (and stream
    twin) to its builder family's `endpoints` (and `stream`), its docstring to `doc`, and
    its place to the Python order (`[python] order`, `view_last` by rank). A row's facts
    are written there once; a section that lists them again is refused."""
    data = tomllib.loads((path or TABLES / "endpoints.toml").read_text())
    query, builder = data.get("query", {}), data.get("builder", {})
    for key, row in query.items():
        if "messages" in row:
            raise TableError(f"query {key}: unknown keys ['messages'] (an [[endpoint]] row names its query)")
        row["messages"] = []
    for key, row in builder.items():
        listed = sorted({"endpoints", "stream"} & set(row))
        if listed:
            raise TableError(f"builder {key}: unknown keys {listed} (an [[endpoint]] row names its builder)")
        row["endpoints"], row["stream"] = [], []
    endpoints, docs, order, last = [], {}, [], {}
    for i, row in enumerate(data.get("endpoint", [])):
        name = row.get("name")
        where = f"endpoint {name}" if name else f"endpoint row {i + 1}"
        for key in ("name", "builder", "query"):
            if key not in row:
                raise TableError(f"{where}: missing key '{key}'")
        unknown = set(row) - ENDPOINT_KEYS
        if unknown:
            raise TableError(f"{where}: unknown keys {sorted(unknown)}")
        if row["query"] not in query:
            raise TableError(f"{where}: query {row['query']} has no [query.{row['query']}] layout")
        if row["builder"] not in builder:
            raise TableError(f"{where}: builder {row['builder']} has no [builder.{row['builder']}] section")
        if any(e["name"] == name for e in endpoints):
            raise TableError(f"{where}: listed twice")
        query[row["query"]]["messages"].append(camel(name) + "RequestQuery")
        fam = builder[row["builder"]]
        fam["endpoints"].append(name)
        if row.get("stream", False):
            fam["stream"].append(name)
        endpoints.append({"name": name, **({"shard": row["shard"]} if "shard" in row else {})})
        if "doc" in row:
            docs[name] = {"lines": row["doc"], **({"async_none": row["async_none"]} if "async_none" in row else {})}
            order.append(name)
        elif "async_none" in row:
            raise TableError(f"{where}: async_none without doc")
        if "view_last" in row:
            rank = row["view_last"]
            if not isinstance(rank, int) or isinstance(rank, bool) or rank < 1:
                raise TableError(f"{where}: view_last is a rank 1, 2, ..., not {rank!r}")
            if rank in last:
                raise TableError(f"{where}: view_last {rank} is also the rank of {last[rank]}")
            last[rank] = name
    for section, rows, facts in (("query", query, "messages"), ("builder", builder, "endpoints")):
        for key, row in rows.items():
            if not row[facts]:
                raise TableError(f"{section} {key}: no [[endpoint]] row names it")
    data["endpoint"], data["doc"] = endpoints, docs
    python = data.get("python", {})
    if set(python) - {"classes"}:
        raise TableError(f"[python]: unknown keys {sorted(set(python) - {'classes'})} (an [[endpoint]] row gives its place)")
    data["python"] = {"order": order, "view_last": [last[r] for r in sorted(last)],
                      "classes": python.get("classes", [])}
    return data


# The service lists its RPCs grouped by security, and by request message within a group;
# the endpoint rows are in the Python order.
SECURITY_ORDER = ("stock", "option", "index", "interest_rate", "calendar")


def service_rank(ep: Endpoint) -> tuple[int, str]:
    group = next((i for i, g in enumerate(SECURITY_ORDER) if ep.name.startswith(g + "_")), len(SECURITY_ORDER))
    return group, ep.request_message


def load_endpoints(path: Path | None = None) -> tuple[list[QueryFamily], list[Endpoint]]:
    data = read_endpoint_table(path)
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
        fam = by_message.pop(camel(name) + "RequestQuery", None)
        if fam is None:
            raise TableError(f"endpoint {name}: no query layout lists {camel(name)}RequestQuery")
        endpoints.append(Endpoint(name, fam, row))
    if by_message:
        raise TableError(f"query messages without an endpoint: {sorted(by_message)}")
    return families, sorted(endpoints, key=service_rank)
