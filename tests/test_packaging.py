"""What a user following the README relies on: the build steps that run Python keep the
interpreter environment pip's isolated build gives them, the extras bring what the
conversions that name them need, and the README and docs/ name only what the module has."""
import ast
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import corvexa

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("CORVEXA_BUILD_DIR", ROOT / "build")).resolve()  # the build commands name it absolute


def test_the_stub_step_keeps_the_callers_python_path(tmp_path):
    # pip's isolated build reaches nanobind through a sitecustomize on PYTHONPATH; a step
    # that replaced PYTHONPATH would lose it and fail on a machine without a system nanobind.
    if not (BUILD / "build.ninja").exists() or shutil.which("ninja") is None:
        pytest.skip("needs the Ninja build tree")
    stub = BUILD / "python" / "corvexa.pyi"
    command = subprocess.run(["ninja", "-C", str(BUILD), "-t", "commands", "-s", str(stub.relative_to(BUILD))],
                             capture_output=True, text=True, check=True).stdout.strip()
    out = tmp_path / "corvexa.pyi"
    assert str(stub) in command
    site = tmp_path / "site"
    site.mkdir()
    marker = tmp_path / "seen"
    (site / "sitecustomize.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run(command.replace(str(stub), str(out)), shell=True, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert marker.exists(), "the stub step ran without the caller's PYTHONPATH"
    assert out.read_text() == stub.read_text()


def test_the_classifiers_name_what_the_wheels_serve():
    # The versions the pip page promises wheels for, the wheels' one platform and the stub
    # package; the licence is left to the owner.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    classifiers = project["classifiers"]
    page = (ROOT / "docs" / "pypi.md").read_text()
    promised = re.search(r"There are wheels for CPython ([\d., and]+)", page).group(1)
    versions = re.findall(r"3\.\d+", promised)
    assert versions == ["3.11", "3.12", "3.13", "3.14", "3.15"], promised
    assert {f"Programming Language :: Python :: {v}" for v in versions} <= set(classifiers)
    assert project["requires-python"] == f">={versions[0]}"
    assert {"Typing :: Typed", "Operating System :: POSIX :: Linux"} <= set(classifiers)
    assert sum(c.startswith("Development Status :: ") for c in classifiers) == 1
    assert not [c for c in classifiers if c.startswith("License")]


def test_each_conversion_extra_brings_pyarrow():
    # to_pandas() and to_polars() both go through to_arrow(); the install command their
    # error texts give must be enough for the conversion that raised it.
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    for extra in ("arrow", "pandas", "polars"):
        names = {req.split(">")[0].split("=")[0].split("[")[0].strip() for req in extras[extra]}
        assert "pyarrow" in names, extra


def test_the_install_hints_name_this_distribution_and_its_extras():
    # A user without pandas is told `pip install corvexa-py[pandas]`: that has to be this
    # project's distribution, with that extra.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    sources = [p.read_text() for p in (ROOT / "python" / "src").rglob("*.[ch]pp")]
    hints = {hint for text in sources for hint in re.findall(r"pip install ([\w.-]+)\[(\w+)\]", text)}
    assert {extra for _, extra in hints} == {"pandas", "polars"}
    assert {name for name, _ in hints} == {project["name"]}
    assert {extra for _, extra in hints} <= set(project["optional-dependencies"])


def test_the_docs_name_only_factories_the_module_has():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    named = {(page.name, cls, attr) for page in pages
             for cls, attr in re.findall(r"(?:corvexa\.|`)([A-Z]\w*)\.([a-z_]\w*)\(", page.read_text())}
    missing = sorted(f"{page}: {cls}.{attr}" for page, cls, attr in named
                     if not hasattr(getattr(corvexa, cls, None), attr))
    assert not missing, missing
    assert {("pypi.md", "Client", "from_env"), ("usage.md", "Config", "from_dotenv")} <= named


def _canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _imports(path: Path) -> set[str]:
    """The absolute imports of a file, dotted, with the packages importlib.resources opens."""
    names: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names |= {node.module} | {f"{node.module}.{alias.name}" for alias in node.names}
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "files"
              and node.args and isinstance(node.args[0], ast.Constant)):
            names.add(str(node.args[0].value))  # importlib.resources.files("pkg")
    return names


def test_the_peers_and_pandas_extras_bring_every_package_the_demo_and_its_peers_import():
    # `corvexa-py[peers,pandas]` is how an installed wheel gets the demo and the local peers
    # to run; a package the extras lack stops them on such a machine. Followed from the
    # demo, every peer script and the code generator the peers' stub build runs
    # (tools/gen/main.py, a process of its own), through the local modules they import.
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    brought = {_canonical(re.split(r"[<>=!~\[ ]", req, maxsplit=1)[0]) for req in extras["peers"] + extras["pandas"]}
    tests, gen = ROOT / "tests", ROOT / "tools" / "gen"

    def local(name: str, importer: Path) -> Path | None:
        parts = name.split(".")
        for base in (tests, importer.parent):  # `peers.x` / `support.x`, or a sibling run as a script
            for candidate in (base.joinpath(*parts).with_suffix(".py"), base.joinpath(*parts, "__init__.py")):
                if candidate.is_file():
                    return candidate
        return None

    todo = [ROOT / "scripts" / "demo.py", gen / "main.py", *sorted((tests / "peers").glob("*.py"))]
    seen: set[Path] = set()
    third_party: set[str] = set()
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for name in _imports(path):
            found = local(name, path)
            top = name.split(".")[0]
            if found is not None:
                todo.append(found)
            elif local(top, path) is not None:
                pass  # a name from a local module (`from builders import Builder`)
            elif top not in sys.stdlib_module_names and top not in {"__future__", "corvexa", "peers", "support"}:
                third_party.add(top)
    distributions = importlib.metadata.packages_distributions()
    missing = sorted(top for top in third_party
                     if not {_canonical(d) for d in distributions.get(top, [top])} & brought)
    assert not missing, missing
    # The scan sees them: the peers' own, the generator's root bundle, the demo's frames.
    assert {"grpc", "grpc_tools", "h2", "zstandard", "cryptography", "certifi", "pandas"} <= third_party
    assert gen / "gen_roots.py" in seen
