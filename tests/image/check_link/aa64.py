"""AArch64: the cases that prove tools/check-link/aa64.sh, read by
test_check_link.py (which documents each table's rows)."""

REFUSED = [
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
     [], [], # clang 14 ends the caller with b, clang 19 calls it: either is refused.
     ("call or jump to a compiler helper routine: b __clear_cache",
      "call or jump to a compiler helper routine: bl __clear_cache")),
]
FORBIDDEN_LINES = [
    ("FP instruction", "     4a0:\tfmul\ts0, s0, s1", "floating-point or SIMD instruction"),
    ("hardware division", "     4a0:\tudiv\tx0, x0, x1", "division instruction"),
    ("call to a compiler helper", "     4a0:\tbl\t900 <__udivti3>", "compiler helper routine"),
    ("jump to a compiler helper", "     4a0:\tb\t900 <__clear_cache>", "compiler helper routine"),
    ("conditional jump to a compiler helper", "     4a0:\tb.ne\t900 <__udivti3>", "compiler helper routine"),
    ("compare and jump to a compiler helper", "     4a0:\tcbz\tx0, 900 <__udivti3>",
     "compiler helper routine"),
]
ACCEPTED_LINES = [
    ("jump to an own routine", "     4a0:\tb\t900 <AppMain>"),
    ("compare and jump to an own routine", "     4a0:\tcbz\tx0, 900 <SelfRelocate+0x8>"),
    ("address of a __ symbol", "     4a0:\tadr\tx0, 900 <__image_end>"),
]
ORDINARY_LINE = "     204:\tmov\tx0, x1\n"
# Mapping symbols ($x, $d) tell the listing's data from its code.
BOUNDS_CODE = False
