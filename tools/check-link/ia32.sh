# IA32's instruction rules, sourced by tools/check-link.sh: the patterns
# match its "\tmnemonic\toperands" lines, code_range bounds what is read as
# code, own_refusals adds what only this architecture refuses.

# x87 (f...), MMX, SSE and AVX registers, and the instructions that save or
# load that state; VEX/EVEX mnemonics start with v.
fp_pattern=$'\t(f[a-z0-9]*|v[a-z0-9]+|ldmxcsr|stmxcsr|emms|xsave[a-z0-9]*|xrstor[a-z0-9]*)\t|%([xyz]?mm[0-9]+|st(\\([0-7]\\))?|k[0-7])([^0-9]|$)'
division_pattern=$'\ti?div[bwl]?\t'
# The branches with a target: call, jmp and the conditional jumps, with or
# without a branch hint (jb,pn).
branch_mnemonics='call|j[a-z]+(,p[nt])?'

# As on x86-64, no mapping symbols tell code from data: only ImageEntry up to
# the first data object after it is read as code.
code_range() { code_from_image_entry; }

# Code finds its data from the GOT's address: "call 1f; 1: pop %reg; add
# $imm, %reg" leaves the GOT's run-time address in reg, and data is reached
# at fixed distances from it. The GOT itself holds only the link's three
# reserved words, which nothing of ours fills in: a load or store at 0..11
# from such a base would read a word that holds a link address, or write
# the firmware's-eye view of nothing. Using the base itself is expected.
own_refusals() {
  local got touching
  got=$("${CROSS}readelf" --wide --section-headers "$elf" 2>/dev/null |
        awk '{ sub(/^ *\[ *[0-9]+\] */, "") } $1 == ".got" { print $3 }')
  [ -n "$got" ] || return 0
  touching=$(awk -F'\t' -v got=$((16#$got)) -v size="$(field "$key" got_bytes)" '
    # mawk has no strtonum: "0x1f" or "1f" to a number by hand.
    function hex(s,   n, i) {
      sub(/^0x/, "", s); n = 0
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    /^[0-9a-f]+ <[^>]*>:$/ { delete base; pending = ""; next }
    !/^ *[0-9a-f]+:\t/ { next }
    {
      address = $1; gsub(/[ :]/, "", address); address = hex(address); text = $2
      split(text, part, / +/); mnemonic = part[1]; operands = substr(text, length(mnemonic) + 1)
      gsub(/^ +| *<.*$/, "", operands)
      # call to the next instruction, pop of its address, add of the distance to the GOT
      if (mnemonic == "call" && hex("0x" operands) > address) { revealed = hex("0x" operands); next }
      if (mnemonic == "pop" && address == revealed) { pending = operands; pc = address; next }
      if (mnemonic == "add" && pending != "" && match(operands, /^\$0x[0-9a-f]+,/)) {
        register = substr(operands, RLENGTH + 1)
        if (register == pending && pc + hex(substr(operands, 2, RLENGTH - 2)) == got) base[register] = 1
        pending = ""; next
      }
      pending = ""
      if (mnemonic == "lea") next
      for (register in base) {
        if (match(operands, "(-?0x[0-9a-f]+)?\\(" register "[,)]")) {
          at = substr(operands, RSTART, RLENGTH)
          displacement = at ~ /^0x/ ? hex(substr(at, 1, index(at, "(") - 1)) : 0
          if (at ~ /^-/) displacement = -hex(substr(at, 2, index(at, "(") - 2))
          if (displacement >= 0 && displacement < size) { print $1 "\t" text; exit }
        }
      }
    }' <<<"$disassembly")
  [ -z "$touching" ] || fail "a load or store in the GOT's reserved words: $(tr -s '\t' ' ' <<<"$touching")"
}
