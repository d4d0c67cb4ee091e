"""The build outputs the image checks read, for the architecture they were
built for (BOOTREPORT_ARCH names which: each check runs once per
architecture) and the edition (BOOTREPORT_EDITION: classic, the default, or
nx), and the size rule the classic header's layout fields follow.
"""
import os
from dataclasses import dataclass
from typing import List

from support import project
from support.elf_reader import STT_FUNC, STT_OBJECT, Elf

# The machine description's entry for the architecture under check: its
# image names, binutils prefix, PE machine, UINTN width, relocation type and
# the GOT its GNU ld writes.
ARCH = project.machine(os.environ.get("BOOTREPORT_ARCH", "arm"))
EDITION = os.environ.get("BOOTREPORT_EDITION", "classic")

SOURCE_DIR = project.SOURCE_DIR
BUILD_DIR = project.build_dir()
EFI_PATH = project.image_file(ARCH, ".efi", edition=EDITION)
ELF_PATH = project.image_file(ARCH, ".elf", edition=EDITION)
PROBE_ELF_PATH = project.probe_file(ARCH, ".elf", edition=EDITION)
PROBE_EFI_PATH = project.probe_file(ARCH, ".efi", edition=EDITION)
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


# The NX edition (start/nx_image.ld): the headers alone in the first page,
# then a page each for .text, .data and .sbat, packed in the file at 0x200 steps.
PAGE_SIZE = 0x1000
FILE_ALIGNMENT = 0x200
# (PE section, its page, Characteristics): R-X code, RW- data, R-- SBAT text.
NX_SECTIONS = ((".text", 1, 0x60000020), (".data", 2, 0xC0000040), (".sbat", 3, 0x40000040))


@dataclass(frozen=True)
class NxSection:
    name: str
    rva: int
    virtual_size: int
    raw_size: int
    file_offset: int
    characteristics: int

    @property
    def end(self) -> int:
        return self.rva + self.virtual_size


def round_up(value: int, step: int) -> int:
    return -(-value // step) * step


def nx_sections(elf: Elf, sbat_bytes: int) -> List[NxSection]:
    """The NX layout rule applied to the ELF: the ELF sections in one page
    make one PE section, whose VirtualSize runs to the end of the last of
    them (the SBAT text's own length for .sbat, whose ELF section the link
    pads); each takes its VirtualSize rounded up to 0x200 of the file, the
    first right after the 0x200 bytes of headers."""
    sections, file_offset = [], HEADER_SIZE
    for name, page, characteristics in NX_SECTIONS:
        start = page * PAGE_SIZE
        ends = [s.end for s in elf.loadable_sections if start <= s.addr < start + PAGE_SIZE]
        virtual_size = sbat_bytes if name == ".sbat" else max(ends) - start
        raw_size = round_up(virtual_size, FILE_ALIGNMENT)
        sections.append(NxSection(name, start, virtual_size, raw_size, file_offset, characteristics))
        file_offset += raw_size
    return sections
