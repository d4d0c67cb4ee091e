#!/usr/bin/python3
"""The offline Secure Boot enrollment (tools/secure_boot_vars.py), read back
with a reader of its own here: each variable with its name, GUID,
attributes and data, the signature lists inside PK, KEK and db field by
field, the volume it formats on a zeroed file byte for byte the one OVMF
ships formatted, earlier keys marked deleted when keys are enrolled again,
and the stores it must refuse. For Debian's shim: MokList written into a
copy of the Microsoft-keyed vars, every record shipped kept, and on IA32
(no such vars in Debian) PK, KEK, db and dbx copied from x64's into the
empty store, read back. That the firmware and shim accept what it writes is
shown by the Secure Boot and shim boots (test_secure_boot.py,
test_shim.py). Its command line refuses unknown machines and generations,
and any certificate openssl x509 cannot read, each in one line with the
exit status its --help names.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

import secure_boot_vars as writer
from qemurun import firmware_files
from support import keys, project

TOOL = str(project.TOOLS_DIR / "secure_boot_vars.py")
MACHINES = project.machines()

X64 = MACHINES["x64"].generations[firmware_files.host_generation() or "2022.11"]
# Any DER bytes will do for the store; the firmware parses them, the store does not.
CERT = bytes.fromhex("3082") + bytes(range(200))
OTHER_CERT = bytes.fromhex("3082") + bytes(range(50, 250))
DIGEST = hashlib.sha256(b"an image").digest()
GLOBAL = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
SHA256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328")
SHIM_LOCK = uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23")


def records(image):
    """(name, guid, attributes, state, data) of each record, by the layout alone."""
    header_bytes = struct.unpack_from("<H", image, 48)[0]
    store_size = struct.unpack_from("<I", image, header_bytes + 16)[0]
    at, end = (header_bytes + 28 + 3) & ~3, header_bytes + store_size
    found = []
    while struct.unpack_from("<H", image, at)[0] == 0x55AA:
        state, attributes = image[at + 2], struct.unpack_from("<I", image, at + 4)[0]
        name_size, data_size = struct.unpack_from("<II", image, at + 36)
        guid = uuid.UUID(bytes_le=bytes(image[at + 44:at + 60]))
        name = bytes(image[at + 60:at + 60 + name_size]).decode("utf-16-le")
        data = bytes(image[at + 60 + name_size:at + 60 + name_size + data_size])
        found.append((name, guid, attributes, state, data))
        at = (at + 60 + name_size + data_size + 3) & ~3
        assert at < end
    return found


def signature_lists(data):
    """[(type, [(owner, entry)])] of a variable's signature lists."""
    lists = []
    while data:
        kind = uuid.UUID(bytes_le=data[:16])
        size, header_size, entry_size = struct.unpack_from("<III", data, 16)
        body = data[28 + header_size:size]
        entries = [(uuid.UUID(bytes_le=body[i:i + 16]), body[i + 16:i + entry_size])
                   for i in range(0, len(body), entry_size)]
        lists.append((kind, entries))
        data = data[size:]
    return lists


class Writer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(project.installed_firmware(X64).secure_boot_vars, "rb") as f:
            cls.empty = f.read()

    def enroll(self, image, db_certs=(CERT,), hashes=()):
        return writer.enroll(image, X64.secure_boot_store,
                             writer.secure_boot_variables(CERT, CERT, list(db_certs), list(hashes)))

    def test_what_it_writes_reads_back(self):
        image = self.enroll(self.empty, hashes=[DIGEST])
        self.assertEqual(len(image), len(self.empty))
        got = records(image)
        self.assertEqual([(name, guid, attributes, state) for name, guid, attributes, state, _ in got], [
            ("PK\0", GLOBAL, 0x27, 0x3F), ("KEK\0", GLOBAL, 0x27, 0x3F), ("db\0", DATABASE, 0x27, 0x3F),
            ("SecureBootEnable\0", uuid.UUID("f0a30bc7-af08-4556-99c4-001009c93a44"), 0x03, 0x3F),
            ("CustomMode\0", uuid.UUID("c076ec0c-7028-4399-a072-71ee5c448b9f"), 0x03, 0x3F)])
        owner = writer.OWNER
        self.assertEqual(signature_lists(got[0][4]), [(X509, [(owner, CERT)])])
        self.assertEqual(signature_lists(got[1][4]), [(X509, [(owner, CERT)])])
        self.assertEqual(signature_lists(got[2][4]), [(X509, [(owner, CERT)]), (SHA256, [(owner, DIGEST)])])
        self.assertEqual((got[3][4], got[4][4]), (b"\x01", b"\x00"))
        # Only the records changed: the headers, the rest of the store and the
        # fault-tolerant write blocks after it are as shipped.
        end = 0x64 + sum((60 + len(name) * 2 + len(data) + 3) & ~3 for name, _, _, _, data in got)
        self.assertEqual(image[:0x64], self.empty[:0x64])
        self.assertEqual(image[end:], self.empty[end:])
        self.assertEqual([v.name for v in writer.variables(image)[0]], [r[0].rstrip("\0") for r in got])

    def test_formats_a_zeroed_store_as_ovmf_ships_it(self):
        volume_bytes = X64.secure_boot_store[0]
        # A flash larger than the volume keeps its bytes past it.
        image = writer.enroll(bytes(volume_bytes + 0x1000), X64.secure_boot_store, [])
        self.assertEqual(image[:0x64], self.empty[:0x64])
        self.assertEqual(set(image[0x64:volume_bytes]), {0xFF})
        self.assertEqual(set(image[volume_bytes:]), {0})

    def test_enrolling_again_deletes_the_earlier_keys(self):
        image = self.enroll(self.enroll(self.empty), db_certs=(OTHER_CERT,))
        got = records(image)
        self.assertEqual([(name, state) for name, _, _, state, _ in got],
                         [(name, 0x3D) for name in ("PK\0", "KEK\0", "db\0", "SecureBootEnable\0", "CustomMode\0")] +
                         [(name, 0x3F) for name in ("PK\0", "KEK\0", "db\0", "SecureBootEnable\0", "CustomMode\0")])
        self.assertEqual(signature_lists(got[7][4]), [(X509, [(writer.OWNER, OTHER_CERT)])])

    def test_refused_stores(self):
        full = bytearray(self.empty)
        full[0x64:0x64 + 60] = struct.pack("<HBBI28xII16x", 0x55AA, 0x3F, 0, 0x27, 4, X64.secure_boot_store[2])
        cases = [
            ("another firmware's sizes", self.empty, (0xC0000, 0x40000, 0x40000), "the machine description says"),
            ("not a variable volume", b"\x01" * len(self.empty), X64.secure_boot_store, "no variable volume"),
            ("a record that runs past the store", bytes(full), X64.secure_boot_store, "runs past the store"),
            ("too small for its volume", bytes(0x1000), X64.secure_boot_store, "does not fit"),
        ]
        for name, image, layout, words in cases:
            with self.subTest(name), self.assertRaisesRegex(writer.StoreError, words):
                writer.enroll(image, layout, writer.secure_boot_variables(CERT, CERT, [CERT], []))
        unerased = bytearray(self.empty)
        unerased[0x100] = 0
        with self.assertRaisesRegex(writer.StoreError, "not erased"):
            self.enroll(bytes(unerased))
        with self.assertRaisesRegex(writer.StoreError, "the store is full"):
            self.enroll(self.empty, db_certs=[CERT * 2000])


def store_end(image):
    """Where the records end: the first byte after the last one."""
    got = records(image)
    header_bytes = struct.unpack_from("<H", image, 48)[0]
    return ((header_bytes + 28 + 3) & ~3) + sum((60 + len(name) * 2 + len(data) + 3) & ~3
                                                for name, _, _, _, data in got)


class Microsoft(unittest.TestCase):
    """What Debian's shim boots on: Microsoft's keys as a stock PC holds them, and MokList."""

    def generations(self, key):
        """The machine's generations whose firmware this host has (the host's own, and any fetched)."""
        found = []
        for name, generation in MACHINES[key].generations.items():
            try:
                found.append(project.installed_firmware(generation))
            except firmware_files.FirmwareMissing:
                continue
        self.assertTrue(found, "no generation of %s is on this host" % key)
        return found

    def test_mok_list_is_appended_to_a_copy_of_the_microsoft_vars(self):
        for key in ("x64", "aa64"):
            for generation in self.generations(key):
                with self.subTest(key=key, generation=generation.name):
                    with open(generation.microsoft_vars, "rb") as f:
                        shipped = f.read()
                    image = writer.microsoft_store(key, MACHINES[key].generations[generation.name], [CERT, OTHER_CERT])
                    end = store_end(shipped)
                    # Every byte Debian shipped stays; one record more, in erased space.
                    self.assertEqual(image[:end], shipped[:end])
                    self.assertEqual(records(image)[:-1], records(shipped))
                    name, guid, attributes, state, data = records(image)[-1]
                    self.assertEqual((name, guid, attributes, state), ("MokList\0", SHIM_LOCK, 0x03, 0x3F))
                    self.assertEqual(signature_lists(data), [(X509, [(writer.OWNER, CERT)]),
                                                             (X509, [(writer.OWNER, OTHER_CERT)])])
                    self.assertEqual(image[store_end(image):], shipped[store_end(image):])

    def test_ia32_gets_the_keys_of_x64s_microsoft_vars(self):
        for generation in self.generations("ia32"):
            with self.subTest(generation=generation.name):
                donor = project.installed_firmware(MACHINES["x64"].generations[generation.name])
                with open(donor.microsoft_vars, "rb") as f:
                    keys_shipped = {(name.rstrip("\0"), guid): (attributes, data) for name, guid, attributes, state, data
                                    in records(f.read()) if state == 0x3F}
                with open(generation.secure_boot_vars, "rb") as f:
                    empty = f.read()
                image = writer.microsoft_store("ia32", MACHINES["ia32"].generations[generation.name], [CERT])
                got = records(image)
                self.assertEqual([(name, guid, attributes, state) for name, guid, attributes, state, _ in got], [
                    ("PK\0", GLOBAL, 0x27, 0x3F), ("KEK\0", GLOBAL, 0x27, 0x3F), ("db\0", DATABASE, 0x27, 0x3F),
                    ("dbx\0", DATABASE, 0x27, 0x3F),
                    ("SecureBootEnable\0", uuid.UUID("f0a30bc7-af08-4556-99c4-001009c93a44"), 0x03, 0x3F),
                    ("CustomMode\0", uuid.UUID("c076ec0c-7028-4399-a072-71ee5c448b9f"), 0x03, 0x3F),
                    ("MokList\0", SHIM_LOCK, 0x03, 0x3F)])
                for name, guid, attributes, _, data in got[:4]:
                    self.assertEqual((attributes, data), keys_shipped[(name.rstrip("\0"), guid)], name)
                self.assertEqual((got[4][4], got[5][4]), (b"", b"\0"))
                self.assertEqual(signature_lists(got[6][4]), [(X509, [(writer.OWNER, CERT)])])
                self.assertEqual(image[:0x64], empty[:0x64])
                self.assertEqual(image[store_end(image):], empty[store_end(image):])
                # The db copied holds the CA that signs Debian's shim.
                db_certs = [entry for kind, entries in signature_lists(got[2][4]) if kind == X509 for _, entry in entries]
                subjects = [subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=cert,
                                           capture_output=True, check=True).stdout.decode() for cert in db_certs]
                self.assertTrue(any("Microsoft Corporation UEFI CA 2011" in subject for subject in subjects), subjects)


def tool(*argv):
    return subprocess.run([sys.executable, TOOL] + list(argv), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def documented_statuses():
    """{what --help says a status means: the status}, from its exit status paragraph."""
    text = " ".join(tool("--help").stdout.split())
    found = dict((meaning, int(status)) for status, meaning in
                 re.findall(r"(\d+) (bad usage|a certificate|a file that cannot be read|a vars file)", text))
    assert len(found) == 4, text
    return found


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="bootreport-vars-")
        work = cls.work.name
        key, cls.pem = keys.new_key(work, "db")
        cls.der_bytes = keys.der_certificate(cls.pem)
        with open(cls.pem, "rb") as f:
            pem_bytes = f.read()
        contents = {"db.der": cls.der_bytes, "half.crt": pem_bytes[:600], "half.der": cls.der_bytes[:500],
                    "empty.crt": b"",
                    # A DER SEQUENCE's header, then nothing a certificate holds.
                    "sequence.der": b"\x30\x82\x01\x00" + bytes(256)}
        cls.files = {"key": key}
        for name, data in contents.items():
            cls.files[name] = os.path.join(work, name)
            with open(cls.files[name], "wb") as f:
                f.write(data)
        cls.statuses = documented_statuses()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_pem_and_der_enroll_the_same_certificate(self):
        out = os.path.join(self.work.name, "vars.fd")
        for cert in (self.pem, self.files["db.der"]):
            with self.subTest(cert):
                proc = tool("--arch", "x64", "--firmware", X64.name, "--db-cert", cert, "--out", out)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                with open(out, "rb") as f:
                    enrolled = {v.name: v.data for v in writer.variables(f.read())[0] if v.added}
                for name in ("PK", "KEK", "db"):
                    self.assertEqual(signature_lists(enrolled[name]), [(X509, [(writer.OWNER, self.der_bytes)])])

    def test_mok_certificates_pem_and_der_enroll_the_same_list(self):
        written = []
        for cert in (self.pem, self.files["db.der"]):
            out = os.path.join(self.work.name, "mok-%d.fd" % len(written))
            proc = tool("--arch", "x64", "--firmware", X64.name, "--mok-cert", cert, "--out", out)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""))
            with open(out, "rb") as f:
                written.append(f.read())
        self.assertEqual(written[0], written[1])
        self.assertEqual(signature_lists(records(written[0])[-1][4]), [(X509, [(writer.OWNER, self.der_bytes)])])
        out = os.path.join(self.work.name, "microsoft.fd")
        proc = tool("--arch", "x64", "--firmware", X64.name, "--microsoft", "--out", out)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        with open(out, "rb") as f, open(project.installed_firmware(X64).microsoft_vars, "rb") as shipped:
            self.assertEqual(f.read(), shipped.read())

    def test_refusals(self):
        work, files = self.work.name, self.files
        refused = os.path.join(work, "refused.fd")
        without_secure_boot = next((key, name) for key, m in sorted(MACHINES.items())
                                   for name, g in m.generations.items() if not g.secure_boot_code)
        on_x64 = ["--arch", "x64", "--firmware", X64.name, "--out", refused]
        missing = os.path.join(work, "none.crt")
        cases = [
            ("an unknown machine", ["--arch", "sparc", "--firmware", X64.name, "--db-cert", self.pem, "--out", refused],
             "bad usage", "--arch sparc: one of %s" % ", ".join(sorted(MACHINES))),
            ("an unknown generation", ["--arch", "x64", "--firmware", "2030.01", "--db-cert", self.pem, "--out", refused],
             "bad usage", "--firmware 2030.01: x64 has %s" % ", ".join(MACHINES["x64"].generations)),
            ("a generation without Secure Boot", ["--arch", without_secure_boot[0], "--firmware", without_secure_boot[1],
                                                  "--db-cert", self.pem, "--out", refused],
             "bad usage", "does not enforce Secure Boot"),
            ("an unknown option", on_x64 + ["--db-cert", self.pem, "--bogus"], "bad usage", "--bogus"),
            ("a short hash", on_x64 + ["--db-cert", self.pem, "--db-sha256", "ab"], "bad usage", "64 hex digits"),
            ("a truncated PEM certificate", on_x64 + ["--db-cert", files["half.crt"]], "a certificate",
             files["half.crt"] + ": not an X.509 certificate"),
            ("a truncated DER certificate", on_x64 + ["--db-cert", files["db.der"], "--pk", files["half.der"]],
             "a certificate", files["half.der"] + ": not an X.509 certificate"),
            ("an empty file", on_x64 + ["--db-cert", files["empty.crt"]], "a certificate", "not an X.509 certificate"),
            ("DER that is no certificate", on_x64 + ["--db-cert", files["sequence.der"]], "a certificate",
             "not an X.509 certificate"),
            ("a private key", on_x64 + ["--db-cert", files["key"]], "a certificate", "not an X.509 certificate"),
            ("a missing certificate", on_x64 + ["--db-cert", missing], "a file that cannot be read",
             "cannot read %s: No such file" % missing),
            ("a missing vars file to list", ["--list", os.path.join(work, "none.fd")], "a file that cannot be read",
             "cannot read"),
            ("a MOK with our own keys", on_x64 + ["--mok-cert", self.pem, "--db-cert", self.pem], "bad usage",
             "--microsoft and --mok-cert write Microsoft's keys: no --pk, --kek, --db-cert or --db-sha256"),
            ("a MOK for a machine without a signed shim", ["--arch", "arm", "--firmware", "2022.11", "--mok-cert",
                                                            self.pem, "--out", refused],
             "bad usage", "arm has no signed shim in Debian"),
            ("a truncated MOK certificate", on_x64 + ["--mok-cert", files["half.der"]], "a certificate",
             files["half.der"] + ": not an X.509 certificate"),
            ("a missing MOK certificate", on_x64 + ["--mok-cert", missing], "a file that cannot be read",
             "cannot read %s: No such file" % missing),
            ("--out in a missing folder", ["--arch", "x64", "--firmware", X64.name, "--db-cert", self.pem,
                                           "--out", os.path.join(work, "none", "vars.fd")],
             "a vars file", "cannot write %s" % os.path.join(work, "none", "vars.fd")),
        ]
        for name, argv, meaning, words in cases:
            with self.subTest(name):
                if os.path.exists(refused):
                    os.remove(refused)
                proc = tool(*argv)
                self.assertEqual(proc.returncode, self.statuses[meaning], proc.stderr)
                # One line, the tool's own: no traceback, no usage block.
                self.assertRegex(proc.stderr, r"\Asecure_boot_vars: [^\n]*%s[^\n]*\n\Z" % re.escape(words))
                self.assertEqual(proc.stdout, "")
                self.assertFalse(os.path.exists(refused))


if __name__ == "__main__":
    unittest.main()
