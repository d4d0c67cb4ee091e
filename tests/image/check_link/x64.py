"""x86-64: the cases that prove tools/check-link/x64.sh, read by
test_check_link.py (which documents each table's rows)."""

REFUSED = [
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
     ["-Wno-atomic-alignment"], [], # clang 14 ends the caller with jmp, clang 19 calls it: either is refused.
     ("call or jump to a compiler helper routine: jmp __atomic_fetch_add_16",
      "call or jump to a compiler helper routine: call __atomic_fetch_add_16")),
    # The large code model reaches data through _GLOBAL_OFFSET_TABLE_: a GOT, though no relocation.
    ("GOT from the large code model",
     'extern "C" { int Counter = 1; int Next() { return ++Counter; } }',
     # clang 19 puts such code in .ltext, which is refused first.
     ["-mcmodel=large"], [], ("unexpected loadable section .got", "unexpected loadable section .ltext")),
]
# x86 listings put spaces, not a tab, between mnemonic and operands.
FORBIDDEN_LINES = [
    ("SSE register", "     4a0:\tmulss  %xmm1,%xmm0", "floating-point or SIMD instruction"),
    ("AVX instruction without operands", "     4a0:\tvzeroupper", "floating-point or SIMD instruction"),
    ("x87 instruction", "     4a0:\tfldt   0x8(%rsp)", "floating-point or SIMD instruction"),
    ("hardware division", "     4a0:\tdiv    %rsi", "division instruction"),
    ("call to a compiler helper", "     4a0:\tcall   900 <__udivti3>", "compiler helper routine"),
    ("jump to a compiler helper", "     4a0:\tjmp    900 <__atomic_fetch_add_16>", "compiler helper routine"),
    ("conditional jump to a compiler helper", "     4a0:\tjne    900 <__udivti3+0x4>",
     "compiler helper routine"),
    ("hinted jump to a compiler helper", "     4a0:\tjb,pn  900 <__udivti3>", "compiler helper routine"),
]
ACCEPTED_LINES = [
    ("jump to an own routine", "     4a0:\tjmp    900 <AppMain>"),
    ("conditional jump to an own routine", "     4a0:\tje     900 <SelfRelocate+0x8>"),
    ("address of a __ symbol", "     4a0:\tlea    0x45c(%rip),%rdi        # 900 <__image_end>"),
]
ORDINARY_LINE = "     204:\tmov    %rcx,%rdi\n"
# x86 has no mapping symbols: the rules bound what is read as code.
BOUNDS_CODE = True
