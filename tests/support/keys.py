"""Keys made at test time (openssl, a day's certificate: no key is kept)
and images signed with them (sbsign), as make sign signs."""
import os
import subprocess
from typing import Tuple


def new_key(folder: str, name: str, key_form: str = "PEM", cert_form: str = "PEM") -> Tuple[str, str]:
    """folder/name.key and folder/name.crt, a new RSA key and its
    self-signed certificate, each written PEM or DER."""
    os.makedirs(folder, exist_ok=True)
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                    "-subj", "/CN=bootreport test %s/" % name, "-keyout", key, "-out", cert],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    for kind, path, form in (("pkey", key, key_form), ("x509", cert, cert_form)):
        if form == "DER":
            der = subprocess.run(["openssl", kind, "-in", path, "-outform", "DER"], check=True,
                                 capture_output=True).stdout
            with open(path, "wb") as f:
                f.write(der)
    return key, cert


def der_certificate(cert: str) -> bytes:
    """The certificate's DER bytes, from a PEM or DER file."""
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                          capture_output=True).stdout


def sign(key: str, cert: str, image: str, out: str) -> str:
    """out, image signed with key (sbsign): the copy Secure Boot checks against db."""
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", out, image], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    return out
