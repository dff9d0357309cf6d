import sys
from pathlib import Path

# Test helpers and peers import as top-level packages (`from peers import certs`).
sys.path.insert(0, str(Path(__file__).resolve().parent))
