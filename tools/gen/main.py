"""Code generator: reads the tick and endpoint tables and writes the generated sources.

    python tools/gen/main.py --out BUILD/generated

writes include/corvexa/gen/{ticks,queries}.hpp, src/{ticks,queries,unicode_tables}.cpp,
proto/orva.proto and python/corvexa.pyi under the output folder, rewriting a file only
when its content changes.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import gen_proto  # noqa: E402
import gen_pyi  # noqa: E402
import gen_queries  # noqa: E402
import gen_ticks  # noqa: E402
import gen_unicode  # noqa: E402
import tables  # noqa: E402


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


def outputs(records, families, endpoints) -> dict[str, str]:
    return {
        "include/corvexa/gen/ticks.hpp": gen_ticks.header(records),
        "src/ticks.cpp": gen_ticks.source(records),
        "include/corvexa/gen/queries.hpp": gen_queries.header(families, endpoints),
        "src/queries.cpp": gen_queries.source(families),
        "proto/orva.proto": gen_proto.proto(families, endpoints),
        "python/corvexa.pyi": gen_pyi.stub(records, endpoints),
        "src/unicode_tables.cpp": gen_unicode.source(),
    }


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--list", action="store_true", help="print the output paths and exit")
    args = ap.parse_args()
    try:
        records = tables.load_ticks()
        families, endpoints = tables.load_endpoints()
    except (tables.TableError, KeyError) as e:
        print(f"table error: {e}", file=sys.stderr)
        return 1
    files = outputs(records, families, endpoints)
    for rel, text in files.items():
        if args.list:
            print(args.out / rel)
        else:
            write(args.out / rel, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
