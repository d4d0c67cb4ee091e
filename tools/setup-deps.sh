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
  mtools:mcopy
  gdisk:sgdisk
  git:git
  debian-archive-keyring:/usr/share/keyrings/debian-archive-keyring.gpg
  sbsigntool:sbsign
  openssl:openssl
)

# Each machine's binutils and QEMU, and the firmware of the host's own EDK2
# generation (the one whose Debian suite is this release), from its entry in
# machines/; the other generations are fetched below.
machines=$(dirname "$0")/../machines
field() { sed -n "s/^$1\.$2 *:= *\(.*[^ ]\) *\$/\1/p" "$machines/$1.mk"; }
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
host_generation=
for generation in $(field edk2 generations); do
  [ "$(field edk2 "$generation.suite")" = "$codename" ] && host_generation=$generation
done
for file in "$machines"/*.mk; do
  key=$(basename "$file" .mk)
  [ "$key" = edk2 ] && continue
  requirements+=("$(field "$key" binutils_package):$(field "$key" cross)ld" "$(field "$key" qemu_package):$(field "$key" qemu)")
  for generation in $(field "$key" generations); do
    if [ "$generation" = "$host_generation" ]; then
      requirements+=("$(field "$key" "$generation.package"):$(field "$key" "$generation.code")")
    fi
  done
done

missing=()
for requirement in "${requirements[@]}"; do
  package=${requirement%%:*}
  probe=${requirement#*:}
  if [[ $probe == /* ]]; then
    [ -e "$probe" ] && continue
  else
    command -v "$probe" >/dev/null 2>&1 && continue
  fi
  case " ${missing[*]} " in *" $package "*) ;; *) missing+=("$package") ;; esac
done

if [ ${#missing[@]} -ne 0 ]; then
  line="apt-get install -y ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootreport needs: ${missing[*]}" >&2
    echo "Run as root:  apt-get update && $line" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ -n "$packages_only" ] && exit 0
exec /usr/bin/python3 "$(dirname "$0")/fetch_firmware.py"
