#!/usr/bin/python3
"""The offline boot entry (tools/boot_entry_vars.py) against what
efibootmgr 17 (Debian 17-2) wrote for the same disk: its efivarfs file for
`efibootmgr --create --disk /dev/loop0 --part 1 --loader
'\\EFI\\bootreport\\bootreport-x64.efi' --label bootreport --unicode 'a b'`
on a loop device holding the disk make-disk.sh writes, recorded as xxd
showed it, and the optional data it wrote for each form of the extra
argument. The partition read from the disk's GPT as sgdisk gives it, the
GPTs it refuses, and the command line's refusals, each in one line with the
exit status its --help names. That the firmware starts what it writes is
shown by the boots of test_boot_entry.py.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from typing import Dict, List, Optional

import boot_entry_vars as entry
import secure_boot_vars as store
from support import disks, project

TOOL = str(project.TOOLS_DIR / "boot_entry_vars.py")
MACHINES = project.machines()
GENERATION = "2022.11"

# efivarfs's file: the variable's attributes (UINT32), then its data.
EFIBOOTMGR_BOOT0000 = """
00000000: 0700 0000 0100 0000 7800 6200 6f00 6f00  ........x.b.o.o.
00000010: 7400 7200 6500 7000 6f00 7200 7400 0000  t.r.e.p.o.r.t...
00000020: 0401 2a00 0100 0000 0008 0000 0000 0000  ..*.............
00000030: dff7 0100 0000 0000 626f 6f6b 6572 6f70  ........bookerop
00000040: 7274 2d65 7370 0000 0202 0404 4a00 5c00  rt-esp......J.\\.
00000050: 4500 4600 4900 5c00 6200 6f00 6f00 7400  E.F.I.\\.b.o.o.t.
00000060: 7200 6500 7000 6f00 7200 7400 5c00 6200  r.e.p.o.r.t.\\.b.
00000070: 6f00 6f00 7400 7200 6500 7000 6f00 7200  o.o.t.r.e.p.o.r.
00000080: 7400 2d00 7800 3600 3400 2e00 6500 6600  t.-.x.6.4...e.f.
00000090: 6900 0000 7fff 0400 6100 2000 6200       i.......a. .b.
"""
# `efibootmgr --bootnext 0000`.
EFIBOOTMGR_BOOTNEXT = bytes.fromhex("07000000" "0000")
# The optional data efibootmgr wrote after the end node, by its extra arguments.
EFIBOOTMGR_OPTIONAL_DATA = [
    (["--unicode", "a b"], "610020006200"),
    (["a b"], "612062"),
    (["a bc"], "61206263"),
    ([], ""),
]
UNICODE_DATA = bytes.fromhex("610020006200")


def xxd_bytes(dump: str) -> bytes:
    """The bytes of an xxd listing: the hex groups between the offset and the text."""
    return b"".join(bytes.fromhex(line[10:49].replace(" ", "")) for line in dump.strip().splitlines())


def tool(*argv: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, TOOL] + list(argv), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def written(vars_file: str) -> Dict[str, store.Variable]:
    with open(vars_file, "rb") as f:
        return {v.name: v for v in store.variables(f.read())[0] if v.added}


def loader(arch: str) -> str:
    return "\\EFI\\bootreport\\bootreport-%s.efi" % arch


class AsEfibootmgrWritesIt(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.work = tempfile.TemporaryDirectory(prefix="bootreport-entry-")
        image = str(project.image_file(MACHINES["x64"], edition="nx"))
        project.require_built([image])
        # The disk's GPT is all the entry reads: one disk serves both machines.
        cls.disk = os.path.join(cls.work.name, "disk.img")
        disks.make_disk(cls.disk, [(loader("x64").replace("\\", "/"), image)])

    @classmethod
    def tearDownClass(cls) -> None:
        cls.work.cleanup()

    def entry_for(self, arch: str, *extra: str) -> Dict[str, store.Variable]:
        out = os.path.join(self.work.name, "vars.fd")
        proc = tool("--arch", arch, "--firmware", GENERATION, "--disk", self.disk, "--part", "1",
                    "--loader", loader(arch), "--label", "bootreport", "--out", out, *extra)
        self.assertEqual((proc.returncode, proc.stderr, proc.stdout), (0, "", ""))
        return written(out)

    def test_the_recorded_bytes(self) -> None:
        recorded = xxd_bytes(EFIBOOTMGR_BOOT0000)
        self.assertEqual(len(recorded), 158)
        got = self.entry_for("x64", "--unicode", "a b")
        self.assertEqual(sorted(got), ["Boot0000", "BootNext"])
        self.assertEqual(struct.pack("<I", got["Boot0000"].attributes) + got["Boot0000"].data, recorded)
        self.assertEqual(struct.pack("<I", got["BootNext"].attributes) + got["BootNext"].data, EFIBOOTMGR_BOOTNEXT)
        self.assertEqual({v.guid for v in got.values()}, {store.GLOBAL_VARIABLE})

    def test_aa64_one_character_longer(self) -> None:
        # efibootmgr wrote the same for aa64 but for the path's one more
        # character: FilePathListLength 0x7A, the file node 0x4C bytes.
        recorded = xxd_bytes(EFIBOOTMGR_BOOT0000)[4:]
        x64_path, aa64_path = (("%s\0" % loader(arch)).encode("utf-16-le") for arch in ("x64", "aa64"))
        expected = (recorded[:4] + b"\x7a\x00" + recorded[6:0x48] + b"\x4c\x00"
                    + recorded[0x4A:].replace(x64_path, aa64_path))
        self.assertEqual(self.entry_for("aa64", "--unicode", "a b")["Boot0000"].data, expected)

    def test_optional_data_of_each_form(self) -> None:
        # The end node ends the file path list: what follows is the optional data.
        for extra, data in EFIBOOTMGR_OPTIONAL_DATA:
            with self.subTest(extra):
                option = self.entry_for("x64", *extra)["Boot0000"].data
                self.assertEqual(option, xxd_bytes(EFIBOOTMGR_BOOT0000)[4:-len(UNICODE_DATA)]
                                 + bytes.fromhex(data))

    def test_the_partition_sgdisk_reads(self) -> None:
        fields = disks.partition(self.disk)
        with open(self.disk, "rb") as f:
            got = entry.gpt_partition(f, 1)
        first, last = (int(fields[name].split()[0]) for name in ("First sector", "Last sector"))
        self.assertEqual(got, entry.Partition(1, first, last - first + 1, uuid.UUID(fields["Partition unique GUID"])))


class RefusedDisks(unittest.TestCase):
    """GPTs whose partition no entry can name."""

    def test_refused(self) -> None:
        with tempfile.TemporaryDirectory(prefix="bootreport-entry-") as work:
            good = os.path.join(work, "good.img")
            disks.make_disk(good, [("/EFI/x.efi", str(project.image_file(MACHINES["x64"])))])
            with open(good, "rb") as f:
                disk = f.read(34 * 512)
            header = bytearray(disk)
            header[512 + 40] ^= 1          # the first usable LBA: the header's CRC32 no longer holds
            entries = bytearray(disk)
            entries[1024 + 32] ^= 1        # partition 1's first LBA: the entries' CRC32 no longer holds
            cases = [("no GPT", bytes(34 * 512), 1, "no GPT"),
                     ("the header changed", bytes(header), 1, "header's CRC32"),
                     ("an entry changed", bytes(entries), 1, "entries are cut short or their CRC32"),
                     ("cut short", disk[:3 * 512], 1, "cut short"),
                     ("an unused entry", disk, 2, "no partition 2"),
                     ("beyond the entries", disk, 129, "room for partitions 1 to 128")]
            for name, data, number, words in cases:
                with self.subTest(name):
                    path = os.path.join(work, "disk.img")
                    with open(path, "wb") as f:
                        f.write(data)
                    with open(path, "rb") as f, self.assertRaisesRegex(entry.DiskError, re.escape(words)):
                        entry.gpt_partition(f, number)


def documented_statuses() -> Dict[str, int]:
    """{what --help says a status means: the status}, from its exit status paragraph."""
    text = " ".join(tool("--help").stdout.split())
    found = dict((meaning, int(status)) for status, meaning in
                 re.findall(r"(\d+) (bad usage|a --disk without a GPT|a file that cannot be read|a vars file)", text))
    assert len(found) == 4, text
    return found


class CommandLine(unittest.TestCase):
    def test_refusals(self) -> None:
        statuses = documented_statuses()
        without_layout = next((key, name) for key, m in sorted(MACHINES.items())
                              for name, g in m.generations.items() if not g.secure_boot_store)
        with tempfile.TemporaryDirectory(prefix="bootreport-entry-") as work:
            disk = os.path.join(work, "disk.img")
            disks.make_disk(disk, [("/EFI/x.efi", str(project.image_file(MACHINES["x64"])))])
            no_gpt = os.path.join(work, "zeros.img")
            with open(no_gpt, "wb") as f:
                f.write(bytes(64 * 512))
            out = os.path.join(work, "vars.fd")
            fine = {"--arch": "x64", "--firmware": GENERATION, "--disk": disk, "--loader": loader("x64"),
                    "--label": "bootreport", "--out": out}

            def argv(*extra: str, **changed: Optional[str]) -> List[str]:
                options = dict(fine, **{"--" + name.replace("_", "-"): value for name, value in changed.items()})
                return [word for pair in options.items() for word in pair if pair[1] is not None] + list(extra)

            missing = os.path.join(work, "none.img")
            cases = [
                ("an unknown machine", argv(arch="sparc"), "bad usage", "--arch sparc: one of"),
                ("an unknown generation", argv(firmware="2030.01"), "bad usage", "--firmware 2030.01: x64 has"),
                ("a generation without a vars layout", argv(arch=without_layout[0], firmware=without_layout[1]),
                 "bad usage", "gives no layout of its vars"),
                ("no --loader", argv(loader=None), "bad usage", "are needed"),
                ("a number of five digits", argv(number="10000"), "bad usage", "1 to 4 hex digits"),
                ("a number that is not hex", argv(number="00g0"), "bad usage", "1 to 4 hex digits"),
                ("partition 0", argv(part="0"), "bad usage", "partitions count from 1"),
                ("a loader with /", argv(loader="/EFI/bootreport/x.efi"), "bad usage", "a file's path from"),
                ("a loader without its first \\", argv(loader="EFI\\x.efi"), "bad usage", "a file's path from"),
                ("a label beyond UCS-2", argv(label="boot\U0001F600"), "bad usage", "characters up to U+FFFF"),
                ("ASCII text beyond ASCII", argv("héllo"), "bad usage", "printable ASCII only"),
                ("UCS-2 text beyond UCS-2", argv("--unicode", "\U0001F600"), "bad usage", "up to U+FFFF"),
                ("two arguments", argv("a", "b"), "bad usage", "one TEXT, quoted"),
                ("an empty argument", argv(""), "bad usage", "an empty TEXT"),
                ("an unknown option", argv("--create"), "bad usage", "--create"),
                ("a disk without a GPT", argv(disk=no_gpt), "a --disk without a GPT", "no GPT"),
                ("a partition the disk lacks", argv(part="2"), "a --disk without a GPT", "no partition 2"),
                ("a missing disk", argv(disk=missing), "a file that cannot be read",
                 "cannot read %s: No such file" % missing),
                ("--out in a missing folder", argv(out=os.path.join(work, "none", "vars.fd")), "a vars file",
                 "cannot write %s" % os.path.join(work, "none", "vars.fd")),
            ]
            for name, words_in, meaning, words in cases:
                with self.subTest(name):
                    proc = tool(*words_in)
                    self.assertEqual(proc.returncode, statuses[meaning], proc.stderr)
                    # One line, the tool's own: no traceback, no usage block.
                    self.assertRegex(proc.stderr, r"\Aboot_entry_vars: [^\n]*%s[^\n]*\n\Z" % re.escape(words))
                    self.assertEqual(proc.stdout, "")
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
