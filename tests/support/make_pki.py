#!/usr/bin/python3
"""Makes the private PKI of the TLS tests in a folder.

Two authorities: ca (the one the tests trust) and other-ca (one nobody
trusts). Server certificates, each NAME.pem with its key NAME.key:

  server          for localhost and 127.0.0.1, issued by ca
  wrong-name      for mail.other.test, issued by ca
  expired         for localhost and 127.0.0.1, issued by ca, ended 30 days ago
  self-signed     for localhost and 127.0.0.1, issued by itself
  unknown-issuer  for localhost and 127.0.0.1, issued by other-ca

Keys are EC P-256: quick to make, and what providers commonly use.
Usage: make_pki.py FOLDER
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Farnpost tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def authority(common):
    private = key()
    certificate = (x509.CertificateBuilder()
                   .subject_name(name(common)).issuer_name(name(common))
                   .public_key(private.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(NOW - DAY).not_valid_after(NOW + 365 * DAY)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                                False, False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(private.public_key()),
                                  critical=False)
                   .sign(private, hashes.SHA256()))
    return private, certificate


def server(names, issuer, valid_from, valid_until):
    private = key()
    issuer_key, issuer_certificate = issuer if issuer else (private, None)
    alternatives = []
    for entry in names:
        try:
            alternatives.append(x509.IPAddress(ipaddress.ip_address(entry)))
        except ValueError:
            alternatives.append(x509.DNSName(entry))
    builder = (x509.CertificateBuilder()
               .subject_name(name(names[0]))
               .issuer_name(issuer_certificate.subject if issuer_certificate else name(names[0]))
               .public_key(private.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(valid_from).not_valid_after(valid_until)
               .add_extension(x509.SubjectAlternativeName(alternatives), critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                              critical=False))
    if issuer_certificate:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    return private, builder.sign(issuer_key, hashes.SHA256())


def save(folder, base, private, certificate):
    with open(os.path.join(folder, base + ".pem"), "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    if private is not None:
        path = os.path.join(folder, base + ".key")
        with open(path, "wb") as out:
            out.write(private.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
        os.chmod(path, 0o644)  # servers of the tests may run as another user


def main(folder):
    os.makedirs(folder, exist_ok=True)
    ca = authority("Farnpost Test CA")
    other = authority("Farnpost Other CA")
    save(folder, "ca", *ca)
    save(folder, "other-ca", *other)
    local = ["localhost", "127.0.0.1"]
    save(folder, "server", *server(local, ca, NOW - DAY, NOW + 30 * DAY))
    save(folder, "wrong-name", *server(["mail.other.test"], ca, NOW - DAY, NOW + 30 * DAY))
    save(folder, "expired", *server(local, ca, NOW - 60 * DAY, NOW - 30 * DAY))
    save(folder, "self-signed", *server(local, None, NOW - DAY, NOW + 30 * DAY))
    save(folder, "unknown-issuer", *server(local, other, NOW - DAY, NOW + 30 * DAY))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
