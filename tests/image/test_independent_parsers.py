"""Two PE readers that share no code with the build, llvm-readobj and pefile,
must accept the image and agree on what it is: both are held to the one
section table and the same machine, subsystem, entry point, alignments and
DllCharacteristics, those of the edition under check (BOOTREPORT_EDITION)."""
import re
import subprocess
import unittest

import pefile

import image_files as image

ARCH = image.ARCH
IMAGE_SUBSYSTEM_EFI_APPLICATION = 10

# (name, VirtualAddress, VirtualSize, SizeOfRawData, PointerToRawData, Characteristics)
if image.EDITION == "nx":
    from image_link import sbat_text
    SECTION_TABLE = [(s.name, s.rva, s.virtual_size, s.raw_size, s.file_offset, s.characteristics)
                     for s in image.nx_sections(image.read_elf(), len(sbat_text()))]
    ENTRY = 0x1000
    # SectionAlignment, FileAlignment, DllCharacteristics (NX_COMPAT)
    ALIGNMENT_AND_DLL = (0x1000, 0x200, 0x0100)
    # No section is both writable and executable. pefile guesses a file with
    # more than half its bytes zero is cut short; .data and .sbat are mostly
    # the zeros that pad them to 0x200 in the file: that is the only warning
    # it may give.
    EXPECTED_PEFILE_WARNING = re.compile(r"Byte 0x00 makes up [0-9.]+% of the file's contents")
else:
    SECTION_SIZE = image.section_size(image.read_elf())
    SECTION_TABLE = [
        (".reloc", 0, 0, 0, 0, 0x42100040),
        (".text", 0x200, SECTION_SIZE, SECTION_SIZE, 0x200, 0xE0500020),
    ]
    ENTRY = 0x200
    ALIGNMENT_AND_DLL = (0x200, 0x200, 0)
    # pefile flags a section both writable and executable; the one section is
    # meant to be both, so that is the only warning it may give.
    EXPECTED_PEFILE_WARNING = re.compile(r"Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are set")


def readobj(*options):
    result = subprocess.run(["llvm-readobj", *options, str(image.EFI_PATH)],
                            capture_output=True, text=True)
    if result.returncode != 0 or result.stderr.strip():
        raise AssertionError(f"llvm-readobj {' '.join(options)} refused the image: {result.stderr}")
    return result.stdout


def readobj_value(text, key):
    match = re.search(rf"^\s*{key}: (.*)$", text, re.MULTILINE)
    if not match:
        raise AssertionError(f"llvm-readobj printed no {key}")
    return match.group(1).strip()


def number(text):
    # llvm-readobj prints some fields in hex and some in decimal.
    match = re.search(r"\((0x[0-9A-Fa-f]+)\)$", text)
    return int(match.group(1) if match else text.split()[0], 0)


def readobj_sections(text):
    sections = []
    for block in re.findall(r"Section \{(.*?)\n  \}", text, re.DOTALL):
        name = re.search(r"Name: (\S+)", block).group(1)
        sections.append((name,
                         number(readobj_value(block, "VirtualAddress")),
                         number(readobj_value(block, "VirtualSize")),
                         number(readobj_value(block, "RawDataSize")),
                         number(readobj_value(block, "PointerToRawData")),
                         number(re.search(r"Characteristics \[ \((0x[0-9A-F]+)\)", block).group(1))))
    return sections


class LlvmReadobj(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.headers = readobj("--file-headers", "--sections")

    def test_machine_subsystem_and_entry(self):
        self.assertEqual(number(readobj_value(self.headers, "Machine")), ARCH.pe_machine)
        self.assertEqual(number(readobj_value(self.headers, "Subsystem")), IMAGE_SUBSYSTEM_EFI_APPLICATION)
        self.assertEqual(number(readobj_value(self.headers, "AddressOfEntryPoint")), ENTRY)
        self.assertEqual(number(readobj_value(self.headers, "Magic")), 0x20B if ARCH.pe32_plus else 0x10B)

    def test_alignments_and_dll_characteristics(self):
        # The optional header's Characteristics list follows its Subsystem.
        dll = re.search(r"^\s*Subsystem: .*\n\s*Characteristics \[ \((0x[0-9A-F]+)\)", self.headers, re.MULTILINE)
        self.assertIsNotNone(dll, "llvm-readobj printed no DllCharacteristics")
        self.assertEqual((number(readobj_value(self.headers, "SectionAlignment")),
                          number(readobj_value(self.headers, "FileAlignment")), int(dll.group(1), 16)),
                         ALIGNMENT_AND_DLL)

    def test_section_table(self):
        self.assertEqual(readobj_sections(self.headers), SECTION_TABLE)

    def test_no_relocation_directory_and_no_base_relocations(self):
        self.assertEqual(number(readobj_value(self.headers, "BaseRelocationTableRVA")), 0)
        self.assertEqual(number(readobj_value(self.headers, "BaseRelocationTableSize")), 0)
        blocks = re.search(r"BaseReloc \[(.*?)\]", readobj("--coff-basereloc"), re.DOTALL)
        self.assertIsNotNone(blocks, "llvm-readobj printed no BaseReloc list")
        self.assertEqual(blocks.group(1).strip(), "", "base relocation entries found")


class Pefile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(str(image.EFI_PATH), fast_load=False)

    def test_accepts_the_image_without_other_warnings(self):
        unexpected = [w for w in self.pe.get_warnings() if not EXPECTED_PEFILE_WARNING.search(w)]
        self.assertEqual(unexpected, [])

    def test_machine_subsystem_and_entry(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, ARCH.pe_machine)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, IMAGE_SUBSYSTEM_EFI_APPLICATION)
        self.assertEqual(self.pe.OPTIONAL_HEADER.AddressOfEntryPoint, ENTRY)
        magic = pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS if ARCH.pe32_plus else pefile.OPTIONAL_HEADER_MAGIC_PE
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, magic)

    def test_section_table(self):
        sections = [(s.Name.rstrip(b"\0").decode(), s.VirtualAddress, s.Misc_VirtualSize,
                     s.SizeOfRawData, s.PointerToRawData, s.Characteristics) for s in self.pe.sections]
        self.assertEqual(sections, SECTION_TABLE)

    def test_alignments_and_dll_characteristics(self):
        header = self.pe.OPTIONAL_HEADER
        self.assertEqual((header.SectionAlignment, header.FileAlignment, header.DllCharacteristics), ALIGNMENT_AND_DLL)
        self.assertEqual(header.IMAGE_DLLCHARACTERISTICS_NX_COMPAT, bool(ALIGNMENT_AND_DLL[2]))

    def test_no_relocation_directory_and_no_base_relocations(self):
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        self.assertEqual((directory.VirtualAddress, directory.Size), (0, 0))
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_BASERELOC"))
        self.assertFalse(self.pe.has_relocs())

    def test_every_data_directory_is_empty(self):
        directories = [(d.name, d.VirtualAddress, d.Size) for d in self.pe.OPTIONAL_HEADER.DATA_DIRECTORY]
        self.assertEqual(len(directories), 6)
        self.assertEqual([d for d in directories if d[1] or d[2]], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
