"""The classes whose objects the binding makes outlive their module attribute: with
`corvexa.X` deleted or replaced and the garbage collected, the next object the binding
makes of X is still an X that works, and the process ends clean. Each run is a fresh
interpreter: a class freed under a kept pointer ends it with SIGSEGV, or hands back an
object of whatever class took its memory."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import corvexa
from peers.process import child_env

ROW_KINDS = sorted(n for n in corvexa.__all__
                   if isinstance(getattr(corvexa, n), type) and hasattr(corvexa, n + "List"))

# Allocates type objects, so that a freed class's memory is taken by a class of the user's.
REUSE = "made = [type(f'C{n}', (), {}) for n in range(2000)]"


def run(body: str, prelude: str = "import gc, corvexa") -> subprocess.CompletedProcess[str]:
    code = prelude + "\n" + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=child_env(PYTHONPATH=":".join(sys.path), CORVEXA_LEAK_REPORT="1"))


def let_go(name: str, how: str) -> str:
    """The statement that deletes or replaces the attribute named by the expression `name`."""
    return f"delattr(corvexa, {name})" if how == "del" else f"setattr(corvexa, {name}, object)"


def assert_clean(out: subprocess.CompletedProcess[str], *lines: str) -> None:
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr)
    assert out.stdout.splitlines() == list(lines), (out.stdout, out.stderr)
    assert "leaked" not in out.stderr, out.stderr


def test_every_row_kind_is_in_the_table():
    assert {"TradeTick", "QuoteTick", "CalendarDay", "OptionContract"} <= set(ROW_KINDS)
    assert len(ROW_KINDS) > 20


@pytest.mark.parametrize("how", ["del", "replace"])
@pytest.mark.parametrize("kind", ROW_KINDS)
def test_a_kept_list_makes_rows_of_its_class_after_the_attribute_goes(kind, how):
    # No row is kept across the deletion: one would keep the class alive by itself.
    out = run(f"""
        cls = corvexa.{kind}
        kw = {{"status": "open"}} if "{kind}" == "CalendarDay" else {{}}
        ticks = corvexa.{kind}List([cls(**kw), cls(**kw), cls(**kw)])
        shown = repr(ticks[1])
        del cls
        {let_go(repr(kind), how)}
        gc.collect()
        {REUSE}
        row = ticks[1]
        assert repr(row) == shown, (repr(row), shown)
        assert [type(r).__name__ for r in ticks] == ["{kind}"] * 3
        again = type(row)(**kw)
        assert type(ticks).__name__ == "{kind}List" and len(type(ticks)([row, again])) == 2
        print(type(row).__name__)
    """)
    assert_clean(out, kind)


@pytest.mark.parametrize("how", ["del", "replace"])
def test_subscriptions_and_contracts_are_made_after_their_attributes_go(how):
    out = run(f"""
        stock = corvexa.Contract.stock
        kept = corvexa.Contract.stock("SPY").quote()
        {let_go("'Subscription'", how)}
        {let_go("'Contract'", how)}
        gc.collect()
        {REUSE}
        sub = stock("QQQ").trade()
        print(type(sub).__name__, sub.kind, sub.contract.symbol, type(kept.contract).__name__, kept.contract.symbol)
    """)
    assert_clean(out, "Subscription trade QQQ Contract SPY")


@pytest.mark.parametrize("how", ["del", "replace"])
def test_stream_events_are_made_after_their_classes_go(how):
    out = run(f"""
        import _corvexa_testing as hooks
        names = sorted({{type(e).__name__ for e in hooks._debug_kesta_events()}})
        for name in names:
            {let_go("name", how)}
        gc.collect()
        {REUSE}
        again = sorted({{type(e).__name__ for e in hooks._debug_kesta_events()}})
        assert again == names, (again, names)
        print(len(names) > 5, all(repr(e) for e in hooks._debug_kesta_events()))
    """)
    assert_clean(out, "True True")


def test_after_the_exit_hook_a_list_whose_class_went_refuses_its_rows():
    # An atexit function registered before the import runs after the module's hook, which
    # holds the row classes only weakly from then on: a class whose attribute was deleted
    # goes with the next collection, and its list then refuses to make rows, while a class
    # the module still has goes on making them.
    out = run(f"""
        import atexit

        def late():
            gc.collect()
            {REUSE}
            try:
                print("late", type(ticks[0]).__name__)
            except RuntimeError as e:
                print("late", e)
            print("late", type(quotes[0]).__name__, type(list(quotes)[0]).__name__)

        atexit.register(late)
        import corvexa
        ticks = corvexa.TradeTickList([corvexa.TradeTick()])
        quotes = corvexa.QuoteTickList([corvexa.QuoteTick()])
        del corvexa.TradeTick
        gc.collect()
        print("before", type(ticks[0]).__name__)
    """, prelude="import gc")
    assert_clean(out, "before TradeTick", "late the TradeTick class is gone: the interpreter has ended",
                 "late QuoteTick QuoteTick")
