"""The builder families of the endpoint table agree with the query layouts."""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "gen"))

import builders  # noqa: E402
from tables import load_endpoints  # noqa: E402


def by_endpoint():
    return {name: fam for fam in builders.load_builders() for name in fam.endpoints}


def test_every_builder_endpoint_has_one_family():
    families = builders.load_builders()
    endpoints = [name for fam in families for name in fam.endpoints]
    constructors = [c for fam in families for c in fam.constructors()]
    assert len(endpoints) == len(set(endpoints)) == 53
    assert len(constructors) == 57
    _, all_endpoints = load_endpoints()
    plain_lists = {ep.name for ep in all_endpoints} - set(endpoints)
    assert plain_lists == {"stock_list_symbols", "stock_list_dates", "option_list_symbols", "option_list_expirations",
                           "option_list_strikes", "index_list_symbols", "index_list_dates"}


def test_starting_values():
    fams = by_endpoint()
    assert fams["option_history_trade_quote"].defaults["exclusive"] is True
    assert fams["stock_history_trade_quote"].defaults["exclusive"] is True
    assert fams["option_snapshot_greeks_all"].defaults["use_market_value"] is False
    assert fams["option_history_greeks_eod"].defaults["underlyer_use_nbbo"] is False
    assert fams["option_history_quote"].defaults == {"strike": "*", "right": "both", "interval": "1s",
                                                     "start_time": "09:30:00", "end_time": "16:00:00"}
    assert fams["stock_snapshot_quote"].required == ["symbols"]
    for name in ("option_history_ohlc", "option_history_greeks_all", "option_snapshot_trade"):
        assert "max_dte" not in fams[name].params, name
    assert "max_dte" in fams["option_history_trade_greeks_all"].params
    assert sorted(c for fam in builders.load_builders() for c in fam.constructors() if c.endswith("_stream")) == [
        "option_history_quote_stream", "option_history_trade_stream", "stock_history_quote_stream",
        "stock_history_trade_stream"]
