"""The README's Python examples, run as written against the local peers.

They are written for the production service, so the `corvexa` they import is the module
with two names replaced: `Client(...)` and `Config.production()` give a client and a
config that reach the local login, historical, streaming and flat-file peers through the
settings only code can make, as the other tests set them. The first example makes
`client`; each later one starts from the names it left, as a reader takes them."""
from __future__ import annotations

import ast
import asyncio
import json
import re
import sys
import time
import types
from pathlib import Path

import pytest

import corvexa
from peers.orva_chunks import b64, quote_chunks
from peers.process import stop_peer
from support.local_peers import client_config, start_announcing, streaming_config

sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))
import flatfile_blob  # noqa: E402

README = Path(__file__).resolve().parents[1] / "README.md"
ROWS = 3
# The examples wait ten seconds for live events; the peers answer at once.
SLEEP_CAP = 0.5


def examples() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


@pytest.fixture
def flatfile_peer(kesta_cert_dir, tmp_path):
    # The streaming and flat-file connections share one pin, so both peers serve one leaf.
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


@pytest.fixture
def local_corvexa(auvrel, orva, peer, flatfile_peer, common, tmp_path):
    """The module as the examples see it: every client and config reaches the peers."""
    auvrel.reset()
    orva.scenario({"GetOptionHistoryQuote": [{"chunks": b64(quote_chunks(common, 1, ROWS))}]})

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
    module.Client = lambda *args, config=None, **kwargs: corvexa.Client(*args, config=config or production(),
                                                                         **kwargs)
    return module


def run(code: str, names: dict) -> None:
    compiled = compile(code, str(README), "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    result = eval(compiled, names)
    if asyncio.iscoroutine(result):
        asyncio.run(result)


def test_the_readme_examples_run(local_corvexa, peer, tmp_path, monkeypatch):
    blocks = examples()
    assert len(blocks) == 5, "the examples are the README's ```python blocks"
    monkeypatch.setitem(sys.modules, "corvexa", local_corvexa)
    monkeypatch.chdir(tmp_path)
    real_sleep, real_async_sleep = time.sleep, asyncio.sleep
    monkeypatch.setattr(time, "sleep", lambda s: real_sleep(min(s, SLEEP_CAP)))
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: real_async_sleep(min(s, SLEEP_CAP), *a))
    # Each subscription is answered with a first tick of its kind for the contract.
    tick = {"quote": dict(msg="quote", bid=5, price_type=10, full=True),
            "trade": dict(msg="trade", price=7, size=1, price_type=10, full=True)}
    peer.subscribe_answers({"code": 0, "contract_id": 1, "after": [dict(tick["quote"], id=1)]},
                           {"code": 0},
                           {"code": 0, "contract_id": 1, "after": [dict(tick["trade"], id=1)]},
                           {"code": 0, "contract_id": 2, "after": [dict(tick["trade"], id=2)]})

    printed = []
    names: dict = {}

    def record(*values):
        printed.extend(values)
        # The batch loop runs as long as the stream: the first batch is enough here.
        if values and type(values[0]).__name__ == "DataFrame" and "reader" in names:
            names["reader"].close()

    names["print"] = record
    run(blocks[0], names)
    after_first = dict(names)
    for block in blocks[1:]:
        names.clear()
        names.update(after_first)
        run(block, names)

    frames = [v for v in printed if type(v).__name__ == "DataFrame"]
    assert frames[0].shape[0] == ROWS and len(frames) == 2
    assert any(isinstance(v, corvexa.Quote) for v in printed) and any(isinstance(v, corvexa.Trade) for v in printed)
    assert (tmp_path / "out" / "day.jsonl").read_text()
