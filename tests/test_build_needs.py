"""What a machine without the build's needs is told: configuring stops before anything
compiles with one message that names every missing piece, every version older than the
build needs with the one it needs, and the Debian packages that bring the missing ones;
the pages' install line brings everything that message can ask for, and the pages name
the floors the check holds a machine to."""
import os
import re
import shutil
import subprocess
import sys
import tomllib
import venv
from pathlib import Path

import pytest
from support.pages import page_text

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once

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
# The libraries' rows in the check: name, package, header, how it is found, floor.
ROWS = re.findall(r'^\s*(?:foreach\(_lib\s+)?"([^";]+);([\w.+-]+);([^;]+);([^;]+);([^";]+)"', NEEDS, re.M)
FLOORS = {name: floor for name, _, _, _, floor in ROWS if floor != "-"}
PAGE_NAMES = {"fmt": "fmt", "OpenSSL 3": "OpenSSL", "nlohmann_json": "nlohmann-json", "Asio (standalone)": "Asio",
              "zstd": "zstd", "nghttp2": "nghttp2"}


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
                           f"-DPython_EXECUTABLE={python}", f"-DCMAKE_MAKE_PROGRAM={ninja}", *defines],
                          env=run_env, capture_output=True, text=True, timeout=120)


def bare_python(tmp_path: Path) -> Path:
    """An interpreter with nothing installed: no nanobind, no certifi."""
    venv.create(tmp_path / "bare", with_pip=False)
    return tmp_path / "bare" / "bin" / "python"


def no_compiler(tmp_path: Path) -> str:
    """A toolchain file under which CMake's own search for a C++ compiler finds none (it
    looks only in an empty directory), with CXX unset: the -D that sets it."""
    empty = tmp_path / "no-programs"
    empty.mkdir(exist_ok=True)
    toolchain = tmp_path / "no-compiler.cmake"
    toolchain.write_text(f"set(CMAKE_FIND_ROOT_PATH {empty})\nset(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY)\n")
    return f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"


def installed(prefix: Path, versions: dict[str, str]) -> Path:
    """A prefix laid out as Debian's -dev packages install the libraries under /usr: the
    headers that declare each version, fmt's and nlohmann-json's CMake package files, zstd's
    and nghttp2's pkg-config files, and (empty) OpenSSL archives for CMake's FindOpenSSL."""
    usr = prefix / "usr"
    files: dict[str, str] = {}

    def parts(name: str) -> list[int]:
        return [int(n) for n in versions[name].split(".")]

    fmt = parts("fmt")
    files["include/fmt/format.h"] = '#include "core.h"\n'
    files["include/fmt/core.h"] = f"#define FMT_VERSION {fmt[0] * 10000 + fmt[1] * 100 + fmt[2]}\n"
    asio = parts("Asio (standalone)")
    files["include/asio.hpp"] = "#include <asio/version.hpp>\n"
    files["include/asio/version.hpp"] = f"#define ASIO_VERSION {asio[0] * 100000 + asio[1] * 100 + asio[2]}\n"
    ssl = parts("OpenSSL 3")
    files["include/openssl/ssl.h"] = "#include <openssl/opensslv.h>\n"
    files["include/openssl/opensslv.h"] = (
        f"# define OPENSSL_VERSION_NUMBER  0x{ssl[0]:x}{ssl[1]:02x}{ssl[2]:02x}00fL\n"
        f'# define OPENSSL_VERSION_TEXT    "OpenSSL {versions["OpenSSL 3"]}  11 Sep 2023"\n')
    files["lib/libssl.a"] = files["lib/libcrypto.a"] = ""
    nl = parts("nlohmann_json")
    files["include/nlohmann/json.hpp"] = "".join(
        f"#define NLOHMANN_JSON_VERSION_{part} {n}\n" for part, n in zip(("MAJOR", "MINOR", "PATCH"), nl))
    zs = parts("zstd")
    files["include/zstd.h"] = "".join(
        f"#define ZSTD_VERSION_{part}    {n}\n" for part, n in zip(("MAJOR", "MINOR", "RELEASE"), zs))
    files["lib/pkgconfig/libzstd.pc"] = (f"prefix={usr}\nincludedir=${{prefix}}/include\nlibdir=${{prefix}}/lib\n"
                                         f"Name: zstd\nDescription: zstd\nVersion: {versions['zstd']}\n"
                                         "Libs: -L${libdir} -lzstd\nCflags: -I${includedir}\n")
    files["include/nghttp2/nghttp2.h"] = '#include <nghttp2/nghttp2ver.h>\n'
    files["include/nghttp2/nghttp2ver.h"] = f'#define NGHTTP2_VERSION "{versions["nghttp2"]}"\n'
    files["lib/pkgconfig/libnghttp2.pc"] = files["lib/pkgconfig/libzstd.pc"].replace("zstd", "nghttp2").replace(
        versions["zstd"], versions["nghttp2"])
    for package, name in (("fmt", "fmt"), ("nlohmann_json", "nlohmann_json")):
        files[f"lib/cmake/{package}/{package}-config.cmake"] = ""
        files[f"lib/cmake/{package}/{package}-config-version.cmake"] = (
            f'set(PACKAGE_VERSION "{versions[name]}")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n')
    for relative, text in files.items():
        (usr / relative).parent.mkdir(parents=True, exist_ok=True)
        (usr / relative).write_text(text)
    return usr


# Versions below each floor (fmt as Ubuntu 22.04 has it), and each floor itself; nghttp2 has none.
TOO_OLD = {"fmt": "8.1.1", "OpenSSL 3": "1.1.1", "nlohmann_json": "3.7.3", "Asio (standalone)": "1.18.1",
           "zstd": "1.3.8", "nghttp2": "1.0.0"}
NEW_ENOUGH = {"fmt": "9.0.0", "OpenSSL 3": "3.0.0", "nlohmann_json": "3.9.0", "Asio (standalone)": "1.22.0",
              "zstd": "1.4.0", "nghttp2": "1.0.0"}


def needs(run: subprocess.CompletedProcess) -> tuple[list[str], str]:
    """The lines of the one message and its text with CMake's line wrapping undone."""
    assert run.returncode != 0, run.stdout
    assert run.stderr.count("CMake Error") == 1, run.stderr
    assert "Building" not in run.stdout
    return re.findall(r"^\s+- (.*)$", run.stderr, re.M), " ".join(run.stderr.split())


def rerooted(root: Path) -> list[str]:
    """Every find of the build rerooted in <root>: what its own finds would see there."""
    return [f"-DCMAKE_FIND_ROOT_PATH={root}",
            *(f"-DCMAKE_FIND_ROOT_PATH_MODE_{kind}=ONLY" for kind in ("INCLUDE", "LIBRARY", "PACKAGE"))]


def too_old_line(name: str, where: Path) -> str:
    short = name.split()[0]
    return f"{name} (found {short} {TOO_OLD[name]}, needs {FLOORS[name]} or newer) in {where}"


@pytest.mark.parametrize("libraries", ["absent", "too old"])
@pytest.mark.parametrize("case", ["no compiler, no pkg-config", "a compiler"])
def test_a_machine_without_the_needs_is_told_all_of_them_at_once(tmp_path, case, libraries):
    empty = tmp_path / "empty"
    empty.mkdir()
    old = installed(tmp_path / "old", TOO_OLD)
    if case == "no compiler, no pkg-config":
        # The libraries are then looked for by their headers, none of them in the system's
        # places, and the versions read from the headers.
        defines = [no_compiler(tmp_path), f"-DPKG_CONFIG_EXECUTABLE={empty / 'pkg-config'}",
                   "-DCMAKE_SYSTEM_IGNORE_PREFIX_PATH=/usr;/usr/local"]
        if libraries == "too old":
            defines.append(f"-DCMAKE_PREFIX_PATH={old}")
        run = configure(tmp_path, bare_python(tmp_path), {}, *defines)
        named = ["a C++23 compiler, g++ 12 or newer (none found)", "the Python packages nanobind certifi for "]
        packages = ["g++"]
        # An interpreter of the system keeps its headers under the prefixes left out.
        if "the development headers of Python" in run.stderr:
            named.append("the development headers of Python 3.")
            packages.append("python3-dev")
        named.append("pkg-config")
        packages.append("pkg-config")
        where = {name: old / "include" for name in LIBRARIES}
    else:
        # Every find rerooted: in an empty directory, or in the old libraries' prefix, found
        # as the build's own finds would find them (CMake packages, FindOpenSSL, pkg-config).
        compiler = shutil.which("g++") or pytest.skip("needs g++")
        root = old.parent if libraries == "too old" else empty
        run = configure(tmp_path, Path(sys.executable), {"PKG_CONFIG_LIBDIR": str(old / "lib" / "pkgconfig")
                                                         if libraries == "too old" else str(empty)},
                        f"-DCMAKE_CXX_COMPILER={compiler}", *rerooted(root))
        named = ["the development headers of Python 3."]
        packages = ["python3-dev"]
        where = {"fmt": old / "lib" / "cmake" / "fmt", "OpenSSL 3": old / "include",
                 "nlohmann_json": old / "lib" / "cmake" / "nlohmann_json", "Asio (standalone)": old / "include",
                 "zstd": old / "lib" / "pkgconfig"}
    lines, text = needs(run)
    if libraries == "absent":
        expected = named + [f"{name} (its development files: " for name in LIBRARIES]
        packages += list(LIBRARIES.values())
        assert f"{len(expected)} of the things its build needs are missing." in text, text
    else:
        # Each version older than the floor is named with it; an old one is not installed
        # again, and nghttp2 has no floor.
        expected = named + [too_old_line(name, where[name]) for name in FLOORS]
        assert f"{len(expected)} of the things its build needs are missing or too old." in text, text
        assert "What is too old needs a newer version than the one found" in text, text
    assert len(lines) == len(expected), lines
    assert all(line.startswith(want) for line, want in zip(lines, expected)), (lines, expected)
    asked = re.search(r"apt-get install (.*)", run.stderr).group(1).split()
    assert asked == packages, asked


def test_a_version_found_too_old_is_looked_for_again_at_the_next_configure(tmp_path):
    # The same tree configured again once newer libraries come first: none is still taken
    # from what the first configure kept in its cache.
    compiler = shutil.which("g++") or pytest.skip("needs g++")
    runs = []
    for versions in (TOO_OLD, NEW_ENOUGH):
        usr = installed(tmp_path / ("old" if versions is TOO_OLD else "new"), versions)
        pkgconfig = {"PKG_CONFIG_LIBDIR": str(usr / "lib" / "pkgconfig")}
        run = configure(tmp_path, Path(sys.executable), pkgconfig, f"-DCMAKE_CXX_COMPILER={compiler}",
                        *rerooted(usr.parent))
        runs.append(needs(run)[0])
    assert len(runs[0]) == 1 + len(FLOORS), runs[0]
    assert runs[1] == runs[0][:1] and runs[1][0].startswith("the development headers of Python 3."), runs[1]


@pytest.mark.parametrize("kind", ["no program", "not a compiler"])
def test_a_cxx_naming_no_usable_compiler_is_named_with_its_value(tmp_path, kind):
    # CMake takes the compiler that CXX names and no other: with g++ installed, the message
    # names CXX and asks for nothing to be installed.
    shutil.which("g++") or pytest.skip("needs g++")
    if kind == "no program":
        cxx = str(tmp_path / "gone" / "g++-13")
        why = "names no program here"
    else:
        cxx = str(tmp_path / "cc")
        Path(cxx).write_text("#!/bin/sh\nexit 1\n")
        Path(cxx).chmod(0o755)
        why = f"names {cxx}, which CMake could not use to compile C++"
    lines, text = needs(configure(tmp_path, Path(sys.executable), {"CXX": cxx}))
    assert lines == [f'a C++23 compiler, g++ 12 or newer (CXX="{cxx}" {why}: set CXX to a C++23 compiler, '
                     "or unset it)"], lines
    assert "apt-get" not in text, text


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
    text = page_text("docs/pypi.md")
    for need in ("g++ 12 or newer", "CMake 3.24 or newer", "pkg-config", "Python 3.11 or newer", "Asio", "nghttp2",
                 "OpenSSL 3", "zstd", "nlohmann-json", "fmt"):
        assert need in text, need


def test_the_pages_name_the_floors_the_check_holds_a_machine_to():
    assert [name for name, *_ in ROWS] == list(LIBRARIES) == list(PAGE_NAMES)
    gxx = re.search(r"CMAKE_CXX_COMPILER_VERSION VERSION_LESS (\d+)\)", NEEDS).group(1)
    python = re.search(r"find_package\(Python ([\d.]+) ", NEEDS).group(1)
    for page in ("docs/pypi.md", "docs/development.md"):
        text = page_text(page)
        assert f"g++ {gxx} or newer" in text and f"Python {python} or newer" in text, page
        packages = re.search(r"the development packages of (.*?), or newer versions of them", text).group(1)
        named = dict(re.findall(r"([\w-]+)(?: ([\d.]+))?(?:,| and|$)", packages))
        assert named == {PAGE_NAMES[name]: FLOORS.get(name, "") for name in LIBRARIES}, (page, named)


def test_the_known_builds_are_the_roots_the_sdist_check_builds_in():
    # The pip page's "known to build" names the Debian releases scripts/sdist-check runs.
    text = page_text("docs/pypi.md")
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
        text = page_text(page)
        assert "CMake 3.24 or newer (pip fetches one when the machine's is older or missing)" in text, page
