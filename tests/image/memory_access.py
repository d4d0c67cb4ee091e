"""What the memory routines' check reads in a listing, shared by the
instruction sets' files (memory_routines/<key>.py): one instruction's
access to memory, and what an instruction set's listing is read by; and
the x86 listing's reading, which x86-64's and IA32's files both take."""
import re
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple


@dataclass(frozen=True)
class Access:
    """What one instruction does to memory."""
    kinds: frozenset     # "load", "store"
    byte: bool           # one byte wide
    stack: bool = False  # saves or restores registers, never touches the buffers


LOAD, STORE = frozenset({"load"}), frozenset({"store"})


def byte_kind(mnemonic: str) -> frozenset:
    return LOAD if mnemonic.startswith("ld") else STORE


@dataclass(frozen=True)
class Isa:
    objdump_options: Tuple[str, ...]
    access: Callable[[str, str], Optional[Access]]  # (mnemonic, operands) -> Access or None
    branch: re.Pattern
    call: re.Pattern
    ret: re.Pattern
    jump: re.Pattern     # the unconditional jump memcpy must be
    # What may come before that jump: RISC-V's reaches memmove as a pair,
    # auipc then jr (no relaxation merges them).
    jump_prefix: Tuple[str, ...] = ()


# x86 instructions reach memory through any operand in parentheses (or a bare
# address), not through load and store mnemonics. The listing is taken with
# -M suffix, so every mnemonic ends in its operation width: b for a byte.
X86_PREFIXES = re.compile(r"((rep[a-z]*|lock|notrack|bnd|data16|addr32|[cdefgs]s) +)+")
# A string instruction (rep movsb, stosb, ...) moves bytes too, but as one
# instruction that the processor may carry out with wider accesses (fast
# strings), in a direction set by a flag: not the explicit one byte per step
# the ARM images show, so it counts as a wide access and is refused.
X86_STRING = re.compile(r"(movs|stos|lods|scas|cmps|ins|outs)[bwlq]?")
# movzbl and movsbl load one byte into a wider register.
X86_BYTE = re.compile(r"mov[sz]b[wlq]|[a-z]+b")
X86_NO_ACCESS = re.compile(r"lea[wlq]?|nop[wlq]?")
X86_BRANCH = re.compile(r"j[a-z]+|loop[a-z]*|call[lq]?|ret[lq]?")
X86_STACK_FRAME = re.compile(r"(push|pop|leave|enter)[wlq]?")
# The destination is the last operand; these only read it.
X86_READS_DESTINATION = re.compile(r"(cmp|test|bt)[bwlq]?")
X86_WRITES_DESTINATION = re.compile(r"(mov|set)[a-z]*")
X86_ABSOLUTE_ADDRESS = re.compile(r"(%[a-z]s:)?-?(0x)?[0-9a-f]+")


def x86_operands(operands: str) -> List[str]:
    """The operands without the listing's # comment, split at the commas
    that are not inside a memory operand's parentheses."""
    parts, depth, current = [], 0, ""
    for character in operands.split("#")[0].strip():
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += character
    return [part.strip() for part in parts + [current] if part.strip()]


def x86_access(mnemonic: str, operands: str) -> Optional[Access]:
    line = f"{mnemonic} {operands}"
    prefixes = X86_PREFIXES.match(line)
    if prefixes:
        mnemonic, _, operands = line[prefixes.end():].partition(" ")
    if X86_STRING.fullmatch(mnemonic):
        return Access(frozenset(), False)
    if X86_STACK_FRAME.fullmatch(mnemonic):
        return Access(frozenset(), False, stack=True)
    if X86_NO_ACCESS.fullmatch(mnemonic) or X86_BRANCH.fullmatch(mnemonic):
        return None
    parts = x86_operands(operands)
    memory = [i for i, part in enumerate(parts) if "(" in part or X86_ABSOLUTE_ADDRESS.fullmatch(part)]
    if not memory:
        return None
    if memory[0] < len(parts) - 1 or X86_READS_DESTINATION.fullmatch(mnemonic):
        kinds = LOAD
    elif X86_WRITES_DESTINATION.fullmatch(mnemonic):
        kinds = STORE
    else:
        kinds = LOAD | STORE
    stack = all("(%rsp" in parts[i] or "(%esp" in parts[i] for i in memory)
    return Access(kinds, bool(X86_BYTE.fullmatch(mnemonic)), stack)
