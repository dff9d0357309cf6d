"""Historical pulls over TLS, as in production: the rows equal those of the same answer
served over plain HTTP/2, whatever the message and record sizes, and a server whose
certificate is not trusted is refused, at the first connect as on a reconnect."""
from __future__ import annotations

import time

import pytest

import corvexa
from peers import orva_stubs
from peers.orva_chunks import b64, quote_chunks
from support.local_peers import OrvaPeer, client_config

METHOD = "GetOptionHistoryQuote"


def pull(login, orva, chunks: list[bytes], count: int, trust_test_ca: bool = True):
    orva.scenario({METHOD: [{"chunks": b64(chunks), "chunk_count": count}]})
    config = client_config(login, orva)
    config.bulk_fetch = "off"
    if not trust_test_ca:
        config._market_data_extra_ca_pem = ""
    with corvexa.Client(api_key="test-key", config=config) as client:
        rows = client.market_data.option_history_quote("SPY", "20240119", date="20240102", timeout_ms=30_000)
        return [(r.ms_of_day, r.bid, r.ask, r.bid_size, r.ask_size) for r in rows]


@pytest.mark.parametrize("chunks, rows_per_chunk, count, compress", [
    (1, 3, 1, False),         # one message far smaller than a record
    (3, 20_000, 40, True),    # zstd messages of several records, many in flight
    (2, 30_000, 4, False),    # plain messages of about a megabyte: many records each
])
def test_rows_over_tls_equal_those_over_plain_http2(auvrel, cert_dir, chunks, rows_per_chunk, count, compress):
    data = quote_chunks(orva_stubs.load().common, chunks, rows_per_chunk, compress=compress)
    with OrvaPeer.started() as plain:
        expected = pull(auvrel, plain, data, count)
    with OrvaPeer.started(tls_dir=cert_dir) as secure:
        got = pull(auvrel, secure, data, count)
    assert len(got) == count * rows_per_chunk
    assert got == expected


def test_a_server_certificate_the_client_does_not_trust_is_refused(auvrel, cert_dir):
    data = quote_chunks(orva_stubs.load().common, 1, 3)
    with OrvaPeer.started(tls_dir=cert_dir) as secure:
        with pytest.raises(corvexa.NetworkError):
            pull(auvrel, secure, data, 1, trust_test_ca=False)


def test_a_certificate_that_turns_bad_after_connect_is_refused_at_once(auvrel, cert_dir, tmp_path, refused_port):
    data = quote_chunks(orva_stubs.load().common, 1, 3)
    script = {METHOD: [{"chunks": b64(data), "chunk_count": 1}]}
    # The port stays held between the two servers, so no other server is given it meanwhile.
    with OrvaPeer.started(tmp_path / "good", tls_dir=cert_dir, port=refused_port()) as good:
        good.scenario(script)
        config = client_config(auvrel, good, pool=1)
        config.market_data_host = "127.0.0.1"
        config.bulk_fetch = "off"
        # Were the refusal retried, the second attempt would come three seconds later.
        config.retry_initial_delay_ms = 3000
        config.retry_max_attempts = 5
        client = corvexa.Client(api_key="test-key", config=config)
        assert len(client.market_data.option_history_quote("SPY", "20240119", date="20240102")) == 3
    # The server comes back on its port with an expired certificate: the channel's
    # reconnect handshake refuses it.
    with client, OrvaPeer.started(tmp_path / "bad", tls_dir=cert_dir, cert_name="expired", port=good.port) as bad:
        bad.scenario(script)
        start = time.monotonic()
        with pytest.raises(corvexa.NetworkError) as caught:
            client.market_data.option_history_quote("SPY", "20240119", date="20240102")
        took = time.monotonic() - start
    text = str(caught.value)
    assert text.startswith("transport error (tls): tls handshake to 127.0.0.1: "), text
    assert "certificate has expired" in text
    assert took < 2.5
