"""The build outputs the image checks read, for the architecture they were
built for (BOOTREPORT_ARCH names which: each check runs once per
architecture), and the size rule the header's layout fields follow.
"""
import os

from support import project
from support.elf_reader import STT_FUNC, STT_OBJECT, Elf

# The machine description's entry for the architecture under check: its
# image names, binutils prefix, PE machine, UINTN width, relocation type and
# the GOT its GNU ld writes.
ARCH = project.machine(os.environ.get("BOOTREPORT_ARCH", "arm"))

SOURCE_DIR = project.SOURCE_DIR
BUILD_DIR = project.build_dir()
EFI_PATH = project.image_file(ARCH, ".efi")
ELF_PATH = project.image_file(ARCH, ".elf")
PROBE_ELF_PATH = project.probe_file(ARCH, ".elf")
PROBE_EFI_PATH = project.probe_file(ARCH, ".efi")
# make builds each of them; a check that finds one missing says so in one line.
project.require_built([EFI_PATH, ELF_PATH, PROBE_EFI_PATH, PROBE_ELF_PATH])

HEADER_SIZE = 0x200
SECTION_ALIGNMENT = 0x200


def read_efi() -> bytes:
    return EFI_PATH.read_bytes()


def read_elf() -> Elf:
    return Elf(ELF_PATH.read_bytes())


def last_data_end(elf: Elf) -> int:
    """The offset just past the last byte of data in the loadable sections.

    The link pads the last section out to the section alignment, so that
    padding is not data: within .data only the objects themselves count.
    """
    ends = [s.end for s in elf.loadable_sections if s.name != ".data"]
    data = elf.section(".data")
    ends += [sym.end for sym in elf.symbols
             if sym.type in (STT_OBJECT, STT_FUNC) and data.addr <= sym.value < data.end]
    return max(ends)


def section_size(elf: Elf) -> int:
    """The size rule: data end raised to the next 0x200, less the header."""
    end = last_data_end(elf)
    return -(-end // SECTION_ALIGNMENT) * SECTION_ALIGNMENT - HEADER_SIZE
