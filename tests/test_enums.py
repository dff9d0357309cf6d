"""String enums: frozen members carrying their wire text."""
import subprocess
import sys

import pytest

import corvexa
from corvexa import Interval, RateType, RequestType, Right, Venue, Version
from peers.process import child_env
from support.siphash import siphash13_zero_key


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
