"""A history call against a server that answers what a correct one never does: the call
fails with the class its status maps to and a readable text."""
from types import SimpleNamespace

import pytest

from peers.process import running_peer
from support.local_peers import client_config


@pytest.mark.parametrize("scenario, cls, text", [
    # Percent-decoded to bytes that are not UTF-8.
    (["raw_status", "--messages", "0", "--grpc-status", "5", "--grpc-message", "%ff%fe gone %C3%A9"],
     "NotFoundError", "gRPC status NotFound: \ufffd\ufffd gone \u00e9"),
    (["html_body"], "VelquorError", 'response content-type "text/html" is not application/grpc'),
])
def test_a_hostile_answer_raises_its_status_class(auvrel, scenario, cls, text):
    import corvexa

    auvrel.reset()
    with running_peer(["h2_fault_peer.py", "--scenario", *scenario]) as (_, port):
        config = client_config(auvrel, SimpleNamespace(ca_pem=None, port=port), pool=1)
        with corvexa.Client(api_key="test-key", config=config) as client:
            with pytest.raises(corvexa.VelquorError) as info:
                client.market_data.stock_list_symbols()
    assert type(info.value).__name__ == cls
    assert text in str(info.value)
