"""The PE headers of an image as the tools read them: the COFF header, the
optional header's fields they use (PE32 and PE32+ alike) and the section
table. One reader for the driver's checks, its load proof, the
Authenticode digest and the tests; the image checks hold it against
independent readers (llvm-readobj, pefile)."""
import struct
from dataclasses import dataclass
from typing import Optional, Tuple

PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
DOS_HEADER_BYTES = 0x40
E_LFANEW_AT = 0x3C
COFF_HEADER_BYTES = 20
SECTION_HEADER_BYTES = 40
DIRECTORY_BYTES = 8


class NotPe(ValueError):
    """The bytes are no PE image: the words say why."""


class CutShort(NotPe):
    """The headers run past the end of the bytes: needed is how many they take."""

    def __init__(self, what: str, needed: int) -> None:
        super().__init__("truncated: %s ends at 0x%x" % (what, needed))
        self.what = what
        self.needed = needed


@dataclass(frozen=True)
class Section:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_pointer: int
    characteristics: int
    header_at: int  # the section header's offset in the file


@dataclass(frozen=True)
class PeHeaders:
    pe: int                  # e_lfanew: where "PE\0\0" stands
    machine: int
    characteristics: int
    optional_header: int     # its offset in the file
    pe32_plus: bool
    entry_point: int         # AddressOfEntryPoint, an RVA
    section_alignment: int
    file_alignment: int
    size_of_image: int
    size_of_headers: int
    checksum_at: int         # CheckSum's offset in the file
    dll_characteristics: int
    directories_at: int      # the first data directory's offset in the file
    directory_count: int     # NumberOfRvaAndSizes
    sections: Tuple[Section, ...]

    def section(self, name: str) -> Optional[Section]:
        return next((s for s in self.sections if s.name == name), None)

    def directory_at(self, index: int) -> Optional[int]:
        """The offset of data directory index in the file, None where the header has fewer."""
        return self.directories_at + DIRECTORY_BYTES * index if index < self.directory_count else None

    def file_offset(self, rva: int) -> int:
        """Where the byte the loader puts at rva lies in the file: in the
        section that holds it, from its PointerToRawData; an address in no
        section lies in the headers, loaded as the file holds them. The
        classic layout keeps RVA and offset equal; the NX one does not."""
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + min(s.virtual_size or s.raw_size, s.raw_size):
                return s.raw_pointer + rva - s.virtual_address
        return rva

    def raw_end(self) -> Tuple[int, str]:
        """Where the last section's raw data ends in the file, and its name."""
        end, name = 0, ""
        for s in self.sections:
            if s.raw_size and s.raw_pointer + s.raw_size > end:
                end, name = s.raw_pointer + s.raw_size, s.name
        return end, name


def _unpack(form: str, data: bytes, at: int, what: str) -> Tuple[int, ...]:
    if at + struct.calcsize(form) > len(data):
        raise CutShort(what, at + struct.calcsize(form))
    return struct.unpack_from(form, data, at)


def read_headers(data: bytes) -> PeHeaders:
    """The headers of the image in data (the whole file, or at least its
    headers); NotPe when it is none, CutShort when they run past data."""
    if data[:2] != b"MZ":
        raise NotPe("no MZ header")
    pe, = _unpack("<I", data, E_LFANEW_AT, "its DOS header")
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotPe("no PE signature at 0x%x" % pe)
    machine, count, _, _, _, optional_size, characteristics = _unpack("<HHIIIHH", data, pe + 4, "its COFF header")
    optional = pe + 4 + COFF_HEADER_BYTES
    magic, = _unpack("<H", data, optional, "its optional header")
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        raise NotPe("optional header magic 0x%x" % magic)
    plus = magic == PE32_PLUS_MAGIC
    entry, = _unpack("<I", data, optional + 16, "its optional header")
    section_alignment, file_alignment = _unpack("<II", data, optional + 32, "its optional header")
    size_of_image, size_of_headers = _unpack("<II", data, optional + 56, "its optional header")
    dll_characteristics, = _unpack("<H", data, optional + 70, "its optional header")
    # The data directories follow the fields whose width differs.
    count_at = optional + (108 if plus else 92)
    directories, = _unpack("<I", data, count_at, "its optional header")
    table = optional + optional_size
    sections = []
    for number in range(count):
        at = table + SECTION_HEADER_BYTES * number
        virtual_size, address, raw_size, raw_pointer = _unpack("<IIII", data, at + 8, "its section table")
        flags, = _unpack("<I", data, at + 36, "its section table")
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        sections.append(Section(name, virtual_size, address, raw_size, raw_pointer, flags, at))
    return PeHeaders(pe, machine, characteristics, optional, plus, entry, section_alignment, file_alignment,
                     size_of_image, size_of_headers, optional + 64, dll_characteristics, count_at + 4, directories,
                     tuple(sections))
