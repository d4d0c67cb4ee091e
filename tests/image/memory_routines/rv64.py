"""RISC-V 64: how the memory routines' check reads its listing, and the
listing lines that prove the reading (test_memory_routines.py, which
documents both)."""
import re
from typing import Optional

from memory_access import LOAD, STORE, Access, Isa, byte_kind

RV_BYTE_ACCESS = re.compile(r"lbu?|sb")
# Every RV64 load, store and atomic: integer, FP, compressed, reserved and AMO.
RV_MEMORY_ACCESS = re.compile(r"(c\.)?(l[bhwd]u?|s[bhwd]|fl[whdq]|fs[whdq]|l[dw]sp|s[dw]sp)|lr\..*|sc\..*|amo.*")


def access(mnemonic: str, operands: str) -> Optional[Access]:
    if not RV_MEMORY_ACCESS.fullmatch(mnemonic):
        return None
    byte = bool(RV_BYTE_ACCESS.fullmatch(mnemonic))
    kind = LOAD if mnemonic.startswith("l") else STORE
    # RISC-V saves registers with ordinary stores: an sp base tells a frame.
    return Access(kind if byte else frozenset(), byte, stack="(sp)" in operands)


ISA = Isa((), access, re.compile(r"j|jr|jal|jalr|ret|b[a-z]+"),
          re.compile(r"jal|jalr|call"), re.compile(r"ret"), re.compile(r"jr|j|tail"), ("auipc",))

# (listing line, what the check must make of it)
CLASSIFIED = [
    ("lbu\ta3,0(a0)", "byte load"),
    ("lb\ta4,0(a4)", "byte load"),
    ("sb\ta4,0(a5)", "byte store"),
    ("ld\ta4,0(a1)", "wide"),
    ("lw\ta4,0(a1)", "wide"),
    ("amoswap.w\ta0,a1,(a2)", "wide"),
    ("sd\tra,24(sp)", "stack"),
    ("addi\ta3,a0,-1", None),
    ("jr\t-56(t1) # 2c4 <memmove>", None),
]
