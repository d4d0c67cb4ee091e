#!/usr/bin/env bash
# Fails the build when an image file is larger than its limit in bytes, and
# says by how much: check-size.sh FILE LIMIT
set -euo pipefail
file=$1
limit=$2
size=$(stat -c %s "$file")
if [ "$size" -gt "$limit" ]; then
  echo "check-size: $file: image is $size bytes, over the limit of $limit bytes by $((size - limit))" >&2
  exit 1
fi
