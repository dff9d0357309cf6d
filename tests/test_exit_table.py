"""Every way a script ends while the library works ends cleanly: each row of
support/exit_table.py (a road of the library and a way of ending) runs in a child
interpreter, which must exit with the status the script means, within the bound of its
end, printing nothing on stderr but the script's own traceback."""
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
    out = exit_table.run(row, prelude_for(peer, auvrel, scripted_orva, tmp_path) + flat_files.helpers())
    assert exit_table.problems(row, out) == [], out.stderr
