"""Helpers shared by the test modules: the local peers and the configs that reach them,
the endpoint cases of the table, the protobuf wire, pulls against the gRPC peer and
streaming deliveries. Fixtures live in `tests/conftest.py`; the peers themselves in
`tests/peers/`."""
