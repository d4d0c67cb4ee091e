"""tools/authenticode.py gives the digest that sbsign signs: the one inside
the PKCS#7 indirect data of a copy signed at test time with a key made at
test time, read with openssl asn1parse, for the edition under check
(BOOTREPORT_EDITION; the NX image's three sections each hashed in file
order). Also for a copy with bytes after its sections (the digest's last
part, which today's images do not have), and the same for the signed copy
itself, whose certificate table, CheckSum and security directory entry the
digest leaves out. make hashes prints it as sha256sum would."""
import hashlib
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import authenticode
import image_files as image
from qemurun import pe_file
from support import keys, project

# Microsoft's SpcIndirectDataContent: its DigestInfo holds the image's digest.
INDIRECT_DATA = ":1.3.6.1.4.1.311.2.1.4"


def signed_digest(signed):
    """The digest in the signature's indirect data, read by openssl."""
    entry = pe_file.read_headers(signed).directory_at(4)  # the certificate table
    assert entry is not None
    offset, size = struct.unpack_from("<II", signed, entry)
    # WIN_CERTIFICATE: length, revision, type, then the PKCS#7 DER.
    length, revision, kind = struct.unpack_from("<IHH", signed, offset)
    assert (revision, kind) == (0x200, 2), (revision, kind)
    with tempfile.NamedTemporaryFile(suffix=".der") as der:
        der.write(signed[offset + 8:offset + length])
        der.flush()
        listing = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", der.name],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
    after = next(i for i, line in enumerate(listing) if line.rstrip().endswith(INDIRECT_DATA))
    octets = next(line for line in listing[after:] if "OCTET STRING" in line and "[HEX DUMP]:" in line)
    return bytes.fromhex(octets.split("[HEX DUMP]:")[1].strip())


class Authenticode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-authenticode-")
        cls.dir = Path(cls.scratch.name)
        cls.key, cls.cert = keys.new_key(cls.scratch.name, "db")
        cls.image = image.EFI_PATH.read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def sign(self, data, name):
        unsigned, signed = self.dir / (name + ".efi"), self.dir / (name + "-signed.efi")
        unsigned.write_bytes(data)
        return Path(keys.sign(self.key, self.cert, str(unsigned), str(signed))).read_bytes()

    def test_digest_is_the_one_sbsign_signs(self):
        for name, data in (("image", self.image), ("trailing", self.image + bytes(range(16)))):
            with self.subTest(name):
                ours = authenticode.digest(data)
                signed = self.sign(data, name)
                self.assertEqual(signed_digest(signed).hex(), ours.hex())
                self.assertEqual(authenticode.digest(signed).hex(), ours.hex())
                # It is not the file's plain hash, which a user might enroll by mistake.
                self.assertNotEqual(ours, hashlib.sha256(data).digest())

    def test_make_hashes_prints_each_image_as_sha256sum_does(self):
        out = subprocess.run(["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR),
                              "BUILD=" + str(image.BUILD_DIR), "hashes"],
                             capture_output=True, text=True, check=True).stdout.splitlines()
        line = "%s  %s" % (authenticode.digest(self.image).hex(), image.EFI_PATH)
        self.assertIn(line, out)
        # One line for each machine's image in each edition.
        self.assertEqual(len(out), len(project.EDITIONS) * len(project.machines()), out)

    def test_not_an_image(self):
        for name, data in (("empty", b""), ("no PE signature", self.image[:0x3C] + b"\0" * 4),
                           ("cut in its section table", self.image[:0x180])):
            with self.subTest(name), self.assertRaises(authenticode.NotAnImage):
                authenticode.digest(data)


if __name__ == "__main__":
    unittest.main()
