"""The project's pages as a test reads a sentence of them: whitespace folded, so that a
sentence holds however the page wraps it."""
from __future__ import annotations

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def page_text(page: str) -> str:
    """The page at `page` (relative to the project's root), its whitespace folded."""
    return " ".join((ROOT / page).read_text().split())
