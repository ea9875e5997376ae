#!/usr/bin/env bash
# Builds the benchmark and what it runs against (linux preset), installs missing Debian
# packages when run as root, then prints one table. --quick: a few exchanges, for the test
# command; it fails only when a measurement breaks, never on the figures. Other options go to
# tavrin-bench (see --help there).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
# What the peers need, checked here so a missing piece is named before anything is built.
missing=()
/usr/bin/python3 -c 'import serial' 2>/dev/null || missing+=(python3-serial)
pkg-config --exists libserialport 2>/dev/null || missing+=(libserialport-dev)
if [ ${#missing[@]} -ne 0 ]; then
  echo "bench/run.sh: missing ${missing[*]}; run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
mkdir -p build
if ! cmake --preset linux >build/configure-bench.log 2>&1; then
  cat build/configure-bench.log >&2
  exit 1
fi
cmake --build --preset linux -j "$jobs" --target tavrin-bench tavrin-bench-libserialport \
  tavrin-bench-calls tavrin-bench-call-cost tavrin-sim >build/build-bench.log 2>&1 || { cat build/build-bench.log >&2; exit 1; }

/usr/bin/python3 -c 'import serial, sys; print("pyserial", serial.__version__, "on Python", sys.version.split()[0])'
echo "libserialport $(pkg-config --modversion libserialport)"
build/linux/bench/tavrin-bench --python /usr/bin/python3 \
  --pyserial-worker bench/pyserial_worker.py "$@"
count=200000
for a in "$@"; do [ "$a" = --quick ] && count=20000; done
build/linux/bench/tavrin-bench-call-cost --count "$count"
