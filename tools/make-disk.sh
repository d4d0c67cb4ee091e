#!/usr/bin/env bash
# Write a GPT disk image with one EFI system partition (FAT32) that holds each
# image under its removable-media name in \EFI\BOOT (the entry's removable,
# e.g. BOOTARM.EFI; make disk passes one a machine): each firmware starts the
# one for its machine. Other files go in \EFI\BOOT under their own names
# (shim's grubx64.efi, mmx64.efi), or at the root with a leading / (mok.der).
# No loop device, no mount, no root: sgdisk edits the file, mtools writes the
# file system at the partition's byte offset. The same input gives the same
# bytes: fixed GUIDs, fixed volume serial, no volume label (mtools would
# stamp it with the current time) and fixed file times.
#   usage: tools/make-disk.sh OUTPUT.img BOOTARM.EFI=IMAGE.efi [BOOTAA64.EFI=IMAGE.efi ...]
#                             [grubx64.efi=FILE ...] [/mok.der=FILE ...]
set -euo pipefail

usage() {
	echo "usage: $0 OUTPUT.img NAME.EFI=IMAGE.efi ... [NAME=FILE ...] [/NAME=FILE ...]" >&2
	exit 64
}
[ $# -ge 2 ] || usage
out=$1
shift
removable=
for pair in "$@"; do
	name=${pair%%=*}
	efi=${pair#*=}
	# A plain file name, in \EFI\BOOT or (a leading /) at the root; one removable-media file at least.
	[[ $pair == *=* && $name =~ ^/?[A-Za-z0-9_-]+(\.[A-Za-z0-9]+)?$ ]] || usage
	[[ ! $name =~ ^BOOT[A-Z0-9]+\.EFI$ ]] || removable=1
	[ -f "$efi" ] || { echo "$0: no such file: $efi" >&2; exit 66; }
done
[ -n "$removable" ] || usage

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

mkdir -p "$tmp/tree/EFI/BOOT" "$tmp/files/root"
for pair in "$@"; do
	name=${pair%%=*}
	cp "${pair#*=}" "$tmp/files/${name/#\//root/}"
done
# TZ=UTC: mtools writes local time into FAT entries.
find "$tmp/tree" "$tmp/files" -exec touch -h -d "@$FILE_TIME" {} +
export MTOOLS_SKIP_CHECK=1 TZ=UTC
mformat -i "$fs" -T "$sectors" -H "$FIRST_SECTOR" -F -N "$VOLUME_SERIAL" ::
mcopy -s -m -i "$fs" "$tmp/tree/EFI" ::
# One by one in name order: a directory's read order depends on the host's
# file system, and the FAT entries' order would follow it.
for name in $(printf '%s\n' "$@" | sed 's/=.*//' | LC_ALL=C sort -u); do
	case $name in
	/*) mcopy -m -i "$fs" "$tmp/files/root/${name#/}" "::/${name#/}" ;;
	*) mcopy -m -i "$fs" "$tmp/files/$name" "::/EFI/BOOT/$name" ;;
	esac
done

mkdir -p "$(dirname "$out")"
mv "$img" "$out"
