"""String enums: frozen members carrying their wire text."""
import subprocess
import sys

import pytest

import corvexa
from corvexa import Interval, RateType, RequestType, Right, Venue, Version
from peers.process import child_env


def siphash13_zero_key(data: bytes) -> int:
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask  # noqa: E731
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)  # noqa: E702
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16) ^ v[2]  # noqa: E702
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21) ^ v[0]  # noqa: E702
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)  # noqa: E702

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m; rnd(); v[0] ^= m  # noqa: E702
    b = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= b; rnd(); v[0] ^= b  # noqa: E702
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_members_carry_wire_texts():
    assert [Interval.TICK.value, Interval.MS_10.value, Interval.H_1.value] == ["tick", "10ms", "1h"]
    assert (RateType.TREASURY_Y30.value, RequestType.OHLC.value, Version.V1.value) == ("treasury_y30", "ohlc", "1")
    assert (Venue.UTP_CTA.value, Right.BOTH.value) == ("utp_cta", "both")
    assert str(Interval.M_1) == "1m"
    assert [repr(Interval.M_1), repr(Version.V1), repr(Right.CALL)] == ["Interval.1m", "Version.1", "Right.call"]


def test_identity_equality_and_order():
    assert Interval.M_1 is Interval.M_1
    assert Interval.M_1 == Interval.M_1 and Interval.M_1 != Interval.M_5
    assert Interval.M_1 != "1m" and not (Interval.M_1 == "1m")
    assert Right.CALL != Venue.NQB
    with pytest.raises(TypeError):
        Interval.M_1 < Interval.M_5


def test_frozen_and_not_constructible():
    with pytest.raises(TypeError):
        Interval()
    with pytest.raises(AttributeError):
        Interval.M_1.value = "2m"
    with pytest.raises(TypeError):
        type("Sub", (Right,), {})


@pytest.mark.parametrize("member", [Interval.M_1, Right.CALL, Version.V1, RateType.TREASURY_Y10, Venue.NQB])
def test_hash_is_siphash_of_the_text(member):
    assert hash(member) == siphash13_zero_key(member.value.encode() + b"\xff")


def test_hash_does_not_depend_on_string_hash_randomisation():
    code = "import corvexa; print(hash(corvexa.Interval.M_1))"
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=child_env(PYTHONHASHSEED=seed, PYTHONPATH=":".join(sys.path))).stdout
            for seed in ("1", "2")}
    assert runs == {f"{hash(Interval.M_1)}\n"}


def test_module_lists_the_enums_in_order():
    names = corvexa.__all__
    i = names.index("Right")
    assert names[i:i + 6] == ["Right", "Venue", "Interval", "RateType", "RequestType", "Version"]
