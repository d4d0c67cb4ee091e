"""Keys made at test time (openssl, a day's certificate: no key is kept),
images signed with them (sbsign), as make sign signs, and a firmware's vars
with them enrolled (tools/secure_boot_vars.py), as an enrollment in its
setup would leave them."""
import os
import subprocess
from typing import Optional, Tuple

import authenticode
import secure_boot_vars
from qemurun import pe_file
from support import project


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


def enrolled_vars(generation: project.Generation, db_cert: str, hash_of: Optional[str], out: str) -> str:
    """out, a copy of the generation's empty Secure Boot vars with our PK and
    KEK, and db our certificate or (hash_of) that image's Authenticode digest alone."""
    certificate = secure_boot_vars.read_certificate(db_cert)
    if hash_of:
        with open(hash_of, "rb") as f:
            db = ([], [authenticode.digest(f.read())])
    else:
        db = ([certificate], [])
    with open(project.installed_firmware(generation).secure_boot_vars, "rb") as f:
        empty = f.read()
    with open(out, "wb") as f:
        f.write(secure_boot_vars.enroll(empty, generation.secure_boot_store,
                                        secure_boot_vars.secure_boot_variables(certificate, certificate, *db)))
    return out


def flip_entry_byte(signed: str, out: str) -> str:
    """out, the signed copy with the byte at its entry point inverted (at its
    file offset, which in the NX layout is not its RVA)."""
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    headers = pe_file.read_headers(bytes(data))
    data[headers.file_offset(headers.entry_point)] ^= 0xFF
    with open(out, "wb") as f:
        f.write(data)
    return out
