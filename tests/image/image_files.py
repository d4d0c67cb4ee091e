"""The two build outputs the image checks read, the architecture they were
built for, and a small ELF reader (ELF32 and ELF64).

The reader is written here on purpose instead of parsing readelf's output:
the checks then rest on the ELF format itself, not on the tools the build uses.
Each check runs once per architecture; BOOTREPORT_ARCH names which.
"""
import os
import struct
import sys
from dataclasses import dataclass
from pathlib import Path


sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from qemurun.machines import MACHINES  # noqa: E402

# The machine description's entry for the architecture under check: its
# image names, binutils prefix, PE machine, UINTN width, relocation type and
# the GOT its GNU ld writes.
ARCH = MACHINES[os.environ.get("BOOTREPORT_ARCH", "arm")]

SOURCE_DIR = Path(os.environ.get("BOOTREPORT_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("BOOTREPORT_BUILD_DIR", SOURCE_DIR / "build"))
EFI_PATH = Path(os.environ.get("BOOTREPORT_EFI", BUILD_DIR / f"{ARCH.image}.efi"))
ELF_PATH = Path(os.environ.get("BOOTREPORT_ELF", BUILD_DIR / f"{ARCH.image}.elf"))
PROBE_ELF_PATH = BUILD_DIR / "probe" / f"{ARCH.probe}.elf"

HEADER_SIZE = 0x200
SECTION_ALIGNMENT = 0x200

SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS, SHT_DYNAMIC = 1, 2, 8, 6
SHF_ALLOC = 0x2
STT_OBJECT, STT_FUNC = 1, 2


@dataclass
class Section:
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    data: bytes

    @property
    def end(self):
        return self.addr + self.size

    @property
    def loadable(self):
        return bool(self.flags & SHF_ALLOC)


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    type: int
    section_index: int

    @property
    def end(self):
        return self.value + self.size


class Elf:
    # (file header, section header, symbol) layouts by ELF class; the
    # unpacked field order is the same for both after the reordering below.
    LAYOUTS = {
        1: ("<HHIIIIIHHHHHH", "<IIIIIIIIII", "<IIIBBH"),
        2: ("<HHIQQQIHHHHHH", "<IIQQQQIIQQ", "<IBBHQQ"),
    }

    def __init__(self, raw: bytes):
        if raw[:4] != b"\x7fELF" or raw[4] not in self.LAYOUTS or raw[5] != 1:
            raise ValueError("not a little-endian ELF32 or ELF64 file")
        self.raw = raw
        self.elf_class = raw[4]
        file_header, section_header, symbol_entry = self.LAYOUTS[self.elf_class]
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _,
         shentsize, shnum, shstrndx) = struct.unpack_from(file_header, raw, 16)
        headers = [struct.unpack_from(section_header, raw, shoff + i * shentsize) for i in range(shnum)]
        names = headers[shstrndx]
        self.sections = []
        for (name, type_, flags, addr, offset, size, *_rest) in headers:
            data = b"" if type_ == SHT_NOBITS else raw[offset:offset + size]
            self.sections.append(Section(self._string(names[4], name), type_, flags, addr, offset, size, data))
        self.symbols = []
        for index, (_, type_, _, _, offset, size, link, _, _, entsize) in enumerate(headers):
            if type_ != SHT_SYMTAB:
                continue
            strtab = headers[link][4]
            for at in range(offset, offset + size, entsize):
                if self.elf_class == 1:
                    name, value, sym_size, info, _, shndx = struct.unpack_from(symbol_entry, raw, at)
                else:
                    name, info, _, shndx, value, sym_size = struct.unpack_from(symbol_entry, raw, at)
                self.symbols.append(Symbol(self._string(strtab, name), value, sym_size, info & 0xF, shndx))

    def _string(self, table_offset, index):
        start = table_offset + index
        return self.raw[start:self.raw.index(b"\0", start)].decode()

    def section(self, name):
        matches = [s for s in self.sections if s.name == name]
        if len(matches) != 1:
            raise KeyError(f"expected one section {name}, found {len(matches)}")
        return matches[0]

    def symbol(self, name):
        matches = [s for s in self.symbols if s.name == name]
        if len(matches) != 1:
            raise KeyError(f"expected one symbol {name}, found {len(matches)}")
        return matches[0]

    @property
    def loadable_sections(self):
        return [s for s in self.sections if s.loadable]

    def in_section(self, symbol, name):
        return self.sections[symbol.section_index].name == name if symbol.section_index < len(self.sections) else False


def read_efi():
    return EFI_PATH.read_bytes()


def read_elf():
    return Elf(ELF_PATH.read_bytes())


def last_data_end(elf):
    """The offset just past the last byte of data in the loadable sections.

    The link pads the last section out to the section alignment, so that
    padding is not data: within .data only the objects themselves count.
    """
    ends = [s.end for s in elf.loadable_sections if s.name != ".data"]
    data = elf.section(".data")
    ends += [sym.end for sym in elf.symbols
             if sym.type in (STT_OBJECT, STT_FUNC) and data.addr <= sym.value < data.end]
    return max(ends)


def section_size(elf):
    """The size rule: data end raised to the next 0x200, less the header."""
    end = last_data_end(elf)
    return -(-end // SECTION_ALIGNMENT) * SECTION_ALIGNMENT - HEADER_SIZE
