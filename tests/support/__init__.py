"""Helpers shared by the test modules: the local peers and the configs that reach them,
the endpoint cases of the table, the protobuf wire, pulls against the gRPC peer, streaming
deliveries, the readings of the process's memory and the pages' text. Fixtures live in `tests/conftest.py`;
the peers themselves in `tests/peers/`."""
