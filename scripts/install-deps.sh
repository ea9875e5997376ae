#!/usr/bin/env bash
# Installs what the build and the tests need on Debian, when it is missing.
# Usage: install-deps.sh [PACKAGE...]   (no arguments: everything)
set -euo pipefail

packages=(cmake g++ make googletest libgtest-dev valgrind
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 wine32:i386 python3 python3-serial python3-pip python3-venv python3-build
  libserialport-dev clang-14 libclang-rt-14-dev lld-14 zip unzip pkg-config procps mono-mcs
  mono-runtime nuget python3-pyvisa python3-pyvisa-py picocom ser2net iproute2 nftables zsh fish
  groff-base)
# Callers that need only a few packages name them.
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: missing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root, or install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
