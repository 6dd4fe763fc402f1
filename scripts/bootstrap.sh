#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing; cheap when all is there.
set -euo pipefail
pkgs=(g++ g++-multilib cmake ninja-build googletest libgtest-dev libgmock-dev libbenchmark-dev
      libusb-1.0-0-dev qemu-user clang binutils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
else
  echo "bootstrap: these packages are missing; install them as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
