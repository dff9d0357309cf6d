"""The type checks of `make lint` (scripts/typecheck.py) find a wrong call: a scratch copy of
tests/typing/user_script.py with deliberate mistakes is rejected by both checkers, at the
lines of the mistakes."""
from __future__ import annotations

import importlib
import pathlib
import re
import subprocess
import sys
from importlib import metadata

import pytest

import corvexa
from support.pages import page_text

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.append(str(ROOT / "scripts"))
typecheck = importlib.import_module("typecheck")

pytestmark = pytest.mark.skipif(typecheck.commands() is None,
                                reason="mypy or basedpyright is not installed (scripts/bootstrap --lint installs them)")

# Each line a mistake a user makes, with what it is.
WRONG_CALLS = [
    ('    client.market_data.option_history_quote("SPY", "20240119", day="20240102")', "a keyword the pull lacks"),
    ('    util.timestamp_ms("20240701", 34_200_000)', "a str where an int goes"),
    ('    client.flat_files.option_eod("20240102", "csv")', "an argument too many"),
    ('    rows: corvexa.StringList = client.market_data.stock_history_eod("AAPL", "20240102", "20240131")',
     "the wrong result type"),
    ("    client.stream.start_streaming(lambda event: print(event.bid))", "a callback that takes only quotes"),
    ('    count: str = client.streaming(on_event).__enter__().panic_count()', "a session method's result type"),
    ('    client.stream.subscribe(corvexa.Contract.stock("SPY"))', "a contract where a subscription goes"),
    ('    corvexa.Contract.option("SPY", expiration=datetime.date(2026, 12, 18), strike=550, right="C")',
     "a date where an option's expiration takes text"),
    # A misspelt name on each class that forwards names at run time.
    ('    corvexa.AsyncClient(corvexa.Credentials.from_env(), corvexa.Config.production())'
     '.option_histroy_quote_async("SPY", "20240119")', "a misspelt awaitable method"),
    ('    corvexa.MarketDataClient(corvexa.Credentials.from_env(), corvexa.Config.production())'
     '.stock_histroy_eod("AAPL", "20240102", "20240105")', "a misspelt market-data method"),
    ('    client.streaming(on_event).__enter__().subscrbe(corvexa.Contract.stock("SPY").quote())',
     "a misspelt session method"),
    ('    corvexa.MarketDataClient(corvexa.Credentials.from_env(), corvexa.Config.production()).subscribe',
     "a streaming name the market-data client refuses"),
    ('    asyncio.create_task(client.market_data.option_history_quote_builder("SPY", "20240119").stream_async(print))',
     "a future where create_task takes a coroutine"),
]


def test_both_checkers_report_each_wrong_call_at_its_line():
    script = (ROOT / "tests" / "typing" / "user_script.py").read_text()
    lines = script.rstrip("\n").split("\n")
    lines += ["", "", "def wrong(client: corvexa.Client) -> None:"]
    wrong_lines = {}
    for call, what in WRONG_CALLS:
        lines.append(call)
        wrong_lines[len(lines)] = what
    stubs = typecheck.stubs_of(pathlib.Path(corvexa.__file__).parent.parent)
    verdicts = typecheck.check(stubs, "\n".join(lines) + "\n")
    for v in verdicts:
        assert not v.ok, f"{v.checker} accepted the wrong calls"
        # mypy writes `user_script.py:LINE: error`, basedpyright `user_script.py:LINE:COL - error`.
        reported = {int(n) for n in re.findall(r"user_script\.py:(\d+):(?:\d+ -)? ?error", v.output)}
        missed = {line: what for line, what in wrong_lines.items() if line not in reported}
        assert not missed, f"{v.checker} missed {missed}:\n{v.output}"
        assert reported <= set(wrong_lines), f"{v.checker} reported lines that are right:\n{v.output}"


def _installed(distribution: str) -> bool:
    try:
        metadata.distribution(distribution)
    except metadata.PackageNotFoundError:
        return False
    return True


def _stub_package(into: pathlib.Path) -> None:
    """The built stubs written as the package `into` (`corvexa` or `corvexa-stubs`)."""
    into.mkdir()
    stubs = typecheck.stubs_of(pathlib.Path(corvexa.__file__).parent.parent)
    for stub, name in zip(stubs, ("__init__.pyi", "util.pyi")):
        (into / name).write_text(stub.read_text())


def _mypy_strict(where: pathlib.Path, *flags: str) -> str:
    """What `mypy --strict` says of `where`/script.py."""
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *flags, "script.py"],
                         cwd=where, capture_output=True, text=True)
    return run.stdout


@pytest.mark.skipif(not _installed("pandas-stubs"), reason="pandas-stubs is not installed")
def test_pandas_types_reach_a_checker_only_with_pandas_stubs(tmp_path):
    # docs/pypi.md: with pandas-stubs (which scripts/bootstrap --lint installs) a wrong use
    # of what to_pandas() returns is an error; without stubs for pandas it is `Any`.
    page = page_text("docs/pypi.md")
    assert "`pandas-stubs`" in page and "`Any`" in page
    _stub_package(tmp_path / "corvexa")
    (tmp_path / "script.py").write_text("import corvexa\n\n\ndef f(quotes: corvexa.QuoteTickList) -> None:\n"
                                        "    reveal_type(quotes.to_pandas())\n"
                                        "    quotes.to_pandas().no_such_method()\n")
    typed = _mypy_strict(tmp_path)
    assert 'script.py:5: note: Revealed type is "pandas.core.frame.DataFrame"' in typed, typed
    assert "script.py:6: error" in typed, typed
    untyped = _mypy_strict(tmp_path, "--no-site-packages", "--ignore-missing-imports")
    assert 'script.py:5: note: Revealed type is "Any"' in untyped and "script.py:6: error" not in untyped, untyped


@pytest.mark.skipif(not _installed("pyarrow-stubs"), reason="pyarrow-stubs is not installed")
def test_a_strict_script_that_imports_pyarrow_passes_only_with_pyarrow_stubs(tmp_path):
    # docs/pypi.md: pyarrow has no types of its own, so `mypy --strict` fails a script's
    # `import pyarrow`, its one error, until `pyarrow-stubs` is installed. The script is
    # checked against an environment of its own that holds the installed corvexa stub
    # package and pyarrow, then pyarrow-stubs too.
    page = page_text("docs/pypi.md")
    assert "`pyarrow-stubs`" in page and "`mypy --strict`" in page
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    where = "import sysconfig; print(sysconfig.get_path('purelib'))"
    site = pathlib.Path(subprocess.run([env / "bin" / "python", "-c", where], check=True, capture_output=True,
                                       text=True).stdout.strip())
    installed = pathlib.Path(importlib.import_module("pyarrow").__file__).parent.parent
    for name in ("pyarrow", "numpy"):
        (site / name).symlink_to(installed / name)
    _stub_package(site / "corvexa-stubs")
    (tmp_path / "script.py").write_text("import pyarrow\n\nimport corvexa\n\n\n"
                                        "def f(quotes: corvexa.QuoteTickList) -> pyarrow.Table:\n"
                                        "    table = quotes.to_arrow()\n    reveal_type(table)\n    return table\n")
    in_env = ("--python-executable", str(env / "bin" / "python"))
    untyped = _mypy_strict(tmp_path, *in_env)
    assert [line for line in untyped.splitlines() if ": error:" in line] == [
        'script.py:1: error: Skipping analyzing "pyarrow": module is installed, but missing library stubs or py.typed '
        "marker  [import-untyped]"], untyped
    assert 'script.py:8: note: Revealed type is "Any"' in untyped, untyped
    (site / "pyarrow-stubs").symlink_to(installed / "pyarrow-stubs")
    typed = _mypy_strict(tmp_path, *in_env)
    assert "Success: no issues found" in typed and 'Revealed type is "pyarrow.' in typed, typed
    assert 'Revealed type is "Any"' not in typed, typed
