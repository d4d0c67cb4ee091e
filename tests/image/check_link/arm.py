"""32-bit ARM: the cases that prove tools/check-link/arm.sh, read by
test_check_link.py (which documents each table's rows)."""

REFUSED = [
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
]
FORBIDDEN_LINES = [
    ("VFP instruction", "     4a0:\tvmul.f32\ts0, s0, s1", "floating-point or SIMD instruction"),
    ("hardware division", "     4a0:\tudiv\tr0, r0, r1", "division instruction"),
    ("conditional hardware division", "     4a0:\tsdivne\tr0, r0, r1", "division instruction"),
    ("call to a compiler helper", "     4a0:\tbl\t900 <__aeabi_uidiv>", "compiler helper routine"),
    ("jump to a compiler helper", "     4a0:\tb\t900 <__aeabi_memcpy>", "compiler helper routine"),
    ("conditional jump to a compiler helper", "     4a0:\tbeq\t900 <__aeabi_memclr4+0x8>",
     "compiler helper routine"),
    ("conditional call to a compiler helper", "     4a0:\tblne\t900 <__aeabi_uidiv>", "compiler helper routine"),
]
ACCEPTED_LINES = [
    ("jump to an own routine", "     4a0:\tb\t900 <AppMain>"),
    ("conditional call to an own routine", "     4a0:\tblne\t900 <SelfRelocate+0x8>"),
    ("literal load beside a __ symbol", "     4a0:\tldr\tr0, [pc, #8]\t@ 900 <__image_end>"),
]
ORDINARY_LINE = "     204:\tmov\tr0, r1\n"
# Mapping symbols ($a, $d) tell the listing's data from its code.
BOUNDS_CODE = False
