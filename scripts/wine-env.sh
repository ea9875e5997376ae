# Wine set-up for tests of the Windows DLLs against tavrin-sim. Source it, do not run it:
#
#   source scripts/wine-env.sh
#   wine_env_init mytest || exit 1     # fresh prefix in build/wine/mytest/prefix
#   trap wine_env_cleanup EXIT         # always stops the sims and this prefix's wineserver
#   wine_start_sim COM5 || exit 1      # tavrin-sim behind COM5
#   wine_start_sim COM7 --silent
#   wine_run build/win64/.../prog.exe args; echo "exit code $?"
#   wine_reg add 'HKLM\...' /v NAME /t REG_SZ /d COM3 /f
#
# The prefix is made fresh by every wine_env_init (removed, then copied from a prefix that
# wineboot -i made and nothing has run in since, build/wine/booted-<Wine version>; the first
# call boots that one): nothing from an earlier run (dosdevices links, registry values) can leak
# into this one, and only the first set-up pays for the boot. Each caller picks its
# own NAME, so scripts of different engineers never share a prefix or a wineserver. After the
# boot, every comN link in dosdevices is removed (Wine maps COM1 to /dev/ttyS0 by itself), so a
# COM port exists only when wine_start_sim maps it. The wineserver is kept running (-p) until
# wine_env_cleanup: the volatile HKLM\HARDWARE keys survive between wine_run calls, and Wine's
# own serial entries are not written again by a restarting server.
#
# Variables (set before wine_env_init to change them):
#   TAVRIN_SIM        tavrin-sim program (default build/linux/tools/sim/tavrin-sim)
#   WINE_BOOT_TIMEOUT seconds for the first boot (default 600: slow on a fresh 2-core machine)
#   WINE_RUN_TIMEOUT  seconds for one wine_run (default 300)
# Exported by wine_env_init: WINEPREFIX, WINEDEBUG=-all, WINE_ENV_DIR, WINE_ENV_LOG (Wine's
# stderr and the sims' stderr go there).
# Wine finds DLLs next to the program or through WINEPATH (Windows-style directories, ';'
# between them), e.g. for an installed consumer: export WINEPATH="$(winepath -w "$DIR/bin")"

WINE_ENV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${TAVRIN_SIM:=$WINE_ENV_ROOT/build/linux/tools/sim/tavrin-sim}"
: "${WINE_BOOT_TIMEOUT:=600}"
: "${WINE_RUN_TIMEOUT:=300}"
WINE_SIM_PIDS=()
WINE_SIM_LINKS=()
WINE_RUN_PID=
WINE_ENV_READY=0

_wine_env_say() {
  echo "wine-env: $*" >&2
}

# _wine_env_booted: sets WINE_ENV_BOOTED to the booted prefix of this Wine, booting it first
# when there is none. Under a lock, so that callers at the same time boot it once.
_wine_env_booted() {
  local version
  version=$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)
  WINE_ENV_BOOTED=$WINE_ENV_ROOT/build/wine/booted-${version:-unknown}
  mkdir -p "$WINE_ENV_ROOT/build/wine"
  (
    flock 9
    [ -f "$WINE_ENV_BOOTED/system.reg" ] && exit 0
    local boot=$WINE_ENV_BOOTED.boot
    rm -rf "$boot" "$WINE_ENV_BOOTED"
    if ! WINEPREFIX=$boot timeout -k 10 "$WINE_BOOT_TIMEOUT" wine wineboot -i \
      >>"$WINE_ENV_LOG" 2>&1; then
      _wine_env_say "wineboot -i failed or took more than $WINE_BOOT_TIMEOUT s; see $WINE_ENV_LOG"
      exit 1
    fi
    # wineboot returns before its services finish writing the registry.
    if ! WINEPREFIX=$boot timeout -k 10 "$WINE_BOOT_TIMEOUT" wineserver -w \
      >>"$WINE_ENV_LOG" 2>&1; then
      _wine_env_say "wineserver did not settle after wineboot; see $WINE_ENV_LOG"
      exit 1
    fi
    mv "$boot" "$WINE_ENV_BOOTED"
    _wine_env_say "booted $WINE_ENV_BOOTED"
  ) 9>"$WINE_ENV_ROOT/build/wine/booted.lock"
}

# _wine_env_copy FROM TO: a prefix copy whose program and data files (1.3 GB of DLLs) are hard
# links to the booted prefix's, so that every test prefix costs megabytes, not a gigabyte (CI's
# disk filled with five full copies). Wine only reads those files once a prefix is booted; what
# it writes (registry, ini files, the user's folders) gets a copy of its own. Where hard links
# cannot be made, a full copy.
_wine_env_copy() {
  local from=$1 to=$2
  if ! cp -al "$from" "$to" 2>/dev/null; then
    rm -rf "$to"
    cp -a "$from" "$to"
    return
  fi
  find "$to" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \
    -o -iname '*.nls' -o -iname '*.ocx' -o -iname '*.acm' -o -iname '*.cpl' -o -iname '*.tlb' \
    -o -iname '*.ds' -o -iname '*.vxd' -o -iname '*.ax' -o -iname '*.com' -o -iname '*.msstyles' \
    -o -iname '*.ttf' -o -iname '*.fon' \) \
    -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f" || exit 1; done' sh {} +
}

# wine_env_init [NAME]: fresh prefix build/wine/NAME/prefix (NAME defaults to "default").
wine_env_init() {
  local name=${1:-default}
  local tool
  for tool in wine wineserver timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      _wine_env_say "$tool not found (scripts/install-deps.sh installs Wine)"
      return 1
    fi
  done
  if [ ! -x "$TAVRIN_SIM" ]; then
    _wine_env_say "tavrin-sim not found at $TAVRIN_SIM (build the linux preset)"
    return 1
  fi
  export WINE_ENV_DIR=$WINE_ENV_ROOT/build/wine/$name
  export WINEPREFIX=$WINE_ENV_DIR/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko install prompts
  export WINE_ENV_LOG=$WINE_ENV_DIR/wine.log
  # A server left by an earlier run of this prefix would hold the old registry.
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
  rm -rf "$WINE_ENV_DIR"
  mkdir -p "$WINE_ENV_DIR"
  : >"$WINE_ENV_LOG"

  local start=$SECONDS
  _wine_env_booted || return 1
  if ! _wine_env_copy "$WINE_ENV_BOOTED" "$WINEPREFIX"; then
    _wine_env_say "could not copy $WINE_ENV_BOOTED to $WINEPREFIX"
    return 1
  fi
  wineserver -p >>"$WINE_ENV_LOG" 2>&1
  # Start the services now, so they add their own serial entries before we clear them.
  if ! timeout -k 10 "$WINE_RUN_TIMEOUT" wine reg query 'HKLM\HARDWARE' >>"$WINE_ENV_LOG" 2>&1
  then
    _wine_env_say "wine reg does not run in $WINEPREFIX; see $WINE_ENV_LOG (a damaged" \
      "$WINE_ENV_BOOTED is booted again once removed)"
    return 1
  fi
  rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
  WINE_ENV_READY=1
  _wine_env_say "prefix $WINEPREFIX ready in $((SECONDS - start)) s"
}

# wine_com_link COMNAME: the dosdevices link of a port (COM12 -> .../dosdevices/com12).
wine_com_link() {
  echo "$WINEPREFIX/dosdevices/$(echo "$1" | tr '[:upper:]' '[:lower:]')"
}

# wine_start_sim COMNAME [tavrin-sim args...]: a virtual instrument behind COMNAME.
# "--control COMn" puts the instrument's control channel behind COMn.
# Sets WINE_SIM_PATH to its pty and appends its pid to WINE_SIM_PIDS.
wine_start_sim() {
  local com=$1
  shift
  if [ "$WINE_ENV_READY" != 1 ]; then
    _wine_env_say "wine_start_sim before wine_env_init"
    return 1
  fi
  if ! [[ $com =~ ^[Cc][Oo][Mm][0-9]+$ ]]; then
    _wine_env_say "not a COM port name: $com"
    return 1
  fi
  local link out pid arg previous= args=() control=
  for arg in "$@"; do
    if [ "$previous" = --control ] && [[ $arg =~ ^[Cc][Oo][Mm][0-9]+$ ]]; then
      control=$(wine_com_link "$arg")
      arg=$control
    fi
    args+=("$arg")
    previous=$arg
  done
  set -- "${args[@]}"
  link=$(wine_com_link "$com")
  out=$WINE_ENV_DIR/sim-$com.out
  : >"$out"
  "$TAVRIN_SIM" --link "$link" "$@" >"$out" 2>>"$WINE_ENV_LOG" &
  pid=$!
  WINE_SIM_PIDS+=("$pid")
  WINE_SIM_LINKS+=("$link")
  [ -n "$control" ] && WINE_SIM_LINKS+=("$control")
  local waited=0
  while [ ! -s "$out" ] || [ ! -L "$link" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      _wine_env_say "tavrin-sim for $com exited at start; see $WINE_ENV_LOG"
      return 1
    fi
    if [ "$waited" -ge 100 ]; then
      _wine_env_say "tavrin-sim for $com printed no path within 10 s"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  WINE_SIM_PATH=$(head -n 1 "$out" | cut -d' ' -f1)
  _wine_env_say "$com -> $WINE_SIM_PATH (tavrin-sim pid $pid${*:+, $*})"
}

# wine_stop_sims: SIGTERM to every sim started here, then wait for each.
wine_stop_sims() {
  local pid link
  for pid in "${WINE_SIM_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${WINE_SIM_PIDS[@]}"; do
    local n=0
    while kill -0 "$pid" 2>/dev/null && [ "$n" -lt 50 ]; do
      sleep 0.1
      n=$((n + 1))
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # A sim killed hard leaves its link; a stale link would look like a port.
  for link in "${WINE_SIM_LINKS[@]}"; do
    [ -L "$link" ] && rm -f "$link"
  done
  WINE_SIM_PIDS=()
  WINE_SIM_LINKS=()
}

# wine_run EXE [args...]: runs it under Wine, stdout to ours, stderr to WINE_ENV_LOG.
# Returns the program's exit code (124 when WINE_RUN_TIMEOUT ran out).
wine_run() {
  if [ "$WINE_ENV_READY" != 1 ]; then
    _wine_env_say "wine_run before wine_env_init"
    return 1
  fi
  echo "---- wine $*" >>"$WINE_ENV_LOG"
  # In the background, so a trapped signal interrupts the wait and the cleanup runs at once.
  timeout -k 10 "$WINE_RUN_TIMEOUT" wine "$@" 2>>"$WINE_ENV_LOG" &
  WINE_RUN_PID=$!
  wait "$WINE_RUN_PID"
  local status=$?
  WINE_RUN_PID=
  return "$status"
}

# wine_reg ARGS...: wine reg with its stderr to the log; its own status line is dropped.
wine_reg() {
  wine_run reg "$@" | grep -v '^reg: The operation completed successfully' | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# wine_env_cleanup: stops the sims and this prefix's wineserver; safe to call twice.
wine_env_cleanup() {
  if [ -n "${WINE_RUN_PID:-}" ]; then
    kill -TERM "$WINE_RUN_PID" 2>/dev/null
    WINE_RUN_PID=
  fi
  wine_stop_sims
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1
    timeout 30 wineserver -w >/dev/null 2>&1
  fi
  WINE_ENV_READY=0
}
