"""The decode road's log is read before a lever is tried again: it opens with what bounds
the warm pull, each row's figures stay a sentence or two, and every change the archive's
full text records keeps its verdict and commit in the log itself. (The paths and tables
of both files are checked with the other pages, in test_pages.py.)"""
from __future__ import annotations

import re
from collections import Counter
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree

BENCH = Path(__file__).resolve().parents[1] / "bench"
LOG, ARCHIVE = BENCH / "decode-log.md", BENCH / "decode-log-archive.md"
# A cell past this is a paragraph in a table; its whole text belongs in the archive.
LONGEST_CELL = 300
CHANGE_HEADER = ["change", "figure", "kept", "commit"]


def cells(line: str) -> list[str]:
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]


def change_rows(text: str) -> list[list[str]]:
    """The body rows of every table headed change | figure | kept | commit."""
    out, inside = [], False
    for line in text.splitlines():
        if not line.startswith("|"):
            inside = False
        elif cells(line) == CHANGE_HEADER:
            inside = True
        elif inside and not set(line) <= set("|- "):
            out.append(cells(line))
    return out


def test_the_log_opens_with_its_sum_and_links_its_archive():
    text = LOG.read_text()
    assert re.findall(r"^## (.*)$", text, re.M)[0] == "What bounds the warm pull, in sum"
    assert "](decode-log-archive.md)" in text.split("\n## ", 1)[0], "the archive is named before the sections"
    assert "](decode-log.md)" in ARCHIVE.read_text().split("\n## ", 1)[0]


def test_no_cell_of_the_log_is_a_paragraph():
    long = [(len(c), c[:60]) for line in LOG.read_text().splitlines() if line.startswith("|")
            for c in cells(line) if len(c) > LONGEST_CELL]
    assert not long, long


def test_every_change_the_archive_records_keeps_its_verdict_and_commit_in_the_log():
    archived, kept = change_rows(ARCHIVE.read_text()), change_rows(LOG.read_text())
    assert len(archived) > 60 and all(len(r) == 4 for r in archived + kept)
    missing = Counter((r[2], r[3]) for r in archived) - Counter((r[2], r[3]) for r in kept)
    assert not missing, f"(kept, commit) of archived rows the log lost: {dict(missing)}"


def test_a_lost_row_is_found():
    table = ("| change | figure | kept | commit |\n|---|---|---|---|\n"
             "| a | b | no | abc1234 |\n| c | d | yes | def5678 |\n")
    assert [r[3] for r in change_rows(table + "\ntext\n| x | y |\n")] == ["abc1234", "def5678"]
    assert Counter((r[2], r[3]) for r in change_rows(table)) - Counter(
        (r[2], r[3]) for r in change_rows(table.rsplit("| c ", 1)[0])) == Counter({("yes", "def5678"): 1})
