"""The files and tables the pages name are there: every path in backticks in README.md, the
pages under docs/, ARCHITECTURE.md, the READMEs under core/ (the decode page) and the
decode log beside the bench names a file or directory of the tree (or of the build's
generated code), and every table section they name is a section of a table, so a moved or
renamed file fails here instead of sending a reader nowhere. Every Markdown table of the
pages renders as one. Every identifier the two maps (ARCHITECTURE.md, the decode page)
name is in the tree, and the figures they give of the binding's bounds are its constants'
(the core's: core/tests/test_page_figures.cpp); the optimisation levels ARCHITECTURE.md
gives the parts of the build are those the CMake files set."""
from __future__ import annotations

import os
import re
import tomllib
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build"))
TABLES = ROOT / "tools" / "tables"
PAGES = ["README.md", "ARCHITECTURE.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")),
         *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "core").rglob("README.md")), "bench/decode-log.md",
         "bench/decode-log-archive.md"]

# Where a path written short is read from. ARCHITECTURE.md's rule: below core/src/ and
# core/include/corvexa/ alike (`gen/` is the generator's output), the binding's from
# python/src/, the C++ tests' helpers from core/tests/; the generated files' from the
# build's generated/ (`python/…`, `src/…`, `proto/…`) and the stubs from its python/.
BASES = [ROOT, ROOT / "core" / "src", ROOT / "core" / "include" / "corvexa", ROOT / "python" / "src",
         ROOT / "core" / "tests", ROOT / "tests", BUILD / "generated", BUILD / "generated" / "include" / "corvexa",
         BUILD / "python"]
GENERATED_GEN = {"gen/": [BUILD / "generated" / "include" / "corvexa" / "gen", BUILD / "generated" / "src"]}
# Bare file names are looked for anywhere in these.
TREES = ["core", "python", "tests", "tools", "scripts", "bench", "fuzz", "cmake"]
EXTENSIONS = ("py", "toml", "md", "cpp", "hpp", "pyi", "txt", "map", "in", "inc", "proto", "cmake", "json")
LOOKS_LIKE_A_PATH = re.compile(rf"^[\w.<>*-]+(/[\w.<>*-]*)+$|^[\w-]+\.({'|'.join(EXTENSIONS)})$")
# Not paths of the tree: what the build or a release writes elsewhere, and the layout of
# the source distribution (whose files are the tree's).
OUTSIDE = ("build/wheel", "build-vector/", "dist/", "build/python", "build-abi3/", "build/lint-base/")
SDIST = "corvexa_py-VERSION/"


def _prose(text: str) -> str:
    return re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)


def named_paths(page: str) -> list[str]:
    """The paths in backticks, and the targets of the page's links read from the root."""
    text = _prose((ROOT / page).read_text())
    out = []
    for span in re.findall(r"`([^`\n]+)`", text):
        span = span.strip('"')
        if LOOKS_LIKE_A_PATH.match(span) and "..." not in span and not span.startswith(OUTSIDE):
            out.append(span.removeprefix(SDIST))
    for target in re.findall(r"\]\(([^)#:\s]+)(?:#[^)]*)?\)", text):
        out.append((Path(page).parent / target).as_posix())
    return out


def _found(base: Path, path: str) -> bool:
    pattern = re.sub(r"<\w+>", "*", path).rstrip("/")
    if not pattern:
        return base.is_dir()
    if any(base.glob(pattern)):
        return True
    # A module named without its suffix: its header, source or script.
    return "." not in pattern.rsplit("/", 1)[-1] and any(base.glob(pattern + ".*"))


def resolves(path: str) -> bool:
    if "/" not in path:
        trees = [ROOT / tree for tree in TREES] + [BUILD / "generated"]
        return (ROOT / path).exists() or any(next(tree.rglob(path), None) for tree in trees)
    for prefix, bases in GENERATED_GEN.items():
        if path.startswith(prefix) and any(_found(b, path.removeprefix(prefix)) for b in bases):
            return True
    if path.startswith("build/"):
        return _found(BUILD, path.removeprefix("build/"))
    return any(_found(base, path) for base in BASES)


@pytest.mark.skipif(not (BUILD / "generated").is_dir(), reason="the generated code is not built")
@pytest.mark.parametrize("page", PAGES)
def test_every_path_a_page_names_is_there(page):
    paths = named_paths(page)
    missing = sorted({p for p in paths if not resolves(p)})
    assert not missing, f"{page} names paths that are not in the tree: {missing}"


def test_a_moved_file_is_reported():
    assert sum(len(named_paths(page)) for page in PAGES) > 200, "the scan sees the pages' paths"
    assert resolves("orva/stream/decode_pool") and resolves("python/src/streaming/stream_events.cpp")
    assert not resolves("python/src/stream_events.cpp")
    assert resolves("tools/tables/events.toml") and not resolves("tools/tables/event.toml")
    assert resolves("src/engine/<row>.cpp") and resolves("gen/stream_events.hpp")


def _tables() -> dict[str, dict]:
    return {p.name: tomllib.loads(p.read_text()) for p in sorted(TABLES.glob("*.toml"))}


def test_every_table_section_a_page_names_is_in_a_table():
    # `[[endpoint]]`, `[param.<name>]`, `[python] classes`: a section (and key) of some table.
    tables = _tables()
    named = []
    for page in PAGES:
        named += re.findall(r"`\[\[?([\w]+)(?:\.[^\]`]*)?\]\]?(?: (\w+))?`", _prose((ROOT / page).read_text()))
    assert len(named) >= 8
    missing = [(section, key) for section, key in named
               if not any(section in t and (not key or key in t[section]) for t in tables.values())]
    assert not missing, missing


def test_the_layout_names_every_table():
    text = (ROOT / "ARCHITECTURE.md").read_text()
    bullet = re.search(r"^- `tools/tables/` — (.*?)^- ", text, re.S | re.M).group(1)
    assert set(re.findall(r"`(\w+\.toml)`", bullet)) == set(_tables())
    generated = text[text.index("## Generated code"):text.index("## One live session")]
    assert set(re.findall(r"^- `tools/tables/(\w+\.toml)`", generated, re.M)) == set(_tables())


# A table's delimiter row: cells of dashes, each with an optional colon at either end.
DELIMITER_ROW = re.compile(r"^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")


def table_cells(line: str) -> int:
    """The cells of a table row: its cells are split at every pipe not escaped with a
    backslash, inside code spans too, as GitHub's Markdown does."""
    row = line.strip()
    row = row[1:] if row.startswith("|") else row
    row = row[:-1] if row.endswith("|") and not row.endswith("\\|") else row
    return len(re.split(r"(?<!\\)\|", row))


def tables(text: str) -> list[tuple[int, list[int]]]:
    """Each table of a page outside its fenced code blocks: the line number of its header,
    and the cells of its header, delimiter and body rows."""
    lines = text.splitlines()
    fenced = set()
    inside = False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            inside = not inside
            fenced.add(i)
        elif inside:
            fenced.add(i)
    out = []
    for i, line in enumerate(lines):
        if i == 0 or {i, i - 1} & fenced or "|" not in lines[i - 1] or "|" not in line or not DELIMITER_ROW.match(line):
            continue
        rows = [table_cells(lines[i - 1]), table_cells(line)]
        for body in lines[i + 1:]:
            if not body.strip() or "|" not in body:
                break
            rows.append(table_cells(body))
        out.append((i, rows))
    return out


@pytest.mark.parametrize("page", PAGES)
def test_every_table_has_as_many_cells_in_each_row_as_in_its_header(page):
    # A delimiter row of fewer cells than the header is no table: the page shows its rows
    # as plain text; a body row of more cells loses the last.
    wrong = [(line, cells) for line, cells in tables((ROOT / page).read_text()) if len(set(cells)) > 1]
    assert not wrong, f"{page}: tables whose rows have not all their header's cells (header line, cells): {wrong}"


def test_a_table_whose_rows_do_not_match_its_header_is_found():
    page = "text\n\n| a | b | c |\n|---|---|\n| 1 | 2 |\n\n```\n| fenced | code |\n|---|\n```\n"
    assert tables(page) == [(3, [3, 2, 2])]
    assert tables("a | b\n:-|-:\n`x\\|y` | z\n| 1 | 2 | 3 |\n") == [(1, [2, 2, 2, 3])]


# ---- The names the maps give ----------------------------------------------------------
#
# ARCHITECTURE.md and the decode page name the code's own types, functions, constants and
# settings in backticks. An identifier here is a code span that is one name: a C++ or
# Python name, qualified (`util::Stop`, `Config.worker_threads`), with template arguments
# after any part (`RowReuse<T>`, `ChunkRows<T>::read`) or a call's parentheses
# (`thread_cpus()`). Paths and file names are the path check's; texts with spaces, quotes,
# dashes or other signs (thread names, commands, flags, log texts) are no identifiers, nor
# are the tags of a wheel (`manylinux_2_34`, which the Makefile's glibc bound makes). Each
# part of a name must occur as a word in the tree's code, tables, scripts or the generated
# code, outside the pages and this file, and each two parts that follow each other must be
# found together, whatever template arguments stand between them: written so (`Stop::never`,
# `ChunkRows<T, D>::read`, `asyncio.wait_for`), the second declared in the first's body (a
# class, struct, enum or namespace of C++, a Python class), or a test of that suite and
# name. So a name whose parts each exist apart (`Stop::join`) is not taken for one.
MAP_PAGES = ["ARCHITECTURE.md", "core/src/orva/decode/README.md"]
_ARGS = r"(?:<[\w, :<>*&]*>)?"
IDENTIFIER = re.compile(rf"^[A-Za-z_~][\w~]*{_ARGS}(?:(?:::|\.)[A-Za-z_~][\w~]*{_ARGS})*(?:\(\))?$")
CODE_SUFFIXES = {".py", ".pyi", ".cpp", ".hpp", ".h", ".toml", ".txt", ".cmake", ".in", ".inc", ".map", ".proto",
                 ".json", ".sh", ".cfg", ".ini", ".yml", ".yaml", ""}
WHEEL_TAG = re.compile(r"^(manylinux|musllinux)_\d+_\d+$|^cp3\d+(-abi3)?$")
CODE_TREES = ["core", "python", "tests", "tools", "scripts", "bench", "fuzz", "cmake", ".ci"]


def is_identifier(span: str) -> bool:
    return bool(IDENTIFIER.match(span)) and not LOOKS_LIKE_A_PATH.match(span) and not WHEEL_TAG.match(span)


def named_identifiers(page: str) -> set[str]:
    return {span for span in re.findall(r"`([^`\n]+)`", _prose((ROOT / page).read_text())) if is_identifier(span)}


def _without_arguments(name: str) -> str:
    name = re.sub(r"\(\)$", "", name)
    while "<" in name:
        name = re.sub(r"<[^<>]*>", "", name)
    return name


def identifier_parts(name: str) -> list[str]:
    """Every word of the name, its template arguments' too."""
    name = re.sub(r"\(\)$", "", name)
    return [p for p in re.split(r"::|\.|[<>, *&]+", name) if p and not p.isdigit()]


def qualified_pairs(name: str) -> list[tuple[str, str]]:
    """Each two parts of the qualified name that follow each other, its template arguments left out."""
    parts = re.split(r"::|\.", _without_arguments(name))
    return list(zip(parts, parts[1:]))


def _code_files():
    roots = [ROOT / tree for tree in CODE_TREES] + [BUILD / "generated"]
    yield from (p for p in ROOT.iterdir() if p.is_file() and p.suffix != ".md")
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith(("build", "__pycache__", ".venv"))]
            for f in filenames:
                path = Path(dirpath) / f
                if path.suffix in CODE_SUFFIXES and path != Path(__file__).resolve():
                    yield path


def _code_texts():
    for path in _code_files():
        try:
            yield path, path.read_text(errors="ignore")
        except OSError:
            pass


def tree_words() -> set[str]:
    words: set[str] = set()
    for _, text in _code_texts():
        words.update(re.findall(r"[A-Za-z_~][\w~]*", text))
    return words


def _braced_body(text: str, opening: int) -> str:
    """The text between the brace at `opening` and the one that closes it (the rest of the
    text when none does)."""
    depth = 0
    for i in range(opening, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[opening + 1:i]
    return text[opening + 1:]


def _indented_body(text: str, start: int, indent: str) -> str:
    """The lines after `start` indented deeper than `indent`: a Python class's body."""
    lines = []
    for line in text[start:].splitlines()[1:]:
        if line.strip() and not (line.startswith(indent) and len(line) - len(line.lstrip()) > len(indent)):
            break
        lines.append(line)
    return "\n".join(lines)


def pairs_found(texts, wanted: set[tuple[str, str]], python_suffix=(".py", ".pyi")) -> set[tuple[str, str]]:
    """Of the `wanted` (scope, name) pairs, those the texts ((path, text)) hold together."""
    scopes = sorted({scope for scope, _ in wanted})
    if not scopes:
        return set()
    names_of = {scope: {name for s, name in wanted if s == scope} for scope in scopes}
    alternatives = "|".join(map(re.escape, scopes))
    written = re.compile(rf"\b({alternatives})\s*(?:<[^;{{}}()]*?>)?\s*(?:::|\.)\s*(~?[A-Za-z_]\w*)")
    opened = re.compile(rf"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\w+::)*"
                        rf"({alternatives})\b[^;{{}}()]*\{{")
    python_class = re.compile(rf"^([ \t]*)class ({alternatives})\b[^\n]*:[ \t]*$", re.M)
    test_case = re.compile(rf"\bTEST(?:_F|_P)?\(\s*({alternatives})\s*,\s*(\w+)\s*\)")
    found: set[tuple[str, str]] = set()

    def members(scope: str, body: str) -> None:
        words = set(re.findall(r"~?[A-Za-z_]\w*", body))
        found.update((scope, name) for name in names_of[scope] & words)

    for path, text in texts:
        for m in written.finditer(text):
            found.add((m.group(1), m.group(2)))
        for m in test_case.finditer(text):
            found.add((m.group(1), m.group(2)))
        for m in opened.finditer(text):
            members(m.group(1), _braced_body(text, m.end() - 1))
        if path.suffix in python_suffix:
            for m in python_class.finditer(text):
                members(m.group(2), _indented_body(text, m.start(), m.group(1)))
    return found & wanted


@pytest.fixture(scope="module")
def words():
    return tree_words()


@pytest.fixture(scope="module")
def pairs():
    wanted = {pair for page in MAP_PAGES for name in named_identifiers(page) for pair in qualified_pairs(name)}
    return pairs_found(_code_texts(), wanted)


@pytest.mark.skipif(not (BUILD / "generated").is_dir(), reason="the generated code is not built")
@pytest.mark.parametrize("page", MAP_PAGES)
def test_every_identifier_a_map_names_is_in_the_tree(page, words, pairs):
    names = named_identifiers(page)
    assert len(names) > 50, "the scan sees the page's identifiers"
    missing = sorted(n for n in names if not all(part in words for part in identifier_parts(n)))
    assert not missing, f"{page} names identifiers the tree does not have: {missing}"
    apart = sorted(n for n in names if not all(pair in pairs for pair in qualified_pairs(n)))
    assert not apart, f"{page} names qualified identifiers whose parts the tree has only apart: {apart}"


def test_an_identifier_is_one_name_and_its_parts_are_looked_for():
    assert identifier_parts("util::thread_cpus()") == ["util", "thread_cpus"]
    assert identifier_parts("RowReuse<T>") == ["RowReuse", "T"]
    assert identifier_parts("ChunkView::Output::Lent") == ["ChunkView", "Output", "Lent"]
    assert identifier_parts("Config.worker_threads") == ["Config", "worker_threads"]
    assert identifier_parts("ChunkRows<T, D>::read") == ["ChunkRows", "T", "D", "read"]
    assert qualified_pairs("ChunkView::Output::Lent") == [("ChunkView", "Output"), ("Output", "Lent")]
    assert qualified_pairs("ChunkRows<T, D>::read()") == [("ChunkRows", "read")]
    assert qualified_pairs("RowReuse<T>") == []
    cases = [("typed_chunk", True), ("ASIO_VERSION", True), ("stream::decode_pool_helpers()", True),
             ("ChunkRows<T>::read", True), ("Ticks<T>", True),
             ("kesta-io", False), ("ulimit -v", False), ("read_ahead.hpp", False), ('"gRPC request"', False),
             ("util/kept/", False), ("manylinux_2_34", False)]
    assert [(span, is_identifier(span)) for span in (c for c, _ in cases)] == cases


def test_the_parts_of_a_qualified_name_are_found_together():
    code = """
namespace corvexa::util {
class Stop {
public:
    static Stop never() noexcept;
    enum class Kind { Soft, Hard };
};
void join();
}  // namespace corvexa::util
template <class T, class D>
struct ChunkRows { static int read(); };
int use() { return ChunkRows<Row, Decoder>::read() + other::join(); }
TEST(LentCollection, AStopDropsTheChunksInHand) {}
"""
    stub = "class AsyncClient:\n    def close(self) -> None: ...\nclose_all = None\n"
    wanted = {("Stop", "never"), ("Stop", "join"), ("util", "Stop"), ("util", "join"), ("Kind", "Hard"),
              ("Stop", "Kind"), ("ChunkRows", "read"), ("ChunkRows", "write"), ("AsyncClient", "close"),
              ("AsyncClient", "close_all"), ("LentCollection", "AStopDropsTheChunksInHand"), ("other", "join")}
    found = pairs_found([(Path("a.hpp"), code), (Path("a.pyi"), stub)], wanted)
    assert found == wanted - {("Stop", "join"), ("ChunkRows", "write"), ("AsyncClient", "close_all")}


# ---- The figures of the binding's bounds ----------------------------------------------
#
# The binding's constants are read from its sources (no test of it links them but the
# module's own), each where it is defined. A figure is held wherever the pages state it:
# the patterns of its every statement are looked for on every page a reader reads (the
# decode log records the figures of its day and is not one), with the pages' whitespace
# folded, each statement found must give the constant, and the patterns must still find
# the statements counted, so that one reworded past them fails instead of going unheld.
NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8}
FIGURE_PAGES = [page for page in PAGES if not page.startswith("bench/")]


def _number(figure: str) -> int:
    return NUMBERS.get(figure.lower()) or int(figure.replace(",", ""))


def page_figures(page: str, pattern: str) -> list[int]:
    text = " ".join((ROOT / page).read_text().split())
    found = [_number(f) for f in re.findall(pattern, text)]
    assert found, f"{page} no longer says /{pattern}/"
    return found


def statements(patterns: list[str]) -> list[tuple[str, str, int]]:
    """Every (page, words around it, figure) the patterns find on the pages, a place that
    two patterns find counted once."""
    out = []
    for page in FIGURE_PAGES:
        text = " ".join((ROOT / page).read_text().split())
        seen = set()
        for pattern in patterns:
            for m in re.finditer(pattern, text):
                if m.start(1) not in seen:
                    seen.add(m.start(1))
                    out.append((page, text[max(0, m.start() - 40):m.end() + 40], _number(m.group(1))))
    return out


def held(patterns: list[str], want: int, at_least: int) -> None:
    found = statements(patterns)
    assert len(found) >= at_least, f"the pages' statements of /{patterns}/ are no longer all found: {found}"
    wrong = [(page, text) for page, text, figure in found if figure != want]
    assert not wrong, f"statements that do not give {want}: {wrong}"


def source_constant(path: str, pattern: str) -> tuple[int, ...]:
    match = re.search(pattern, (ROOT / "python" / "src" / path).read_text())
    assert match, f"python/src/{path} no longer defines /{pattern}/"
    return tuple(int(g) for g in match.groups())


def test_a_figure_is_found_wherever_a_page_states_it():
    assert {"README.md", "ARCHITECTURE.md", "docs/pypi.md", "docs/usage.md"} <= set(FIGURE_PAGES)
    found = statements([r"(\d+) ms slices?,? (?:checking|that checks) for signals"])
    assert len({page for page, _, _ in found}) == 1 and len(found) == 2, found  # two of ARCHITECTURE.md's
    assert _number("4,096") == 4096 and _number("Two") == 2


def test_the_maps_give_the_row_objects_kept_as_the_binding_keeps_them():
    (mib,) = source_constant("historical/ticks/py_row.hpp", r"kKeptBytes = std::size_t\{(\d+)\} << 20;")
    held([r"the freed objects of its row class are kept, up to (\d+) MiB", r"rows up to (\d+) MiB a row class"], mib, 2)


def test_the_map_gives_how_long_a_refused_hand_off_is_tried():
    (retry_ms,) = source_constant("support/async_bridge.cpp", r"kHandOffRetry = std::chrono::milliseconds\((\d+)\);")
    (attempts,) = source_constant("support/async_bridge.cpp", r"kHandOffAttempts = (\d+);")
    assert retry_ms * attempts % 1000 == 0, "the page gives it in whole seconds"
    held([r"is tried again for up to (\d+) s\b"], retry_ms * attempts // 1000, 1)


def test_the_pages_give_the_blocking_bridges_signal_slice():
    # The core's slices are held by core/tests/test_page_figures.cpp, whose patterns leave
    # these to the bridge's.
    (slice_ms,) = source_constant("support/blocking.cpp", r"kSlice\{(\d+)\};")
    held([r"(\d+) ms slices?,? (?:checking|that checks) for signals", r"signal slice \((\d+) ms\)",
          r"check for signals \(every (\d+) ms while it waits\)"], slice_ms, 4)


def test_the_decode_page_counts_the_kinds_of_memory_its_table_keeps():
    page = "core/src/orva/decode/README.md"
    (kinds,) = page_figures(page, r"(\w+) kinds of the core's memory are kept")
    section = (ROOT / page).read_text().split("## Memory kept for reuse", 1)[1].split("\n## ", 1)[0]
    ((_, cells),) = tables(section)
    assert len(cells) - 2 == kinds  # the header and delimiter rows, then one row a kind


# ---- The build's optimisation levels -----------------------------------------------------

def release_level(cmake: str, target: str) -> str:
    """The -O level `cmake` gives `target` in a release build."""
    match = re.search(rf"target_compile_options\({target} PRIVATE \$<\$<CONFIG:Release,RelWithDebInfo>:(-O\w)>\)",
                      (ROOT / cmake).read_text())
    assert match, f"{cmake} no longer sets {target}'s level for a release build"
    return match.group(1)


def test_the_map_gives_each_part_of_the_build_the_level_cmake_gives_it():
    text = " ".join((ROOT / "ARCHITECTURE.md").read_text().split())
    engine = release_level("core/CMakeLists.txt", "corvexa_engine")
    decoders = release_level("core/CMakeLists.txt", "corvexa_tick_decoders")
    tests = release_level("core/tests/CMakeLists.txt", "corvexa_core_tests")
    assert f"(`corvexa_engine`), compiled at {engine} in optimised builds" in text
    assert f"The C++ tests compile at {tests} " in text
    assert engine == decoders and f"save the row decoders and the engine units ({engine})" in text
    # Without NOMINSIZE nanobind builds the module's own sources for size.
    module = re.search(r"nanobind_add_module\(corvexa ([^$]*)\$", (ROOT / "python/CMakeLists.txt").read_text())
    assert module and "NOMINSIZE" not in module.group(1).split()
    assert "the Python module's own sources take nanobind's -Os for a release build" in text


def test_the_usage_page_gives_a_readers_reconnect_the_advice_of_its_refusal():
    # The page's advice is the refusal's, which the binding raises for a batches() reader.
    page = " ".join((ROOT / "docs" / "usage.md").read_text().split())
    assert ("refuses it with a `RuntimeError`; close the reader and open another with `batches()`, then "
            "subscribe again: the new reader starts with no subscriptions") in page
    header = (ROOT / "core" / "include" / "corvexa" / "client" / "live_session.hpp").read_text()
    match = re.search(r"kReaderReconnect =((?:\s*\"[^\"]*\")+);", header)
    assert match, "live_session.hpp no longer defines kReaderReconnect"
    refusal = "".join(re.findall(r"\"([^\"]*)\"", match.group(1)))
    assert ("close the reader and open another with batches(), then subscribe again, since the new reader starts "
            "with no subscriptions") in refusal
