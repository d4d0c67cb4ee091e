"""tools/check-link.sh must refuse what the image may not hold. Each case
links the real image objects plus one small offending object, with the
image's own flags, so the only thing wrong with the link is that object; the
listing cases feed the check a stand-in disassembler's output instead."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import image_files as image

CHECK_LINK = image.SOURCE_DIR / "tools" / "check-link.sh"
ARCH = image.ARCH
PROBE_ELF = image.PROBE_ELF_PATH
ELF = image.read_elf()


def make_variable(name, *assignments):
    # Ask the Makefile itself, so these links use exactly the shipping flags.
    result = subprocess.run(
        ["make", "-s", "--no-print-directory", "-C", str(image.SOURCE_DIR), *assignments,
         "--eval", "bootreport-print-%: ; @echo $($*)", f"bootreport-print-{name}"],
        capture_output=True, text=True, check=True)
    return result.stdout.split()


CXXFLAGS = make_variable(f"{ARCH.key}_CXXFLAGS")
LDFLAGS = make_variable(f"{ARCH.key}_LDFLAGS")
IMAGE_OBJECTS = [str(image.BUILD_DIR / "obj" / ARCH.key / f"{source}.o")
                 for source in make_variable(f"{ARCH.key}_SOURCES")]
PROBE_OBJECTS = make_variable(f"{ARCH.key}_PROBE_OBJECTS", f"BUILD={image.BUILD_DIR}")

# (case, source of the extra object, flags added after the image's, flags
# taken out of the image's, what check-link must say), per architecture.
SHARED_REFUSALS = [
    ("initialised pointer, an absolute address",
     'extern "C" { int Target = 1; int *Pointer = &Target; }',
     [], [], "dynamic relocations"),
    ("a loadable section outside the layout",
     'extern "C" __attribute__((section(".extra"), used)) const int Extra = 7;',
     [], [], "unexpected loadable section .extra"),
]
REFUSED = {
    "arm": [
        ("hardware division",
         'extern "C" unsigned Divide(unsigned a, unsigned b) { return a / b; }',
         ["-mcpu=cortex-a15"], [], "division instruction"),
        ("Thumb code",
         'extern "C" int Twice(int x) { return x * 2 + 1; }',
         ["-mthumb"], [], "Thumb code present"),
        ("VFP instruction",
         'extern "C" float Half(float x) { return x * 0.5f; }',
         ["-mfloat-abi=softfp", "-mfpu=vfpv3"], [], "floating-point or SIMD instruction"),
        # Each helper case brings its helper along, so that the link succeeds.
        ("call to a compiler helper",
         'extern "C" { __attribute__((noinline)) unsigned long long __aeabi_uldivmod(unsigned long long a,'
         ' unsigned long long b) { return a > b; }'
         ' unsigned long long Divide(unsigned long long a, unsigned long long b) { return a / b; } }',
         [], [], "call or jump to a compiler helper routine: bl __aeabi_uldivmod"),
        # A structure copy in tail position ends with a jump to the helper.
        ("jump to a compiler helper",
         'extern "C" { struct Block { int Words[8]; };'
         ' __attribute__((noinline)) void __aeabi_memcpy(void *, const void *, unsigned) {}'
         ' void Copy(Block *d, const Block *s) { *d = *s; } }',
         [], [], "call or jump to a compiler helper routine: b __aeabi_memcpy"),
    ],
    "aa64": [
        # Every AArch64 core divides in hardware: a plain division is enough.
        ("hardware division",
         'extern "C" unsigned long Divide(unsigned long a, unsigned long b) { return a / b; }',
         [], [], "division instruction"),
        ("FP instruction",
         'extern "C" float Half(float x) { return x * 0.5f; }',
         [], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
        # "add" itself is a general mnemonic: only the v registers give it away.
        ("SIMD instruction under a general mnemonic",
         'typedef int Vector __attribute__((vector_size(16)));'
         ' extern "C" Vector Sum(Vector a, Vector b) { return a + b; }',
         [], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
        # The small code model reaches globals with ADRP, page-relative.
        ("ADRP from the small code model",
         'extern "C" { int Counter = 1; int Next() { return ++Counter; } }',
         ["-mcmodel=small"], ["-mcmodel=tiny"], "ADRP, which needs a page-aligned load address"),
        # -ffixed-x18 keeps the compiler off x18; assembly can still name it.
        ("x18 written",
         'extern "C" void Clobber(unsigned long v) { asm volatile("mov x18, %0" :: "r"(v)); }',
         [], [], "x18, the platform register"),
        ("call to a compiler helper",
         'extern "C" { __attribute__((noinline)) unsigned __int128 __udivti3(unsigned __int128 a,'
         ' unsigned __int128 b) { return a > b; }'
         ' unsigned __int128 Divide(unsigned __int128 a, unsigned __int128 b) { return a / b; } }',
         [], [], "call or jump to a compiler helper routine: bl __udivti3"),
        # Flushing the instruction cache is a helper call, in tail position a jump.
        ("jump to a compiler helper",
         'extern "C" { __attribute__((noinline)) void __clear_cache(void *, void *) {}'
         ' void Flush(char *b, char *e) { __builtin___clear_cache(b, e); } }',
         [], [], "call or jump to a compiler helper routine: b __clear_cache"),
    ],
    "x64": [
        ("SSE register",
         'extern "C" float Half(float x) { return x * 0.5f; }',
         [], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
        ("AVX instruction",
         'typedef int Vector __attribute__((vector_size(32)));'
         ' extern "C" Vector Sum(Vector a, Vector b) { return a + b; }',
         ["-mavx2"], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
        # long double is always x87 on x86-64; -mgeneral-regs-only would not compile it.
        ("x87 instruction",
         'extern "C" long double Half(long double x) { return x * 0.5L; }',
         [], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
        ("signed division",
         'extern "C" long Divide(long a, long b) { return a / b; }',
         [], [], "division instruction"),
        # Each helper case brings its helper along, so that the link succeeds.
        ("call to a compiler helper",
         'extern "C" { unsigned __int128 __udivti3(unsigned __int128 a, unsigned __int128 b) { return a > b; }'
         ' unsigned __int128 Divide(unsigned __int128 a, unsigned __int128 b) { return a / b; } }',
         [], [], "call or jump to a compiler helper routine: call __udivti3"),
        # A 16-byte atomic is a helper call, in tail position a jump.
        ("jump to a compiler helper",
         'extern "C" { __attribute__((noinline)) unsigned __int128 __atomic_fetch_add_16(void *,'
         ' unsigned __int128 v, int) { return v; }'
         ' unsigned __int128 Add(unsigned __int128 *p, unsigned __int128 v)'
         ' { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); } }',
         ["-Wno-atomic-alignment"], [], "call or jump to a compiler helper routine: jmp __atomic_fetch_add_16"),
        # The large code model reaches data through _GLOBAL_OFFSET_TABLE_: a GOT, though no relocation.
        ("GOT from the large code model",
         'extern "C" { int Counter = 1; int Next() { return ++Counter; } }',
         ["-mcmodel=large"], [], "unexpected loadable section .got"),
    ],
}[ARCH.key] + SHARED_REFUSALS
# (case, the one forbidden line a stand-in disassembler prints first, what check-link must say)
FORBIDDEN_LINES = {
    "arm": [
        ("VFP instruction", "     4a0:\tvmul.f32\ts0, s0, s1", "floating-point or SIMD instruction"),
        ("hardware division", "     4a0:\tudiv\tr0, r0, r1", "division instruction"),
        ("conditional hardware division", "     4a0:\tsdivne\tr0, r0, r1", "division instruction"),
        ("call to a compiler helper", "     4a0:\tbl\t900 <__aeabi_uidiv>", "compiler helper routine"),
        ("jump to a compiler helper", "     4a0:\tb\t900 <__aeabi_memcpy>", "compiler helper routine"),
        ("conditional jump to a compiler helper", "     4a0:\tbeq\t900 <__aeabi_memclr4+0x8>",
         "compiler helper routine"),
        ("conditional call to a compiler helper", "     4a0:\tblne\t900 <__aeabi_uidiv>", "compiler helper routine"),
    ],
    "aa64": [
        ("FP instruction", "     4a0:\tfmul\ts0, s0, s1", "floating-point or SIMD instruction"),
        ("hardware division", "     4a0:\tudiv\tx0, x0, x1", "division instruction"),
        ("call to a compiler helper", "     4a0:\tbl\t900 <__udivti3>", "compiler helper routine"),
        ("jump to a compiler helper", "     4a0:\tb\t900 <__clear_cache>", "compiler helper routine"),
        ("conditional jump to a compiler helper", "     4a0:\tb.ne\t900 <__udivti3>", "compiler helper routine"),
        ("compare and jump to a compiler helper", "     4a0:\tcbz\tx0, 900 <__udivti3>",
         "compiler helper routine"),
    ],
    # x86 listings put spaces, not a tab, between mnemonic and operands.
    "x64": [
        ("SSE register", "     4a0:\tmulss  %xmm1,%xmm0", "floating-point or SIMD instruction"),
        ("AVX instruction without operands", "     4a0:\tvzeroupper", "floating-point or SIMD instruction"),
        ("x87 instruction", "     4a0:\tfldt   0x8(%rsp)", "floating-point or SIMD instruction"),
        ("hardware division", "     4a0:\tdiv    %rsi", "division instruction"),
        ("call to a compiler helper", "     4a0:\tcall   900 <__udivti3>", "compiler helper routine"),
        ("jump to a compiler helper", "     4a0:\tjmp    900 <__atomic_fetch_add_16>", "compiler helper routine"),
        ("conditional jump to a compiler helper", "     4a0:\tjne    900 <__udivti3+0x4>",
         "compiler helper routine"),
        ("hinted jump to a compiler helper", "     4a0:\tjb,pn  900 <__udivti3>", "compiler helper routine"),
    ],
}[ARCH.key]
# (case, a line the helper rule must let pass): branches to the image's own
# routines, and references to a symbol of its own that starts as a helper's
# name does but are no branch.
ACCEPTED_LINES = {
    "arm": [
        ("jump to an own routine", "     4a0:\tb\t900 <AppMain>"),
        ("conditional call to an own routine", "     4a0:\tblne\t900 <SelfRelocate+0x8>"),
        ("literal load beside a __ symbol", "     4a0:\tldr\tr0, [pc, #8]\t@ 900 <__image_end>"),
    ],
    "aa64": [
        ("jump to an own routine", "     4a0:\tb\t900 <AppMain>"),
        ("compare and jump to an own routine", "     4a0:\tcbz\tx0, 900 <SelfRelocate+0x8>"),
        ("address of a __ symbol", "     4a0:\tadr\tx0, 900 <__image_end>"),
    ],
    "x64": [
        ("jump to an own routine", "     4a0:\tjmp    900 <AppMain>"),
        ("conditional jump to an own routine", "     4a0:\tje     900 <SelfRelocate+0x8>"),
        ("address of a __ symbol", "     4a0:\tlea    0x45c(%rip),%rdi        # 900 <__image_end>"),
    ],
}[ARCH.key]
# Well past a pipe's 64 KiB, so that a reader that stops at the first match
# leaves the writer with a broken pipe.
ORDINARY_LINES = 40000
ORDINARY_LINE = {"arm": "     204:\tmov\tr0, r1\n", "aa64": "     204:\tmov\tx0, x1\n",
                 "x64": "     204:\tmov    %rcx,%rdi\n"}[ARCH.key]
ACCEPTED_SOURCE = 'extern "C" int Twice(int x) { return x * 2 + 1; }'
# A stand-in disassembler that keeps to objdump's address range options (start
# included, stop excluded) over a fixed listing: the lines check-link is shown
# are then those of the range it asked for.
RANGED_STAND_IN = f"""#!{sys.executable}
import sys
options = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith("--st"))
start = int(options.get("--start-address", "0"), 0)
stop = int(options.get("--stop-address", str(1 << 64)), 0)
for line in open(sys.argv[0][:-3] + ".txt"):
    if start <= int(line.split(":")[0], 16) < stop:
        print(line, end="")
"""


def check_link(*arguments, environment=None):
    return subprocess.run([str(CHECK_LINK), *map(str, arguments)], capture_output=True, text=True, env=environment)


class CheckLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="bootreport-check-link-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def link_with(self, label, source, extra_flags, dropped_flags=()):
        directory = Path(self.scratch.name)
        stem = label.replace(" ", "-").replace(",", "")
        source_path = directory / f"{stem}.cpp"
        source_path.write_text(source + "\n")
        object_path = directory / f"{stem}.o"
        elf_path = directory / f"{stem}.elf"
        flags = [flag for flag in CXXFLAGS if flag not in dropped_flags]
        subprocess.run(["clang++", *flags, *extra_flags, "-c", str(source_path), "-o", str(object_path)],
                       cwd=image.SOURCE_DIR, check=True)
        subprocess.run([f"{ARCH.cross}ld", *LDFLAGS, "-o", str(elf_path), *IMAGE_OBJECTS, str(object_path)],
                       cwd=image.SOURCE_DIR, check=True)
        return elf_path

    def check_listing(self, label, text):
        # check-link on the shipping image, with a stand-in disassembler that prints text.
        listing = Path(self.scratch.name) / f"{label.replace(' ', '-')}.txt"
        listing.write_text(text)
        stand_in = listing.with_suffix(".sh")
        stand_in.write_text(f"#!/bin/sh\nexec cat '{listing}'\n")
        stand_in.chmod(0o755)
        return check_link(image.ELF_PATH, environment={**os.environ, "OBJDUMP": str(stand_in)})

    def test_accepts_the_shipping_image_and_a_harmless_addition(self):
        # Without these, a refusal below could come from something else.
        self.assertEqual(check_link(image.ELF_PATH).returncode, 0)
        harmless = self.link_with("harmless", ACCEPTED_SOURCE, [])
        result = check_link(harmless)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_each_forbidden_thing(self):
        for label, source, flags, dropped, message in REFUSED:
            with self.subTest(case=label):
                result = check_link(self.link_with(label, source, flags, dropped))
                self.assertNotEqual(result.returncode, 0, f"check-link accepted {label}")
                self.assertIn(message, result.stderr)

    def test_refuses_the_relocation_probe_unless_relative_entries_are_allowed(self):
        result = check_link(PROBE_ELF)
        self.assertNotEqual(result.returncode, 0, f"check-link accepted an image with {ARCH.relocation} entries")
        self.assertIn("dynamic relocations", result.stderr)
        allowed = check_link("--allow-relative", PROBE_ELF)
        self.assertEqual(allowed.returncode, 0, allowed.stderr)

    def test_refuses_a_forbidden_line_first_in_a_long_listing(self):
        for label, line, message in FORBIDDEN_LINES:
            with self.subTest(case=label):
                result = self.check_listing(f"listing-{label}", line + "\n" + ORDINARY_LINE * ORDINARY_LINES)
                self.assertNotEqual(result.returncode, 0, f"check-link accepted a listing with a {label} first")
                self.assertIn(message, result.stderr)

    def test_accepts_branches_to_own_routines_and_other_uses_of_a_helper_like_name(self):
        # Without these, a helper rule that refused every branch, or every __ name, would pass.
        for label, line in ACCEPTED_LINES:
            with self.subTest(case=label):
                result = self.check_listing(f"accepted-{label}", line + "\n" + ORDINARY_LINE * 100)
                self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipUnless(ARCH.key == "x64", "ARM listings tell data from code by mapping symbols")
    def test_only_the_code_from_image_entry_to_the_first_data_is_read(self):
        # x86 has no mapping symbols: the header before ImageEntry and the data
        # after the code could read as instructions, and look forbidden. (The
        # objdump of binutils 2.40 shows the bytes after a data object as data,
        # but reads the header, whose symbols are untyped, as code.)
        entry = ELF.symbol("ImageEntry").value
        code_end = max(s.end for s in ELF.symbols if s.type == image.STT_FUNC)
        first_data = min(s.value for s in ELF.symbols if s.type == image.STT_OBJECT and s.value > entry)
        _, forbidden, message = FORBIDDEN_LINES[0]
        forbidden = forbidden.split(":", 1)[1]
        for label, address, read in [
            ("the PE header", 0x100, False),
            ("ImageEntry's first byte", entry, True),
            ("the last function's last byte", code_end - 1, True),
            ("the first data object", first_data, False),
            ("the last GUID", ELF.symbol("EFI_DEVICE_PATH_PROTOCOL_GUID").value, False),
        ]:
            with self.subTest(where=label, address=hex(address)):
                listing = Path(self.scratch.name) / f"ranged-{address:x}.txt"
                listing.write_text(f"{address:8x}:{forbidden}\n" + ORDINARY_LINE * 100)
                stand_in = listing.with_suffix(".py")
                stand_in.write_text(RANGED_STAND_IN)
                stand_in.chmod(0o755)
                result = check_link(image.ELF_PATH, environment={**os.environ, "OBJDUMP": str(stand_in)})
                self.assertEqual(result.returncode != 0, read, result.stderr)
                if read:
                    self.assertIn(message, result.stderr)

    def test_refuses_an_elf_of_a_machine_the_description_does_not_name(self):
        # The machine is found by e_machine: one no entry has must not pass as another.
        foreign = Path(self.scratch.name) / "foreign.elf"
        raw = bytearray(image.ELF_PATH.read_bytes())
        raw[18:20] = (0xBEEF).to_bytes(2, "little")
        foreign.write_bytes(bytes(raw))
        result = check_link(foreign)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"no machine in machines/ has e_machine {0xBEEF}", result.stderr)

    def test_refuses_a_probe_whose_relative_entries_are_packed(self):
        # SelfRelocate reads no DT_RELR table: what the Makefile's -z nopack-relative-relocs
        # keeps out must fail the build if a linker packs the entries all the same.
        asked = subprocess.run([f"{ARCH.cross}ld", "-z", "pack-relative-relocs", "-v"], capture_output=True, text=True)
        if asked.stderr:
            self.skipTest(f"{ARCH.cross}ld cannot pack relative relocations")
        packed = Path(self.scratch.name) / "packed-probe.elf"
        subprocess.run([f"{ARCH.cross}ld", *LDFLAGS, "-z", "pack-relative-relocs", "-o", str(packed), *PROBE_OBJECTS],
                       cwd=image.SOURCE_DIR, check=True)
        result = check_link("--allow-relative", packed)
        self.assertNotEqual(result.returncode, 0, "check-link accepted packed relative relocations")
        self.assertIn(f"emitted no {ARCH.relocation} entry", result.stderr)

    def test_allow_relative_still_refuses_an_image_without_relative_entries(self):
        result = check_link("--allow-relative", image.ELF_PATH)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"emitted no {ARCH.relocation}", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
