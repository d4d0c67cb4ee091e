"""What the NX edition's layout must meet, as rules on the bytes of a PE
file, each by name:

  section_alignment      Microsoft: every section page-aligned
                         (SectionAlignment 0x1000, each RVA a multiple of it)
  no_write_execute       Microsoft: no section both writable and executable
  nx_compat              Microsoft: DllCharacteristics has NX_COMPAT
  page_zero              Microsoft: nothing but the headers in the image's
                         first page: every section at RVA 0x1000 or above
                         and at or past SizeOfHeaders in the file
  no_section_in_headers  shim: no section header, empty or not, whose
                         VirtualAddress or PointerToRawData lies inside the
                         headers, unless it is flagged uninitialised
  sbat                   shim: an .sbat section of CSV lines of six fields,
                         not empty, its first the "sbat" line with a
                         generation of 1 or more

The reader is written here, from the PE/COFF format, so that the rules do
not rest on the header source or on the build's tools.
"""
import struct
from dataclasses import dataclass
from typing import Dict, List

PAGE = 0x1000
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000
SECTION_HEADER_BYTES = 40
RULES = ("section_alignment", "no_write_execute", "nx_compat", "page_zero", "no_section_in_headers", "sbat")


@dataclass
class SectionHeader:
    name: str
    virtual_size: int
    virtual_address: int
    raw_size: int
    raw_pointer: int
    characteristics: int
    header_offset: int   # where its 40 bytes lie in the file

    @property
    def permissions(self) -> str:
        flags = self.characteristics
        return "".join(letter if flags & bit else "-" for letter, bit in
                       (("R", IMAGE_SCN_MEM_READ), ("W", IMAGE_SCN_MEM_WRITE), ("X", IMAGE_SCN_MEM_EXECUTE)))


@dataclass
class PeHeaders:
    optional_header: int  # its offset in the file
    pe32_plus: bool
    section_alignment: int
    file_alignment: int
    size_of_image: int
    size_of_headers: int
    dll_characteristics: int
    sections: List[SectionHeader]

    def section(self, name: str) -> SectionHeader:
        return next(s for s in self.sections if s.name == name)


def read_headers(data: bytes) -> PeHeaders:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature at 0x%x" % pe)
    count, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + 32)
    size_of_image, size_of_headers = struct.unpack_from("<II", data, optional + 56)
    dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    sections = []
    for number in range(count):
        at = optional + optional_size + SECTION_HEADER_BYTES * number
        name, virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, at)
        characteristics = struct.unpack_from("<I", data, at + 36)[0]
        sections.append(SectionHeader(name.rstrip(b"\0").decode("ascii", "replace"), virtual_size, virtual_address,
                                      raw_size, raw_pointer, characteristics, at))
    return PeHeaders(optional, magic == 0x20B, section_alignment, file_alignment, size_of_image, size_of_headers,
                     dll_characteristics, sections)


def sbat_text(data: bytes, headers: PeHeaders) -> bytes:
    """The .sbat section's bytes as the loader sees them: VirtualSize of its raw data."""
    section = headers.section(".sbat")
    return data[section.raw_pointer:section.raw_pointer + min(section.virtual_size, section.raw_size)]


def sbat_lines(text: bytes) -> List[List[str]]:
    """The CSV lines, each split into its fields; no quoting in SBAT."""
    return [line.split(",") for line in text.decode("ascii").split("\n") if line]


def _sbat_fault(data: bytes, headers: PeHeaders) -> str:
    if ".sbat" not in [s.name for s in headers.sections]:
        return "no .sbat section"
    section = headers.section(".sbat")
    if section.virtual_size == 0:
        return ".sbat is empty"
    text = sbat_text(data, headers)
    try:
        lines = sbat_lines(text)
    except UnicodeDecodeError:
        return ".sbat is not ASCII"
    if not lines or any(len(fields) != 6 for fields in lines):
        return ".sbat is not CSV lines of six fields: %r" % text
    if lines[0][0] != "sbat" or not lines[0][1].isdigit() or int(lines[0][1]) < 1:
        return "the first line is not the sbat line with a generation of 1 or more: %r" % ",".join(lines[0])
    return ""


def broken_rules(data: bytes) -> Dict[str, str]:
    """Each rule the file breaks, with what breaks it; empty when it meets them all."""
    headers = read_headers(data)
    broken: Dict[str, List[str]] = {rule: [] for rule in RULES}
    if headers.section_alignment != PAGE:
        broken["section_alignment"].append("SectionAlignment 0x%x" % headers.section_alignment)
    for s in headers.sections:
        if s.virtual_address % PAGE:
            broken["section_alignment"].append("%s at RVA 0x%x" % (s.name, s.virtual_address))
        if s.characteristics & IMAGE_SCN_MEM_WRITE and s.characteristics & IMAGE_SCN_MEM_EXECUTE:
            broken["no_write_execute"].append("%s is %s" % (s.name, s.permissions))
        if s.virtual_address < PAGE or s.raw_pointer < headers.size_of_headers:
            broken["page_zero"].append("%s at RVA 0x%x, file offset 0x%x" % (s.name, s.virtual_address, s.raw_pointer))
        inside = s.virtual_address < headers.size_of_headers or s.raw_pointer < headers.size_of_headers
        if inside and not s.characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA:
            broken["no_section_in_headers"].append("%s at RVA 0x%x, file offset 0x%x, headers 0x%x bytes"
                                                   % (s.name, s.virtual_address, s.raw_pointer,
                                                      headers.size_of_headers))
    if not headers.dll_characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        broken["nx_compat"].append("DllCharacteristics 0x%04x" % headers.dll_characteristics)
    fault = _sbat_fault(data, headers)
    if fault:
        broken["sbat"].append(fault)
    return {rule: "; ".join(why) for rule, why in broken.items() if why}
