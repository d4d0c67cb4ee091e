#!/usr/bin/env bash
# Fails the build when a linked image holds what it must not: a dynamic
# relocation, a dynamic tag other than DT_SYMBOLIC and DT_NULL, an unexpected
# loadable section, a floating-point or SIMD instruction, a division, a call
# or jump to a compiler helper, and what its architecture's instruction rules
# (tools/check-link/<key>.sh) refuse besides.
# --machine KEY: the machine the link is for, as make names it; its entry
#   names the binutils, the relocation form and type, and whether the link
#   writes a GOT, and its elf_machine must be the ELF header's.
# --allow-relative: the relocation probe, whose relative entries are the point.
# --nx: the NX edition's link (start/nx_image.ld): its header and SBAT
#   sections are loadable too; no section is both writable and executable;
#   every relocation targets a writable section, the only pages that stay
#   writable once the firmware has loaded the image.
# --wrapped NAME: a link with --wrap=NAME, whose branches to __wrap_NAME and
#   __real_NAME are the wrap's, not a compiler helper's (the NX write probe).
# --description FILE: the description as its reader writes it for the shell
#   (tools/machine_description.py shell; make writes build/machines.sh, the default).
set -euo pipefail
tools=$(dirname "$0")
allow_relative=no
nx=no
wrapped=
description=$tools/../build/machines.sh
key=
while [ $# -gt 1 ]; do
  case $1 in
    --machine) key=$2; shift 2 ;;
    --allow-relative) allow_relative=yes; shift ;;
    --nx) nx=yes; shift ;;
    --wrapped) wrapped=$2; shift 2 ;;
    --description) description=$2; shift 2 ;;
    *) break ;;
  esac
done
elf=$1
fail() { echo "check-link: $elf: $*" >&2; exit 1; }

[ -f "$description" ] || fail "no $description: make writes it from machines/"
. "$description"
# One field of a machine's entry, as the description's reader gave it.
field() { local name="machine_$1_$2"; printf '%s\n' "${!name-}"; }

[ -n "$key" ] || fail "no --machine KEY: make names the machine the link is for"
case " $machine_keys " in *" $key "*) ;; *) fail "no machine $key in machines/" ;; esac
# e_machine, the 16-bit field at offset 18.
machine=$(od -An -tu2 -j18 -N2 "$elf" | tr -d ' ')
[ "$machine" = "$(field "$key" elf_machine)" ] ||
  fail "e_machine $machine, where machines/$key.mk says $(field "$key" elf_machine)"
rules=$tools/check-link/$key.sh
[ -f "$rules" ] || fail "no instruction rules for $key ($rules)"

CROSS=${CROSS:-$(field "$key" cross)}
relative=$(field "$key" relocation)
form=$(field "$key" relocation_form)
FORM=${form^^}
reloc_section=.$form.dyn
table_tags="($FORM) (${FORM}COUNT) (${FORM}ENT) (${FORM}SZ)"
# The disassembler can be replaced, so that a check can feed it a listing of its own.
OBJDUMP=${OBJDUMP:-${CROSS}objdump}

# What a rule file may leave out: a listing of the whole file (mapping
# symbols tell its code from its data), and no refusal of its own.
code_range() { range=(); }
own_refusals() { :; }
# For a rule file whose listings have no mapping symbols to tell code from
# data: only the code is disassembled, from ImageEntry up to the first data
# object after it. readelf's addresses have a fixed width, so they order as strings.
code_from_image_entry() {
  range=($(awk '$8 == "ImageEntry" { entry = $2 }
                $4 == "OBJECT" { object[$2] = 1 }
                END { stop = ""; for (a in object) if (a > entry && (stop == "" || a < stop)) stop = a
                      if (entry != "" && stop != "") printf "--start-address=0x%s --stop-address=0x%s\n", entry, stop }' <<<"$symbols"))
  [ ${#range[@]} -eq 2 ] || fail "no ImageEntry followed by data to bound the code"
}
. "$rules"

relocs=$("${CROSS}readelf" --wide --relocs "$elf" 2>/dev/null | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+/ {print $3}')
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
  # Exactly what the machine's link writes, tag by tag in order, values too.
  written=$("${CROSS}readelf" --wide --dynamic "$elf" 2>/dev/null |
            awk '/^ *0x[0-9a-f]+ +\(/ { gsub(/[()]/, "", $2); print $2 "=" $3 }' |
            while IFS== read -r tag value; do printf '%s=%d ' "$tag" "$value"; done)
  expected=$(for word in $(field "$key" dynamic_tags); do
               tag=${word%%=*}; value=${word#*=}; [ "$value" = "$word" ] && value=0; printf '%s=%d ' "$tag" "$value"; done)
  [ "$written" = "$expected" ] || fail "dynamic section is '$written', expected '$expected'"
fi

# Loadable sections: the flat image may hold nothing but these. Where GNU ld
# writes no GOT (got_bytes 0) code reaches everything PC-relative, so a GOT
# there comes from a wrong code model.
got_bytes=$(field "$key" got_bytes)
allowed_sections=' .text .dynamic .got .data '
[ "$got_bytes" = 0 ] && allowed_sections=' .text .dynamic .data '
[ "$allow_relative" = yes ] && allowed_sections="$allowed_sections$reloc_section "
[ "$nx" = yes ] && allowed_sections=" .header$allowed_sections.sbat "
# Where it does, the GOT is exactly what it writes: a slot beyond that would be
# an address the firmware never fills in.
got_size=$("${CROSS}readelf" --wide --section-headers "$elf" 2>/dev/null |
           awk '{ sub(/^ *\[ *[0-9]+\] */, "") } $1 == ".got" { print $5 }')
if [ -n "$got_size" ] && [ "$got_bytes" != 0 ] && [ $((16#$got_size)) -ne "$got_bytes" ]; then
  fail "a GOT of $((16#$got_size)) bytes, where the link writes $got_bytes"
fi
# Name, address, size and flags of each loadable section.
loadable=$("${CROSS}readelf" --wide --section-headers "$elf" 2>/dev/null |
           awk '/^ *\[ *[0-9]+\]/ { sub(/^ *\[ *[0-9]+\] */, ""); if ($7 ~ /A/) print $1, $3, $5, $7 }')
while read -r section _ _ _; do
  case "$allowed_sections" in *" $section "*) ;; *) fail "unexpected loadable section $section" ;; esac
done <<<"$loadable"

if [ "$nx" = yes ]; then
  # The NX header gives each page the permissions of the sections in it: a
  # section both writable and executable cannot have them.
  while read -r section _ _ flags; do
    case $flags in *W*X*|*X*W*) fail "section $section is both writable and executable ($flags)" ;; esac
  done <<<"$loadable"
  # A relocation writes its target at load time: outside .data that is a
  # store into a page the firmware made read-only.
  for offset in $("${CROSS}readelf" --wide --relocs "$elf" 2>/dev/null | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+/ {print $1}'); do
    target=
    while read -r section address size flags; do
      if [ $((16#$offset)) -ge $((16#$address)) ] && [ $((16#$offset)) -lt $((16#$address + 16#$size)) ]; then
        target=$section target_flags=$flags
      fi
    done <<<"$loadable"
    [ -n "$target" ] || fail "a relocation at 0x$offset targets no loadable section"
    case $target_flags in *W*) ;; *) fail "a relocation at 0x$offset targets $target, which is not writable" ;; esac
  done
fi

# Each listing is taken whole before it is searched, and searched from a
# here-string: a grep -q at the end of a pipeline stops at its first match, its
# writer then dies of a broken pipe, and under pipefail the match reads as none.
symbols=$("${CROSS}readelf" --wide --symbols "$elf" 2>/dev/null)
code_range
disassembly=$("$OBJDUMP" -d --no-show-raw-insn "${range[@]}" "$elf")
# Instruction lines only: mnemonic, operands and the symbol an address
# operand is annotated with, tab-separated (x86 listings put spaces between
# the first two). The address and its <symbol> are cut off the operands, so
# that neither a symbol's name nor an address such as b38 can look like a
# register; the symbol, without its +offset, is what a branch goes to.
listing=$(awk -F'\t' '/^ *[0-9a-f]+:\t/ {
    mnemonic = $2; operands = $3; target = ""
    if (operands == "" && match(mnemonic, / +/)) {
      operands = substr(mnemonic, RSTART + RLENGTH); mnemonic = substr(mnemonic, 1, RSTART - 1)
    }
    if (match(operands, /<[^>+]*/)) target = substr(operands, RSTART + 1, RLENGTH - 1)
    sub(/ *[0-9a-f]* *<.*$/, "", operands); print "\t" mnemonic "\t" operands "\t" target }' <<<"$disassembly")
instructions=$(cut -f1-3 <<<"$listing")
first_match() { grep -E -m1 "$1" <<<"$instructions" | tr -s '\t' ' ' || true; }

own_refusals
if [ -n "$(first_match "$fp_pattern")" ]; then
  fail "floating-point or SIMD instruction: $(first_match "$fp_pattern")"
fi
if [ -n "$(first_match "$division_pattern")" ]; then
  fail "division instruction: $(first_match "$division_pattern")"
fi
# Every compiler helper's name starts with two underscores and the image
# defines none, so any direct branch to one (a call, or a jump that ends the
# caller with it) reaches code the image does not have.
branches=$(cut -f2,4 <<<"$listing")
if [ -n "$wrapped" ]; then
  branches=$(grep -v -E $'\t__(wrap|real)_'"$wrapped\$" <<<"$branches" || true)
fi
helper_branch=$(grep -E -m1 "^($branch_mnemonics)"$'\t__' <<<"$branches" | tr '\t' ' ' || true)
[ -z "$helper_branch" ] || fail "call or jump to a compiler helper routine: $helper_branch"
exit 0
