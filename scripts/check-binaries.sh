#!/usr/bin/env bash
# Checks what the built binaries export and import against the public headers:
#   - each DLL exports exactly the functions declared in the public headers (include/*.h), by
#     their plain names (no _Open, no Open@12, no ordinal-only entries); the 38 of the first
#     release at the ordinals they have always had (1 .. 38, written out below), and every
#     function declared after them (the main header's extended interface, then the other
#     headers) at the ordinals that follow, in the order declared;
#   - each DLL imports nothing but KERNEL32.dll, msvcrt.dll, ADVAPI32.dll and WS2_32.dll (network
#     ports);
#   - the Linux shared object defines exactly those names as dynamic symbols.
# Usage: check-binaries.sh [--header FILE] [--dll DLL]... [--so FILE]
# --header names the main header; the other public headers are those beside it.
# Every binary named (with none named: the three build outputs) must exist. CTest runs it on
# each build's own library.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
header=$root/include/TavrinCommandLib.h
dlls=()
sos=()
objdump=x86_64-w64-mingw32-objdump

while [ $# -gt 0 ]; do
  case $1 in
    --header) header=$2; shift 2 ;;
    --dll) dlls+=("$2"); shift 2 ;;
    --so) sos+=("$2"); shift 2 ;;
    *) echo "check-binaries: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ${#dlls[@]} -eq 0 ] && [ ${#sos[@]} -eq 0 ]; then
  dlls=("$root/build/win64/src/TavrinCommandLibWin64.dll" "$root/build/win32/src/TavrinCommandLibWin32.dll")
  sos=("$root/build/linux/src/libTavrinCommandLib.so")
fi

failures=0
fail() {
  echo "check-binaries: FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The 38 and their ordinals, as the first release's DLLs numbered them (by name); hosts bind
# them by name and by ordinal, so neither may move.
first_release="Close Get GetBladeType GetCycleAdjust GetDisplayIntensity GetEnable GetFrequency
GetHarmonicDivider GetHarmonicMultiplier GetId GetLocked GetPhase GetReference
GetReferenceFrequency GetReferenceOutFrequency GetReferenceOutput GetVerbose IsOpen List Open
Purge Read Restore Set SetBladeType SetCycleAdjust SetDisplayIntensity SetEnable SetFrequency
SetHarmonicDivider SetHarmonicMultiplier SetLanguage SetPhase SetReference SetReferenceOutput
SetTimeout SetVerbose Write"
ordinal=0
for name in $first_release; do
  ordinal=$((ordinal + 1))
  echo "$ordinal $name"
done >"$tmp/ordinals"

# Declarations look like "TAVRIN_API int32_t TAVRIN_CALL Name(" with the name on that line; in
# the order declared: the main header, then the others by name.
others=$(find "$(dirname "$header")" -maxdepth 1 -name '*.h' ! -path "$header" | LC_ALL=C sort)
for file in "$header" $others; do
  grep -oE 'TAVRIN_API[^(]*TAVRIN_CALL[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' "$file" |
    sed -E 's/.*TAVRIN_CALL[[:space:]]+([A-Za-z0-9_]+).*/\1/'
done >"$tmp/declared"
LC_ALL=C sort "$tmp/declared" >"$tmp/header"
if [ ! -s "$tmp/header" ]; then
  echo "check-binaries: FAIL: no exported declarations found in $header" >&2
  exit 1
fi
if [ -n "$(uniq -d "$tmp/header")" ]; then
  fail "names declared twice in the public headers: $(uniq -d "$tmp/header" | tr '\n' ' ')"
fi
# Every name declared that is not one of the 38 takes the next ordinal.
while read -r name; do
  if ! awk -v n="$name" '$2 == n {found = 1} END {exit !found}' "$tmp/ordinals"; then
    ordinal=$((ordinal + 1))
    echo "$ordinal $name" >>"$tmp/ordinals"
  fi
done <"$tmp/declared"
missing_first=$(for name in $first_release; do grep -qx "$name" "$tmp/header" || echo "$name"; done |
  tr '\n' ' ')
[ -z "$missing_first" ] || fail "the public headers no longer declare: $missing_first"
expected=$(wc -l <"$tmp/header")
echo "check-binaries: $expected functions declared in the public headers"

# Prints what is in $2 and not in $3 (and the reverse) under the label $1.
compare_names() {
  local what=$1 want=$2 got=$3 missing extra
  missing=$(LC_ALL=C comm -23 "$want" "$got" | tr '\n' ' ')
  extra=$(LC_ALL=C comm -13 "$want" "$got" | tr '\n' ' ')
  [ -z "$missing" ] || fail "$what lacks: $missing"
  [ -z "$extra" ] || fail "$what has names not in the header: $extra"
  [ -n "$missing$extra" ] || echo "check-binaries: ok: $what exports exactly the $expected names"
}

check_dll() {
  local dll=$1 label dump
  label=$(basename "$dll")
  if [ ! -f "$dll" ]; then
    fail "$dll does not exist (build it first)"
    return
  fi
  dump=$tmp/$label.dump
  if ! "$objdump" -p "$dll" >"$dump"; then
    fail "$objdump cannot read $dll"
    return
  fi
  # Named exports are the lines after "[Ordinal/Name Pointer] Table" up to the blank line.
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {on=0} on {print $NF}' \
    "$dump" | LC_ALL=C sort >"$tmp/$label.names"
  local decorated
  decorated=$(grep -E '^_|@' "$tmp/$label.names" | tr '\n' ' ')
  [ -z "$decorated" ] || fail "$label exports decorated names: $decorated"
  compare_names "$label" "$tmp/header" "$tmp/$label.names"

  # "[   n] Name": the ordinal less the base.
  local base
  base=$(awk '/^Ordinal Base/ {print $NF; exit}' "$dump")
  awk -v base="${base:-1}" '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {on=0}
    on {gsub(/[][]/, " "); print $1 + base, $NF}' "$dump" | LC_ALL=C sort -k2 >"$tmp/$label.ordinals"
  local moved
  moved=$(LC_ALL=C join -1 2 -2 2 <(LC_ALL=C sort -k2 "$tmp/ordinals") "$tmp/$label.ordinals" |
    awk '$2 != $3 {printf "%s at %s (not %s) ", $1, $3, $2}')
  if [ -n "$moved" ]; then
    fail "$label: exports at other ordinals: $moved"
  else
    echo "check-binaries: ok: $label has the 38 at 1 .. 38 and the rest in the order declared"
  fi

  # An entry of the address table without a name would be an ordinal-only export.
  local slots
  slots=$(awk '/^[[:space:]]*Export Address Table[[:space:]]+[0-9a-fA-F]+$/ {print $NF; exit}' \
    "$dump")
  if [ -z "$slots" ]; then
    fail "$label: no export address table found"
  elif [ $((16#$slots)) -ne "$(wc -l <"$tmp/$label.names")" ]; then
    fail "$label: $((16#$slots)) export slots for $(wc -l <"$tmp/$label.names") names"
  fi

  local imports bad
  imports=$(awk '/DLL Name:/ {print $3}' "$dump")
  bad=$(printf '%s\n' "$imports" | grep -viE '^(kernel32|msvcrt|advapi32|ws2_32)\.dll$' | grep -v '^$' |
    tr '\n' ' ')
  if [ -z "$imports" ]; then
    fail "$label: no import table found"
  elif [ -n "$bad" ]; then
    fail "$label imports DLLs other than KERNEL32/msvcrt/ADVAPI32/WS2_32: $bad"
  else
    echo "check-binaries: ok: $label imports only $(printf '%s\n' "$imports" | tr '\n' ' ')"
  fi
}

check_so() {
  local lib=$1 label
  label=$(basename "$lib")
  if [ ! -f "$lib" ]; then
    fail "$lib does not exist (build it first)"
    return
  fi
  if ! nm -D --defined-only "$lib" >"$tmp/so.nm"; then
    fail "nm cannot read $lib"
    return
  fi
  # Version nodes (type A) are not functions a caller can bind to.
  awk '$2 != "A" {print $3}' "$tmp/so.nm" | LC_ALL=C sort >"$tmp/so.names"
  compare_names "$label" "$tmp/header" "$tmp/so.names"
}

for dll in "${dlls[@]}"; do check_dll "$dll"; done
for so in "${sos[@]}"; do check_so "$so"; done

if [ "$failures" -gt 0 ]; then
  echo "check-binaries: $failures failure(s)" >&2
  exit 1
fi
echo "check-binaries: all binaries match the header"
