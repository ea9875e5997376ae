#!/usr/bin/env bash
# Every test of the project, from a fresh clone: installs what is missing (as root, through
# apt-get), builds the four presets, runs the native suites, the sanitizer suite, the Wine
# runs of both DLLs, the binding and tool tests, the reliability runs, a short benchmark and
# the release checks. Every step runs; the summary names the ones that failed.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4
failed=()
summary=()

step() {
  local name=$1
  shift
  local start=$SECONDS
  echo
  echo "==== $name"
  if "$@"; then
    summary+=("ok     $name ($((SECONDS - start)) s)")
  else
    summary+=("FAILED $name ($((SECONDS - start)) s)")
    failed+=("$name")
  fi
}

build_preset() {
  cmake --preset "$1" >"build/configure-$1.log" 2>&1 || { cat "build/configure-$1.log"; return 1; }
  cmake --build --preset "$1" -j "$jobs"
}

# A part of the suite that is missing fails the run instead of being skipped.
run_script() {
  if [ ! -f "$1" ]; then
    echo "missing: $1"
    return 1
  fi
  bash "$@"
}

if ! bash scripts/install-deps.sh; then
  echo "test-all: the dependencies above are missing; nothing was run" >&2
  exit 1
fi
mkdir -p build

for preset in linux linux-asan linux-tsan win64 win32; do
  step "build $preset" build_preset "$preset"
done
step "native tests" ctest --preset linux -j 2
step "sanitizer tests" ctest --preset linux-asan -j 2
step "thread sanitizer (threads, reliability)" ctest --preset linux-tsan -j 2
step "Windows DLLs under Wine" run_script scripts/test-wine.sh
step "Python package" run_script scripts/test-python.sh
step "build fuzz" build_preset fuzz
step "fuzz targets, bounded runs" ctest --preset fuzz -j 2
step "benchmark, short run" run_script bench/run.sh --quick
step "install and release" run_script packaging/test-release.sh

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-all: ${#failed[@]} step(s) failed" >&2
  exit 1
fi
echo "test-all: all passed in $SECONDS s"
