"""What CI's script runs: every stage, the sanitizer stage and its fuzz replay among them,
whatever the CPUs it has, and a run that fails when any stage fails, naming it. The script
runs in a copy of its own, with `make`, the bootstrap and `nproc` replaced by stand-ins
that log what they were asked."""

import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SCRIPT = Path(__file__).resolve().parents[1] / ".ci" / "run"

# A stand-in logs its call, and fails when its first argument is $CI_FAIL (the make target
# of the stage a case fails).
STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CI_CALLS"\n[ "$1" != "$CI_FAIL" ] || exit 7\n'


def run_ci(tmp_path: Path, cpus: int, fail: str = "") -> subprocess.CompletedProcess:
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
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "CI_CALLS": str(calls), "CI_FAIL": fail}
    # A switch of older scripts that left the sanitizer stage out: it must not matter now.
    env["CORVEXA_CI_FULL"] = "0"
    return subprocess.run(["bash", str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)


def ci_calls(tmp_path: Path, cpus: int) -> list[str]:
    proc = run_ci(tmp_path, cpus)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "ci: passed in" in proc.stdout
    return (tmp_path / "calls").read_text().splitlines()


@pytest.mark.parametrize("cpus", [1, 2, 3, 4, 15])
def test_every_stage_runs_whatever_the_cpus(tmp_path, cpus):
    calls = ci_calls(tmp_path, cpus)
    stages = ["make build", "make test", "make test-debian-hosts", "make test-one-cpu", "make wheel-check-tree",
              "make abi3-module",
              "make abi3-check", "make lint", "make sanitize-core-build", "make sanitize-core"]
    for stage in stages:
        assert any(c == stage or c.startswith(stage + " ") for c in calls), (stage, calls)
    # The sanitizer stage runs on the build begun in the background, after it.
    assert calls.index("make sanitize-core") > calls.index("make sanitize-core-build")


# A stage's stand-in fails (the make target it is called with, and the stage's name in the
# script's output): the run fails, saying which stage did, however many CPUs it has.
@pytest.mark.parametrize("cpus", [2, 15])
@pytest.mark.parametrize("target, stage", [
    ("sanitize-core-build", "sanitizer-build"),  # in the background
    ("sanitize-core", "sanitize-core"),
    ("abi3-module", "abi3-module"),  # in the background
    ("test", "test"),
    ("test-one-cpu", "test-one-cpu"),
    ("lint", "lint"),
])
def test_a_failing_stage_fails_the_run_and_is_named(tmp_path, cpus, target, stage):
    proc = run_ci(tmp_path, cpus, fail=target)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0, output
    assert f"ci: {stage} failed (status 7)" in proc.stdout, output
    assert "ci: passed in" not in proc.stdout, output


def test_the_sanitizer_stage_replays_the_fuzz_targets():
    makefile = (SCRIPT.parents[1] / "Makefile").read_text()
    rule = next(line for line in makefile.splitlines() if line.startswith("sanitize-core:"))
    assert "sanitize-cpp" in rule.split() and "fuzz-replay" in rule.split(), rule
