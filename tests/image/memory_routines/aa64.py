"""AArch64: how the memory routines' check reads its listing, and the
listing lines that prove the reading (test_memory_routines.py, which
documents both)."""
import re
from typing import Optional

from memory_access import LOAD, STORE, Access, Isa, byte_kind

A64_BYTE_ACCESS = re.compile(r"(ldr|str|ldur|stur|ldrs)b")
# Every A64 load, store, prefetch and atomic starts with one of these.
A64_MEMORY_ACCESS = re.compile(r"(ld|st|prfm|swp|cas)")


def access(mnemonic: str, operands: str) -> Optional[Access]:
    if not A64_MEMORY_ACCESS.match(mnemonic):
        return None
    byte = bool(A64_BYTE_ACCESS.fullmatch(mnemonic))
    # A64 saves registers with ordinary stores: an sp base tells a frame.
    return Access(byte_kind(mnemonic) if byte else frozenset(), byte, stack="[sp" in operands)


ISA = Isa((), access, re.compile(r"(b|b\.[a-z]+|bl|blr|br|cbz|cbnz|tbz|tbnz|ret)"),
          re.compile(r"(bl|blr)"), re.compile(r"ret"), re.compile("b"))

# (listing line, what the check must make of it)
CLASSIFIED = [
    ("ldrb\tw8, [x0], #1", "byte load"),
    ("sturb\tw9, [x8, #-1]", "byte store"),
    ("ldr\tx8, [x1]", "wide"),
    ("ldp\tx8, x9, [x1]", "wide"),
    ("stp\tx29, x30, [sp, #-16]!", "stack"),
    ("sub\tx2, x2, #0x1", None),
]
