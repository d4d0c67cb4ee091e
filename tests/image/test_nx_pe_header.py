"""Every field of the NX edition's PE/COFF header (PE32 on the 32-bit images,
PE32+ on the 64-bit ones), by name, against its own tables.

The sizes of the sections take their expected values from the NX layout
rule applied to the ELF (image_files.nx_sections), and the .sbat's from the
SBAT text the build writes, so a change in code size moves them without an
edit here; where each section lies is fixed.
"""
import struct
import unittest

import image_files as image
from header_fields import HeaderFieldChecks
from image_link import sbat_text

ARCH = image.ARCH
EFI = image.read_efi()
TEXT, DATA, SBAT = image.nx_sections(image.read_elf(), len(sbat_text()))

DOS_HEADER = [
    (0x00, "e_magic", 2, b"MZ"),
    (0x3C, "e_lfanew", 4, 0x40),
]

PE_SIGNATURE = [
    (0x40, "Signature", 4, b"PE\0\0"),
]

COFF_FILE_HEADER = [
    (0x44, "Machine", 2, ARCH.pe_machine),
    (0x46, "NumberOfSections", 2, 3),
    (0x48, "TimeDateStamp", 4, 0),
    (0x4C, "PointerToSymbolTable", 4, 0),
    (0x50, "NumberOfSymbols", 4, 0),
    (0x54, "SizeOfOptionalHeader", 2, 0x00A0 if ARCH.pe32_plus else 0x0090),
    # EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | LOCAL_SYMS_STRIPPED | DEBUG_STRIPPED, with
    # 32BIT_MACHINE (0x0100) on 32-bit or LARGE_ADDRESS_AWARE (0x0020) on 64-bit;
    # RELOCS_STRIPPED clear, so that the firmware may load the image anywhere.
    (0x56, "Characteristics", 2, 0x022E if ARCH.pe32_plus else 0x030E),
]

# The fields both optional headers share, by their offset from the optional
# header in PE32; PE32+ drops BaseOfData and widens ImageBase and the stack
# and heap sizes (see optional_header).
COMMON_OPTIONAL_FIELDS = {
    "Magic": 0x020B if ARCH.pe32_plus else 0x010B,
    "MajorLinkerVersion": 2,
    "MinorLinkerVersion": 20,
    "SizeOfCode": TEXT.raw_size,
    "SizeOfInitializedData": DATA.raw_size + SBAT.raw_size,
    "SizeOfUninitializedData": 0,
    "AddressOfEntryPoint": 0x1000,
    "BaseOfCode": 0x1000,
    "BaseOfData": 0x2000,
    "ImageBase": 0,
    "SectionAlignment": 0x1000,
    "FileAlignment": 0x200,
    "MajorOperatingSystemVersion": 0,
    "MinorOperatingSystemVersion": 0,
    "MajorImageVersion": 0,
    "MinorImageVersion": 0,
    "MajorSubsystemVersion": 0,
    "MinorSubsystemVersion": 0,
    "Win32VersionValue": 0,
    # Four pages: the headers, .text, .data, .sbat.
    "SizeOfImage": 0x4000,
    "SizeOfHeaders": 0x200,
    "CheckSum": 0,
    "Subsystem": 10,
    "DllCharacteristics": 0x0100,  # IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    "SizeOfStackReserve": 0,
    "SizeOfStackCommit": 0,
    "SizeOfHeapReserve": 0,
    "SizeOfHeapCommit": 0,
    "LoaderFlags": 0,
    "NumberOfRvaAndSizes": 6,
}
# (name, width in PE32, width in PE32+; 0: not in that format)
OPTIONAL_FIELD_WIDTHS = [
    ("Magic", 2, 2), ("MajorLinkerVersion", 1, 1), ("MinorLinkerVersion", 1, 1), ("SizeOfCode", 4, 4),
    ("SizeOfInitializedData", 4, 4), ("SizeOfUninitializedData", 4, 4), ("AddressOfEntryPoint", 4, 4),
    ("BaseOfCode", 4, 4), ("BaseOfData", 4, 0), ("ImageBase", 4, 8), ("SectionAlignment", 4, 4),
    ("FileAlignment", 4, 4), ("MajorOperatingSystemVersion", 2, 2), ("MinorOperatingSystemVersion", 2, 2),
    ("MajorImageVersion", 2, 2), ("MinorImageVersion", 2, 2), ("MajorSubsystemVersion", 2, 2),
    ("MinorSubsystemVersion", 2, 2), ("Win32VersionValue", 4, 4), ("SizeOfImage", 4, 4), ("SizeOfHeaders", 4, 4),
    ("CheckSum", 4, 4), ("Subsystem", 2, 2), ("DllCharacteristics", 2, 2), ("SizeOfStackReserve", 4, 8),
    ("SizeOfStackCommit", 4, 8), ("SizeOfHeapReserve", 4, 8), ("SizeOfHeapCommit", 4, 8), ("LoaderFlags", 4, 4),
    ("NumberOfRvaAndSizes", 4, 4),
]


def optional_header():
    fields, offset = [], 0x58
    for name, pe32_width, pe32_plus_width in OPTIONAL_FIELD_WIDTHS:
        width = pe32_plus_width if ARCH.pe32_plus else pe32_width
        if width:
            fields.append((offset, name, width, COMMON_OPTIONAL_FIELDS[name]))
            offset += width
    return fields


OPTIONAL_HEADER = optional_header()
DIRECTORIES_START = 0xC8 if ARCH.pe32_plus else 0xB8
SECTIONS_START = DIRECTORIES_START + 6 * 8

DATA_DIRECTORIES = [
    (DIRECTORIES_START + 8 * index + part, f"{directory}.{field}", 4, 0)
    for index, directory in enumerate(
        ["Export", "Import", "Resource", "Exception", "Certificate", "BaseRelocation"])
    for part, field in ((0, "VirtualAddress"), (4, "Size"))
]


def section_header(base, section):
    label = section.name
    return [
        (base + 0x00, f"{label}.Name", 8, label.encode().ljust(8, b"\0")),
        (base + 0x08, f"{label}.VirtualSize", 4, section.virtual_size),
        (base + 0x0C, f"{label}.VirtualAddress", 4, section.rva),
        (base + 0x10, f"{label}.SizeOfRawData", 4, section.raw_size),
        (base + 0x14, f"{label}.PointerToRawData", 4, section.file_offset),
        (base + 0x18, f"{label}.PointerToRelocations", 4, 0),
        (base + 0x1C, f"{label}.PointerToLinenumbers", 4, 0),
        (base + 0x20, f"{label}.NumberOfRelocations", 2, 0),
        (base + 0x22, f"{label}.NumberOfLinenumbers", 2, 0),
        (base + 0x24, f"{label}.Characteristics", 4, section.characteristics),
    ]


# .text at 0x1000, .data at 0x2000, .sbat at 0x3000 (image_files.NX_SECTIONS
# gives each its Characteristics), packed in the file from 0x200; no .reloc.
SECTION_HEADERS = [field for index, section in enumerate((TEXT, DATA, SBAT))
                   for field in section_header(SECTIONS_START + 0x28 * index, section)]
SECTIONS_END = SECTIONS_START + 3 * 0x28

ALL_FIELDS = DOS_HEADER + PE_SIGNATURE + COFF_FILE_HEADER + OPTIONAL_HEADER + DATA_DIRECTORIES + SECTION_HEADERS

class HeaderFields(HeaderFieldChecks, unittest.TestCase):
    EFI = EFI
    DOS_HEADER, PE_SIGNATURE, COFF_FILE_HEADER = DOS_HEADER, PE_SIGNATURE, COFF_FILE_HEADER
    OPTIONAL_HEADER, DATA_DIRECTORIES, SECTION_HEADERS = OPTIONAL_HEADER, DATA_DIRECTORIES, SECTION_HEADERS

    def test_the_file_ends_with_the_last_section(self):
        self.assertEqual(len(EFI), SBAT.file_offset + SBAT.raw_size)

    def test_tables_leave_no_field_out(self):
        # The tables tile the header from the signature to the last section
        # header; a gap or overlap would mean a field went unchecked.
        position = 0x40
        for offset, name, width, _ in sorted(ALL_FIELDS[len(DOS_HEADER):]):
            self.assertEqual(offset, position, f"{name} does not follow the previous field")
            position = offset + width
        self.assertEqual(position, SECTIONS_END)
        self.assertEqual(SECTIONS_END, 0x170 if ARCH.pe32_plus else 0x160)

    def test_every_byte_no_field_names_is_zero(self):
        # The DOS header apart from e_magic and e_lfanew, and the rest of the
        # 0x200 bytes of headers: no instruction set's words here.
        covered = set()
        for offset, _, width, _ in ALL_FIELDS:
            covered.update(range(offset, offset + width))
        stray = [hex(i) for i in range(image.HEADER_SIZE) if i not in covered and EFI[i] != 0]
        self.assertEqual(stray, [], "non-zero header bytes outside every named field")


if __name__ == "__main__":
    unittest.main(verbosity=2)
