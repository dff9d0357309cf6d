"""The Python surface that is not tick or endpoint shaped: Config properties, string enums and
the names the wrapping client classes forward. Writes the binding's X-macro tables and the
stub template, whose classes tools/gen/stub.py renders from the built module."""
from __future__ import annotations

import re
import tomllib
from dataclasses import dataclass
from pathlib import Path

TABLES = Path(__file__).resolve().parent.parent / "tables"

# kind -> (converter name in the binding, type in the stub)
FIELD_KINDS = {
    "u16": ("U16", "int"),
    "u32": ("U32", "int"),
    "u64": ("U64", "int"),
    "size": ("Size", "int"),
    "opt_u32": ("OptU32", "int | None"),
    "opt_size": ("OptSize", "int | None"),
    "bool": ("Bool", "bool"),
    "str": ("Str", "str"),
    "millis": ("Millis", "int"),
    "secs": ("Secs", "int"),
    "str_list": ("StrList", "list[str]"),
    "host_list": ("HostList", "list[str]"),
}
LIMIT_KINDS = {"limit_u32": ("U32", "int"), "limit_secs": ("Secs", "int")}
KINDS = set(FIELD_KINDS) | set(LIMIT_KINDS) | {"text", "special"}

class SurfaceTableError(Exception):
    pass


@dataclass
class Property:
    name: str
    kind: str
    field: str = ""
    arg: str = ""
    pytype: str = ""
    parse: str = ""
    expected: str = ""
    default: object = None  # None: no default in the table (`"None"` there gives NONE)
    doc: str = ""

    @property
    def stub_type(self) -> str:
        if self.kind in FIELD_KINDS:
            return FIELD_KINDS[self.kind][1]
        if self.kind in LIMIT_KINDS:
            return LIMIT_KINDS[self.kind][1]
        return self.pytype or "str"


@dataclass
class StringEnum:
    name: str
    members: list[tuple[str, str]]
    doc: str


# The default of an optional setting that is unset; TOML has no null, so the table writes
# "None".
NONE = type("NoneDefault", (), {"__repr__": lambda self: "None"})()
# How a docstring would state a default by hand instead of through {default}.
HAND_DEFAULT = re.compile(r'[Dd]efault (?:["\d]|True|False|None)|(?<!\{default\}) \(the default\)')


def default_text(value: object) -> str:
    """A default as the docstrings show it: Python's spelling, texts in double quotes."""
    if value is NONE:
        return "None"
    if isinstance(value, str):
        return f'"{value}"'
    return str(value)


def default_value(value: object) -> object:
    """A default as Python reads it from a `Config`."""
    return None if value is NONE else value


def _with_default(p: Property) -> None:
    """Puts the table's default into the docstring where it says {default}."""
    if p.default == "None" and p.kind.startswith("opt_"):
        p.default = NONE
    if HAND_DEFAULT.search(p.doc):
        raise SurfaceTableError(f"property {p.name}: its doc states a default by hand; write {{default}} and give "
                                "the row its default")
    if "{default}" in p.doc and p.default is None:
        raise SurfaceTableError(f"property {p.name}: its doc says {{default}} but the row has no default")
    if p.doc and p.default is not None and "{default}" not in p.doc:
        raise SurfaceTableError(f"property {p.name}: the row has a default its doc does not state ({{default}})")
    p.doc = p.doc.replace("{default}", default_text(p.default))


def load_properties(path: Path | None = None) -> list[Property]:
    """The rows of the table, each docstring with its default put in."""
    data = tomllib.loads((path or TABLES / "config_properties.toml").read_text())
    props = [Property(**row) for row in data["property"]]
    seen = set()
    for p in props:
        if p.kind not in KINDS:
            raise SurfaceTableError(f"property {p.name}: unknown kind {p.kind}")
        if p.name in seen:
            raise SurfaceTableError(f"property {p.name} listed twice")
        seen.add(p.name)
        if p.kind != "special" and not (p.field and p.arg):
            raise SurfaceTableError(f"property {p.name}: field and arg are required")
        if p.kind != "special" and not p.name.startswith("_") and not p.doc:
            raise SurfaceTableError(f"property {p.name}: a public property needs its docstring (doc)")
        if p.kind == "text" and not (p.parse and p.expected):
            raise SurfaceTableError(f"property {p.name}: text rows need parse and expected")
        if p.kind in LIMIT_KINDS and not isinstance(p.default, int):
            raise SurfaceTableError(f"property {p.name}: limit rows need their default")
        _with_default(p)
    return props


def load_enums(path: Path | None = None) -> list[StringEnum]:
    data = tomllib.loads((path or TABLES / "string_enums.toml").read_text())
    for e in data["enum"]:
        if not e.get("doc"):
            raise SurfaceTableError(f"enum {e['name']}: a class needs its docstring (doc)")
    return [StringEnum(e["name"], [tuple(m) for m in e["members"]], e["doc"]) for e in data["enum"]]


@dataclass
class Forwarding:
    """The routes of the wrapping client classes' `__getattr__` (forwarding.toml)."""
    async_stream: list[str]
    async_client: list[str]
    market_data_refused: list[str]


def load_forwarding(path: Path | None = None) -> Forwarding:
    data = tomllib.loads((path or TABLES / "forwarding.toml").read_text())
    out = Forwarding(data["async_client"]["stream"], data["async_client"]["client"],
                     data["market_data_client"]["refused"])
    for route, names in vars(out).items():
        if len(set(names)) != len(names):
            raise SurfaceTableError(f"forwarding {route}: a name listed twice")
    return out


def forwarding_inc(f: Forwarding) -> str:
    def array(name: str, names: list[str]) -> str:
        return (f"inline constexpr std::array<std::string_view, {len(names)}> {name} = {{"
                + ", ".join(f'"{n}"' for n in names) + "};")

    return "\n".join([
        "// Generated by tools/gen from tools/tables/forwarding.toml. Do not edit.",
        "#pragma once",
        "// AsyncClient: to the client's stream view, then to the client itself.",
        array("kAsyncStreamNames", f.async_stream),
        array("kAsyncClientNames", f.async_client),
        "// MarketDataClient: refused by name.",
        array("kKestaTouchingMethods", f.market_data_refused),
    ]) + "\n"


def c_string(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def config_properties_inc(props: list[Property]) -> str:
    out = ["// Generated by tools/gen from tools/tables/config_properties.toml. Do not edit."]
    for p in props:
        if p.kind in FIELD_KINDS:
            out.append(f'CORVEXA_CONFIG_FIELD("{p.name}", "{p.arg}", {FIELD_KINDS[p.kind][0]}, {p.field}, '
                       f'{c_string(p.stub_type)}, {c_string(p.doc)})')
        elif p.kind in LIMIT_KINDS:
            out.append(
                f'CORVEXA_CONFIG_LIMIT("{p.name}", "{p.arg}", {LIMIT_KINDS[p.kind][0]}, {p.field}, {p.default}, '
                f'{c_string(p.stub_type)}, {c_string(p.doc)})'
            )
        elif p.kind == "text":
            out.append(
                f'CORVEXA_CONFIG_TEXT("{p.name}", "{p.arg}", {p.field}, {p.parse}, {c_string(p.expected)}, '
                f'{c_string(p.stub_type)}, {c_string(p.doc)})'
            )
    return "\n".join(out) + "\n"


def string_enums_inc(enums: list[StringEnum]) -> str:
    out = ["// Generated by tools/gen from tools/tables/string_enums.toml. Do not edit."]
    for e in enums:
        members = ", ".join(f'{{"{m}", {c_string(v)}}}' for m, v in e.members)
        out.append(f"inline constexpr StringEnumMember k{e.name}Members[] = {{{members}}};")
    specs = ", ".join(f'{{"{e.name}", k{e.name}Members, {c_string(e.doc)}}}' for e in enums)
    out.append(f"inline constexpr StringEnumSpec kStringEnums[] = {{{specs}}};")
    return "\n".join(out) + "\n"


# The client classes, the flat-file classes and the one-column list, rendered from the
# module's own signatures.
CLIENT_CLASSES = ("AsyncClient", "MarketDataClient", "FlatFilesNamespace", "FlatFileRowList", "StringList",
                  "StringListIter")
# The module-level functions, likewise.
FUNCTIONS = ("split_date_range", "_blocked_kesta_methods", "decode_response_bytes", "__bench_flood_events",
             "__bench_flood_events_batched_calls", "__bench_flood_events_batched_list", "__bench_flood_events_arrow")


STREAMING_CLASSES = (
    "StreamView", "RecordBatchStream", "StreamingClient", "StreamingSession", "Contract", "Subscription", "SecType",
    "ContractRef",
)
# The control event classes; the data event classes come from the events table. The
# stub lists them together, in the order of their names.
CONTROL_EVENT_CLASSES = (
    "Connected", "ContractAssigned", "Disconnected", "LoginSuccess", "MarketClose", "MarketOpen", "ParseError", "Ping",
    "Reconnected", "ReconnectedServer", "Reconnecting", "ReconnectsExhausted", "ReqResponse", "Restart", "ServerError",
    "UnknownControl", "UnknownFrame",
)

# A line of the stub template that tools/gen/stub.py replaces by the named classes of the
# built module, rendered from their declared signatures.
FROM_MODULE = "# @from-module "


def stub_lines(enums: list[StringEnum], data_events: list[str]) -> list[str]:
    out = ["from typing import final", ""]
    # Credentials, Config and Client declare their signatures in the binding (the Config
    # properties with the types of the table that binds them); the stub takes them from
    # the module.
    out += [FROM_MODULE + "Credentials Config Client", ""]
    out += [FROM_MODULE + " ".join(CLIENT_CLASSES), ""]
    # The submodule, whose stub is util.pyi beside this one.
    out += ["from . import util as util", ""]
    out += [FROM_MODULE + " ".join(FUNCTIONS), ""]
    # The streaming surface, the fluent values and the streamed event classes.
    events = sorted(CONTROL_EVENT_CLASSES + tuple(data_events))
    out += [FROM_MODULE + " ".join(STREAMING_CLASSES + tuple(events)), ""]
    # What a streaming callback receives. Stub-only (the module has no such name), hence
    # private: the callbacks' signatures name it, a user's callback takes one of the classes
    # or `object`.
    out += ["from typing import TypeAlias", "", f"_StreamEvent: TypeAlias = {' | '.join(events)}", ""]
    out += ["__fluent_api__: dict[str, str]", "__fluent_classes__: list[str]", ""]
    # The string enums of the table, then the exception classes and their aliases.
    out += [FROM_MODULE + " ".join(e.name for e in enums), ""]
    out += [FROM_MODULE + "*Error", ""]
    return out
