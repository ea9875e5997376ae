#!/usr/bin/env bash
# The reliability runs outside ctest: a brief soak and the bounded fuzz runs. The fault,
# thread, load and valgrind tests are in ctest (label "reliability") and run with the suites.
#   scripts/test-reliability.sh            brief soak (5,000 exchanges) and bounded fuzzing
#   SOAK_EXCHANGES=100000 scripts/test-reliability.sh
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/linux
failed=()

step() {
  local name=$1
  shift
  echo "==== reliability: $name"
  if "$@"; then
    echo "ok     $name"
  else
    echo "FAILED $name"
    failed+=("$name")
  fi
}

build_soak() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset linux >/dev/null || return 1
  fi
  cmake --build "$build" --target tavrin-soak -j 4 >/dev/null
}

soak() {
  # bench/ builds it; tests/reliability/ does only when bench/ has no build file.
  local exe=""
  if [ -f bench/CMakeLists.txt ]; then
    exe=$build/bench/tavrin-soak
  else
    exe=$build/tests/reliability/tavrin-soak
  fi
  if [ ! -x "$exe" ]; then
    echo "tavrin-soak was not built"
    return 1
  fi
  # Growth allowed after warm-up: the library allocates nothing per exchange; see
  # docs/reliability.md for the margin.
  "$exe" --exchanges "${SOAK_EXCHANGES:-5000}" --warmup 1000 --max-rss-growth-kb 256
}

step "build the soak" build_soak
step "soak" soak
fuzz() {
  cmake --preset fuzz >build/configure-fuzz.log 2>&1 || { cat build/configure-fuzz.log; return 1; }
  cmake --build --preset fuzz -j 4 >build/build-fuzz.log 2>&1 || { cat build/build-fuzz.log; return 1; }
  ctest --preset fuzz -j 2
}

step "fuzz (bounded)" fuzz

if [ ${#failed[@]} -ne 0 ]; then
  echo "test-reliability: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-reliability: all passed"
