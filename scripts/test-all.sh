#!/usr/bin/env bash
# Every test of the project, from a fresh clone: installs what is missing (as root, through
# apt-get), then runs each preset's workflow (configure, build, CTest: native, sanitizers,
# both DLLs under Wine, fuzzing, the release checks), the Python package and a short benchmark.
# Every step runs; the summary names the ones that failed. Each step starts from a work folder
# of its own made empty (CTest fixtures for the Wine prefixes, the network labs, the fuzz runs
# and the release archives; mktemp for the Python venvs), so a second run in the same checkout
# meets nothing of the first but its build trees.
set -uo pipefail
cd "$(dirname "$0")/.."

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

# Free space in MB on the checkout's disk: a full disk shows in the summary, not only as scattered
# "No space left on device" lines inside the steps.
free_mb() {
  df -Pm . | awk 'NR == 2 { print $4 }'
}
free_at_start=$(free_mb)

# linux first: the Wine tests drive its tavrin-sim; release last: it packs what the others built.
for preset in linux linux-asan linux-tsan win64 win32 fuzz release; do
  step "$preset: configure, build, test" cmake --workflow --preset "$preset"
done
step "Python package" run_script scripts/test-python.sh
step "benchmark, short run" run_script bench/run.sh --quick

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "disk: $free_at_start MB free at the start, $(free_mb) MB at the end"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-all: ${#failed[@]} step(s) failed" >&2
  exit 1
fi
echo "test-all: all passed in $SECONDS s"
