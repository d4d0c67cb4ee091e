"""IA32: the cases that prove tools/check-link/ia32.sh, read by
test_check_link.py (which documents each table's rows)."""
import image_files

# The GOT-base idiom of IA32 code, at the shipping image's own GOT: a call
# to the next line, its address popped, the distance to the GOT added.
_GOT = image_files.read_elf().section(".got").addr
_REVEAL = ("     4a0:\tcall   4a5 <AppMain+0x10>\n"
           "     4a5:\tpop    %%ebx\n"
           "     4a6:\tadd    $0x%x,%%ebx\n" % (_GOT - 0x4A5))

REFUSED = [
    ("SSE register",
     'extern "C" float Half(float x) { return x * 0.5f; }',
     ["-msse2", "-mfpmath=sse"], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
    ("x87 instruction",
     'extern "C" long double Half(long double x) { return x * 0.5L; }',
     [], ["-mgeneral-regs-only"], "floating-point or SIMD instruction"),
    ("signed division",
     'extern "C" int Divide(int a, int b) { return a / b; }',
     [], [], "division instruction"),
    # Each helper case brings its helper along, so that the link succeeds.
    ("call to a compiler helper",
     'extern "C" { unsigned long long __udivdi3(unsigned long long a, unsigned long long b) { return a > b; }'
     ' unsigned long long Divide(unsigned long long a, unsigned long long b) { return a / b; } }',
     [], [], "call or jump to a compiler helper routine: call __udivdi3"),
]
# x86 listings put spaces, not a tab, between mnemonic and operands.
FORBIDDEN_LINES = [
    ("SSE register", "     4a0:\tmulss  %xmm1,%xmm0", "floating-point or SIMD instruction"),
    ("x87 instruction", "     4a0:\tfldt   0x8(%esp)", "floating-point or SIMD instruction"),
    ("MMX register", "     4a0:\tmovq   %mm0,(%eax)", "floating-point or SIMD instruction"),
    ("hardware division", "     4a0:\tdiv    %ecx", "division instruction"),
    ("call to a compiler helper", "     4a0:\tcall   900 <__udivdi3>", "compiler helper routine"),
    ("jump to a compiler helper", "     4a0:\tjmp    900 <__udivdi3>", "compiler helper routine"),
    ("load of a reserved GOT word", _REVEAL + "     4ac:\tmov    0x4(%ebx),%eax",
     "a load or store in the GOT's reserved words"),
    ("indexed store into the GOT", _REVEAL + "     4ac:\tmovl   $0x1,0x8(%ebx,%eax,4)",
     "a load or store in the GOT's reserved words"),
]
ACCEPTED_LINES = [
    ("jump to an own routine", "     4a0:\tjmp    900 <AppMain>"),
    ("address of a __ symbol", "     4a0:\tlea    -0x45c(%ebx),%eax"),
    # The GOT's address itself, and data past its reserved words, are what the base is for.
    ("the address of the GOT as a base", _REVEAL + "     4ac:\tlea    0x0(%ebx),%eax"),
    ("data after the GOT", _REVEAL + "     4ac:\tmov    0xc(%ebx),%eax"),
    ("the same offset from another base", _REVEAL + "     4ac:\tmov    0x4(%esi),%eax"),
]
ORDINARY_LINE = "     204:\tmov    %ecx,(%esp)\n"
# x86 has no mapping symbols: the rules bound what is read as code.
BOUNDS_CODE = True
