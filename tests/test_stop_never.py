"""`util::Stop::never()` as a decision: a road takes its caller's stop, and a source that
passes a stop nothing can request instead is refused unless the named list below holds
that use, with the reason nothing can give up on the work. The tree test reads the
sources; the cases below it hold the reader to what it must find."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree, not the module: runs once

ROOT = Path(__file__).resolve().parent.parent
# Where C++ of ours lives, and the generators that write C++ into the build tree.
SCANNED = ("core", "python", "bench", "tools")
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inc", ".py", ".in"}

# (path, or a folder ending in "/"; a fragment of the use's line, which must be in that one
# line of the file alone, or None for every use in a folder; why nothing can stop the work).
NAMED = [
    ("core/tests/", None,
     "the C++ tests run a road to its end; each road's stop is held by the tests that pass a real one"),
    ("core/include/corvexa/orva/client/streamed.hpp", "RequestContext inner{",
     "the context a C++ async handler gets for requests of its own: they are the handler's calls, "
     "ended by the abort of its task, and a stop of the pull must not fail them (the binding does not use it)"),
    ("python/src/historical/ticks/py_list.hpp", "return build(",
     "the conversion of fewer than kSplitMinRows (32,768) rows, a few milliseconds on the calling thread; "
     "a larger one runs under run_checking_signals"),
    ("python/src/streaming/bench_flood.cpp", "read_arrow_batch_full",
     "a benchmark's conversion of one delivered batch inside its delivery callback, timed whole"),
    ("bench/flatfile.cpp", "corvexa::util::Stop::never());",
     "a benchmark program's decode, timed whole; nothing in it gives up"),
    ("core/src/tls/connection.cpp", "Wait::within(receive_timeout, util::Stop::never())",
     "a blocking TLS read waits one receive time-out (a stop slice on every road that has a stop): "
     "its caller looks at its own stop after each read, as after the socket's silence"),
    ("core/src/tls/connection.cpp", "s.closing || !s.write_stop ? util::Stop::never()",
     "a flush of a stream given no write stop is bounded by the write time-out alone, and a close's "
     "by the close's bound whatever the stop, so that the STOP frame and the close reach the server"),
    ("core/src/tls/connection.cpp", "Wait::within(linger, util::Stop::never())",
     "a graceful close is bounded by its linger (kStopLinger, 250 ms, at a stop), which a stop must not "
     "cut short: it is what lets the last frame reach the server"),
]

NEVER = re.compile(r"\bStop::never\b|\bStop\s*[({]\s*std::stop_token\s*[({]\s*[)}]\s*[)}]")


def code_lines(text: str, python: bool):
    """(line number, the line without its comments: `#` ones in Python, `//` and `/* */`
    ones in C++)."""
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        if python:
            yield number, line.split("#", 1)[0]
            continue
        out = ""
        while line:
            if in_block:
                end = line.find("*/")
                line, in_block = ("", True) if end < 0 else (line[end + 2:], False)
                continue
            starts = [i for i in (line.find("//"), line.find("/*")) if i >= 0]
            if not starts:
                out += line
                break
            cut = min(starts)
            out += line[:cut]
            line, in_block = (line[cut + 2:], True) if line.startswith("/*", cut) else ("", False)
        yield number, out


def uses(root: Path) -> list[tuple[str, int, str]]:
    """Every stop that nothing can request, as (path, line number, line)."""
    found = []
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            for number, line in code_lines(path.read_text(errors="replace"), path.suffix == ".py"):
                # The one definition: the function itself.
                if rel == "core/include/corvexa/util/stop.hpp" and "static Stop never()" in line:
                    continue
                if NEVER.search(line):
                    found.append((rel, number, line.strip()))
    return found


def findings(root: Path, named=NAMED) -> list[str]:
    out, matched = [], {}
    for rel, number, line in uses(root):
        hits = [i for i, (where, fragment, _) in enumerate(named)
                if (rel.startswith(where) if where.endswith("/") else rel == where)
                and (fragment is None or fragment in line)]
        for i in hits:
            matched.setdefault(i, []).append(number)
        if not hits:
            out.append(f"{rel}:{number}: a stop nothing can request, outside the named list: {line}")
    out += [f"named but not used: {where} ({fragment})" for i, (where, fragment, _) in enumerate(named)
            if i not in matched]
    # A fragment names one use: a second line it matches would pass unseen, without its reason.
    out += [f"named for one use but matching lines {matched[i]}: {where} ({fragment})"
            for i, (where, fragment, _) in enumerate(named) if fragment is not None and len(matched.get(i, [])) > 1]
    return out


def test_every_stop_nothing_can_request_is_named_with_its_reason():
    assert findings(ROOT) == []
    assert all(reason.strip() for _, _, reason in NAMED)


@pytest.mark.parametrize("rel, text, found", [
    # A use on a road is refused wherever it is spelled, however the stop is made.
    ("python/src/streaming/view.cpp", "  run(util::Stop::never());\n",
     ["python/src/streaming/view.cpp:1: a stop nothing can request, outside the named list: "
      "run(util::Stop::never());"]),
    ("core/src/kesta/x.cpp", "\nauto s = corvexa::util::Stop{std::stop_token{}};\n",
     ["core/src/kesta/x.cpp:2: a stop nothing can request, outside the named list: "
      "auto s = corvexa::util::Stop{std::stop_token{}};"]),
    ("tools/gen.py", 'OUT = "go(Stop::never())"\n',
     ['tools/gen.py:1: a stop nothing can request, outside the named list: OUT = "go(Stop::never())"']),
    # Comments say what a stop is; they pass no stop.
    ("core/src/a.cpp", "// util::Stop::never() for work nothing gives up on\nint x; /* Stop::never() */\n", []),
    ("core/src/b.cpp", "/* a\n Stop::never()\n*/ int y;\n", []),
    # A named use, and the named use's file with a second, other use.
    ("core/src/named.cpp", "work(Stop::never());  // fine\n", []),
    ("core/src/named.cpp", "work(Stop::never());\nother(Stop::never());\n",
     ["core/src/named.cpp:2: a stop nothing can request, outside the named list: other(Stop::never());"]),
    # A folder entry holds every use under it.
    ("core/tests/x/test_a.cpp", "f(util::Stop::never());\n", []),
    ("core/tests/x/test_b.cpp", "f(util::Stop::never());\ng(util::Stop::never());\n", []),
    # A fragment holds one line: a second use it matches, in its file, is a finding.
    ("core/src/named.cpp", "work(Stop::never());\nwork(Stop::never(), 2);\n",
     ["named for one use but matching lines [1, 2]: core/src/named.cpp (work()"]),
])
def test_the_reader_finds_what_it_must(tmp_path, rel, text, found):
    # A tree whose two named entries are used, and the case's file.
    named = [("core/tests/", None, "tests"), ("core/src/named.cpp", "work(", "a reason")]
    for where, what in (("core/src/named.cpp", "work(Stop::never());\n"), ("core/tests/t.cpp", "g(Stop::never());\n"),
                        (rel, text)):
        (tmp_path / where).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / where).write_text(what)
    assert findings(tmp_path, named) == found


def test_a_named_use_that_is_gone_is_a_finding(tmp_path):
    (tmp_path / "core/src").mkdir(parents=True)
    (tmp_path / "core/src/a.cpp").write_text("run(stop);\n")
    assert findings(tmp_path, [("core/src/a.cpp", "run(", "a reason")]) == [
        "named but not used: core/src/a.cpp (run()"]
