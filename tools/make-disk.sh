#!/usr/bin/env bash
# Write a GPT disk image with one EFI system partition (FAT32) that holds each
# image under its removable-media name in \EFI\BOOT (the entry's removable,
# e.g. BOOTARM.EFI; make disk passes one a machine): each firmware starts the
# one for its machine. A name with a leading / is a path on the partition
# instead, its folders made (/EFI/bootreport/bootreport-x64.efi, where a boot
# entry names it): a disk of such files alone has no \EFI\BOOT at all.
# No loop device, no mount, no root: sgdisk edits the file, mtools writes the
# file system at the partition's byte offset. The same input gives the same
# bytes: fixed GUIDs, fixed volume serial, no volume label (mtools would
# stamp it with the current time) and fixed file times.
#   usage: tools/make-disk.sh OUTPUT.img BOOTARM.EFI=IMAGE.efi [BOOTAA64.EFI=IMAGE.efi ...]
#                             [/FOLDER/.../NAME=FILE ...]
set -euo pipefail

usage() {
	echo "usage: $0 OUTPUT.img NAME.EFI=IMAGE.efi ... [/FOLDER/NAME=FILE ...]" >&2
	exit 64
}
[ $# -ge 2 ] || usage
out=$1
shift
for pair in "$@"; do
	name=${pair%%=*}
	efi=${pair#*=}
	# The removable-media form, BOOT<machine>.EFI, or a path of plain names (none of them . or ..).
	[[ $pair == *=* && ( $name =~ ^BOOT[A-Z0-9]+\.EFI$ || $name =~ ^(/[A-Za-z0-9_-][A-Za-z0-9_.-]*)+$ ) ]] || usage
	[ -f "$efi" ] || { echo "$0: no such file: $efi" >&2; exit 66; }
done

DISK_MIB=64
# FAT32 wants at least 65525 clusters; 63 MiB of 512-byte clusters is plenty.
FIRST_SECTOR=2048
DISK_GUID=6B6F6F62-7265-706F-7274-2D6469736B00
PART_GUID=6B6F6F62-7265-706F-7274-2D6573700000
VOLUME_SERIAL=0B007E00
# 2023-11-14 22:13:20 UTC, for every directory entry mcopy writes.
FILE_TIME=1700000000

tmp=$(mktemp -d "${TMPDIR:-/tmp}/make-disk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
img=$tmp/disk.img

truncate -s "${DISK_MIB}M" "$img"
sgdisk --clear --disk-guid="$DISK_GUID" \
	--new=1:"$FIRST_SECTOR":0 --typecode=1:EF00 --partition-guid=1:"$PART_GUID" \
	--change-name=1:"EFI system partition" "$img" >/dev/null
last=$(sgdisk -i 1 "$img" | sed -n 's/^Last sector: \([0-9]*\).*/\1/p')
[ -n "$last" ] || { echo "$0: sgdisk made no partition 1" >&2; exit 1; }
sectors=$((last - FIRST_SECTOR + 1))
fs="$img@@$((FIRST_SECTOR * 512))"

# Each file's path on the partition, without the leading /.
target() {
	case $1 in
	/*) echo "${1#/}" ;;
	*) echo "EFI/BOOT/$1" ;;
	esac
}
mkdir -p "$tmp/files" "$tmp/folders"
number=0
for pair in "$@"; do
	number=$((number + 1))
	cp "${pair#*=}" "$tmp/files/$number"
	echo "$(target "${pair%%=*}") $number" >>"$tmp/targets"
done
twice=$(cut -d' ' -f1 "$tmp/targets" | LC_ALL=C sort | uniq -d | head -n 1)
[ -z "$twice" ] || { echo "$0: two files for $twice" >&2; exit 64; }
# Every folder the paths need, parents before their children.
folders=$(while read -r path _; do
	dir=$(dirname "$path")
	while [ "$dir" != . ]; do
		echo "$dir"
		dir=$(dirname "$dir")
	done
done <"$tmp/targets" | LC_ALL=C sort -u)
# TZ=UTC: mtools writes local time into FAT entries.
export MTOOLS_SKIP_CHECK=1 TZ=UTC
mformat -i "$fs" -T "$sectors" -H "$FIRST_SECTOR" -F -N "$VOLUME_SERIAL" ::
# One by one in name order: a directory's read order depends on the host's
# file system, and the FAT entries' order would follow it. Each folder is
# copied empty from the host, so that it takes the fixed time too.
for dir in $folders; do
	mkdir -p "$tmp/folders/$dir"
	touch -h -d "@$FILE_TIME" "$tmp/folders/$dir"
	parent=$(dirname "$dir")
	mcopy -s -m -i "$fs" "$tmp/folders/$dir" "::/${parent#.}"
done
touch -h -d "@$FILE_TIME" "$tmp/files"/*
LC_ALL=C sort "$tmp/targets" | while read -r path number; do
	mcopy -m -i "$fs" "$tmp/files/$number" "::/$path"
done

mkdir -p "$(dirname "$out")"
mv "$img" "$out"
