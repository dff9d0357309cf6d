"""The protobuf codec against an independent implementation.

Python protobuf stubs are generated from the service definition at test time; random
messages encoded by them must decode identically with our decoder, and our request
encodings must equal their serialisation byte for byte.
"""
from __future__ import annotations

import random

import pytest

import _corvexa_testing as hooks
from support.wire import delimited, varint

SEED = 20240119
INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)


# ---- random content -------------------------------------------------------------

ALPHABET = "abcXYZ09 _-:.*é€𝄞\u00a0\u200d"


def rand_text(rng: random.Random, long: bool = False) -> str:
    n = rng.choice([0, 1, 3, 8, 20] + ([130, 300] if long else []))
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def rand_int(rng: random.Random, bounds: tuple[int, int]) -> int:
    lo, hi = bounds
    return rng.choice([0, 1, -1, 127, 128, lo, hi, rng.randint(lo, hi), rng.randint(-1000, 1000)])


def unknown_field(rng: random.Random) -> bytes:
    field = rng.randint(6, 15)
    wt = rng.choice([0, 1, 2, 5, 3])
    key = varint(field << 3 | wt)
    if wt == 0:
        return key + varint(rng.getrandbits(64))
    if wt == 1:
        return key + rng.randbytes(8)
    if wt == 5:
        return key + rng.randbytes(4)
    if wt == 2:
        return key + varint(3) + rng.randbytes(3)
    return key + varint(1 << 3 | 0) + varint(5) + varint(field << 3 | 4)  # a group


def maybe_unknown(rng: random.Random) -> bytes:
    return unknown_field(rng) if rng.random() < 0.15 else b""


def rand_cell(pb, rng: random.Random):
    v = pb.common.DataValue()
    case = rng.choice(["unset", "text", "number", "price", "timestamp", "null_value"])
    if case == "text":
        v.text = rand_text(rng)
    elif case == "number":
        v.number = rand_int(rng, INT64)
    elif case == "price":
        v.price.value = rand_int(rng, INT32)
        if rng.random() < 0.8:
            v.price.type = rng.randint(0, 30)
    elif case == "timestamp":
        v.timestamp.epoch_ms = rand_int(rng, INT64)
        v.timestamp.zone = rand_int(rng, INT32)
    elif case == "null_value":
        v.null_value = rand_int(rng, INT32)
    return v


def cell_bytes(pb, rng: random.Random) -> bytes:
    """One cell's body: one to three DataValues back to back, so the oneof merges."""
    return b"".join(rand_cell(pb, rng).SerializeToString() + maybe_unknown(rng) for _ in range(rng.randint(1, 3)))


def table_bytes(pb, rng: random.Random) -> bytes:
    out = bytearray()
    n_cols = rng.randint(0, 6)
    for _ in range(n_cols):
        out += delimited(1, rand_text(rng).encode()) + maybe_unknown(rng)
    for _ in range(rng.randint(0, 8)):
        row = b"".join(delimited(1, cell_bytes(pb, rng)) + maybe_unknown(rng) for _ in range(n_cols))
        out += delimited(2, row)
        if rng.random() < 0.2:
            out += delimited(1, rand_text(rng).encode())  # headers may come late
    return bytes(out)


def expected_cell(v):
    case = v.WhichOneof("data_type")
    if case is None:
        return None
    if case == "text":
        return ("text", v.text)
    if case == "number":
        return ("number", v.number)
    if case == "price":
        return ("price", v.price.value, v.price.type)
    if case == "timestamp":
        return ("timestamp", v.timestamp.epoch_ms, v.timestamp.zone)
    return ("null", v.null_value)


def expected_table(t):
    return {"headers": list(t.headers), "rows": [[expected_cell(c) for c in r.values] for r in t.data_table]}


def expected_response(r):
    cd = ({"algo": r.compression_description.algo, "level": r.compression_description.level}
          if r.HasField("compression_description") else None)
    return {"compressed_data": r.compressed_data, "compression_description": cd, "original_size": r.original_size}


def split(rng: random.Random, data: bytes) -> list[bytes]:
    cuts = sorted(rng.randint(0, len(data)) for _ in range(rng.randint(0, 4)))
    bounds = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


# ---- decoding -------------------------------------------------------------------


def test_random_tables_decode_like_python_protobuf(pb):
    rng = random.Random(SEED)
    for _ in range(400):
        data = table_bytes(pb, rng)
        want = expected_table(pb.common.DataTable.FromString(data))
        assert hooks._debug_decode_table(data) == want


def test_random_responses_decode_like_python_protobuf_whole_and_in_pieces(pb):
    rng = random.Random(SEED + 1)
    for _ in range(300):
        data = b""
        for _ in range(rng.randint(1, 2)):  # a second message merges into the first
            r = pb.common.ResponseData()
            if rng.random() < 0.8:
                r.compressed_data = rng.randbytes(rng.choice([0, 5, 200, 5000]))
            if rng.random() < 0.7:
                r.compression_description.algo = rng.randint(-2, 3)
                if rng.random() < 0.5:
                    r.compression_description.level = rand_int(rng, INT32)
            r.original_size = rand_int(rng, INT32)
            data += r.SerializeToString() + maybe_unknown(rng)
        want = expected_response(pb.common.ResponseData.FromString(data))
        assert hooks._debug_decode_response(data) == want
        assert hooks._debug_decode_response_pieces(split(rng, data)) == want


def test_mutated_tables_we_accept_python_reads_alike(pb):
    """Our decoder is the stricter one (it refuses known fields with the wrong wire
    type); whatever it accepts, Python protobuf must read to the same content."""
    rng = random.Random(SEED + 2)
    accepted = 0
    for _ in range(1500):
        data = bytearray(table_bytes(pb, rng))
        if not data:
            continue
        for _ in range(rng.randint(1, 3)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
        try:
            ours = hooks._debug_decode_table(data)
        except ValueError as e:
            assert str(e).startswith("failed to decode Protobuf message: ")
            continue
        accepted += 1
        assert ours == expected_table(pb.common.DataTable.FromString(data))
    assert accepted > 100


def test_decode_errors_surface_with_their_text():
    bad_header = b"\x0a\x01\xff"
    with pytest.raises(ValueError, match=r"^failed to decode Protobuf message: DataTable\.headers: "
                                         r"invalid string value: data is not UTF-8 encoded$"):
        hooks._debug_decode_table(bad_header)
    with pytest.raises(ValueError, match=r"^failed to decode Protobuf message: "
                                         r"ResponseData\.compressed_data: buffer underflow$"):
        hooks._debug_decode_response_pieces([b"\x0a\x05ab", b"c"])


# ---- encoding -------------------------------------------------------------------

def rand_query_info(rng: random.Random, pb):
    d, m = {}, pb.common.QueryInfo()
    if rng.random() < 0.9:
        d["session_uuid"] = rng.choice(["", "0f6c2f5e-3a1b-4c2d-9e8f-0123456789ab"])
        m.auth_token.session_uuid = d["session_uuid"]
    # Entries with an empty key or value are left out: the encoders disagree there by
    # design (ours omits empty strings inside an entry).
    d["client_properties"] = {"client": "terminal"}
    m.client_properties["client"] = "terminal"
    d["client_type"] = m.client_type = rand_text(rng, long=True)
    d["client_version"] = m.client_version = rng.choice(["", "0.5.0"])
    return d, m


def fill_query(rng: random.Random, pb, msg):
    """Random values for every field of a query, set on the Python message and
    collected as the dict our encoder hook takes."""
    d = {}
    for f in msg.DESCRIPTOR.fields:
        if f.has_presence and rng.random() < 0.3:
            continue
        if f.type == f.TYPE_MESSAGE:
            cs = {"symbol": rand_text(rng), "expiration": rng.choice(["20240119", ""])}
            sub = getattr(msg, f.name)
            sub.SetInParent()
            sub.symbol, sub.expiration = cs["symbol"], cs["expiration"]
            for opt in ("strike", "right"):
                if rng.random() < 0.8:
                    cs[opt] = rng.choice(["", "*", "both", "450.5"])
                    setattr(sub, opt, cs[opt])
            d[f.name] = cs
        elif f.is_repeated:
            d[f.name] = [rand_text(rng) for _ in range(rng.randint(0, 3))]
            getattr(msg, f.name).extend(d[f.name])
        else:
            d[f.name] = {
                f.TYPE_STRING: lambda: rand_text(rng, long=True),
                f.TYPE_INT32: lambda: rand_int(rng, INT32),
                f.TYPE_DOUBLE: lambda: rng.choice([0.0, -0.0, 1.5, -1e300, 5e-324, rng.uniform(-1e6, 1e6)]),
                f.TYPE_BOOL: lambda: rng.random() < 0.5,
            }[f.type]()
            setattr(msg, f.name, d[f.name])
    return d


def endpoint_names(pb):
    svc = pb.service.DESCRIPTOR.services_by_name["BetaQuenlark"]
    return [(m.input_type.name, m.name) for m in svc.methods]


def snake(camel: str) -> str:
    return "".join("_" + c.lower() if c.isupper() else c for c in camel).lstrip("_")


def test_every_request_encodes_like_python_protobuf(pb):
    rng = random.Random(SEED + 3)
    requests = endpoint_names(pb)
    assert len(requests) == 60
    for request_name, method in requests:
        cls = getattr(pb.service, request_name)
        for _ in range(15):
            msg = cls()
            info, qi = rand_query_info(rng, pb)
            msg.query_info.CopyFrom(qi)
            msg.params.SetInParent()
            params = fill_query(rng, pb, msg.params)
            ours = hooks._debug_encode_request(snake(method.removeprefix("Get")), info, params)
            assert ours == msg.SerializeToString(deterministic=True), (request_name, params)


def test_request_without_either_field_encodes_like_python_protobuf(pb):
    msg = pb.service.CalendarYearRequest()
    assert hooks._debug_encode_request("calendar_year", None, None) == msg.SerializeToString() == b""
    msg.params.year = "2024"
    assert hooks._debug_encode_request("calendar_year", None, {"year": "2024"}) == msg.SerializeToString()
