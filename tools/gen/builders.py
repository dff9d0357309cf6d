"""The builder families of the endpoint table: constructor arguments and starting values.

Every builder parameter is checked against its endpoint's query layout, so the starting
values cannot drift from the wire fields they fill.
"""
from __future__ import annotations

import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from tables import TABLES, Endpoint, TableError, load_endpoints

CONTRACT_PARAMS = ("symbol", "expiration", "strike", "right")
# Builder parameters whose query field has another name.
FIELD_OF_PARAM = {"symbols": "symbol"}


@dataclass
class BuilderFamily:
    key: str
    endpoints: list[str]
    required: list[str]
    defaults: dict[str, str | bool]
    unset: list[str]
    stream: list[str] = field(default_factory=list)

    @property
    def params(self) -> list[str]:
        return [*self.required, *self.defaults, *self.unset]

    def constructors(self) -> list[str]:
        return [*self.endpoints, *(f"{name}_stream" for name in self.stream)]


def query_params(ep: Endpoint) -> set[str]:
    """The builder parameter names an endpoint's query can carry."""
    names: set[str] = set()
    for f in ep.family.fields:
        if f.name is None:
            continue
        if f.kind == "contract":
            names.update(CONTRACT_PARAMS)
        else:
            names.add(f.name)
    return names


def load_builders(path: Path | None = None) -> list[BuilderFamily]:
    data = tomllib.loads((path or TABLES / "endpoints.toml").read_text())
    _, endpoints = load_endpoints(path)
    by_name = {ep.name: ep for ep in endpoints}
    families: list[BuilderFamily] = []
    seen: set[str] = set()
    for key, row in data.get("builder", {}).items():
        fam = BuilderFamily(key, list(row["endpoints"]), list(row["required"]), dict(row["defaults"]),
                            list(row["unset"]), list(row.get("stream", [])))
        params = fam.params
        if len(set(params)) != len(params):
            raise TableError(f"builder {key}: a parameter is listed twice")
        for value in fam.defaults.values():
            if not isinstance(value, (str, bool)):
                raise TableError(f"builder {key}: defaults are texts or booleans")
        if not set(fam.stream) <= set(fam.endpoints):
            raise TableError(f"builder {key}: a stream twin of an endpoint outside the family")
        for name in fam.endpoints:
            if name in seen:
                raise TableError(f"builder endpoint {name} listed twice")
            seen.add(name)
            ep = by_name.get(name)
            if ep is None:
                raise TableError(f"builder {key}: unknown endpoint {name}")
            wire = query_params(ep)
            given = {FIELD_OF_PARAM.get(p, p) for p in params}
            if given != wire:
                raise TableError(f"builder {key}: {name} parameters {sorted(given)} != query fields {sorted(wire)}")
        families.append(fam)
    return families
