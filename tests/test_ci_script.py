"""What CI's script runs: every stage, the sanitizer stage and its fuzz replay among them,
whatever the CPUs it has. The script runs in a copy of its own, with `make`, the bootstrap
and `nproc` replaced by stand-ins that log what they were asked."""

import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SCRIPT = Path(__file__).resolve().parents[1] / ".ci" / "run"

STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CI_CALLS"\n'


def ci_calls(tmp_path: Path, cpus: int) -> list[str]:
    tree = tmp_path / "tree"
    (tree / ".ci").mkdir(parents=True)
    (tree / "scripts").mkdir()
    (tree / ".ci" / "run").write_text(SCRIPT.read_text())
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for path in (tree / "scripts" / "bootstrap", bin_dir / "make"):
        path.write_text(STAND_IN)
        path.chmod(0o755)
    (bin_dir / "nproc").write_text(f"#!/bin/sh\necho {cpus}\n")
    (bin_dir / "nproc").chmod(0o755)
    calls = tmp_path / "calls"
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "CI_CALLS": str(calls)}
    # A switch of older scripts that left the sanitizer stage out: it must not matter now.
    env["CORVEXA_CI_FULL"] = "0"
    proc = subprocess.run(["bash", str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "ci: passed in" in proc.stdout
    return calls.read_text().splitlines()


@pytest.mark.parametrize("cpus", [1, 2, 3, 4, 15])
def test_every_stage_runs_whatever_the_cpus(tmp_path, cpus):
    calls = ci_calls(tmp_path, cpus)
    stages = ["make build", "make test", "make test-debian-hosts", "make wheel-check-tree", "make abi3-module",
              "make abi3-check", "make lint", "make sanitize-core-build", "make sanitize-core"]
    for stage in stages:
        assert any(c == stage or c.startswith(stage + " ") for c in calls), (stage, calls)
    # The sanitizer stage runs on the build begun in the background, after it.
    assert calls.index("make sanitize-core") > calls.index("make sanitize-core-build")


def test_the_sanitizer_stage_replays_the_fuzz_targets():
    makefile = (SCRIPT.parents[1] / "Makefile").read_text()
    rule = next(line for line in makefile.splitlines() if line.startswith("sanitize-core:"))
    assert "sanitize-cpp" in rule.split() and "fuzz-replay" in rule.split(), rule
