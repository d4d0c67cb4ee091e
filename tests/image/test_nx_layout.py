"""What lies where in the NX image, checked in its ELF and in the flat file:
the headers alone in the first page; each loadable ELF section in the page
of the PE section whose permissions it needs (code and read-only data
read+execute, everything written read+write, the SBAT text read-only) and
in the file at that section's raw data; the code, its read-only data and
the globals at the same places in their sections as in the classic image,
with the same dynamic section; the probes' relocation targets in .data; and
the NX files the other tools are told of are the ones make built."""
import os
import struct
import unittest
from pathlib import Path

import image_files as image
import nx_rules
from support import elf_reader, project
from support.elf_reader import Elf

ARCH = image.ARCH
EFI = image.read_efi()
ELF = image.read_elf()
HEADERS = nx_rules.read_headers(EFI)
CLASSIC_ELF = Elf(project.image_file(ARCH, ".elf").read_bytes())
CLASSIC_CODE_START = 0x200
PROBE_ELF = Elf(image.PROBE_ELF_PATH.read_bytes())
WRITE_PROBE_EFI = project.write_probe_file(ARCH, ".efi")
project.require_built([WRITE_PROBE_EFI])
SHF_WRITE, SHF_EXECINSTR = 0x1, 0x4
SAVED_REFERENCES = ["SavedConOut", "SavedBootServices", "SavedSystemTable"]


def pe_section_of(address, end, headers=HEADERS):
    """The PE section that holds [address, end), or None: in its memory, or in
    the raw data that pads it in the file (the link pads the SBAT text's ELF
    section to the file alignment; its VirtualSize is the text alone)."""
    for section in headers.sections:
        extent = max(section.virtual_size, section.raw_size)
        if section.virtual_address <= address and end <= section.virtual_address + extent:
            return section
    return None


def relocation_targets(elf):
    """Each relocation record's r_offset, its first word: REL and RELA alike."""
    word = {1: "<I", 2: "<Q"}[elf.elf_class]
    targets = []
    for section in elf.sections:
        if section.name in (".rel.dyn", ".rela.dyn"):
            size = {(1, ".rel.dyn"): 8, (1, ".rela.dyn"): 12, (2, ".rel.dyn"): 16, (2, ".rela.dyn"): 24}[
                (elf.elf_class, section.name)]
            targets += [struct.unpack_from(word, section.data, at)[0] for at in range(0, section.size, size)]
    return targets


def code_and_data_symbols(elf, start):
    """Each function and object by name: (offset from start, size)."""
    return {s.name: (s.value - start, s.size) for s in elf.symbols
            if s.type in (elf_reader.STT_FUNC, elf_reader.STT_OBJECT) and s.value >= start}


class HeadersAlone(unittest.TestCase):
    def test_linked_at_zero_with_the_headers_alone_in_the_first_page(self):
        self.assertEqual(ELF.symbol("ImageHeader").value, 0)
        first_page = [(s.name, s.addr, s.size) for s in ELF.loadable_sections if s.addr < image.PAGE_SIZE]
        self.assertEqual(first_page, [(".header", 0, image.HEADER_SIZE)])
        self.assertEqual(ELF.entry, 0x1000)
        self.assertEqual(ELF.symbol("ImageEntry").value, 0x1000)


class EachSectionInThePageOfItsPermissions(unittest.TestCase):
    def test_every_loadable_section_lies_in_a_pe_section_with_its_permissions(self):
        for section in ELF.loadable_sections:
            if section.name == ".header":
                continue
            with self.subTest(section=section.name):
                holder = pe_section_of(section.addr, section.end)
                self.assertIsNotNone(holder, f"{section.name} at {section.addr:#x} lies in no PE section")
                wanted = "R" + ("W" if section.flags & SHF_WRITE else "-") + ("X" if section.flags & SHF_EXECINSTR else "-")
                self.assertEqual(holder.permissions, wanted, f"{section.name} lies in {holder.name}")

    def test_what_the_image_writes_lies_in_data(self):
        # The saved references, the dynamic section and the GOT, which only
        # the link writes; SelfRelocate's table is read, and lies with the code.
        written = [ELF.symbol(name) for name in SAVED_REFERENCES + ["_DYNAMIC"]]
        if ARCH.got_bytes:
            written.append(ELF.symbol("_GLOBAL_OFFSET_TABLE_"))
        for symbol in written:
            with self.subTest(symbol=symbol.name):
                self.assertEqual(pe_section_of(symbol.value, max(symbol.end, symbol.value + 1)).name, ".data")

    def test_the_relocation_probes_targets_lie_in_data_and_its_table_in_text(self):
        probe_headers = nx_rules.read_headers(image.PROBE_EFI_PATH.read_bytes())
        targets = relocation_targets(PROBE_ELF)
        self.assertEqual(len(targets), 1, "the probe's one initialised pointer")
        for target in targets:
            self.assertEqual(pe_section_of(target, target + ARCH.word_bytes, probe_headers).name, ".data")
        self.assertEqual(PROBE_ELF.symbol("RelocationProbePointer").value, targets[0])
        table = next(s for s in PROBE_ELF.sections if s.name == f".{ARCH.relocation_form}.dyn")
        self.assertEqual(pe_section_of(table.addr, table.end, probe_headers).name, ".text")

    def test_the_probes_meet_every_rule(self):
        # The harness and the firmware take them for NX images.
        for path in (image.PROBE_EFI_PATH, WRITE_PROBE_EFI):
            with self.subTest(probe=path.name):
                self.assertEqual(nx_rules.broken_rules(path.read_bytes()), {})


class TheFileIsTheElf(unittest.TestCase):
    def file_offset(self, section):
        if section.name == ".header":
            return 0
        holder = pe_section_of(section.addr, section.end)
        return holder.raw_pointer + section.addr - holder.virtual_address

    def test_file_holds_each_loadable_section_at_its_raw_data(self):
        for section in ELF.loadable_sections:
            with self.subTest(section=section.name):
                self.assertNotEqual(section.type, elf_reader.SHT_NOBITS, "a section the file would leave out")
                at = self.file_offset(section)
                self.assertEqual(EFI[at:at + section.size], section.data)

    def test_bytes_outside_the_sections_are_zero_padding(self):
        covered = set()
        for section in ELF.loadable_sections:
            at = self.file_offset(section)
            covered.update(range(at, at + section.size))
        stray = [hex(i) for i in range(len(EFI)) if i not in covered and EFI[i]]
        self.assertEqual(stray, [])

    def test_no_elf_structure_in_the_file(self):
        self.assertNotIn(b"\x7fELF", EFI)
        names = {s.name for s in ELF.symbols if len(s.name) >= 4 and not s.name.startswith("$")}
        self.assertGreater(len(names), 20, "the ELF should carry its symbols for this check")
        self.assertEqual(sorted(name for name in names if name.encode() in EFI), [])


class AsInTheClassicImage(unittest.TestCase):
    """The same objects in the same order: only where the pages start differs."""

    def test_code_and_read_only_data_at_the_same_offsets_from_the_entry(self):
        classic = {name: place for name, place in code_and_data_symbols(CLASSIC_ELF, CLASSIC_CODE_START).items()
                   if place[0] < CLASSIC_ELF.symbol("_DYNAMIC").value - CLASSIC_CODE_START}
        nx = code_and_data_symbols(ELF, 0x1000)
        self.assertGreater(len(classic), 10)
        moved = {name: (classic[name], nx.get(name)) for name in classic if nx.get(name) != classic[name]}
        self.assertEqual(moved, {}, "(classic, NX) offset and size of what moved")

    def test_globals_at_the_same_offsets_from_the_dynamic_section(self):
        for name in SAVED_REFERENCES:
            with self.subTest(symbol=name):
                self.assertEqual(ELF.symbol(name).value - ELF.symbol("_DYNAMIC").value,
                                 CLASSIC_ELF.symbol(name).value - CLASSIC_ELF.symbol("_DYNAMIC").value)

    def test_the_dynamic_section_is_the_classic_ones(self):
        self.assertEqual(ELF.section(".dynamic").data, CLASSIC_ELF.section(".dynamic").data)


class FilesForTheOtherTools(unittest.TestCase):
    """MACHINE.<key>.nx_* (CMake, from tools/machine_description.py) and
    Machine.nx_*_path (Python) name the files make built."""

    NAMES = [("nx_efi", "nx_image_path"), ("nx_elf", "nx_elf_path"), ("nx_probe_efi", "nx_probe_path"),
             ("nx_probe_elf", "nx_probe_elf_path"), ("nx_write_probe_efi", "nx_write_probe_path"),
             ("nx_write_probe_elf", "nx_write_probe_elf_path")]
    BUILT = {"nx_efi": image.EFI_PATH, "nx_elf": image.ELF_PATH, "nx_probe_efi": image.PROBE_EFI_PATH,
             "nx_probe_elf": image.PROBE_ELF_PATH, "nx_write_probe_efi": WRITE_PROBE_EFI,
             "nx_write_probe_elf": project.write_probe_file(ARCH, ".elf")}

    def test_cmake_and_python_name_what_make_built(self):
        for cmake_name, property_name in self.NAMES:
            with self.subTest(file=cmake_name):
                built = self.BUILT[cmake_name]
                self.assertTrue(built.is_file(), f"make built no {built}")
                self.assertEqual(os.environ.get(f"BOOTREPORT_MACHINE_{cmake_name}"), str(built))
                # The Machine's paths are in the tree's build/, the default build.
                self.assertEqual(Path(getattr(ARCH, property_name)), Path("build") / built.relative_to(image.BUILD_DIR))


if __name__ == "__main__":
    unittest.main(verbosity=2)
