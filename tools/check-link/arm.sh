# 32-bit ARM's instruction rules, sourced by tools/check-link.sh: the
# patterns match its "\tmnemonic\toperands" lines, own_refusals adds what
# only this architecture refuses.

# VFP and NEON (every mnemonic starting with v) and the FP status moves.
fp_pattern=$'\t(v[a-z]+|vld|vst|fmrx|fmxr|vmrs|vmsr)[a-z0-9.]*(\t|$)'
# Conditional forms (udivne) included.
division_pattern=$'\t[su]div[a-z]*\t'
# The branches with a target: b, bl and blx, under any condition.
branch_mnemonics='bl?x?(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?'

own_refusals() {
  # Thumb code shows as $t mapping symbols; A32 code only has $a and $d.
  if awk '$8 ~ /^\$t/ { found = 1 } END { exit !found }' <<<"$symbols"; then
    fail "Thumb code present"
  fi
}
