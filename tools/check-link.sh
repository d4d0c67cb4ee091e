#!/usr/bin/env bash
# Fails the build when a linked image holds what it must not: a dynamic
# relocation, a dynamic tag other than DT_SYMBOLIC and DT_NULL, an unexpected
# loadable section, a floating-point or SIMD instruction, a division or a
# call to a compiler helper; on 32-bit ARM also Thumb code, on AArch64 any
# use of x18, the firmware's platform register, and ADRP; on x86-64 any x87,
# MMX, SSE or AVX instruction or register, and a GOT.
# The architecture is read from the ELF header; binutils of that target read the rest.
# --allow-relative: the relocation probe, whose relative entries are the point.
set -euo pipefail
allow_relative=no
if [ "${1:-}" = --allow-relative ]; then allow_relative=yes; shift; fi
elf=$1
fail() { echo "check-link: $elf: $*" >&2; exit 1; }

# e_machine, the 16-bit field at offset 18: 40 is EM_ARM, 183 EM_AARCH64, 62 EM_X86_64.
machine=$(od -An -tu2 -j18 -N2 "$elf" | tr -d ' ')
case "$machine" in
  40)  arch=arm;  CROSS=${CROSS:-arm-none-eabi-};     relative=R_ARM_RELATIVE;     reloc_section=.rel.dyn
       table_tags='(REL) (RELCOUNT) (RELENT) (RELSZ)' ;;
  183) arch=aa64; CROSS=${CROSS:-aarch64-linux-gnu-}; relative=R_AARCH64_RELATIVE; reloc_section=.rela.dyn
       table_tags='(RELA) (RELACOUNT) (RELAENT) (RELASZ)' ;;
  62)  arch=x64;  CROSS=${CROSS:-x86_64-linux-gnu-};  relative=R_X86_64_RELATIVE;  reloc_section=.rela.dyn
       table_tags='(RELA) (RELACOUNT) (RELAENT) (RELASZ)' ;;
  *)   fail "not a 32-bit ARM, AArch64 or x86-64 ELF (e_machine $machine)" ;;
esac
# The disassembler can be replaced, so that a check can feed it a listing of its own.
OBJDUMP=${OBJDUMP:-${CROSS}objdump}

relocs=$("${CROSS}readelf" --wide --relocs "$elf" 2>/dev/null | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_(ARM|AARCH64|X86_64)_/ {print $3}')
if [ "$allow_relative" = yes ]; then
  others=$(printf '%s\n' "$relocs" | grep -v -e "^$relative\$" -e '^$' || true)
  [ -z "$others" ] || fail "relocations other than $relative: $others"
  [ -n "$relocs" ] || fail "the probe link emitted no $relative entry"
else
  [ -z "$relocs" ] || fail "dynamic relocations: $(echo $relocs)"
fi

tags=$("${CROSS}readelf" --wide --dynamic "$elf" 2>/dev/null | awk '/^ *0x[0-9a-f]+ +\(/ {print $2}' | sort -u | tr '\n' ' ')
if [ "$allow_relative" = yes ]; then
  expected_tags="(NULL) $table_tags (SYMBOLIC) (TEXTREL) "
  for tag in $tags; do
    case " $expected_tags " in *" $tag "*) ;; *) fail "unexpected dynamic tag $tag" ;; esac
  done
else
  [ "$tags" = '(NULL) (SYMBOLIC) ' ] || fail "dynamic tags are '$tags', expected only SYMBOLIC and NULL"
fi

# Loadable sections: the flat image may hold nothing but these. x86-64 code
# reaches everything RIP-relative, so a GOT there comes from a wrong code model.
allowed_sections=' .text .dynamic .got .data '
[ "$arch" = x64 ] && allowed_sections=' .text .dynamic .data '
[ "$allow_relative" = yes ] && allowed_sections="$allowed_sections$reloc_section "
for section in $("${CROSS}readelf" --wide --section-headers "$elf" 2>/dev/null |
                 awk '/^ *\[ *[0-9]+\]/ { sub(/^ *\[ *[0-9]+\] */, ""); if ($7 ~ /A/) print $1 }'); do
  case "$allowed_sections" in *" $section "*) ;; *) fail "unexpected loadable section $section" ;; esac
done

# Each listing is taken whole before it is searched, and searched from a
# here-string: a grep -q at the end of a pipeline stops at its first match, its
# writer then dies of a broken pipe, and under pipefail the match reads as none.
symbols=$("${CROSS}readelf" --wide --symbols "$elf" 2>/dev/null)
range=()
if [ "$arch" = x64 ]; then
  # x86 has no mapping symbols to tell code from data, so only the code is
  # disassembled: from ImageEntry up to the first data object after it.
  # readelf's addresses are 16 hex digits, so they order as strings.
  range=($(awk '$8 == "ImageEntry" { entry = $2 }
               $4 == "OBJECT" { object[$2] = 1 }
               END { stop = ""; for (a in object) if (a > entry && (stop == "" || a < stop)) stop = a
                     if (entry != "" && stop != "") printf "--start-address=0x%s --stop-address=0x%s\n", entry, stop }' <<<"$symbols"))
  [ ${#range[@]} -eq 2 ] || fail "no ImageEntry followed by data to bound the code"
fi
disassembly=$("$OBJDUMP" -d --no-show-raw-insn "${range[@]}" "$elf")
# Instruction lines only, mnemonic and operands, tab-separated (x86 listings
# put spaces between the two). An address operand comes with its <symbol>
# annotation and is cut off with it, so that neither a symbol's name nor an
# address such as b38 can look like a register.
instructions=$(awk -F'\t' '/^ *[0-9a-f]+:\t/ {
    mnemonic = $2; operands = $3
    if (operands == "" && match(mnemonic, / +/)) {
      operands = substr(mnemonic, RSTART + RLENGTH); mnemonic = substr(mnemonic, 1, RSTART - 1)
    }
    sub(/ *[0-9a-f]* *<.*$/, "", operands); print "\t" mnemonic "\t" operands }' <<<"$disassembly")
first_match() { grep -E -m1 "$1" <<<"$instructions" | tr -s '\t' ' ' || true; }

if [ "$arch" = arm ]; then
  # Thumb code shows as $t mapping symbols; A32 code only has $a and $d.
  if awk '$8 ~ /^\$t/ { found = 1 } END { exit !found }' <<<"$symbols"; then
    fail "Thumb code present"
  fi
  fp_pattern=$'\t(v[a-z]+|vld|vst|fmrx|fmxr|vmrs|vmsr)[a-z0-9.]*(\t|$)'
  helper_pattern='__aeabi_|__udivsi3|__divsi3'
elif [ "$arch" = x64 ]; then
  # x87 (f...), MMX, SSE and AVX registers, the AVX-512 masks, and the
  # instructions that save or load that state; VEX/EVEX mnemonics start with v.
  fp_pattern=$'\t(f[a-z0-9]*|v[a-z0-9]+|ldmxcsr|stmxcsr|emms|xsave[a-z0-9]*|xrstor[a-z0-9]*)\t|%([xyz]?mm[0-9]+|st(\\([0-7]\\))?|k[0-7])([^0-9]|$)'
  helper_pattern=$'\tcall +[0-9a-f]+ <__'
else
  # Any FP/SIMD register operand (b, h, s, d, q or v registers) or the FP
  # control registers; the general registers are x, w, sp, xzr and wzr only.
  fp_pattern=$'\t[a-z0-9.]+\t(.*[^a-z0-9_])?([bhsdq][0-9]{1,2}|v[0-9]{1,2}(\\.[0-9]*[bhsdq])?|fpcr|fpsr)([^a-z0-9_]|$)'
  helper_pattern=$'\tbl\t[0-9a-f]+ <__'
  # ADRP works in 4 KiB pages: right only when the load base is page-aligned.
  if [ -n "$(first_match $'\tadrp\t')" ]; then
    fail "ADRP, which needs a page-aligned load address: $(first_match $'\tadrp\t')"
  fi
  if [ -n "$(first_match $'\t[a-z0-9.]+\t(.*[^a-z0-9_])?[xw]18([^0-9]|$)')" ]; then
    fail "x18, the platform register, is used: $(first_match $'\t[a-z0-9.]+\t(.*[^a-z0-9_])?[xw]18([^0-9]|$)')"
  fi
fi
if [ -n "$(first_match "$fp_pattern")" ]; then
  fail "floating-point or SIMD instruction: $(first_match "$fp_pattern")"
fi
division_pattern=$'\t(u|s|i)?div[bwlq]?\t'
if [ -n "$(first_match "$division_pattern")" ]; then
  fail "division instruction: $(first_match "$division_pattern")"
fi
if grep -E -q "$helper_pattern" <<<"$disassembly"; then
  fail "call to a compiler helper routine"
fi
exit 0
