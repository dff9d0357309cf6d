"""The base CI's lint takes a landing against: on main, everything a session may have
committed before HEAD, not its last commit alone; the landing .ci/last-landing names only
when it is the one the work started from, and never one later than what HEAD's line shows by
itself; and every unit when what runs CMake changed."""

import importlib.util
import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "lint.py"


@pytest.fixture
def lint(monkeypatch, tmp_path):
    spec = importlib.util.spec_from_file_location("lint_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "ROOT", tmp_path)
    monkeypatch.delenv("CORVEXA_LINT_BASE", raising=False)
    return module


def commit(repo: Path, name: str, at: int, files: dict[str, str] | None = None) -> str:
    """A commit named `name` writing `files` (by default a file `name` holding its name)."""
    for path, text in (files or {name: name}).items():
        (repo / path).parent.mkdir(parents=True, exist_ok=True)
        (repo / path).write_text(text)
    env = {**os.environ, "GIT_AUTHOR_DATE": f"{at} +0000", "GIT_COMMITTER_DATE": f"{at} +0000",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@t"}
    subprocess.run(["git", "-C", str(repo), "add", *(files or {name: name})], check=True)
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


LANDING = ".ci/last-landing"


def landing_file(name: str, comment: str = "# The landing this session's work starts from.") -> dict[str, str]:
    return {LANDING: f"{comment}\n{name}\n"}


# Each session below starts from `landed`, ten hours before its last commit; the session
# before it wrote the file naming `before`. A step is a commit: the work's file of its name
# (the first changes backoff.cpp), and the landing file when it names a commit, given by
# its step's name, under a comment. The steps are seconds apart, unless a step gives the
# hours before the last one it was committed.
COMMENT = "# The landing this session's work starts from."
LANDING_CASES = [
    ("the session's first commit names the tip it was committed on",
     [("backoff.cpp", "landed", COMMENT), ("second", None, None)], "landed"),
    ("a later commit rewords the comment only",
     [("backoff.cpp", "landed", COMMENT), ("second", "landed", "# Reworded.")], "landed"),
    ("a session that leaves the file as it was", [("backoff.cpp", None, None)], "before"),
    ("a later commit names the work's first commit",
     [("backoff.cpp", "landed", COMMENT), ("second", None, None), ("third", "backoff.cpp", COMMENT)], None),
    # Its writer follows it, but the name is of the work: the landing before the session
    # is taken, and the work is checked.
    ("the second commit names the first, its own first parent",
     [("backoff.cpp", None, None), ("second", "backoff.cpp", COMMENT)], "landed"),
    ("a session longer than a session's hours names its landing",
     [("backoff.cpp", "landed", COMMENT, 6), ("second", None, None, 5), ("third", None, None)], "landed"),
]


@pytest.mark.parametrize("steps, taken", [c[1:] for c in LANDING_CASES], ids=[c[0] for c in LANDING_CASES])
def test_the_named_landing_is_taken_only_when_its_writer_follows_it(lint, tmp_path, steps, taken):
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    at = 1_800_000_000  # the last step
    made = {"before": commit(tmp_path, "before", at - 30 * HOUR)}
    commit(tmp_path, "previous session", at - 29 * HOUR, landing_file(made["before"]))
    made["landed"] = commit(tmp_path, "landed", at - 10 * HOUR)
    for i, (name, names, comment, *hours) in enumerate(steps):
        files = {name: name, **(landing_file(made[names], comment) if names else {})}
        made[name] = commit(tmp_path, name, at - int(hours[0] * HOUR) if hours else at - len(steps) + 1 + i, files)
    if taken is None:
        with pytest.raises(SystemExit, match="but the commit that wrote it"):
            lint.lint_base(LANDING)
        return
    base, how = lint.lint_base(LANDING)
    assert base == made[taken], how


def test_a_landing_named_within_a_session_of_the_one_before_gives_way_to_that_one(lint, tmp_path):
    # A session that began an hour after the landing before it: what its line shows older
    # than a session is that landing's own predecessor, and the lint takes the older.
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    at = 1_800_000_000
    older = commit(tmp_path, "older", at - 30 * HOUR)
    landed = commit(tmp_path, "landed", at - 2 * HOUR)
    commit(tmp_path, "first", at - HOUR, landing_file(landed))
    commit(tmp_path, "head", at)
    base, how = lint.lint_base(LANDING)
    assert base == older, how


def test_the_landing_file_counts_as_committed_only(lint, tmp_path, monkeypatch):
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    landed = commit(tmp_path, "landed", 1_800_000_000 - 10 * HOUR)
    monkeypatch.setenv("CORVEXA_LINT_BASE", landed)  # the file, when it names one, wins
    (tmp_path / ".ci").mkdir()
    (tmp_path / LANDING).write_text(landed + "\n")
    with pytest.raises(SystemExit, match="no commit wrote that"):
        lint.lint_base(LANDING)
    first = commit(tmp_path, "first", 1_800_000_001, landing_file(landed))
    assert lint.lint_base(LANDING)[0] == landed
    (tmp_path / LANDING).write_text(first + "\n")
    with pytest.raises(SystemExit, match="edited since HEAD"):
        lint.lint_base(LANDING)
    # A commit the clone lacks leaves no base: every unit is checked.
    commit(tmp_path, "second", 1_800_000_002, landing_file("0123456789abcdef0123456789abcdef01234567"))
    assert lint.lint_base(LANDING)[0] is None
    # Without a name in the file the other ways to a base hold.
    commit(tmp_path, "third", 1_800_000_003, {LANDING: "# nothing named\n"})
    assert lint.lint_base(LANDING)[0] == landed


MAKEFILE = """CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
configure:
\tcmake -S . -B build -G Ninja $(CMAKE_FLAGS)
test:
\tpytest -q tests
"""


# What a change writes over the base, and the units it reaches (each unit reads only its own
# source here).
DRIVER_CASES = [
    ("a flag added to the Makefile's CMAKE_FLAGS",
     {"Makefile": MAKEFILE.replace("=Release", "=Release -DCMAKE_CXX_FLAGS=-Wshadow")}, ["a.cpp", "b.cpp"]),
    ("a flag written into the configure command", {"Makefile": MAKEFILE.replace("-G Ninja ", "-G Ninja -DX=1 ")},
     ["a.cpp", "b.cpp"]),
    ("a variable the Makefile exports", {"Makefile": "export CXXFLAGS = -O1\n" + MAKEFILE}, ["a.cpp", "b.cpp"]),
    ("a Makefile change that leaves the configure command", {"Makefile": MAKEFILE.replace("-q", "-q -rs")}, []),
    ("a change to CI's script", {".ci/run": "#!/bin/sh\nexport CXXFLAGS=-O1\nmake build\n"}, ["a.cpp", "b.cpp"]),
    ("a source", {"core/a.cpp": "int a = 2;\n"}, ["a.cpp"]),
]


@pytest.mark.parametrize("change, reached", [c[1:] for c in DRIVER_CASES], ids=[c[0] for c in DRIVER_CASES])
def test_what_runs_cmake_reaches_the_units_its_change_may_recompile(lint, tmp_path, monkeypatch, change, reached):
    repo = tmp_path / "repo"
    monkeypatch.setattr(lint, "ROOT", repo)
    subprocess.run(["git", "init", "-q", "-b", "main", str(repo)], check=True)
    base = commit(repo, "landed", 1_800_000_000, {"Makefile": MAKEFILE, ".ci/run": "#!/bin/sh\nmake build\n",
                                                 "core/a.cpp": "int a = 1;\n", "core/b.cpp": "int b = 1;\n"})
    commit(repo, "change", 1_800_000_001, change)
    monkeypatch.setenv("CORVEXA_LINT_BASE", base)
    units = [(repo / "core" / name).resolve() for name in ("a.cpp", "b.cpp")]
    monkeypatch.setattr(lint, "unit_dependencies", lambda build: {u: {u} for u in units})
    got, why = lint.changed_units(tmp_path / "build", tmp_path / "build" / "lint", units)
    assert [u.name for u in got] == reached, why


def test_the_landing_ci_names_is_the_one_this_work_started_from(lint, monkeypatch):
    root = SCRIPT.parents[1]
    monkeypatch.setattr(lint, "ROOT", root)

    def git(*args):
        return subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True)

    if git("rev-parse", "--is-shallow-repository").stdout.strip() != "false":
        pytest.skip("no full git history here")
    if git("diff", "--quiet", "HEAD", "--", LANDING).returncode != 0:
        pytest.skip(f"{LANDING} is edited and not committed yet")
    names = [line.strip() for line in (root / LANDING).read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert len(names) == 1, names
    assert git("merge-base", "--is-ancestor", names[0], "HEAD").returncode == 0, names[0]
    base, how = lint.lint_base(LANDING)
    # The named landing, or an older one when HEAD's line shows one older than a session.
    assert base is not None and git("merge-base", "--is-ancestor", base, names[0]).returncode == 0, how
