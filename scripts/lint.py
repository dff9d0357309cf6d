#!/usr/bin/env python3
"""Static checks of the tree: the layer map, clang-tidy over our C++ translation units, ruff over the Python,
the type checks of the stub.

Usage: scripts/lint.py [--build DIR] [--jobs N] [--only layers|clang-tidy|ruff|typing] [--changed [--landing FILE]]
       [FILE...]

The type checks (scripts/typecheck.py) run mypy --strict and basedpyright over the stub of
the build and tests/typing/user_script.py.

The layer check reads the layer table of ARCHITECTURE.md and fails on every include of
ours that points up it (see check_layers).

clang-tidy reads the compile commands of a configured build (DIR/compile_commands.json,
with the generated headers already written) and the checks in .clang-tidy. Generated
sources are left out: their fixes belong in the generators. Units are checked in batches
(see make_batches); with FILE arguments only those translation units are checked, one by
one. With --changed only the units a change reaches are checked (see changed_units): CI's
way, since a unit no change reaches was checked when it last changed; --landing FILE takes
the change against the landing FILE names (CI's .ci/last-landing, see named_landing), or
against the one HEAD's line shows by itself when that is older (no_later_than_found).
Exits non-zero when any check reports a finding.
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
import tempfile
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


# A change here changes what every unit is checked for, as does a new clang-tidy pin in
# scripts/bootstrap.
CHECK_EVERYTHING = (".clang-tidy", "scripts/lint.py")
TIDY_PIN = re.compile(r'"clang-tidy==[^"]*"')


def git(*args: str) -> str | None:
    proc = subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 else None


# A landing brings every commit of one session, and a session lasts at most three hours:
# on main, what HEAD lands is at most what its first-parent line committed in the hours
# before it (with a margin), and the commit before that had landed and passed.
SESSION_SECONDS = 4 * 3600


def landing_before_head() -> str | None:
    """The newest first-parent ancestor of HEAD committed more than a session before HEAD,
    None when the line has none (every unit is then checked)."""
    line = git("log", "--first-parent", "--format=%H %ct", "HEAD")
    if not line:
        return None
    commits = [entry.split() for entry in line.splitlines()]
    newest = int(commits[0][1])
    return next((sha for sha, at in commits[1:] if newest - int(at) > SESSION_SECONDS), None)


def landing_name(file: str) -> str | None:
    """The commit a landing file names: its first line that is neither blank nor a comment."""
    path = ROOT / file
    lines = path.read_text().splitlines() if path.is_file() else []
    return next((s for s in (line.strip() for line in lines) if s and not s.startswith("#")), None)


def named_landing(file: str, name: str) -> tuple[str | None, str]:
    """The landing `file` names, once it is known to be the one the work started from;
    None, every unit being checked, when the commit is not in the clone.

    The file is written by the first commit of a session, naming that commit's first
    parent: the tip the session started from, which had landed. Any other name would take
    the change against a later commit and leave the commits before it unchecked, so the
    name is refused (the lint exits) unless it is the first parent of the commit that
    wrote it into the file. A file a session leaves as it was names the landing before,
    and passes: more units are then checked, never fewer. The file as committed is what
    counts; a copy edited since HEAD is refused."""
    commit = git("rev-parse", "--verify", "-q", f"{name}^{{commit}}")
    how = f"{file} names {name}"
    if commit is None:
        return None, f"{how}, which is not in the clone"
    if git("diff", "--quiet", "HEAD", "--", file) is None:
        sys.exit(f"lint: {file} was edited since HEAD; CI takes the landing it names only from a commit")
    # The newest commit that changed how often the name occurs is the one that wrote it,
    # whatever later commits did to the comment around it.
    writer = git("log", "-1", "--format=%H", f"-S{name}", "--", file)
    if not writer:
        sys.exit(f"lint: {how}, but no commit wrote that into it")
    parent = git("rev-parse", "--verify", "-q", f"{writer}^1")
    if parent != commit:
        sys.exit(f"lint: {how}, but the commit that wrote it, {writer[:12]}, follows "
                 f"{parent[:12] if parent else 'no commit'}: the file names the landing its writer was "
                 "committed on, the first parent of a session's first commit")
    return commit, f"{how}, the first parent of {writer[:12]}, which wrote it"


def no_later_than_found(named: str | None, how: str) -> tuple[str | None, str]:
    """The older of a named landing and the one HEAD's line shows by itself
    (landing_before_head): a name that passes named_landing's check may still be a commit of
    the work (a second commit naming the first, its own first parent), which would leave
    that commit unchecked. Two commits neither of which follows the other give their merge
    base; no landing found by itself gives no base, every unit being checked."""
    if named is None:
        return None, how
    found = landing_before_head()
    if found is None:
        return None, f"{how}; HEAD's line has no commit older than a session"
    if found == named or git("merge-base", "--is-ancestor", named, found) is not None:
        return named, how
    if git("merge-base", "--is-ancestor", found, named) is not None:
        return found, f"{how}, later than {found[:12]}, the last commit older than a session, which is taken"
    return git("merge-base", named, found), (f"{how}, beside {found[:12]}, the last commit older than a session: "
                                             "their merge base")


def lint_base(landing: str | None = None) -> tuple[str | None, str]:
    """The commit the change is taken against, and how it was found; None when it cannot be.

    The landing file `landing` names it, checked (named_landing), unless the last commit of
    HEAD's line older than a session is older still (no_later_than_found); CORVEXA_LINT_BASE,
    when the file names none. Otherwise it is the last landing, main's tip (origin/main in
    a clone, else main), which passed the checks before it landed: a branch's change is what
    it holds beyond its merge base with main; a commit already on main (CI's clone) is
    compared with the newest commit of its first-parent line committed more than a session
    before it, since a landing may bring many commits. A shallow clone, a missing main or a base that is
    not in the clone leaves none."""
    if landing is not None and (name := landing_name(landing)):
        return no_later_than_found(*named_landing(landing, name))
    named = os.environ.get("CORVEXA_LINT_BASE")
    if named:
        return git("rev-parse", "--verify", "-q", f"{named}^{{commit}}"), f"CORVEXA_LINT_BASE={named}"
    if git("rev-parse", "--is-shallow-repository") != "false":
        return None, "a shallow or missing git history"
    for ref in ("origin/main", "main"):
        tip = git("rev-parse", "--verify", "-q", f"{ref}^{{commit}}")
        if tip:
            break
    else:
        return None, "no main branch to compare with"
    if git("merge-base", "--is-ancestor", "HEAD", tip) is not None:
        return landing_before_head(), f"HEAD is on {ref}: the last commit on it older than a session"
    return git("merge-base", "HEAD", tip), f"the merge base of HEAD with {ref}"


def compile_entries(db_dir: Path) -> dict[Path, str]:
    """Each unit of a lint database and its command, without the output file."""
    out = {}
    for entry in json.loads((db_dir / "compile_commands.json").read_text()):
        if "command" in entry:
            out[Path(entry["directory"], entry["file"]).resolve()] = re.sub(r" -o \S+", "", entry["command"])
    return out


def base_commands(base: str, build: Path) -> dict[Path, str] | None:
    """The compile commands the base's own build files give (the base configured with the
    options of `build`, in DIR/lint-base), its paths written as this tree's: a change to the
    build files reaches the units whose flags it changes. None when that fails."""
    cache = dict(re.findall(r"^([A-Za-z_]\w*):(?!INTERNAL|STATIC)\w+=(.*)$", (build / "CMakeCache.txt").read_text(),
                            re.M))
    keep = [k for k in cache if k.startswith("CORVEXA_") or k in (
        "CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "Python_EXECUTABLE", "SKBUILD_SABI_COMPONENT")]
    where = build / "lint-base"
    shutil.rmtree(where, ignore_errors=True)
    (where / "src").mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", base], capture_output=True)
    if archive.returncode or subprocess.run(["tar", "-x", "-C", str(where / "src")], input=archive.stdout).returncode:
        return None
    configure = subprocess.run(["cmake", "-S", str(where / "src"), "-B", str(where / "build"), "-G", "Ninja",
                                *(f"-D{k}={cache[k]}" for k in keep)], capture_output=True, text=True)
    if configure.returncode != 0:
        print(f"lint: the base {base[:12]} does not configure:\n{configure.stdout[-2000:]}{configure.stderr[-2000:]}")
        return None

    def as_here(text: str) -> str:
        return text.replace(str(where / "build"), str(build)).replace(str(where / "src"), str(ROOT))

    return {Path(as_here(str(path))): as_here(command)
            for path, command in compile_entries(lint_database(where / "build")).items()}


def unit_dependencies(build: Path) -> dict[Path, set[Path]]:
    """What each unit of the build read as it compiled, from Ninja's dependency log: its
    object's dependencies, with those of the precompiled header it was compiled with (whose
    headers the unit's own list leaves out). A unit never compiled has none."""
    proc = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True)
    by_output: dict[Path, set[Path]] = {}
    current: set[Path] | None = None
    for line in proc.stdout.splitlines():
        if line and not line.startswith(" "):
            current = by_output.setdefault((build / line.split(": #deps", 1)[0]).resolve(), set())
        elif line.strip() and current is not None:
            current.add((build / line.strip()).resolve())
    deps: dict[Path, set[Path]] = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        if "command" not in entry or "output" not in entry:
            continue
        read = set(by_output.get(Path(entry["directory"], entry["output"]).resolve(), ()))
        if not read:
            continue
        pch = re.search(r" -include (\S*cmake_pch\.hxx)", entry["command"])
        if pch:
            read |= by_output.get(Path(entry["directory"], pch.group(1) + ".gch").resolve(), set())
        for member in unity_members(entry):
            unit = Path(member["directory"], member["file"]).resolve()
            deps.setdefault(unit, set()).update(read | {unit})
    return deps


# What runs CMake: the Makefile's configure command and CI's own script give it options
# and an environment the base's CMake files, configured with this build's cache, cannot
# show (a flag added to the Makefile's CMAKE_FLAGS is in that cache already).
CI_SCRIPT = ".ci/run"


def configure_command(makefile: str | None) -> str | None:
    """The commands `make configure` of that Makefile text runs in this tree, as `make -n`
    prints them, and the environment it runs them in (what the Makefile exports); None when
    it prints no command."""
    if makefile is None:
        return None
    # Each Makefile's own defaults: nothing of the make that runs the lint is passed on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    with tempfile.NamedTemporaryFile("w", suffix=".mk") as f:
        f.write(makefile)
        f.flush()

        def make(*args: str) -> str | None:
            proc = subprocess.run(["make", "-s", "--no-print-directory", "-f", f.name, "-C", str(ROOT), *args],
                                  capture_output=True, text=True, env=env)
            return proc.stdout if proc.returncode == 0 else None

        commands = make("-n", "configure")
        environment = make("--eval", "lint-environment: ; @env", "lint-environment")
    if not commands or not commands.strip() or environment is None:
        return None
    return commands + "".join(sorted(environment.splitlines(keepends=True)))


def driver_change(base: str, changed: set[str]) -> str | None:
    """Why a change to what runs CMake reaches every unit, or None when it reaches none:
    any change to CI's script (its environment and the variables it gives make are not read
    apart), and a change to the Makefile that changes the configure command or what it
    exports."""
    if CI_SCRIPT in changed:
        return f"{CI_SCRIPT} changed"
    if "Makefile" in changed:
        before = configure_command(git("show", f"{base}:Makefile"))
        if before is None or before != configure_command((ROOT / "Makefile").read_text()):
            return "the Makefile's configure command or its environment changed"
    return None


def changed_units(build: Path, db_dir: Path, units: list[Path], landing: str | None = None) -> tuple[list[Path], str]:
    """The units a change reaches, and why: those whose source or a header they read changed
    (or any generated file, when the tables or the generators changed), and those whose
    compile command differs from the one the base's build files give. Every unit when the
    base cannot be found, when the checks themselves changed, when what runs CMake changed
    (driver_change), or when the base's build files do not configure."""
    base, how = lint_base(landing)
    if base is None:
        return units, f"every unit: no base ({how})"
    listed = git("diff", "--name-only", "--no-renames", base)
    untracked = git("ls-files", "--others", "--exclude-standard")
    if listed is None or untracked is None:
        return units, f"every unit: no diff against {base[:12]}"
    changed = {f for f in (listed + "\n" + untracked).splitlines() if f}
    label = f"{base[:12]} ({how}), {len(changed)} file(s) changed"
    if touched := sorted(changed & set(CHECK_EVERYTHING)):
        return units, f"every unit: {', '.join(touched)} changed since {label}"
    if "scripts/bootstrap" in changed:
        pins = [TIDY_PIN.findall(text or "") for text in (git("show", f"{base}:scripts/bootstrap"),
                                                           (ROOT / "scripts/bootstrap").read_text())]
        if pins[0] != pins[1]:
            return units, f"every unit: the clang-tidy pin changed since {label}"
    if why := driver_change(base, changed):
        return units, f"every unit: {why} since {label}"
    reached = set()
    if any(f.endswith(("CMakeLists.txt", ".cmake")) for f in changed):
        before = base_commands(base, build)
        if before is None:
            return units, f"every unit: the base's build files do not configure ({label})"
        now = compile_entries(db_dir)
        reached |= {u for u in units if before.get(u) != now.get(u)}
    changed_paths = {(ROOT / f).resolve() for f in changed}
    generated = any(f.startswith("tools/") for f in changed)
    gen_dir = (build / "generated").resolve()
    deps = unit_dependencies(build)
    for unit in units:
        read = deps.get(unit)
        if read is None or read & changed_paths or (generated and any(gen_dir in p.parents for p in read)):
            reached.add(unit)
    return sorted(reached), f"{len(reached)} of {len(units)} units reached since {label}"


def run_clang_tidy(build: Path, jobs: int, only: list[str], changed: bool = False, landing: str | None = None) -> bool:
    tool = installed_tool("clang-tidy")
    if tool is None:
        sys.exit("lint: clang-tidy not found (scripts/bootstrap --lint installs it)")
    source_build = build
    build = lint_database(build)
    units = translation_units(build, only)
    if changed:
        units, why = changed_units(source_build, build, units, landing)
        print(f"clang-tidy: {why}", flush=True)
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
    ap.add_argument("--changed", action="store_true", help="clang-tidy on the units the change reaches")
    ap.add_argument("--landing", metavar="FILE", help="with --changed: the change since the landing FILE names")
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
        ok = run_clang_tidy(build, max(1, args.jobs), args.files, args.changed, args.landing) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
