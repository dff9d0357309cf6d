"""What CI's script runs by the CPUs it has: the sanitizer stage from four on, not below;
CORVEXA_CI_FULL overrides the count either way. The script runs in a copy of its own, with
`make`, the bootstrap and `nproc` replaced by stand-ins that log what they were asked."""

import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SCRIPT = Path(__file__).resolve().parents[1] / ".ci" / "run"

STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CI_CALLS"\n'


def ci_calls(tmp_path: Path, cpus: int, full: str | None) -> list[str]:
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
    env.pop("CORVEXA_CI_FULL", None)
    if full is not None:
        env["CORVEXA_CI_FULL"] = full
    proc = subprocess.run(["bash", str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "ci: passed in" in proc.stdout
    return calls.read_text().splitlines()


@pytest.mark.parametrize(("cpus", "full", "sanitized"), [
    (2, None, False),
    (3, None, False),
    (4, None, True),
    (2, "1", True),
    (8, "0", False),
])
def test_the_sanitizer_stage_runs_from_four_cpus_or_as_told(tmp_path, cpus, full, sanitized):
    calls = ci_calls(tmp_path, cpus, full)
    san = [c for c in calls if c.startswith("make sanitize-core")]
    assert san == (["make sanitize-core-build", "make sanitize-core"] if sanitized else [])
    # Everything else runs whatever the count.
    for stage in ("make build", "make test", "make abi3-module", "make abi3-check", "make lint"):
        assert any(c.startswith(stage) for c in calls), (stage, calls)
