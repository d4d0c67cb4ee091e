#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. As root it
# runs apt-get; otherwise it prints the exact apt-get line and stops. Then it
# fetches the EDK2 generations that are not the host's own into the cache
# outside the clone (tools/fetch_firmware.py), which changes nothing of the
# system's; its exit status is the fetch's. With --packages-only it stops
# before the fetch: make runs the fetch on its own, every time, so that one
# that failed is tried again.
set -euo pipefail
packages_only=
case "${1:-}" in
  --packages-only) packages_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--packages-only]" >&2; exit 2 ;;
esac

# package:what-shows-it-is-there (a command on PATH, or an absolute file)
requirements=(
  clang:clang++
  llvm:llvm-readobj
  make:make
  cmake:cmake
  g++:g++
  libgtest-dev:/usr/include/gtest/gtest.h
  libunicorn-dev:/usr/include/unicorn/unicorn.h
  python3:/usr/bin/python3
  python3-pefile:/usr/lib/python3/dist-packages/pefile.py
  mypy:/usr/bin/mypy
  mtools:mcopy
  gdisk:sgdisk
  git:git
  debian-archive-keyring:/usr/share/keyrings/debian-archive-keyring.gpg
  sbsigntool:sbsign
  openssl:openssl
)

missing_of() {
  local requirement package probe
  for requirement in "$@"; do
    package=${requirement%%:*}
    probe=${requirement#*:}
    if [[ $probe == /* ]]; then
      [ -e "$probe" ] && continue
    else
      command -v "$probe" >/dev/null 2>&1 && continue
    fi
    case " ${missing[*]} " in *" $package "*) ;; *) missing+=("$package") ;; esac
  done
}

updated=
install_missing() {
  line="apt-get install -y ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootreport needs: ${missing[*]}" >&2
    echo "Run as root:  apt-get update && $line" >&2
    [ -x "$python" ] || echo "Then run $0 again: it reads each machine's binutils, QEMU and firmware with python3." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  [ -n "$updated" ] || apt-get update -q
  updated=1
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The machine description's reader is Python: python3 comes first, then it
# names each machine's binutils and QEMU, and the firmware of the host's own
# EDK2 generation (the one whose Debian suite is this release); the other
# generations are fetched below.
python=/usr/bin/python3
missing=()
missing_of "${requirements[@]}"
if [ ! -x "$python" ]; then
  install_missing
  missing=()
fi
# A description the reader refuses stops here, with its refusal.
machine_lines=$("$python" -B "$(dirname "$0")/machine_description.py" requirements)
mapfile -t machine_requirements <<<"$machine_lines"
missing_of "${requirements[@]}" "${machine_requirements[@]}"
[ ${#missing[@]} -eq 0 ] || install_missing

[ -n "$packages_only" ] && exit 0
exec /usr/bin/python3 "$(dirname "$0")/fetch_firmware.py"
