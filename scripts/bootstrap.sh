#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing; cheap when all is there.
set -euo pipefail
pkgs=(g++ g++-multilib cmake ninja-build googletest libgtest-dev libgmock-dev libbenchmark-dev
      libusb-1.0-0-dev qemu-user clang libclang-rt-dev binutils locales
      libusb-1.0-0:i386)  # the i386 build loads the real libusb under qemu-i386
# Packages of the i386 architecture need it among dpkg's foreign architectures.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "bootstrap: adding the i386 architecture"
    dpkg --add-architecture i386
    apt-get update
  else
    echo "bootstrap: the i386 architecture is missing; add it as root:" >&2
    echo "  dpkg --add-architecture i386 && apt-get update" >&2
  fi
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "bootstrap: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
  else
    echo "bootstrap: these packages are missing; install them as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
# Tests of locale independence run under a locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "bootstrap: could not make de_DE.UTF-8 (those tests skip)"
  else
    echo "bootstrap: locale de_DE.UTF-8 is missing (as root: localedef -i de_DE -f UTF-8 de_DE.UTF-8); those tests skip"
  fi
fi
exit 0
