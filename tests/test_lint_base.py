"""The base CI's lint takes a landing against: on main, everything a session may have
committed before HEAD, not its last commit alone."""

import importlib.util
import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "lint.py"


@pytest.fixture
def lint(monkeypatch, tmp_path):
    spec = importlib.util.spec_from_file_location("lint_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "ROOT", tmp_path)
    monkeypatch.delenv("CORVEXA_LINT_BASE", raising=False)
    return module


def commit(repo: Path, name: str, at: int) -> str:
    (repo / name).write_text(name)
    env = {**os.environ, "GIT_AUTHOR_DATE": f"{at} +0000", "GIT_COMMITTER_DATE": f"{at} +0000",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@t"}
    subprocess.run(["git", "-C", str(repo), "add", name], check=True)
    subprocess.run(["git", "-C", str(repo), "commit", "-q", "-m", name], check=True, env=env)
    return subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"], check=True, capture_output=True,
                          text=True).stdout.strip()


HOUR = 3600


# The hours before HEAD of each commit the session made before it.
@pytest.mark.parametrize("session", [[], [0.5, 1.0, 2.5], [3.9]])
def test_a_commit_on_main_is_taken_against_the_landing_before_its_session(lint, tmp_path, session):
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    head_at = 1_800_000_000
    commit(tmp_path, "old", head_at - 30 * HOUR)
    landed = commit(tmp_path, "landed", head_at - 5 * HOUR)
    for i, hours in enumerate(sorted(session, reverse=True)):
        commit(tmp_path, f"s{i}", head_at - int(hours * HOUR))
    commit(tmp_path, "head", head_at)
    base, how = lint.lint_base()
    assert base == landed, how


def test_a_line_with_nothing_older_than_a_session_has_no_base(lint, tmp_path):
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    commit(tmp_path, "first", 1_800_000_000 - HOUR)
    commit(tmp_path, "head", 1_800_000_000)
    assert lint.lint_base()[0] is None


def test_the_landing_ci_names_is_an_ancestor_of_head():
    root = SCRIPT.parents[1]

    def git(*args):
        return subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True)

    if git("rev-parse", "--is-shallow-repository").stdout.strip() != "false":
        pytest.skip("no full git history here")
    names = [line.strip() for line in (root / ".ci" / "last-landing").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert len(names) == 1, names
    assert git("rev-parse", "--verify", "-q", f"{names[0]}^{{commit}}").returncode == 0, names[0]
    assert git("merge-base", "--is-ancestor", names[0], "HEAD").returncode == 0, names[0]
