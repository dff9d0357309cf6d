"""Every figure on the pages a reader reads is either held or listed.

The pages are README.md, ARCHITECTURE.md, the pages under docs/ and the core's READMEs (the
decode page); the decode log under bench/ records the figures of its day and is not one. A
figure is a number that gives a quantity, in digits ("250 ms", "4,096 rows", "0.65x",
"2^20") or in words ("two chunks", "a sixteenth of the memory", "one second"). Not figures:
what sits in code (fenced blocks, which the example tests run, indented command listings,
and code spans: names, commands, flags, arguments), link targets, the number of a numbered heading or list item, a
version after the name of what it versions ("CPython 3.11, 3.12 and 3.13", "Debian 12",
"HTTP/2", "C++23"), a date, an address (127.0.0.1), and digits inside a name or a commit
(x86-64, cp311, 1b51af8). "one" is a figure only before a unit of time or size ("one
second"), since elsewhere it counts nothing the code could change ("one method per
endpoint").

A figure is held when a pattern that a test compares with the code finds it: the patterns
of core/tests/test_page_figures.cpp (every raw string there is one), those of this file
(`HELD`), and those another test holds that tests/page_figures.toml names under [[held]]
with the file that holds them. Otherwise it is listed in tests/page_figures.toml under
[[listed]]: on its page, with the words around it as the page writes them (whitespace
folded) and the figure in braces (braces around several figures list each of them), and
the reason it is a plain number. A listed phrase must be on its page exactly once and hold
a figure in its braces. So a new figure, the
same figure in another phrasing or in another place fails here until it is held or listed,
and a listing whose phrase the page no longer has fails too.
"""
from __future__ import annotations

import re
import tomllib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree alone, not the module: runs once

ROOT = Path(__file__).resolve().parents[1]
CATALOGUE = ROOT / "tests" / "page_figures.toml"
CORE_TEST = ROOT / "core" / "tests" / "test_page_figures.cpp"
PAGES = ["README.md", "ARCHITECTURE.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")),
         *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "core").rglob("README.md"))]

# ---- What a figure is ------------------------------------------------------------------

WORDS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9, "ten": 10,
         "eleven": 11, "twelve": 12, "fifteen": 15, "sixteen": 16, "twenty": 20, "thirty": 30, "forty": 40,
         "fifty": 50, "sixty": 60, "hundred": 100, "thousand": 1000, "million": 1_000_000, "dozen": 12,
         "twice": 2, "thrice": 3, "half": 0.5}
# "a sixteenth of the memory": the figure is the divisor.
FRACTIONS = {"third": 3, "quarter": 4, "fifth": 5, "eighth": 8, "tenth": 10, "sixteenth": 16}
UNITS = r"(?:ns|µs|us|ms|s|seconds?|minutes?|hours?|days?|bytes?|[KMGT]i?B)\b"
NUMBER_WORD = re.compile(rf"\b(?:(?:{'|'.join(WORDS)})\b|(?:(?<=\ba )|(?<=\ban ))(?:{'|'.join(FRACTIONS)})\b"
                         rf"|one(?= {UNITS}))", re.I)
# Digits: thousands commas, a fraction, a power of two, a unit or multiplier written on.
DIGITS = re.compile(r"\d+(?:,\d{3})*(?:\.\d+)?(?:\^\d+)?(?:[xMK%]|ms|s|[KMGT]iB)?(?![\w/])")
# What names a version: the figures after it, and those in a list that goes on from it.
VERSIONED = ("CPython", "Python", "g++", "gcc", "GCC", "clang", "C++", "CMake", "glibc", "Asio", "OpenSSL", "Debian",
             "Ubuntu", "RHEL", "Amazon Linux", "fmt", "HTTP", "TLS", "nanobind", "nghttp2", "zstd", "pyarrow", "numpy",
             "pandas", "polars", "manylinux", "RFC", "libstdc++", "Linux", "pip", "mypy", "ruff", "Unicode",
             "nlohmann-json")
VERSION = re.compile(rf"(?:{'|'.join(re.escape(v) for v in VERSIONED)})(?:\s|/)?"
                     r"(\d[\d.]*(?:(?:,\s+|\s+(?:and|or|to)\s+)\d[\d.]*)*)")
PYTHON_VERSION = re.compile(r"\b3\.1\d\b")


def _blank(match: re.Match) -> str:
    return re.sub(r"\S", "\0", match.group())


def _blank_version(match: re.Match) -> str:
    cut = match.start(1) - match.start()
    return match.group()[:cut] + re.sub(r"\S", "\0", match.group()[cut:])


def _indented_code(text: str) -> str:
    """The page with its indented code blocks (a command listing after a blank line) blanked."""
    lines, inside = text.split("\n"), False
    for i, line in enumerate(lines):
        inside = line.startswith("    ") and (inside or i == 0 or not lines[i - 1].strip())
        if inside:
            lines[i] = re.sub(r"\S", "\0", line)
    return "\n".join(lines)


def masked(text: str) -> str:
    """The page with what holds no figure blanked (its characters, not its whitespace)."""
    text = re.sub(r"^```.*?^```$", _blank, text, flags=re.S | re.M)
    text = _indented_code(text)
    text = re.sub(r"<!--.*?-->", _blank, text, flags=re.S)
    text = re.sub(r"`[^`\n]+`", _blank, text)
    text = re.sub(r"\]\([^)\s]*\)", _blank, text)
    text = re.sub(r"^ *(?:#+ +)?\d+(?:\.\d+)*\.(?= )", _blank, text, flags=re.M)
    text = re.sub(r"\b\d+(?:\.\d+){3}\b|\b20\d{6}\b|\b(?:19|20)\d\d-\d\d-\d\d\b", _blank, text)
    text = PYTHON_VERSION.sub(_blank, text)
    return VERSION.sub(_blank_version, text)


def folded(text: str) -> str:
    return " ".join(text.split())


@dataclass(frozen=True)
class Figure:
    start: int
    end: int
    text: str
    around: str


def figures(page_text: str) -> list[Figure]:
    """The figures of a page's text, at their places in its folded words."""
    words, blanked = folded(page_text), folded(masked(page_text))
    assert len(words) == len(blanked)
    out = []
    for m in [*DIGITS.finditer(words), *NUMBER_WORD.finditer(words)]:
        if "\0" in blanked[m.start():m.end()]:
            continue
        before = words[max(0, m.start() - 40):m.start()]
        if m.re is DIGITS:
            if re.search(r"[\w.^/\\+]$", before):
                continue  # digits inside a name, a path or a longer figure
            dash = re.search(r"([\w.,]*)[-−]$", before)
            if dash and not re.fullmatch(r"[\d.,]+", dash.group(1)):
                continue  # x86-64 and utf-8 are names; 81-93 is two figures
        out.append(Figure(m.start(), m.end(), m.group(), words[max(0, m.start() - 50):m.end() + 30]))
    return sorted(out, key=lambda f: f.start)


# ---- What holds or lists each -------------------------------------------------------------

def number(figure: str) -> float:
    """A figure as a page or a pattern's group writes it: digits, a word, "a" (one)."""
    word = figure.lower()
    if word in ("a", "an", "one"):
        return 1
    if word in WORDS:
        return WORDS[word]
    if word in FRACTIONS:
        return FRACTIONS[word]
    return int(figure.replace(",", ""))


@dataclass(frozen=True)
class Held:
    """A figure the pages give and the constant it is: read where the code defines it (the
    definition's group, divided by `per` for the page's unit), and the patterns of its every
    statement on the pages (each pattern's groups), of which at least `at_least` are found."""
    source: str
    definition: str
    patterns: tuple[str, ...]
    at_least: int
    per: int = 1
    then: Callable[[int], int] | None = None  # the page's figure made from the definition's

    def value(self) -> int:
        match = re.search(self.definition, (ROOT / self.source).read_text())
        assert match, f"{self.source} no longer defines /{self.definition}/"
        value = int(match.group(1).replace("'", ""))
        assert value % self.per == 0, f"{self.source}: /{self.definition}/ is no whole figure of the pages' unit"
        return self.then(value // self.per) if self.then else value // self.per


MIB = r"std::size_t\{(\d+)\} << 20"
# The core's and the binding's figures held against their definitions here; the core's
# that a function computes are held by core/tests/test_page_figures.cpp.
HELD = {
    # The runtime's strands kept for its tasks: made at its start, and kept for reuse.
    "task strands made": Held("core/src/util/runtime.cpp", r"kKeptStrands = (\d+);",
                              (r"`detail::task_strand`: (\d+)\s+made when the runtime starts",), 1),
    "task strands kept": Held("core/src/util/task.cpp", r"kRoom = (\d+);",
                              (r"tasks whose state has gone, up to (\d+)\)",), 1),
    # The historical connection's receive buffers and the copies of small DATA frames.
    "grpc read buffer": Held("core/src/grpc/connection.cpp", r"kReadBuffer = (\d+) \* 1024;",
                             (r"reads into (\d+) KiB buffers", r"spare receive buffers of (\d+) KiB"), 2),
    "grpc spare buffers": Held("core/src/grpc/connection.cpp", r"kSpareBuffers = (\d+);",
                               (r"spares \(up to (\d+), pages and all\)", r"(\d+) spare receive buffers",
                                r"past its (\d+) spares"), 3),
    "grpc small data": Held("core/src/grpc/connection_impl.hpp", r"kSmallData = (\d+);",
                            (r"payload is small \(up to (\d+) KiB:",), 1, per=1024),
    "grpc gather block": Held("core/src/grpc/connection_impl.hpp", r"kGatherBlock = (\d+) \* 1024;",
                              (r"copied into the call's (\d+) KiB blocks",), 1),
    # The automatic reconnect policy's budget of transient attempts and its envelope.
    "reconnect budget": Held("core/include/corvexa/config/reconnect.hpp", r"max_attempts = (\d+);",
                             (r"`Config\.reconnect_max_attempts`[^,)]*, (\d+) by default",), 2),
    "reconnect envelope": Held("core/include/corvexa/config/reconnect.hpp",
                               r"max_elapsed = Duration::from_secs\((\d+)\);",
                               (r"`Config\.reconnect_max_elapsed_secs`, (\d+) s",), 2),
    # The waits of the transient ladder, and how long a connection stays up before the
    # attempts and the envelope start afresh.
    "reconnect first wait": Held("core/include/corvexa/config/reconnect.hpp", r"wait_ms = (\d+);",
                                 (r"(\d+) ms before the first \(`Config\.reconnect_wait_ms`\)",), 1),
    "reconnect wait cap": Held("core/include/corvexa/config/reconnect.hpp", r"wait_max_ms = (\d+);",
                               (r"up to (\d+) s \(`Config\.reconnect_wait_max_ms`\)",), 1, per=1000),
    "reconnect stable window": Held("core/include/corvexa/config/reconnect.hpp",
                                    r"stable_window = Duration::from_secs\((\d+)\);",
                                    (r"`Config\.reconnect_stable_window_secs` \((\d+) s by default\)",), 1),
    # The live stream's close and ring.
    "kesta stop linger": Held("core/include/corvexa/kesta/io_loop.hpp",
                              r"kStopLinger = Duration::from_millis\((\d+)\);",
                              (r"input read and discarded\), for at most (\d+) ms", r"`kStopLinger` \((\d+) ms\)"), 2),
    "kesta stop write": Held("core/include/corvexa/kesta/io_loop.hpp",
                             r"kStopWriteBound = Duration::from_millis\((\d+)\);",
                             (r"STOP frame within (\d+) ms \(`kStopWriteBound`", r"`kStopWriteBound` \((\d+) ms\)"), 2),
    "kesta queued requests": Held("core/include/corvexa/kesta/streaming_client.hpp", r"kMaxQueuedRequests = (\d+);",
                                  (r"`kesta::kMaxQueuedRequests`, ([\d,]+)",
                                   r"at most ([\d,]+) requests, `kMaxQueuedRequests`",
                                   r"counted in requests: at most ([\d,]+) at a time",
                                   r"at most ([\d,]+) requests wait unsent for the server"), 4),
    "kesta pending allowance": Held("core/include/corvexa/kesta/tracking.hpp", r"kPendingAllowance = (\d+);",
                                    (r"at most ([\d,]+) more, `kPendingAllowance`",
                                     r"of each subscription, at most ([\d,]+) wait",
                                     r"of each subscription, ([\d,]+) that repeat one wait"), 3),
    "kesta pending expiry": Held("core/include/corvexa/kesta/tracking.hpp", r"kPendingExpiry\{(\d+)\};",
                                 (r"waited (\d+) s \(`kPendingExpiry`\)", r"not answered within\s+(\d+) s is no longer",
                                  r"a request unanswered for (\d+) s is no longer"), 3),
    # A request waiting for room is refused once the server has taken nothing for this
    # share of the streaming time-out.
    "kesta queue stall": Held("core/include/corvexa/kesta/streaming_client.hpp",
                              r"return Duration::from_millis\(read_timeout_ms / (\d+)\);",
                              (r"taken nothing for (half) the streaming time-out",
                               r"\((half) the streaming time-out: no visit", r"for (half) the streaming time-out;",
                               r"server taking nothing for (half) the streaming time-out",
                               r"sees it take bytes within (half) the streaming time-out"), 5,
                              then=lambda divisor: 1 / divisor),
    # The io thread's passes: what one read pass and one write pass take at most, the
    # output's room, and how often waiting writes are looked at.
    "kesta read buffer": Held("core/include/corvexa/tls/byte_stream.hpp", r"kCapacity = (\d+);",
                              (r"reads what the socket holds into an (\d+) KiB buffer",
                               r"a read that made no\s+data counting (\d+) KiB"), 2, per=1024),
    # How far the read after a failed write goes: beyond the socket's receive buffer, and
    # the reads it takes at least once a stop is seen.
    "kesta what is left margin": Held("core/src/kesta/io_loop/io_loop.cpp", r"kWhatIsLeftMargin = (\d+) \* 1024;",
                                      (r"\(`SO_RCVBUF`\) and (\d+) KiB in front of it",), 1),
    "kesta reads under stop": Held("core/src/kesta/io_loop/io_loop.cpp", r"kLeftReadsUnderStop = (\d+);",
                                   (r"a stop slice \(and (\d+) reads at least\)",), 1),
    "kesta read pass": Held("core/src/kesta/io_loop/io_loop.cpp", r"kReadPassFills = (\d+);",
                            (r"\(at most (\w+) reads, then it goes on",), 1),
    "kesta output room": Held("core/src/kesta/io_loop/io_loop.cpp", r"kOutputRoom = (\d+) \* 1024;",
                              (r"unsent output is under (\d+) KiB \(`kOutputRoom`",), 1),
    "kesta write rounds": Held("core/src/kesta/io_loop/io_loop.cpp", r"kWritePassRounds = (\d+);",
                               (r"up to (\w+) rounds while the socket takes everything",), 1),
    # The TLS engine's bounds: what is sealed ahead, what may wait for the socket, one feed,
    # a record's plaintext.
    "tls record ahead": Held("core/src/tls/engine.hpp", r"kSealAhead = (\d+) \* 1024;",
                             (r"only while less than (\d+) KiB waits encrypted",), 1),
    "tls output bound": Held("core/src/tls/engine.hpp", r"kOutputBound = (\d+) \* 1024;",
                             (r"While at least (\d+) KiB waits encrypted",), 1),
    "tls input step": Held("core/src/tls/engine.hpp", r"kInputStep = (\d+) \* 1024 \+",
                           (r"at most one socket read of ciphertext \((\d+) KiB and a record's overhead\)",), 1),
    "tls input steps": Held("core/src/tls/connection.cpp", r"kInputSteps = (\d+);",
                            (r"that one socket read takes up to (\w+) feeds",), 1),
    "tls record plaintext": Held("core/src/tls/engine.hpp", r"kRecordPlaintext = (\d+);",
                                 (r"At most ([\d,]+) bytes of plaintext",), 1),
    "kesta progress look": Held("core/src/tls/connection.cpp", r"kProgressLook\{(\d+)\};",
                                (r"`ByteStream::send_check_at`, at most every (\d+) ms\)",), 1),
    # The "park" wait mode's sleep between polls: what it adds to a delivery, and its wake-ups.
    "kesta park interval": Held("core/include/corvexa/config/streaming.hpp", r"park_interval_us = (\d+);",
                                (r"`Config.park_interval_us` \((\d+) ms by default\)",), 1, per=1000),
    "kesta park wake-ups": Held("core/include/corvexa/config/streaming.hpp", r"park_interval_us = (\d+);",
                                (r"wakes the thread about a (thousand) times a second",), 1,
                                then=lambda interval_us: 1_000_000 // interval_us),
    # The frame records the streaming peer keeps.
    "peer frame window": Held("tests/peers/kesta_peer.py", r"\nFRAME_WINDOW = ([\d_]+)",
                              (r"keeping the last ([\d,]+) \(its `--frame-window`\)",), 1),
    # The idle session benchmark's calls and targets.
    "idle bench calls": Held("bench/idle_session.py", r'"--calls", type=int, default=(\d+)',
                             (r"times, on each face, (\d+) `subscribe\(\)` calls",), 1),
    "idle bench median": Held("bench/idle_session.py", r"MEDIAN_TARGET_MS, P99_TARGET_MS = (\d+)\.0, \d+\.0",
                              (r"fails when the median exceeds (\d+) ms",), 1),
    "idle bench p99": Held("bench/idle_session.py", r"MEDIAN_TARGET_MS, P99_TARGET_MS = \d+\.0, (\d+)\.0",
                           (r"or the 99th percentile (\d+) ms\.",), 1),
    # The alignment of the core's loops.
    "core loop alignment": Held("core/CMakeLists.txt", r"-falign-loops=(\d+)>",
                                (r"every loop of the core starts on a (\d+)-byte boundary",), 1),
    # The live TLS benchmark's recording and rounds.
    "live tls bench rows": Held("bench/live_tls.py", r'"--rows", type=int, default=([\d_]+)',
                                (r"replays the decode benchmark's (\w+) tick rows",), 1),
    "live tls bench rounds": Held("bench/live_tls.py", r'"--rounds", type=int, default=(\d+)',
                                  (r"in the same rounds \((\w+) by default\)",), 1),
    # The items only a list call held, let go of a slice at a time, and the lists the faces
    # hand back, made a slice at a time.
    "list slice": Held("python/src/support/py_support.hpp", r"kListSlice = (\d+);",
                       (r"let go of in slices of ([\d,]+) with", r"a slice of ([\d,]+) at a time \(`list_in_slices`"),
                       2),
    "kesta joined requests": Held("core/include/corvexa/kesta/command_queue.hpp", r"kJoinLimit = (\d+);",
                                  (r"goes in commands of ([\d,]+) that",
                                   r"\(in commands of ([\d,]+), each waiting",
                                   r"the oldest command in the queue \(up to ([\d,]+) requests",
                                   r"longer than one command \(([\d,]+) requests\)",
                                   r"so this call sent its first (\d+) subscriptions"), 4),
    "kesta unseen slots": Held("core/include/corvexa/kesta/ring.hpp", r"kMaxUnseen = (\d+);",
                               (r"one ring cursor store for up to (\d+) of them",), 1),
    # The exit's one wait for the library's threads inside Python.
    "exit bound": Held("python/src/support/py_support.cpp", r"kExitEntryBound = std::chrono::milliseconds\((\d+)\);",
                       (r"The exit waits (\d+) s in all",), 1, per=1000),
    # The runtime's threads.
    "blocking pool cap": Held("core/include/corvexa/util/blocking_pool.hpp", r"max_threads = (\d+);",
                              (r"the blocking pool, up to (\d+)\)",), 1),
    "blocking pool idle": Held("core/include/corvexa/util/blocking_pool.hpp", r"keep_alive\{([\d']+)\};",
                               (r"which retires after (\d+) s idle",), 1, per=1000),
    "library thread stack": Held("core/include/corvexa/util/named_thread.hpp",
                                 rf"#else\ninline constexpr std::size_t kLibraryThreadStack = {MIB};",
                                 (r"have (\d+) MiB stacks",), 1),
    "address space margin": Held("core/include/corvexa/util/release_pages.hpp", rf"kAddressSpaceMargin = {MIB};",
                                 (r"would leave less than (\d+) MiB free",), 1),
    # Memory kept for reuse.
    "kept share": Held("core/src/util/kept/budget.cpp",
                       r"lasting_budget<kept_memory>\(std::min\(usable_memory_bytes\(\) / (\d+),",
                       (r"an? (\w+) of the memory (?:the process|it) may use",), 2),
    "kept ceiling": Held("core/include/corvexa/util/kept/budget.hpp", rf"kKeptCeiling = {MIB};",
                         (r"(?:limit\)|the smaller\)), at most (\d+) MiB", r"a (\d+) MiB ceiling"), 3),
    "kept idle": Held("core/include/corvexa/util/kept/budget.hpp", r"kKeptIdle\{(\d+)\};",
                      (r"kept or reused nothing for (a) second", r"until (a) second after the last keep",
                       r"`util::kKeptIdle` \((a) second\)"), 3, per=1000),
    "decode threads' share": Held("core/include/corvexa/util/kept/budget.hpp",
                                  r"static constexpr std::size_t kShare = (\d+);",
                                  (r"`util::kept_chunk_buffers`\): an? (\w+) of the rows' bytes",), 1),
    "io threads' share": Held("core/src/util/kept/budget.cpp", r"row_bytes / \(KeptMemory::kShare / (\d+)\)",
                              (r"`util::kept_received_bytes`\): an? (\w+) of the rows' bytes",), 1,
                              then=lambda half: HELD["decode threads' share"].value() // half),
    "parts' ceiling": Held("core/include/corvexa/util/kept/budget.hpp",
                           rf"static constexpr std::size_t kCeiling = {MIB};",
                           (r"at most (\d+) MiB, nothing before the first pull",), 2),
    "kept block least": Held("core/include/corvexa/util/kept/blocks.hpp",
                             r"kKeptBlockMin = std::size_t\{(\d+)\} << 10;",
                             (r"(\d+) KiB or more",), 2),
    "kept results' least": Held("core/src/util/kept/row_pages.cpp", rf"kLeast = {MIB};",
                                (r"as many as the budget has room for \(at least (\d+) MiB\)",), 1),
    "kept results": Held("core/src/util/kept/row_pages.cpp", r"std::array<Block, (\d+)> blocks",
                         (r"\(at least \d+ MiB\), at most (\w+) results",), 1),
    "lent block least": Held("core/include/corvexa/orva/decode/transport.hpp",
                             r"ZSTD_INITIAL_BUFFER_CAPACITY = ([\d']+);", (r"size class \(at least (\d+) MiB\) lent",),
                             1, per=1 << 20),
    # Where a pull's rows live and how a chunk's are read.
    "row piece": Held("core/include/corvexa/orva/stream/row_store.hpp",
                      r"kPieceRows = std::max<std::size_t>\(\(std::size_t\{(\d+)\} << 20\)",
                      (r"piece \| (\d+) MiB of rows",), 1),
    "row segment": Held("core/include/corvexa/orva/stream/row_store.hpp", rf"kSegmentBytes = {MIB};",
                        (r"a vector of at most (\d+) MiB of rows",), 1),
    "reservation least": Held("core/include/corvexa/orva/stream/row_store.hpp",
                              r"kLeastWholeBytes = std::size_t\{(\d+)\} << 30;",
                              (r"at least (\d+) GiB, at most \d+ TiB",), 1),
    "reservation most": Held("core/include/corvexa/orva/stream/row_store.hpp",
                             r"kMostWholeBytes = std::size_t\{(\d+)\} << 40;",
                             (r"at least \d+ GiB, at most (\d+) TiB",), 1),
    "reservation ahead": Held("core/include/corvexa/orva/stream/row_store.hpp", rf"kAheadBytes = {MIB};",
                              (r"as many again, at least (\d+) MiB of rows",), 1),
    "place wait": Held("core/include/corvexa/orva/stream/row_places.hpp", r"kPlaceWait\{(\d+)\};",
                       (r"waiting up to (\d+) ms for one still being read",), 1),
    "mapped streamed rows": Held("core/include/corvexa/orva/stream/streamed_chunks.hpp", rf"kMappedRowBytes = {MIB};",
                                 (r"rows of (\d+) MiB or more written into a mapping",), 1),
    "one-pass cells": Held("core/src/orva/decode/row_fill.hpp", r"kOnePassCells = (\d+);",
                           (r"read into a buffer of at most (\d+) and",), 1),
    "fill block": Held("core/include/corvexa/orva/decode/row_decoder.hpp", r"kFillBlockRows = (\d+);",
                       (r"filled in blocks of (\d+) rows",), 1),
    "rows per part": Held("core/include/corvexa/orva/decode/row_parts.hpp", r"kRowsPerPart = (\d+);",
                          (r"`decode::kRowsPerPart` \(([\d,]+)\)",), 1),
    "row parts": Held("core/include/corvexa/orva/decode/row_parts.hpp", r"kMaxRowParts = (\d+);",
                      (r"as many as the pool has threads, at most (\w+),",), 1),
    # The build's unity groups and the lint's batches, and a benchmark's rounds.
    "endpoint families' unity": Held("python/CMakeLists.txt", r"set\(_corvexa_unit_size_endpoints (\d+)\)",
                                     (r"The endpoint families compile (\w+) to a unit",), 1),
    "pull rows' unity": Held("python/CMakeLists.txt", r"set\(_corvexa_unit_size_pulls (\d+)\)",
                             (r"engine rows or (\w+) pull rows to a unit",), 1),
    "engine rows' unity": Held("core/CMakeLists.txt", r"corvexa_unity_groups\(corvexa_engine (\d+) engine ",
                               (r"compiled together, (\w+) engine rows",), 1),
    "core unity": Held("core/CMakeLists.txt", r"corvexa_unity_groups\(corvexa_core (\d+) core ",
                       (r"unity groups of (\w+) in every build type",), 1),
    "tests' unity": Held("core/tests/CMakeLists.txt", r"UNITY_BUILD_BATCH_SIZE (\d+)\)",
                         (r"unity batches of (\w+) files",), 1),
    "lint batch": Held("scripts/lint.py", r"\nBATCH = (\d+)\n", (r"checks units in batches of (\w+) with",), 1),
    "exit loop runs": Held("bench/exit_loop.py", r'"--runs", type=int, default=(\d+)',
                           (r"`bench/exit_loop.py` each (\d+) times",
                            r"bench/exit_loop.py` runs each row (\d+) times"), 2),
    # The binding's.
    "kept row objects": Held("python/src/historical/ticks/py_row.hpp", rf"kKeptBytes = {MIB};",
                             (r"the freed objects of its row class are kept, up to (\d+) MiB",
                              r"rows up to (\d+) MiB a row class"), 2),
    "signal slice": Held("python/src/support/blocking.cpp", r"kSlice\{(\d+)\};",
                         (r"(\d+) ms slices?,? (?:checking|that checks) for signals", r"signal slice \((\d+) ms\)",
                          r"check for signals \(every (\d+) ms while it waits\)"), 4),
}
# Held by a test of their own below: the hand-off retry (a product of two constants), the
# count of the decode page's table and the endpoints of the endpoint table.
COMPUTED = [r"is tried again for up to (\d+) s\b", r"(\w+) kinds of the core's memory are kept",
            r"\b(\d+|[Ss]ixty) (?:historical )?(?:endpoints|RPCs)\b(?! that return rows)"]


def core_patterns(source: str) -> list[str]:
    """The patterns of the core's figure test: its raw strings."""
    return re.findall(r'R"\((.*?)\)"', source, re.S)


def catalogue() -> dict:
    return tomllib.loads(CATALOGUE.read_text())


def held_patterns(entries: dict) -> list[str]:
    patterns = [p for held in HELD.values() for p in held.patterns] + COMPUTED + core_patterns(CORE_TEST.read_text())
    return patterns + [entry["pattern"] for entry in entries.get("held", [])]


def held_places(words: str, patterns: list[str]) -> list[tuple[int, int]]:
    return [(m.start(g), m.end(g)) for p in patterns for m in re.finditer(p, words)
            for g in range(1, (m.re.groups or 0) + 1) if m.start(g) >= 0]


def listed_places(words: str, phrases: list[str]) -> tuple[list[tuple[int, int]], list[str]]:
    """The places the listed phrases give, and what is wrong with any of them."""
    places, wrong = [], []
    for phrase in phrases:
        plain = phrase.replace("{", "").replace("}", "")
        found = [m.start() for m in re.finditer(re.escape(plain), words)]
        if len(found) != 1:
            wrong.append(f"{phrase!r} is on the page {len(found)} times, not once")
            continue
        offset, at = found[0], 0
        for piece in re.finditer(r"\{([^{}]*)\}", phrase):
            start = offset + piece.start() - 2 * at
            places.append((start, start + len(piece.group(1))))
            at += 1
    return places, wrong


@dataclass
class Findings:
    unheld: list[Figure]
    wrong: list[str]


def check_page(text: str, held: list[str], listed: list[str]) -> Findings:
    """The figures of a page that nothing holds or lists, and the listed phrases that are
    not on it once or give no figure in their braces."""
    words = folded(text)
    found = figures(text)
    places, wrong = listed_places(words, listed)
    for start, end in places:
        if not any(start <= f.start and f.end <= end for f in found):
            around = words[max(0, start - 30):end + 30]
            wrong.append(f"{words[start:end]!r} in {around!r} is listed but holds no figure")
    claimed = places + held_places(words, held)
    unheld = [f for f in found if not any(s < f.end and f.start < e for s, e in claimed)]
    return Findings(unheld, wrong)


def listed_phrases(entries: dict, page: str) -> list[str]:
    return [phrase for entry in entries.get("listed", []) if entry["page"] == page for phrase in entry["at"]]


@pytest.mark.parametrize("page", PAGES)
def test_every_figure_a_page_gives_is_held_or_listed(page):
    entries = catalogue()
    findings = check_page((ROOT / page).read_text(), held_patterns(entries), listed_phrases(entries, page))
    unheld = [f"{f.text!r} in ...{f.around}..." for f in findings.unheld]
    assert not unheld, (f"{page}: figures that no test holds and tests/page_figures.toml does not list (hold each "
                        f"against its constant, or list it there with the words around it and why it is a plain "
                        f"number): {unheld}")
    assert not findings.wrong, f"{page}: listings of tests/page_figures.toml that do not fit it: {findings.wrong}"


def test_every_listing_names_a_page_and_gives_its_reason():
    entries = catalogue()
    for entry in entries.get("listed", []):
        assert entry["page"] in PAGES and entry.get("why") and entry["at"], entry
    for entry in entries.get("held", []):
        assert entry["pattern"] in (ROOT / entry["by"]).read_text(), f"{entry['by']} does not hold {entry['pattern']}"
        assert any(re.search(entry["pattern"], folded((ROOT / p).read_text())) for p in PAGES), entry


# ---- The held figures are their constants -------------------------------------------------

def statements(patterns, pages=PAGES) -> list[tuple[str, str, float]]:
    """Every (page, words around it, figure) the patterns find on the pages: each group of
    each match, a place that two patterns find counted once."""
    out = []
    for page in pages:
        words = folded((ROOT / page).read_text())
        seen = set()
        for pattern in patterns:
            for m in re.finditer(pattern, words):
                for g in range(1, m.re.groups + 1):
                    if m.start(g) >= 0 and m.start(g) not in seen:
                        seen.add(m.start(g))
                        out.append((page, words[max(0, m.start() - 40):m.end() + 40], number(m.group(g))))
    return out


def held(patterns, want: float, at_least: int) -> None:
    found = statements(patterns)
    assert len(found) >= at_least, f"the pages' statements of /{patterns}/ are no longer all found: {found}"
    wrong = [(page, text) for page, text, figure in found if figure != want]
    assert not wrong, f"statements that do not give {want}: {wrong}"


@pytest.mark.parametrize("name", HELD)
def test_each_held_figure_is_its_constant_wherever_a_page_states_it(name):
    figure = HELD[name]
    held(figure.patterns, figure.value(), figure.at_least)


def test_a_figure_is_found_wherever_a_page_states_it():
    pages = {"README.md", "ARCHITECTURE.md", "docs/pypi.md", "docs/usage.md", "core/src/orva/decode/README.md"}
    assert pages <= set(PAGES)
    found = statements([r"(\d+) ms slices?,? (?:checking|that checks) for signals"])
    assert len({page for page, _, _ in found}) == 1 and len(found) == 2, found  # two of ARCHITECTURE.md's
    assert number("4,096") == 4096 and number("Two") == 2 and number("sixteenth") == 16 and number("a") == 1


def test_the_map_gives_how_long_a_refused_hand_off_is_tried():
    source = (ROOT / "python/src/support/async_bridge.cpp").read_text()
    retry_ms = int(re.search(r"kHandOffRetry = std::chrono::milliseconds\((\d+)\);", source).group(1))
    attempts = int(re.search(r"kHandOffAttempts = (\d+);", source).group(1))
    assert retry_ms * attempts % 1000 == 0, "the page gives it in whole seconds"
    held([COMPUTED[0]], retry_ms * attempts // 1000, 1)


def test_the_decode_page_counts_the_kinds_of_memory_its_table_keeps():
    page = "core/src/orva/decode/README.md"
    ((_, _, kinds),) = statements([COMPUTED[1]], [page])
    section = (ROOT / page).read_text().split("## Memory kept for reuse", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    assert len(rows) - 1 == kinds  # the header, then one row a kind


def test_the_pages_count_the_endpoints_of_the_table():
    endpoints = len(tomllib.loads((ROOT / "tools/tables/endpoints.toml").read_text())["endpoint"])
    held([COMPUTED[2]], endpoints, 6)


# ---- What the check finds, on a page of its own -------------------------------------------

PAGE = """# A page

The pool waits 250 ms for a slow peer, then 3 s more (`kWait`, `wait_for(x, 0.1)`), and
keeps two buffers of 64 KiB; its four threads run on CPython 3.11 and 3.12, Debian 12,
HTTP/2 and x86-64, as of 20240102 at 127.0.0.1 in one method, one second apart.

1. A step, of [the map](docs/x2.md).

```python
sleep(10)
```

    make test   # runs 8 jobs
"""


def test_a_page_figure_is_what_gives_a_quantity():
    assert [f.text for f in figures(PAGE)] == ["250", "3", "two", "64", "four", "one"]


def test_a_figure_unheld_in_a_new_phrasing_or_in_a_new_place_is_found():
    held = [r"waits (\d+) ms for a slow peer", r"buffers of (\d+) KiB"]
    listed = ["then {3 s} more", "keeps {two} buffers", "its {four} threads", "method, {one} second"]
    assert check_page(PAGE, held, listed) == Findings([], [])
    # The same figures phrased anew: the held pattern and the listed words no longer find them.
    reworded = PAGE.replace("waits 250 ms for", "waits for 250 ms for").replace("keeps two", "keeps a pair of two")
    findings = check_page(reworded, held, listed)
    assert [f.text for f in findings.unheld] == ["250", "two"]
    assert findings.wrong == ["'keeps {two} buffers' is on the page 0 times, not once"]
    # A figure added that nothing holds or lists, in words or in digits, and a listed
    # phrase copied to a second place.
    added = PAGE.replace("then 3 s more", "then 3 s more, five times, then 3 s more") + "\nIt takes 12 ms.\n"
    findings = check_page(added, held, listed)
    assert [f.text for f in findings.unheld] == ["3", "five", "3", "12"]
    assert findings.wrong == ["'then {3 s} more' is on the page 2 times, not once"]
    # Braces around what is no figure.
    assert check_page(PAGE, held, ["{The pool} waits"]).wrong[-1].endswith("is listed but holds no figure")


def test_the_core_patterns_are_the_raw_strings_of_its_test():
    source = 'expect_statements("x", {R"(every (\\d+) ms \\(`k`\\))", R"(a (\\w+) b)"}, 1, 1);'
    assert core_patterns(source) == [r"every (\d+) ms \(`k`\)", r"a (\w+) b"]
    assert len(core_patterns(CORE_TEST.read_text())) >= 20
