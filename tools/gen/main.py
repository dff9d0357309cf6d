"""Code generator: reads the tick and endpoint tables and writes the generated sources.

    python tools/gen/main.py --out BUILD/generated

writes include/corvexa/gen/{ticks,tick_decoders,queries,beta_quenlark}.hpp,
src/{ticks,queries,query_layouts,unicode_tables,builtin_roots}.cpp, the row decoders
src/tick_decoders/*.cpp (one per tick record),
the engine's instantiations src/engine/*.cpp (one per row type),
proto/orva.proto, the binding's tables python/*.inc (the replay dispatch of recorded responses among
them), one binding source per endpoint builder family (python/endpoints/*.cpp), the pulls those
call once per row type (python/pulls/*.cpp) and
python/corvexa.pyi.in, the stub around what the built module describes itself (tools/gen/stub.py fills
it in), under the output folder, rewriting a file only when its content changes.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import builders  # noqa: E402
import gen_decoders  # noqa: E402
import gen_engine  # noqa: E402
import gen_events  # noqa: E402
import gen_proto  # noqa: E402
import gen_py_endpoints  # noqa: E402
import gen_pyi  # noqa: E402
import gen_queries  # noqa: E402
import gen_replay  # noqa: E402
import gen_roots  # noqa: E402
import gen_service  # noqa: E402
import gen_surface  # noqa: E402
import gen_tick_py  # noqa: E402
import gen_ticks  # noqa: E402
import gen_unicode  # noqa: E402
import tables  # noqa: E402


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


def outputs(records, families, endpoints, builder_families, params, contract, served, props, enums,
            returns, events) -> dict[str, str]:
    return {
        **gen_engine.outputs(builder_families, families, endpoints),
        "include/corvexa/gen/builders.hpp": builders.header(builder_families, params, contract),
        "include/corvexa/gen/endpoint_builders.hpp": builders.engine_header(builder_families, endpoints, params,
                                                                            contract),
        "include/corvexa/gen/ticks.hpp": gen_ticks.header(records, tables.load_day_types()),
        "include/corvexa/gen/tick_arrow.hpp": gen_tick_py.arrow_header(records),
        "include/corvexa/gen/tick_py.hpp": gen_tick_py.py_header(records),
        "src/ticks.cpp": gen_ticks.source(records),
        "include/corvexa/gen/stream_events.hpp": gen_events.events_header(events),
        "include/corvexa/gen/stream_batch.hpp": gen_events.batch_header(events),
        "python/stream_event_py.hpp": gen_events.py_header(events, records),
        "include/corvexa/gen/tick_decoders.hpp": gen_decoders.header(records),
        **gen_decoders.sources(records),
        "include/corvexa/gen/queries.hpp": gen_queries.header(families, endpoints),
        "src/queries.cpp": gen_queries.source(families),
        "include/corvexa/gen/beta_quenlark.hpp": gen_service.header(endpoints),
        "proto/orva.proto": gen_proto.proto(families, endpoints),
        "python/corvexa.pyi.in": gen_pyi.stub(records, gen_surface.stub_lines(enums, gen_events.class_names(events))),
        "python/endpoint_registry.inc": gen_py_endpoints.registry_inc(served),
        "python/replay_endpoints.inc": gen_replay.replay_inc(returns),
        **gen_py_endpoints.family_sources(served),
        **gen_py_endpoints.pull_sources(served),
        "python/config_properties.inc": gen_surface.config_properties_inc(props),
        "python/string_enums.inc": gen_surface.string_enums_inc(enums),
        "python/forwarding.inc": gen_surface.forwarding_inc(gen_surface.load_forwarding()),
        "src/unicode_tables.cpp": gen_unicode.source(),
        "src/builtin_roots.cpp": gen_roots.source(),
    }


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--list", action="store_true", help="print the output paths and exit")
    args = ap.parse_args()
    try:
        records = tables.load_ticks()
        families, endpoints = tables.load_endpoints()
        builder_families = builders.load_builders()
        params, contract = builders.load_params(), builders.load_contract()
        returns = gen_replay.load_returns(endpoints, records, builder_families)
        served = gen_py_endpoints.load_served(builder_families, endpoints)
        props, enums = gen_surface.load_properties(), gen_surface.load_enums()
        events = gen_events.load_events(records)
        files = outputs(records, families, endpoints, builder_families, params, contract, served, props, enums,
                        returns, events)
    except (tables.TableError, gen_surface.SurfaceTableError, KeyError, TypeError) as e:
        print(f"table error: {e}", file=sys.stderr)
        return 1
    for rel, text in files.items():
        if args.list:
            print(args.out / rel)
        else:
            write(args.out / rel, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
