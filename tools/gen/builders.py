"""The builder families of the endpoint table: constructor arguments and starting values.

Every builder parameter is checked against its endpoint's query layout, so the starting
values cannot drift from the wire fields they fill.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from tables import Endpoint, TableError, load_endpoints, read_endpoint_table

COERCIONS = ("text", "date", "time", "int32", "uint64", "flag", "float", "symbols")
# The required parameter that carries a list of symbols (a repeated query field).
SYMBOLS = "symbols"
PARAM_KEYS = {"field", "date", "clock", "coercion", "stub", "default"}
# Every builder takes a per-call timeout besides its table parameters.
TIMEOUT = "timeout_ms"
# The shapes of an answer (`answer` of a builder family): the typed list of its row type,
# a plain list of rows from the view methods, or one column as texts from a builder or
# from a list method of the client. The last two name their column after the word.
TYPED, PLAIN, COLUMN, METHOD = "typed", "plain", "column", "method"


@dataclass
class Param:
    """A builder parameter: the query field it fills and how the Python surface takes it."""
    name: str
    field: str
    date: bool = False
    clock: bool = False  # a time of day, sent in its canonical clock form
    coercion: str | None = None  # None until an endpoint with a row type takes it
    stub: str | None = None
    default: bool | str | None = None  # the keyword argument's default; None: None


@dataclass
class BuilderFamily:
    key: str
    endpoints: list[str]
    required: list[str]
    defaults: dict[str, str | bool]
    unset: list[str]
    stream: list[str] = field(default_factory=list)
    # The row type: one for every endpoint, or one per endpoint by name. A family with
    # one gets engine builder classes.
    tick: str | dict[str, str] | None = None
    checked: list[str] = field(default_factory=list)  # dates checked before anything runs
    fetch_only: bool = False  # its builder classes have no streaming terminals
    answer: str = TYPED  # the shape of the answer: TYPED, PLAIN, COLUMN or METHOD
    column: str | None = None  # the one column of a texts answer
    symbols: str = ""  # how the `symbol` text is split when the request runs
    no_setter: list[str] = field(default_factory=list)  # no setter on the Python builder class

    @property
    def plain_view(self) -> bool:
        """Its view methods return a plain list, not the typed list."""
        return self.answer == PLAIN

    @property
    def method(self) -> bool:
        """A list method of the client rather than a builder."""
        return self.answer == METHOD

    @property
    def served(self) -> bool:
        return self.tick is not None or self.column is not None

    def tick_of(self, endpoint: str) -> str:
        if self.column is not None:
            return "StringList"
        assert self.tick is not None
        return self.tick if isinstance(self.tick, str) else self.tick[endpoint]

    @property
    def params(self) -> list[str]:
        return [*self.required, *self.defaults, *self.unset]

    def constructors(self) -> list[str]:
        return [*self.endpoints, *(f"{name}_stream" for name in self.stream)]


def load_contract(path: Path | None = None) -> list[str]:
    """The builder parameters that fill the nested contract, in its wire order."""
    data = read_endpoint_table(path)
    fields = data.get("contract", {}).get("fields")
    if not fields or not all(isinstance(f, str) for f in fields):
        raise TableError("[contract] needs `fields`, the names of the contract's fields")
    return list(fields)


def load_params(path: Path | None = None) -> dict[str, Param]:
    data = read_endpoint_table(path)
    params: dict[str, Param] = {}
    timeout = False
    for name, row in data.get("param", {}).items():
        unknown = set(row) - PARAM_KEYS
        if unknown:
            raise TableError(f"param {name}: unknown keys {sorted(unknown)}")
        p = Param(name, row.get("field", name), bool(row.get("date", False)), bool(row.get("clock", False)),
                  row.get("coercion"), row.get("stub"), row.get("default"))
        if p.coercion is not None and p.coercion not in COERCIONS:
            raise TableError(f"param {name}: unknown coercion {p.coercion} (one of {', '.join(COERCIONS)})")
        if p.default is not None and not isinstance(p.default, (str, bool)):
            raise TableError(f"param {name}: a default is a text or a boolean")
        params[name] = p
        timeout = timeout or name == TIMEOUT
    if not timeout:
        raise TableError(f"no [param.{TIMEOUT}] row for the per-call timeout every builder takes")
    return params


def query_params(ep: Endpoint, contract: list[str]) -> set[str]:
    """The query fields a builder of `ep` fills: the contract's fields count as the
    query's own when it has a contract."""
    fields: set[str] = set()
    for f in ep.family.fields:
        if f.name is None:
            continue
        if f.kind == "contract":
            fields.update(contract)
        else:
            fields.add(f.name)
    return fields


def has_contract(ep: Endpoint) -> bool:
    return any(f.kind == "contract" for f in ep.family.fields)


BUILDER_KEYS = {"endpoints", "required", "defaults", "unset", "stream", "tick", "checked", "fetch_only", "answer",
                "symbols", "no_setter"}


def parse_answer(key: str, text: object) -> tuple[str, str | None]:
    """The shape and, for a texts answer, the column of a family's `answer`."""
    words = text.split() if isinstance(text, str) else []
    if words and words[0] in (TYPED, PLAIN) and len(words) == 1:
        return words[0], None
    if words and words[0] in (COLUMN, METHOD) and len(words) == 2:
        return words[0], words[1]
    raise TableError(f"builder {key}: answer is \"typed\", \"plain\", \"column <name>\" or \"method <name>\", "
                     f"not {text!r}")


def load_builders(path: Path | None = None) -> list[BuilderFamily]:
    data = read_endpoint_table(path)
    _, endpoints = load_endpoints(path)
    params = load_params(path)
    contract = load_contract(path)
    by_name = {ep.name: ep for ep in endpoints}
    families: list[BuilderFamily] = []
    seen: set[str] = set()
    for key, row in data.get("builder", {}).items():
        missing = [k for k in ("endpoints", "required", "defaults", "unset") if k not in row]
        if missing:
            raise TableError(f"builder {key}: missing {', '.join(missing)}")
        unknown = set(row) - BUILDER_KEYS
        if unknown:
            raise TableError(f"builder {key}: unknown keys {sorted(unknown)}")
        answer, column = parse_answer(key, row.get("answer", TYPED))
        fam = BuilderFamily(key, list(row["endpoints"]), list(row["required"]), dict(row["defaults"]),
                            list(row["unset"]), list(row.get("stream", [])), row.get("tick"),
                            list(row.get("checked", [])), fetch_only=bool(row.get("fetch_only", False)),
                            answer=answer, column=column, symbols=row.get("symbols", ""),
                            no_setter=list(row.get("no_setter", [])))
        if fam.column is not None and fam.tick is not None:
            raise TableError(f"builder {key}: a family answers with a tick or with a column, not both")
        if fam.plain_view and fam.tick is None:
            raise TableError(f"builder {key}: a plain answer is a list of rows and needs a tick")
        if fam.method and (fam.unset or fam.defaults):
            raise TableError(f"builder {key}: a list method answers with a column and has only required parameters")
        if fam.symbols not in ("", "list", "single"):
            raise TableError(f"builder {key}: symbols is \"list\" or \"single\", not {fam.symbols!r}")
        if not set(fam.no_setter) <= set(fam.defaults) | set(fam.unset):
            raise TableError(f"builder {key}: no_setter names a parameter that is not optional")
        if isinstance(fam.tick, dict):
            if set(fam.tick) != set(fam.endpoints) or not all(isinstance(t, str) for t in fam.tick.values()):
                raise TableError(f"builder {key}: a tick by endpoint names the row type of each of its endpoints")
        elif fam.tick is not None and not isinstance(fam.tick, str):
            raise TableError(f"builder {key}: tick is a row type or a table of them by endpoint")
        names = fam.params
        if len(set(names)) != len(names):
            raise TableError(f"builder {key}: a parameter is listed twice")
        for name in names:
            if name not in params:
                raise TableError(f"builder {key}: parameter {name} has no [param.{name}] row")
        for value in fam.defaults.values():
            if not isinstance(value, (str, bool)):
                raise TableError(f"builder {key}: defaults are texts or booleans")
        if not set(fam.checked) <= set(fam.required):
            raise TableError(f"builder {key}: a checked date that is not a required parameter")
        if not set(fam.stream) <= set(fam.endpoints):
            raise TableError(f"builder {key}: a stream twin of an endpoint outside the family")
        for name in fam.endpoints:
            if name in seen:
                raise TableError(f"builder endpoint {name} listed twice")
            seen.add(name)
            ep = by_name.get(name)
            if ep is None:
                raise TableError(f"builder {key}: unknown endpoint {name}")
            wire = query_params(ep, contract)
            given = {params[p].field for p in names}
            if given != wire:
                raise TableError(f"builder {key}: {name} parameters {sorted(given)} != query fields {sorted(wire)}")
        families.append(fam)
    return families


HEADER = "// Generated by tools/gen from tools/tables/endpoints.toml. Do not edit.\n"


def cpp_text(s: str) -> str:
    """A C++ string literal of `s` (the source is UTF-8)."""
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def _names_array(name: str, values: list[str]) -> str:
    return (f"inline constexpr std::array<std::string_view, {len(values)}> {name}{{"
            + ", ".join(cpp_text(v) for v in values) + "};")


def header(families: list[BuilderFamily], params: dict[str, Param], contract: list[str]) -> str:
    """The constructor table: per constructor its endpoint, required parameters (in
    argument order), starting values and the parameters left unset."""
    out = [HEADER, "#pragma once", "#include <array>", "#include <span>", "#include <string_view>", "",
           "namespace corvexa::orva::builders {", "",
           "// A starting value: a text, or a flag when `is_flag`.",
           "struct StartValue {",
           "    std::string_view name;",
           "    std::string_view text;",
           "    bool is_flag = false;",
           "    bool flag = false;",
           "};", "",
           "struct BuilderSpec {",
           "    std::string_view constructor;  // the client method, \"_stream\" for a streaming twin",
           "    std::string_view endpoint;",
           "    std::string_view family;",
           "    std::span<const std::string_view> required;",
           "    std::span<const StartValue> defaults;",
           "    std::span<const std::string_view> unset;",
           "    std::span<const std::string_view> checked_dates = {};  // validated before anything runs",
           "    // How the `symbol` text becomes the repeated symbol field when the request runs:",
           "    // \"list\" (split at commas), \"single\" (one distinct symbol), or \"\" (not split).",
           "    std::string_view symbols = {};",
           "    // The one column a list answers with, as texts; \"\" for endpoints with rows.",
           "    std::string_view column = {};",
           "};", "",
           "// The builder parameters that fill the nested contract, in its wire order.",
           _names_array("kContractFields", contract),
           "// The query fields that hold a calendar date, sent without the dashes of an ISO form.",
           _names_array("kDateFields", [p.field for p in params.values() if p.date]),
           "// The query fields that hold a time of day, sent in the canonical clock form HH:MM:SS.mmm.",
           _names_array("kClockFields", [p.field for p in params.values() if p.clock]),
           "",
           "constexpr bool is_listed(std::span<const std::string_view> names, std::string_view name) noexcept {",
           "    for (std::string_view f : names)",
           "        if (f == name) return true;",
           "    return false;",
           "}",
           "",
           "constexpr bool is_contract_field(std::string_view name) noexcept { return is_listed(kContractFields, name); }",
           "constexpr bool is_date_field(std::string_view name) noexcept { return is_listed(kDateFields, name); }",
           "constexpr bool is_clock_field(std::string_view name) noexcept { return is_listed(kClockFields, name); }",
           ""]
    for fam in families:
        key = fam.key
        req = ", ".join(cpp_text(p) for p in fam.required)
        out.append(f"inline constexpr std::array<std::string_view, {len(fam.required)}> k{key}Required{{{req}}};")
        vals = []
        for name, value in fam.defaults.items():
            if isinstance(value, bool):
                vals.append(f"StartValue{{{cpp_text(name)}, {{}}, true, {'true' if value else 'false'}}}")
            else:
                vals.append(f"StartValue{{{cpp_text(name)}, {cpp_text(value)}}}")
        out.append(f"inline constexpr std::array<StartValue, {len(vals)}> k{key}Defaults{{{{{', '.join(vals)}}}}};")
        unset = ", ".join(cpp_text(p) for p in fam.unset)
        out.append(f"inline constexpr std::array<std::string_view, {len(fam.unset)}> k{key}Unset{{{unset}}};")
        checked = ", ".join(cpp_text(p) for p in fam.checked)
        out.append(f"inline constexpr std::array<std::string_view, {len(fam.checked)}> k{key}Checked{{{checked}}};")
    out.append("")
    rows = []
    for fam in families:
        for ctor in fam.constructors():
            endpoint = ctor.removesuffix("_stream") if ctor not in fam.endpoints else ctor
            rows.append(f"    BuilderSpec{{{cpp_text(ctor)}, {cpp_text(endpoint)}, {cpp_text(fam.key)}, "
                        f"k{fam.key}Required, k{fam.key}Defaults, k{fam.key}Unset, k{fam.key}Checked, "
                        f"{cpp_text(fam.symbols)}, {cpp_text(fam.column or '')}}},")
    out.append(f"inline constexpr std::array<BuilderSpec, {len(rows)}> kBuilders{{{{")
    out.extend(rows)
    out.append("}};")
    out.append("")
    out.append("// The constructor of that exact name, or null.")
    out.append("constexpr const BuilderSpec* find_builder(std::string_view constructor) noexcept {")
    out.append("    for (const BuilderSpec& b : kBuilders)")
    out.append("        if (b.constructor == constructor) return &b;")
    out.append("    return nullptr;")
    out.append("}")
    out.append("")
    out.append("}  // namespace corvexa::orva::builders")
    return "\n".join(out) + "\n"


# The setter argument of each query field kind; a kind missing here gets no setter.
SETTER_OF_KIND = {
    "string": ("std::string_view", "set_text"),
    "opt_string": ("std::string_view", "set_text"),
    "opt_int32": ("std::int32_t", "set_int32"),
    "opt_double": ("double", "set_number"),
    "opt_bool": ("bool", "set_flag"),
    "rep_string": ("std::string_view", "set_text"),  # the text as given, split when the request runs
}


def _camel(name: str) -> str:
    return "".join(part.capitalize() for part in name.split("_"))


def _param_kinds(ep: Endpoint, contract: list[str]) -> dict[str, str]:
    kinds: dict[str, str] = {}
    for f in ep.family.fields:
        if f.name is None:
            continue
        if f.kind == "contract":
            kinds.update({p: "string" for p in contract})
        else:
            kinds[f.name] = f.kind
    return kinds


def engine_header(families: list[BuilderFamily], endpoints: list[Endpoint], params: dict[str, Param],
                  contract: list[str]) -> str:
    """The builder classes of the endpoints whose family names a row type: each a thin
    shell over the generic engine, with one named setter per optional parameter and a
    constructor function taking the required ones."""
    by_name = {ep.name: ep for ep in endpoints}
    out = [HEADER, "#pragma once", "#include <array>", "#include <cstdint>", "#include <span>", "#include <string>",
           "#include <string_view>", "",
           '#include "corvexa/gen/queries.hpp"', '#include "corvexa/gen/ticks.hpp"',
           '#include "corvexa/orva/endpoints/engine.hpp"', "",
           "namespace corvexa::orva::endpoints {", ""]
    for fam in families:
        if not fam.served:
            continue
        for name in fam.endpoints:
            ep = by_name[name]
            cls = f"{_camel(name)}Builder"
            query = f"proto::{_camel(name)}RequestQuery"
            kinds = _param_kinds(ep, contract)
            if fam.method:
                out += _list_methods(name, fam)
                continue
            base = (f"TextListBuilder<{cls}, {query}>" if fam.column is not None
                    else f"EndpointBuilder<{cls}, {query}, kvbe::{fam.tick_of(name)}>")
            out.append(f"class {cls} : public {base} {{")
            out.append("public:")
            out.append(f"    using {base.split('<')[0]}::{base.split('<')[0]};")
            out.append(f"    static constexpr std::string_view kEndpoint = \"{name}\";")
            for param in [*fam.defaults, *fam.unset]:
                kind = kinds[params[param].field]
                if kind not in SETTER_OF_KIND:
                    raise TableError(f"builder {fam.key}: no setter for {param} of kind {kind}")
                arg, setter = SETTER_OF_KIND[kind]
                out.append(f"    {cls} {param}({arg} value) && {{ return std::move(*this).{setter}(\"{param}\", value); }}")
            out.append("};")
            args = ", ".join(f"std::span<const std::string> {p}" if p == SYMBOLS else f"std::string_view {p}"
                             for p in fam.required)
            # The symbol list travels beside the texts; its own text slot stays empty.
            ctor_args = ", ".join('""' if p == SYMBOLS else p for p in fam.required)
            symbols = ", symbols" if SYMBOLS in fam.required else ""
            twins = [f"{name}_stream"] if name in fam.stream else []
            for ctor in [name, *twins]:
                if ctor != name:
                    out.append(f"using {_camel(ctor)}Builder = {cls};")
                out.append(f"inline {cls} {ctor}(const MarketDataClient& client{', ' if args else ''}{args}) {{")
                out.append(f"    const std::array<std::string_view, {len(fam.required)}> required{{{ctor_args}}};")
                out.append(f"    return {cls}(client, \"{ctor}\", required{symbols});")
                out.append("}")
            out.append("")
    out.append("}  // namespace corvexa::orva::endpoints")
    return "\n".join(out) + "\n"


def _list_methods(name: str, fam: BuilderFamily) -> list[str]:
    """The two forms of a one-column list method: under the client's request timeout, and
    under the caller's own deadline (zero: none). Both end at the context's stop."""
    args = "".join(f", std::string_view {p}" for p in fam.required)
    out = []
    forms = (("", ", RequestContext context"), ("_with_deadline", ", Duration deadline, RequestContext context"))
    for suffix, extra in forms:
        out += [f"inline util::Task<std::vector<std::string>> {name}{suffix}(const MarketDataClient& client{args}{extra}) {{",
                f"    const std::array<std::string_view, {len(fam.required)}> required{{{', '.join(fam.required)}}};",
                f"    AnyEndpointBuilder builder(client, \"{name}\", required);"]
        if suffix:
            out.append("    builder.set_deadline(deadline);")
        out += ["    return std::move(builder).texts(std::move(context));", "}"]
    out.append("")
    return out
