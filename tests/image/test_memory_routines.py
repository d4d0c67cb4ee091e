"""The memory routines as compiled: one byte per step, and no call into a
memory routine, the fault that builtins bring (a byte loop in memset turned
back into a call to memset)."""
import importlib
import re
import subprocess
import unittest

import image_files as image

ARCH = image.ARCH

# The instruction set's own file (memory_routines/<key>.py): ISA, how its
# listing is read (memory_access.Isa), and CLASSIFIED, listing lines and what
# the check must make of each: "byte load", "byte store", "byte load store",
# "stack", "wide", or None for no memory access. The shipping routines show
# only the accepted forms; those rows prove the refusals, and that each
# accepted form is read as it should be.
OWN = importlib.import_module(f"memory_routines.{ARCH.key}")
ISA = OWN.ISA
CLASSIFIED = OWN.CLASSIFIED

# routine: the kinds of byte access it must contain
BYTE_ROUTINES = {
    "memcmp": {"load"},
    "memmove": {"load", "store"},
    "memset": {"store"},
}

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
