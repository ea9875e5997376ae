#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each for a fixed number of inputs from its seed corpus, with a fixed seed: repeatable and
# bounded. Exits non-zero when a target crashes or fails to build.
#   tests/fuzz/run.sh                 bounded run (FUZZ_RUNS inputs per target)
#   tests/fuzz/run.sh --long [SECS]   SECS seconds per target (default 600), corpus kept
#   tests/fuzz/run.sh --build-only
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build/fuzz
mode=bounded
long_seconds=600
case "${1:-}" in
  --long) mode=long; long_seconds=${2:-600} ;;
  --build-only) mode=build ;;
  "") ;;
  *) echo "usage: $0 [--long [SECONDS] | --build-only]" >&2; exit 2 ;;
esac

cxx=${CXX_FUZZ:-}
for candidate in clang++-14 clang++; do
  [ -z "$cxx" ] && command -v "$candidate" >/dev/null && cxx=$candidate
done
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi

targets=(fuzz_exchange fuzz_scan fuzz_open fuzz_list)
# Inputs per target in the bounded run: about a minute in all, two targets at a time.
declare -A runs=([fuzz_exchange]=10000 [fuzz_scan]=2000000 [fuzz_open]=8000 [fuzz_list]=8000)
declare -A max_len=([fuzz_exchange]=4096 [fuzz_scan]=1024 [fuzz_open]=1024 [fuzz_list]=2048)
[ -n "${FUZZ_RUNS:-}" ] && for t in "${targets[@]}"; do runs[$t]=$FUZZ_RUNS; done

mkdir -p "$out/include" "$out/obj"
version=$(sed -n 's/^project(TavrinCommandLib VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch <<<"$version"
sed -e "s/@PROJECT_VERSION_MAJOR@/$major/" -e "s/@PROJECT_VERSION_MINOR@/$minor/" \
  -e "s/@PROJECT_VERSION_PATCH@/$patch/" -e "s/@PROJECT_VERSION@/$version/" \
  cmake/TavrinCommandLibVersion.h.in >"$out/include/TavrinCommandLibVersion.h.new"
cmp -s "$out/include/TavrinCommandLibVersion.h.new" "$out/include/TavrinCommandLibVersion.h" ||
  mv "$out/include/TavrinCommandLibVersion.h.new" "$out/include/TavrinCommandLibVersion.h"

common=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror
  -fsanitize=address,undefined -fno-sanitize-recover=all
  -I"$root/include" -I"$out/include" -I"$root/src" -I"$root/src/port" -I"$root/tests/fuzz")
library=(src/port/port_table.cpp src/port/raw_io.cpp src/port/port_list.cpp src/command/transaction.cpp
  src/command/typed_commands.cpp src/exports/exports.cpp src/port/list_posix.cpp
  tests/fuzz/fake_device.cpp)

build_failed=0
objects=()
pids=()
for src in "${library[@]}"; do
  obj=$out/obj/$(echo "$src" | tr / _).o
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src tests/fuzz -name '*.h' -newer "$obj")" ]; then
    "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    pids+=($!)
  fi
  if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}" || build_failed=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || build_failed=1; done
pids=()
for t in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer "tests/fuzz/$t.cpp" "${objects[@]}" -o "$out/$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || build_failed=1; done
if [ $build_failed -ne 0 ]; then
  echo "fuzz: build failed" >&2
  exit 1
fi
[ "$mode" = build ] && { echo "fuzz: built ${targets[*]} in $out"; exit 0; }

run_target() {
  local t=$1 work limits rc
  local seeds=$root/tests/fuzz/corpus/$t log=$out/$t.log
  if [ "$mode" = long ]; then
    work=$out/corpus/$t
    mkdir -p "$work"
    limits=(-max_total_time="$long_seconds")
  else
    work=$(mktemp -d)
    limits=(-runs="${runs[$t]}" -seed=1)
  fi
  "$out/$t" "${limits[@]}" -max_len="${max_len[$t]}" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  [ "$mode" = long ] || rm -rf "$work"
  return $rc
}

mkdir -p "$out/artifacts"
jobs=${FUZZ_JOBS:-2}
declare -A pid_of
running=()
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    wait -n
    still=()
    for r in "${running[@]}"; do kill -0 "${pid_of[$r]}" 2>/dev/null && still+=("$r"); done
    running=("${still[@]}")
  done
  echo "fuzz: running $t"
  run_target "$t" &
  pid_of[$t]=$!
  running+=("$t")
done

failed=()
summary=()
for t in "${targets[@]}"; do
  wait "${pid_of[$t]}"
  rc=$?
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    grep -E -A12 'ERROR|fuzz_[a-z]+:|deadly signal' "$log" | head -60
    failed+=("$t")
    summary+=("FAILED $t (exit $rc, log $log, artifacts $out/artifacts/$t-*)")
  else
    summary+=("ok     $t: ${execs:-?} executions in ${secs:-?} s")
  fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets passed"
