"""Smoke run of an installed wheel (`make wheel-check`).

    python scripts/wheel_smoke.py --python VENV/bin/python

Run by the developers' interpreter, which has what the local peers need, it starts the
login and ORVA peers and runs itself again under `--python`, the interpreter of a
virtual environment holding only the wheel, its `pandas` extra and mypy. There it imports
`corvexa` (from the environment, not from a build tree), checks `__version__`, that the
distribution `corvexa-py` of that version installed it, that the module exports nothing
but its entry point, that its errors reach Python and name types as CPython does, pulls option quotes from the peers
and converts them to pandas, checks that the wheel carries no library beyond those the module
links, and has mypy check a typed use of it against the installed stub.
"""
from __future__ import annotations

import argparse
import operator
import re
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = "corvexa-py"
CHUNKS, ROWS_PER_CHUNK = 2, 500
# What the module links as shared libraries beside the C runtime and the unwinder (OpenSSL,
# zstd, libstdc++ and fmt are linked in); anything more in the wheel is a dependency nobody
# meant to ship.
CARRIED_LIBRARIES = {"libnghttp2"}
# mypy finds the installed stub package and types a streaming client entered with `async with`.
TYPED_USE = """
import corvexa

async def main() -> None:
    creds = corvexa.Credentials.from_api_key("key")
    async with corvexa.StreamingClient(creds, corvexa.Config.production()) as streaming:
        streaming.start_streaming(print)
"""


def drive(python: str, login_tls_dir: Path | None) -> int:
    sys.path.insert(0, str(ROOT / "tests"))
    from peers import orva_stubs
    from peers.orva_chunks import b64, quote_chunks
    from support.local_peers import AuvrelPeer, OrvaPeer

    chunks = quote_chunks(orva_stubs.load().common, CHUNKS, ROWS_PER_CHUNK)
    with AuvrelPeer.started(login_tls_dir) as login, OrvaPeer.started() as orva:
        orva.scenario({"GetOptionHistoryQuote": [{"chunks": b64(chunks)}]})
        return subprocess.run([python, __file__, "--login-url", login.url, "--orva-port", str(orva.port)],
                              timeout=300).returncode


def check(login_url: str, orva_port: int) -> int:
    import corvexa

    venv = Path(sys.prefix).resolve()
    where = Path(corvexa.__file__).resolve()
    assert venv in where.parents, f"corvexa came from {where}, not from the environment {venv}"
    version = re.search(r"project\(corvexa\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert corvexa.__version__ == version, (corvexa.__version__, version)
    # Installed under the name the conversions' error texts give (`pip install corvexa-py[pandas]`).
    dist = metadata.distribution(DISTRIBUTION)
    assert dist.version == version, (dist.version, version)
    assert any(where == Path(dist.locate_file(f)).resolve() for f in dist.files), f"{DISTRIBUTION} does not own {where}"
    # A bare machine has no binutils; the check on the build machine ran it on the same wheel.
    if shutil.which("nm"):
        nm = subprocess.run(["nm", "-D", "--defined-only", str(where)], capture_output=True, text=True, check=True)
        exported = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
        assert exported == ["PyInit_corvexa"], f"the module exports {len(exported)} symbols: {exported[:10]}"
    # The libraries the repaired wheel carries: only those the module calls.
    carried = sorted(p.name for p in where.parent.glob("corvexa_py.libs/*"))
    assert {re.sub(r"-[0-9a-f]{8}\..*", "", n) for n in carried} <= CARRIED_LIBRARIES, f"the wheel carries {carried}"

    # The library's errors are C++ exceptions thrown and caught inside the module, whose
    # libstdc++ is its own: one has to reach Python as the library's error class.
    try:
        corvexa.Credentials.from_file(str(venv / "no-such-credentials"))
    except corvexa.ConfigError as e:
        assert "no-such-credentials" in str(e), e
    else:
        raise AssertionError("a missing credentials file raised nothing")

    # The module names a wrong argument's type as CPython does (tp_name), which the
    # stable-ABI module works out rather than reads: CPython's own message for the same
    # object is the reference.
    class Local:
        pass

    import decimal
    for value in (1.5, None, Local(), re.compile("x"), decimal.Decimal(1), corvexa.Config.production(),
                  corvexa.SecType.STOCK):
        try:
            operator.index(value)
        except TypeError as e:
            expected = str(e)
        else:
            raise AssertionError(f"{value!r} is an index")
        try:
            corvexa.Config.production().market_data_port = value
        except TypeError as e:
            assert str(e) == f"argument 'port': {expected}", (str(e), expected)
        else:
            raise AssertionError(f"{value!r} was taken as a port")

    sys.path.insert(0, str(ROOT / "tests"))
    from support.local_peers import client_config

    config = client_config(SimpleNamespace(url=login_url, ca_pem=None), SimpleNamespace(ca_pem=None, port=orva_port))
    with corvexa.Client(api_key="smoke-key", config=config) as client:
        quotes = client.market_data.option_history_quote("SPY", "20240119", strike="475", right="call",
                                                         date="20240102")
        frame = quotes.to_pandas()
    assert frame.shape[0] == CHUNKS * ROWS_PER_CHUNK, frame.shape
    typed = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "-c", TYPED_USE], capture_output=True,
                           text=True, cwd=venv)
    assert typed.returncode == 0, f"mypy on the installed stub:\n{typed.stdout}{typed.stderr}"
    print(f"{DISTRIBUTION} {dist.version}: corvexa from {where}, carrying {', '.join(carried) or 'no libraries'}; "
          f"{frame.shape[0]} rows to pandas, stub found by mypy")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", help="the interpreter of the environment the wheel is installed in")
    # An HTTPS login whose CA (DIR/ca.pem) the check gives the client nowhere: the
    # installed module has to find it in the system's trust store.
    ap.add_argument("--login-tls-dir", type=Path)
    ap.add_argument("--login-url")
    ap.add_argument("--orva-port", type=int)
    args = ap.parse_args()
    if args.python:
        return drive(args.python, args.login_tls_dir)
    return check(args.login_url, args.orva_port)


if __name__ == "__main__":
    sys.exit(main())
