"""The main job, run against local fake peers once the historical road reaches Python.

For now it shows what the built library holds, then starts the local login and ORVA
peers and connects a `Client` to them through the code-only settings.
"""
import sys
from pathlib import Path

import corvexa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from peer_fixtures import AuvrelPeer, OrvaPeer, client_config  # noqa: E402


def main() -> None:
    print(f"corvexa {corvexa.__version__}")
    print(corvexa.__doc__)
    with AuvrelPeer.started() as login, OrvaPeer.started() as orva:
        print(f"login peer at {login.url}, ORVA peer at 127.0.0.1:{orva.port} (h2c)")
        with corvexa.Client(api_key="demo-key", config=client_config(login, orva)) as client:
            print(repr(client))
            for asset, tier in client.subscription_info():
                print(f"  {asset}: {tier}")
        print(repr(client))


if __name__ == "__main__":
    main()
