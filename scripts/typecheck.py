#!/usr/bin/env python3
"""Type checks of the stub: `mypy --strict` and basedpyright in strict mode over the built
stub and tests/typing/user_script.py, a user's script over the README's surfaces.

Usage: scripts/typecheck.py [--build DIR] [--script FILE]

Both run in a scratch folder that holds the stubs as the package `corvexa` (the installed
stub package's layout: __init__.pyi and util.pyi) beside the script, with the settings of
tests/typing/mypy.ini and tests/typing/pyrightconfig.json, so `import corvexa` finds the
stubs and nothing else of the tree. Exits non-zero when either checker
reports an error.
"""
from __future__ import annotations

import argparse
import shutil
import subprocess
import os
import sys
import sysconfig
import tempfile
import time
from pathlib import Path
from typing import NamedTuple

ROOT = Path(__file__).resolve().parent.parent
TYPING = ROOT / "tests" / "typing"
SCRIPT = TYPING / "user_script.py"
CONFIGS = ("mypy.ini", "pyrightconfig.json")


class Verdict(NamedTuple):
    checker: str
    ok: bool
    output: str


def commands() -> dict[str, list[str]] | None:
    """The command of each checker, or None when one is not installed."""
    # The one beside this interpreter (its virtual environment's bin/) first.
    pyright = shutil.which("basedpyright",
                           path=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))
    try:
        import mypy  # noqa: F401
    except ImportError:
        return None
    if pyright is None:
        return None
    return {"mypy": [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "corvexa", "user_script.py"],
            # The packages of this interpreter, not those of whichever python PATH finds.
            "basedpyright": [pyright, "-p", "pyrightconfig.json", "--pythonpath", sys.executable]}


def stubs_of(build: Path) -> tuple[Path, Path]:
    """The module's stub and the `util` submodule's, as the build writes them."""
    return build / "python" / "corvexa.pyi", build / "python" / "corvexa-util.pyi"


def check(stubs: tuple[Path, Path], script_text: str) -> list[Verdict]:
    """Both checkers over the stubs and a script of `script_text`."""
    cmds = commands()
    if cmds is None:
        raise SystemExit("typecheck: mypy or basedpyright not found (scripts/bootstrap --lint installs them)")
    with tempfile.TemporaryDirectory(prefix="corvexa-typecheck-") as tmp:
        scratch = Path(tmp)
        (scratch / "corvexa").mkdir()
        shutil.copyfile(stubs[0], scratch / "corvexa" / "__init__.pyi")
        shutil.copyfile(stubs[1], scratch / "corvexa" / "util.pyi")
        (scratch / "user_script.py").write_text(script_text)
        for name in CONFIGS:
            shutil.copyfile(TYPING / name, scratch / name)
        verdicts = []
        for checker, cmd in cmds.items():
            proc = subprocess.run(cmd, cwd=scratch, capture_output=True, text=True)
            verdicts.append(Verdict(checker, proc.returncode == 0, (proc.stdout + proc.stderr).strip()))
        return verdicts


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--script", type=Path, default=SCRIPT)
    args = ap.parse_args()
    stubs = stubs_of((ROOT / args.build).resolve())
    for stub in stubs:
        if not stub.exists():
            sys.exit(f"typecheck: {stub} is missing; build the corvexa_stub target first")
    started = time.monotonic()
    verdicts = check(stubs, args.script.read_text())
    for v in verdicts:
        if not v.ok:
            print(v.output)
        print(f"{v.checker}: {'clean' if v.ok else 'errors'}")
    print(f"typecheck: {time.monotonic() - started:.0f}s")
    return 0 if all(v.ok for v in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
