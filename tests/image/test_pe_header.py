"""Every field of the image's PE/COFF header (PE32 on the 32-bit images, PE32+
on the 64-bit ones), by name, against the header tables.

Layout fields take their expected value from the size rule applied to the
ELF, so a change in code size moves them without an edit here.
"""
import importlib
import struct
import unittest
from pathlib import Path

import image_files as image
from header_fields import HeaderFieldChecks

EFI = image.read_efi()
ELF = image.read_elf()
SECTION_SIZE = image.section_size(ELF)
SIZE_OF_IMAGE = image.HEADER_SIZE + SECTION_SIZE

# (offset, field, width, value); a bytes value is compared as raw bytes.
DOS_HEADER = [
    (0x00, "e_magic", 2, b"MZ"),
    (0x3C, "e_lfanew", 4, 0x40),
]

PE_SIGNATURE = [
    (0x40, "Signature", 4, b"PE\0\0"),
]

ARCH = image.ARCH

COFF_FILE_HEADER = [
    (0x44, "Machine", 2, ARCH.pe_machine),
    (0x46, "NumberOfSections", 2, 2),
    (0x48, "TimeDateStamp", 4, 0),
    (0x4C, "PointerToSymbolTable", 4, 0),
    (0x50, "NumberOfSymbols", 4, 0),
    # PE32: 0x60 bytes of fields; PE32+: 0x70. Six 8-byte data directories follow.
    (0x54, "SizeOfOptionalHeader", 2, 0x00A0 if ARCH.pe32_plus else 0x0090),
    # EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | LOCAL_SYMS_STRIPPED | DEBUG_STRIPPED, with
    # 32BIT_MACHINE (0x0100) on 32-bit or LARGE_ADDRESS_AWARE (0x0020) on 64-bit.
    (0x56, "Characteristics", 2, 0x022E if ARCH.pe32_plus else 0x030E),
]

PE32_OPTIONAL_HEADER = [
    (0x58, "Magic", 2, 0x010B),
    (0x5A, "MajorLinkerVersion", 1, 2),
    (0x5B, "MinorLinkerVersion", 1, 20),
    (0x5C, "SizeOfCode", 4, SECTION_SIZE),
    (0x60, "SizeOfInitializedData", 4, 0),
    (0x64, "SizeOfUninitializedData", 4, 0),
    (0x68, "AddressOfEntryPoint", 4, 0x200),
    (0x6C, "BaseOfCode", 4, 0x200),
    (0x70, "BaseOfData", 4, 0),
    (0x74, "ImageBase", 4, 0),
    (0x78, "SectionAlignment", 4, 0x200),
    (0x7C, "FileAlignment", 4, 0x200),
    (0x80, "MajorOperatingSystemVersion", 2, 0),
    (0x82, "MinorOperatingSystemVersion", 2, 0),
    (0x84, "MajorImageVersion", 2, 0),
    (0x86, "MinorImageVersion", 2, 0),
    (0x88, "MajorSubsystemVersion", 2, 0),
    (0x8A, "MinorSubsystemVersion", 2, 0),
    (0x8C, "Win32VersionValue", 4, 0),
    (0x90, "SizeOfImage", 4, SIZE_OF_IMAGE),
    (0x94, "SizeOfHeaders", 4, 0x200),
    (0x98, "CheckSum", 4, 0),
    (0x9C, "Subsystem", 2, 10),
    (0x9E, "DllCharacteristics", 2, 0),
    (0xA0, "SizeOfStackReserve", 4, 0),
    (0xA4, "SizeOfStackCommit", 4, 0),
    (0xA8, "SizeOfHeapReserve", 4, 0),
    (0xAC, "SizeOfHeapCommit", 4, 0),
    (0xB0, "LoaderFlags", 4, 0),
    (0xB4, "NumberOfRvaAndSizes", 4, 6),
]

# PE32+: no BaseOfData; ImageBase and the four stack and heap sizes are 8 bytes.
PE32_PLUS_OPTIONAL_HEADER = [
    (0x58, "Magic", 2, 0x020B),
    (0x5A, "MajorLinkerVersion", 1, 2),
    (0x5B, "MinorLinkerVersion", 1, 20),
    (0x5C, "SizeOfCode", 4, SECTION_SIZE),
    (0x60, "SizeOfInitializedData", 4, 0),
    (0x64, "SizeOfUninitializedData", 4, 0),
    (0x68, "AddressOfEntryPoint", 4, 0x200),
    (0x6C, "BaseOfCode", 4, 0x200),
    (0x70, "ImageBase", 8, 0),
    (0x78, "SectionAlignment", 4, 0x200),
    (0x7C, "FileAlignment", 4, 0x200),
    (0x80, "MajorOperatingSystemVersion", 2, 0),
    (0x82, "MinorOperatingSystemVersion", 2, 0),
    (0x84, "MajorImageVersion", 2, 0),
    (0x86, "MinorImageVersion", 2, 0),
    (0x88, "MajorSubsystemVersion", 2, 0),
    (0x8A, "MinorSubsystemVersion", 2, 0),
    (0x8C, "Win32VersionValue", 4, 0),
    (0x90, "SizeOfImage", 4, SIZE_OF_IMAGE),
    (0x94, "SizeOfHeaders", 4, 0x200),
    (0x98, "CheckSum", 4, 0),
    (0x9C, "Subsystem", 2, 10),
    (0x9E, "DllCharacteristics", 2, 0),
    (0xA0, "SizeOfStackReserve", 8, 0),
    (0xA8, "SizeOfStackCommit", 8, 0),
    (0xB0, "SizeOfHeapReserve", 8, 0),
    (0xB8, "SizeOfHeapCommit", 8, 0),
    (0xC0, "LoaderFlags", 4, 0),
    (0xC4, "NumberOfRvaAndSizes", 4, 6),
]

OPTIONAL_HEADER = PE32_PLUS_OPTIONAL_HEADER if ARCH.pe32_plus else PE32_OPTIONAL_HEADER
# Where the data directories start, then the section headers, then the end of what is named.
DIRECTORIES_START = 0xC8 if ARCH.pe32_plus else 0xB8
SECTIONS_START = DIRECTORIES_START + 6 * 8

DATA_DIRECTORIES = [
    (DIRECTORIES_START + 8 * index + part, f"{directory}.{field}", 4, 0)
    for index, directory in enumerate(
        ["Export", "Import", "Resource", "Exception", "Certificate", "BaseRelocation"])
    for part, field in ((0, "VirtualAddress"), (4, "Size"))
]


def section_header(base, label, name, virtual_size, virtual_address, raw_size, raw_pointer, characteristics):
    return [
        (base + 0x00, f"{label}.Name", 8, name),
        (base + 0x08, f"{label}.VirtualSize", 4, virtual_size),
        (base + 0x0C, f"{label}.VirtualAddress", 4, virtual_address),
        (base + 0x10, f"{label}.SizeOfRawData", 4, raw_size),
        (base + 0x14, f"{label}.PointerToRawData", 4, raw_pointer),
        (base + 0x18, f"{label}.PointerToRelocations", 4, 0),
        (base + 0x1C, f"{label}.PointerToLinenumbers", 4, 0),
        (base + 0x20, f"{label}.NumberOfRelocations", 2, 0),
        (base + 0x22, f"{label}.NumberOfLinenumbers", 2, 0),
        (base + 0x24, f"{label}.Characteristics", 4, characteristics),
    ]


SECTION_HEADERS = (
    section_header(SECTIONS_START, ".reloc", b".reloc\0\0", 0, 0, 0, 0, 0x42100040)
    + section_header(SECTIONS_START + 0x28, ".text", b".text\0\0\0", SECTION_SIZE, 0x200, SECTION_SIZE, 0x200,
                     0xE0500020)
)
SECTIONS_END = SECTIONS_START + 2 * 0x28

# The words an instruction set adds right after the section headers, where
# start/<folder>/header_tail.h adds any (32-bit ARM's two A32 NOPs), are
# checked by the table of header_tail/<folder>.py beside this file.
HEADER_TAIL_SOURCE = image.SOURCE_DIR / "start" / ARCH.folder / "header_tail.h"
HEADER_TAIL_TABLE = Path(__file__).resolve().parent / "header_tail" / f"{ARCH.folder}.py"
HEADER_TAIL = (importlib.import_module(f"header_tail.{ARCH.folder}").HEADER_TAIL if HEADER_TAIL_TABLE.exists()
               else [])
NAMED_END = SECTIONS_END + 4 * len(HEADER_TAIL)

ALL_FIELDS = (DOS_HEADER + PE_SIGNATURE + COFF_FILE_HEADER + OPTIONAL_HEADER + DATA_DIRECTORIES + SECTION_HEADERS
              + HEADER_TAIL)

class HeaderFields(HeaderFieldChecks, unittest.TestCase):
    EFI = EFI
    DOS_HEADER, PE_SIGNATURE, COFF_FILE_HEADER = DOS_HEADER, PE_SIGNATURE, COFF_FILE_HEADER
    OPTIONAL_HEADER, DATA_DIRECTORIES, SECTION_HEADERS = OPTIONAL_HEADER, DATA_DIRECTORIES, SECTION_HEADERS

    @unittest.skipUnless(HEADER_TAIL, "its instruction set adds no words to the header")
    def test_the_instruction_sets_words_follow_the_section_headers(self):
        self.check_table(HEADER_TAIL)

    def test_every_header_tail_in_the_tree_is_checked(self):
        # A folder that adds words to the header without a table would go unchecked.
        self.assertEqual(HEADER_TAIL_SOURCE.exists(), HEADER_TAIL_TABLE.exists(),
                         f"one of {HEADER_TAIL_SOURCE} and {HEADER_TAIL_TABLE} without the other")

    def test_tables_leave_no_field_out(self):
        # The tables above tile the header from the signature to the last named field;
        # a gap or overlap would mean a field went unchecked.
        position = 0x40
        for offset, name, width, _ in sorted(ALL_FIELDS[len(DOS_HEADER):]):
            self.assertEqual(offset, position, f"{name} does not follow the previous field")
            position = offset + width
        self.assertEqual(position, NAMED_END)
        self.assertEqual(NAMED_END, (0x148 if ARCH.pe32_plus else 0x138) + 4 * len(HEADER_TAIL))

    def test_every_byte_no_field_names_is_zero(self):
        # Covers the DOS header apart from e_magic and e_lfanew, and the rest up to 0x200.
        covered = set()
        for offset, _, width, _ in ALL_FIELDS:
            covered.update(range(offset, offset + width))
        stray = [hex(i) for i in range(image.HEADER_SIZE) if i not in covered and EFI[i] != 0]
        self.assertEqual(stray, [], "non-zero header bytes outside every named field")


class SizeRule(unittest.TestCase):
    def test_file_is_size_of_image_long(self):
        self.assertEqual(len(EFI), SIZE_OF_IMAGE)

    def test_data_end_takes_in_the_saved_references(self):
        # The last objects are the saved references; if the data end fell
        # short of them, the size fields above would be checked against too little.
        self.assertGreaterEqual(image.last_data_end(ELF), ELF.symbol("SavedSystemTable").end)

    def test_everything_after_the_last_data_byte_is_zero(self):
        end = image.last_data_end(ELF)
        tail = EFI[end:]
        nonzero = [hex(end + i) for i, b in enumerate(tail) if b]
        self.assertEqual(nonzero, [], f"non-zero bytes after the last data byte at {end:#x}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
