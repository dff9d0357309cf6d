"""The Python examples of the README and of the pages under docs/, run as written against
the local peers, and the endpoint table of docs/usage.md checked against the module.

The examples are written for the production service, so the `corvexa` they import is the
module with its client factories and `Config.production()` replaced: they give clients and
configs that reach the local login, historical, streaming and flat-file peers through the
settings only code can make, as the other tests set them. What a user would set outside
the code is set here the same way: `VELQUOR_API_KEY` in the environment. The historical
peer answers every endpoint with a few rows, and each streaming subscription with quotes
and trades of its contract. A page's blocks run in order in one namespace, as a reader
takes them."""
from __future__ import annotations

import ast
import asyncio
import builtins
import json
import pickle
import re
import sys
import time
import types
from pathlib import Path

import pytest

import corvexa
from peers.orva_chunks import b64, table_chunk
from peers.process import stop_peer
from support.endpoint_cases import CASES
from support.local_peers import client_config, start_announcing, streaming_config
from support.pages import page_text
from support.pulls import chunks_for

sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))
import flatfile_blob  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
ROWS = 3
# Some examples wait ten seconds for live events; the peers answer at once.
SLEEP_CAP = 0.5
# Ticks the streaming peer sends after each subscription: this many quotes and trades.
TICKS = 12


def examples(page: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", (ROOT / page).read_text(), re.S | re.M)


@pytest.fixture(scope="module")
def flatfile_peer(kesta_cert_dir, tmp_path_factory):
    # The streaming and flat-file connections share one pin, so both peers serve one leaf.
    tmp_path = tmp_path_factory.mktemp("flatfiles")
    blobs = tmp_path / "blobs"
    flatfile_blob.write_fixtures(blobs)
    files = {f"{sec}/{req}/20240102": str(blobs / f"{name}.blob")
             for name, sec, req in (("option_eod", "OPTION", 1), ("stock_trade_quote", "STOCK", 207))}
    scenario = tmp_path / "flatfile-scenario.json"
    scenario.write_text(json.dumps({"files": files, "connections": [{}]}))
    proc, lines = start_announcing(["flatfile_peer.py", "--tls", str(kesta_cert_dir), "--scenario", str(scenario)],
                                   20.0)
    yield int(lines["PORT"])
    stop_peer(proc)


def every_endpoint_answers(common) -> dict:
    """The historical peer's scenario: ROWS rows of its own shape for every endpoint."""
    table = {}
    for name, case in CASES.items():
        if case.column is not None:
            chunks = [table_chunk(common, [case.column], [[("text", t)] for t in ("SPY", "AAPL", "20240119")])]
        else:
            chunks = chunks_for(common, name, [ROWS])
        table[case.rpc] = [{"chunks": b64(chunks)}]
    return table


def ticks(contract_id: int) -> list[dict]:
    """Quotes and trades of one contract, every field sent (price type 10: the integer is
    the price)."""
    out = []
    for i in range(TICKS):
        out.append(dict(msg="quote", id=contract_id, ms_of_day=34_200_000 + i, bid=5 + i, ask=7 + i, price_type=10,
                        full=True))
        out.append(dict(msg="trade", id=contract_id, ms_of_day=34_200_000 + i, price=6 + i, size=1, price_type=10,
                        full=True))
    return out


class _Factory:
    """A client class whose constructors reach the peers unless given a config."""

    def __init__(self, real, production):
        self._real, self._production = real, production

    def __call__(self, *args, config=None, **kwargs):
        return self._real(*args, config=config or self._production(), **kwargs)

    def from_env(self, config=None, **kwargs):
        return self._real.from_env(config or self._production(), **kwargs)

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.fixture
def local_corvexa(auvrel, orva, peer, flatfile_peer, common, tmp_path, monkeypatch):
    """The module as the examples see it: every client and config reaches the peers."""
    auvrel.reset()
    orva.scenario(every_endpoint_answers(common))
    # More answers than any page subscribes; each subscription gets a contract id of its own.
    peer.subscribe_answers(*({"code": 0, "contract_id": k, "after": ticks(k)} for k in range(1, 21)))
    for var in ("MARKET_DATA_TYPE", "STREAMING_TYPE", "MARKET_DATA_HOST", "MARKET_DATA_PORT", "STREAMING_HOST",
                "STREAMING_PORT", "AUVREL_URL", "CLIENT_TYPE"):
        monkeypatch.delenv(f"VELQUOR_{var}", raising=False)
    monkeypatch.setenv("VELQUOR_API_KEY", "test-key")

    def production():
        config = client_config(auvrel, orva, config=streaming_config(peer, tmp_path))
        config._flatfile_hosts = [f"127.0.0.1:{flatfile_peer}"]
        config._streaming_allowed_hosts = ["localhost", "127.0.0.1"]
        return config

    class Config:
        def __getattr__(self, name):
            return getattr(corvexa.Config, name)

    module = types.ModuleType("corvexa")
    module.__getattr__ = lambda name: getattr(corvexa, name)
    module.Config = Config()
    module.Config.production = production
    module.Client = _Factory(corvexa.Client, production)
    return module


def run(code: str, names: dict, page: str) -> None:
    compiled = compile(code, str(ROOT / page), "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    result = eval(compiled, names)
    if asyncio.iscoroutine(result):
        asyncio.run(result)


def frames(printed):
    return [v for v in printed if type(v).__name__ == "DataFrame"]


def texts(printed):
    return [v for v in printed if isinstance(v, str)]


def of(printed, cls):
    return [v for v in printed if isinstance(v, cls)]


def check_readme(printed, names, tmp_path):
    assert [f.shape[0] for f in frames(printed)] == [ROWS]
    assert any(type(v).__name__ == "Table" and v.num_rows for v in printed), "the EOD bars as an Arrow table"
    assert "login refused:" in texts(printed)


def check_pypi(printed, names, tmp_path):
    assert len(of(printed, corvexa.Quote)) == 10, "the ten quotes the streaming example waits for"
    assert names["rows"] >= 20, "the batch loop ends on its row count"
    assert "bad argument:" in texts(printed)
    assert names["rows_seen"] and sum(names["rows_seen"]) == len(names["trades"])
    assert (tmp_path / "stock-tq.csv").read_text()
    assert all(f.shape[0] for f in frames(printed))


def check_usage(printed, names, tmp_path):
    assert frames(printed)[0].shape[0] == ROWS and len(frames(printed)) == 2
    # The awaitables gathered and in a TaskGroup, and the stream stopped in its one handler call.
    stopped = next(i for i, v in enumerate(printed) if isinstance(v, str) and v == "stopped after")
    assert printed[stopped - 4:stopped + 3] == [ROWS] * 4 + ["stopped after", 1, "handler call"]
    assert of(printed, corvexa.Quote) and of(printed, corvexa.Trade)
    assert (tmp_path / "out" / "day.jsonl").read_text()
    # The listed subscriptions are new objects: found by their key alone.
    by_identity = next(i for i, v in enumerate(printed) if isinstance(v, str) and v == "found by identity")
    assert printed[by_identity - 1:by_identity + 3] == [False, "found by identity", 2, "found by key"]
    # The chain, every subscription of it held by the session.
    chained = next(i for i, v in enumerate(printed) if isinstance(v, str) and v == "subscribed")
    assert printed[chained - 1] == 400


def check_streaming(printed, names, tmp_path):
    assert names["total"] == ROWS
    asyncio.run(names["pull"](names["client"].market_data))
    assert names["total"] == 2 * ROWS


# Each page: the number of its ```python blocks, whether each block goes on from the names
# the earlier ones left (else from those the first left: usage.md's examples rebind
# `client` to an AsyncClient they close), and what running them must have shown.
PAGES = {
    "README.md": (2, True, check_readme),
    "docs/pypi.md": (12, True, check_pypi),
    "docs/usage.md": (8, False, check_usage),
    "docs/streaming.md": (2, True, check_streaming),
}


@pytest.mark.parametrize("page", PAGES)
def test_the_examples_run(page, local_corvexa, auvrel, tmp_path, monkeypatch):
    count, chained, check = PAGES[page]
    blocks = examples(page)
    assert len(blocks) == count, f"the examples are the page's ```python blocks: {blocks}"
    monkeypatch.setitem(sys.modules, "corvexa", local_corvexa)
    monkeypatch.chdir(tmp_path)
    real_sleep, real_async_sleep = time.sleep, asyncio.sleep
    monkeypatch.setattr(time, "sleep", lambda s: real_sleep(min(s, SLEEP_CAP)))
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: real_async_sleep(min(s, SLEEP_CAP), *a))

    printed = []
    names: dict = {}

    def record(*values):
        printed.extend(values)
        # usage.md's batch loop runs as long as the stream: its first batch is enough here.
        if page == "docs/usage.md" and frames(values) and "reader" in names:
            names["reader"].close()

    names["print"] = record
    if page == "docs/streaming.md":
        # The page starts from a client the reader already has.
        names["client"] = local_corvexa.Client(api_key="test-key")
    first: dict = {}
    try:
        for i, block in enumerate(blocks):
            if i and not chained:
                names.clear()
                names.update(first)
            if '"not-a-key"' in block:
                auvrel.script({"status": 401})  # how the login answers a key it does not know
            run(block, names, page)
            first = first or dict(names)
        check(printed, names, tmp_path)
    finally:
        if isinstance(first.get("client"), corvexa.Client):
            first["client"].close()


def _table_rows(text: str) -> dict[str, list[str]]:
    """The endpoint rows of a Markdown table: each endpoint named in its second cell, with
    the row's form cells."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 7:
            continue
        for name in re.findall(r"`(\w+)`", cells[1]):
            assert name not in rows, f"{name} is in the table twice"
            rows[name] = cells[2:]
    return rows


def test_the_usage_table_gives_every_endpoint_its_forms():
    # A family row that claims a form an endpoint lacks (or misses one it has) would send a
    # user to a method that is not there.
    text = (ROOT / "docs" / "usage.md").read_text()
    section = text[text.index("## The endpoints by family and form"):text.index("Outside the endpoint table")]
    rows = _table_rows(section)
    assert set(rows) == set(CASES), sorted(set(rows) ^ set(CASES))
    view = corvexa.MarketDataView
    for name, (blocking, awaitable, builder, stream, arrow) in rows.items():
        builder_class = getattr(corvexa, "".join(p.capitalize() for p in name.split("_")) + "Builder")
        assert (blocking, awaitable, builder) == ("yes", "yes", "yes"), name
        assert all(hasattr(view, n) for n in (name, f"{name}_async", f"{name}_builder")), name
        assert (stream == "yes") == hasattr(builder_class, "stream"), name
        plain = getattr(view, name).__doc__.splitlines()[0].rsplit("->", 1)[1].strip().startswith("list[")
        assert arrow == ("builder's `list()`" if plain else "result"), name


def test_the_error_table_names_every_exception_class_as_the_module_has_it():
    # The pip page's table is what a user writes `except` clauses from: every class of the
    # module once, with the bases and aliases it really has.
    text = (ROOT / "docs" / "pypi.md").read_text()
    section = text[text.index("## Errors"):text.index("## One example per family")]
    rows = [line.split("|")[1].strip() for line in section.splitlines() if line.startswith("| `")]
    classes = {n for n in corvexa.__all__ if isinstance(getattr(corvexa, n), type)
               and issubclass(getattr(corvexa, n), corvexa.VelquorError) and getattr(corvexa, n).__name__ == n}
    named = [re.match(r"`(\w+)`", row).group(1) for row in rows]
    assert sorted(named) == sorted(classes)
    claims = []
    for row, name in zip(rows, named):
        cls = getattr(corvexa, name)
        for base in re.findall(r"\((?:also )?an? `(\w+)`\)", row):
            claims.append(name)
            assert issubclass(cls, getattr(corvexa, base, None) or getattr(builtins, base)), row
        for alias in re.findall(r"alias `(?:corvexa\.)?(\w+)`", row):
            claims.append(name)
            assert getattr(corvexa, alias) is cls, row
    assert sorted(claims) == ["DeadlineExceededError", "InvalidCredentialsError", "InvalidParameterError",
                              "NotFoundError"], "the scan sees the bases and aliases the table gives"



def test_what_the_usage_page_says_beside_its_table_is_what_the_methods_declare():
    # The kinds the at-time, snapshot, list and calendar methods take and answer; the time
    # of day's forms on the wire are held by tests/test_at_time.py.
    text = page_text("docs/usage.md")
    beside = text[text.index("What the table does not show:"):]
    signatures = {name: getattr(corvexa.MarketDataView, name).__doc__.splitlines()[0] for name in CASES}

    def params(name: str) -> dict[str, str]:
        args = ast.parse(f"def {signatures[name]}: ...").body[0].args
        return {a.arg: ast.unparse(a.annotation) for a in args.args + args.kwonlyargs if a.annotation}

    def answer(name: str) -> str:
        return signatures[name].rsplit("->", 1)[1].strip()

    at_time = [n for n in CASES if "_at_time_" in n]
    assert len(at_time) == 5 and "time of day (`time_of_day`)" in beside
    assert all(params(n)["time_of_day"].startswith("str | datetime.time") for n in at_time)
    snapshots = [n for n in CASES if n.startswith(("stock_snapshot_", "index_snapshot_"))]
    assert len(snapshots) == 7 and "one symbol or a list of them (`symbols`)" in beside
    assert all(params(n)["symbols"] == "str | typing.Sequence[str]" for n in snapshots)
    lists = [n for n in CASES if "_list_" in n]
    assert "answer with a `StringList`, and `option_list_contracts` with an `OptionContractList`" in beside
    assert {n: answer(n) for n in lists} == {n: "OptionContractList" if n == "option_list_contracts" else "StringList"
                                             for n in lists}
    assert "the calendar methods a plain list of `CalendarDay`" in beside
    assert {answer(n) for n in CASES if n.startswith("calendar_")} == {"list[CalendarDay]"}
    assert "the option snapshot methods answer a plain list of rows" in beside
    assert all(answer(n).startswith("list[") for n in CASES if n.startswith("option_snapshot_"))


def test_the_key_the_pages_give_a_subscription_cannot_be_pickled_as_they_say():
    key = "sub.kind, sub.contract, sub.sec_type"
    usage, pypi = page_text("docs/usage.md"), page_text("docs/pypi.md")
    assert f"return {key}" in usage
    assert "The key holds that `Contract` or `SecType`, and like them it cannot be pickled" in usage
    assert f"`({key})`, since a `Contract` compares by value. Such a key cannot be pickled" in pypi
    for sub, holds in [(corvexa.Contract.stock("SPY").quote(), "Contract"),
                       (corvexa.SecType.OPTION.full_trades(), "SecType")]:
        # (The stable-ABI module's classes give their module in the name.)
        with pytest.raises(TypeError, match=rf"cannot pickle '(corvexa\.)?{holds}' object"):
            pickle.dumps(eval(key, {"sub": sub}))


def test_the_defaults_the_pages_give_are_the_configs(monkeypatch):
    for var in ("VELQUOR_MARKET_DATA_TYPE", "VELQUOR_STREAMING_TYPE"):
        monkeypatch.delenv(var, raising=False)
    config = corvexa.Config.production()
    given = []
    for page in PAGES:
        text = page_text(page)
        given += re.findall(r"`Config\.(\w+)` \((\d+) MiB by default", text)
    assert len(given) == 2
    assert all(getattr(config, name) == int(mib) << 20 for name, mib in given), given
