"""Typed lists to pyarrow, pandas and polars: schemas, nulls, projection and symbols."""
from __future__ import annotations

import math
import subprocess
import sys
import types

import pyarrow as pa
import pytest

import corvexa as cx
import _corvexa_testing as hooks
from peers.orva_chunks import chunk_bytes, set_cell

I32, I64, F64, UTF8 = pa.int32(), pa.int64(), pa.float64(), pa.string()


def fields(table):
    return [(f.name, f.type, f.nullable) for f in table.schema]


def test_importing_corvexa_imports_no_data_frame_package():
    code = "import sys, corvexa; print(sorted(m for m in ('pyarrow', 'pandas', 'polars') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_full_trade_table_schema_values_and_nulls():
    rows = [cx.TradeTick(ms_of_day=1, exchange=0, price=float("nan"), expiration=20250117, strike=0.0, right="C"),
            cx.TradeTick(ms_of_day=2, condition=41, strike=500.0)]
    table = cx.TradeTickList(rows).to_arrow()
    table.validate(full=True)
    assert table.schema.metadata is None
    assert fields(table) == [
        ("ms_of_day", I32, False), ("sequence", I32, False), ("ext_condition1", I32, True),
        ("ext_condition2", I32, True), ("ext_condition3", I32, True), ("ext_condition4", I32, True),
        ("condition", I32, True), ("size", I32, False), ("exchange", I32, True), ("price", F64, False),
        ("condition_flags", I32, False), ("price_flags", I32, False), ("volume_type", I32, False),
        ("records_back", I32, False), ("date", I32, False), ("expiration", I32, True), ("strike", F64, True),
        ("right", UTF8, True)]
    d = table.to_pydict()
    assert d["exchange"] == [0, None] and d["condition"] == [None, 41]
    assert d["expiration"] == [20250117, None] and d["strike"] == [0.0, None] and d["right"] == ["C", None]
    assert math.isnan(d["price"][0]) and table.column("price").null_count == 0


@pytest.mark.parametrize("list_cls,names,types", [
    (cx.OhlcTickList, ["volume", "count"], [I64, I64]),
    (cx.CalendarDayList, ["date", "open_time", "close_time", "status"], [I32, I32, I32, UTF8]),
    (cx.OptionContractList, ["symbol", "expiration", "strike", "right"], [UTF8, I32, F64, UTF8]),
    (cx.InterestRateTickList, ["date", "rate"], [I32, F64]),
    (cx.GreeksAllTickList, ["lambda"], [F64]),
])
def test_empty_lists_give_zero_row_tables_of_every_column(list_cls, names, types):
    table = list_cls().to_arrow()
    table.validate(full=True)
    assert table.num_rows == 0
    assert (table.column_names[0] == "symbol") == (list_cls is cx.OptionContractList)
    got = {f.name: f.type for f in table.schema}
    assert [got[n] for n in names] == types
    if list_cls in (cx.CalendarDayList, cx.OptionContractList, cx.InterestRateTickList):
        assert not any(f.nullable for f in table.schema)


def test_every_list_exports_its_full_column_set():
    for name in dir(cx):
        if name.endswith("TickList") or name in ("OptionContractList", "CalendarDayList"):
            row_cls = getattr(cx, name[: -len("List")])
            kwargs = {"status": "open"} if row_cls is cx.CalendarDay else {}
            table = getattr(cx, name)([row_cls(**kwargs)] * 3).to_arrow()
            table.validate(full=True)
            assert table.num_rows == 3, name
            assert len(table.column_names) == row_cls.__text_signature__.count(","), name


def test_projection_follows_presence_in_record_order():
    base = cx.QuoteTickList([cx.QuoteTick(bid=1.0, ask=2.0), cx.QuoteTick(bid=3.0, ask=4.0)])
    x = hooks._debug_with_presence(base, ["ask", "bid", "ms_of_day", "price", "Bid", "symbol"], single_symbol="SPY")
    table = x.to_arrow()
    assert fields(table) == [("symbol", UTF8, False), ("ms_of_day", I32, False),
                             ("bid", F64, False), ("ask", F64, False)]
    assert table.column("symbol").to_pylist() == ["SPY", "SPY"]

    only_strike = hooks._debug_with_presence(cx.OhlcTickList([cx.OhlcTick(strike=450.0)]), ["strike"]).to_arrow()
    assert only_strike.to_pydict() == {"strike": [None]}

    none = hooks._debug_with_presence(base, []).to_arrow()
    assert none.num_columns == 0


def test_per_row_symbols_win_and_must_match_the_rows():
    base = cx.PriceTickList([cx.PriceTick(price=p) for p in (1.0, 2.0, 3.0)])
    x = hooks._debug_with_presence(base, ["price"], single_symbol="X", row_symbols=["A", "B", "C"])
    assert x.to_arrow().column("symbol").to_pylist() == ["A", "B", "C"]
    assert x[::2].to_arrow().column("symbol").to_pylist() == ["A", "C"]
    sliced = hooks._debug_with_presence(base, ["price"], single_symbol="X")[1:]
    assert sliced.to_arrow().column("symbol").to_pylist() == ["X", "X"]
    bad = hooks._debug_with_presence(base, ["price"], row_symbols=[])
    for call in (bad.to_arrow, bad.to_pandas, bad.to_polars):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == ("Invalid argument error: all columns in a record batch must have the specified "
                                   "row count")
    empty = hooks._debug_with_presence(cx.PriceTickList(), ["price"], row_symbols=[]).to_arrow()
    assert empty.column_names == ["symbol", "price"] and empty.num_rows == 0


def test_option_contracts_take_no_presence_symbols():
    x = hooks._debug_with_presence(cx.OptionContractList([cx.OptionContract(symbol="AAPL", expiration=0, strike=5.0)]),
                                ["expiration", "strike", "right"], single_symbol="SPY", row_symbols=["Z"])
    assert x.to_arrow().to_pydict() == {"expiration": [0], "strike": [5.0], "right": [""]}


def test_recorded_quote_chunk_without_exchange_columns(pb):
    table = pb.common.DataTable()
    table.headers.extend(["ms_of_day", "bid_size", "bid", "ask_size", "ask", "date"])
    for i in range(3):
        row = table.data_table.add()
        for v in (34200000 + i, 10, 100, 20, 101, 20240102):
            set_cell(row.values.add(), "number", v)
    x = hooks._debug_decode_tick_list("QuoteTick", chunk_bytes(pb.common, table, compress=True), single_symbol="AAPL")
    assert isinstance(x, cx.QuoteTickList) and len(x) == 3
    assert x[0].bid_exchange is None and x[2].ms_of_day == 34200002
    arrow = x.to_arrow()
    arrow.validate(full=True)
    assert arrow.column_names == ["symbol", "ms_of_day", "bid_size", "bid", "ask_size", "ask", "date"]


def test_pandas_and_polars_frames():
    x = cx.OhlcTickList([cx.OhlcTick(volume=3_000_000_000, close=1.5), cx.OhlcTick()])
    df = x.to_pandas()
    assert list(df.columns)[:3] == ["ms_of_day", "open", "high"] and df["volume"].tolist() == [3_000_000_000, 0]
    pl = x.to_polars()
    assert pl.columns == df.columns.tolist() and pl["close"].to_list() == [1.5, 0.0]


def test_missing_pandas_and_polars_give_install_hints():
    # A fresh process in which neither package can be found, as on a machine without them.
    # A None in sys.modules is not that: pyarrow's compiled import takes it for the module
    # when pyarrow has not looked for pandas yet, and fails with an AttributeError.
    code = """if True:
        import sys

        class Absent:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] in ("pandas", "polars"):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, Absent())
        import corvexa as cx
        x = cx.PriceTickList([cx.PriceTick()])
        for convert in (x.to_pandas, x.to_polars):
            try:
                convert()
            except ImportError as e:
                print(type(e).__name__, e)
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "ImportError pandas is required for .to_pandas(). Install with: pip install corvexa-py[pandas]",
        "ImportError polars is not installed. Install it with: pip install corvexa-py[polars]",
    ]


# A package that is installed but fails to import, as with numpy missing or under an
# address-space cap: (package, what its __init__ does, the conversion, what the call raises
# and the cause it carries).
BROKEN_IMPORTS = [
    ("pandas", 'raise ImportError("numpy missing")', "to_pandas",
     "ImportError: pandas failed to import for .to_pandas() (ImportError: numpy missing)",
     "ImportError: numpy missing"),
    ("pandas", "import numpy_that_is_not_there", "to_pandas",
     "ImportError: pandas failed to import for .to_pandas() (ModuleNotFoundError: No module named "
     "'numpy_that_is_not_there')", "ModuleNotFoundError: No module named 'numpy_that_is_not_there'"),
    ("polars", 'raise ImportError("libpolars.so: failed to map segment from shared object")', "to_polars",
     "ImportError: polars failed to import for .to_polars() (ImportError: libpolars.so: failed to map segment "
     "from shared object)", "ImportError: libpolars.so: failed to map segment from shared object"),
    # A failure that names a module with no UTF-8 form is not pandas missing.
    ("pandas", 'raise ModuleNotFoundError("no module", name="\\udc80")', "to_pandas",
     "ImportError: pandas failed to import for .to_pandas() (ModuleNotFoundError: no module)",
     "ModuleNotFoundError: no module"),
    ("polars", 'raise MemoryError("no room for polars")', "to_polars", "MemoryError: no room for polars", None),
    # pyarrow's own failure is what the call raises, from either conversion.
    ("pyarrow", 'raise ImportError("numpy missing")', "to_arrow", "ImportError: numpy missing", None),
    ("pyarrow", 'raise ImportError("numpy missing")', "to_pandas", "ImportError: numpy missing", None),
]


@pytest.mark.parametrize("package, init, conversion, raised, cause", BROKEN_IMPORTS)
def test_a_package_that_fails_to_import_is_named_with_its_failure(tmp_path, package, init, conversion, raised, cause):
    (tmp_path / package).mkdir()
    (tmp_path / package / "__init__.py").write_text(init + "\n")
    code = f"""if True:
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import corvexa as cx
        try:
            cx.PriceTickList([cx.PriceTick()]).{conversion}()
        except BaseException as e:
            print(f"{{type(e).__name__}}: {{e}}")
            c = e.__cause__
            print(None if c is None else f"{{type(c).__name__}}: {{c}}")
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [raised, str(cause)], out.stderr


def test_missing_pyarrow_raises_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ModuleNotFoundError):
        cx.TradeTickList().to_arrow()


def test_pyarrow_without_capsule_import_uses_the_struct_addresses(monkeypatch):
    old = types.ModuleType("pyarrow")
    old.RecordBatch = types.SimpleNamespace(_import_from_c=pa.RecordBatch._import_from_c)
    old.Table = pa.Table
    monkeypatch.setitem(sys.modules, "pyarrow", old)
    table = cx.MarketValueTickList([cx.MarketValueTick(expiration=20240119, strike=100.0, right="P"),
                                    cx.MarketValueTick()]).to_arrow()
    assert isinstance(table, pa.Table)
    assert table.to_pydict()["strike"] == [100.0, None] and table.to_pydict()["right"] == ["P", None]


def test_capsule_import_gets_named_schema_and_array_capsules(monkeypatch):
    import ctypes
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    names = []

    def importer(schema, array):
        names.extend([get_name(schema), get_name(array)])
        return pa.RecordBatch._import_from_c_capsule(schema, array)

    stub = types.ModuleType("pyarrow")
    stub.RecordBatch = types.SimpleNamespace(_import_from_c_capsule=importer)
    stub.Table = pa.Table
    monkeypatch.setitem(sys.modules, "pyarrow", stub)
    table = cx.IvTickList([cx.IvTick(bid=1.0)]).to_arrow()
    assert names == [b"arrow_schema", b"arrow_array"] and table.column("bid").to_pylist() == [1.0]
