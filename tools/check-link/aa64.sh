# AArch64's instruction rules, sourced by tools/check-link.sh: the patterns
# match its "\tmnemonic\toperands" lines, own_refusals adds what only this
# architecture refuses.

# Any FP/SIMD register operand (b, h, s, d, q or v registers) or the FP
# control registers; the general registers are x, w, sp, xzr and wzr only.
fp_pattern=$'\t[a-z0-9.]+\t(.*[^a-z0-9_])?([bhsdq][0-9]{1,2}|v[0-9]{1,2}(\\.[0-9]*[bhsdq])?|fpcr|fpsr)([^a-z0-9_]|$)'
division_pattern=$'\t[su]div\t'
# The branches with a target: b, bl, the conditional b.<cond> and bc.<cond>,
# and the compare or test and branch forms.
branch_mnemonics='bl?|bc?\.[a-z]+|cbn?z|tbn?z'

own_refusals() {
  # ADRP works in 4 KiB pages: right only when the load base is page-aligned.
  local adrp x18
  adrp=$(first_match $'\tadrp\t')
  [ -z "$adrp" ] || fail "ADRP, which needs a page-aligned load address: $adrp"
  x18=$(first_match $'\t[a-z0-9.]+\t(.*[^a-z0-9_])?[xw]18([^0-9]|$)')
  [ -z "$x18" ] || fail "x18, the platform register, is used: $x18"
}
