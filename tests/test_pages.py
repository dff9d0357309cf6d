"""The files and tables the pages name are there: every path in backticks in README.md, the
pages under docs/, ARCHITECTURE.md, the READMEs under core/ (the decode page) and the
decode log beside the bench names a file or directory of the tree (or of the build's
generated code), and every table section they name is a section of a table, so a moved or
renamed file fails here instead of sending a reader nowhere. Every Markdown table of the
pages renders as one. Every identifier the two maps (ARCHITECTURE.md, the decode page)
name is in the tree, each member of a qualified name declared in its scope, and the
optimisation levels ARCHITECTURE.md gives the parts of the build are those the CMake files
set. (The pages' figures: tests/test_page_figures.py.)"""
from __future__ import annotations

import os
import re
import tomllib
from pathlib import Path

import pytest
from support.pages import page_text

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
# found together, whatever template arguments stand between them: written so in code
# (`Stop::never`, `ChunkRows<T, D>::read`, `asyncio.wait_for`), the second declared in the
# first's body (a member function, data member, nested type, alias or enumerator of a C++
# class, struct, enum or namespace; a method, attribute or nested class of a Python class),
# or a test of that suite and name. A word of the body that declares nothing there (in a
# comment, a literal, a parameter, an expression, a nested type's body) is no member. So a
# name whose parts each exist apart (`Stop::join`) is not taken for one.
MAP_PAGES = ["ARCHITECTURE.md", "core/src/orva/decode/README.md"]
_ARGS = r"(?:<[\w, :<>*&]*>)?"
IDENTIFIER = re.compile(rf"^[A-Za-z_~][\w~]*{_ARGS}(?:(?:::|\.)[A-Za-z_~][\w~]*{_ARGS})*(?:\(\))?$")
CODE_SUFFIXES = {".py", ".pyi", ".cpp", ".hpp", ".h", ".toml", ".txt", ".cmake", ".in", ".inc", ".map", ".proto",
                 ".json", ".sh", ".cfg", ".ini", ".yml", ".yaml", ""}
CXX_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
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


# C++ comments, string and character literals (raw strings too), and preprocessor lines: no
# declaration is in them.
_CXX_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                        r"'(?:\\.|[^'\\\n])*'|^[ \t]*#[^\n]*(?:\\\n[^\n]*)*", re.S | re.M)


def cxx_code(text: str) -> str:
    """The C++ text with what declares nothing (comments, literals, the preprocessor's lines)
    blanked, keeping its braces and words in their places."""
    return _CXX_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)


_PYTHON_NOISE = re.compile(r'#[^\n]*|"""[\s\S]*?"""|\'\'\'[\s\S]*?\'\'\'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')


def python_code(text: str) -> str:
    """The Python text with its comments, docstrings and other strings blanked."""
    return _PYTHON_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)


def _top_level(body: str) -> str:
    """A body's own text: every nested brace block (a function's body, a nested type's, an
    initialiser) left as `{}`."""
    out, depth = [], 0
    for ch in body:
        if ch == "{":
            if depth == 0:
                out.append("{}")
            depth += 1
        elif ch == "}":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def _without_template_arguments(text: str) -> str:
    while True:
        shorter = re.sub(r"<[^<>;{}]*>", " ", text)
        if shorter == text:
            return text
        text = shorter


_NOT_DECLARED = {"decltype", "alignas", "noexcept", "requires", "sizeof", "alignof", "explicit", "operator",
                 "static_assert", "friend", "return", "default", "delete", "const", "override", "final"}


def cxx_declared(body: str, enum: bool = False) -> set[str]:
    """The names a C++ body (of a class, struct, union, namespace or enum, comments and
    literals blanked) declares itself: its member functions, data members, nested types,
    aliases and, in an enum, its enumerators. Parameters, the words of an expression or an
    initialiser and the members of a nested type are not the body's."""
    text = _top_level(body)
    if enum:
        return {m.group(1) for item in text.split(",") if (m := re.match(r"\s*([A-Za-z_]\w*)", item))}
    names = set()
    for statement in re.split(r";|\{\}", text):
        statement = re.sub(r"\[\[.*?\]\]|\b(?:public|private|protected)\s*:(?!:)", " ", statement)
        statement = re.sub(r"\b(?:decltype|alignas|noexcept|requires)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)", " ",
                           statement)
        statement = _without_template_arguments(re.sub(r"^\s*template\s*", "", statement))
        if not statement.strip() or re.match(r"\s*(?:friend|static_assert|using\s+namespace)\b", statement):
            continue
        if alias := re.match(r"\s*using\s+([A-Za-z_]\w*)\s*=", statement):
            names.add(alias.group(1))
            continue
        statement = re.split(r"(?<![=!<>])=(?!=)", statement, maxsplit=1)[0]  # an initialiser or `= default`
        if kind := re.match(r"\s*(?:(?:class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+)(?:\w+::)*(\w+)",
                            statement):
            names.add(kind.group(1))  # a nested type or namespace, its base or underlying type after it
            continue
        if pointer := re.search(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)\s*\(", statement):
            names.add(pointer.group(1))  # a pointer to a function
            continue
        call = re.search(r"(~?[A-Za-z_]\w*)\s*\(", statement)
        if call and not re.match(r"\s*(?:class|struct|union|enum|namespace)\b", statement):
            if call.group(1) not in _NOT_DECLARED:
                names.add(call.group(1))
            continue
        for part in statement.split(","):
            part = re.sub(r"\[[^\]]*\]|:\s*\w+\s*$", " ", part)  # an array's bound, a bit-field's width
            words = re.findall(r"~?[A-Za-z_]\w*", part)
            if words and words[-1] not in _NOT_DECLARED:
                names.add(words[-1])
    return names


def python_declared(body: str) -> set[str]:
    """The names a Python class body declares at its own level: its methods, attributes
    (annotated or assigned) and nested classes; not its docstring, comments or the words of
    its methods."""
    lines = [line for line in body.splitlines() if line.strip()]
    if not lines:
        return set()
    indent = len(lines[0]) - len(lines[0].lstrip())
    names = set()
    for line in lines:
        if len(line) - len(line.lstrip()) != indent:
            continue
        if m := re.match(r"\s*(?:async\s+def|def|class)\s+([A-Za-z_]\w*)", line):
            names.add(m.group(1))
        elif m := re.match(r"\s*([A-Za-z_]\w*)\s*(?::|=(?!=))", line):
            names.add(m.group(1))
    return names


def pairs_found(texts, wanted: set[tuple[str, str]], python_suffix=(".py", ".pyi")) -> set[tuple[str, str]]:
    """Of the `wanted` (scope, name) pairs, those the texts ((path, text)) hold together: a
    name declared in its scope's body (of a C++ class, struct, union, enum or namespace, or a
    Python class), written after its scope in code (`Stop::never()`, a definition
    `void Stop::request()`, `asyncio.wait_for`), or a test of that suite and name."""
    scopes = sorted({scope for scope, _ in wanted})
    if not scopes:
        return set()
    alternatives = "|".join(map(re.escape, scopes))
    written = re.compile(rf"\b({alternatives})\s*(?:<[^;{{}}()]*?>)?\s*(?:::|\.)\s*(~?[A-Za-z_]\w*)")
    opened = re.compile(rf"\b(class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\w+::)*"
                        rf"({alternatives})\b[^;{{}}()]*\{{")
    python_class = re.compile(rf"^([ \t]*)class ({alternatives})\b[^\n]*:[ \t]*$", re.M)
    test_case = re.compile(rf"\bTEST(?:_F|_P)?\(\s*({alternatives})\s*,\s*(\w+)\s*\)")
    found: set[tuple[str, str]] = set()
    for path, text in texts:
        python, cxx = path.suffix in python_suffix, path.suffix in CXX_SUFFIXES
        code = python_code(text) if python else cxx_code(text) if cxx else text
        for m in written.finditer(code):
            found.add((m.group(1), m.group(2)))
        for m in test_case.finditer(code):
            found.add((m.group(1), m.group(2)))
        if python:
            for m in python_class.finditer(text):
                body = _indented_body(text, m.start(), m.group(1))
                found.update((m.group(2), name) for name in python_declared(body))
        elif cxx:
            for m in opened.finditer(code):
                body = _braced_body(code, m.end() - 1)
                found.update((m.group(2), name) for name in cxx_declared(body, enum=m.group(1).startswith("enum")))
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
    enum class Kind : std::uint8_t { Soft, Hard };
    // join() waits for the io thread; "drain" and 'x' are texts.
    void start(int reconnects, const char* host = "drain") { helper(reconnects); }
    std::size_t count_ = compute(limit);
    std::vector<int> (*resolve)(const std::string& name) = nullptr;
    struct Options { int grace = 0; } options;
};
void join_all();
}  // namespace corvexa::util
template <class T, class D>
struct ChunkRows { static int read(); };
int use() { return ChunkRows<Row, Decoder>::read() + other::join(); /* Stop::leave() */ }
TEST(LentCollection, AStopDropsTheChunksInHand) {}
"""
    stub = ('"""See AsyncClient.wait_closed() and Stop::reopen."""\n'
            'class AsyncClient:\n    """close_all() and wait_closed are not here."""\n    timeout: float\n'
            '    def close(self, grace: float = 1.0) -> None:\n        flush = True\n    # reopen = True\n'
            'close_all = None\n')
    declared = {("Stop", "never"), ("util", "Stop"), ("util", "join_all"), ("Kind", "Hard"), ("Stop", "Kind"),
                ("ChunkRows", "read"), ("AsyncClient", "close"), ("AsyncClient", "timeout"), ("other", "join"),
                ("LentCollection", "AStopDropsTheChunksInHand"), ("Stop", "start"), ("Stop", "count_"),
                ("Stop", "resolve"), ("Stop", "Options"), ("Stop", "options"), ("Options", "grace")}
    # Each word in the bodies, but declared nowhere there: in a comment, a literal, a
    # parameter, an expression, a nested type's body or a method's.
    undeclared = {("Stop", "join"), ("Stop", "drain"), ("Stop", "x"), ("Stop", "reconnects"), ("Stop", "host"),
                  ("Stop", "helper"), ("Stop", "compute"), ("Stop", "limit"), ("Stop", "name"), ("Stop", "grace"),
                  ("Stop", "Soft"), ("Stop", "leave"), ("ChunkRows", "write"), ("AsyncClient", "close_all"),
                  ("AsyncClient", "wait_closed"), ("AsyncClient", "grace"), ("AsyncClient", "flush"),
                  ("AsyncClient", "reopen"), ("Stop", "reopen")}
    found = pairs_found([(Path("a.hpp"), code), (Path("a.pyi"), stub)], declared | undeclared)
    assert found == declared, (sorted(declared - found), sorted(found & undeclared))


# ---- The build's optimisation levels -----------------------------------------------------

def release_level(cmake: str, target: str) -> str:
    """The -O level `cmake` gives `target` in a release build."""
    match = re.search(rf"target_compile_options\({target} PRIVATE \$<\$<CONFIG:Release,RelWithDebInfo>:(-O\w)>\)",
                      (ROOT / cmake).read_text())
    assert match, f"{cmake} no longer sets {target}'s level for a release build"
    return match.group(1)


def test_the_map_gives_each_part_of_the_build_the_level_cmake_gives_it():
    text = page_text("ARCHITECTURE.md")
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
    # Both say what reconnect() is for and that a drop reconnects a reader's session anyway.
    page = page_text("docs/usage.md")
    assert ("refuses it with a `RuntimeError`; to start afresh, close the reader and open another with `batches()`, "
            "then subscribe again: the new reader starts with no subscriptions. After a dropped connection such a "
            "session reconnects on its own") in page
    header = (ROOT / "core" / "include" / "corvexa" / "client" / "live_session.hpp").read_text()
    match = re.search(r"kReaderReconnect =((?:\s*\"[^\"]*\")+);", header)
    assert match, "live_session.hpp no longer defines kReaderReconnect"
    refusal = "".join(re.findall(r"\"([^\"]*)\"", match.group(1)))
    assert refusal.startswith("reconnect() replaces a session started with start_streaming(callback) -- ")
    assert ("a batches() reader's session reconnects by itself after a dropped connection; to start afresh, close "
            "the reader and open another with batches(), then subscribe again, since the new reader starts with no "
            "subscriptions") in refusal
