"""32-bit ARM: the words start/arm/header_tail.h adds right after the section
headers, as test_pe_header.py checks every field: (offset, field, width, value)."""

HEADER_TAIL = [
    (0x138, "first A32 NOP", 4, 0xE320F000),
    (0x13C, "second A32 NOP", 4, 0xE320F000),
]
