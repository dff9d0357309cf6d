"""Every way a script ends while the library works ends cleanly: each row of
support/exit_table.py (a road of the library and a way of ending) runs in a child
interpreter, which must exit with the status the script means, within the bound of its
end (or, on a machine loaded enough to slow every exit, within a few exits of a script with
no work in hand), printing nothing on stderr but the script's own traceback."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from peers.process import child_env
from support import exit_table
from support.pages import page_text
from support.exit_scripts import prelude_for


@pytest.fixture(scope="module")
def scripted_orva(orva, common):
    orva.scenario(exit_table.scenario(common))
    return orva


@pytest.fixture(scope="module")
def flat_files(tmp_path_factory):
    peers = exit_table.FlatFilePeers(tmp_path_factory.mktemp("flat-files"))
    yield peers
    peers.stop()


def ends_cleanly(row, peer, auvrel, orva, flat_files, tmp_path) -> None:
    pytest.importorskip("pyarrow")
    auvrel.reset()
    prelude = prelude_for(peer, auvrel, orva, tmp_path) + flat_files.helpers()
    out = exit_table.run(row, prelude)
    assert exit_table.problems(row, out, lambda: exit_table.run(exit_table.IDLE, prelude).exit_seconds) == [], \
        out.stderr


@pytest.mark.parametrize("row", [pytest.param(row, id=row.name) for row in exit_table.ROWS])
def test_the_script_ends_cleanly(row, peer, auvrel, scripted_orva, flat_files, tmp_path):
    ends_cleanly(row, peer, auvrel, scripted_orva, flat_files, tmp_path)


@pytest.mark.parametrize("row", [pytest.param(row, id=row.road) for row in exit_table.ENDED_INSIDE_ROWS])
def test_a_thread_ended_inside_python_by_the_finalizing_interpreter_lets_go_of_nothing(
        row, peer, auvrel, scripted_orva, flat_files, tmp_path):
    """Its thread is held where it leaves its entry into Python until the interpreter's last
    step: a release of the lock or of its thread state then is a fatal error. Its exit
    waits out the exit's one bound for the code that never returns, and no more (two
    bounds, one after the other, took twice as long); so it is timed against that bound,
    with room for a loaded machine."""
    assert "The exit waits 5 s in all for the library's threads still inside Python code" in page_text("docs/usage.md")
    pytest.importorskip("pyarrow")
    auvrel.reset()
    out = exit_table.run(row, prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers())
    assert [p for p in exit_table.problems(row, out) if not p.startswith("slow")] == [], out.stderr
    one_bound = exit_table.exit_wait_bound() + 3 * exit_table.exit_bound()
    assert out.exit_seconds is not None and out.exit_seconds < one_bound


def test_a_callback_still_running_at_the_exit_keeps_what_it_holds_which_only_the_leak_report_names(
        peer, auvrel, scripted_orva, flat_files, tmp_path, monkeypatch):
    """The callback's event is never freed: with the report asked for, the report names its
    class; without, the exit prints nothing (the rows above, which leave the variable out)."""
    monkeypatch.setenv("CORVEXA_LEAK_REPORT", "1")
    usage = page_text("docs/usage.md")
    assert ("A callback still running then is ended by the interpreter where it next takes the interpreter lock back, "
            "and what it holds (the event it was handed, the objects its frames refer to) is never freed") in usage
    assert ("on only when the environment sets `CORVEXA_LEAK_REPORT=1`, then names them and blames the binding code; "
            "that is not a leak of the library, and without that variable nothing is printed") in usage
    pytest.importorskip("pyarrow")
    auvrel.reset()
    row = exit_table.Row("a callback holding its event at the exit", exit_table.FALLS_OFF, """
        got = threading.Event()
        def holding(event):
            print("HANDED", type(event).__name__, flush=True)
            got.set()
            while True:
                time.sleep(0.01)
        c = client()
        c.stream.start_streaming(holding)
        subscribed(c)
        assert got.wait(10)
        end()
    """, report=True)
    out = exit_table.run(row, prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers())
    handed = [line.split()[1] for line in out.stdout if line.startswith("HANDED ")]
    assert out.status == 0 and handed, out.stderr
    # The stable-ABI build's report counts the instances and names their types alone.
    assert f'leaked type "corvexa.{handed[0]}"' in out.stderr, out.stderr


@pytest.mark.parametrize("row", [pytest.param(row, id=row.road) for row in exit_table.WOKEN_AT_FINALIZE_ROWS])
def test_a_waiter_parked_as_the_exit_begins_is_never_woken_into(row, peer, auvrel, scripted_orva, flat_files,
                                                                  tmp_path):
    """The wake-up is let go at the interpreter's last step, and the row waits until it
    has passed: one that reached into the ended loop ends the process there. The exit's
    stop waits out its bound for the held session, so it is not timed."""
    pytest.importorskip("pyarrow")
    auvrel.reset()
    out = exit_table.run(row, prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers())
    assert [p for p in exit_table.problems(row, out) if not p.startswith("slow")] == [], out.stderr


@pytest.mark.parametrize("row", [pytest.param(row, id=row.road) for row in exit_table.STOPPED_FIRST_ROWS])
def test_the_exit_waits_no_second_bound_for_a_callback_a_stop_gave_up_on(row, peer, auvrel, scripted_orva,
                                                                          flat_files, tmp_path):
    """The stop waits out its bound and warns; the script then ends, and its exit is as
    quick as any, the callback's thread ended inside by the finalizing interpreter."""
    assert ("and no time at all for a callback that a stop before the end (`stop_streaming()`, `shutdown()`, "
            "`close()`, the end of a `with` block) has waited its own bound for and warned of") \
        in page_text("docs/usage.md")
    ends_cleanly(row, peer, auvrel, scripted_orva, flat_files, tmp_path)


def test_a_thread_let_into_python_as_the_exit_begins_takes_the_lock_before_the_interpreter_finalizes():
    """A library thread let in before the exit refused entries, held there until the exit
    has waited out its bound for the entries in progress: the exit waits on until it has
    the lock. Were the interpreter left to finalize, the thread would ask for the lock at
    its last step, and be ended inside the asking, a frame that aborts the process."""
    script = textwrap.dedent("""
        import _corvexa_testing as t
        t._debug_sync_arm("python.entry_let_in")
        t._debug_sync_release_when_reached("python.entry_let_in", "python.exit_waits_for_takers")
        t._debug_sync_release_at_finalize("python.entry_let_in")
        t._debug_enter_python_from_library_thread()
        print("let in", t._debug_sync_wait_reached("python.entry_let_in", 10000), flush=True)
    """)
    env = child_env(PYTHONPATH=":".join(sys.path))
    env.pop("CORVEXA_LEAK_REPORT", None)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=90, env=env)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    assert out.stdout.splitlines() == ["let in True", "reached the point: True", "left its entry: True"]


# (seconds from the end to the exit, the idle script's, slow): past the bound, a run is
# slow unless a machine loaded as much slows an idle exit alike.
SLOW_CASES = [(0.4, None, False), (1.25, None, True), (1.25, 0.1, False), (1.25, 0.05, True), (2.5, 0.3, True),
              (None, 0.4, True)]


@pytest.mark.skipif(exit_table.exit_bound() != 1.0, reason="the cases are those of the bound of 1 s")
@pytest.mark.parametrize("seconds, idle, slow", SLOW_CASES)
def test_a_slow_exit_is_judged_against_an_idle_scripts_exit_when_past_the_bound(seconds, idle, slow):
    row = exit_table.IDLE
    found = exit_table.problems(row, exit_table.Outcome(0, "", seconds, []), (lambda: idle) if idle else None)
    assert [f.split(":", 1)[0] for f in found] == (["slow"] if slow else [])
