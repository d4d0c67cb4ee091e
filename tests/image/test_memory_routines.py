"""The memory routines as compiled: one byte per step, and no call into a
memory routine, the fault that builtins bring (a byte loop in memset turned
back into a call to memset)."""
import re
import subprocess
import unittest

import image_files as image

ARCH = image.ARCH

if ARCH.name == "arm":
    CONDITION = r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
    BYTE_ACCESS = re.compile(rf"(ldr|str)b{CONDITION}")
    MEMORY_ACCESS = re.compile(r"(ldr|str|ldm|stm|ldrex|strex|swp|pld|vld|vst|ldc|stc)")
    # Saving registers on entry touches only the stack, never the buffers.
    STACK_FRAME = re.compile(rf"(push|pop){CONDITION}")
    BRANCH = re.compile(rf"(b|bl|blx|bx){CONDITION}")
    CALL = re.compile(rf"(bl|blx){CONDITION}")
    RETURN = re.compile(rf"bx{CONDITION}")
else:
    CONDITION = r""
    BYTE_ACCESS = re.compile(r"(ldr|str|ldur|stur|ldrs)b")
    # Every A64 load, store, prefetch and atomic starts with one of these.
    MEMORY_ACCESS = re.compile(r"(ld|st|prfm|swp|cas)")
    # A64 saves registers with ordinary stores: an sp base tells a frame.
    STACK_FRAME = None
    BRANCH = re.compile(r"(b|b\.[a-z]+|bl|blr|br|cbz|cbnz|tbz|tbnz|ret)")
    CALL = re.compile(r"(bl|blr)")
    RETURN = re.compile(r"ret")



def stack_frame(mnemonic, operands):
    if STACK_FRAME is not None:
        return bool(STACK_FRAME.fullmatch(mnemonic))
    return "[sp" in operands


# routine: the byte accesses it must contain
BYTE_ROUTINES = {
    "memcmp": {"ldrb"},
    "memmove": {"ldrb", "strb"},
    "memset": {"strb"},
}

ELF = image.read_elf()


def disassemble(name):
    """(address, mnemonic, operands) for each instruction of one routine."""
    symbol = ELF.symbol(name)
    result = subprocess.run(
        [f"{ARCH.cross}objdump", "-d", "--no-show-raw-insn",
         f"--start-address={symbol.value:#x}", f"--stop-address={symbol.end:#x}", str(image.ELF_PATH)],
        capture_output=True, text=True, check=True)
    instructions = []
    for line in result.stdout.splitlines():
        match = re.match(r"\s*([0-9a-f]+):\t(\S+)\s*(.*)$", line)
        if match:
            instructions.append((int(match.group(1), 16), match.group(2), match.group(3)))
    if not instructions:
        raise AssertionError(f"no instructions disassembled for {name}")
    return symbol, instructions


def branch_target(operands):
    # The last operand for a conditional A64 branch (cbz x2, 2e8 <...>).
    match = re.search(r"(?:^|, )([0-9a-f]+) <", operands)
    return int(match.group(1), 16) if match else None


def strip_condition(mnemonic):
    return re.sub(rf"{CONDITION}$", "", mnemonic) if CONDITION and BYTE_ACCESS.fullmatch(mnemonic) else mnemonic


class ByteAtATime(unittest.TestCase):
    def test_buffers_are_touched_only_by_byte_loads_and_stores(self):
        for name in BYTE_ROUTINES:
            with self.subTest(routine=name):
                _, instructions = disassemble(name)
                wide = [f"{a:#x}: {m} {o}" for a, m, o in instructions
                        if MEMORY_ACCESS.match(m) and not BYTE_ACCESS.fullmatch(m) and not stack_frame(m, o)]
                self.assertEqual(wide, [], f"{name} accesses memory other than byte by byte")

    def test_each_routine_does_its_own_byte_work(self):
        # A routine compiled into a call to itself keeps no byte loop at all.
        for name, needed in BYTE_ROUTINES.items():
            with self.subTest(routine=name):
                _, instructions = disassemble(name)
                present = {strip_condition(m) for _, m, _ in instructions if BYTE_ACCESS.fullmatch(m)}
                self.assertEqual(present, needed)

    def test_no_calls_and_no_branches_out_of_the_routine(self):
        for name in BYTE_ROUTINES:
            with self.subTest(routine=name):
                symbol, instructions = disassemble(name)
                calls = [f"{a:#x}: {m} {o}" for a, m, o in instructions if CALL.fullmatch(m)]
                self.assertEqual(calls, [], f"{name} calls out")
                leaving = [f"{a:#x}: {m} {o}" for a, m, o in instructions
                           if BRANCH.fullmatch(m) and not RETURN.fullmatch(m)
                           and not symbol.value <= (branch_target(o) or -1) < symbol.end]
                self.assertEqual(leaving, [], f"{name} branches outside itself")


class MemcpyIsMemmove(unittest.TestCase):
    def test_memcpy_is_one_branch_into_memmove(self):
        _, instructions = disassemble("memcpy")
        self.assertEqual(len(instructions), 1, instructions)
        _, mnemonic, operands = instructions[0]
        self.assertEqual(mnemonic, "b")
        self.assertEqual(branch_target(operands), ELF.symbol("memmove").value)


if __name__ == "__main__":
    unittest.main(verbosity=2)
