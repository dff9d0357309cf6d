"""A throw-away certificate authority for tests: a CA and leaf certificates for chosen
host names and IP addresses, written as PEM files.

    python3 tests/peers/certs.py DIR [--name localhost --ip 127.0.0.1 ...]

writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key (a leaf for the given
names), DIR/wrong-host.pem / .key (a leaf for "wrong.invalid" only) and DIR/expired.pem
/ .key (a leaf for the given names that expired yesterday), and prints the hex SHA-256
of the server leaf's SubjectPublicKeyInfo (the streaming pin form).
"""
from __future__ import annotations

import argparse
import datetime as dt
import hashlib
import ipaddress
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclass
class Leaf:
    cert_pem: bytes
    key_pem: bytes
    spki_sha256: str


@dataclass
class TestCA:
    cert: x509.Certificate
    key: ec.EllipticCurvePrivateKey

    @property
    def pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)

    @property
    def key_pem(self) -> bytes:
        return _key_pem(self.key)

    def issue(self, names: list[str], ips: list[str] | None = None, days: int = 7,
              valid_from_days: float = -5 / (24 * 60)) -> Leaf:
        """A leaf valid from `valid_from_days` (negative: in the past) for `days` days."""
        return _leaf(names, ips, self.cert.subject, self.key, valid_from_days, days)


def self_signed_leaf(names: list[str], ips: list[str] | None = None) -> Leaf:
    """A leaf that signs itself: no authority vouches for it."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, (names or ips or ["leaf"])[0])])
    return _leaf(names, ips, subject, key, -5 / (24 * 60), 7, key)


def _leaf(names, ips, issuer, issuer_key, valid_from_days, days, key=None) -> Leaf:
    key = key or ec.generate_private_key(ec.SECP256R1())
    sans: list[x509.GeneralName] = [x509.DNSName(n) for n in names]
    sans += [x509.IPAddress(ipaddress.ip_address(i)) for i in (ips or [])]
    start = dt.datetime.now(dt.timezone.utc) + dt.timedelta(days=valid_from_days)
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, (names or ips or ["leaf"])[0])]))
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(start + dt.timedelta(days=days))
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        # Python 3.13's default client context verifies strictly (VERIFY_X509_STRICT), which
        # requires the issuer's key identifier in the leaf.
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(issuer_key, hashes.SHA256())
    )
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return Leaf(cert.public_bytes(serialization.Encoding.PEM), _key_pem(key), hashlib.sha256(spki).hexdigest())


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(common_name: str = "corvexa test CA") -> TestCA:
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = dt.datetime.now(dt.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(minutes=5))
        .not_valid_after(now + dt.timedelta(days=7))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
                          key_encipherment=False, data_encipherment=False, key_agreement=False,
                          encipher_only=False, decipher_only=False),
            critical=True,
        )
        .sign(key, hashes.SHA256())
    )
    return TestCA(cert, key)


def load_ca(directory: Path) -> TestCA:
    """The authority write_bundle wrote to `directory`."""
    cert = x509.load_pem_x509_certificate((directory / "ca.pem").read_bytes())
    key = serialization.load_pem_private_key((directory / "ca.key").read_bytes(), password=None)
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    return TestCA(cert, key)


def write_bundle(directory: Path, names: list[str], ips: list[str]) -> str:
    """Writes the CA, a server leaf and a wrong-host leaf; returns the server leaf's pin."""
    directory.mkdir(parents=True, exist_ok=True)
    ca = make_ca()
    (directory / "ca.pem").write_bytes(ca.pem)
    (directory / "ca.key").write_bytes(ca.key_pem)
    leaf = ca.issue(names, ips)
    (directory / "server.pem").write_bytes(leaf.cert_pem)
    (directory / "server.key").write_bytes(leaf.key_pem)
    wrong = ca.issue(["wrong.invalid"])
    (directory / "wrong-host.pem").write_bytes(wrong.cert_pem)
    (directory / "wrong-host.key").write_bytes(wrong.key_pem)
    expired = ca.issue(names, ips, valid_from_days=-2, days=1)
    (directory / "expired.pem").write_bytes(expired.cert_pem)
    (directory / "expired.key").write_bytes(expired.key_pem)
    (directory / "server.pin").write_text(leaf.spki_sha256)
    return leaf.spki_sha256


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", type=Path)
    ap.add_argument("--name", action="append", default=None)
    ap.add_argument("--ip", action="append", default=None)
    args = ap.parse_args()
    print(write_bundle(args.dir, args.name or ["localhost"], args.ip or ["127.0.0.1", "::1"]))


if __name__ == "__main__":
    main()
