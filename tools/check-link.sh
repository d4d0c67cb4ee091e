#!/usr/bin/env bash
# Fails the build when a linked image holds what it must not: a dynamic
# relocation, a dynamic tag other than DT_SYMBOLIC and DT_NULL, an unexpected
# loadable section, Thumb code, a VFP/NEON instruction or a division.
# --allow-relative: the relocation probe, whose R_ARM_RELATIVE entries are the point.
set -euo pipefail
CROSS=${CROSS:-arm-none-eabi-}
# The disassembler can be replaced, so that a check can feed it a listing of its own.
OBJDUMP=${OBJDUMP:-${CROSS}objdump}
allow_relative=no
if [ "${1:-}" = --allow-relative ]; then allow_relative=yes; shift; fi
elf=$1
fail() { echo "check-link: $elf: $*" >&2; exit 1; }

relocs=$("${CROSS}readelf" --wide --relocs "$elf" 2>/dev/null | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_ARM_/ {print $3}')
if [ "$allow_relative" = yes ]; then
  others=$(printf '%s\n' "$relocs" | grep -v -e '^R_ARM_RELATIVE$' -e '^$' || true)
  [ -z "$others" ] || fail "relocations other than R_ARM_RELATIVE: $others"
  [ -n "$relocs" ] || fail "the probe link emitted no R_ARM_RELATIVE entry"
else
  [ -z "$relocs" ] || fail "dynamic relocations: $(echo $relocs)"
fi

tags=$("${CROSS}readelf" --wide --dynamic "$elf" 2>/dev/null | awk '/^ *0x[0-9a-f]+ +\(/ {print $2}' | sort -u | tr '\n' ' ')
if [ "$allow_relative" = yes ]; then
  expected_tags='(NULL) (REL) (RELCOUNT) (RELENT) (RELSZ) (SYMBOLIC) (TEXTREL) '
  for tag in $tags; do
    case " $expected_tags " in *" $tag "*) ;; *) fail "unexpected dynamic tag $tag" ;; esac
  done
else
  [ "$tags" = '(NULL) (SYMBOLIC) ' ] || fail "dynamic tags are '$tags', expected only SYMBOLIC and NULL"
fi

# Loadable sections: the flat image may hold nothing but these.
allowed_sections=' .text .dynamic .got .data '
[ "$allow_relative" = yes ] && allowed_sections="$allowed_sections.rel.dyn "
for section in $("${CROSS}readelf" --wide --section-headers "$elf" 2>/dev/null |
                 awk '/^ *\[ *[0-9]+\]/ { sub(/^ *\[ *[0-9]+\] */, ""); if ($7 ~ /A/) print $1 }'); do
  case "$allowed_sections" in *" $section "*) ;; *) fail "unexpected loadable section $section" ;; esac
done

# Each listing is taken whole before it is searched, and searched from a
# here-string: a grep -q at the end of a pipeline stops at its first match, its
# writer then dies of a broken pipe, and under pipefail the match reads as none.
symbols=$("${CROSS}readelf" --wide --symbols "$elf" 2>/dev/null)
disassembly=$("$OBJDUMP" -d --no-show-raw-insn "$elf")

# Thumb code shows as $t mapping symbols; A32 code only has $a and $d.
if awk '$8 ~ /^\$t/ { found = 1 } END { exit !found }' <<<"$symbols"; then
  fail "Thumb code present"
fi
if grep -E -q $'\t(v[a-z]+|vld|vst|fmrx|fmxr|vmrs|vmsr)[a-z0-9.]*\s' <<<"$disassembly"; then
  fail "VFP/NEON instruction: $(grep -E -m1 $'\tv[a-z]' <<<"$disassembly")"
fi
if grep -E -q $'\t(u|s)div' <<<"$disassembly"; then
  fail "division instruction: $(grep -E -m1 $'\t(u|s)div' <<<"$disassembly")"
fi
if grep -E -q '__aeabi_|__udivsi3|__divsi3' <<<"$disassembly"; then
  fail "call to a compiler helper routine"
fi
exit 0
