"""A small ELF reader (ELF32 and ELF64, little-endian): sections with their
bytes, and the symbol table.

It is written here on purpose instead of parsing readelf's output: the
checks then rest on the ELF format itself, not on the tools the build uses.
"""
import struct
from dataclasses import dataclass
from typing import List, Tuple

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
    def end(self) -> int:
        return self.addr + self.size

    @property
    def loadable(self) -> bool:
        return bool(self.flags & SHF_ALLOC)


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    type: int
    section_index: int

    @property
    def end(self) -> int:
        return self.value + self.size


class Elf:
    # (file header, section header, symbol) layouts by ELF class; the
    # unpacked field order is the same for both after the reordering below.
    LAYOUTS = {
        1: ("<HHIIIIIHHHHHH", "<IIIIIIIIII", "<IIIBBH"),
        2: ("<HHIQQQIHHHHHH", "<IIQQQQIIQQ", "<IBBHQQ"),
    }

    def __init__(self, raw: bytes) -> None:
        if raw[:4] != b"\x7fELF" or raw[4] not in self.LAYOUTS or raw[5] != 1:
            raise ValueError("not a little-endian ELF32 or ELF64 file")
        self.raw = raw
        self.elf_class = raw[4]
        file_header, section_header, symbol_entry = self.LAYOUTS[self.elf_class]
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _,
         shentsize, shnum, shstrndx) = struct.unpack_from(file_header, raw, 16)
        headers = [struct.unpack_from(section_header, raw, shoff + i * shentsize) for i in range(shnum)]
        names = headers[shstrndx]
        self.sections: List[Section] = []
        for (name, type_, flags, addr, offset, size, *_rest) in headers:
            data = b"" if type_ == SHT_NOBITS else raw[offset:offset + size]
            self.sections.append(Section(self._string(names[4], name), type_, flags, addr, offset, size, data))
        self.symbols: List[Symbol] = []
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

    def _string(self, table_offset: int, index: int) -> str:
        start = table_offset + index
        return self.raw[start:self.raw.index(b"\0", start)].decode()

    def section(self, name: str) -> Section:
        matches = [s for s in self.sections if s.name == name]
        if len(matches) != 1:
            raise KeyError(f"expected one section {name}, found {len(matches)}")
        return matches[0]

    def symbol(self, name: str) -> Symbol:
        matches = [s for s in self.symbols if s.name == name]
        if len(matches) != 1:
            raise KeyError(f"expected one symbol {name}, found {len(matches)}")
        return matches[0]

    @property
    def dynamic_entry(self) -> str:
        """Elf32_Dyn or Elf64_Dyn: a signed tag and an unsigned value, one word each."""
        return "<iI" if self.elf_class == 1 else "<qQ"

    def dynamic_entries(self, image: bytes, at: int) -> List[Tuple[int, int]]:
        """The dynamic section's (tag, value) pairs, every slot of it, as
        image holds them from offset at: a flat file linked at 0 holds them
        at the section's address."""
        step = struct.calcsize(self.dynamic_entry)
        return [struct.unpack_from(self.dynamic_entry, image, at + i * step)
                for i in range(self.section(".dynamic").size // step)]

    @property
    def loadable_sections(self) -> List[Section]:
        return [s for s in self.sections if s.loadable]

    def in_section(self, symbol: Symbol, name: str) -> bool:
        return self.sections[symbol.section_index].name == name if symbol.section_index < len(self.sections) else False
