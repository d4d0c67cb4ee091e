"""32-bit ARM: how the memory routines' check reads its listing, and the
listing lines that prove the reading (test_memory_routines.py, which
documents both)."""
import re
from typing import Optional

from memory_access import LOAD, STORE, Access, Isa, byte_kind

ARM_CONDITION = r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
ARM_BYTE_ACCESS = re.compile(rf"(ldr|str)b{ARM_CONDITION}")
ARM_MEMORY_ACCESS = re.compile(r"(ldr|str|ldm|stm|ldrex|strex|swp|pld|vld|vst|ldc|stc)")
ARM_STACK_FRAME = re.compile(rf"(push|pop){ARM_CONDITION}")


def access(mnemonic: str, operands: str) -> Optional[Access]:
    if ARM_STACK_FRAME.fullmatch(mnemonic):
        return Access(frozenset(), False, stack=True)
    if not ARM_MEMORY_ACCESS.match(mnemonic):
        return None
    byte = bool(ARM_BYTE_ACCESS.fullmatch(mnemonic))
    return Access(byte_kind(mnemonic) if byte else frozenset(), byte)


ISA = Isa((), access, re.compile(rf"(b|bl|blx|bx){ARM_CONDITION}"),
          re.compile(rf"(bl|blx){ARM_CONDITION}"), re.compile(rf"bx{ARM_CONDITION}"), re.compile("b"))

# (listing line, what the check must make of it)
CLASSIFIED = [
    ("ldrb\tr3, [r1], #1", "byte load"),
    ("strbne\tr3, [ip, r2]", "byte store"),
    ("ldr\tr3, [r1]", "wide"),
    ("ldm\tr1, {r2, r3}", "wide"),
    ("push\t{r4, lr}", "stack"),
    ("sub\tr2, r2, #1", None),
]
