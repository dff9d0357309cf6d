"""Local fake peers the tests start on loopback."""
