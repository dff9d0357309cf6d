import hashlib
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from peers import certs

pytestmark = pytest.mark.tree  # the tree or a test peer, not the module: runs once


def test_leaf_verifies_against_the_test_ca_and_pin_matches(tmp_path):
    pin = certs.write_bundle(tmp_path, ["localhost"], ["127.0.0.1"])
    out = subprocess.run(["openssl", "verify", "-CAfile", tmp_path / "ca.pem", tmp_path / "server.pem"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    leaf = x509.load_pem_x509_certificate((tmp_path / "server.pem").read_bytes())
    spki = leaf.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert hashlib.sha256(spki).hexdigest() == pin
