#!/usr/bin/env python3
"""Static checks of the tree: the layer map, clang-tidy over our C++ translation units, ruff over the Python,
the type checks of the stub.

Usage: scripts/lint.py [--build DIR] [--jobs N] [--only layers|clang-tidy|ruff|typing] [FILE...]

The type checks (scripts/typecheck.py) run mypy --strict and basedpyright over the stub of
the build and tests/typing/user_script.py.

The layer check reads the layer table of ARCHITECTURE.md and fails on every include of
ours that points up it (see check_layers).

clang-tidy reads the compile commands of a configured build (DIR/compile_commands.json,
with the generated headers already written) and the checks in .clang-tidy. Generated
sources are left out: their fixes belong in the generators. Units are checked in batches
(see make_batches); with FILE arguments only those translation units are checked, one by
one. Exits non-zero when any check reports a finding.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CXX_DIRS = ("core", "python/src", "bench")
PY_DIRS = ("tools", "tests", "bench", "scripts")
DIAG = re.compile(r"^\S.*:\d+:\d+: (error|warning): ")
# The flags are g++'s; clang does not know all of them.
TIDY_EXTRA_ARGS = ("--extra-arg=-Wno-unknown-warning-option",
                   # Asio detects co_await for clang only with a library that has
                   # <experimental/coroutine>; libstdc++ has the standard one.
                   "--extra-arg=-DASIO_HAS_CO_AWAIT=1",
                   # libstdc++ 12's stable_sort calls get_temporary_buffer, which clang marks
                   # deprecated in C++23 mode; the finding is inside the library. g++ still
                   # reports deprecated declarations of our own code.
                   "--extra-arg=-Wno-deprecated-declarations")


# The build's precompiled header: g++'s format, which clang cannot read. Each unit is
# checked on its own includes instead, which also proves that it has them all.
PCH_FLAGS = re.compile(r" -Winvalid-pch| -include \S*cmake_pch\.hxx")


UNITY_INCLUDE = re.compile(r'^#include "(.+)"$', re.M)


def unity_members(entry: dict) -> list[dict]:
    """A unity build's compile command as the commands of the sources it includes."""
    path = Path(entry["directory"], entry["file"])
    if "/Unity/unity_" not in path.as_posix() or "command" not in entry:
        return [entry]
    members = []
    for source in UNITY_INCLUDE.findall(path.read_text()):
        members.append({**entry, "file": source, "command": entry["command"].replace(entry["file"], source)})
    return members


def lint_database(build: Path) -> Path:
    """The build's compile commands without the precompiled header, in build/lint/."""
    db = build / "compile_commands.json"
    if not db.exists():
        sys.exit(f"lint: {db} is missing; configure the build first")
    entries = []
    for entry in json.loads(db.read_text()):
        if "command" in entry:
            entry["command"] = PCH_FLAGS.sub("", entry["command"])
        entries.extend(unity_members(entry))
    out = build / "lint"
    out.mkdir(exist_ok=True)
    (out / "compile_commands.json").write_text(json.dumps(entries, indent=1))
    return out


def translation_units(db_dir: Path, only: list[str]) -> list[Path]:
    db = db_dir / "compile_commands.json"
    wanted = {Path(f).resolve() for f in only}
    units = set()
    for entry in json.loads(db.read_text()):
        path = Path(entry["directory"], entry["file"]).resolve()
        try:
            rel = path.relative_to(ROOT)
        except ValueError:
            continue  # third-party sources compiled into our targets (nanobind)
        if not any(rel.as_posix().startswith(d + "/") for d in CXX_DIRS):
            continue
        if wanted and path not in wanted:
            continue
        units.add(path)
    return sorted(units)


def tidy_one(tool: str, build: Path, unit: Path) -> tuple[Path, int, str]:
    proc = subprocess.run([tool, "-p", str(build), "--quiet", *TIDY_EXTRA_ARGS, str(unit)],
                          capture_output=True, text=True)
    # clang-tidy counts the diagnostics it suppressed on stderr; only findings matter.
    return unit, proc.returncode, proc.stdout


# Units checked together: a batch is one file that includes a few units compiled with the
# same flags, so the standard library, Asio and gtest are parsed and matched once per
# batch instead of once per unit. Findings keep their units' paths. A batch that does not
# compile as one (two units define the same file-level name) is checked unit by unit.
BATCH = 6
BATCH_INCLUDE = '#include "{}"  // NOLINT(bugprone-suspicious-include)\n'


def make_batches(db_dir: Path, units: list[Path]) -> list[tuple[Path, list[Path]]]:
    """Writes the batch files and their compile commands; (batch file, its units)."""
    db_path = db_dir / "compile_commands.json"
    entries = json.loads(db_path.read_text())
    by_flags: dict[tuple[str, str], list[tuple[Path, dict]]] = {}
    wanted = set(units)
    for entry in entries:
        path = Path(entry["directory"], entry["file"]).resolve()
        if path not in wanted or "command" not in entry:
            continue
        flags = re.sub(r" -o \S+", "", entry["command"].replace(entry["file"], "@"))
        by_flags.setdefault((entry["directory"], flags), []).append((path, entry))
    batches = []
    for (directory, flags), members in sorted(by_flags.items()):
        members.sort()
        for i in range(0, len(members), BATCH):
            chunk = members[i:i + BATCH]
            batch = db_dir / f"batch_{len(batches)}.cpp"
            text = "".join(BATCH_INCLUDE.format(path) for path, _ in chunk)
            if not batch.exists() or batch.read_text() != text:
                batch.write_text(text)
            entries.append({"directory": directory, "file": str(batch),
                            "command": flags.replace("@", str(batch))})
            batches.append((batch, [path for path, _ in chunk]))
    db_path.write_text(json.dumps(entries, indent=1))
    return batches


def tidy_batch(tool: str, build: Path, batch: Path, units: list[Path]) -> list[tuple[Path, int, str]]:
    _, code, out = tidy_one(tool, build, batch)
    if code == 0:
        return [(batch, 0, "")]
    if "[clang-diagnostic-error" in out or not out.strip():
        return [tidy_one(tool, build, u) for u in units]
    return [(batch, code, out)]


def diagnostics(out: str) -> list[str]:
    """The findings in clang-tidy's output, each with the notes and source lines under it."""
    blocks: list[list[str]] = []
    for line in out.splitlines():
        if DIAG.match(line) or not blocks:
            blocks.append([])
        blocks[-1].append(line)
    return ["\n".join(b) for b in blocks if any(x.strip() for x in b)]


def installed_tool(name: str) -> str | None:
    """A program that `scripts/bootstrap --lint` installs: the one beside this interpreter
    (its virtual environment's bin/, which need not be on PATH) first."""
    return shutil.which(name, path=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))


def run_clang_tidy(build: Path, jobs: int, only: list[str]) -> bool:
    tool = installed_tool("clang-tidy")
    if tool is None:
        sys.exit("lint: clang-tidy not found (scripts/bootstrap --lint installs it)")
    build = lint_database(build)
    units = translation_units(build, only)
    started = time.monotonic()
    failed = 0
    seen: set[str] = set()  # a header's finding repeats in every unit that includes it
    # Named units are checked one by one; the whole tree in batches.
    batches = [(u, [u]) for u in units] if only else make_batches(build, units)
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = pool.map(lambda b: tidy_batch(tool, build, *b) if len(b[1]) > 1 else [tidy_one(tool, build, b[0])],
                        batches)
        for unit, code, out in (r for batch in runs for r in batch):
            if code == 0:
                continue
            failed += 1
            fresh = [b for b in diagnostics(out) if b not in seen]
            seen.update(fresh)
            if fresh or not out.strip():
                print(f"== {unit.relative_to(ROOT) if unit.is_relative_to(ROOT) else unit}", flush=True)
            for block in fresh:
                print(block, flush=True)
            if not out.strip():
                print(f"clang-tidy exited with {code} and no finding", flush=True)
    took = time.monotonic() - started
    print(f"clang-tidy: {len(units)} translation units, {failed} with findings ({took:.0f}s)")
    return failed == 0


def run_ruff() -> bool:
    tool = installed_tool("ruff")
    if tool is None:
        sys.exit("lint: ruff not found (scripts/bootstrap --lint installs it)")
    dirs = [d for d in PY_DIRS if (ROOT / d).is_dir()]
    return subprocess.run([tool, "check", *dirs], cwd=ROOT).returncode == 0


# The layer table: the rows of the table under "## Layers" in ARCHITECTURE.md, lowest
# first; the backticked paths of its `where` column place the files. A path is below
# core/include/corvexa/ and core/src/ at once (`gen/` is the generator's output, headers
# and sources), unless it starts with python/ or build/, then it is from the root. A
# directory path covers everything under it, a file path its header and its source; the
# longest path that covers a file places it.
LAYER_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LAYER_SOURCES = (("core/include/corvexa", ""), ("core/src", ""), ("python/src", "python/src/"),
                 ("python/testing", "python/testing/"))
LAYER_GENERATED = (("generated/include/corvexa", ""), ("generated/src", "gen/"),
                   ("generated/python", "build/generated/python/"))
CXX_SUFFIXES = {".hpp", ".cpp", ".h", ".inc", ".ipp"}
# The files that include the binding's headers by their path below python/src.
BINDING_KEYS = ("python/", "build/generated/python/")


def layer_table(architecture: Path) -> list[tuple[str, list[str]]]:
    """(layer, its paths) from the table of the Layers section, lowest layer first."""
    rows: list[tuple[str, list[str]]] = []
    section = False
    for line in architecture.read_text().splitlines():
        if line.startswith("## "):
            section = line.strip() == "## Layers"
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if section and line.startswith("|") else []
        if len(cells) < 2 or cells[0] in ("layer", "") or set(cells[0]) <= set("-: "):
            continue
        rows.append((cells[0], re.findall(r"`([^`]+)`", cells[1])))
    return rows


def layer_of(key: str, places: list[tuple[str, int]]) -> int | None:
    """The layer of a file, by the longest table path that covers it."""
    stem = key.rsplit(".", 1)[0]
    best: tuple[int, bool, int] | None = None
    for path, layer in places:
        covers = key.startswith(path) if path.endswith("/") else stem == path.rsplit(".", 1)[0]
        # The file's own name wins over its header's (error.cpp is not where error.hpp is).
        rank = (len(path), path == key)
        if covers and (best is None or rank > best[:2]):
            best = (*rank, layer)
    return None if best is None else best[2]


def check_layers(root: Path, build: Path) -> list[str]:
    """Every include of ours that points up the layer table, as `file:line: <layer>
    includes <layer> (upward)`, and every file the table does not place."""
    rows = layer_table(root / "ARCHITECTURE.md")
    if not rows:
        return [f"{root / 'ARCHITECTURE.md'}: no layer table under '## Layers'"]
    places = [(path, i) for i, (_, paths) in enumerate(rows) for path in paths]
    trees = [(root / d, key) for d, key in LAYER_SOURCES] + [(build / d, key) for d, key in LAYER_GENERATED]
    problems = []
    for tree, prefix in trees:
        for path in sorted(p for p in tree.rglob("*") if p.suffix in CXX_SUFFIXES) if tree.is_dir() else []:
            key = prefix + path.relative_to(tree).as_posix()
            shown = path.relative_to(root) if path.is_relative_to(root) else path
            own = layer_of(key, places)
            if own is None:
                problems.append(f"{shown}: not placed by the layer table of ARCHITECTURE.md")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = LAYER_INCLUDE.match(line)
                if m is None:
                    continue
                target = m.group(1)
                if target.startswith("corvexa/"):
                    target = target.removeprefix("corvexa/")
                elif key.startswith(BINDING_KEYS) and (root / "python/src" / target).is_file():
                    # The binding's own headers, its rooms among them, come from python/src.
                    target = "python/src/" + target
                elif not (root / "core/src" / target).is_file():
                    continue  # a generated table
                to = layer_of(target, places)
                if to is None:
                    problems.append(f"{shown}:{number}: {target} is not placed by the layer table of ARCHITECTURE.md")
                elif to > own:
                    problems.append(f"{shown}:{number}: {rows[own][0]} includes {rows[to][0]} (upward)")
    return problems


def run_layers(build: Path) -> bool:
    problems = check_layers(ROOT, build)
    for p in problems:
        print(p)
    print(f"layers: {len(problems)} finding(s)")
    return not problems


def run_typing(build: Path) -> bool:
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "typecheck.py"), "--build", str(build)],
                          cwd=ROOT).returncode == 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--only", choices=("layers", "clang-tidy", "ruff", "typing"))
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    build = (ROOT / args.build).resolve()
    ok = True
    if args.only in (None, "layers") and not args.files:
        ok = run_layers(build) and ok
    if args.only in (None, "ruff") and not args.files:
        ok = run_ruff() and ok
    if args.only in (None, "typing") and not args.files:
        ok = run_typing(build) and ok
    if args.only in (None, "clang-tidy"):
        ok = run_clang_tidy(build, max(1, args.jobs), args.files) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
