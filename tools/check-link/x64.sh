# x86-64's instruction rules, sourced by tools/check-link.sh: the patterns
# match its "\tmnemonic\toperands" lines, code_range bounds what is read as
# code.

# x87 (f...), MMX, SSE and AVX registers, the AVX-512 masks, and the
# instructions that save or load that state; VEX/EVEX mnemonics start with v.
fp_pattern=$'\t(f[a-z0-9]*|v[a-z0-9]+|ldmxcsr|stmxcsr|emms|xsave[a-z0-9]*|xrstor[a-z0-9]*)\t|%([xyz]?mm[0-9]+|st(\\([0-7]\\))?|k[0-7])([^0-9]|$)'
division_pattern=$'\ti?div[bwlq]?\t'
# The branches with a target: call, jmp and the conditional jumps, with or
# without a branch hint (jb,pn).
branch_mnemonics='call|j[a-z]+(,p[nt])?'

# x86 has no mapping symbols to tell code from data, so only the code is
# disassembled: from ImageEntry up to the first data object after it.
code_range() { code_from_image_entry; }
