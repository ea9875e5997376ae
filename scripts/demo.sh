#!/usr/bin/env bash
# The demo: builds the library, the virtual instrument and tavrinctl (linux preset), starts the
# virtual instrument on a pseudo-terminal and drives it with tavrinctl.
# As root on a machine without cmake/g++/make it first installs those three (apt-get).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
start=$SECONDS

missing=()
for tool in cmake g++ make; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: missing ${missing[*]}; run as root or: sudo apt-get install cmake g++ make" >&2
    exit 1
  fi
  echo "demo: installing cmake g++ make"
  bash scripts/install-deps.sh cmake g++ make
fi

build=build/linux
log=$(mktemp)
echo "demo: configuring and building (linux preset: library, tavrin-sim, tavrinctl)"
if ! cmake --preset linux >"$log" 2>&1; then
  # Without the test frameworks the test folders cannot be configured; the demo needs none.
  build=build/demo
  if ! cmake --preset linux -B "$build" -DTAVRIN_BUILD_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
fi
if ! cmake --build "$build" -j4 --target TavrinCommandLib tavrin-sim tavrinctl >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
echo "demo: built in $((SECONDS - start)) s"

ctl=$build/tools/ctl/tavrinctl
sim_out=$(mktemp)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f "$sim_out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/tools/sim/tavrin-sim" >"$sim_out" &
sim_pid=$!
port=
for _ in $(seq 100); do
  port=$(head -n 1 "$sim_out" | cut -d ' ' -f 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the virtual instrument did not start" >&2
  exit 1
fi
echo "demo: virtual instrument on $port"

run() {
  echo
  echo "\$ tavrinctl $*"
  "$ctl" "$@"
}
run list
run "$port" id
run "$port" set frequency 1000
run "$port" get frequency
run "$port" status

echo
echo "demo: done in $((SECONDS - start)) s"
