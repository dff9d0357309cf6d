"""The build tree's settings that CMake decides once: warnings as errors follows the
environment of a tree's first configure and stays put on every later one."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

pytestmark = [pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake"),
              pytest.mark.tree]  # the tree, not the module: runs once


def configure(source: Path, tree: Path, ci: str | None, *defines: str) -> bool:
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    subprocess.run(["cmake", "-S", str(source), "-B", str(tree), *defines], env=env, check=True,
                   capture_output=True, text=True, timeout=120)
    cache = (tree / "CMakeCache.txt").read_text()
    return "CORVEXA_WERROR_EFFECTIVE:INTERNAL=ON" in cache


@pytest.fixture()
def source(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.24)\nproject(probe LANGUAGES NONE)\n"
        f'list(APPEND CMAKE_MODULE_PATH "{ROOT / "cmake"}")\ninclude(CompilerWarnings)\n')
    return src


@pytest.mark.parametrize("first_ci, later_ci, define, werror", [
    # The first configure's environment decides, and a later one without CI keeps it.
    ("true", None, None, [True, True]),
    ("true", "false", None, [True, True]),
    (None, "true", None, [False, False]),
    ("0", "1", None, [False, False]),
    # Asked for on the command line, the setting changes either way.
    ("true", None, "-DCORVEXA_WERROR=OFF", [True, False]),
    (None, None, "-DCORVEXA_WERROR=ON", [False, True]),
])
def test_warnings_as_errors_is_decided_at_the_first_configure(source, tmp_path, first_ci, later_ci, define,
                                                              werror):
    tree = tmp_path / "build"
    seen = [configure(source, tree, first_ci), configure(source, tree, later_ci, *([define] if define else []))]
    assert seen == werror
