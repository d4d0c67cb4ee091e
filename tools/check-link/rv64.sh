# RISC-V 64's instruction rules, sourced by tools/check-link.sh: the patterns
# match its "\tmnemonic\toperands" lines, code_range bounds what is read as
# code, own_refusals adds what only this architecture refuses.

# F, D and Q instructions (loads, stores, arithmetic, moves and conversions,
# the CSR shorthands) and V ones, and any FP or vector register or FP CSR as
# an operand; fence and fence.i are no FP, and fp is s0's other name.
fp_pattern=$'\t(f(l[whdq]|s[whdq]|[a-z]+\\.[hsdqwxlu.]+|mv|cvt|class|sgnj|r?s?csr|r?s?rm|r?s?flags)[a-z0-9.]*|v[a-z0-9.]+)\t|\t[a-z0-9.]+\t(.*[^a-z0-9_])?(f[0-9]{1,2}|f[ts][0-9]{1,2}|fa[0-7]|v[0-9]{1,2}|fcsr|fflags|frm)([^a-z0-9_]|$)'
# Every width of division and remainder.
division_pattern=$'\t(div|rem)u?w?\t'
# The branches with a target: jal and j, jalr and jr through an auipc pair
# (objdump names the target after #), call and tail, the conditional ones.
branch_mnemonics='jalr?|jr?|call|tail|b[a-z]+'

# clang 14 writes no RISC-V mapping symbols: as on x86, only ImageEntry up to
# the first data object after it is read as code.
code_range() { code_from_image_entry; }

own_refusals() {
  # gp and tp (x3, x4) belong to the firmware: no use, as base or otherwise.
  local firmware_register
  firmware_register=$(first_match $'\t[a-z0-9.]+\t(.*[^a-z0-9_])?(gp|tp|x3|x4)([^a-z0-9_]|$)')
  [ -z "$firmware_register" ] || fail "gp or tp, the firmware's registers, is used: $firmware_register"
}
