"""A pytest run through scripts/pytest_exit_check.py fails when one of its interpreters
reports binding objects alive at its exit, on the controller and on an xdist worker alike,
and otherwise keeps pytest's own status."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from peers.process import child_env

CHECK = Path(__file__).resolve().parent.parent / "scripts" / "pytest_exit_check.py"

# One reference too many on a binding object: alive at exit whatever the collector does.
LEAK = """
import ctypes
import corvexa

def test_it():
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(corvexa.Config.production()))
"""
CLEAN = """
import corvexa

def test_it():
    corvexa.Config.production()
"""
FAILING_LEAK = LEAK + "    assert False\n"


@pytest.mark.parametrize(("body", "workers", "status", "reported"), [
    (CLEAN, [], 0, False),
    (CLEAN, ["-n", "2"], 0, False),
    (LEAK, [], 1, True),
    (LEAK, ["-n", "2"], 1, True),
    (FAILING_LEAK, ["-n", "2"], 1, True),
], ids=["clean", "clean on workers", "leak", "leak on a worker", "failing test and leak"])
def test_a_leak_report_at_exit_fails_the_run(body, workers, status, reported, tmp_path):
    pytest.importorskip("corvexa")
    (tmp_path / "test_case.py").write_text(textwrap.dedent(body))
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    out = subprocess.run([sys.executable, str(CHECK), "-q", "-p", "no:cacheprovider", *workers, "test_case.py"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         env=child_env(PYTHONPATH=":".join(sys.path)))
    assert out.returncode == status, out.stdout + out.stderr
    assert ("report(s) of binding objects alive" in out.stderr) == reported, out.stderr
    # The report's first line; the stable-ABI module's binding library lists no instances under it.
    assert ("nanobind: leaked 1 instances!" in out.stderr) == reported, "the report itself is passed on"
