"""What CI's script runs: every stage, the sanitizer stage and its fuzz replay among them,
whatever the CPUs it has, and a run that fails when any stage fails, naming it. The script
runs in a copy of its own, with the command of every stage replaced by a stand-in that
logs what it was asked; the stages are read from the script itself, so a stage added to it
is covered as it is added."""

import os
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SCRIPT = Path(__file__).resolve().parents[1] / ".ci" / "run"

# A stand-in logs its call, and fails when that call is $CI_FAIL (the command of the stage a
# case fails).
STAND_IN = '#!/bin/sh\nline="$(basename "$0") $*"\necho "$line" >> "$CI_CALLS"\n[ "$line" != "$CI_FAIL" ] || exit 7\n'

# What the script itself runs a stage's command through: a stage whose command is one of
# these would hide the command from its stand-in (and could swallow its status).
WRAPPERS = {"bash", "sh", "env", "nice", "chrt", "command", "eval", "exec", "time"}
# Words after which a word begins a command, besides an operator.
KEYWORDS = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time"}


@dataclass(frozen=True)
class Stage:
    name: str
    priority: str  # a background job's; empty for a foreground stage
    argv: tuple[str, ...]

    @property
    def background(self) -> bool:
        return bool(self.priority)

    @property
    def announced(self) -> str:
        """What the script says as it begins the stage."""
        return f"{self.name} (background, {self.priority})" if self.background else self.name

    @property
    def call(self) -> str:
        """The line its stand-in logs."""
        return " ".join([Path(self.argv[0]).name, *self.argv[1:]])


def commands(line: str) -> list[list[str]]:
    """The simple commands of one line of shell, each as its words."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    out: list[list[str]] = [[]]
    for word in lexer:
        if word and set(word) <= set(";&|()"):
            out.append([])
        elif out[-1] or word not in KEYWORDS:
            out[-1].append(word)
    return [c for c in out if c]


def script_stages(text: str) -> list[Stage]:
    """Every `stage NAME COMMAND...` and `background NAME PRIORITY COMMAND...` call of the
    script, in its order."""
    found = []
    for line in text.replace("\\\n", " ").splitlines():
        for words in commands(line):
            if words[0] == "stage" and len(words) >= 3:
                found.append(Stage(words[1], "", tuple(words[2:])))
            elif words[0] == "background" and len(words) >= 4:
                found.append(Stage(words[1], words[2], tuple(words[3:])))
    return found


STAGES = script_stages(SCRIPT.read_text())


def run_ci(tmp_path: Path, cpus: int, fail: str = "") -> subprocess.CompletedProcess:
    tree = tmp_path / "tree"
    (tree / ".ci").mkdir(parents=True)
    (tree / ".ci" / "run").write_text(SCRIPT.read_text())
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for stage in STAGES:
        program = stage.argv[0]
        if Path(program).name in WRAPPERS:
            continue  # refused by the test of the table
        path = tree / program if "/" in program else bin_dir / program
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(STAND_IN)
        path.chmod(0o755)
    (bin_dir / "nproc").write_text(f"#!/bin/sh\necho {cpus}\n")
    (bin_dir / "nproc").chmod(0o755)
    calls = tmp_path / "calls"
    calls.touch()
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "CI_CALLS": str(calls), "CI_FAIL": fail}
    # A switch of older scripts that left the sanitizer stage out: it must not matter now.
    env["CORVEXA_CI_FULL"] = "0"
    return subprocess.run(["bash", str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)


def test_the_stages_read_from_the_script_are_those_it_runs(tmp_path):
    assert any(s.background for s in STAGES) and any(not s.background for s in STAGES), STAGES
    for stage in STAGES:
        assert Path(stage.argv[0]).name not in WRAPPERS, (
            f"stage {stage.name} runs its command through {stage.argv[0]}: call the command itself")
    assert len({s.call for s in STAGES}) == len(STAGES), [s.call for s in STAGES]
    proc = run_ci(tmp_path, 2)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    announced = [line.removeprefix("ci: == ") for line in proc.stdout.splitlines() if line.startswith("ci: == ")]
    assert announced == [s.announced for s in STAGES]


@pytest.mark.parametrize("cpus", [1, 2, 3, 4, 15])
def test_every_stage_runs_whatever_the_cpus(tmp_path, cpus):
    proc = run_ci(tmp_path, cpus)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "ci: passed in" in proc.stdout
    calls = (tmp_path / "calls").read_text().splitlines()
    for stage in STAGES:
        assert stage.call in calls, (stage, calls)
    # What CI may not do without, however the script is arranged.
    for must in ["bootstrap --lint", "make build", "make test", "make test-debian-hosts", "make test-one-cpu",
                 "make wheel-check-tree", "make abi3-module", "make abi3-check", "make sanitize-core-build",
                 "make sanitize-core"]:
        assert any(c == must or c.startswith(must + " ") for c in calls), (must, calls)
    # The sanitizer stage runs on the build begun in the background, after it.
    assert calls.index("make sanitize-core") > calls.index("make sanitize-core-build")


# Each stage's stand-in fails in turn: the run fails, saying which stage did, however many
# CPUs it has, so a stage whose command loses its status (a `|| true` inside it, a shell
# that drops it) fails here.
@pytest.mark.parametrize("cpus", [2, 15])
@pytest.mark.parametrize("stage", STAGES, ids=[s.name for s in STAGES])
def test_a_failing_stage_fails_the_run_and_is_named(tmp_path, cpus, stage):
    proc = run_ci(tmp_path, cpus, fail=stage.call)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0, output
    assert f"ci: {stage.name} failed (status 7)" in proc.stdout, output
    assert "ci: passed in" not in proc.stdout, output


def test_the_sanitizer_stage_replays_the_fuzz_targets():
    makefile = (SCRIPT.parents[1] / "Makefile").read_text()
    rule = next(line for line in makefile.splitlines() if line.startswith("sanitize-core:"))
    assert "sanitize-cpp" in rule.split() and "fuzz-replay" in rule.split(), rule
