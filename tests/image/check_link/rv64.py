"""RISC-V 64: the cases that prove tools/check-link/rv64.sh, read by
test_check_link.py (which documents each table's rows)."""

REFUSED = [
    ("double-precision instruction",
     'extern "C" double Half(double x) { return x * 0.5; }',
     # The D extension with the soft-float ABI: the link refuses to mix ABIs.
     ["-march=rv64imafdc"], ["-march=rv64imac"], "floating-point or SIMD instruction"),
    ("signed division",
     'extern "C" long Divide(long a, long b) { return a / b; }',
     [], [], "division instruction"),
    # Each helper case brings its helper along, so that the link succeeds.
    ("call to a compiler helper",
     'extern "C" { unsigned __int128 __udivti3(unsigned __int128 a, unsigned __int128 b) { return a > b; }'
     ' unsigned __int128 Divide(unsigned __int128 a, unsigned __int128 b) { return a / b; } }',
     [], [], "call or jump to a compiler helper routine"),
    # Small data sits after the padding, outside what SizeOfImage covers.
    ("small data",
     'extern "C" { int Counter = 1; int Next() { return ++Counter; } }',
     ["-msmall-data-limit=8"], ["-msmall-data-limit=0"], "unexpected loadable section .sdata"),
]
FORBIDDEN_LINES = [
    ("FP load", "     4a0:\tfld\tfa0,0(a1)", "floating-point or SIMD instruction"),
    ("FP store of a saved FP register", "     4a0:\tfsd\tfs0,8(sp)", "floating-point or SIMD instruction"),
    ("FP arithmetic", "     4a0:\tfadd.d\tfa0,fa0,fa1", "floating-point or SIMD instruction"),
    ("FP control register", "     4a0:\tcsrr\ta0,fcsr", "floating-point or SIMD instruction"),
    ("vector instruction", "     4a0:\tvsetvli\ta0,a1,e8,m1,ta,ma", "floating-point or SIMD instruction"),
    ("word remainder", "     4a0:\tremuw\ta0,a0,a1", "division instruction"),
    ("gp written", "     4a0:\tmv\tgp,a0", "gp or tp, the firmware's registers, is used"),
    ("tp as a base", "     4a0:\tld\ta0,0(tp)", "gp or tp, the firmware's registers, is used"),
    ("call to a compiler helper", "     4a0:\tjal\tra,900 <__muldi3>", "compiler helper routine"),
    ("far call to a helper", "     4a0:\tjalr\t12(ra) # 900 <__riscv_save_0>", "compiler helper routine"),
    ("jump to a compiler helper", "     4a0:\tj\t900 <__udivdi3>", "compiler helper routine"),
]
ACCEPTED_LINES = [
    ("fence", "     4a0:\tfence"),
    ("fence.i", "     4a0:\tfence.i"),
    ("fp, the other name of s0", "     4a0:\tsd\tra,8(fp)"),
    ("call to an own routine", "     4a0:\tjalr\t28(ra) # 234 <SelfRelocate>"),
    ("address of a __ symbol", "     4a0:\tadd\ta0,a0,-520 # 0 <__image_end>"),
]
ORDINARY_LINE = "     204:\tsd\ta0,0(sp)\n"
# No mapping symbols in clang 14's RISC-V objects: the rules bound what is read as code.
BOUNDS_CODE = True
