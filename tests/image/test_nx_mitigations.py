"""The NX image meets each of Microsoft's memory-mitigation rules for what its
third-party UEFI CA signs, by name, and shim's checks before a signature
(tests/image/nx_rules.py); and each rule's check is seen failing on a copy
of the image altered to break that rule (where a layout cannot break one
rule alone, the row names every rule it breaks)."""
import struct
import unittest

import image_files as image
import nx_rules
from support import project
from nx_rules import (IMAGE_SCN_CNT_UNINITIALIZED_DATA, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ,
                      IMAGE_SCN_MEM_WRITE, SECTION_HEADER_BYTES)

EFI = image.read_efi()
HEADERS = nx_rules.read_headers(EFI)
CLASSIC_EFI = project.image_file(image.ARCH, ".efi").read_bytes()


# Small edits of a copy of the image, each changing the fields named.
def put(data, offset, form, value):
    copy = bytearray(data)
    struct.pack_into(form, copy, offset, value)
    return bytes(copy)


def section_field(name, offset, form, value):
    return lambda data: put(data, nx_rules.read_headers(data).section(name).header_offset + offset, form, value)


def with_flags(name, add):
    def alter(data):
        section = nx_rules.read_headers(data).section(name)
        return put(data, section.header_offset + 36, "<I", section.characteristics | add)
    return alter


def optional_field(offset, form, value):
    return lambda data: put(data, nx_rules.read_headers(data).optional_header + offset, form, value)


def extra_section_header(name, virtual_address, raw_pointer, characteristics):
    """One more section header after the last (the headers have room for it), describing no bytes."""
    def alter(data):
        headers = nx_rules.read_headers(data)
        at = headers.sections[-1].header_offset + SECTION_HEADER_BYTES
        header = struct.pack("<8sIIIIIIHHI", name, 0, virtual_address, 0, raw_pointer, 0, 0, 0, 0, characteristics)
        copy = bytearray(data)
        copy[at:at + SECTION_HEADER_BYTES] = header
        struct.pack_into("<H", copy, 0x46, len(headers.sections) + 1)
        return bytes(copy)
    return alter


def without_last_section(data):
    headers = nx_rules.read_headers(data)
    assert headers.sections[-1].name == ".sbat"
    at = headers.sections[-1].header_offset
    copy = bytearray(data)
    copy[at:at + SECTION_HEADER_BYTES] = bytes(SECTION_HEADER_BYTES)
    struct.pack_into("<H", copy, 0x46, len(headers.sections) - 1)
    return bytes(copy)


def with_sbat(text):
    def alter(data):
        section = nx_rules.read_headers(data).section(".sbat")
        copy = bytearray(data)
        copy[section.raw_pointer:section.raw_pointer + section.raw_size] = text.ljust(section.raw_size, b"\0")
        struct.pack_into("<I", copy, section.header_offset + 8, len(text))
        return bytes(copy)
    return alter


SBAT = nx_rules.sbat_text(EFI, HEADERS)
SBAT_LINE, OUR_LINE = SBAT.split(b"\n")[:2]
DLL_CHARACTERISTICS = 70
SECTION_ALIGNMENT = 32
VIRTUAL_ADDRESS, POINTER_TO_RAW_DATA = 12, 20
# The classic image's empty .reloc header.
CLASSIC_RELOC = 0x42100040

# (copy, how it is altered, the rules it breaks)
ALTERED = [
    (".text moved to RVA 0x1800", section_field(".text", VIRTUAL_ADDRESS, "<I", 0x1800), {"section_alignment"}),
    ("SectionAlignment 0x200, the classic image's", optional_field(SECTION_ALIGNMENT, "<I", 0x200),
     {"section_alignment"}),
    (".text made writable", with_flags(".text", IMAGE_SCN_MEM_WRITE), {"no_write_execute"}),
    (".data made executable", with_flags(".data", IMAGE_SCN_MEM_EXECUTE), {"no_write_execute"}),
    ("NX_COMPAT cleared", optional_field(DLL_CHARACTERISTICS, "<H", 0), {"nx_compat"}),
    # Shim lets a section flagged uninitialised lie anywhere; Microsoft's page zero holds it too.
    ("an uninitialised section at RVA 0", extra_section_header(
        b".bss\0\0\0\0", 0, 0, IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE),
     {"page_zero"}),
    # Below 0x1000 and page-aligned is 0 alone: any other RVA there breaks the alignment too.
    (".sbat at RVA 0x800", section_field(".sbat", VIRTUAL_ADDRESS, "<I", 0x800), {"section_alignment", "page_zero"}),
    # What shim refuses the classic image for ("Section 0 is inside image headers").
    ("an empty .reloc header at VA 0, raw 0, as the classic image's",
     extra_section_header(b".reloc\0\0", 0, 0, CLASSIC_RELOC), {"page_zero", "no_section_in_headers"}),
    (".data's raw data at 0x100, inside the headers", section_field(".data", POINTER_TO_RAW_DATA, "<I", 0x100),
     {"page_zero", "no_section_in_headers"}),
    ("SBAT missing", without_last_section, {"sbat"}),
    ("SBAT empty", section_field(".sbat", 8, "<I", 0), {"sbat"}),
    ("SBAT with generation 0", with_sbat(SBAT.replace(b"sbat,1,", b"sbat,0,", 1)), {"sbat"}),
    ("SBAT without its sbat line", with_sbat(OUR_LINE + b"\n"), {"sbat"}),
    ("SBAT with a line of five fields", with_sbat(SBAT_LINE + b"\n" + OUR_LINE.rsplit(b",", 1)[0] + b"\n"), {"sbat"}),
    ("the classic image in place of the NX one", lambda data: CLASSIC_EFI, set(nx_rules.RULES)),
]


class MicrosoftsRules(unittest.TestCase):
    """What Microsoft's third-party UEFI CA has required since November 2022."""

    def assert_met(self, rule):
        self.assertNotIn(rule, nx_rules.broken_rules(EFI), nx_rules.broken_rules(EFI).get(rule))

    def test_section_alignment(self):
        self.assert_met("section_alignment")

    def test_no_write_execute(self):
        self.assert_met("no_write_execute")

    def test_nx_compat(self):
        self.assert_met("nx_compat")

    def test_page_zero(self):
        self.assert_met("page_zero")


class ShimsChecks(unittest.TestCase):
    """What shim 16.1 refuses before it checks a signature."""

    def test_no_section_in_headers(self):
        self.assertNotIn("no_section_in_headers", nx_rules.broken_rules(EFI))

    def test_sbat(self):
        self.assertNotIn("sbat", nx_rules.broken_rules(EFI))

    def test_no_reloc_section_header(self):
        # None at all: shim refuses an empty one inside the headers, and nothing reads one.
        self.assertNotIn(".reloc", [s.name for s in HEADERS.sections])


class EachRuleFailsOnACopyThatBreaksIt(unittest.TestCase):
    def test_altered_copies(self):
        for label, alter, rules in ALTERED:
            with self.subTest(copy=label):
                copy = alter(EFI)
                self.assertNotEqual(copy, EFI)
                self.assertEqual(set(nx_rules.broken_rules(copy)), rules)


if __name__ == "__main__":
    unittest.main(verbosity=2)
