"""tools/check-link.sh must refuse what the image may not hold. Each case
links the real image objects plus one small offending object, with the
image's own flags, so the only thing wrong with the link is that object; the
listing cases feed the check a stand-in disassembler's output instead."""
import importlib
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import image_files as image
from support import elf_reader
from image_link import CXXFLAGS, IMAGE_OBJECTS, LDFLAGS, PROBE_OBJECTS

CHECK_LINK = image.SOURCE_DIR / "tools" / "check-link.sh"
ARCH = image.ARCH
PROBE_ELF = image.PROBE_ELF_PATH
ELF = image.read_elf()

# (case, source of the extra object, flags added after the image's, flags
# taken out of the image's, what check-link must say: a text, or a tuple of
# texts of which it must say one, where compilers differ), per architecture.
SHARED_REFUSALS = [
    ("initialised pointer, an absolute address",
     'extern "C" { int Target = 1; int *Pointer = &Target; }',
     [], [], "dynamic relocations"),
    ("a loadable section outside the layout",
     'extern "C" __attribute__((section(".extra"), used)) const int Extra = 7;',
     [], [], "unexpected loadable section .extra"),
]
# This architecture's cases, beside its rules (tools/check-link/<key>.sh):
#   REFUSED: links, as in SHARED_REFUSALS, that its rules must refuse;
#   FORBIDDEN_LINES: (case, the one forbidden line a stand-in disassembler
#     prints first, what check-link must say);
#   ACCEPTED_LINES: (case, a line the helper rule must let pass): branches to
#     the image's own routines, and uses of an own symbol that starts as a
#     helper's name does but are no branch;
#   ORDINARY_LINE: one harmless instruction line, in its listing's form;
#   BOUNDS_CODE: whether its rules read only the code from ImageEntry to the
#     first data object.
CASES = importlib.import_module(f"check_link.{ARCH.key}")
REFUSED = CASES.REFUSED + SHARED_REFUSALS
FORBIDDEN_LINES = CASES.FORBIDDEN_LINES
ACCEPTED_LINES = CASES.ACCEPTED_LINES
ORDINARY_LINE = CASES.ORDINARY_LINE
# Well past a pipe's 64 KiB, so that a reader that stops at the first match
# leaves the writer with a broken pipe.
ORDINARY_LINES = 40000
ACCEPTED_SOURCE = 'extern "C" int Twice(int x) { return x * 2 + 1; }'
# A stand-in disassembler that keeps to objdump's address range options (start
# included, stop excluded) over a fixed listing: the lines check-link is shown
# are then those of the range it asked for.
RANGED_STAND_IN = f"""#!{sys.executable}
import sys
options = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith("--st"))
start = int(options.get("--start-address", "0"), 0)
stop = int(options.get("--stop-address", str(1 << 64)), 0)
for line in open(sys.argv[0][:-3] + ".txt"):
    if start <= int(line.split(":")[0], 16) < stop:
        print(line, end="")
"""


def check_link(*arguments, environment=None, machine=ARCH.key):
    # The description as make wrote it for the shell, beside the build under
    # check, and the machine as make names it.
    description = ["--description", str(image.BUILD_DIR / "machines.sh"), "--machine", machine]
    return subprocess.run([str(CHECK_LINK), *description, *map(str, arguments)], capture_output=True, text=True,
                          env=environment)


class CheckLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-check-link-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def link_with(self, label, source, extra_flags, dropped_flags=()):
        directory = Path(self.scratch.name)
        stem = label.replace(" ", "-").replace(",", "")
        source_path = directory / f"{stem}.cpp"
        source_path.write_text(source + "\n")
        object_path = directory / f"{stem}.o"
        elf_path = directory / f"{stem}.elf"
        flags = [flag for flag in CXXFLAGS if flag not in dropped_flags]
        subprocess.run(["clang++", *flags, *extra_flags, "-c", str(source_path), "-o", str(object_path)],
                       cwd=image.SOURCE_DIR, check=True)
        subprocess.run([f"{ARCH.cross}ld", *LDFLAGS, "-o", str(elf_path), *IMAGE_OBJECTS, str(object_path)],
                       cwd=image.SOURCE_DIR, check=True)
        return elf_path

    def check_listing(self, label, text):
        # check-link on the shipping image, with a stand-in disassembler that prints text.
        listing = Path(self.scratch.name) / f"{label.replace(' ', '-')}.txt"
        listing.write_text(text)
        stand_in = listing.with_suffix(".sh")
        stand_in.write_text(f"#!/bin/sh\nexec cat '{listing}'\n")
        stand_in.chmod(0o755)
        return check_link(image.ELF_PATH, environment={**os.environ, "OBJDUMP": str(stand_in)})

    def test_accepts_the_shipping_image_and_a_harmless_addition(self):
        # Without these, a refusal below could come from something else.
        self.assertEqual(check_link(image.ELF_PATH).returncode, 0)
        harmless = self.link_with("harmless", ACCEPTED_SOURCE, [])
        result = check_link(harmless)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_each_forbidden_thing(self):
        for label, source, flags, dropped, message in REFUSED:
            with self.subTest(case=label):
                result = check_link(self.link_with(label, source, flags, dropped))
                self.assertNotEqual(result.returncode, 0, f"check-link accepted {label}")
                messages = (message,) if isinstance(message, str) else message
                self.assertTrue(any(m in result.stderr for m in messages), f"{result.stderr!r} says none of {messages}")

    def test_refuses_the_relocation_probe_unless_relative_entries_are_allowed(self):
        result = check_link(PROBE_ELF)
        self.assertNotEqual(result.returncode, 0, f"check-link accepted an image with {ARCH.relocation} entries")
        self.assertIn("dynamic relocations", result.stderr)
        allowed = check_link("--allow-relative", PROBE_ELF)
        self.assertEqual(allowed.returncode, 0, allowed.stderr)

    def test_refuses_a_forbidden_line_first_in_a_long_listing(self):
        for label, line, message in FORBIDDEN_LINES:
            with self.subTest(case=label):
                result = self.check_listing(f"listing-{label}", line + "\n" + ORDINARY_LINE * ORDINARY_LINES)
                self.assertNotEqual(result.returncode, 0, f"check-link accepted a listing with a {label} first")
                self.assertIn(message, result.stderr)

    def test_accepts_branches_to_own_routines_and_other_uses_of_a_helper_like_name(self):
        # Without these, a helper rule that refused every branch, or every __ name, would pass.
        for label, line in ACCEPTED_LINES:
            with self.subTest(case=label):
                result = self.check_listing(f"accepted-{label}", line + "\n" + ORDINARY_LINE * 100)
                self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipUnless(CASES.BOUNDS_CODE, "mapping symbols tell this listing's data from its code")
    def test_only_the_code_from_image_entry_to_the_first_data_is_read(self):
        # Without mapping symbols (x86) the header before ImageEntry and the data
        # after the code could read as instructions, and look forbidden. (The
        # objdump of binutils 2.40 shows the bytes after a data object as data,
        # but reads the header, whose symbols are untyped, as code.)
        entry = ELF.symbol("ImageEntry").value
        code_end = max(s.end for s in ELF.symbols if s.type == elf_reader.STT_FUNC)
        first_data = min(s.value for s in ELF.symbols if s.type == elf_reader.STT_OBJECT and s.value > entry)
        _, forbidden, message = FORBIDDEN_LINES[0]
        forbidden = forbidden.split(":", 1)[1]
        for label, address, read in [
            ("the PE header", 0x100, False),
            ("ImageEntry's first byte", entry, True),
            ("the last function's last byte", code_end - 1, True),
            ("the first data object", first_data, False),
            ("the last GUID", ELF.symbol("EFI_DEVICE_PATH_PROTOCOL_GUID").value, False),
        ]:
            with self.subTest(where=label, address=hex(address)):
                listing = Path(self.scratch.name) / f"ranged-{address:x}.txt"
                listing.write_text(f"{address:8x}:{forbidden}\n" + ORDINARY_LINE * 100)
                stand_in = listing.with_suffix(".py")
                stand_in.write_text(RANGED_STAND_IN)
                stand_in.chmod(0o755)
                result = check_link(image.ELF_PATH, environment={**os.environ, "OBJDUMP": str(stand_in)})
                self.assertEqual(result.returncode != 0, read, result.stderr)
                if read:
                    self.assertIn(message, result.stderr)

    def test_refuses_an_elf_of_another_machine_and_a_machine_the_description_lacks(self):
        # The rules are the named machine's, never those of whichever entry shares its e_machine.
        foreign = Path(self.scratch.name) / "foreign.elf"
        raw = bytearray(image.ELF_PATH.read_bytes())
        raw[18:20] = (0xBEEF).to_bytes(2, "little")
        foreign.write_bytes(bytes(raw))
        for label, result, said in [
            ("another e_machine", check_link(foreign),
             f"e_machine {0xBEEF}, where machines/{ARCH.key}.mk says {ARCH.elf_machine}"),
            ("an unknown key", check_link(image.ELF_PATH, machine="nosuch"), "no machine nosuch in machines/"),
        ]:
            with self.subTest(label):
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(said, result.stderr)

    def test_refuses_a_probe_whose_relative_entries_are_packed(self):
        # SelfRelocate reads no DT_RELR table: what the Makefile's -z nopack-relative-relocs
        # keeps out must fail the build if a linker packs the entries all the same.
        asked = subprocess.run([f"{ARCH.cross}ld", "-z", "pack-relative-relocs", "-v"], capture_output=True, text=True)
        if asked.stderr:
            self.skipTest(f"{ARCH.cross}ld cannot pack relative relocations")
        packed = Path(self.scratch.name) / "packed-probe.elf"
        subprocess.run([f"{ARCH.cross}ld", *LDFLAGS, "-z", "pack-relative-relocs", "-o", str(packed), *PROBE_OBJECTS],
                       cwd=image.SOURCE_DIR, check=True)
        # Some take the keyword and pack nothing (the ARM ld of binutils 2.44).
        dynamic = subprocess.run([f"{ARCH.cross}readelf", "--dynamic", str(packed)], capture_output=True, text=True)
        if "(RELR)" not in dynamic.stdout:
            self.skipTest(f"{ARCH.cross}ld takes pack-relative-relocs but packs nothing here")
        result = check_link("--allow-relative", packed)
        self.assertNotEqual(result.returncode, 0, "check-link accepted packed relative relocations")
        self.assertIn(f"emitted no {ARCH.relocation} entry", result.stderr)

    def test_allow_relative_still_refuses_an_image_without_relative_entries(self):
        result = check_link("--allow-relative", image.ELF_PATH)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"emitted no {ARCH.relocation}", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
