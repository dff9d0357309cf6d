#!/usr/bin/env python3
"""Static checks of the tree: clang-tidy over our C++ translation units, ruff over the Python.

Usage: scripts/lint.py [--build DIR] [--jobs N] [--only clang-tidy|ruff] [FILE...]

clang-tidy reads the compile commands of a configured build (DIR/compile_commands.json,
with the generated headers already written) and the checks in .clang-tidy. Generated
sources are left out: their fixes belong in the generators. With FILE arguments only
those translation units are checked. Exits non-zero when any check reports a finding.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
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


def translation_units(build: Path, only: list[str]) -> list[Path]:
    db = build / "compile_commands.json"
    if not db.exists():
        sys.exit(f"lint: {db} is missing; configure the build first")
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


def diagnostics(out: str) -> list[str]:
    """The findings in clang-tidy's output, each with the notes and source lines under it."""
    blocks: list[list[str]] = []
    for line in out.splitlines():
        if DIAG.match(line) or not blocks:
            blocks.append([])
        blocks[-1].append(line)
    return ["\n".join(b) for b in blocks if any(x.strip() for x in b)]


def run_clang_tidy(build: Path, jobs: int, only: list[str]) -> bool:
    tool = shutil.which("clang-tidy")
    if tool is None:
        sys.exit("lint: clang-tidy not found (scripts/bootstrap --lint installs it)")
    units = translation_units(build, only)
    started = time.monotonic()
    failed = 0
    seen: set[str] = set()  # a header's finding repeats in every unit that includes it
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for unit, code, out in pool.map(lambda u: tidy_one(tool, build, u), units):
            if code == 0:
                continue
            failed += 1
            fresh = [b for b in diagnostics(out) if b not in seen]
            seen.update(fresh)
            if fresh or not out.strip():
                print(f"== {unit.relative_to(ROOT)}", flush=True)
            for block in fresh:
                print(block, flush=True)
            if not out.strip():
                print(f"clang-tidy exited with {code} and no finding", flush=True)
    took = time.monotonic() - started
    print(f"clang-tidy: {len(units)} translation units, {failed} with findings ({took:.0f}s)")
    return failed == 0


def run_ruff() -> bool:
    tool = shutil.which("ruff")
    if tool is None:
        sys.exit("lint: ruff not found (scripts/bootstrap --lint installs it)")
    dirs = [d for d in PY_DIRS if (ROOT / d).is_dir()]
    return subprocess.run([tool, "check", *dirs], cwd=ROOT).returncode == 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--only", choices=("clang-tidy", "ruff"))
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    build = (ROOT / args.build).resolve()
    ok = True
    if args.only in (None, "ruff") and not args.files:
        ok = run_ruff() and ok
    if args.only in (None, "clang-tidy"):
        ok = run_clang_tidy(build, max(1, args.jobs), args.files) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
