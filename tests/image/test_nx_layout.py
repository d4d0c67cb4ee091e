"""What lies where in the NX image, checked in its ELF and in the flat file:
the headers alone in the first page; each loadable ELF section in the page
of the PE section whose permissions it needs (code and read-only data
read+execute, everything written read+write, the SBAT text read-only) and
in the file at that section's raw data; the code and its read-only data
as in the classic image with the hold added (the same order and sizes, the
same places up to AppMain), the globals at the same places in their
section, with the same dynamic section; the probes' relocation targets in .data; and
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


# What the NX edition adds to the classic image's code and read-only data:
# the hold, its GUID and its line, and AppMain's call of it.
HOLD_SYMBOLS = {"_Z10HoldReportPv", "EFI_SHELL_PARAMETERS_PROTOCOL_GUID", "_ZN12_GLOBAL__N_111PressAnyKeyE"}
CALLS_THE_HOLD = "AppMain"


class AsInTheClassicImage(unittest.TestCase):
    """The same objects in the same order, and the hold: only where the pages
    start differs, and what lies after AppMain, which calls the hold."""

    def classic_and_nx(self):
        # What lies before the data, the link's own markers (RISC-V's empty
        # PLT's symbol at the end of the code) left out: they have no size.
        classic = {name: place for name, place in code_and_data_symbols(CLASSIC_ELF, CLASSIC_CODE_START).items()
                   if place[0] < CLASSIC_ELF.symbol("_DYNAMIC").value - CLASSIC_CODE_START and place[1]}
        nx = {name: place for name, place in code_and_data_symbols(ELF, 0x1000).items()
              if place[0] < ELF.symbol("_DYNAMIC").value - 0x1000 and place[1]}
        self.assertGreater(len(classic), 10)
        return classic, nx

    def test_code_and_read_only_data_in_the_same_order_with_the_same_sizes_and_the_hold(self):
        classic, nx = self.classic_and_nx()
        self.assertEqual(set(nx) - set(classic), HOLD_SYMBOLS)
        self.assertEqual(set(classic) - set(nx), set())
        in_order = [name for name in sorted(nx, key=lambda name: nx[name]) if name not in HOLD_SYMBOLS]
        self.assertEqual(in_order, sorted(classic, key=lambda name: classic[name]))
        resized = {name: (classic[name][1], nx[name][1]) for name in classic
                   if name != CALLS_THE_HOLD and nx[name][1] != classic[name][1]}
        self.assertEqual(resized, {}, "(classic, NX) size of what changed")
        self.assertGreater(nx[CALLS_THE_HOLD][1], classic[CALLS_THE_HOLD][1])

    def test_code_before_the_hold_call_at_the_same_offsets_from_the_entry(self):
        classic, nx = self.classic_and_nx()
        before = [name for name in classic if classic[name][0] <= classic[CALLS_THE_HOLD][0]]
        self.assertIn("SelfRelocate", before)
        moved = {name: (classic[name], nx[name]) for name in before if nx[name][0] != classic[name][0]}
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
