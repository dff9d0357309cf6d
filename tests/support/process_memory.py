"""What the tests read of this process's memory: its resident size, and its mapped size, from
which a test sets an address-space cap (RLIMIT_AS counts what is mapped)."""
from __future__ import annotations

import os


def _statm_bytes(field: int) -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * os.sysconf("SC_PAGE_SIZE")


def mapped_bytes() -> int:
    return _statm_bytes(0)


def resident_bytes() -> int:
    return _statm_bytes(1)
