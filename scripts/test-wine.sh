#!/usr/bin/env bash
# The Windows side: check-binaries.sh, then both DLLs under Wine against tavrin-sim (ports, raw
# I/O, exchanges, time-outs, List over the registry) and tavrinctl.exe, for win64 and win32.
# Needs the linux, win64 and win32 presets built. Exits non-zero if any part fails or cannot run.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

declare -A passed failed
passed=([all]=0 [64]=0 [32]=0)
failed=([all]=0 [64]=0 [32]=0)
failures=()

# record KEY NAME STATUS: KEY is 64, 32 or "all" (for parts common to both).
record() {
  if [ "$3" -eq 0 ]; then
    passed[$1]=$((passed[$1] + 1))
    echo "test-wine: ok     [$1] $2"
  else
    failed[$1]=$((failed[$1] + 1))
    failures+=("[$1] $2 (status $3)")
    echo "test-wine: FAILED [$1] $2 (status $3)"
  fi
}

summary() {
  echo
  echo "==== test-wine summary"
  local key
  for key in all 64 32; do
    echo "  $(printf '%-4s' "$key") ${passed[$key]} passed, ${failed[$key]} failed"
  done
  local f
  for f in "${failures[@]}"; do echo "  failed: $f"; done
  echo "  wall time $((SECONDS - started)) s; Wine log: ${WINE_ENV_LOG:-none}"
}

# The trap may run inside a redirection (a program's log): print to the script's own outputs.
exec 3>&1 4>&2
interrupted=0
finish() {
  local status=$?
  exec 1>&3 2>&4
  wine_env_cleanup
  summary
  [ "$interrupted" = 0 ] || echo "test-wine: interrupted by a signal" >&2
  if [ "$status" -ne 0 ] || [ "${failed[all]}" -ne 0 ] || [ "${failed[64]}" -ne 0 ] ||
    [ "${failed[32]}" -ne 0 ]; then
    echo "test-wine: FAILED" >&2
    exit 1
  fi
  echo "test-wine: all passed"
}
trap finish EXIT
trap 'interrupted=1; exit 130' INT TERM

bash scripts/check-binaries.sh
record all "check-binaries.sh" $?

if ! wine_env_init test-wine; then
  record all "Wine prefix" 1
  exit 1
fi

PORT=COM5          # short name, opened as it is
LONG_PORT=COM12    # opened through \\.\
LONG_ID="Tavrin Second Chopper 2.0"
SILENT_PORT=COM7
DELAYED_PORT=COM8  # every reply 1 ms after its command
LATE_PORT=COM6     # every reply 1.5 s after its command
MISSING_PORTS=COM9,COM99
sims_ok=0
wine_start_sim "$PORT" &&
  wine_start_sim "$LONG_PORT" --id "$LONG_ID" &&
  wine_start_sim "$SILENT_PORT" --silent &&
  wine_start_sim "$DELAYED_PORT" --delay 1 &&
  wine_start_sim "$LATE_PORT" --delay 1500 && sims_ok=1
record all "tavrin-sim behind $PORT, $LONG_PORT, $SILENT_PORT, $DELAYED_PORT, $LATE_PORT" \
  $((1 - sims_ok))
[ "$sims_ok" = 1 ] || exit 1
for p in ${MISSING_PORTS//,/ }; do
  if [ -e "$(wine_com_link "$p")" ]; then
    record all "$p must be mapped to nothing" 1
  fi
done

# run_program KEY NAME EXE ARGS...: a GoogleTest program; its output is kept in a log and shown
# in full on failure, else only its totals and the lines it prints itself.
run_program() {
  local key=$1 name=$2 exe=$3
  shift 3
  if [ ! -f "$exe" ]; then
    echo "test-wine: $exe is missing (build the win$key preset)"
    record "$key" "$name" 1
    return
  fi
  local log=$WINE_ENV_DIR/$(basename "$exe" .exe)-$key-${name//[^A-Za-z0-9]/_}.log
  wine_run "$exe" "$@" >"$log.raw" 2>&1
  local status=$?
  tr -d '\r' <"$log.raw" >"$log" && rm -f "$log.raw"
  if [ "$status" -eq 0 ]; then
    grep -E '^\[  PASSED  \]|^silent exchange|^exchange with' "$log" | sed 's/^/    /'
  else
    sed 's/^/    /' "$log"
  fi
  record "$key" "$name" "$status"
}

for bits in 64 32; do
  echo
  echo "==== win$bits: ports, raw I/O, exchanges, time-outs"
  run_program "$bits" "port test" "build/win$bits/tests/wine/tavrin_wine_port_test.exe" \
    --port="$PORT" --long-port="$LONG_PORT" --long-port-id="$LONG_ID" \
    --silent-port="$SILENT_PORT" --missing-ports="$MISSING_PORTS" \
    --delayed-port="$DELAYED_PORT" --late-port="$LATE_PORT"
done

# ---- The trace: the DLL writes the file TAVRIN_TRACE names from its first call.
# windows_path FILE: the name Wine's programs use for a file of this machine (drive Z: is /).
windows_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

for bits in 64 32; do
  echo
  echo "==== win$bits: the trace"
  trace=$WINE_ENV_DIR/trace-$bits.txt
  rm -f "$trace"
  export TAVRIN_TRACE
  TAVRIN_TRACE=$(windows_path "$trace")
  run_program "$bits" "trace" "build/win$bits/tests/wine/tavrin_wine_trace_test.exe" \
    --port="$PORT" --silent-port="$SILENT_PORT" --trace-file="$TAVRIN_TRACE"
  # tavrinctl.exe through the same DLL: one exchange, one line.
  rm -f "$trace"
  out=$(wine_run "build/win$bits/tools/ctl/tavrinctl.exe" "$PORT" get frequency | tr -d '\r')
  status=$?
  if [ "$status" -eq 0 ] && [ "$out" = 100 ] &&
    grep -Eq "^[0-9]+ $PORT exchange sent=\"freq\\?\\\\r\" reply=\"freq\\?\\\\r100\\\\r> \" code=0 ms=[0-9]+\$" \
      "$trace"; then
    record "$bits" "tavrinctl.exe with TAVRIN_TRACE" 0
  else
    echo "    tavrinctl get frequency: status $status, output '$out'; trace:"
    sed 's/^/      /' "$trace" 2>/dev/null
    record "$bits" "tavrinctl.exe with TAVRIN_TRACE" 1
  fi
  unset TAVRIN_TRACE
done

# ---- tavrinctl.exe, when it is built
# check_ctl KEY NAME EXPECTED_STATUS EXPECTED_STDOUT ARGS...
check_ctl() {
  local key=$1 name=$2 want_status=$3 want=$4
  shift 4
  local exe=build/win$key/tools/ctl/tavrinctl.exe out status
  out=$(wine_run "$exe" "$@" | tr -d '\r')
  status=${PIPESTATUS[0]}
  if [ "$status" -ne "$want_status" ] || [ "$out" != "$want" ]; then
    echo "    tavrinctl $*: status $status (want $want_status), output:"
    printf '%s\n' "$out" | sed 's/^/      /'
    echo "    wanted:"
    printf '%s\n' "$want" | sed 's/^/      /'
    record "$key" "tavrinctl $name" 1
  else
    record "$key" "tavrinctl $name" 0
  fi
}

# The table tavrinctl status prints for tavrin-sim's defaults (refoutfreq = freq * 1 / 1).
status_table() {
  printf '%-24s %-11s %s\n' SETTING COMMAND VALUE frequency freq 100 blade blade 0 \
    harmonic-multiplier nharmonic 1 harmonic-divider dharmonic 1 phase phase 0 enable enable 0 \
    reference ref 0 reference-output output 0 intensity intensity 5 verbose verbose 1 \
    cycle-adjust oncycle 50 reference-frequency input 0 reference-out-frequency refoutfreq 100 \
    locked locked 0
}

for bits in 64 32; do
  echo
  echo "==== win$bits: tavrinctl.exe"
  if [ ! -f "build/win$bits/tools/ctl/tavrinctl.exe" ]; then
    echo "test-wine: build/win$bits/tools/ctl/tavrinctl.exe is missing"
    record "$bits" "tavrinctl.exe present" 1
    continue
  fi
  check_ctl "$bits" "id" 0 "Tavrin Virtual Chopper 1.0" "$PORT" id
  check_ctl "$bits" "id through \\\\.\\" 0 "$LONG_ID" "$LONG_PORT" id
  check_ctl "$bits" "restore" 0 "default settings restored" "$PORT" restore
  check_ctl "$bits" "status" 0 "$(status_table)" "$PORT" status
  check_ctl "$bits" "id on a missing port" 3 "" "${MISSING_PORTS%%,*}" id
  # The silent and the missing port cost one time-out together; only COM5 answers.
  check_ctl "$bits" "find" 0 "$(printf 'PORT  ID\nCOM5  Tavrin Virtual Chopper 1.0')" \
    find "$SILENT_PORT" "$PORT" "${MISSING_PORTS%%,*}" --timeout 1
done

# ---- List over HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'

reg_clear() {
  wine_reg delete "$SERIALCOMM" /va /f >/dev/null
}
reg_put() {
  wine_reg add "$SERIALCOMM" /v "$1" /t REG_SZ /d "$2" /f >/dev/null
}
# The values as List should give them: "data,name," in the order the registry enumerates.
reg_text() {
  wine_reg query "$SERIALCOMM" | awk -F'    ' '$3 == "REG_SZ" {printf "%s,%s,", $4, $2}'
}
repeat() {
  printf "%${2}s" "" | tr ' ' "$1"
}

# list_case NAME SETUP CODE NULL_CODE [--text | --all | --text=T]: SETUP fills the registry,
# then both programs run; --text passes the registry's text as the exact expectation, --all as
# the whole set of which only the entries that fit may appear, --text=T the text T.
list_case() {
  local name=$1 setup=$2 code=$3 null_code=$4 mode=${5:-} args
  echo
  echo "==== List: $name"
  if ! "$setup"; then
    record all "List $name: registry set-up" 1
    return
  fi
  args=(--code="$code" --null-code="$null_code")
  case $mode in
    --text) args+=(--text="$(reg_text)") ;;
    --all) args+=(--all="$(reg_text)") ;;
    --text=*) args+=("$mode") ;;
  esac
  local bits
  for bits in 64 32; do
    run_program "$bits" "List $name" "build/win$bits/tests/wine/tavrin_wine_list_test.exe" \
      "${args[@]}"
  done
}

setup_two() {
  # Added out of name order, so a list that sorts by itself or keeps insertion order shows.
  reg_clear && reg_put '\Device\Serial1' COM4 && reg_put '\Device\Serial0' COM3 &&
    [ -n "$(reg_text)" ]
}
setup_empty() {
  reg_clear && [ -z "$(reg_text)" ]
}
setup_name_259() {
  # Fits RegEnumValue's 260 characters, but not the 254 bytes of text: ends the list.
  reg_clear && reg_put "$(repeat N 259)" COM3
}
setup_name_260() {
  reg_clear && reg_put '\Device\Serial0' COM3 && reg_put "$(repeat N 260)" COM4
}
setup_data_129() {
  # 129 characters and the terminator fill the 260 bytes exactly.
  reg_clear && reg_put '\Device\Serial0' "$(repeat D 129)"
}
setup_data_130() {
  reg_clear && reg_put '\Device\Serial0' "$(repeat D 130)"
}
# Entries of 23 bytes: "COM1n,\Device\Serial0n," .
put_serials() {
  local i
  for ((i = 0; i < $1; i++)); do
    reg_put "$(printf '\\Device\\Serial%02d' "$i")" "$(printf 'COM%d' $((10 + i)))" || return 1
  done
}
setup_exactly_254() {
  # 10 x 23 + 24 ("COM1234567,\Device\Tail,") = 254 bytes and the terminator.
  reg_clear && put_serials 10 && reg_put '\Device\Tail' COM1234567 && [ "$(reg_text | wc -c)" = 254 ]
}
setup_255() {
  reg_clear && put_serials 10 && reg_put '\Device\Tail' COM12345678 && [ "$(reg_text | wc -c)" = 255 ]
}
setup_many() {
  reg_clear && put_serials 30
}
setup_missing() {
  wine_reg delete "$SERIALCOMM" /f >/dev/null && ! wine_reg query "$SERIALCOMM" >/dev/null 2>&1
}

list_case "two values, registry order" setup_two 2 -3 --text
list_case "no values" setup_empty 0 -3 --text
list_case "259-character name does not fit the text" setup_name_259 0 -3 --text=
list_case "260-character name" setup_name_260 -2 -3
list_case "129-character data fills 260 bytes" setup_data_129 1 -3 --text
list_case "130-character data" setup_data_130 -2 -3
list_case "entries of exactly 254 bytes" setup_exactly_254 11 -3 --text
list_case "entries of 255 bytes drop the last" setup_255 10 -3 --all
list_case "30 entries, whole ones that fit" setup_many $((254 / 23)) -3 --all
# Wine cannot create the key again once it is gone: this case comes last.
list_case "missing key" setup_missing -1 -1
