"""The layer check of `make lint`: the layer table of ARCHITECTURE.md read as data, and
every include of ours checked against it."""
from __future__ import annotations

import importlib.util
import os
import shutil
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build"))


def load_lint():
    spec = importlib.util.spec_from_file_location("corvexa_lint", ROOT / "scripts" / "lint.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


lint = load_lint()

TABLE = """# Architecture

## Layers

| layer | where | what it holds |
|---|---|---|
| base | `error.hpp`, `util/duration.hpp` | errors |
| runtime | `util/` | runtime |
| protocol | `proto/`, `gen/` | a protocol |
| top | `top.cpp`, `error.cpp`, `python/src/` | the rest |

## Next section

| layer | where |
|---|---|
| ignored | `proto/` |
"""


def write(root: Path, rel: str, text: str) -> None:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.fixture()
def tree(tmp_path):
    root, build = tmp_path / "src", tmp_path / "build"
    write(root, "ARCHITECTURE.md", TABLE)
    write(root, "core/include/corvexa/error.hpp", '#include "corvexa/util/duration.hpp"\n')
    write(root, "core/include/corvexa/util/duration.hpp", "#pragma once\n")
    write(root, "core/src/util/private.hpp", "#pragma once\n")
    write(root, "core/src/proto/x.hpp", "#pragma once\n")
    return root, build


def test_the_tree_follows_its_own_layer_table():
    assert lint.check_layers(ROOT, BUILD) == []


def test_the_real_table_refuses_an_upward_include(tmp_path):
    shutil.copy(ROOT / "ARCHITECTURE.md", tmp_path / "ARCHITECTURE.md")
    write(tmp_path, "core/src/kesta/scratch.cpp", '#include "corvexa/kesta/events.hpp"\n\n'
          '#include "corvexa/client/client.hpp"\n')
    write(tmp_path, "core/src/flatfiles/scratch.cpp", '#include "corvexa/tls/connection.hpp"\n'
          '#include "corvexa/kesta/connection.hpp"\n')
    # The walk over the flat-file hosts is what the request stands on, never the other way.
    write(tmp_path, "core/src/flatfiles/session.cpp", '#include "corvexa/flatfiles/framing.hpp"\n'
          '#include "corvexa/flatfiles/request.hpp"\n')
    # The log keeps its events through the counted locks, which know nothing of logging.
    write(tmp_path, "core/src/util/library_mutex.cpp", '#include "corvexa/util/library_mutex.hpp"\n'
          '#include "corvexa/observability/log.hpp"\n')
    write(tmp_path, "core/src/observability/scratch.cpp", '#include "corvexa/util/library_mutex.hpp"\n'
          '#include "corvexa/util/runtime.hpp"\n')
    # The runtime tells the log of its faults through a report the log sets, never by name.
    write(tmp_path, "core/src/util/scratch.cpp", '#include "corvexa/util/error_report.hpp"\n'
          '#include "corvexa/observability/log.hpp"\n')
    # The transport keeps its bytes in the kept memory's store, never in Arrow's.
    write(tmp_path, "core/src/grpc/scratch.cpp", '#include "corvexa/util/kept/blocks.hpp"\n'
          '#include "corvexa/columnar/buffer_cache.hpp"\n')
    # The binding's rooms: historical code never reaches into streaming code, and every room
    # may use the support headers and the client's declarations, but not the client classes.
    for header in ("streaming/stream_delivery.hpp", "support/errors.hpp", "client.hpp"):
        write(tmp_path, f"python/src/{header}", "#pragma once\n")
    write(tmp_path, "python/src/client.cpp", '#include "client.hpp"\n#include "streaming/stream_delivery.hpp"\n')
    write(tmp_path, "python/src/historical/scratch.cpp", '#include "support/errors.hpp"\n#include "client.hpp"\n'
          '#include "streaming/stream_delivery.hpp"\n')
    assert lint.check_layers(tmp_path, tmp_path / "build") == [
        "core/src/flatfiles/scratch.cpp:2: flat files includes real time (upward)",
        "core/src/flatfiles/session.cpp:2: flat-file walk includes flat files (upward)",
        "core/src/grpc/scratch.cpp:2: transport includes columnar (upward)",
        "core/src/kesta/scratch.cpp:3: real time includes unified client (upward)",
        "core/src/util/library_mutex.cpp:2: counted locks includes logging (upward)",
        "core/src/util/scratch.cpp:2: runtime includes logging (upward)",
        "python/src/historical/scratch.cpp:3: historical binding includes streaming binding (upward)",
    ]


@pytest.mark.parametrize("rel, text, found", [
    # Down and within a layer; a private header of core/src resolves like a public one.
    ("core/src/util/a.cpp", '#include "corvexa/error.hpp"\n#include "util/private.hpp"\n', []),
    ("core/src/proto/a.cpp", '#  include "corvexa/util/b.hpp"\n#include <vector>\n#include "local.hpp"\n', []),
    # The longest path places a file: util/duration.hpp sits below the rest of util/.
    ("core/include/corvexa/util/duration.hpp", '#include "corvexa/util/b.hpp"\n',
     ["core/include/corvexa/util/duration.hpp:1: base includes runtime (upward)"]),
    ("core/src/util/a.cpp", '\n#include "proto/x.hpp"\n',
     ["core/src/util/a.cpp:2: runtime includes protocol (upward)"]),
    # A file path covers its source; the file's own name wins over its header's.
    ("core/src/util/duration.cpp", '#include "corvexa/util/b.hpp"\n',
     ["core/src/util/duration.cpp:1: base includes runtime (upward)"]),
    ("core/src/error.cpp", '#include "corvexa/proto/x.hpp"\n', []),
    ("python/src/x.cpp", '#include "corvexa/proto/x.hpp"\n#include "errors.hpp"\n', []),
    # What the table does not place is a finding too.
    ("core/src/stray/a.cpp", "", ["core/src/stray/a.cpp: not placed by the layer table of ARCHITECTURE.md"]),
    ("core/src/util/a.cpp", '#include "corvexa/stray.hpp"\n',
     ["core/src/util/a.cpp:1: stray.hpp is not placed by the layer table of ARCHITECTURE.md"]),
])
def test_includes_are_checked_against_the_table(tree, rel, text, found):
    root, build = tree
    write(root, rel, text)
    assert lint.check_layers(root, build) == found


def test_generated_sources_are_placed_under_gen(tree):
    root, build = tree
    write(build, "generated/src/table.cpp", '#include "proto/x.hpp"\n#include "corvexa/util/b.hpp"\n')
    write(build, "generated/include/corvexa/gen/table.hpp", '#include "corvexa/top.hpp"\n')
    assert lint.check_layers(root, build) == [
        f"{build / 'generated/include/corvexa/gen/table.hpp'}:1: protocol includes top (upward)",
    ]


def test_a_missing_table_is_a_finding(tmp_path):
    write(tmp_path, "ARCHITECTURE.md", "# Architecture\n\nNo layers here.\n")
    assert lint.check_layers(tmp_path, tmp_path / "build") == [
        f"{tmp_path / 'ARCHITECTURE.md'}: no layer table under '## Layers'"]
