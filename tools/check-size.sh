#!/usr/bin/env bash
# Fails the build when an image file is larger than its limit in bytes, or
# with a third argument when its PE header's SizeOfImage (the memory the
# firmware gives it) is larger than that, and says by how much:
#   check-size.sh FILE LIMIT [SIZE_OF_IMAGE_LIMIT]
set -euo pipefail
file=$1
limit=$2
image_limit=${3-}
status=0
size=$(stat -c %s "$file")
if [ "$size" -gt "$limit" ]; then
  echo "check-size: $file: image is $size bytes, over the limit of $limit bytes by $((size - limit))" >&2
  status=1
fi
if [ -n "$image_limit" ]; then
  # SizeOfImage: in the optional header, 56 bytes after the 24 of the PE
  # signature and COFF file header, which e_lfanew (at 0x3C) points to.
  pe=$(od -An -tu4 -j60 -N4 "$file" | tr -d ' ')
  image_size=$(od -An -tu4 -j$((pe + 24 + 56)) -N4 "$file" | tr -d ' ')
  [ -n "$image_size" ] || { echo "check-size: $file: no SizeOfImage at $((pe + 80)): not a PE image" >&2; exit 1; }
  if [ "$image_size" -gt "$((image_limit))" ]; then
    printf 'check-size: %s: SizeOfImage is 0x%x, over the limit of 0x%x by 0x%x\n' \
      "$file" "$image_size" "$((image_limit))" "$((image_size - image_limit))" >&2
    status=1
  fi
fi
exit $status
