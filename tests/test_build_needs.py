"""What a machine without the build's needs is told: configuring stops before anything
compiles with one message that names every missing piece and the Debian packages that
bring them, and the pages' install line brings everything that message can ask for."""
import os
import re
import shutil
import subprocess
import sys
import tomllib
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NEEDS = (ROOT / "cmake" / "BuildNeeds.cmake").read_text()

LIBRARIES = {  # what the message names, and the package it asks for
    "fmt": "libfmt-dev",
    "OpenSSL 3": "libssl-dev",
    "nlohmann_json": "nlohmann-json3-dev",
    "Asio (standalone)": "libasio-dev",
    "zstd": "libzstd-dev",
    "nghttp2": "libnghttp2-dev",
}


def apt_line(page: str) -> list[str]:
    """The packages of a page's `apt-get install` block, its continuation lines joined."""
    text = (ROOT / page).read_text()
    block = re.search(r"^    apt-get install ((?:.*\\\n)*.*)$", text, re.M).group(1)
    return block.replace("\\\n", " ").split()


def configure(tmp_path: Path, python: Path, env: dict[str, str], *defines: str) -> subprocess.CompletedProcess:
    cmake = shutil.which("cmake")
    ninja = shutil.which("ninja")
    if cmake is None or ninja is None:
        pytest.skip("needs cmake and ninja")
    # Only the tools' own directories and the system's on PATH: nothing else to find there.
    path = os.pathsep.join(dict.fromkeys([str(Path(cmake).resolve().parent), str(Path(ninja).resolve().parent),
                                          "/usr/bin", "/bin"]))
    run_env = {"PATH": path, "HOME": str(tmp_path), "LANG": "C.UTF-8", **env}
    return subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path / "tree"), "-G", "Ninja",
                           f"-DPython_EXECUTABLE={python}", *defines],
                          env=run_env, capture_output=True, text=True, timeout=120)


def bare_python(tmp_path: Path) -> Path:
    """An interpreter with nothing installed: no nanobind, no certifi."""
    venv.create(tmp_path / "bare", with_pip=False)
    return tmp_path / "bare" / "bin" / "python"


@pytest.mark.parametrize("case", ["no compiler, no pkg-config", "a compiler, no libraries"])
def test_a_machine_without_the_needs_is_told_all_of_them_at_once(tmp_path, case):
    empty = tmp_path / "empty"
    empty.mkdir()
    if case == "no compiler, no pkg-config":
        # The libraries are then looked for by their headers, none of them in the places left.
        run = configure(tmp_path, bare_python(tmp_path), {"CXX": str(empty / "g++")},
                        f"-DPKG_CONFIG_EXECUTABLE={empty / 'pkg-config'}",
                        "-DCMAKE_SYSTEM_IGNORE_PREFIX_PATH=/usr;/usr/local")
        named = ["a C++23 compiler, g++ 12 or newer (none found)", "the Python packages nanobind certifi for "]
        packages = ["g++"]
        # An interpreter of the system keeps its headers under the prefixes left out.
        if "the development headers of Python" in run.stderr:
            named.append("the development headers of Python 3.")
            packages.append("python3-dev")
        named.append("pkg-config")
        packages.append("pkg-config")
    else:
        # Every find rerooted in an empty directory: what the build's own finds would miss.
        compiler = shutil.which("g++") or pytest.skip("needs g++")
        run = configure(tmp_path, Path(sys.executable), {"PKG_CONFIG_LIBDIR": str(empty)},
                        f"-DCMAKE_CXX_COMPILER={compiler}", f"-DCMAKE_FIND_ROOT_PATH={empty}",
                        *(f"-DCMAKE_FIND_ROOT_PATH_MODE_{kind}=ONLY" for kind in ("INCLUDE", "LIBRARY", "PACKAGE")))
        named = ["the development headers of Python 3."]
        packages = ["python3-dev"]
    out = run.stderr
    assert run.returncode != 0, run.stdout
    assert out.count("CMake Error") == 1, out
    assert "Building" not in run.stdout
    lines = re.findall(r"^\s+- (.*)$", out, re.M)
    expected = named + [f"{name} (its development files: " for name in LIBRARIES]
    assert len(lines) == len(expected), lines
    assert all(line.startswith(text) for line, text in zip(lines, expected)), (lines, expected)
    assert f"{len(expected)} of the things its build needs are missing" in out, out
    asked = re.search(r"apt-get install (.*)", out).group(1).split()
    assert asked == packages + list(LIBRARIES.values()), asked


def test_the_pages_install_line_brings_every_package_the_check_asks_for():
    # The message's apt line is a subset of the pages' one line; the two pages agree.
    page = apt_line("docs/pypi.md")
    assert page == apt_line("docs/development.md")
    asked = set(re.findall(r'_corvexa_need\("[^"]*"\s+([\w.+-]+)\)', NEEDS))
    asked |= set(re.findall(r'^\s*(?:foreach\(_lib\s+)?"[^";]+;([\w.+-]+);', NEEDS, re.M))
    assert set(LIBRARIES.values()) <= asked
    # python3, asked for when CMake finds no interpreter, comes with python3-dev.
    assert asked - {"python3"} <= set(page), asked - set(page)
    assert {"python3-venv", "cmake", "pkg-config", "g++"} <= set(page)
    text = " ".join((ROOT / "docs" / "pypi.md").read_text().split())
    for need in ("g++ 12 or newer", "CMake 3.24 or newer", "pkg-config", "Python 3.11 or newer", "Asio", "nghttp2",
                 "OpenSSL 3", "zstd", "nlohmann-json", "fmt"):
        assert need in text, need


def test_the_known_builds_are_the_roots_the_sdist_check_builds_in():
    # The pip page's "known to build" names the Debian releases scripts/sdist-check runs.
    text = " ".join((ROOT / "docs" / "pypi.md").read_text().split())
    known = re.findall(r"Debian (1\d)(?:'s)? \(g\+\+", text)
    script = (ROOT / "scripts" / "sdist-check").read_text()
    suites = re.search(r'^SUITES=\$\{SUITES:-([^}]*)\}', script, re.M).group(1).split()
    assert sorted(known) == ["12", "13"], known
    assert sorted(suites) == ["bookworm", "trixie"]


def test_the_cmake_the_pages_name_is_the_one_pip_fetches_and_the_check_asks_for():
    # "CMake 3.24 or newer (pip fetches one when the machine's is older or missing)": the
    # version scikit-build-core is told to provide, the one the check holds an older CMake to.
    skbuild = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    assert skbuild["cmake"]["version"] == ">=3.24"
    assert "if(CMAKE_VERSION VERSION_LESS 3.24)" in NEEDS
    for page in ("docs/pypi.md", "docs/development.md"):
        text = " ".join((ROOT / page).read_text().split())
        assert "CMake 3.24 or newer (pip fetches one when the machine's is older or missing)" in text, page
