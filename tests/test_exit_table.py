"""Every way a script ends while the library works ends cleanly: each row of
support/exit_table.py (a road of the library and a way of ending) runs in a child
interpreter, which must exit with the status the script means, within the bound of its
end (or, on a machine loaded enough to slow every exit, within a few exits of a script with
no work in hand), printing nothing on stderr but the script's own traceback."""
from __future__ import annotations

import pytest

from support import exit_table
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


@pytest.mark.parametrize("row", [pytest.param(row, id=row.name) for row in exit_table.ROWS])
def test_the_script_ends_cleanly(row, peer, auvrel, scripted_orva, flat_files, tmp_path):
    pytest.importorskip("pyarrow")
    auvrel.reset()
    prelude = prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers()
    out = exit_table.run(row, prelude)
    assert exit_table.problems(row, out, lambda: exit_table.run(exit_table.IDLE, prelude).exit_seconds) == [], \
        out.stderr


@pytest.mark.parametrize("row", [pytest.param(row, id=row.road) for row in exit_table.ENDED_INSIDE_ROWS])
def test_a_thread_ended_inside_python_by_the_finalizing_interpreter_lets_go_of_nothing(
        row, peer, auvrel, scripted_orva, flat_files, tmp_path):
    """Its thread is held where it leaves its entry into Python until the interpreter's last
    step: a release of the lock or of its thread state then is a fatal error. Its exit
    waits out the exit's bound for the code that never returns, so it is not timed."""
    pytest.importorskip("pyarrow")
    auvrel.reset()
    out = exit_table.run(row, prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers())
    assert [p for p in exit_table.problems(row, out) if not p.startswith("slow")] == [], out.stderr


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
