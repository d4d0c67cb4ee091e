"""The memory routines as compiled: one byte per step, and no call into a
memory routine, the fault that builtins bring (a byte loop in memset turned
back into a call to memset)."""
import re
import subprocess
import unittest
from dataclasses import dataclass

import image_files as image

ARCH = image.ARCH


@dataclass(frozen=True)
class Access:
    """What one instruction does to memory."""
    kinds: frozenset     # "load", "store"
    byte: bool           # one byte wide
    stack: bool = False  # saves or restores registers, never touches the buffers


LOAD, STORE = frozenset({"load"}), frozenset({"store"})


def byte_kind(mnemonic):
    return LOAD if mnemonic.startswith("ld") else STORE


ARM_CONDITION = r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
ARM_BYTE_ACCESS = re.compile(rf"(ldr|str)b{ARM_CONDITION}")
ARM_MEMORY_ACCESS = re.compile(r"(ldr|str|ldm|stm|ldrex|strex|swp|pld|vld|vst|ldc|stc)")
ARM_STACK_FRAME = re.compile(rf"(push|pop){ARM_CONDITION}")


def arm_access(mnemonic, operands):
    if ARM_STACK_FRAME.fullmatch(mnemonic):
        return Access(frozenset(), False, stack=True)
    if not ARM_MEMORY_ACCESS.match(mnemonic):
        return None
    byte = bool(ARM_BYTE_ACCESS.fullmatch(mnemonic))
    return Access(byte_kind(mnemonic) if byte else frozenset(), byte)


A64_BYTE_ACCESS = re.compile(r"(ldr|str|ldur|stur|ldrs)b")
# Every A64 load, store, prefetch and atomic starts with one of these.
A64_MEMORY_ACCESS = re.compile(r"(ld|st|prfm|swp|cas)")


def a64_access(mnemonic, operands):
    if not A64_MEMORY_ACCESS.match(mnemonic):
        return None
    byte = bool(A64_BYTE_ACCESS.fullmatch(mnemonic))
    # A64 saves registers with ordinary stores: an sp base tells a frame.
    return Access(byte_kind(mnemonic) if byte else frozenset(), byte, stack="[sp" in operands)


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


def x86_operands(operands):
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


def x86_access(mnemonic, operands):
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


RV_BYTE_ACCESS = re.compile(r"lbu?|sb")
# Every RV64 load, store and atomic: integer, FP, compressed, reserved and AMO.
RV_MEMORY_ACCESS = re.compile(r"(c\.)?(l[bhwd]u?|s[bhwd]|fl[whdq]|fs[whdq]|l[dw]sp|s[dw]sp)|lr\..*|sc\..*|amo.*")


def rv_access(mnemonic, operands):
    if not RV_MEMORY_ACCESS.fullmatch(mnemonic):
        return None
    byte = bool(RV_BYTE_ACCESS.fullmatch(mnemonic))
    kind = LOAD if mnemonic.startswith("l") else STORE
    # RISC-V saves registers with ordinary stores: an sp base tells a frame.
    return Access(kind if byte else frozenset(), byte, stack="(sp)" in operands)


@dataclass(frozen=True)
class Isa:
    objdump_options: tuple
    access: object       # (mnemonic, operands) -> Access or None
    branch: re.Pattern
    call: re.Pattern
    ret: re.Pattern
    jump: re.Pattern     # the unconditional jump memcpy must be
    # What may come before that jump: RISC-V's reaches memmove as a pair,
    # auipc then jr (no relaxation merges them).
    jump_prefix: tuple = ()


ISAS = {
    "arm": Isa((), arm_access, re.compile(rf"(b|bl|blx|bx){ARM_CONDITION}"),
               re.compile(rf"(bl|blx){ARM_CONDITION}"), re.compile(rf"bx{ARM_CONDITION}"), re.compile("b")),
    "aa64": Isa((), a64_access, re.compile(r"(b|b\.[a-z]+|bl|blr|br|cbz|cbnz|tbz|tbnz|ret)"),
                re.compile(r"(bl|blr)"), re.compile(r"ret"), re.compile("b")),
    "x64": Isa(("-M", "suffix"), x86_access, X86_BRANCH,
               re.compile(r"callq?"), re.compile(r"retq?"), re.compile(r"jmpq?")),
    "ia32": Isa(("-M", "suffix"), x86_access, X86_BRANCH,
                re.compile(r"calll?"), re.compile(r"retl?"), re.compile(r"jmpl?")),
    "rv64": Isa((), rv_access, re.compile(r"j|jr|jal|jalr|ret|b[a-z]+"),
                re.compile(r"jal|jalr|call"), re.compile(r"ret"), re.compile(r"jr|j|tail"), ("auipc",)),
}
ISA = ISAS[ARCH.key]

# routine: the kinds of byte access it must contain
BYTE_ROUTINES = {
    "memcmp": {"load"},
    "memmove": {"load", "store"},
    "memset": {"store"},
}

# Listing lines and what the check must make of them, per architecture:
# "byte load", "byte store", "byte load store", "stack", "wide", or None for
# no memory access. The shipping routines show only the accepted forms; these
# rows prove the refusals, and that each accepted form is read as it should be.
CLASSIFIED = {
    "arm": [
        ("ldrb\tr3, [r1], #1", "byte load"),
        ("strbne\tr3, [ip, r2]", "byte store"),
        ("ldr\tr3, [r1]", "wide"),
        ("ldm\tr1, {r2, r3}", "wide"),
        ("push\t{r4, lr}", "stack"),
        ("sub\tr2, r2, #1", None),
    ],
    "aa64": [
        ("ldrb\tw8, [x0], #1", "byte load"),
        ("sturb\tw9, [x8, #-1]", "byte store"),
        ("ldr\tx8, [x1]", "wide"),
        ("ldp\tx8, x9, [x1]", "wide"),
        ("stp\tx29, x30, [sp, #-16]!", "stack"),
        ("sub\tx2, x2, #0x1", None),
    ],
    "x64": [
        ("movzbl\t(%rdi,%rcx,1),%eax", "byte load"),
        ("movb\t-0x1(%rsi,%rdx,1),%cl", "byte load"),
        ("cmpb\t$0x0,(%rdi)", "byte load"),
        ("movb\t%sil,(%rax,%rcx,1)", "byte store"),
        ("movb\t$0x0,(%rdi)", "byte store"),
        ("addb\t%al,(%rdi)", "byte load store"),
        ("movl\t(%rsi),%eax", "wide"),
        ("movq\t%rax,0x8(%rdi)", "wide"),
        ("movdqu\t(%rsi),%xmm0", "wide"),
        ("movb\t%fs:0x28,%al", "byte load"),
        ("rep movsb %ds:(%rsi),%es:(%rdi)", "wide"),
        ("rep stosb %al,%es:(%rdi)", "wide"),
        ("stosb\t%al,%es:(%rdi)", "wide"),
        ("lodsb\t%ds:(%rsi),%al", "wide"),
        ("pushq\t%rbx", "stack"),
        ("movq\t%rax,0x8(%rsp)", "stack"),
        ("leaq\t0x10(%rip),%rax        # 5a <f+0x5a>", None),
        ("nopw\t(%rax,%rax,1)", None),
        ("cs nopw 0x0(%rax,%rax,1)", None),
        ("jmpq\t2d0 <memmove>", None),
        ("subq\t$0x1,%rdi", None),
    ],
    "rv64": [
        ("lbu\ta3,0(a0)", "byte load"),
        ("lb\ta4,0(a4)", "byte load"),
        ("sb\ta4,0(a5)", "byte store"),
        ("ld\ta4,0(a1)", "wide"),
        ("lw\ta4,0(a1)", "wide"),
        ("amoswap.w\ta0,a1,(a2)", "wide"),
        ("sd\tra,24(sp)", "stack"),
        ("addi\ta3,a0,-1", None),
        ("jr\t-56(t1) # 2c4 <memmove>", None),
    ],
    # IA32's arguments come from the stack, so esp-based loads are its frame.
    "ia32": [
        ("movzbl\t(%edi,%ecx,1),%eax", "byte load"),
        ("movb\t-0x1(%ecx,%edx,1),%bl", "byte load"),
        ("movb\t%bl,(%eax,%esi,1)", "byte store"),
        ("movl\t(%esi),%eax", "wide"),
        ("movl\t%eax,0x4(%edi)", "wide"),
        ("rep stosb %al,%es:(%edi)", "wide"),
        ("pushl\t%ebx", "stack"),
        ("movl\t0x10(%esp),%ecx", "stack"),
        ("leal\t-0x20e(%eax),%ecx", None),
        ("jmpl\t2da <memmove>", None),
        ("incl\t%esi", None),
    ],
}[ARCH.key]

ELF = image.read_elf()


def parse(listing):
    """(address, mnemonic, operands) for each instruction line of objdump -d."""
    instructions = []
    for line in listing.splitlines():
        match = re.match(r"\s*([0-9a-f]+):\t(\S+)\s*(.*)$", line)
        if match:
            instructions.append((int(match.group(1), 16), match.group(2), match.group(3)))
    return instructions


def disassemble(name):
    """The symbol and the instructions of one routine."""
    symbol = ELF.symbol(name)
    result = subprocess.run(
        [f"{ARCH.cross}objdump", "-d", "--no-show-raw-insn", *ISA.objdump_options,
         f"--start-address={symbol.value:#x}", f"--stop-address={symbol.end:#x}", str(image.ELF_PATH)],
        capture_output=True, text=True, check=True)
    instructions = parse(result.stdout)
    if not instructions:
        raise AssertionError(f"no instructions disassembled for {name}")
    return symbol, instructions


def branch_target(operands):
    # The last operand for a conditional A64 branch (cbz x2, 2e8 <...>).
    match = re.search(r"(?:^|[ ,])([0-9a-f]+) <", operands)
    return int(match.group(1), 16) if match else None


def wide_accesses(instructions):
    return [f"{a:#x}: {m} {o}" for a, m, o in instructions
            if (access := ISA.access(m, o)) and not access.byte and not access.stack]


def byte_access_kinds(instructions):
    return set().union(*[access.kinds for _, m, o in instructions if (access := ISA.access(m, o)) and access.byte])


def describe(access):
    if access is None:
        return None
    if access.stack:
        return "stack"
    return " ".join(["byte", *sorted(access.kinds)]) if access.byte else "wide"


class ByteAtATime(unittest.TestCase):
    def test_listing_lines_are_read_as_the_check_means(self):
        for text, expected in CLASSIFIED:
            with self.subTest(line=text):
                [(_, mnemonic, operands)] = parse(f" 2b4:\t{text}")
                self.assertEqual(describe(ISA.access(mnemonic, operands)), expected)

    def test_buffers_are_touched_only_by_byte_loads_and_stores(self):
        for name in BYTE_ROUTINES:
            with self.subTest(routine=name):
                _, instructions = disassemble(name)
                self.assertEqual(wide_accesses(instructions), [], f"{name} accesses memory other than byte by byte")

    def test_each_routine_does_its_own_byte_work(self):
        # A routine compiled into a call to itself keeps no byte loop at all.
        for name, needed in BYTE_ROUTINES.items():
            with self.subTest(routine=name):
                _, instructions = disassemble(name)
                self.assertEqual(byte_access_kinds(instructions), needed)

    def test_no_calls_and_no_branches_out_of_the_routine(self):
        for name in BYTE_ROUTINES:
            with self.subTest(routine=name):
                symbol, instructions = disassemble(name)
                calls = [f"{a:#x}: {m} {o}" for a, m, o in instructions if ISA.call.fullmatch(m)]
                self.assertEqual(calls, [], f"{name} calls out")
                leaving = [f"{a:#x}: {m} {o}" for a, m, o in instructions
                           if ISA.branch.fullmatch(m) and not ISA.ret.fullmatch(m)
                           and not symbol.value <= (branch_target(o) or -1) < symbol.end]
                self.assertEqual(leaving, [], f"{name} branches outside itself")


class MemcpyIsMemmove(unittest.TestCase):
    def test_memcpy_is_one_branch_into_memmove(self):
        _, instructions = disassemble("memcpy")
        self.assertEqual([m for _, m, _ in instructions[:-1]], list(ISA.jump_prefix), instructions)
        _, mnemonic, operands = instructions[-1]
        self.assertTrue(ISA.jump.fullmatch(mnemonic), f"memcpy is {mnemonic} {operands}, not a jump")
        self.assertEqual(branch_target(operands), ELF.symbol("memmove").value)


if __name__ == "__main__":
    unittest.main(verbosity=2)
